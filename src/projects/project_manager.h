#pragma once
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "models/project.h"
#include "models/record_paths.h"
#include "projects/duration_probe.h"
#include "projects/project_merge.h"
#include "util/errors.h"

namespace tarvio {

class IAIService;

// A file the store looked for does not exist (carried through wrapping, like Go's fs.ErrNotExist).
inline const Sentinel ErrFileNotExist{"file does not exist"};

// A page's copy too old (or too new) to merge: the page reloads the project and saves again.
inline constexpr const char* kProjectReloadNeeded = "项目已被其他操作更新，请重新加载项目后再保存";

// Work of other subsystems that the load and save paths call into. An empty hook is skipped.
// Hooks run while the store's lock is held: they must not call back into the store.
struct ProjectStoreHooks {
  // Dubbing pipeline: repairs the dubbed timeline of a loaded record against its project.json
  // (which it may rewrite); throws on failure.
  std::function<void(Project& project, const std::filesystem::path& projectFile)> repairLoadedDubbedTimeline;
  // Dubbing pipeline: fill clone references and duration-review data from the project's folder,
  // in memory only.
  std::function<void(Project& project, const std::filesystem::path& folder)> hydrateCloneReferences;
  std::function<void(Project& project, const std::filesystem::path& folder)> hydrateDurationReview;
  // Playback preview: restores the source playback of a project without dubbing, in memory only.
  std::function<void(Project& project)> restoreUndubbedSourcePlayback;
  // Lip sync: throws when the whole-project lip-sync state of the project is no longer current.
  std::function<void(const Project& project, const std::filesystem::path& folder)> currentProjectLipSync;
  // Media engine: audio duration (load migration of dubbed speech) and video duration (series
  // totals).
  DurationProbe probeAudioDuration;
  DurationProbe probeVideoDuration;
  // The record gate for a record read from a folder outside the store (a project.json the user
  // opened, at the open and at every later load): its path fields may name only files inside
  // that folder or the application's own folders. Clears every other path field, as a file that is
  // missing, and returns the paths it cleared. Without it such records are read as they stand.
  std::function<std::vector<std::string>(Project& project, const std::filesystem::path& folder)> confineOpenedRecord;
  // The record gate for what a load adds to a record from its folder's side files (translation.json's
  // clone references and review candidates), whatever the record's origin: every path field whose
  // value `kept` (the record as read) does not hold passes the rule of the store's writes
  // (checkStoredPaths, by the record's origin: `openedFolder` empty for the store's own folder) or
  // is cleared as a file that is missing. Returns the paths it cleared.
  std::function<std::vector<std::string>(Project& project, const std::vector<std::string>& kept,
                                         const std::filesystem::path& openedFolder)>
      confineAddedPaths;
  // The record gate of every write, whoever built the record (the page, an opened file, a
  // service's answer, a migration): called with the paths a record about to be stored names that
  // the record it replaces did not (each new or changed value once, with the kind of file its
  // field holds) and the folder the user opened the project from (empty for a project in the
  // store's own folder: the origin the store keeps with the record). Throws the plain refusal;
  // nothing is stored then. Without it records are written as they stand.
  std::function<void(const std::vector<std::pair<std::string, PathFieldKind>>& added,
                     const std::filesystem::path& openedFolder)>
      checkStoredPaths;
  // A file copied into a folder of the store (a language child's copy of its main project's
  // folder) keeps what is known of its source: bytes the page chose stay the page's. Called outside
  // the store's lock with the source as it was copied; throws when that cannot be kept (the copy
  // then fails).
  std::function<void(const struct stat& source, const std::filesystem::path& copy)> fileCopied;
};

// The one store of video projects and series. It caches every record it has read, writes each
// change to disk at once (atomically), keeps the recent lists and the service mode it has seen
// for every project and series, and tracks processing steps.
//
// Records leave the store as copies. A change goes back as a function applied to the stored record
// under the store's lock (UpdateProjectFields) or as the difference between the copy a writer read
// and its changed copy (ApplyProjectChange), never as a whole copy read before a wait: whatever
// another writer stored meanwhile would silently go. Every write raises the record's revision.
// UpdateProject stores a whole record and is only for records nobody else can be writing (new
// ones, imports, migrations of a record just read).
//
// Paths are relative to rootDir (the working directory when empty). Every id that reaches a path
// is checked with isSafeRecordId.
class ProjectManager {
 public:
  ProjectManager(std::shared_ptr<IAIService> aiService, ProjectStoreHooks hooks, std::filesystem::path rootDir);
  ProjectManager(const ProjectManager&) = delete;
  ProjectManager& operator=(const ProjectManager&) = delete;

  // Hooks may be replaced once the subsystems that fill them exist.
  void setHooks(ProjectStoreHooks hooks);
  ProjectStoreHooks hooks() const;
  // The root the store resolves its relative paths against (may be empty: working directory).
  const std::filesystem::path& rootDir() const { return root_; }

  // ---- projects ----
  // The project's folder (made when it is the store's own). A folder the user opened the project
  // from is checked first (checkOpenedFolderEntries): a link or a special file in it stops the
  // caller with a plain message naming it.
  std::filesystem::path EnsureProjectDirectory(const std::string& projectId) const;
  // Passes a file copied into a folder of the store to the fileCopied hook.
  void NoteFileCopied(const struct stat& source, const std::filesystem::path& copy) const;
  Project CreateProject(const std::string& name, const std::string& videoPath);
  Project GetProject(const std::string& projectId);
  void UpdateProject(const Project& project);
  void UpdateProjectStatus(const std::string& projectId, const std::string& status);
  // The end of media preparation: a pending status ("", "uploaded", "processing") becomes
  // "media_ready", or "analyzed" when the project already has spoken lines; any other stays.
  // Returns the status after the call.
  std::string MarkMediaReadyIfPending(const std::string& projectId);
  // Applies change to the stored record under the store's lock and saves it, for background jobs
  // that own a few fields (media preparation): whatever another caller stored meanwhile stays.
  // The change must not call into the store. A failed save leaves the stored record unchanged.
  // Returns a copy of the saved record.
  Project UpdateProjectFields(const std::string& projectId, const std::function<void(Project& project)>& change);
  // Applies what `changed` changed relative to `base` (the record as the writer read it) to the
  // stored record under the store's lock (mergeProjectChange), then `finish` on the merged record
  // with the stored one before the merge (under the lock: it must not call the store), and saves
  // it. `notes` gets the merge's log
  // lines. Returns a copy of the saved record.
  Project ApplyProjectChange(const Project& base, const Project& changed, ChangeOwner owner = ChangeOwner::Job,
                             std::vector<std::string>* notes = nullptr,
                             const std::function<void(Project& merged, const Project& stored)>& finish = {});
  // The page's save of its copy. A copy at the stored revision is stored whole; an older one has
  // only its edits of the page's fields merged (mergePageSave) against the record at its revision;
  // one whose revision the store no longer knows is refused with kProjectReloadNeeded.
  // `checkAddedPath`, when given, is called with every path the save would add to the record's
  // path fields (projectPathFields: a new or changed value) and throws the refusal of one the page
  // may not name; the stored record then stays as it was. It runs under the store's lock and must
  // not call the store.
  Project SaveProjectFromPage(const Project& page, std::vector<std::string>* notes = nullptr,
                              const std::function<void(const std::string& path)>& checkAddedPath = {});
  void UpdateProjectAnalysisStep(const std::string& projectId, const std::string& step, const std::string& status,
                                 const std::string& message);
  void UpdateProjectAnalysisStepProgress(const std::string& projectId, const std::string& step,
                                         const std::string& status, const std::string& message, double progress);
  void UpdateSubtitleAudio(const std::string& projectId, const std::string& segmentId, const std::string& audioUrl);
  std::shared_ptr<IAIService> GetAIService() const;
  void SetAIService(std::shared_ptr<IAIService> service);
  void DeleteProject(const std::string& projectId);
  std::vector<Project> ListProjects() const;
  // The path fields (projectPathFields) of the stored projects. Without readFromDisk, those of the
  // records this process holds: the recent list (whose entries carry no lines or clips) and every
  // project read in this run. With it, also those of every project these and the series lead to
  // (recent projects, series episodes, language children), read as GetProject reads them; one that
  // cannot be read is skipped.
  std::vector<std::string> StoredProjectPaths(bool readFromDisk);
  // Imports a project.json from any folder, which becomes the project's folder. `refused` (when
  // given) gets the paths the record named outside that folder (see confineOpenedRecord).
  Project OpenProjectFile(const std::string& path, std::vector<std::string>* refused = nullptr);
  // For a project that lives in a folder the user opened: applies confineOpenedRecord to a record
  // of it assembled outside the store's load (a recovery that read the folder's files again).
  // Returns the paths it cleared.
  std::vector<std::string> ConfineOpenedRecord(Project& project) const;
  // The load migration with this store's audio probe (see project_migration.h).
  bool MigrateLoadedProject(Project& project) const;

  // ---- series ----
  std::filesystem::path EnsureSeriesDirectory(const std::string& seriesId) const;
  Series CreateSeries(const std::string& name, const std::vector<std::string>& projectIds);
  Series GetSeries(const std::string& seriesId);
  void UpdateSeries(const Series& series);
  // The run state's one writer: loads the series (GetSeries), then under the lock applies change to
  // a copy of the cached record, writes it and makes it the cached record and the head of the
  // recent list. A series deleted between the load and the lock is not written again: "series not
  // found: %s". A failed write leaves the cached record as it was. Returns a copy of what was stored.
  Series UpdateSeriesExecution(const std::string& seriesId, const std::function<void(Series& series)>& change);
  void DeleteSeries(const std::string& seriesId);
  std::vector<Series> ListSeries() const;
  void LoadRecentSeries();

  // Reads recent_projects.json, correcting entries whose dubbing was cut off.
  void loadRecentProjects();

 private:
  Project loadProjectFromDiskLocked(const std::string& projectId, bool cached);
  Project& getProjectLocked(const std::string& projectId);
  // The project's folder, and the folder the user opened it from (empty for the store's own).
  std::filesystem::path projectDirectory(const std::string& projectId, std::filesystem::path* opened) const;
  // Checks the paths the record adds to `replaced` (the stored record it takes the place of; none
  // for a new record, the record itself for a change of no path field) with checkStoredPaths,
  // raises the revision and writes; a failed check or write leaves the record as it was.
  void saveProjectLocked(Project& project, const Project* replaced);
  void checkStoredPathsLocked(const Project& project, const Project* replaced,
                              const std::filesystem::path& opened) const;
  void notePageViewLocked(const Project& project);
  void updateProjectLocked(Project project);
  void lipSyncCurrentLocked(Project& project) const;
  void addToRecentLocked(Project& project);
  void saveRecentProjectsLocked() const;

  Series loadSeriesFromDiskLocked(const std::string& seriesId);
  void saveSeriesLocked(const Series& series) const;
  void addToRecentSeriesLocked(const Series& series);
  void saveRecentSeriesLocked() const;
  // What a series total needs of each distinct episode (language children left out), read under
  // the lock; the durations are measured after it is released.
  struct EpisodeLength {
    double duration = 0;
    double sourceDuration = 0;
    std::string videoPath;
  };
  std::vector<EpisodeLength> seriesEpisodeLengthsLocked(const std::vector<std::string>& projectIds) const;
  double seriesTotalDuration(const std::vector<EpisodeLength>& episodes) const;

  std::filesystem::path resolve(const std::filesystem::path& relative) const;
  void requireProjectId(const std::string& id) const;
  void requireSeriesId(const std::string& id) const;

  const std::filesystem::path root_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> projectModes_;
  std::map<std::string, std::string> seriesModes_;
  std::map<std::string, Project> projects_;
  // The page's fields of each project's recent revisions (pageEditView), a new entry only where
  // they changed: the base a page save of an older copy is merged against.
  std::map<std::string, std::deque<std::pair<int64_t, Project>>> pageViews_;
  std::vector<Project> recentProjects_;
  std::map<std::string, Series> series_;
  std::vector<Series> recentSeries_;
  ProjectStoreHooks hooks_;

  // The active AI service is read without the store lock, so it has a small lock of its own.
  mutable std::mutex aiMu_;
  std::shared_ptr<IAIService> aiService_;
};

// Builds the store and reads both recent lists (their errors are ignored). First it removes the
// temporaries an earlier process's killed writes left in the folders the store writes (root,
// projects/<id>/, series/<id>/; see removeStaleTemporaries for which count as left).
std::unique_ptr<ProjectManager> NewProjectManager(std::shared_ptr<IAIService> aiService, ProjectStoreHooks hooks = {},
                                                  std::filesystem::path rootDir = {});

// Reads a whole file; a missing file throws an Error carrying ErrFileNotExist.
std::string readStoreFile(const std::filesystem::path& path);

// The system's text for an error number, in the lower-case form the rest of our texts use
// ("no such file or directory").
std::string systemErrorText(int err);

}  // namespace tarvio
