/*
 * Keeps digital-human projects in two places at once: a JSON record per project on disk, and an
 * in-memory cache plus a newest-first list guarded by one shared mutex. A change is written to the
 * project's record first, then copied into the cache, then moved to the front of the list, so a
 * failed record write throws before memory changes. Failing to write the list file is only logged,
 * because the record is the authority. Helpers ending in Locked take no lock themselves and rely
 * on the caller holding the mutex exclusively. The list has to be loaded once before use, which
 * the factory function does.
 */
#include "lipsync/lipsync_project_manager.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

#include "models/record_paths.h"
#include "models/service_mode.h"
#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/time_util.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace tarvio {

namespace {

constexpr const char* kInvalidProject = "请选择有效的数字人项目";

// Falls back to the path as given when the system cannot resolve it, so construction does not fail
// here.
fs::path absoluteOf(fs::path p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

}  // namespace

// An empty root means the current directory. The root is normalised because removeEarlierResult
// compares folders by their text, and a leftover "." or ".." would make equal folders look
// different.
LipSyncProjectManager::LipSyncProjectManager(fs::path root, LogFunc log)
    : root_(absoluteOf(root.empty() ? fs::path(".") : std::move(root)).lexically_normal()),
      log_(log ? std::move(log) : noLog()) {}

std::shared_ptr<LipSyncProjectManager> NewLipSyncProjectManager(fs::path root, LogFunc log) {
  auto m = std::make_shared<LipSyncProjectManager>(std::move(root), std::move(log));
  m->loadRecent();
  return m;
}

// Reads the disk and bypasses the cache; a missing or undecodable record throws. The mode is
// normalised here so that callers see the same form that writeProjectLocked stores.
LipSyncProject LipSyncProjectManager::readStored(const std::string& id) const {
  LipSyncProject p = decodeLipSyncProject(readStoreFile(projectFile(id)));
  p.ServiceMode = NormalizeProjectMode(p.ServiceMode);
  return p;
}

void LipSyncProjectManager::writeProjectLocked(const LipSyncProject& project) {
  const fs::path dir = projectsRoot() / project.ID;
  std::error_code ec;
  makeFolders(dir, ec);
  if (ec) throw Error("mkdir " + dir.string() + ": " + systemErrorText(ec.value()));
  // The mode is normalised on a copy, so the caller's record stays as it was.
  LipSyncProject stored = project;
  stored.ServiceMode = NormalizeProjectMode(stored.ServiceMode);
  writeFileAtomic(dir / "project.json", encodeLipSyncProjectFile(stored), 0644);
}

void LipSyncProjectManager::saveRecentLocked() {
  // Set by loadRecent when the damaged list is still in place under its own name; writing now
  // would destroy it.
  if (recentHeld_) {
    log_("[LipSyncProject] recent list not written: the unreadable list could not be moved aside");
    return;
  }
  try {
    writeFileAtomic(recentFile(), encodeLipSyncProjectList(recent_), 0644);
  } catch (const std::exception& e) {
    // The project file is the authority for one project; the list is rewritten at the next save.
    log_(std::string("[LipSyncProject] failed to write the recent list: ") + e.what());
  }
}

// Rebuilds the list with this project in front and its older entry dropped, so an id appears once
// after the call. With A, B, C stored, putting B gives B, A, C.
void LipSyncProjectManager::putFirstLocked(const LipSyncProject& project) {
  std::vector<LipSyncProject> list;
  list.reserve(recent_.size() + 1);
  list.push_back(project);
  for (auto& e : recent_) {
    if (e.ID != project.ID) list.push_back(std::move(e));
  }
  recent_ = std::move(list);
  saveRecentLocked();
}

LipSyncProject LipSyncProjectManager::Create(const std::string& faceVideoPath) {
  std::unique_lock lock(mu_);
  if (faceVideoPath.empty()) throw Error("请选择原视频后再创建对口型项目");
  LipSyncProject p;
  p.ServiceMode = NormalizeProjectMode("");
  p.ID = newUUID();
  p.Name = fs::path(faceVideoPath).filename().string();
  // A path ending in a separator has an empty file name: "/videos/clip/" gives "", and its parent
  // "/videos/clip" then yields "clip".
  if (p.Name.empty()) p.Name = fs::path(faceVideoPath).parent_path().filename().string();
  p.Status = kLipSyncStatusDraft;
  p.CreatedAt = p.UpdatedAt = timeutil::rfc3339();
  p.FaceVideoPath = faceVideoPath;
  p.CloneLang = "zh";
  p.FineTune = false;
  try {
    writeProjectLocked(p);
  } catch (const std::exception& e) {
    throw wrap("保存对口型项目失败", e);
  }
  projects_[p.ID] = p;
  putFirstLocked(p);
  return p;
}

LipSyncProject LipSyncProjectManager::Get(const std::string& id) {
  if (!isLipSyncProjectID(id)) throw Error(kInvalidProject);
  // Exclusive even for a lookup, because a cache miss inserts the record it read.
  std::unique_lock lock(mu_);
  if (auto it = projects_.find(id); it != projects_.end()) return it->second;
  try {
    LipSyncProject p = readStored(id);
    projects_[id] = p;
    return p;
  } catch (const std::exception& e) {
    throw Error("对口型项目不存在: " + id + " (" + e.what() + ")");
  }
}

void LipSyncProjectManager::Update(LipSyncProject project,
                                   const std::function<void(const std::string& path)>& checkAddedPath) {
  if (project.ID.empty()) throw Error("无效的对口型项目");
  if (!isLipSyncProjectID(project.ID)) throw Error(kInvalidProject);
  std::unique_lock lock(mu_);
  // Stays empty when the record cannot be read for whatever reason. The save then goes on as for a
  // new project: every path counts as added, and the mode comes from the caller.
  std::optional<LipSyncProject> stored;
  try {
    stored = readStored(project.ID);
  } catch (const std::exception&) {
  }
  if (checkAddedPath) {
    // The record may point only where the stored one already did, or where the page may name a file.
    const std::vector<std::string> before = stored ? lipSyncProjectPathFields(*stored) : std::vector<std::string>{};
    for (const std::string& path : addedPaths(before, lipSyncProjectPathFields(project))) checkAddedPath(path);
  }
  // A project's service mode cannot be changed by saving it.
  project.ServiceMode = stored ? stored->ServiceMode : NormalizeProjectMode(project.ServiceMode);
  project.UpdatedAt = timeutil::rfc3339();
  writeProjectLocked(project);
  projects_[project.ID] = project;
  putFirstLocked(project);
}

void LipSyncProjectManager::SetRenderResult(const std::string& id, const std::string& status,
                                            const std::string& resultPath,
                                            const std::function<void(const std::string& path)>& checkAddedPath) {
  if (!isLipSyncProjectID(id)) throw Error(kInvalidProject);
  std::unique_lock lock(mu_);
  // Starts from the record on disk, not the cache, so an unreadable project throws before anything
  // changes.
  LipSyncProject p = readStored(id);
  // Kept before the success branch overwrites it; both the failed branch and the final removal
  // need the old path.
  const std::string earlier = p.ResultVideoPath;
  if (status == "failed") {
    // A failed re-render leaves the project finished with the result it had.
    p.Status = earlier.empty() ? kLipSyncStatusFailed : kLipSyncStatusCompleted;
  } else if (status == "success") {
    if (resultPath.empty()) throw Error("对口型结果路径为空");
    // A result stored again under the same path adds nothing to the record, so it is not checked
    // again.
    if (checkAddedPath && resultPath != earlier) checkAddedPath(resultPath);
    p.Status = kLipSyncStatusCompleted;
    p.ResultVideoPath = resultPath;
  } else {
    p.Status = kLipSyncStatusRendering;
  }
  p.UpdatedAt = timeutil::rfc3339();
  writeProjectLocked(p);
  projects_[id] = p;
  putFirstLocked(p);
  // Runs last, once the record on disk names the new result; removing the old file sooner could
  // leave the record pointing at a missing video if the write failed.
  if (status == "success") removeEarlierResult(id, earlier, resultPath);
}

void LipSyncProjectManager::removeEarlierResult(const std::string& id, const std::string& earlier,
                                                const std::string& now) const {
  if (earlier.empty() || earlier == now) return;
  // Only a result the service wrote into the project's own folder, never the record itself.
  const fs::path old = fs::path(earlier).lexically_normal();
  const fs::path dir = projectsRoot() / id;
  // Only direct children of the project folder qualify: <id>/out.mp4 may go, while
  // <id>/inputs/a.mp4 has another parent and is kept.
  if (old.parent_path() != dir || old.filename() == "project.json") return;
  try {
    WriteFolder(dir).removeReplaced(old.filename().string());
  } catch (const std::exception& e) {
    // The new result is stored; the old file only takes room.
    log_(std::string("[LipSyncProject] earlier result not removed: ") + e.what());
  }
}

// Returns a copy made under a shared lock, so callers can go through it while other threads save.
std::vector<LipSyncProject> LipSyncProjectManager::List() const {
  std::shared_lock lock(mu_);
  return recent_;
}

void LipSyncProjectManager::Delete(const std::string& id) {
  if (!isLipSyncProjectID(id)) throw Error(kInvalidProject);
  std::unique_lock lock(mu_);
  projects_.erase(id);
  const auto before = recent_.size();
  std::erase_if(recent_, [&](const LipSyncProject& p) { return p.ID == id; });
  // The list file is rewritten only when an entry really left it.
  if (recent_.size() != before) saveRecentLocked();
  std::error_code ec;
  removeTree(projectsRoot() / id, ec);
  if (ec) throw Error("删除对口型项目失败: " + systemErrorText(ec.value()));
}

void LipSyncProjectManager::loadRecent() {
  std::unique_lock lock(mu_);
  recent_.clear();
  const fs::path file = recentFile();
  std::string problem;
  try {
    // Decoded into a local list first, so a failure halfway leaves the recent list empty and not
    // partly filled.
    std::vector<LipSyncProject> list = decodeLipSyncProjectList(readStoreFile(file));
    for (auto& p : list) p.ServiceMode = NormalizeProjectMode(p.ServiceMode);
    recent_ = std::move(list);
    return;
  } catch (const Error& e) {
    // No file yet is the normal first start: nothing to rescue, so nothing is moved aside or
    // logged.
    if (e.is(ErrFileNotExist)) return;
    problem = e.what();
  } catch (const std::exception& e) {
    problem = e.what();
  }
  // Keep the damaged index for recovery: the next save would otherwise overwrite it.
  const fs::path aside =
      file.string() + ".unreadable-" + timeutil::formatLocal(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
  std::error_code ec;
  fs::rename(file, aside, ec);
  // True only if the rename failed. From then on saveRecentLocked skips its write, while project
  // records are still saved; a later load does not clear the flag unless it reaches this line
  // again.
  recentHeld_ = static_cast<bool>(ec);
  log_("[LipSyncProject] recent list unreadable (" + problem + "), moved to " + aside.string() +
       (ec ? " failed: " + systemErrorText(ec.value()) : ""));
}

}  // namespace tarvio
