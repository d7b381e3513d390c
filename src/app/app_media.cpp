// Bound methods and App operations of the media engine: the loopback media server, the import of
// videos with their background preparation, and the continuous playback preview.
#include "app/app_media.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/startup_gate.h"
#include "app/user_media.h"
#include "dubbing/dubbing_timeline.h"
#include "media/ffmpeg_wrapper.h"
#include "media/media_preparation.h"
#include "media/media_server.h"
#include "media/playback_preview.h"
#include "media/preparation_registry.h"
#include "media/project_lipsync.h"
#include "models/project.h"
#include "models/record_paths.h"
#include "platform/bind.h"
#include "platform/file_writer.h"
#include "platform/path_grants.h"
#include "platform/window_shell.h"
#include "projects/project_manager.h"
#include "util/errors.h"

// Set by the build (CMakeLists.txt): only a development build serves the interface's development
// server.
#ifndef TARVIO_DEVELOPMENT_BUILD
#define TARVIO_DEVELOPMENT_BUILD 0
#endif

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// GetMediaURLs answers at most this many paths per call (the interface asks in batches of it).
constexpr size_t kMediaURLBatch = 500;
// LogPlaybackDiagnostics keeps at most this many lines per call.
constexpr size_t kDiagnosticLines = 100;

ProjectManager& store(App& app) {
  if (!app.projectManager) throw Error("project store not available");
  return *app.projectManager;
}

std::string baseName(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  return name.empty() ? fs::path(path).parent_path().filename().string() : name;
}

Project createImportedProject(App& app, const std::string& name, const std::string& videoPath) {
  Project p = store(app).CreateProject(name, videoPath);
  app.startProjectMediaPreparation(p.id, videoPath);
  return p;
}

}  // namespace

// ---- media server --------------------------------------------------------------------------------

void App::startVideoServer() {
  // The origin is asked per request: the shell knows it once it runs.
  auto server = std::make_shared<MediaServer>(
      [this] {
        WindowShell* window = shell();
        return window ? window->interfaceOrigin() : std::string();
      },
      kMaxMediaTokens, TARVIO_DEVELOPMENT_BUILD != 0);
  {
    std::lock_guard lock(mediaServerMu);
    mediaServer = server;
  }
  try {
    server->Start();
  } catch (const std::exception& e) {
    std::printf("Failed to start video server: %s\n", e.what());
    std::fflush(stdout);
    return;
  }
  videoServerPort.store(server->Port());
  std::printf("Video server started on port %d\n", server->Port());
  std::fflush(stdout);
}

bool App::hasMediaServer() {
  std::lock_guard lock(mediaServerMu);
  return mediaServer != nullptr;
}

void App::closeMediaServer() {
  std::shared_ptr<MediaServer> server;
  {
    std::lock_guard lock(mediaServerMu);
    server = mediaServer;
  }
  if (server) server->Close();
}

std::string App::GetMediaURL(const std::string& path, PageSourceCheck* sources) {
  std::shared_ptr<MediaServer> server;
  {
    std::lock_guard lock(mediaServerMu);
    server = mediaServer;
  }
  if (!server || server->Port() == 0) throw Error("媒体服务尚未启动");
  // The server hands out whatever it is given a token for: only the file the gate opened gets one,
  // and the address serves that very file.
  // (A path that is not absolute is refused with the server's own message.)
  if (path.empty() || path.front() != '/') canonicalMediaPath(path);
  std::optional<PageSourceCheck> own;
  if (!sources) sources = &own.emplace(*this);
  try {
    return server->Authorize(path, sources->open(path, kMaxMediaSourceBytes));
  } catch (const Error&) {
    // A refusal stands. A file the page may name that cannot be opened as a source now (missing,
    // empty) gets the server's own answer where it has one, else the gate's: never an address.
    sources->check(path);
    canonicalMediaPath(path);
    throw;
  }
}

// ---- media preparation ---------------------------------------------------------------------------

namespace {

// One preparation with App's log and events; the caller holds the project's claim.
void runClaimedPreparation(App& app, const std::string& projectId, const std::string& videoPath, std::stop_token stop) {
  if (!app.projectManager) return;
  MediaPreparationService service = NewMediaPreparationService(app.projectManager.get(), app.logFunc());
  MediaPreparationReport report;
  report.events = &app;
  report.handleProcessingError = [&app](const std::string& id, const std::string& error) {
    app.handleProcessingError(id, error);
  };
  runProjectMediaPreparation(service, *app.projectManager, projectId, videoPath, report, std::move(stop));
}

// Prepares a project again if, now that the caller holds its claim, it still waits for its media:
// a preparation that ended between the caller's look and its claim leaves nothing to do.
void resumeClaimedPreparation(App& app, const std::string& projectId, std::stop_token stop) {
  Project p;
  try {
    p = store(app).GetProject(projectId);
  } catch (const std::exception& e) {
    app.log("[MediaPreparation] Cannot resume media preparation of project " + projectId + ": " + e.what());
    return;
  }
  if (!mediaPreparationPending(p.status)) return;
  app.log("[MediaPreparation] Resuming interrupted media preparation for project " + projectId);
  runClaimedPreparation(app, projectId, p.videoPath, std::move(stop));
}

}  // namespace

bool App::startProjectMediaPreparation(const std::string& projectId, const std::string& videoPath) {
  return mediaPreparationRegistry().startIfIdle(projectId, tasks, [this, projectId, videoPath](std::stop_token stop) {
    runClaimedPreparation(*this, projectId, videoPath, std::move(stop));
  });
}

void App::prepareProjectMedia(const std::string& projectId, const std::string& videoPath, std::stop_token stop) {
  std::optional<PreparationRegistry::Claim> claim = mediaPreparationRegistry().tryClaim(projectId);
  if (!claim) {
    log("[MediaPreparation] Media preparation of project " + projectId + " is already running");
    return;
  }
  runClaimedPreparation(*this, projectId, videoPath, std::move(stop));
}

void App::resumeInterruptedMediaPreparations(std::stop_token stop) {
  if (!projectManager) return;
  // The recent list holds every project of the home screen with its status; episodes are listed
  // only in their series, so they are read one by one below.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const Project& p : projectManager->ListProjects()) {
    if (mediaPreparationPending(p.status) && seen.insert(p.id).second) ids.push_back(p.id);
  }
  for (const Series& series : projectManager->ListSeries()) {
    for (const std::string& id : series.projectIds) {
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  // One after another: a close during a series import may have cut off dozens, and the editor's
  // open path starts the one the user is waiting for at once.
  for (const std::string& id : ids) {
    if (stop.stop_requested()) return;
    std::optional<PreparationRegistry::Claim> claim = mediaPreparationRegistry().tryClaim(id);
    if (!claim) continue;
    resumeClaimedPreparation(*this, id, stop);
  }
}

void App::resumeMediaPreparationIfPending(const std::string& projectId, const std::string& status) {
  if (!mediaPreparationPending(status) || !startupOTADone || !startupOTADone->raised()) return;
  if (mediaPreparationRegistry().running(projectId)) return;
  try {
    mediaPreparationRegistry().startIfIdle(projectId, tasks, [this, projectId](std::stop_token stop) {
      resumeClaimedPreparation(*this, projectId, std::move(stop));
    });
  } catch (const std::exception& e) {
    // Opening the project still succeeds; the next start tries again.
    log("[MediaPreparation] Cannot start media preparation of project " + projectId + ": " + e.what());
  }
}

void App::handleProcessingError(const std::string& projectId, const std::string& errorText) {
  std::printf("Processing error for project %s: %s\n", projectId.c_str(), errorText.c_str());
  std::fflush(stdout);
  if (projectManager) {
    try {
      projectManager->UpdateProjectStatus(projectId, kStatusFailed);
    } catch (const std::exception& e) {
      log("[App] Could not mark project " + projectId + " failed: " + e.what());
    }
  }
  emit("project:status", {{"status", kStatusFailed}, {"projectId", projectId}, {"error", errorText}});
}

// ---- playback preview ----------------------------------------------------------------------------

std::shared_ptr<PlaybackPreviewService> newAppPlaybackPreviewService(App& app) {
  return NewPlaybackPreviewService(
      app.projectManager.get(), app.logFunc(),
      [&app](const PlaybackPreviewStatus& status) {
        // Before the window context exists there is nobody to tell.
        if (app.ctx.load() == nullptr) return;
        app.emit("playback-preview:status", toSortedJson(toJson(status)));
      },
      [](Project& project) { synchronizeDubbedTimeline(project); });
}

std::shared_ptr<PlaybackPreviewService> App::initPlaybackPreviewService() {
  std::lock_guard lock(playbackPreviewMu);
  if (!playbackPreview) playbackPreview = newAppPlaybackPreviewService(*this);
  return playbackPreview;
}

void stopPlaybackPreviewBuilds(App& app) {
  std::shared_ptr<PlaybackPreviewService> service;
  {
    std::lock_guard lock(app.playbackPreviewMu);
    service = app.playbackPreview;
  }
  if (service) service->Stop();
}

void installPlaybackPreviewStoreHooks(ProjectStoreHooks& hooks) {
  hooks.restoreUndubbedSourcePlayback = [](Project& project) { restoreUndubbedSourcePlayback(project); };
  if (!hooks.currentProjectLipSync) {
    hooks.currentProjectLipSync = [](const Project& project, const fs::path& folder) {
      CurrentProjectLipSync(project, folder);
    };
  }
}

// ---- bound methods -------------------------------------------------------------------------------

void registerMediaBindings(App& app) {
  Bindings& b = app.bindings();

  bindMethod(b, "GetMediaURL", {"path"}, [&app](const std::string& path) { return app.GetMediaURL(path); });

  bindMethod(b, "GetMediaURLs", {"paths"}, [&app](const std::vector<std::string>& paths) {
    std::map<std::string, std::string> out;
    if (paths.size() > kMediaURLBatch) return out;
    PageSourceCheck sources(app);
    for (const std::string& p : paths) {
      try {
        out[p] = app.GetMediaURL(p, &sources);
      } catch (const std::exception&) {
        // A path without an address is simply absent from the answer.
      }
    }
    return out;
  });

  bindMethod(b, "GetVideoServerPort", [&app] { return app.videoServerPort.load(); });

  bindMethod(b, "LogPlaybackDiagnostics", {"lines"}, [&app](std::vector<std::string> lines) {
    if (lines.size() > kDiagnosticLines) lines.resize(kDiagnosticLines);
    for (const std::string& line : lines) {
      std::string clean = sanitizePlaybackDiagnostic(line);
      if (!clean.empty()) app.log("[PlaybackDiag] " + clean);
    }
  });

  bindMethod(b, "UploadVideo", [&app] {
    WindowShell* window = app.shell();
    std::optional<std::string> chosen;
    if (window) chosen = window->openFileDialog("Select Video File", {FileFilter{"Video Files", "*.mp4;*.mov;*.avi"}});
    if (!chosen || chosen->empty()) throw Error("no file selected");
    app.pathGrants.grantOpenedFile(*chosen);
    checkUserVideo(*chosen);
    return createImportedProject(app, baseName(*chosen), *chosen);
  });

  bindMethod(b, "CreateProjectFromPath", {"name", "videoPath"}, [&app](std::string name, const std::string& videoPath) {
    if (videoPath.empty()) throw Error("video path is required");
    // Checked now, so a file that is no video is refused at once instead of failing in the
    // background (or, a FIFO, never ending). The project keeps the file the gate opened, by the
    // name that leads to it without a link or "..".
    const SourceFile video = openGrantedSource(app, videoPath, kMaxMediaSourceBytes);
    checkUserVideo(video);
    if (name.empty()) name = baseName(videoPath);
    return createImportedProject(app, name, keptPath(video));
  });

  bindMethod(b, "GetOriginalVideoDimensions", {"projectId"}, [&app](const std::string& id) {
    Project p = store(app).GetProject(id);
    const std::string source = localMediaInput(p.videoPath);
    checkSourceFile(source, kMaxMediaSourceBytes);
    auto [width, height] = NewFFmpegWrapper().GetVideoResolution(source);
    return nlohmann::json{{"width", width}, {"height", height}};
  });

  bindMethod(b, "ExtractVideoFrames", {"projectId"}, [&app](const std::string& id) {
    Project p;
    try {
      p = store(app).GetProject(id);
    } catch (const std::exception& e) {
      throw wrap("failed to get project", e);
    }
    fs::path folder;
    try {
      folder = fs::absolute(store(app).EnsureProjectDirectory(id));
    } catch (const std::exception& e) {
      throw wrap("failed to get project directory", e);
    }
    const std::string source = localMediaInput(p.proxyVideoPath.empty() ? p.videoPath : p.proxyVideoPath);
    checkSourceFile(source, kMaxMediaSourceBytes);
    try {
      // The project's own "frames" folder, never a link a project folder brought along (a downloaded
      // one may): a link there stops the step, and one at a frame's name is replaced.
      const WriteFolder frames = WriteFolder(folder).ownSubfolder("frames");
      return NewFFmpegWrapper().ExtractVideoFrames(source, frames, 60, 2.0);
    } catch (const std::exception& e) {
      throw wrap("failed to extract frames", e);
    }
  });

  // The picture of a project's card in the project lists (made on first request).
  bindMethod(b, "GetProjectThumbnail", {"projectId"},
             [&app](const std::string& id) { return EnsureProjectThumbnail(store(app), id, NewFFmpegWrapper()); });

  bindMethod(b, "Greet", {"name"}, [](const std::string& name) { return "Hello " + name + ", It's show time!"; });

  bindMethod(b, "PreparePlaybackPreview", {"project"}, [&app](const Project& p) {
    if (p.id.empty()) throw Error("project ID is required");
    // The project is the page's copy: the files it renders from are held to the rule of any path
    // the page names, or a planted path would be rendered into a preview the page may play.
    PageSourceCheck sources(app);
    const std::vector<std::string> paths = projectPathFields(p);
    for (const std::string& path : std::set<std::string>(paths.begin(), paths.end())) sources.check(path);
    return app.initPlaybackPreviewService()->Prepare(p);
  });
}

}  // namespace tarvio
