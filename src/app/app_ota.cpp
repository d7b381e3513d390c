// Updates of the application and the local AI server, as the interface and the start-up see them:
// the update service built once with the version record, the hardware gate as its install guard
// and a hook that stops the AI server before its files are replaced; the bound update methods;
// every progress record as ota:progress; and the automatic pass at start-up, which raises the
// start-up gate unless it handed the application to its installer and quit.
#include <optional>

#include <nlohmann/json.hpp>

#include "ai/ai_server_manager.h"
#include "app/app.h"
#include "app/app_lifecycle.h"
#include "app/version_info.h"
#include "backend/backend_encryption.h"
#include "config/daily_file_writer.h"
#include "platform/bind.h"
#include "platform/process.h"
#include "platform/window_shell.h"
#include "resources/ota_service.h"
#include "util/errors.h"
#include "util/quote.h"

namespace tarvio {

// The application's side of the update service's lifecycle hook: it knows the local AI server
// process this application started, and stops it through the server manager.
class aiServerLifecycle : public OTALifecycleHook {
 public:
  // The reference does not own the App, which must outlive this hook: App keeps the hook in
  // aiServerHook and hands it to the update service as well.
  explicit aiServerLifecycle(App& app) : app_(app) {}

  // Records the process twice: here, for process() and forget(), and in the server manager, which
  // does the stopping. The lock covers only the three fields and is released before the manager is
  // called, so the manager never runs under mu_. The pointer is copied into process_ first because
  // the manager's call moves it away.
  void TrackProcess(std::shared_ptr<Process> process, const std::string& command, const std::string& folder) {
    {
      std::lock_guard lock(mu_);
      process_ = process;
      startCmd_ = command;
      startDir_ = folder;
    }
    if (auto manager = app_.getAIServerManager()) manager->TrackProcess(std::move(process), command, folder);
  }

  // Without a manager this application never started a server: nothing to stop.
  void StopAIServer() override {
    // This call does not itself clear process_; that is left to forget().
    if (auto manager = app_.getAIServerManager()) manager->StopProcessOnly();
  }

  std::shared_ptr<Process> process() {
    std::lock_guard lock(mu_);
    return process_;
  }

  // Drops the record only if it still names the given process. If A was replaced by B through
  // TrackProcess, a late forget(A) leaves B in place. A null argument drops whatever is recorded.
  void forget(const std::shared_ptr<Process>& process) {
    std::lock_guard lock(mu_);
    if (!process || process_ == process) process_.reset();
  }

 private:
  App& app_;
  // Guards process_, startCmd_ and startDir_. App takes it while holding otaInitMu
  // (aiServerHookProcess, forgetAIServerHookProcess), so code under mu_ must never take otaInitMu,
  // or two threads could wait for each other.
  std::mutex mu_;
  std::shared_ptr<Process> process_;
  std::string startCmd_;
  std::string startDir_;
};

namespace {

std::string boolText(bool v) { return v ? "true" : "false"; }

// Builds the service on first use and returns a shared pointer, so callers work with it without
// holding otaInitMu. initOTAService takes and releases that mutex itself; locking before the call
// would take it twice on one thread.
std::shared_ptr<OTAService> otaServiceOf(App& app) {
  app.initOTAService();
  std::lock_guard lock(app.otaInitMu);
  return app.otaService;
}

// Sends the result as an object with the component as its only key, for example {"app": {...}}. If
// the window context or the result is missing, nothing is sent and the log line tells which of the
// two was absent.
void emitOTACheckResult(App& app, const std::string& component, const std::optional<OTACheckResponse>& result) {
  const bool contextReady = app.ctx.load() != nullptr;
  if (contextReady && result) {
    app.log("[OTA] Emitting check result event: component=" + component + " hasUpdate=" + boolText(result->HasUpdate));
    nlohmann::ordered_json payload;
    payload[component] = toJson(*result);
    app.emit("ota:checkResults", payload);
    return;
  }
  app.log("[OTA] Check result event skipped: component=" + component + " contextReady=" + boolText(contextReady) +
          " resultReady=" + boolText(result.has_value()));
}

// Latest can be absent, and is then written as "latest=none".
std::string checkSummary(const OTACheckResponse& r) {
  return "hasUpdate=" + boolText(r.HasUpdate) + " mustUpdate=" + boolText(r.MustUpdate) +
         " current=" + r.Current.Version + " latest=" + (r.Latest ? r.Latest->Version : std::string("none"));
}

// For checks the page asks for: the context carries the stop token of the application's tasks and
// the configured time limit, so a call is not bound to the page's patience alone.
Context callContext(App& app) {
  return Context().withStopToken(app.tasks.token()).withTimeout(app.otaTimings.checkTimeout);
}

// The two components the updater knows; a name from the page becomes part of file and folder names.
void requireOTAComponent(const std::string& component) {
  if (component != "app" && component != "ai-server") throw Error("未知的更新组件: " + quoteGo(component));
}

}  // namespace

// The lock is held for the whole build, so callers arriving together wait and then find the one
// finished service. otaService is set last: if a step throws, it stays null and the next call
// builds again, with a new hook.
void App::initOTAService() {
  std::lock_guard lock(otaInitMu);
  if (otaService) return;
  aiServerHook = std::make_shared<aiServerLifecycle>(*this);
  const EmbeddedVersionInfo& version = embeddedVersionInfo();
  OTAServiceOptions options;
  // A folder set in appDir takes precedence over the one found by applicationFolder().
  options.appFolder = appDir.empty() ? applicationFolder() : appDir;
  options.encryption = backendEncryption();
  options.stallTimeout = otaTimings.stallTimeout;
  options.retryDelay = otaTimings.retryDelay;
  options.stopSettle = otaTimings.stopSettle;
  // The service's own lines go only to the application's log file.
  std::shared_ptr<LineLogger> fileLog = logger;
  // Captures the logger as it is now. If none is set when the service is built, the service's
  // lines are dropped for good, even if a logger is set later.
  LogFunc serviceLog = [fileLog](const std::string& message) {
    if (!fileLog) return;
    try {
      fileLog->print(message);
    } catch (const std::exception&) {
      // A log line that cannot be written changes nothing about the update.
    }
  };
  auto service = std::make_shared<OTAService>(configManager, serviceLog, version.version, version.buildNumber,
                                              version.channel, aiServerHook, options);
  // The guard refuses by throwing. Like the progress callback below, it holds a plain pointer to
  // this App, which therefore has to outlive the service.
  service->SetInstallGuard([this] { requireLocalInstallHardware(); });
  // Progress made before the window context exists is not sent later; the page can ask for the
  // current state with GetOTAProgress or GetAllOTAProgress.
  service->AddProgressCallback([this](const OTAProgress& p) {
    if (ctx.load()) emit("ota:progress", toJson(p));
  });
  otaService = std::move(service);
}

// The leading :: picks the free function of the namespace; without it the member would call itself
// without end.
bool App::MigrateLegacyWindowsAppExecutable() { return ::tarvio::MigrateLegacyWindowsAppExecutable(); }

// Returns true only after quitForUpdate was called, and false when start-up should go on. The
// application comes first: once a new release of it is found, every path returns before the AI
// server is looked at. Failed checks, downloads and launches are logged and do not throw out of
// the pass.
bool App::runAutomaticOTAPass(std::stop_token stop) {
  log("[OTA] Automatic startup update flow started");
  // Without a backend there is nothing to ask: local use starts at once.
  if (backendBaseURL().empty()) {
    log("[OTA] No backend configured: no release check; releasing startup services");
    return false;
  }
  // Has no time limit, unlike callContext, because the same context also carries the downloads
  // below; only the stop token is set on it.
  Context pass = Context().withStopToken(std::move(stop));
  std::shared_ptr<OTAService> service = otaServiceOf(*this);

  std::optional<OTACheckResponse> appResult;
  try {
    appResult = service->CheckUpdate(pass, "app");
  } catch (const std::exception& e) {
    // A failed application check does not end the pass: appResult stays empty, the two blocks
    // below are skipped and the AI server is still checked.
    log(std::string("[OTA] Automatic app update check failed: ") + e.what());
  }
  if (appResult) {
    log("[OTA] App check completed: " + checkSummary(*appResult));
    emitOTACheckResult(*this, "app", appResult);
  }
  // HasUpdate alone is not enough: without Latest there is no release to download, and the pass
  // moves on to the AI server.
  if (appResult && appResult->HasUpdate && appResult->Latest) {
    const OTAReleaseInfo& latest = *appResult->Latest;
    log("[OTA] Starting automatic app download: version=" + latest.Version +
        " size=" + std::to_string(latest.FileSize) + " file=" + latest.FileName);
    try {
      service->DownloadAndInstall(pass, "app", latest);
    } catch (const std::exception& e) {
      log(std::string("[OTA] Automatic app update failed: ") + e.what());
      return false;
    }
    log("[OTA] Automatic app package downloaded and verified");
    try {
      service->LaunchAppInstaller("app");
    } catch (const std::exception& e) {
      log(std::string("[OTA] Automatic app installer launch failed: ") + e.what());
      return false;
    }
    log("[OTA] Automatic app installer launched; quitting current version");
    // Without a window context there is nothing to quit through, so the pass returns false and
    // start-up continues although the installer was launched.
    if (ctx.load()) {
      if (!lifecycle) lifecycle = std::make_unique<appLifecycle>(*this);
      lifecycle->quitForUpdate();
      return true;
    }
    return false;
  }

  // Asked before the release check, so a machine the hardware gate refuses neither checks for nor
  // downloads the AI server.
  try {
    requireLocalInstallHardware();
  } catch (const std::exception& e) {
    log(std::string("[Hardware] Skipping local service update: ") + e.what());
    return false;
  }
  std::optional<OTACheckResponse> serverResult;
  try {
    serverResult = service->CheckUpdate(pass, "ai-server");
  } catch (const std::exception& e) {
    log(std::string("[OTA] Automatic ai-server update check failed: ") + e.what());
    return false;
  }
  // A failed check has already returned, so serverResult holds a value from here on.
  log("[OTA] AI server check completed: " + checkSummary(*serverResult));
  emitOTACheckResult(*this, "ai-server", serverResult);
  if (serverResult->HasUpdate && serverResult->Latest) {
    const OTAReleaseInfo& latest = *serverResult->Latest;
    log("[OTA] Starting automatic ai-server download: version=" + latest.Version +
        " size=" + std::to_string(latest.FileSize) + " file=" + latest.FileName);
    // Success or failure, the pass ends with false: a failed AI server update does not hold up
    // start-up.
    try {
      service->DownloadAndInstall(pass, "ai-server", latest);
      log("[OTA] Automatic ai-server update installed successfully");
    } catch (const std::exception& e) {
      log(std::string("[OTA] Automatic ai-server update failed: ") + e.what());
    }
  }
  log("[OTA] Automatic startup update flow completed; releasing startup services");
  return false;
}

bool App::hasAIServerHook() {
  std::lock_guard lock(otaInitMu);
  return aiServerHook != nullptr;
}

// The hook is copied under the lock and called outside it. Stopping goes through the server
// manager, and anything there that came back to App's hook methods would otherwise wait on
// otaInitMu. Before initOTAService there is no hook and nothing happens.
void App::stopAIServerThroughHook() {
  std::shared_ptr<aiServerLifecycle> hook;
  {
    std::lock_guard lock(otaInitMu);
    hook = aiServerHook;
  }
  if (hook) hook->StopAIServer();
}

// Null means either that no hook exists yet or that it records no process.
std::shared_ptr<Process> App::aiServerHookProcess() {
  std::lock_guard lock(otaInitMu);
  return aiServerHook ? aiServerHook->process() : nullptr;
}

// Does nothing before initOTAService has made the hook: the process is then neither recorded nor
// passed on to the manager from here.
void App::trackAIServerInHook(std::shared_ptr<Process> process, const std::string& command, const std::string& folder) {
  std::shared_ptr<aiServerLifecycle> hook;
  {
    std::lock_guard lock(otaInitMu);
    hook = aiServerHook;
  }
  if (hook) hook->TrackProcess(std::move(process), command, folder);
}

// A null process clears the record whatever it holds, as in the hook's forget().
void App::forgetAIServerHookProcess(const std::shared_ptr<Process>& process) {
  std::lock_guard lock(otaInitMu);
  if (aiServerHook) aiServerHook->forget(process);
}

void registerOTABindings(App& app) {
  Bindings& b = app.bindings();
  bindMethod(b, "GetAppVersion", [&app] { return toJson(otaServiceOf(app)->CurrentClientVersion()); });
  bindMethod(b, "GetAIServerVersion", [&app] { return toJson(otaServiceOf(app)->CurrentAIServerVersion()); });
  bindMethod(b, "CheckOTAUpdate", {"component"}, [&app](const std::string& component) {
    const std::string c = component.empty() ? "app" : component;
    std::shared_ptr<OTAService> service = otaServiceOf(app);
    // Here a refusal by the hardware gate reaches the page as an error, while CheckAllOTAUpdates
    // just leaves the component out.
    if (c == "ai-server") app.requireLocalInstallHardware();
    return toJson(service->CheckUpdate(callContext(app), c));
  });
  bindMethod(b, "CheckAllOTAUpdates", [&app] {
    std::shared_ptr<OTAService> service = otaServiceOf(app);
    const Context ctx = callContext(app);
    // Both checks run even if the first fails, but one failure is enough to throw, and the results
    // gathered so far are then not returned. If "app" fails and "ai-server" succeeds, the page
    // gets the "app" error; if both fail, it gets the later one, from "ai-server".
    std::map<std::string, OTACheckResponse> results;
    std::optional<Error> last;
    auto check = [&](const std::string& component) {
      try {
        results[component] = service->CheckUpdate(ctx, component);
      } catch (const std::exception& e) {
        app.log("[OTA] check " + component + " failed: " + e.what());
        last = wrapText(e.what(), e);
      }
    };
    check("app");
    bool gateAllows = true;
    // A refusal is not recorded in last, so the call still succeeds with an answer that holds only
    // "app".
    try {
      app.requireLocalInstallHardware();
    } catch (const std::exception&) {
      gateAllows = false;
    }
    if (gateAllows) check("ai-server");
    if (last) throw *last;
    return toJson(results);
  });
  bindMethod(b, "StartAutomaticOTAUpdate", [&app] { app.StartAutomaticOTAUpdate(); });
  bindMethod(b, "StartOTADownload", {"component", "release"},
             [&app](const std::string& component, const OTAReleaseInfo& named) {
               // An empty component falls back to the one named in the release: "" with a release
               // for "ai-server" gives "ai-server". The result is checked either way, since both
               // values come from the page.
               const std::string c = component.empty() ? named.Component : component;
               if (c.empty()) throw Error("component 不能为空");
               requireOTAComponent(c);
               std::shared_ptr<OTAService> service = otaServiceOf(app);
               if (c == "ai-server") app.requireLocalInstallHardware();
               // The package is installed and run: only the release an update check of this run
               // offered is downloaded, as the check gave it, never one the page describes.
               const std::optional<OTAReleaseInfo> offered = service->OfferedRelease(c, named);
               if (!offered) throw Error("请先检查更新，再下载检查到的新版本");
               // Copied because the job below outlives this call and its locals; the job also
               // holds its own shared pointer to the service.
               const OTAReleaseInfo release = *offered;
               // The job belongs to the application, not to the call: it runs on after the answer and
               // ends with the application.
               app.tasks.spawn([&app, service, c, release](std::stop_token stop) {
                 try {
                   service->DownloadAndInstall(Context().withStopToken(std::move(stop)), c, release);
                 } catch (const std::exception& e) {
                   // The call has already been answered, so a failure can no longer be thrown to
                   // the page and is logged instead.
                   app.log("[OTA] DownloadAndInstall " + c + " failed: " + e.what());
                 }
               });
             });
  bindMethod(b, "CancelOTADownload", {"component"}, [&app](const std::string& component) {
    requireOTAComponent(component);
    std::shared_ptr<OTAService> service;
    {
      // Reads the pointer directly instead of through otaServiceOf, so a cancel never builds the
      // service: if none exists, no download can be running.
      std::lock_guard lock(app.otaInitMu);
      service = app.otaService;
    }
    if (service) service->CancelDownload(component);
  });
  bindMethod(b, "GetOTAProgress", {"component"},
             [&app](const std::string& component) { return toJson(otaServiceOf(app)->GetProgress(component)); });
  bindMethod(b, "GetAllOTAProgress", [&app] { return toJson(otaServiceOf(app)->GetAllProgress()); });
  bindMethod(b, "LaunchAppInstaller", [&app] { otaServiceOf(app)->LaunchAppInstaller("app"); });
  // Only quits; starting the installer is the separate LaunchAppInstaller call, whereas the
  // automatic pass does both in a row. Without a window context the request is ignored.
  bindMethod(b, "QuitForUpdate", [&app] {
    if (!app.ctx.load()) return;
    app.log("[OTA] Quit for update requested");
    if (!app.lifecycle) app.lifecycle = std::make_unique<appLifecycle>(app);
    app.lifecycle->quitForUpdate();
  });
}

}  // namespace tarvio
