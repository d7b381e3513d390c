// Present bodies of the seams: what App builds or calls that later parts of the system provide.
// Each part replaces its entries here with the real thing when it arrives; until then App runs
// without that service, as described next to each entry.
#include "app/app_seams.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/app_media.h"
#include "dubbing/dubbing_store_hooks.h"
#include "export/export_queue.h"
#include "media/ffmpeg_wrapper.h"
#include "projects/project_file_service.h"
#include "projects/project_manager.h"

#include "ai/ai_service_router.h"
#include "ai/gpu_guard.h"
#include "ai/local_ai_service.h"
#include "ai/mock_ai_service.h"
#include "analysis/voice_library.h"
#include "app/app.h"
#include "app/app_lifecycle.h"
#include "cloud/cloud_task_tracker.h"
#include "config/config_manager.h"
#include "config/daily_file_writer.h"
#include "lipsync/lipsync_project_manager.h"
#include "lipsync/lipsync_service.h"
#include "platform/crash_log.h"
#include "platform/window_shell.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/secret_scrub.h"

namespace tarvio {

// ---- Construction ----

// The store hands both local service addresses to the GPU guard's model hand-off after every load
// and save.
std::shared_ptr<ConfigManager> AppServiceFactory::newConfigManager() {
  setServiceAddressObserver(gpuServiceAddresses());
  return NewConfigManager();
}

std::filesystem::path AppServiceFactory::logDir() { return LogDir(); }

std::shared_ptr<DailyFileWriter> AppServiceFactory::newDailyFileWriter(const std::filesystem::path& dir,
                                                                       const std::string& prefix, int maxAgeDays) {
  return NewDailyFileWriter(dir, prefix, maxAgeDays);
}

std::shared_ptr<LineLogger> AppServiceFactory::newAppLogger(std::shared_ptr<DailyFileWriter> writer) {
  return std::make_shared<LineLogger>(std::move(writer), "[APP] ");
}

// AI service layer: NewLocalAIServiceWithLogDir and the mock with mock_data.json.
std::shared_ptr<IAIService> AppServiceFactory::newLocalAIClient(const std::string& url,
                                                                const std::filesystem::path& logDir) {
  return NewLocalAIServiceWithLogDir(url, logDir);
}
std::shared_ptr<IAIService> AppServiceFactory::newMockAIService(const std::filesystem::path& baseDir) {
  return std::make_shared<MockAIService>(baseDir);
}

// Project store: NewProjectManager and NewProjectFileService.
std::shared_ptr<ProjectManager> AppServiceFactory::newProjectManager(std::shared_ptr<IAIService> aiService) {
  ProjectStoreHooks hooks;
  installDubbingStoreHooks(hooks);
  installPlaybackPreviewStoreHooks(hooks);
  // The wrapper holds only the FFmpeg path, so each probe builds its own.
  hooks.probeAudioDuration = [](const std::filesystem::path& f) {
    return NewFFmpegWrapper().GetAudioDuration(f.string());
  };
  hooks.probeVideoDuration = [](const std::filesystem::path& f) {
    return NewFFmpegWrapper().GetVideoDuration(f.string());
  };
  return NewProjectManager(std::move(aiService), std::move(hooks));
}
std::shared_ptr<ProjectFileStore> AppServiceFactory::newProjectFileService(const std::filesystem::path& root) {
  return NewProjectFileService(root.string());
}

// Lip sync and digital human: the store in the working directory, its recent list loaded. No
// application log exists yet, so the store's own notes go to standard error.
std::shared_ptr<LipSyncProjectManager> AppServiceFactory::newLipSyncProjectManager() {
  return NewLipSyncProjectManager(
      ".", [](const std::string& line) { std::fprintf(stderr, "%s\n", scrubSecrets(line).c_str()); });
}
// Analysis, translation and dubbing: the voice library of the working directory. A list file it
// cannot read is kept aside and reported on standard error (the application log does not exist
// yet); the library then starts empty.
std::shared_ptr<VoiceLibrary> AppServiceFactory::newVoiceLibrary() {
  auto library = std::make_shared<VoiceLibrary>(std::filesystem::path(), [](const std::string& message) {
    std::fprintf(stderr, "%s\n", scrubSecrets(message).c_str());
  });
  try {
    library->load();
  } catch (const std::exception&) {
    // Reported by the library itself.
  }
  return library;
}
// Export: the queue of video exports (its worker is App::startExportWorker, app_export.cpp).
std::shared_ptr<ExportQueue> AppServiceFactory::newExportQueue(int workers) {
  return std::make_shared<ExportQueue>(workers);
}
// Agent skills (app_agent_skills.cpp: the store with the configured GitHub origins).
std::shared_ptr<AgentSkillManager> newAppAgentSkillManager(const std::filesystem::path& root);
std::shared_ptr<AgentSkillManager> AppServiceFactory::newAgentSkillManager(const std::filesystem::path& root) {
  return newAppAgentSkillManager(root);
}
// Cloud AI service: loaded at once, whatever the cloud switch says (the dubbing cancel asks it).
std::shared_ptr<CloudTaskTracker> AppServiceFactory::newCloudTaskTracker(const std::filesystem::path& file) {
  return NewCloudTaskTracker(file);
}
// AI service layer: Local = app.localAIService, Current = the project store's active service,
// SwitchToRemote = the cached-token switch, CheckLocalReady = CheckAIServiceReady.
std::shared_ptr<AIServiceRouter> AppServiceFactory::newAIServiceRouter(App& app) {
  auto router = std::make_shared<AIServiceRouter>();
  router->Local = app.localAIService;
  router->Current = [&app]() -> std::shared_ptr<IAIService> {
    return app.projectManager ? app.projectManager->GetAIService() : app.localAIService;
  };
  router->SwitchToRemote = [&app] { app.switchToCachedRemote(); };
  router->CheckLocalReady = [&app] { return app.CheckAIServiceReady(); };
  return router;
}
// Media engine: initPlaybackPreviewService with App.log and its status emitter.
std::shared_ptr<PlaybackPreviewService> AppServiceFactory::newPlaybackPreviewService(App& app) {
  return newAppPlaybackPreviewService(app);
}

AppServiceFactory& defaultAppServiceFactory() {
  static AppServiceFactory factory;
  return factory;
}

// ---- Resources and updates ----

// The update service, its automatic pass and its AI-server hook are in app_ota.cpp; the resource
// manager and its start-up check and recovery in app_resource.cpp.

// ---- Media engine and agent proxy ----

// The agent LLM proxy is in app_agent_proxy.cpp.

// ---- AI service layer and local servers ----

// Only the local AI client takes the callback; the mock logs nothing to the interface.
void App::installAILogCallback(LogCallback callback) {
  if (auto client = localAIClient()) client->SetLogCallback(std::move(callback));
}
void App::closeLocalAIService() {
  if (auto client = localAIClient()) client->Close();
}

// ---- Lip sync ----

void App::stopDigitalHumanService(const std::string& baseURL) {
  LipSyncService service;
  service.BaseURL = baseURL;
  service.logFn = logFunc();
  service.StopService();
}

}  // namespace tarvio
