#include "app/app.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "util/json_io.h"

#include <nlohmann/json.hpp>

#include "app/app_lifecycle.h"
#include "app/app_media.h"
#include "app/startup_gate.h"
#include "app/version_info.h"
#include "config/config_manager.h"
#include "config/daily_file_writer.h"
#include "config/feature_flags.h"
#include "config/shared_values.h"
#include "export/export_pipeline.h"
#include "lipsync/project_lipsync.h"
#include "platform/bind.h"
#include "platform/window_shell.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/secret_scrub.h"

namespace tarvio {

void registerSelfTestBindings(App& app);

namespace {

// The version record, the feature flag and the shared lookup values are made before the process
// entry runs, and only read afterwards.
const bool kProcessValuesReady = [] {
  embeddedVersionInfo();
  featureflags::CloudEnabled();
  initSharedValues();
  return true;
}();

}  // namespace

App::App() {
  (void)kProcessValuesReady;
  registerSelfTestBindings(*this);
}

App::~App() {
  // The session's monitor reports into this object; it ends before anything else goes.
  endBackendSession();
  // Package workers report into this object too.
  stopResourceDownloads();
  tasks.stopAndJoin();
  // Preview builds call back into this object; they end before its members go.
  stopPlaybackPreviewBuilds(*this);
}

std::shared_ptr<IAIService> newLocalAIService(AppServiceFactory& factory, const std::filesystem::path& logDir,
                                              const AppConfig& config) {
  if (config.UseMock) return factory.newMockAIService(".");
  return factory.newLocalAIClient(config.EffectiveAIServiceURL(), logDir);
}

appDependencies newAppDependencies(AppServiceFactory& factory) {
  appDependencies deps;
  deps.configManager = factory.newConfigManager();
  const AppConfig config = deps.configManager ? deps.configManager->GetConfig() : AppConfig();
  const std::filesystem::path logDir = factory.logDir();
  deps.localAIService = newLocalAIService(factory, logDir, config);
  deps.logWriter = factory.newDailyFileWriter(logDir, "app", 7);
  std::error_code ec;
  std::filesystem::path cloudTasksPath = std::filesystem::absolute("active_cloud_tasks.json", ec);
  if (ec) cloudTasksPath = "active_cloud_tasks.json";
  deps.projectManager = factory.newProjectManager(deps.localAIService);
  deps.projectFiles = factory.newProjectFileService(".");
  deps.lipSyncProjects = factory.newLipSyncProjectManager();
  deps.voiceLibrary = factory.newVoiceLibrary();
  deps.exportQueue = factory.newExportQueue(1);
  deps.agentSkillManager = factory.newAgentSkillManager("");
  deps.logger = factory.newAppLogger(deps.logWriter);
  deps.cloudTaskTracker = factory.newCloudTaskTracker(cloudTasksPath);
  return deps;
}

void appDependencies::applyTo(App& app, AppServiceFactory& factory) const {
  app.projectManager = projectManager;
  app.projectFiles = projectFiles;
  app.lipSyncProjects = lipSyncProjects;
  app.voiceLibrary = voiceLibrary;
  app.exportQueue = exportQueue;
  app.configManager = configManager;
  app.agentSkillManager = agentSkillManager;
  app.localAIService = localAIService;
  app.logger = logger;
  app.logWriter = logWriter;
  app.cloudTaskTracker = cloudTaskTracker;
  app.aiServiceRouter = factory.newAIServiceRouter(app);
}

void registerAppBindings(App& app);

namespace {

// The atomic writers sweep a folder only before their first write into it, so a folder that is
// only read after a crash would keep a killed write's temporary for good. One sweep at start covers
// every folder the application writes atomically beside the project store (which sweeps its own):
// the voice library, each lip-sync project and the recent lip-sync list, and each generation project
// (with the fixed-name temporary earlier versions of its store wrote).
void sweepAtomicTemporaries(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  removeStaleTemporaries(root);
  removeStaleTemporaries(root / "voice_library");
  for (const char* area : {"lipsync_projects", "generated_videos"}) {
    std::error_code ec;
    for (fs::directory_iterator it(root / area, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeEc;
      if (it->symlink_status(typeEc).type() != fs::file_type::directory) continue;
      removeStaleTemporaries(it->path());
      std::error_code removeEc;
      const fs::path legacy = it->path() / "generation.json.tmp";
      removeMadeFile(legacy, removeEc);
    }
  }
}

// An export works in a folder of its own inside its project's folder and removes it on every way
// out; a kill leaves it (with gigabytes of pieces) for good, so the start removes those of runs
// that are gone. Another project folder gets the same at its next export.
void sweepExportWorkFolders(const ProjectManager& store) {
  namespace fs = std::filesystem;
  const fs::path root = store.rootDir().empty() ? fs::path(".") : store.rootDir();
  std::error_code ec;
  for (fs::directory_iterator it(root / "projects", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->symlink_status(typeEc).type() == fs::file_type::directory) removeStaleExportWorkFolders(it->path());
  }
}

}  // namespace

void buildApp(App& app, AppServiceFactory& factory) {
  // The mark of what the application makes, where a file system keeps no extended attributes.
  keepMadeFilesJournalIn(".");
  sweepAtomicTemporaries(".");
  app.startupOTADone = std::make_shared<StartupGate>();
  // Whole-project dubbing reaches the lip-sync run, which sits above it, through this hook.
  installProjectLipSyncHook();
  newAppDependencies(factory).applyTo(app, factory);
  if (app.projectManager) {
    sweepExportWorkFolders(*app.projectManager);
    // What the page wrote (SaveFile) in earlier runs stays the page's.
    const std::filesystem::path root =
        app.projectManager->rootDir().empty() ? std::filesystem::path(".") : app.projectManager->rootDir();
    app.pathGrants.attachPageWrittenRecord(root / "projects" / ".page-written.json");
  }
  {
    std::error_code ec;
    const std::filesystem::path outputs = std::filesystem::absolute("outputs", ec);
    if (!ec) app.pathGrants.grantOwnedFolder(outputs.string());
  }
  {
    std::lock_guard lock(app.playbackPreviewMu);
    app.playbackPreview = factory.newPlaybackPreviewService(app);
  }
  app.lifecycle = std::make_unique<appLifecycle>(app);
  registerAppBindings(app);
}

std::unique_ptr<App> NewApp() {
  auto app = std::make_unique<App>();
  buildApp(*app, defaultAppServiceFactory());
  return app;
}

void App::startup() {
  if (!lifecycle) lifecycle = std::make_unique<appLifecycle>(*this);
  lifecycle->start();
}

bool App::beforeClose() {
  if (!lifecycle) lifecycle = std::make_unique<appLifecycle>(*this);
  return lifecycle->beforeClose();
}

void App::onTerminate(bool pageConnected) {
  if (!lifecycle) lifecycle = std::make_unique<appLifecycle>(*this);
  lifecycle->onTerminate(pageConnected);
}

void App::shutdown() {
  if (!lifecycle) lifecycle = std::make_unique<appLifecycle>(*this);
  lifecycle->stop();
}

void App::emit(const std::string& name, const nlohmann::json& payload) {
  if (!shell_) return;
  // Every event leaves here: every text in it reaches the page with its secrets hidden, whatever
  // field carries it (a relayed body, a reason, a log entry's data).
  if (auto scrubbed = scrubbedPayload(payload)) {
    shell_->emit(name, *scrubbed);
    return;
  }
  shell_->emit(name, payload);
}

void App::StartAutomaticOTAUpdate() {
  log("[OTA] Automatic startup update requested");
  {
    std::unique_lock lock(startupOTAMu);
    if (startupOTAStarted) {
      lock.unlock();
      log("[OTA] Automatic startup update already running; duplicate request ignored");
      return;
    }
    startupOTAStarted = true;
  }
  tasks.spawn([this](std::stop_token stop) {
    bool quitting = false;
    try {
      quitting = runAutomaticOTAPass(stop);
    } catch (const std::exception& e) {
      log(std::string("[OTA] Automatic startup update failed: ") + e.what());
    }
    if (quitting) return;  // the installer runs and the application quits: the gate stays shut
    std::call_once(startupOTADoneOnce, [this] {
      if (startupOTADone) startupOTADone->raise();
    });
  });
}

}  // namespace tarvio
