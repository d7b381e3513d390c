#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "models/project.h"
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

inline unsigned fileMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs f and returns the text of the tarvio::Error it throws ("" when it throws none).
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace tarvio::test
