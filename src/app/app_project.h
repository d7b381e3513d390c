#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bindings.h"
#include "platform/path_grants.h"
#include "util/log_func.h"

namespace tarvio {

class IAIService;
class ProjectManager;
class ProjectFileStore;
class WindowShell;
struct Project;

// What the bound project methods need. Hooks of other subsystems are skipped while empty.
struct ProjectBindingDeps {
  ProjectManager* store = nullptr;
  // The application's project file store; when null a store rooted at the project store's root
  // is made.
  ProjectFileStore* files = nullptr;
  // The window shell, for the open-file dialog of OpenProjectFromFile. Asked at call time: the
  // shell is attached after the bindings are registered.
  std::function<WindowShell*()> shell;
  LogFunc log;
  // The gate of a file CopyFile is to copy into a project: the file opened where the page may name
  // it, or the refusal thrown (App: openGrantedSource). Without one, CopyFile refuses every source.
  std::function<SourceFile(const std::string& source)> openSource;
  // The check of a path a page's SaveProject adds to or changes in the record's path fields, made
  // for one save (App: addedRecordPathCheck): throws the refusal when the page may not name it.
  // Without one, SaveProject refuses every such path.
  std::function<std::function<void(const std::string& path)>()> addedPathCheck;
  // Told each path the open-file dialog returned, so later calls may read it.
  std::function<void(const std::string& path)> fileChosen;
  // Told each file SaveFile wrote (App: PathGrants::notePageWritten); throws when it cannot
  // record it. Without one, SaveFile keeps nothing it writes.
  std::function<void(const std::string& path)> pageWrote;
  // The check of a source CopyFile copies under a media name (App: the confined probe,
  // probeMediaFile). Without one, such copies are refused.
  std::function<void(const SourceFile& source)> checkMedia;
  // The text OpenProjectFromFile hands the page for the paths the opened record named outside its
  // folder (App: openedRecordNotice). Without one nothing is said.
  std::function<std::string(const std::vector<std::string>& paths)> outsideNotice;
  // Dubbing pipeline: restores a finished local dubbing from translation.json into the record;
  // true when it did. Throws on failure.
  std::function<bool(Project& project)> recoverCompletedLocalDubbing;
  // Media engine: a project was opened (GetProject, OpenProjectFromFile); resumes a media
  // preparation that a close cut off. Must not throw.
  std::function<void(const Project& project)> projectOpened;
  // The check of a place OpenFolder and OpenFileInExplorer are to show (App: checkShownPath): throws
  // the refusal when the page may not name it. Without one, both refuse every path.
  std::function<void(const std::string& path)> checkShown;
  // Desktop file manager; defaults to platform/desktop_open.
  std::function<void(const std::filesystem::path& folder)> openFolder;
  std::function<void(const std::filesystem::path& file)> showFile;
};

// Registers GetProject, ListProjects, SaveProject, DeleteProject, OpenProjectFromFile,
// OpenProjectFolder, OpenFileInExplorer, SaveFile and CopyFile.
void registerProjectBindings(Bindings& bindings, ProjectBindingDeps deps);

// Processing runs only in local mode: the requested mode, the project, every main project above it
// and their series must all be local. Throws the refusal.
void checkProjectExecutionMode(ProjectManager& store, const std::string& projectId, const std::string& mode);

// App.getAIServiceForMode: resolves a mode to the AI service through the router.
using AIServiceForMode = std::function<std::shared_ptr<IAIService>(const std::string& mode)>;

// The execution-mode check, then the local AI service through getAIServiceForMode("local").
std::shared_ptr<IAIService> getAIServiceForProject(ProjectManager& store, const std::string& projectId,
                                                   const std::string& mode,
                                                   const AIServiceForMode& getAIServiceForMode);

}  // namespace tarvio
