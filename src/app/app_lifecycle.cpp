#include "app/app_lifecycle.h"

#include <condition_variable>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_media.h"
#include "app/startup_gate.h"
#include "config/config_manager.h"
#include "config/daily_file_writer.h"
#include "platform/process.h"
#include "util/secret_scrub.h"

namespace tarvio {

namespace {

// Sleeps for d unless stop comes first; true when the full time passed.
bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::string errorMessage(const std::exception& e) { return e.what(); }

}  // namespace

void appLifecycle::start() {
  // 1. From now on events can be emitted.
  app.ctx.store(app.shell());
  // 2.
  registerCloseEvents();
  // 3.
  if (!app.startupOTADone) app.startupOTADone = std::make_shared<StartupGate>();
  // 4. A rename of a legacy executable quits the application: nothing else starts.
  if (migrateLegacyExecutable()) return;
  // 5. Interrupted series runs come back paused.
  app.recoverInterruptedSeries();
  // 6.
  app.initOTAService();
  // 7.
  runAutomaticOTA();
  // 8.
  startAfterOTA([this](std::stop_token) {
    app.startVideoServer();
    app.startAgentProxyServer();
  });
  // 9.
  app.initResourceManager();
  // 10.
  startAfterOTA([this](std::stop_token stop) { app.startExportWorker(stop); });
  // 11.
  startAfterOTA([this](std::stop_token) { checkResources(); });
  // Media preparations cut off by the last close start again (an import would otherwise wait for
  // its media for ever).
  startAfterOTA([this](std::stop_token stop) { app.resumeInterruptedMediaPreparations(std::move(stop)); });
  // 12.
  configureAILogging();
}

bool appLifecycle::migrateLegacyExecutable() {
  bool launched = false;
  try {
    launched = app.MigrateLegacyWindowsAppExecutable();
  } catch (const std::exception& e) {
    app.log("[OTA] Could not migrate legacy executable name: " + errorMessage(e));
    return false;
  }
  if (!launched) return false;
  app.log("[OTA] Migrating legacy executable name to TarvioAI.exe");
  quitForUpdate();
  return true;
}

void appLifecycle::runAutomaticOTA() {
  const auto delay = app.automaticOTADelay;
  app.tasks.spawn([this, delay](std::stop_token stop) {
    if (!sleepUnlessStopped(stop, delay)) return;
    app.StartAutomaticOTAUpdate();
  });
}

void appLifecycle::startAfterOTA(std::function<void(std::stop_token)> fn) {
  auto gate = app.startupOTADone;
  app.tasks.spawn([gate, fn = std::move(fn)](std::stop_token stop) {
    if (!gate->wait(stop) || stop.stop_requested()) return;
    fn(std::move(stop));
  });
}

void appLifecycle::checkResources() {
  try {
    const std::size_t count = app.CheckResourceStatus();
    app.log("[Resource] Startup resource check: " + std::to_string(count) + " resources found");
  } catch (const std::exception& e) {
    app.log("[Resource] Startup resource check failed: " + errorMessage(e));
  }
  app.recoverPendingResourceDownloads();
}

void appLifecycle::configureAILogging() { app.installAILogCallback(app.aiLogCallback()); }

void appLifecycle::stop() {
  // Background tasks wind down while the servers are stopped; they are joined before the AI
  // service and the log writer they may use are closed.
  app.tasks.requestStop();
  app.log("[App] Shutting down application, cleaning up processes...");

  bool stoppedByClose = false;
  {
    std::lock_guard lock(closeMu);
    stoppedByClose = servicesStopped;
  }
  if (!stoppedByClose) {
    app.log("[App] Sending graceful stop to ai-server...");
    try {
      app.StopAIServerProcess();
    } catch (const std::exception& e) {
      app.log("[App] AI server graceful stop failed (non-fatal): " + errorMessage(e));
      if (app.hasAIServerHook()) {
        app.log("[App] Stopping ai-server process via legacy hook...");
        try {
          app.stopAIServerThroughHook();
        } catch (const std::exception& hookErr) {
          app.log("[App] Legacy hook stop failed (non-fatal): " + errorMessage(hookErr));
        }
      }
    }

    int port = app.configManager ? app.configManager->GetConfig().DigitalHumanPort : 0;
    if (port <= 0) port = 11224;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    app.log("[App] Sending graceful stop to digital-human service at " + url + "...");
    try {
      app.stopDigitalHumanService(url);
      app.log("[App] Digital-human StopService API ok");
    } catch (const std::exception& e) {
      app.log("[App] Digital-human StopService API failed (non-fatal): " + errorMessage(e));
    }

    std::lock_guard lock(app.digitalHumanProcessMu);
    if (app.digitalHumanProcess) {
      app.log("[App] Stopping digital-human process pid=" + std::to_string(app.digitalHumanProcess->pid()) + "...");
      app.digitalHumanProcess->killGroup();
    }
  }

  app.endBackendSession();
  app.tasks.stopAndJoin();
  // Preview builds emit through the window shell, which goes away after this hook.
  stopPlaybackPreviewBuilds(app);

  try {
    app.closeLocalAIService();
  } catch (const std::exception& e) {
    app.log("[App] Closing local AI service failed: " + errorMessage(e));
  }

  if (app.logWriter) {
    try {
      app.logWriter->Close();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[App] Closing application log failed: %s\n", scrubSecrets(e.what()).c_str());
    }
  }

  // Checked after the tasks are joined, so a media server started by a gated task at the last
  // moment is still closed.
  if (app.hasMediaServer()) app.closeMediaServer();
}

}  // namespace tarvio
