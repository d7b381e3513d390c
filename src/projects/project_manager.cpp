#include "projects/project_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "models/record_id.h"
#include "models/record_paths.h"
#include "models/service_mode.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "projects/opened_folder.h"
#include "projects/project_locations.h"
#include "projects/project_migration.h"
#include "util/json_io.h"
#include "util/quote.h"
#include "util/time_util.h"
#include "util/uuid.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecentProjectsFile = "recent_projects.json";
constexpr const char* kProjectFile = "project.json";
constexpr const char* kLipSyncStale = "配音或视频已变化，请重新生成整段精准对口型";

Error errnoError(const std::string& op, const fs::path& path, int err) {
  Error e(op + " " + path.string() + ": " + systemErrorText(err));
  if (err == ENOENT) e.with(ErrFileNotExist);
  return e;
}

bool isFinalStepStatus(const std::string& s) { return s == "completed" || s == "degraded" || s == "failed"; }

// The atomic writers sweep a folder before their first write into it; a project or series folder
// that is only read after a crash would keep a killed write's temporary for good. So the start
// sweeps every folder the store writes into: its root (the recent lists, the location record and
// the configuration beside them), and each project's and series' own folder.
void removeStoreTemporaries(const fs::path& root) {
  const fs::path base = root.empty() ? fs::path(".") : root;
  removeStaleTemporaries(base);
  for (const char* area : {"projects", "series"}) {
    std::error_code ec;
    for (fs::directory_iterator it(base / area, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeEc;
      if (it->symlink_status(typeEc).type() == fs::file_type::directory) removeStaleTemporaries(it->path());
    }
  }
}

}  // namespace

std::string systemErrorText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && (t.size() < 2 || !(t[1] >= 'A' && t[1] <= 'Z')))
    t[0] = static_cast<char>(t[0] + 32);
  return t;
}

std::string readStoreFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw errnoError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw errnoError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

ProjectManager::ProjectManager(std::shared_ptr<IAIService> aiService, ProjectStoreHooks hooks, fs::path rootDir)
    : root_(std::move(rootDir)), hooks_(std::move(hooks)), aiService_(std::move(aiService)) {}

std::unique_ptr<ProjectManager> NewProjectManager(std::shared_ptr<IAIService> aiService, ProjectStoreHooks hooks,
                                                  fs::path rootDir) {
  removeStoreTemporaries(rootDir);
  auto pm = std::make_unique<ProjectManager>(std::move(aiService), std::move(hooks), std::move(rootDir));
  // A damaged or unreadable list starts the store with an empty one.
  try {
    pm->loadRecentProjects();
  } catch (const std::exception&) {
  }
  try {
    pm->LoadRecentSeries();
  } catch (const std::exception&) {
  }
  return pm;
}

void ProjectManager::setHooks(ProjectStoreHooks hooks) {
  std::unique_lock lock(mu_);
  hooks_ = std::move(hooks);
}

ProjectStoreHooks ProjectManager::hooks() const {
  std::shared_lock lock(mu_);
  return hooks_;
}

fs::path ProjectManager::resolve(const fs::path& relative) const {
  return fs::absolute(root_.empty() ? relative : root_ / relative);
}

void ProjectManager::requireProjectId(const std::string& id) const {
  if (!isSafeRecordId(id)) throw Error("invalid project ID: " + quoteGo(id));
}

void ProjectManager::requireSeriesId(const std::string& id) const {
  if (!isSafeRecordId(id)) throw Error("invalid series ID: " + quoteGo(id));
}

// ---- folders and files -----------------------------------------------------------------------

fs::path ProjectManager::projectDirectory(const std::string& projectId, fs::path* opened) const {
  requireProjectId(projectId);
  std::string external = importedProjectDirectory(root_, projectId);
  if (!external.empty()) {
    struct stat st {};
    if (::stat(external.c_str(), &st) != 0) {
      throw wrap("外部工程目录不可用，请重新打开 project.json", errnoError("stat", external, errno));
    }
    if (!S_ISDIR(st.st_mode)) throw Error("外部工程路径不是文件夹: " + external);
    if (opened) *opened = external;
    return external;
  }
  if (opened) opened->clear();
  fs::path dir = resolve(fs::path("projects") / projectId);
  std::error_code ec;
  makeFolders(dir, ec);
  if (ec) throw Error("failed to create project directory: mkdir " + dir.string() + ": " + systemErrorText(ec.value()));
  return dir;
}

fs::path ProjectManager::EnsureProjectDirectory(const std::string& projectId) const {
  fs::path opened;
  fs::path dir = projectDirectory(projectId, &opened);
  // Whoever asks for the folder reads or writes names in it, or hands it to a service that does.
  if (!opened.empty()) {
    checkOpenedFolderEntries(dir);
    // The side files a service reads name files as the record does; they pass the record's rule
    // before the folder is handed over.
    // Read without the lock: callers may hold it (the record gate runs under it anyway), and the
    // hooks are set once, while the application is built, before anyone asks for a folder.
    if (hooks_.checkStoredPaths) {
      checkOpenedSideFiles(dir, [&](const auto& named) { hooks_.checkStoredPaths(named, opened); });
    }
  }
  return dir;
}

void ProjectManager::NoteFileCopied(const struct stat& source, const fs::path& copy) const {
  const auto note = hooks().fileCopied;
  if (note) note(source, copy);
}

void ProjectManager::checkStoredPathsLocked(const Project& project, const Project* replaced,
                                            const fs::path& opened) const {
  if (!hooks_.checkStoredPaths || replaced == &project) return;
  std::set<std::string> before;
  if (replaced) {
    for (std::string& path : projectPathFields(*replaced)) before.insert(std::move(path));
  }
  if (!project.parentId.empty()) {
    // A language child starts from its main project's files (the video the user picked in an
    // earlier run, say): what the family's stored record names is the family's.
    if (auto it = projects_.find(project.parentId); it != projects_.end()) {
      for (std::string& path : projectPathFields(it->second)) before.insert(std::move(path));
    }
  }
  std::set<std::pair<std::string, PathFieldKind>> seen;
  std::vector<std::pair<std::string, PathFieldKind>> added;
  for (auto& field : projectPathFieldKinds(project)) {
    if (before.count(field.first) || !seen.insert(field).second) continue;
    added.push_back(std::move(field));
  }
  if (!added.empty()) hooks_.checkStoredPaths(added, opened);
}

void ProjectManager::saveProjectLocked(Project& project, const Project* replaced) {
  fs::path opened;
  // The record is written whatever the folder holds beside it (a job's failure must be kept); the
  // writer replaces a link at the record's own name rather than writing through it.
  fs::path dir = projectDirectory(project.id, &opened);
  // A relative name is read in the project's folder: it is checked, and kept, as that.
  anchorRelativeProjectPaths(project, dir);
  checkStoredPathsLocked(project, replaced, opened);
  ++project.revision;
  try {
    writeFileAtomic(dir / kProjectFile, encodeProjectFile(project), 0644);
  } catch (...) {
    --project.revision;
    throw;
  }
  notePageViewLocked(project);
}

void ProjectManager::notePageViewLocked(const Project& project) {
  constexpr size_t kKeptViews = 64;
  auto& views = pageViews_[project.id];
  Project view = pageEditView(project);
  if (!views.empty() && views.back().first <= project.revision) {
    Project last = views.back().second;
    last.revision = view.revision;
    if (toJson(last) == toJson(view)) return;
  }
  if (!views.empty() && views.back().first > project.revision) views.clear();  // a record replaced from disk
  views.emplace_back(project.revision, std::move(view));
  while (views.size() > kKeptViews) views.pop_front();
}

void ProjectManager::saveRecentProjectsLocked() const {
  writeFileAtomic(resolve(kRecentProjectsFile), jsonio::encodeIndented(toJson(recentProjects_)), 0644);
}

void ProjectManager::loadRecentProjects() {
  std::unique_lock lock(mu_);
  recentProjects_.clear();
  std::string text;
  try {
    text = readStoreFile(resolve(kRecentProjectsFile));
  } catch (const Error& e) {
    if (e.is(ErrFileNotExist)) return;
    throw;
  }
  std::vector<Project> list;
  fromJson(jsonio::parse(text), list);
  bool changed = false;
  for (auto& p : list) changed = recoverInterruptedDubbing(p) || changed;
  recentProjects_ = std::move(list);
  if (changed) saveRecentProjectsLocked();
}

// ---- loading -----------------------------------------------------------------------------------

namespace {

// Jobs a crash or close cut off: both corrections always run.
bool recoverInterrupted(Project& p) {
  const bool dubbing = recoverInterruptedDubbing(p);
  const bool subtitles = recoverInterruptedSubtitleSteps(p);
  return dubbing || subtitles;
}

}  // namespace

Project ProjectManager::loadProjectFromDiskLocked(const std::string& projectId, bool cached) {
  fs::path dir = EnsureProjectDirectory(projectId);
  fs::path file = dir / kProjectFile;
  Project p = decodeProject(readStoreFile(file));
  // A relative name is read in the project's folder by every reader: the gate takes it so too.
  anchorRelativeProjectPaths(p, dir);
  // A record that lives in a folder the user opened is read as at its opening, every time: its
  // file may have changed since.
  const bool opened = !importedProjectDirectory(root_, projectId).empty();
  auto confine = [&] {
    if (opened && hooks_.confineOpenedRecord) hooks_.confineOpenedRecord(p, dir);
  };
  confine();
  p.serviceMode = NormalizeProjectMode(p.serviceMode);
  if (!cached && recoverInterrupted(p)) {
    try {
      saveProjectLocked(p, &p);  // the recovery changes no path
    } catch (const std::exception& e) {
      throw wrap("保存中断任务状态失败", e);
    }
  }
  if (hooks_.repairLoadedDubbedTimeline) hooks_.repairLoadedDubbedTimeline(p, file);
  // What the side files add passes the record rule of the record's origin, as a write would.
  const std::vector<std::string> kept = projectPathFields(p);
  if (hooks_.hydrateCloneReferences) hooks_.hydrateCloneReferences(p, dir);
  if (hooks_.hydrateDurationReview) hooks_.hydrateDurationReview(p, dir);
  anchorRelativeProjectPaths(p, dir);
  if (hooks_.confineAddedPaths) hooks_.confineAddedPaths(p, kept, opened ? dir : fs::path());
  confine();
  if (hooks_.restoreUndubbedSourcePlayback) hooks_.restoreUndubbedSourcePlayback(p);
  projectModes_[p.id] = p.serviceMode;
  return p;
}

Project& ProjectManager::getProjectLocked(const std::string& projectId) {
  requireProjectId(projectId);
  auto it = projects_.find(projectId);
  if (it != projects_.end()) return it->second;
  try {
    Project p = loadProjectFromDiskLocked(projectId, false);
    notePageViewLocked(p);
    return projects_[projectId] = std::move(p);
  } catch (const std::exception& e) {
    throw wrapText("project not found: " + projectId, e);
  }
}

Project ProjectManager::GetProject(const std::string& projectId) {
  requireProjectId(projectId);
  {
    std::shared_lock lock(mu_);
    auto it = projects_.find(projectId);
    if (it != projects_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  auto it = projects_.find(projectId);
  if (it != projects_.end()) return it->second;
  try {
    Project p = loadProjectFromDiskLocked(projectId, false);
    notePageViewLocked(p);
    projects_[projectId] = p;
    return p;
  } catch (const std::exception& e) {
    throw wrapText("project not found: " + projectId + " (" + e.what() + ")", e);
  }
}

// ---- writing -----------------------------------------------------------------------------------

Project ProjectManager::CreateProject(const std::string& name, const std::string& videoPath) {
  Project p;
  p.serviceMode = kModeLocal;
  p.id = newUUID();
  p.name = name;
  p.status = kStatusUploaded;
  p.videoPath = videoPath;
  p.subtitles = NullableList<SubtitleItem>::emptyList();
  p.createdAt = timeutil::rfc3339();

  std::unique_lock lock(mu_);
  projectModes_[p.id] = kModeLocal;
  try {
    saveProjectLocked(p, nullptr);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to save project to disk: ") + e.what());
  }
  // Cached as saved: with the revision the caller and project.json hold.
  projects_[p.id] = p;
  addToRecentLocked(p);
  return p;
}

void ProjectManager::UpdateProject(const Project& project) {
  requireProjectId(project.id);
  std::unique_lock lock(mu_);
  updateProjectLocked(project);
}

void ProjectManager::updateProjectLocked(Project p) {
  auto mode = projectModes_.find(p.id);
  const bool cachedBefore = projects_.count(p.id) != 0;
  // What the write replaces: the paths it adds to that are checked.
  std::optional<Project> onDisk;
  if (mode == projectModes_.end() || !cachedBefore) {
    // A record never seen in this process takes the mode stored on disk; a new record has none.
    try {
      onDisk = loadProjectFromDiskLocked(p.id, cachedBefore);
    } catch (const Error& e) {
      if (!e.is(ErrFileNotExist)) throw;
    }
    mode = projectModes_.find(p.id);
  }
  if (mode != projectModes_.end()) p.serviceMode = mode->second;

  if (!p.parentId.empty()) {
    // A language child works in its main project's mode; a parent that is gone changes nothing.
    try {
      p.serviceMode = NormalizeProjectMode(getProjectLocked(p.parentId).serviceMode);
    } catch (const std::exception&) {
    }
  } else if (!p.seriesId.empty()) {
    if (!seriesModes_.count(p.seriesId)) loadSeriesFromDiskLocked(p.seriesId);
    p.serviceMode = seriesModes_[p.seriesId];
  }
  p.serviceMode = NormalizeProjectMode(p.serviceMode);
  projectModes_[p.id] = p.serviceMode;

  lipSyncCurrentLocked(p);
  const Project* replaced = onDisk ? &*onDisk : nullptr;
  if (auto it = projects_.find(p.id); it != projects_.end()) {
    p.revision = std::max(p.revision, it->second.revision);
    replaced = &it->second;
  }
  saveProjectLocked(p, replaced);
  Project& cached = projects_[p.id] = std::move(p);
  addToRecentLocked(cached);
}

void ProjectManager::lipSyncCurrentLocked(Project& p) const {
  auto lip = p.analysisSteps.find(kStepLipSync);
  if (lip != p.analysisSteps.end() && lip->second.status == "completed" && hooks_.currentProjectLipSync) {
    std::optional<fs::path> dir;
    try {
      dir = EnsureProjectDirectory(p.id);
    } catch (const std::exception&) {
      // Without a folder there is nothing to compare against; the step stays as it is.
    }
    if (dir) {
      try {
        hooks_.currentProjectLipSync(p, *dir);
      } catch (const std::exception&) {
        lip->second.status = "needs_review";
        lip->second.message = kLipSyncStale;
      }
    }
  }
}

void ProjectManager::addToRecentLocked(Project& project) {
  auto sameId = [&](const Project& e) { return e.id == project.id; };
  if (project.isLangChild || !project.seriesId.empty()) {
    // Language children and episodes are never listed; one that became such leaves the list, and
    // the file follows so it does not come back after a restart.
    if (std::erase_if(recentProjects_, sameId) > 0) {
      try {
        saveRecentProjectsLocked();
      } catch (const std::exception&) {
      }
    }
    return;
  }
  // Copy everything but the bulky lists, which the recent list writes as null.
  auto subtitles = std::move(project.subtitles);
  auto tracks = std::move(project.tracks);
  auto restore = [&] {
    project.subtitles = std::move(subtitles);
    project.tracks = std::move(tracks);
  };
  Project entry;
  try {
    entry = project;
  } catch (...) {
    restore();
    throw;
  }
  restore();
  entry.subtitles.setNull();
  entry.tracks.setNull();
  std::erase_if(recentProjects_, sameId);
  recentProjects_.insert(recentProjects_.begin(), std::move(entry));
  try {
    saveRecentProjectsLocked();
  } catch (const std::exception&) {
    // The list is a convenience; the project itself was saved.
  }
}

void ProjectManager::UpdateProjectStatus(const std::string& projectId, const std::string& status) {
  std::unique_lock lock(mu_);
  Project& p = getProjectLocked(projectId);
  p.status = status;
  saveProjectLocked(p, &p);
  addToRecentLocked(p);
}

std::string ProjectManager::MarkMediaReadyIfPending(const std::string& projectId) {
  std::unique_lock lock(mu_);
  Project& p = getProjectLocked(projectId);
  if (p.status.empty() || p.status == kStatusUploaded || p.status == kStatusProcessing) {
    // A project that came with its lines (a finished generated video) waits for no analysis.
    const bool hasLines =
        std::any_of(p.subtitles.begin(), p.subtitles.end(), [](const SubtitleItem& s) { return !s.isBgm; });
    p.status = hasLines ? kStatusAnalyzed : kStatusMediaReady;
    saveProjectLocked(p, &p);
    addToRecentLocked(p);
  }
  return p.status;
}

Project ProjectManager::UpdateProjectFields(const std::string& projectId,
                                            const std::function<void(Project& project)>& change) {
  std::unique_lock lock(mu_);
  Project& cached = getProjectLocked(projectId);
  Project p = cached;
  change(p);
  p.id = cached.id;
  p.revision = cached.revision;
  saveProjectLocked(p, &cached);
  cached = std::move(p);
  addToRecentLocked(cached);
  return cached;
}

Project ProjectManager::ApplyProjectChange(const Project& base, const Project& changed, ChangeOwner owner,
                                           std::vector<std::string>* notes,
                                           const std::function<void(Project& merged, const Project& stored)>& finish) {
  requireProjectId(base.id);
  std::unique_lock lock(mu_);
  Project& cached = getProjectLocked(base.id);
  Project p = cached;
  mergeProjectChange(base, changed, p, owner, notes);
  if (finish) finish(p, cached);
  p.id = cached.id;
  p.revision = cached.revision;
  lipSyncCurrentLocked(p);
  saveProjectLocked(p, &cached);
  cached = std::move(p);
  addToRecentLocked(cached);
  return cached;
}

Project ProjectManager::SaveProjectFromPage(const Project& page, std::vector<std::string>* notes,
                                            const std::function<void(const std::string& path)>& checkAddedPath) {
  requireProjectId(page.id);
  std::unique_lock lock(mu_);
  Project* found = nullptr;
  try {
    found = &getProjectLocked(page.id);
  } catch (const Error& e) {
    if (!e.is(ErrFileNotExist)) throw;
  }
  // What the save stores may point only where the stored record already did, or where the page
  // may name a file.
  auto checkPaths = [&](const Project& result) {
    if (!checkAddedPath) return;
    const std::vector<std::string> before = found ? projectPathFields(*found) : std::vector<std::string>{};
    for (const std::string& path : addedPaths(before, projectPathFields(result))) checkAddedPath(path);
  };
  if (!found) {
    // A record the page made itself and saves for the first time: nothing stored can be undone.
    checkPaths(page);
    updateProjectLocked(page);
    return projects_.at(page.id);
  }
  Project& cached = *found;
  if (page.revision > cached.revision) throw Error(kProjectReloadNeeded);
  if (page.revision < cached.revision) {
    const auto& views = pageViews_[page.id];
    const Project* base = nullptr;
    for (auto it = views.rbegin(); it != views.rend(); ++it) {
      if (it->first <= page.revision) {
        base = &it->second;
        break;
      }
    }
    if (!base || views.front().first > page.revision) throw Error(kProjectReloadNeeded);
    Project p = cached;
    mergePageSave(*base, page, p, notes);
    p.revision = cached.revision;
    lipSyncCurrentLocked(p);
    checkPaths(p);
    saveProjectLocked(p, &cached);
    cached = std::move(p);
    addToRecentLocked(cached);
    return cached;
  }
  // Nothing was stored since the page read its copy: the copy is the record.
  checkPaths(page);
  updateProjectLocked(page);
  return projects_.at(page.id);
}

void ProjectManager::UpdateProjectAnalysisStep(const std::string& projectId, const std::string& step,
                                               const std::string& status, const std::string& message) {
  std::unique_lock lock(mu_);
  Project& p = getProjectLocked(projectId);
  std::string now = timeutil::rfc3339();
  AnalysisStepState& s = p.analysisSteps[step];
  s.status = status;
  s.message = message;
  s.updatedAt = now;
  if (status == "processing") {
    if (s.startedAt.empty()) s.startedAt = now;
    s.progress = 0;
    s.completedAt.clear();
    s.error.clear();
  } else if (status == "completed" || status == "degraded") {
    if (s.startedAt.empty()) s.startedAt = now;
    s.progress = 100;
    s.completedAt = now;
    s.error.clear();
  } else if (status == "failed") {
    if (s.startedAt.empty()) s.startedAt = now;
    s.completedAt = now;
    s.error = message;
  }
  saveProjectLocked(p, &p);
  addToRecentLocked(p);
}

void ProjectManager::UpdateProjectAnalysisStepProgress(const std::string& projectId, const std::string& step,
                                                       const std::string& status, const std::string& message,
                                                       double progress) {
  std::unique_lock lock(mu_);
  Project& p = getProjectLocked(projectId);
  auto existing = p.analysisSteps.find(step);
  if (existing != p.analysisSteps.end() && isFinalStepStatus(existing->second.status)) return;

  std::string st = status;
  if (st.empty() || st == "idle") {
    st = "processing";
  } else if (st == "error") {
    st = "failed";
  }
  const bool known = existing != p.analysisSteps.end();
  AnalysisStepState s = known ? existing->second : AnalysisStepState{};
  double value = std::isnan(progress) ? 0 : std::clamp(progress, 0.0, 100.0);
  if (st == "processing") {
    if (value >= 100) value = 99;
    if (value < s.progress) value = s.progress;  // progress never goes back while running
  }
  // Monitors report every second; a report that changes nothing is not worth a project.json write.
  if (known && st != "failed" && s.status == st && s.progress == value && (message.empty() || s.message == message) &&
      !s.startedAt.empty()) {
    return;
  }
  std::string now = timeutil::rfc3339();
  s.status = st;
  s.progress = value;
  if (!message.empty()) s.message = message;
  s.updatedAt = now;
  if (s.startedAt.empty()) s.startedAt = now;
  if (st == "failed") {
    s.completedAt = now;
    s.error = message;
  }
  AnalysisStepState before = known ? existing->second : AnalysisStepState{};
  p.analysisSteps[step] = std::move(s);
  try {
    saveProjectLocked(p, &p);
  } catch (...) {
    // The cached record keeps what is on disk, so the next report is not mistaken for no change.
    if (known) {
      p.analysisSteps[step] = std::move(before);
    } else {
      p.analysisSteps.erase(step);
    }
    throw;
  }
}

void ProjectManager::UpdateSubtitleAudio(const std::string& projectId, const std::string& segmentId,
                                         const std::string& audioUrl) {
  std::unique_lock lock(mu_);
  auto it = projects_.find(projectId);
  if (it == projects_.end()) throw Error("project not found: " + projectId);
  for (auto& s : it->second.subtitles) {
    if (s.id == segmentId) {
      s.audioUrl = audioUrl;
      saveProjectLocked(it->second, &it->second);
      return;
    }
  }
  throw Error("subtitle not found: " + segmentId);
}

std::shared_ptr<IAIService> ProjectManager::GetAIService() const {
  std::lock_guard lock(aiMu_);
  return aiService_;
}

void ProjectManager::SetAIService(std::shared_ptr<IAIService> service) {
  std::lock_guard lock(aiMu_);
  aiService_ = std::move(service);
}

void ProjectManager::DeleteProject(const std::string& projectId) {
  requireProjectId(projectId);
  std::unique_lock lock(mu_);
  std::string external = importedProjectDirectory(root_, projectId);
  const fs::path dir = resolve("projects") / projectId;
  {
    // Deleting what does not exist is a mistake of the caller, not a success (and creates nothing).
    std::error_code ec;
    const bool known = projects_.count(projectId) != 0 || !external.empty() ||
                       std::any_of(recentProjects_.begin(), recentProjects_.end(),
                                   [&](const Project& e) { return e.id == projectId; }) ||
                       fs::exists(dir, ec);
    if (!known) throw Error("project not found: " + projectId);
  }

  projects_.erase(projectId);
  std::erase_if(recentProjects_, [&](const Project& e) { return e.id == projectId; });
  try {
    saveRecentProjectsLocked();
  } catch (const std::exception& e) {
    throw Error(std::string("failed to update recent projects list: ") + e.what());
  }

  if (!external.empty()) {
    // An imported project's folder belongs to the user; only our record of it goes.
    setImportedProjectDirectory(root_, projectId, "");
    return;
  }
  if (dir.parent_path() != resolve("projects") || dir.filename() != projectId) {
    throw Error("failed to delete project directory: refusing to delete " + dir.string());
  }
  std::error_code ec;
  removeTree(dir, ec);
  if (ec)
    throw Error("failed to delete project directory: remove " + dir.string() + ": " + systemErrorText(ec.value()));
}

std::vector<Project> ProjectManager::ListProjects() const {
  std::shared_lock lock(mu_);
  return recentProjects_;
}

std::vector<std::string> ProjectManager::StoredProjectPaths(bool readFromDisk) {
  std::vector<std::string> out;
  std::vector<std::string> pending;
  std::set<std::string> seen;
  auto take = [&](const Project& p) {
    for (std::string& path : projectPathFields(p)) out.push_back(std::move(path));
    for (const LangChild& c : p.langChildren) pending.push_back(c.projectId);
  };
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : projects_) {
      seen.insert(id);
      take(p);
    }
    for (const Project& p : recentProjects_) {
      if (projects_.count(p.id)) continue;
      take(p);
      pending.push_back(p.id);
    }
    for (const Series& s : recentSeries_) pending.insert(pending.end(), s.projectIds.begin(), s.projectIds.end());
  }
  if (!readFromDisk) return out;
  while (!pending.empty()) {
    const std::string id = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(id).second || !isSafeRecordId(id)) continue;
    try {
      take(GetProject(id));
    } catch (const std::exception&) {
      // A record that is gone or unreadable refers to nothing.
    }
  }
  return out;
}

bool ProjectManager::MigrateLoadedProject(Project& project) const {
  DurationProbe probe;
  {
    std::shared_lock lock(mu_);
    probe = hooks_.probeAudioDuration;
  }
  return tarvio::MigrateLoadedProject(project, probe);
}

}  // namespace tarvio
