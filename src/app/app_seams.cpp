// Present bodies of the seams: what App builds or calls that later parts of the system provide.
// Each part replaces its entries here with the real thing when it arrives; until then App runs
// without that service, as described next to each entry.
#include "app/app_seams.h"

#include "app/app_media.h"
#include "services/dubbing_store_hooks.h"
#include "services/ffmpeg_wrapper.h"
#include "services/project_file_service.h"
#include "services/project_manager.h"

#include "app/app.h"
#include "app/app_lifecycle.h"
#include "platform/crash_log.h"
#include "platform/window_shell.h"
#include "services/config_manager.h"
#include "services/daily_file_writer.h"
#include "util/errors.h"

namespace tarvio {

// ---- Construction ----

std::shared_ptr<ConfigManager> AppServiceFactory::newConfigManager() { return NewConfigManager(); }

std::filesystem::path AppServiceFactory::logDir() { return LogDir(); }

std::shared_ptr<DailyFileWriter> AppServiceFactory::newDailyFileWriter(const std::filesystem::path& dir,
                                                                      const std::string& prefix, int maxAgeDays) {
  return NewDailyFileWriter(dir, prefix, maxAgeDays);
}

std::shared_ptr<LineLogger> AppServiceFactory::newAppLogger(std::shared_ptr<DailyFileWriter> writer) {
  return std::make_shared<LineLogger>(std::move(writer), "[APP] ");
}

// AI service layer: NewLocalAIServiceWithLogDir and the mock with mock_data.json.
std::shared_ptr<IAIService> AppServiceFactory::newLocalAIClient(const std::string&, const std::filesystem::path&) {
  return nullptr;
}
std::shared_ptr<IAIService> AppServiceFactory::newMockAIService(const std::filesystem::path&) { return nullptr; }

// Project store: NewProjectManager and NewProjectFileService.
std::shared_ptr<ProjectManager> AppServiceFactory::newProjectManager(std::shared_ptr<IAIService> aiService) {
  ProjectStoreHooks hooks;
  installDubbingStoreHooks(hooks);
  installPlaybackPreviewStoreHooks(hooks);
  // The wrapper holds only the FFmpeg path, so each probe builds its own.
  hooks.probeAudioDuration = [](const std::filesystem::path& f) { return NewFFmpegWrapper().GetAudioDuration(f.string()); };
  hooks.probeVideoDuration = [](const std::filesystem::path& f) { return NewFFmpegWrapper().GetVideoDuration(f.string()); };
  return NewProjectManager(std::move(aiService), std::move(hooks));
}
std::shared_ptr<ProjectFileStore> AppServiceFactory::newProjectFileService(const std::filesystem::path& root) {
  return NewProjectFileService(root.string());
}

// Lip sync and digital human.
std::shared_ptr<LipSyncProjectManager> AppServiceFactory::newLipSyncProjectManager() { return nullptr; }
// Analysis, translation and dubbing.
std::shared_ptr<VoiceLibrary> AppServiceFactory::newVoiceLibrary() { return nullptr; }
// Export.
std::shared_ptr<ExportQueue> AppServiceFactory::newExportQueue(int) { return nullptr; }
// Agent skills.
std::shared_ptr<AgentSkillManager> AppServiceFactory::newAgentSkillManager(const std::filesystem::path&) {
  return nullptr;
}
// Cloud AI service.
std::shared_ptr<CloudTaskTracker> AppServiceFactory::newCloudTaskTracker(const std::filesystem::path&) {
  return nullptr;
}
// AI service layer: Local = app.localAIService, Current = the project store's active service,
// SwitchToRemote = the cached-token switch, CheckLocalReady = CheckAIServiceReady.
std::shared_ptr<AIServiceRouter> AppServiceFactory::newAIServiceRouter(App&) { return nullptr; }
// Media engine: initPlaybackPreviewService with App.log and its status emitter.
std::shared_ptr<PlaybackPreviewService> AppServiceFactory::newPlaybackPreviewService(App& app) {
  return newAppPlaybackPreviewService(app);
}

AppServiceFactory& defaultAppServiceFactory() {
  static AppServiceFactory factory;
  return factory;
}

// ---- Close protocol (local servers) ----

// Until the confirmation protocol arrives, every close is allowed.
bool appLifecycle::beforeClose() {
  std::lock_guard lock(closeMu);
  (void)allowClose;
  return false;
}

void appLifecycle::registerCloseEvents() {}

void appLifecycle::quitForUpdate() {
  {
    std::lock_guard lock(closeMu);
    allowClose = true;
  }
  if (WindowShell* window = app.ctx.load()) window->quit();
}

bool appLifecycle::isClosing() {
  std::lock_guard lock(closeMu);
  return closing;
}

// ---- Resources and updates ----

// Legacy executable names exist only for the Windows build: nothing to rename here.
bool App::MigrateLegacyWindowsAppExecutable() { return false; }
void App::initOTAService() {}
// Until the update pass exists it finds no update: the start-up gate opens at once.
bool App::runAutomaticOTAPass(std::stop_token) { return false; }
void App::initResourceManager() {}
std::size_t App::CheckResourceStatus() { throw Error("resource manager not available in this build"); }
// Nothing to resume without a resource manager.
void App::recoverPendingResourceDownloads() {}
bool App::hasAIServerHook() { return false; }
void App::stopAIServerThroughHook() {}

// ---- Series automation ----

void App::recoverInterruptedSeries() {}

// ---- Media engine and agent proxy ----

void App::startAgentProxyServer() {}

// ---- Export ----

void App::startExportWorker(std::stop_token) {}

// ---- AI service layer and local servers ----

// Only the local AI client takes the callback; the mock logs nothing to the interface.
void App::installAILogCallback(LogCallback) {}
void App::closeLocalAIService() {}
// No local AI server has been started by this application yet.
void App::StopAIServerProcess() {}

// ---- Lip sync ----

void App::stopDigitalHumanService(const std::string&) {
  throw Error("digital-human service client not available in this build");
}

}  // namespace tarvio
