#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "models/project.h"
#include "models/timeline_names.h"
#include "projects/project_manager.h"
#include "support/test_support.h"

namespace tarvio::test {

// A project store rooted in a fresh temporary folder; reopen() builds a new store on the same
// folder, as a restart of the process would.
struct StoreFixture {
  TempDir dir;
  std::unique_ptr<ProjectManager> pm;

  explicit StoreFixture(ProjectStoreHooks hooks = {}) { pm = NewProjectManager(nullptr, std::move(hooks), dir.path()); }
  void reopen(ProjectStoreHooks hooks = {}) { pm = NewProjectManager(nullptr, std::move(hooks), dir.path()); }
  const std::filesystem::path& root() const { return dir.path(); }
  std::filesystem::path projectFile(const std::string& id) const { return root() / "projects" / id / "project.json"; }
  std::string read(const std::filesystem::path& p) const { return readFile(p); }
  // Writes a project file as an earlier run would have left it.
  void writeProject(const Project& p) const {
    std::filesystem::create_directories(root() / "projects" / p.id);
    writeFile(projectFile(p.id), encodeProjectFile(p));
  }
  void writeSeries(const Series& s) const {
    std::filesystem::create_directories(root() / "series" / s.id);
    writeFile(root() / "series" / s.id / "series.json", encodeSeriesFile(s));
  }
};

// The main video track as the editor builds it: one clip of the project's video, `duration` long.
inline Track mainVideoTrack(const std::string& videoPath, double duration) {
  Track video;
  video.id = kTrackVideo;
  video.type = "video";
  Clip clip;
  clip.id = kClipVideo;
  clip.sourceId = kVideoSource;
  clip.sourceUrl = videoPath;
  clip.duration = duration;
  video.clips.push_back(clip);
  return video;
}

}  // namespace tarvio::test
