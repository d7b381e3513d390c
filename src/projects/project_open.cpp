// Import of a project.json from any folder: the folder of the chosen file becomes the project's
// folder, recorded in .project-locations.json unless it is the project's own projects/<id>.
#include <nlohmann/json.hpp>

#include "models/record_id.h"
#include "projects/opened_folder.h"
#include "projects/project_locations.h"
#include "projects/project_manager.h"
#include "projects/project_migration.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

bool isBusyStatus(const std::string& s) {
  return s == kStatusDubbing || s == kStatusAnalyzing || s == kStatusExporting;
}

bool sameExistingFolder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

std::vector<std::string> ProjectManager::ConfineOpenedRecord(Project& project) const {
  const ProjectStoreHooks h = hooks();
  if (!h.confineOpenedRecord || !isSafeRecordId(project.id)) return {};
  const std::string folder = importedProjectDirectory(root_, project.id);
  if (folder.empty()) return {};
  return h.confineOpenedRecord(project, folder);
}

Project ProjectManager::OpenProjectFile(const std::string& path, std::vector<std::string>* refused) {
  fs::path file;
  std::string text;
  try {
    file = fs::absolute(path);
  } catch (const std::exception& e) {
    throw wrap("读取工程失败", e);
  }
  // The folder is the user's: a link or a special file where the application and its services
  // read and write stops the opening, before anything in it is read.
  checkOpenedFolderEntries(file.parent_path());
  try {
    text = readStoreFile(file);
  } catch (const std::exception& e) {
    throw wrap("读取工程失败", e);
  }
  Project p;
  try {
    p = decodeProject(text);
  } catch (const std::exception& e) {
    throw wrap("解析工程失败", e);
  }
  if (!isSafeRecordId(p.id)) throw Error("工程 ID 无效");
  if (p.parentId == p.id) throw Error("工程不能将自身设为父项目");
  const std::string id = p.id;

  // What the store holds for this id now, to refuse a busy project and to roll back to.
  std::optional<Project> cachedBefore;
  std::optional<std::string> modeBefore;
  {
    std::shared_lock lock(mu_);
    if (auto it = projects_.find(id); it != projects_.end()) cachedBefore = it->second;
    if (auto it = projectModes_.find(id); it != projectModes_.end()) modeBefore = it->second;
  }
  if (cachedBefore && isBusyStatus(cachedBefore->status)) {
    throw Error("该工程仍有任务进行中，请先停止任务再重新打开");
  }

  ProjectStoreHooks h = hooks();
  const fs::path folder = file.parent_path();
  // A relative name is read in the project's folder by every reader: the gate takes it so too.
  anchorRelativeProjectPaths(p, folder);
  // The user picked this file, not what it names: nothing outside its folder is read, not even
  // by the repairs and migrations below.
  std::vector<std::string> outside;
  auto confine = [&] {
    if (!h.confineOpenedRecord) return;
    for (std::string& path : h.confineOpenedRecord(p, folder)) outside.push_back(std::move(path));
  };
  confine();
  if (h.repairLoadedDubbedTimeline) h.repairLoadedDubbedTimeline(p, file);

  if (p.parentId.empty()) {
    p.isLangChild = false;
  } else {
    try {
      GetProject(p.parentId);
    } catch (const std::exception&) {
      p.parentId.clear();
      p.isLangChild = false;
    }
  }
  if (!p.seriesId.empty()) {
    try {
      GetSeries(p.seriesId);
    } catch (const std::exception&) {
      p.seriesId.clear();
    }
  }
  recoverInterruptedDubbing(p);
  recoverInterruptedSubtitleSteps(p);

  const std::string recordBefore = importedProjectDirectory(root_, id);
  try {
    fs::path internal = resolve(fs::path("projects") / id);
    setImportedProjectDirectory(root_, id, sameExistingFolder(folder, internal) ? std::string() : folder.string());
  } catch (const std::exception& e) {
    throw wrap("登记工程目录失败", e);
  }

  if (h.hydrateCloneReferences) h.hydrateCloneReferences(p, folder);
  if (h.hydrateDurationReview) h.hydrateDurationReview(p, folder);
  // The folder's translation.json may add paths of its own.
  anchorRelativeProjectPaths(p, folder);
  confine();
  if (refused) *refused = outside;
  tarvio::MigrateLoadedProject(p, h.probeAudioDuration);

  try {
    UpdateProject(p);
  } catch (const std::exception& saveErr) {
    {
      std::unique_lock lock(mu_);
      if (cachedBefore) {
        projects_[id] = *cachedBefore;
      } else {
        projects_.erase(id);
      }
      if (modeBefore) {
        projectModes_[id] = *modeBefore;
      } else {
        projectModes_.erase(id);
      }
    }
    try {
      setImportedProjectDirectory(root_, id, recordBefore);
    } catch (const std::exception& restoreErr) {
      throw wrapText(std::string("保存工程失败: ") + saveErr.what() + "；恢复目录记录失败: " + restoreErr.what(),
                     restoreErr);
    }
    throw;
  }

  std::shared_lock lock(mu_);
  auto it = projects_.find(id);
  return it != projects_.end() ? it->second : p;
}

}  // namespace tarvio
