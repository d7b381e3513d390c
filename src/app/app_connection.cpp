// The cloud session: entering and leaving it (the project store's AI client and the connection
// monitor), handing renewed tokens over, the monitor's reports as interface events, and the
// backend's reachability probe.
//
// Each switch is one step under sessionSwitchMu, so two overlapping switches (a reload, a second
// page restoring) cannot both stop "the current monitor" before either stores its own. The
// session fields are guarded by sessionMu, which monitor callbacks take; a replaced monitor is
// destroyed (and so joined) only after sessionMu is released. Each monitor carries a generation:
// a report from one that is no longer current changes nothing.
#include <nlohmann/json.hpp>

#include "ai/local_ai_service.h"
#include "app/app.h"
#include "backend/auth_service.h"
#include "backend/connection_monitor.h"
#include "config/config_manager.h"
#include "platform/bind.h"
#include "platform/crash_log.h"
#include "platform/url.h"
#include "platform/window_shell.h"
#include "projects/project_manager.h"
#include "util/ascii.h"
#include "util/errors.h"
#include "util/quote.h"

namespace tarvio {

namespace {

constexpr const char* kSessionGone = "微信登录已失效，请重新登录后再使用在线服务";

}  // namespace

void App::SwitchToRemoteServiceWithRefresh(const std::string& accessToken, const std::string& refreshToken) {
  std::lock_guard step(sessionSwitchMu);
  const std::string token = trimASCIISpace(accessToken);
  if (token.empty()) throw Error(kSessionGone);

  std::shared_ptr<AuthService> auth = getAuthService();
  HeartbeatResult check = auth->Heartbeat(token);
  if (check.error) throw Error("微信登录态验证失败: " + check.error->Message);
  if (!check.response.Valid) throw Error(kSessionGone);

  std::shared_ptr<IRemoteAIService> client = newRemoteAIService(token);
  if (projectManager) projectManager->SetAIService(client);

  auto monitor = std::make_shared<ConnectionMonitor>(auth, connectionCheckInterval, 10, 3);
  std::shared_ptr<ConnectionMonitor> replaced;
  {
    std::lock_guard lock(sessionMu);
    lastRemoteToken = token;
    lastRefreshToken = refreshToken;
    replaced = std::exchange(connectionMonitor, monitor);
    const std::uint64_t generation = ++connectionMonitorGeneration;
    monitor->SetCallbacks(
        [this, generation](const std::string& status, const std::string& reason, const std::string& message) {
          handleMonitorStatus(generation, status, reason, message);
        },
        [this, generation](const std::string& reason, const std::string& message) {
          handleMonitorForceLogout(generation, reason, message);
        },
        [this, generation](const std::string& access, const std::string& refresh) {
          handleMonitorTokens(generation, access, refresh);
        });
    // The first check runs on the monitor's own thread; its reports wait for this lock.
    monitor->Start(token, refreshToken);
  }
  // Waits for the replaced monitor's loop and callbacks; they take sessionMu, which is free here.
  if (replaced) {
    replaced->Stop();
    replaced.reset();
  }

  if (!tasks.spawn([this, client](std::stop_token) { recoverCloudTasks(client); })) {
    log("[Auth] Cloud task recovery not started: the application is closing");
  }
  log("[Auth] Cloud AI client initialized");
}

void App::SwitchToLocalService() {
  std::lock_guard step(sessionSwitchMu);
  std::shared_ptr<ConnectionMonitor> stopped;
  {
    std::lock_guard lock(sessionMu);
    stopped = std::exchange(connectionMonitor, nullptr);
    ++connectionMonitorGeneration;
  }
  if (stopped) {
    stopped->Stop();
    stopped.reset();
  }

  const AppConfig config = configManager ? configManager->GetConfig() : AppConfig();
  std::shared_ptr<LocalAIService> local = NewLocalAIServiceWithLogDir(config.EffectiveAIServiceURL(), LogDir());
  local->SetLogCallback(aiLogCallback());
  if (projectManager) projectManager->SetAIService(local);
  {
    std::lock_guard lock(sessionMu);
    lastRemoteToken.clear();
    lastRefreshToken.clear();
  }
  log("[Auth] Cloud AI client cleared");
}

void App::switchToCachedRemote() {
  std::string access, refresh;
  {
    std::lock_guard lock(sessionMu);
    access = lastRemoteToken;
    refresh = lastRefreshToken;
  }
  if (access.empty()) throw Error("远程服务不可用，请先登录");
  log("[getAIServiceForMode] Auto-switching to remote with cached token...");
  SwitchToRemoteServiceWithRefresh(access, refresh);
}

void App::UpdateConnectionToken(const std::string& accessToken) {
  std::lock_guard lock(sessionMu);
  if (connectionMonitor && connectionMonitor->IsRunning()) connectionMonitor->UpdateToken(accessToken);
  if (projectManager) {
    if (auto remote = std::dynamic_pointer_cast<IRemoteAIService>(projectManager->GetAIService())) {
      remote->SetToken(accessToken);
    }
  }
  lastRemoteToken = accessToken;
}

void App::UpdateConnectionTokens(const std::string& accessToken, const std::string& refreshToken) {
  std::lock_guard lock(sessionMu);
  if (connectionMonitor && connectionMonitor->IsRunning()) connectionMonitor->UpdateTokens(accessToken, refreshToken);
  lastRemoteToken = accessToken;
  lastRefreshToken = refreshToken;
  if (projectManager) {
    if (auto remote = std::dynamic_pointer_cast<IRemoteAIService>(projectManager->GetAIService())) {
      remote->SetToken(accessToken);
    }
  }
}

HeartbeatResponse App::CheckConnectionNow() {
  std::shared_ptr<ConnectionMonitor> monitor;
  {
    std::lock_guard lock(sessionMu);
    monitor = connectionMonitor;
  }
  if (!monitor) throw Error("connection monitor not initialized");
  HeartbeatResult r = monitor->CheckNow();
  // This call may hold the last reference of a monitor replaced meanwhile; dropping it joins it
  // here, with no lock held.
  monitor.reset();
  if (r.error) throw Error(r.error->Code + ": " + r.error->Message);
  return r.response;
}

std::string App::GetConnectionStatus() {
  std::shared_ptr<ConnectionMonitor> monitor;
  {
    std::lock_guard lock(sessionMu);
    monitor = connectionMonitor;
  }
  return monitor ? monitor->GetStatus() : kStatusDisconnected;
}

bool App::PingBackendServer() {
  const std::string base = backendBaseURL();
  if (base.empty()) throw Error(kBackendNotConfiguredMessage);
  // An address the sealing layer would not recognise is not probed in the clear either.
  if (!parseURL(base)) throw Error("backend encryption: invalid backend URL " + quoteGo(base));
  HttpClient client = NewBackendHTTPClient(base, std::chrono::seconds(5), backendEncryption());
  try {
    HttpResponse resp = client.send(HttpRequest{.url = base + "/"});
    resp.body.close();
    logPollState("backend-connectivity", "online",
                 "[PingBackend] Server reachable, status: " + std::to_string(resp.status));
    return true;
  } catch (const std::exception& e) {
    logPollState("backend-connectivity", "offline",
                 std::string("[PingBackend] Connectivity check failed: ") + e.what());
    throw;
  }
}

void App::handleMonitorStatus(std::uint64_t generation, const std::string& status, const std::string& reason,
                              const std::string& message) {
  {
    std::lock_guard lock(sessionMu);
    if (generation != connectionMonitorGeneration || !connectionMonitor) return;
  }
  log("[ConnectionMonitor] Status changed to " + status + ": " + message);
  emit("connection:status", nlohmann::json{{"status", status}, {"reason", reason}, {"message", message}});
}

void App::handleMonitorForceLogout(std::uint64_t generation, const std::string& reason, const std::string& message) {
  {
    std::lock_guard lock(sessionMu);
    if (generation != connectionMonitorGeneration || !connectionMonitor) return;
  }
  log("[ConnectionMonitor] Force logout: " + reason + " - " + message);
  emit("connection:forceLogout", nlohmann::json{{"reason", reason}, {"message", message}});
}

void App::handleMonitorTokens(std::uint64_t generation, const std::string& accessToken,
                              const std::string& refreshToken) {
  {
    std::lock_guard lock(sessionMu);
    // A renewal that arrives after the session ended or moved on must not bring tokens back.
    if (generation != connectionMonitorGeneration || !connectionMonitor) return;
    lastRemoteToken = accessToken;
    lastRefreshToken = refreshToken;
    if (projectManager) {
      if (auto remote = std::dynamic_pointer_cast<IRemoteAIService>(projectManager->GetAIService())) {
        remote->SetToken(accessToken);
      }
    }
  }
  log("[ConnectionMonitor] Token auto-refreshed");
  emitSessionTokens(accessToken, refreshToken);
}

void App::emitSessionTokens(const std::string& accessToken, const std::string& refreshToken) {
  if (shell_) {
    shell_->emit("connection:tokenRefreshed",
                 nlohmann::json{{"accessToken", accessToken}, {"refreshToken", refreshToken}});
  }
}

void App::endBackendSession() {
  std::shared_ptr<ConnectionMonitor> monitor;
  {
    std::lock_guard lock(sessionMu);
    monitor = std::exchange(connectionMonitor, nullptr);
    ++connectionMonitorGeneration;
  }
  monitor.reset();
}

void registerConnectionBindings(App& app) {
  Bindings& b = app.bindings();
  bindMethod(b, "SwitchToRemoteService", {"token"},
             [&app](const std::string& token) { app.SwitchToRemoteServiceWithRefresh(token, ""); });
  bindMethod(b, "SwitchToRemoteServiceWithRefresh", {"accessToken", "refreshToken"},
             [&app](const std::string& accessToken, const std::string& refreshToken) {
               app.SwitchToRemoteServiceWithRefresh(accessToken, refreshToken);
             });
  bindMethod(b, "SwitchToLocalService", [&app] { app.SwitchToLocalService(); });
  bindMethod(b, "UpdateConnectionToken", {"accessToken"},
             [&app](const std::string& accessToken) { app.UpdateConnectionToken(accessToken); });
  bindMethod(b, "UpdateConnectionTokens", {"accessToken", "refreshToken"},
             [&app](const std::string& accessToken, const std::string& refreshToken) {
               app.UpdateConnectionTokens(accessToken, refreshToken);
             });
  bindMethod(b, "CheckConnectionNow", [&app] { return toJson(app.CheckConnectionNow()); });
  bindMethod(b, "GetConnectionStatus", [&app] { return app.GetConnectionStatus(); });
  bindMethod(b, "PingBackendServer", [&app] { return app.PingBackendServer(); });
}

}  // namespace tarvio
