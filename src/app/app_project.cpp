#include "app/app_project.h"

#include <nlohmann/json.hpp>
#include <set>

#include "models/project.h"
#include "models/service_mode.h"
#include "platform/bind.h"
#include "platform/desktop_open.h"
#include "platform/file_writer.h"
#include "platform/path_grants.h"
#include "platform/window_shell.h"
#include "projects/project_file_service.h"
#include "projects/project_manager.h"
#include "util/errors.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

void logLine(const ProjectBindingDeps& deps, const std::string& message) {
  if (deps.log) deps.log(message);
}

}  // namespace

void checkProjectExecutionMode(ProjectManager& store, const std::string& projectId, const std::string& mode) {
  RequireLocalProjectMode(mode);
  std::set<std::string> visited;
  for (std::string id = projectId; !id.empty();) {
    if (!visited.insert(id).second) throw Error("项目父级关系异常");
    Project p = store.GetProject(id);
    RequireLocalProjectMode(p.serviceMode);
    if (!p.seriesId.empty()) RequireLocalProjectMode(store.GetSeries(p.seriesId).serviceMode);
    id = p.parentId;
  }
}

std::shared_ptr<IAIService> getAIServiceForProject(ProjectManager& store, const std::string& projectId,
                                                   const std::string& mode,
                                                   const AIServiceForMode& getAIServiceForMode) {
  checkProjectExecutionMode(store, projectId, mode);
  if (!getAIServiceForMode) throw Error("AI service router not available");
  return getAIServiceForMode(kModeLocal);
}

void registerProjectBindings(Bindings& bindings, ProjectBindingDeps deps) {
  if (!deps.store) throw Error("registerProjectBindings: no project store");
  if (!deps.openFolder) deps.openFolder = openFolderInFileManager;
  if (!deps.showFile) deps.showFile = showFileInFileManager;
  std::shared_ptr<ProjectFileStore> ownFiles;
  if (!deps.files) {
    ownFiles = NewProjectFileService(deps.store->rootDir().empty() ? "." : deps.store->rootDir().string());
  }
  auto d = std::make_shared<ProjectBindingDeps>(std::move(deps));
  ProjectFileStore* files = d->files ? d->files : ownFiles.get();

  bindMethod(bindings, "GetProject", {"projectId"}, [d](const std::string& id) {
    const Project read = d->store->GetProject(id);
    Project p = read;
    if (d->recoverCompletedLocalDubbing) {
      try {
        // The recovery reads the project's folder again (which may be one the user opened).
        if (d->recoverCompletedLocalDubbing(p)) d->store->ConfineOpenedRecord(p);
      } catch (const std::exception& e) {
        throw wrap("恢复本地配音结果失败", e);
      }
    }
    if (d->store->MigrateLoadedProject(p)) {
      try {
        // The migration probes files: it goes onto the record as stored now.
        p = d->store->ApplyProjectChange(read, p, ChangeOwner::Job);
      } catch (const std::exception& e) {
        // The migrated record is still shown; the file is corrected on a later save.
        logLine(*d, "[GetProject] project=" + id + " saving migrated record failed: " + e.what());
      }
    }
    if (d->projectOpened) d->projectOpened(p);
    return p;
  });

  bindMethod(bindings, "ListProjects", [d] { return d->store->ListProjects(); });

  bindMethod(bindings, "SaveProject", {"project"}, [d](const Project& p) {
    if (p.id.empty()) throw Error("project ID is required");
    // The page's copy may predate a job's result: its edits are merged into the stored record.
    std::vector<std::string> notes;
    // A record saved by the page is the page's text: a path field it adds or changes must point
    // where the user did (or into the application's folders), or later reads would take it as a
    // file the application wrote.
    std::function<void(const std::string&)> allowed = [](const std::string& path) {
      throw Error("只能使用通过文件选择对话框选择的文件: " + path);
    };
    if (d->addedPathCheck) allowed = d->addedPathCheck();
    bool refused = false;  // the refusal reaches the page as it is
    auto checkAddedPath = [&](const std::string& path) {
      try {
        allowed(path);
      } catch (...) {
        refused = true;
        throw;
      }
    };
    try {
      d->store->SaveProjectFromPage(p, &notes, checkAddedPath);
    } catch (const Error& e) {
      if (refused || e.message() == kProjectReloadNeeded) throw;
      throw wrap("failed to save project", e);
    } catch (const std::exception& e) {
      throw wrap("failed to save project", e);
    }
    for (const auto& n : notes) logLine(*d, "[SaveProject] project=" + p.id + " " + n);
  });

  bindMethod(bindings, "DeleteProject", {"projectId"}, [d](const std::string& id) { d->store->DeleteProject(id); });

  bindMethod(bindings, "OpenProjectFromFile", [d] {
    WindowShell* shell = d->shell ? d->shell() : nullptr;
    if (!shell) throw Error("open-file dialog not available");
    auto selected =
        shell->openFileDialog("Open Project File", {{"Project Files", "project.json"}, {"JSON Files", "*.json"}});
    if (!selected || selected->empty()) throw Error("cancelled");
    if (d->fileChosen) d->fileChosen(*selected);
    Project p;
    std::vector<std::string> outside;
    try {
      p = d->store->OpenProjectFile(*selected, &outside);
    } catch (const std::exception& e) {
      logLine(*d, "[ProjectImport] path=" + *selected + " error=" + e.what());
      throw;
    }
    std::error_code ec;
    fs::path dir = fs::absolute(*selected, ec).parent_path();
    logLine(*d, "[ProjectImport] projectId=" + p.id + " directory=" + dir.string() + " parentId=" + p.parentId);
    if (d->projectOpened) d->projectOpened(p);
    // The record as stored, and what the user is to be told of the files it named outside its
    // folder (now missing from it).
    nlohmann::ordered_json reply = toJson(p);
    if (!outside.empty() && d->outsideNotice) reply["notice"] = d->outsideNotice(outside);
    return reply;
  });

  bindMethod(bindings, "OpenProjectFolder", {"projectId"}, [d](const std::string& id) {
    if (id.empty()) throw Error("project ID is required");
    fs::path dir;
    try {
      dir = d->store->EnsureProjectDirectory(id);
    } catch (const std::exception& e) {
      throw wrap("failed to get project directory", e);
    }
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) throw wrap("failed to get absolute path", Error(ec.message()));
    try {
      d->openFolder(abs);
    } catch (const std::exception& e) {
      throw wrap("failed to open folder", e);
    }
  });

  bindMethod(bindings, "OpenFileInExplorer", {"filePath"}, [d](const std::string& path) {
    if (path.empty()) throw Error("file path is required");
    if (!d->checkShown) throw Error("只能打开应用自己的文件夹或通过对话框选择的位置: " + path);
    d->checkShown(path);
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) throw wrap("failed to get absolute path", Error(ec.message()));
    try {
      d->showFile(abs);
    } catch (const std::exception& e) {
      throw wrap("failed to open file in explorer", e);
    }
  });

  // Shows a result in the file manager: the folder itself, or the folder holding a file.
  bindMethod(bindings, "OpenFolder", {"path"}, [d](const std::string& path) {
    logLine(*d, "[OpenFolder] Opening path: " + path);
    if (path.empty()) throw Error("path is required");
    if (!d->checkShown) throw Error("只能打开应用自己的文件夹或通过对话框选择的位置: " + path);
    d->checkShown(path);
    std::error_code ec;
    fs::path folder = path;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) folder = folder.parent_path();
    fs::path abs = fs::absolute(folder, ec);
    if (ec) throw wrap("failed to get absolute path", Error(ec.message()));
    try {
      d->openFolder(abs);
    } catch (const std::exception& e) {
      throw wrap("failed to open folder", e);
    }
  });

  bindMethod(bindings, "SaveFile", {"projectId", "fileName", "data"},
             [d, ownFiles, files](const std::string& id, const std::string& name, const Bytes& data) {
               const std::string written = files->Save(id, name, data.data);
               // The page chose these bytes: they never count as the application's own. A file that
               // cannot be recorded as such does not stay.
               try {
                 if (!d->pageWrote) throw Error("no record of page-written files");
                 d->pageWrote(written);
               } catch (const std::exception& e) {
                 std::error_code ec;
                 removeMadeFile(written, ec);
                 throw wrap("save project file", e);
               }
               return written;
             });

  bindMethod(bindings, "CopyFile", {"sourcePath", "projectId", "fileName"},
             [d, ownFiles, files](const std::string& source, const std::string& id, const std::string& name) {
               // A copy lands where the media server serves project files: only what the user
               // pointed to goes in. A blank source keeps the store's own answer.
               if (source.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
                 throw Error("source path is required");
               }
               if (!d->openSource) throw Error("只能使用通过文件选择对话框选择的文件: " + source);
               const SourceFile file = d->openSource(source);
               // Under a media name the copy is read as media by name (by the application and the
               // services it starts): it must be real media.
               if (isMediaFileName(fs::path(name)) && !isRecordFileName(name)) {
                 if (!d->checkMedia) throw Error("不是有效的音频或视频文件: " + source);
                 d->checkMedia(file);
               }
               return files->Copy(file, id, name);
             });
}

}  // namespace tarvio
