// Bound methods that start and stop the two local servers, their readiness polls, the GPU guard's
// status and the hardware gate.
#include <nlohmann/json.hpp>

#include "ai/ai_server_manager.h"
#include "ai/gpu_guard.h"
#include "ai/local_ai_auth.h"
#include "ai/local_ai_layers.h"
#include "ai/local_ai_service.h"
#include "ai/resource_install_lock.h"
#include "app/app.h"
#include "app/app_lifecycle.h"
#include "config/config_manager.h"
#include "lipsync/lipsync_service.h"
#include "platform/bind.h"
#include "platform/crash_log.h"
#include "platform/file_checks.h"
#include "platform/process.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/time_util.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// Releases a resource-use lease when the method returns.
struct LeaseGuard {
  // May be empty, in which case the destructor does nothing. Keep one guard per lease, because a
  // copy would call the function a second time.
  std::function<void()> release;
  ~LeaseGuard() {
    if (release) release();
  }
};

nlohmann::ordered_json statusPayload(const char* status, const char* message) {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["message"] = message;
  return j;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// Shared by the log line, the status event and the exception, so all three report a missing
// program in the same words.
constexpr const char* kNoAIServerProgram = "未找到 AI 服务可执行文件";

// Sleeps unless the application is shutting down; false when it is.
bool pause(std::stop_token stop, std::chrono::milliseconds d) { return Context().withStopToken(stop).sleepFor(d); }

// The name is the prefix plus the local day, so launches on the same day get the same path and the
// first launch after midnight gets a new one.
fs::path serverLogFile(const char* prefix) {
  return LogDir() /
         (std::string(prefix) + timeutil::formatLocal(std::chrono::system_clock::now(), "%Y-%m-%d") + ".log");
}

}  // namespace

// Returns its own shared reference taken under the lock, so the caller can go on using the manager
// after the lock is gone. The result may be null; StopAIServerProcess then falls back to the HTTP
// client.
std::shared_ptr<AIServerManager> App::getAIServerManager() {
  std::lock_guard lock(aiServerMgrMu);
  return aiServerMgr;
}

// Null when no service is set or when it is of another type, so callers must test the result
// before using it.
std::shared_ptr<LocalAIService> App::localAIClient() {
  return std::dynamic_pointer_cast<LocalAIService>(localAIService);
}

// ---- local AI server ----

bool App::LaunchAIServer() {
  // Taken before the start lock and held until the method returns or throws, so it also covers the
  // long readiness wait after the start lock has been released.
  LeaseGuard lease{AcquireResourceUse(appDir)};
  log("[AIServer] Manual launch requested from frontend");
  const AppConfig config = configManager ? configManager->GetConfig() : AppConfig();

  // One launch at a time decides whether to start a process. A second caller waits here and then
  // finds either a server that answers or a tracked process to reuse. The closing check comes
  // after the wait, so a shutdown that began meanwhile is still noticed.
  std::unique_lock startLock(aiServerStartMu);
  if (lifecycle && lifecycle->isClosing()) throw Error("正在关闭客户端，不能启动视频翻译服务");

  std::shared_ptr<AIServerManager> manager;
  {
    // Held just long enough to create or update the manager, so getAIServerManager is not blocked
    // by the probes and the start below. The order is start mutex first, then this one; taking
    // them the other way round elsewhere could deadlock.
    std::lock_guard lock(aiServerMgrMu);
    if (!aiServerMgr) {
      AIServerManagerOptions options;
      options.installDir = appDir;
      options.exitWait = localServerTimings.processExitWait;
      aiServerMgr = NewAIServerManager(config.EffectiveAIServiceURL(), logFunc(), options);
    } else {
      // An address changed in the settings since the last launch takes effect here without
      // dropping the manager and the process it tracks.
      aiServerMgr->SetBaseURL(config.EffectiveAIServiceURL());
    }
    manager = aiServerMgr;
  }

  auto probe = [&] {
    try {
      return manager->IsReady();
    } catch (const std::exception&) {
      return false;
    }
  };
  // The second probe runs only if the first fails, so one lost request does not lead to a second
  // server beside a running one. An exception counts as not ready.
  if (probe() || probe()) {
    log("[AIServer] Already running, no need to launch");
    return true;
  }

  std::shared_ptr<Process> tracked = manager->GetProcess();
  if (tracked && !tracked->running()) {
    // A server that crashed must not be waited for: forget it and start a new one.
    log("[AIServer] Tracked AI server process (PID " + std::to_string(tracked->pid()) +
        ") has exited; starting a new one");
    // Clearing the local pointer as well is what leads into the start branch below; otherwise the
    // exited process would be taken for one that is still starting.
    manager->ForgetStoppedProcess(tracked);
    tracked.reset();
  }
  if (tracked) {
    log("[AIServer] Reusing an AI server process that is still starting");
  } else {
    bool started = false;
    try {
      // There are two ways to fail: an exception is logged and passed on without a status event,
      // while false means there was nothing to start and is announced as an error below.
      started = manager->Start();
    } catch (const std::exception& e) {
      log(std::string("[AIServer] Manual launch failed: ") + e.what());
      throw;
    }
    if (!started) {
      // Nothing answered the probes and nothing could be started: the readiness poll would only
      // show "starting" for minutes before reaching the same end.
      log(std::string("[AIServer] Manual launch failed: ") + kNoAIServerProgram);
      emit("aiserver:status", statusPayload("error", kNoAIServerProgram));
      throw Error(kNoAIServerProgram);
    }
    auto [command, folder] = manager->GetStartInfo();
    if (hasAIServerHook() && !command.empty()) trackAIServerInHook(manager->GetProcess(), command, folder);
  }
  emit("aiserver:status", statusPayload("starting", "正在启动 AI 服务..."));
  // Released before the wait, which can last for the full number of attempts; other launches can
  // then go on and join the same wait.
  startLock.unlock();

  // False stands for no client, shutdown or timeout alike, so the caller gets the same error for
  // all three. A timeout has also sent its own event.
  if (!pollAIServerReady()) throw Error("AI 服务启动后未能在规定时间内就绪");
  return true;
}

// Checks up to the configured number of times with a pause after each failure, the last one
// included. With 3 attempts and a pause of 2 s, a timeout comes after at least 6 s plus the time
// of the checks.
bool App::pollAIServerReady() {
  std::shared_ptr<LocalAIService> client = localAIClient();
  if (!client) return false;
  const int attempts = localServerTimings.aiReadyAttempts;
  for (int n = 1; n <= attempts; ++n) {
    bool ready = false;
    // Reset for each attempt, so the log shows whether this check threw or simply answered not
    // ready.
    std::string err = "<nil>";
    try {
      ready = client->CheckReady();
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (ready) {
      log("[AIServer] AI service is ready");
      emit("aiserver:status", statusPayload("ready", "AI 服务已就绪"));
      return true;
    }
    // Logs attempts 1, 15, 30, 45 and so on, to keep a long wait from filling the log.
    if (n == 1 || n % 15 == 0) {
      log("[AIServer] Waiting for ready: attempt=" + std::to_string(n) + "/" + std::to_string(attempts) +
          " ready=" + boolText(ready) + " err=" + err);
    }
    // Shutdown ends the wait at once and sends no timeout event.
    if (!pause(tasks.token(), localServerTimings.aiReadyPause)) return false;
  }
  log("[AIServer] AI service did not become ready within timeout");
  emit("aiserver:status", statusPayload("timeout", "AI 服务启动超时，请检查服务状态"));
  return false;
}

std::string App::StopAIServerProcess() {
  log("[AIServer] Stop requested");
  if (std::shared_ptr<AIServerManager> manager = getAIServerManager()) {
    try {
      manager->Stop();
    } catch (const std::exception& e) {
      // The server may still run: no offline status is announced.
      log(std::string("[AIServer] Stop failed: ") + e.what());
      throw;
    }
    log("[AIServer] Stop ok via AIServerManager");
    // A deliberate stop also carries the status "error"; the message is what tells it from a
    // failed launch.
    emit("aiserver:status", statusPayload("error", "AI 服务已关闭"));
    return "ai-server 已停止";
  }
  // Reached when no manager exists, for example when this run has launched nothing: the server is
  // then asked to stop through its client.
  if (std::shared_ptr<LocalAIService> client = localAIClient()) {
    std::string message;
    try {
      message = client->StopServer();
    } catch (const std::exception& e) {
      log(std::string("[AIServer] StopServer failed: ") + e.what());
      throw;
    }
    if (hasAIServerHook()) forgetAIServerHookProcess(nullptr);
    log("[AIServer] Stop ok: " + message);
    emit("aiserver:status", statusPayload("error", "AI 服务已关闭"));
    return message;
  }
  throw Error("local AI service not available");
}

// ---- digital-human service ----

namespace {

// The executable (or start script) of the digital-human service and the folder it runs in: the
// candidate folder it was found from, not the file's own folder.
std::optional<std::pair<fs::path, fs::path>> locateDigitalHumanBinary(const fs::path& installDir) {
  // Order matters, since the first match wins. A file at digital-human/digital-human under
  // installDir is already found from installDir, so it runs in installDir and not in the
  // subfolder. Within a folder, both places for the executable are tried before the start script.
  const std::vector<fs::path> folders = {installDir, installDir / "digital-human", fs::path(".")};
  for (const auto& folder : folders) {
    for (const char* name : {"digital-human", "start_server.sh"}) {
      for (const fs::path& candidate : {folder / name, folder / "digital-human" / name}) {
        if (isFile(candidate)) return std::make_pair(candidate, folder);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool App::LaunchDigitalHumanServer() {
  LeaseGuard lease{AcquireResourceUse(appDir)};
  // Held for the whole method, so a stop request waits until the launch has stored its process and
  // can then kill it.
  std::lock_guard lock(digitalHumanProcessMu);
  if (lifecycle && lifecycle->isClosing()) throw Error("正在关闭客户端，不能启动数字人对口型服务");

  log("[DHServer] Manual launch requested from frontend");
  const AppConfig config = configManager ? configManager->GetConfig() : AppConfig();
  LipSyncService service;
  service.BaseURL = config.EffectiveDigitalHumanURL();
  service.logFn = logFunc();
  bool ready = false;
  try {
    ready = service.CheckReady();
  } catch (const std::exception&) {
    ready = false;
  }
  if (ready) {
    log("[DHServer] Already running, no need to launch");
    return true;
  }

  const fs::path installDir = appDir.empty() ? applicationFolder() : appDir;
  auto found = locateDigitalHumanBinary(installDir);
  if (!found) throw Error("未找到数字人服务可执行文件");
  const auto& [path, folder] = *found;
  log("[DHServer] Launching " + path.string() + " (workdir=" + folder.string() + ")");
  // A start script is run as a program (its own interpreter line), with an argument vector.
  digitalHumanProcess = startLocalServerProcess({path.string()}, folder, serverLogFile("digital-human_process_"));
  log("[DHServer] Process started (PID " + std::to_string(digitalHumanProcess->pid()) + ")");
  emit("dhserver:status", statusPayload("starting", "正在启动数字人服务..."));
  // Unlike LaunchAIServer, the method returns before the service is ready. The poll's result is
  // dropped, so the outcome reaches the frontend through the status events alone.
  tasks.spawn([this](std::stop_token) { pollDigitalHumanReady(); });
  return true;
}

// Goes through CheckLipSyncReady, which reads the configuration anew, so an address changed during
// the wait is used from the next attempt on.
bool App::pollDigitalHumanReady() {
  const int attempts = localServerTimings.dhReadyAttempts;
  for (int n = 1; n <= attempts; ++n) {
    bool ready = false;
    std::string err = "<nil>";
    try {
      ready = CheckLipSyncReady();
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (ready) {
      log("[DHServer] Digital human service is ready");
      emit("dhserver:status", statusPayload("ready", "数字人服务已就绪"));
      return true;
    }
    if (n == 1 || n % 15 == 0) {
      log("[DHServer] Waiting for ready: attempt=" + std::to_string(n) + "/" + std::to_string(attempts) +
          " ready=" + boolText(ready) + " err=" + err);
    }
    if (!pause(tasks.token(), localServerTimings.dhReadyPause)) return false;
  }
  log("[DHServer] Digital human service did not become ready within timeout");
  emit("dhserver:status", statusPayload("timeout", "数字人服务启动超时，请检查服务状态"));
  return false;
}

// Asks the service to stop, then kills the tracked process whatever the answer was. Without a
// tracked process, success or a refused connection counts as stopped, and any other failure is
// thrown.
std::string App::StopDigitalHumanServer() {
  std::lock_guard lock(digitalHumanProcessMu);
  log("[DHServer] Stop requested from frontend");
  const AppConfig config = configManager ? configManager->GetConfig() : AppConfig();
  LipSyncService service;
  service.BaseURL = config.EffectiveDigitalHumanURL();
  service.logFn = logFunc();
  std::optional<Error> apiError;
  bool refused = false;
  try {
    service.StopService();
    log("[DHServer] StopService API ok");
  } catch (const std::exception& e) {
    log(std::string("[DHServer] StopService API failed: ") + e.what() + " (will try process kill)");
    // Kept instead of thrown, because killing the tracked process can still bring the service
    // down.
    apiError = wrapText(e.what(), e);
    refused = isConnectionRefused(e);
  }
  if (digitalHumanProcess) {
    log("[DHServer] Killing tracked process pid=" + std::to_string(digitalHumanProcess->pid()));
    // The whole group is killed because a start script may run the real server as a child, which
    // would outlive the script.
    digitalHumanProcess->killGroup();
    digitalHumanProcess.reset();
  } else if (apiError && !refused) {
    // Nothing this application started, and the service did not confirm the stop: it may still run.
    throw *apiError;
  }
  emit("dhserver:status", statusPayload("error", "数字人服务已关闭"));
  return "数字人服务已停止";
}

// Exceptions pass through: the poll turns them into a log text, while a direct call from the
// frontend receives them.
bool App::CheckLipSyncReady() {
  const AppConfig config = configManager ? configManager->GetConfig() : AppConfig();
  LipSyncService service;
  service.BaseURL = config.EffectiveDigitalHumanURL();
  service.client = NewLocalAIHTTPClient(std::chrono::milliseconds(0));
  service.logFn = logFunc();
  return service.CheckReady();
}

// ---- GPU guard and hardware gate ----

LocalGPUStatus App::GetLocalGPUStatus() { return processGPUGuard()->status(); }

// A detector that has been put in takes precedence; without one, hardwareProbe must be set, as it
// is dereferenced unchecked.
LocalHardwareEligibility App::checkLocalHardwareEligibility() {
  if (detectLocalHardwareEligibility) return detectLocalHardwareEligibility();
  return DetectLocalHardwareEligibility(*hardwareProbe);
}

void App::requireLocalInstallHardware() {
  LocalHardwareEligibility verdict = checkLocalHardwareEligibility();
  if (verdict.Capable) return;
  // Without a context the event is skipped, but the exception below still blocks the installation.
  if (ctx.load()) emit("resource:hardwareBlocked", eligibilityToJSON(verdict));
  throw Error("本地运行环境安装已阻止：" + verdict.Message);
}

// ---- wiring ----

void configureLocalServiceLayers(App& app) {
  // Requests to the local servers hold shared use of the install lock beside the executable.
  setLocalResourceLeaseProvider([] { return AcquireResourceUse({}); });
  // A series' own projects are recognised by their folders, wherever the store keeps them.
  std::weak_ptr<ProjectManager> store = app.projectManager;
  // The weak pointer keeps this resolver from prolonging the store's life. Once the store is gone,
  // an id such as "abc" resolves to projects/abc relative to the working directory.
  processGPUGuard()->setFolderResolver([store](const std::string& id) -> fs::path {
    if (auto s = store.lock()) return s->EnsureProjectDirectory(id);
    return fs::path("projects") / id;
  });
  if (app.configManager) gpuServiceAddresses()->configureServiceURLs(app.configManager->GetConfig());
}

// The handlers hold app by reference, so it must outlive the bindings.
void registerLocalServerBindings(App& app) {
  Bindings& b = app.bindings();
  bindMethod(b, "LaunchAIServer", [&app] { return app.LaunchAIServer(); });
  bindMethod(b, "StopAIServerProcess", [&app] { return app.StopAIServerProcess(); });
  bindMethod(b, "LaunchDigitalHumanServer", [&app] { return app.LaunchDigitalHumanServer(); });
  bindMethod(b, "StopDigitalHumanServer", [&app] { return app.StopDigitalHumanServer(); });
  bindMethod(b, "CheckLipSyncReady", [&app] { return app.CheckLipSyncReady(); });
  bindMethod(b, "GetLocalGPUStatus", [&app] { return toJSON(app.GetLocalGPUStatus()); });
}

}  // namespace tarvio
