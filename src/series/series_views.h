#pragma once
#include <string>
#include <vector>

#include "models/project.h"

// Read-only views of a series for its screens: light project summaries, the grid of episodes by
// target language, and the folder scan of an import.
namespace tarvio {

class ProjectManager;

// A Project that carries only what the series screens show: no tracks, and of the lines only
// those whose dubbing is out of date (lineAwaitsRedub, BGM left out).
Project seriesProjectSummary(const Project& project);

// Summaries of the loadable episodes, in order. Each project is read through the store on its own,
// so no store lock is held across loads.
std::vector<Project> GetSeriesProjectSummaries(ProjectManager& store, const std::string& seriesId);

// One cell per episode and target language.
std::vector<SeriesLanguageProject> GetSeriesLanguageProjects(ProjectManager& store, const std::string& seriesId);

// Videos (.mp4 .mkv .mov .avi, any case) directly inside the folder, by name; subfolders and
// symbolic links left out.
std::vector<std::string> ScanVideoDirectory(const std::string& folder);
// The same ordered for display: by base name in natural order.
std::vector<std::string> ScanVideoDirectorySorted(const std::string& folder);

}  // namespace tarvio
