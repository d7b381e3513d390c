#pragma once
#include <filesystem>
#include <string>
#include <vector>

// The record of projects that live outside the working directory: .project-locations.json maps a
// project id to the absolute folder holding its project.json. One process-wide mutex is held for
// each whole read or write.
namespace tarvio {

// The folder recorded for the id, or empty. Throws on a read or parse failure.
std::string importedProjectDirectory(const std::filesystem::path& rootDir, const std::string& projectId);
// Every folder recorded (a project the user opened from outside lives there), in no set order.
// Throws on a read or parse failure.
std::vector<std::string> importedProjectDirectories(const std::filesystem::path& rootDir);
// Records the folder for the id; an empty folder removes the entry. The file is replaced whole.
void setImportedProjectDirectory(const std::filesystem::path& rootDir, const std::string& projectId,
                                 const std::string& folder);

}  // namespace tarvio
