// The close protocol: the window never closes directly. The before-close hook keeps it open and
// asks the interface; on confirmation a running series is paused and both local services are
// stopped in parallel, and only then is the window asked to quit again (which now passes).
#include <chrono>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "ai/ai_server_manager.h"
#include "ai/local_service_stop.h"
#include "app/app.h"
#include "app/app_lifecycle.h"
#include "config/config_manager.h"
#include "platform/process.h"
#include "platform/window_shell.h"

namespace tarvio {

namespace {

constexpr const char* kAIServiceName = "视频翻译服务";
constexpr const char* kDigitalHumanName = "数字人对口型服务";
constexpr double kMaxExactInteger = 9007199254740991.0;

// A whole number from 1 to 2^53-1 carried by a JSON number (integers arrive as floats from the page).
std::optional<std::uint64_t> requestIdOf(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n >= 1 && static_cast<double>(n) <= kMaxExactInteger) return n;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 1 && static_cast<double>(n) <= kMaxExactInteger) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d < 1 || d > kMaxExactInteger || std::floor(d) != d) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json appLifecycle::closeSnapshot() {
  nlohmann::ordered_json j;
  std::lock_guard lock(closeMu);
  j["requestId"] = view.requestId;
  j["revision"] = view.revision;
  j["phase"] = view.phase.empty() ? "idle" : view.phase;
  nlohmann::ordered_json services = nlohmann::ordered_json::object();
  for (const auto& [name, status] : view.services) services[name] = status;  // ascending byte order
  j["services"] = std::move(services);
  j["error"] = view.error;
  // Added to the view so the interface can say how long the stop has been waiting and for how
  // much longer it may wait: milliseconds since the stop began (0 outside "stopping") and the
  // stop's time limit.
  std::int64_t elapsed = 0;
  if (view.phase == "stopping") {
    elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - view.stoppingSince)
            .count();
  }
  j["elapsedMs"] = elapsed;
  j["deadlineMs"] = static_cast<std::int64_t>(app.localServerTimings.closeDeadline.count());
  return j;
}

void appLifecycle::emitCloseState() {
  std::lock_guard order(closeEmitMu);
  app.emit("app:close-state", closeSnapshot());
}

WindowShell* appLifecycle::shellWindow() const {
  // A close can come before the start-up hook has published the window (the HTTP shell serves
  // from the moment its address is printed): the shell attached before the run answers then.
  if (WindowShell* window = app.ctx.load()) return window;
  return app.shell();
}

bool appLifecycle::beforeClose() {
  WindowShell* window = shellWindow();
  const bool pageConnected = !window || window->pageConnected();
  std::uint64_t asked = 0;
  {
    std::lock_guard lock(closeMu);
    if (allowClose) return false;
    if (!closePending) {
      closePending = true;
      ++view.requestId;
      ++view.revision;
      view.phase = "confirm";
      view.error.clear();
      view.services.clear();
    }
    if (view.phase == "confirm") asked = view.requestId;
  }
  emitCloseState();
  // With no page, nobody can answer the question: unless a page comes and shows it, the close
  // goes ahead as confirmed (the stop quits the window once the services are down).
  if (!pageConnected && asked != 0) {
    app.log("[AppClose] Close requested with no page connected");
    closeUnlessShown(asked);
  }
  return true;
}

void appLifecycle::registerCloseEvents() {
  WindowShell* window = app.ctx.load();
  if (!window) return;
  unsubscribeSync = window->onEvent("app:close-sync", [this](const nlohmann::json&) { onCloseSync(); });
  unsubscribeResponse =
      window->onEvent("app:close-response", [this](const nlohmann::json& values) { onCloseResponse(values); });
  unsubscribeSeen = window->onEvent("app:close-seen", [this](const nlohmann::json& values) { onCloseSeen(values); });
}

void appLifecycle::onCloseSeen(const nlohmann::json& values) {
  if (!values.is_array() || values.empty()) return;
  auto id = requestIdOf(values[0]);
  if (!id) return;
  {
    std::lock_guard lock(closeMu);
    if (*id > seenRequestId) seenRequestId = *id;
  }
  seenCv.notify_all();
}

void appLifecycle::onTerminate(bool pageConnected) {
  std::uint64_t asked = 0;
  bool withoutAsking = false;
  {
    std::lock_guard lock(closeMu);
    ++terminations;
    terminating = true;
    if (closing) return;  // the stop runs already and ends in a quit
    withoutAsking = allowClose || !pageConnected || terminations > 1;
    if (!withoutAsking) {
      if (!closePending) {
        closePending = true;
        ++view.requestId;
        view.phase = "confirm";
        view.error.clear();
        view.services.clear();
      }
      ++view.revision;
      asked = view.requestId;
    }
  }
  if (withoutAsking) {
    app.log(std::string("[AppClose] Termination requested ") + (pageConnected ? "again" : "with no page connected") +
            "; closing without asking");
    closeWithoutAsking();
    return;
  }
  app.log("[AppClose] Termination requested; asking the page");
  emitCloseState();
  // A page that is connected but does not show the question (hung, or gone without a word) leaves
  // nobody to decide: the close goes ahead.
  closeUnlessShown(asked);
}

void appLifecycle::closeUnlessShown(std::uint64_t asked) {
  {
    std::lock_guard lock(closeMu);
    if (watchedRequestId >= asked) return;  // one watch per request
    watchedRequestId = asked;
  }
  bool spawned = app.tasks.spawn([this, asked](std::stop_token stop) {
    std::unique_lock lock(closeMu);
    const bool seen = seenCv.wait_for(lock, kTerminateAnswerWait, [&] {
      return stop.stop_requested() || seenRequestId >= asked || closing || !closePending || view.requestId != asked;
    });
    if (seen || stop.stop_requested()) return;
    lock.unlock();
    app.log("[AppClose] No page showed the close question; closing without asking");
    closeWithoutAsking();
  });
  if (!spawned) closeWithoutAsking();
}

void appLifecycle::closeWithoutAsking() {
  bool quitNow = false, startStop = false;
  {
    std::lock_guard lock(closeMu);
    if (allowClose) {
      quitNow = true;
    } else if (!closing) {
      if (!closePending) ++view.requestId;
      closePending = true;
      closing = true;
      view.phase = "stopping";
      view.error.clear();
      ++view.revision;
      view.services = {{kAIServiceName, "等待关闭…"}, {kDigitalHumanName, "等待关闭…"}};
      view.stoppingSince = std::chrono::steady_clock::now();
      startStop = true;
    }
  }
  seenCv.notify_all();
  if (quitNow) {
    if (WindowShell* window = shellWindow()) window->quit();
    return;
  }
  if (!startStop) return;
  emitCloseState();
  if (!app.tasks.spawn([this](std::stop_token) { runCloseStop(); })) {
    // Already shutting down: the final stop takes the services down.
    {
      std::lock_guard lock(closeMu);
      allowClose = true;
    }
    if (WindowShell* window = shellWindow()) window->quit();
  }
}

void appLifecycle::onCloseSync() { emitCloseState(); }

void appLifecycle::onCloseResponse(const nlohmann::json& values) {
  if (!values.is_array() || values.size() != 2 || !values[1].is_string()) return;
  auto id = requestIdOf(values[0]);
  if (!id) return;
  const std::string action = values[1].get<std::string>();

  bool startStop = false;
  {
    std::lock_guard lock(closeMu);
    if (!allowClose && !closing && *id == view.requestId) {
      if (action == "cancel" && (view.phase == "confirm" || view.phase == "failed")) {
        closePending = false;
        view.phase = "idle";
        ++view.revision;
      } else if (action == "confirm" && closePending && view.phase == "confirm") {
        closing = true;
        view.phase = "stopping";
        ++view.revision;
        view.services = {{kAIServiceName, "等待关闭…"}, {kDigitalHumanName, "等待关闭…"}};
        view.stoppingSince = std::chrono::steady_clock::now();
        startStop = true;
      }
    }
  }
  emitCloseState();
  if (startStop && !app.tasks.spawn([this](std::stop_token) { runCloseStop(); })) {
    // The application is already shutting down: nothing is left to run the stop, so the request
    // ends as a failure instead of hanging in "stopping".
    std::lock_guard lock(closeMu);
    closePending = false;
    closing = false;
    view.phase = "failed";
    view.error = "客户端正在退出";
    ++view.revision;
  }
}

void appLifecycle::runCloseStop() {
  app.log("[App] Close confirmed; waiting for both local services to stop");
  app.pauseSeriesRunForClose();
  try {
    stopBothLocalServices();
  } catch (const std::exception& e) {
    bool terminated = false;
    {
      std::lock_guard lock(closeMu);
      terminated = terminating;
    }
    if (terminated) {
      // The system wants the process gone: staying open only ends in a kill mid-work, so the
      // final stop gets its chance instead.
      app.log(std::string("[AppClose] Stopping the local services failed: ") + e.what() + "; exiting as requested");
      {
        std::lock_guard lock(closeMu);
        allowClose = true;
      }
      if (WindowShell* window = shellWindow()) window->quit();
      return;
    }
    app.log(std::string("[AppClose] Client remains open: ") + e.what());
    {
      std::lock_guard lock(closeMu);
      closePending = false;
      closing = false;
      view.phase = "failed";
      view.error = e.what();
      ++view.revision;
    }
    emitCloseState();
    return;
  }
  {
    std::lock_guard lock(closeMu);
    allowClose = true;
    servicesStopped = true;
  }
  app.log("[AppClose] Both local services stopped; closing window");
  if (WindowShell* window = shellWindow()) window->quit();
}

void appLifecycle::reportServiceProgress(const std::string& name, const std::string& status) {
  app.log("[AppClose] " + name + ": " + status);
  {
    std::lock_guard lock(closeMu);
    view.services[name] = status;
    ++view.revision;
  }
  emitCloseState();
}

void appLifecycle::stopBothLocalServices() {
  // Held for the whole stop so that neither service can be started or recorded meanwhile.
  std::lock_guard aiLock(app.aiServerStartMu);
  std::lock_guard dhLock(app.digitalHumanProcessMu);

  const AppConfig config = app.configManager ? app.configManager->GetConfig() : AppConfig();
  std::shared_ptr<AIServerManager> manager = app.getAIServerManager();
  std::shared_ptr<Process> aiProcess;
  if (manager) {
    aiProcess = manager->GetProcess();
  } else if (app.hasAIServerHook()) {
    aiProcess = app.aiServerHookProcess();
  }
  const std::vector<LocalServiceStopTarget> targets = {
      {kAIServiceName, config.EffectiveAIServiceURL(), aiProcess},
      {kDigitalHumanName, config.EffectiveDigitalHumanURL(), app.digitalHumanProcess},
  };

  auto progress = [&](const std::string& name, const std::string& status) {
    if (status == "服务已关闭") {
      if (name == targets[0].Name) {
        if (manager) manager->ForgetStoppedProcess(targets[0].Process);
        if (app.hasAIServerHook()) app.forgetAIServerHookProcess(targets[0].Process);
      } else if (name == targets[1].Name) {
        // digitalHumanProcessMu is held by this stop for the whole time.
        app.digitalHumanProcess.reset();
      }
    }
    reportServiceProgress(name, status);
  };
  StopLocalServices(Context().withTimeout(app.localServerTimings.closeDeadline), targets, progress,
                    app.localServerTimings.stop);
}

void appLifecycle::quitForUpdate() {
  {
    std::lock_guard lock(closeMu);
    allowClose = true;
  }
  if (WindowShell* window = shellWindow()) window->quit();
}

bool appLifecycle::isClosing() {
  std::lock_guard lock(closeMu);
  return closing;
}

}  // namespace tarvio
