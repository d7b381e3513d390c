// The account and session bindings of App, called over the HTTP shell against the backend
// stand-in: entering and leaving the cloud session, the monitor's reports as events, the
// reachability probe, the token protection, and the session faults (overlapping switches, late
// renewals, tokens in logs).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/local_ai_service.h"
#include "app/app.h"
#include "app/remote_ai_seam.h"
#include "backend/auth_service.h"
#include "backend/connection_monitor.h"
#include "projects/project_manager.h"
#include "support/backend_standin_keys.h"
#include "support/recording_shell.h"
#include "support/shell_over.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An App in a fresh working directory whose configuration names the stand-in as its backend (or
// no backend at all), with its own configuration folder for the session key.
class BackendApp {
 public:
  explicit BackendApp(const std::string& backendURL, std::chrono::milliseconds interval = 60s)
      : xdg_("XDG_CONFIG_HOME", (dir.path() / "xdg").string()) {
    cwd_ = std::make_unique<ScopedCwd>(dir.path());
    // With an empty address no config.json is written at all, so the App starts from a folder
    // without a configuration.
    if (!backendURL.empty()) writeFile(dir.path() / "config.json", json{{"backendURL", backendURL}}.dump());
    app = NewApp();
    app->attachShell(&shell);
    app->ctx = &shell;
    app->backendEncryptionOverride = std::make_shared<APIEncryptionConfig>(standinEncryption());
    app->connectionCheckInterval = interval;
  }
  // Background tasks stop while the App and the shell they report to still exist. The App then
  // goes before the working directory is restored, and both steps happen before the members' own
  // destruction removes `dir`.
  ~BackendApp() {
    app->stopTasks();
    app.reset();
    cwd_.reset();
  }

  std::string lastRemoteToken() {
    // Monitor reports change the session tokens from another thread, so the copy that is returned
    // is made under the session lock.
    std::lock_guard lock(app->sessionMu);
    return app->lastRemoteToken;
  }
  std::string lastRefreshToken() {
    std::lock_guard lock(app->sessionMu);
    return app->lastRefreshToken;
  }
  bool cloudClientInstalled() {
    // The kind of AI service the project manager holds is what tells a cloud session from local
    // work: this cast yields null for the local service, and so false.
    return std::dynamic_pointer_cast<IRemoteAIService>(app->projectManager->GetAIService()) != nullptr;
  }
  // Everything the application wrote where a person or another program may read it.
  std::string everythingLogged() {
    // Gathers three outputs: the files under logs, the shell's info and error lines, and the
    // `debug:log` events. The directory iterator throws if the logs folder does not exist, so call
    // this once the App has written there.
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "logs")) {
      if (e.is_regular_file()) all += readFile(e.path());
    }
    // The recorder can still be receiving lines and events from the App's threads, so its lock is
    // held while the lists are walked.
    std::lock_guard lock(shell.mu);
    for (const auto& line : shell.infoLines) all += line + "\n";
    for (const auto& line : shell.errorLines) all += line + "\n";
    for (const auto& ev : shell.events) {
      // Other events are left out on purpose: `connection:tokenRefreshed` carries tokens as its
      // payload, and counting it as a log would make the token searches fail.
      if (ev.name == "debug:log") all += ev.payload.dump() + "\n";
    }
    return all;
  }

  // Declaration order matters here. `dir` comes first because `xdg_` is initialized from it and
  // because it must be removed last; `shell` comes before `app` so that it outlives the App that
  // holds a pointer to it.
  TempDir dir;
  RecordingShell shell;
  std::unique_ptr<App> app;

 private:
  ScopedEnv xdg_;
  std::unique_ptr<ScopedCwd> cwd_;
};

class BackendSession : public ::testing::Test {
 protected:
  void SetUp() override { server = Standin::backend(); }
  std::string apiBase() const { return server->baseURL() + "/api/v1"; }
  AuthTokens freshTokens() {
    AuthService direct(apiBase(), standinEncryption());
    return direct.Login("user@example.com", "secret123").tokens;
  }
  int heartbeatsWith(const std::string& token) {
    json counts = server->state()["heartbeats"];
    return counts.contains(token) ? counts[token].get<int>() : 0;
  }
  std::unique_ptr<Standin> server;
};

TEST_F(BackendSession, SignInEntersTheCloudSessionAndSignOutLeavesIt) {
  BackendApp b(apiBase());
  ShellOver shell(b.app->bindings());
  EXPECT_EQ(shell.result("IsBackendConfigured"), true);
  EXPECT_EQ(shell.result("GetConnectionStatus"), "disconnected");
  // The monitor comes with a session, so asking for a check before signing in is an error and not
  // a negative result.
  EXPECT_EQ(shell.error("CheckConnectionNow"), "connection monitor not initialized");

  // Login alone enters the session: the checks below find the tokens stored, the monitor connected
  // and the cloud client installed without a separate switch call.
  json reply = shell.result("Login", {"user@example.com", "secret123"});
  const std::string access = reply["tokens"]["accessToken"];
  const std::string refresh = reply["tokens"]["refreshToken"];
  EXPECT_EQ(reply["user"]["id"], "u-1");
  EXPECT_EQ(shell.result("GetConnectionStatus"), "connected");
  EXPECT_EQ(b.lastRemoteToken(), access);
  EXPECT_EQ(b.lastRefreshToken(), refresh);
  EXPECT_TRUE(b.cloudClientInstalled());
  EXPECT_EQ(shell.result("CheckConnectionNow")["valid"], true);
  EXPECT_EQ(shell.result("GetUserProfile", {access})["email"], "user@example.com");
  const std::string logged = b.everythingLogged();
  EXPECT_NE(logged.find("[Auth] Login successful for user@example.com"), std::string::npos);
  EXPECT_NE(logged.find("[Auth] Cloud AI client initialized"), std::string::npos);
  // The cloud client exists but does no processing while the cloud is off.
  auto cloud = std::dynamic_pointer_cast<DisabledRemoteAIService>(b.app->projectManager->GetAIService());
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->Token(), access);
  EXPECT_THROW(cloud->GetLanguages(), Error);

  // `cloud` is the pointer taken before this call, so the next check shows that the installed
  // client receives the new token in place and is not swapped for another.
  shell.result("UpdateConnectionTokens", {"at-handed-over", "rt-handed-over"});
  EXPECT_EQ(cloud->Token(), "at-handed-over");
  EXPECT_EQ(b.lastRefreshToken(), "rt-handed-over");

  EXPECT_EQ(shell.result("SwitchToLocalService"), nullptr);
  EXPECT_EQ(shell.result("GetConnectionStatus"), "disconnected");
  EXPECT_EQ(b.lastRemoteToken(), "");
  EXPECT_EQ(b.lastRefreshToken(), "");
  EXPECT_TRUE(std::dynamic_pointer_cast<LocalAIService>(b.app->projectManager->GetAIService()));
  EXPECT_NE(b.everythingLogged().find("[Auth] Cloud AI client cleared"), std::string::npos);

  // Handing tokens over without a session only stores them.
  shell.result("UpdateConnectionTokens", {"at-x", "rt-x"});
  EXPECT_EQ(b.lastRemoteToken(), "at-x");
  EXPECT_FALSE(b.cloudClientInstalled());
  EXPECT_EQ(shell.result("GetConnectionStatus"), "disconnected");
}

TEST_F(BackendSession, SwitchingIsRefusedWithoutAConfirmedSession) {
  BackendApp b(apiBase());
  ShellOver shell(b.app->bindings());
  EXPECT_EQ(shell.error("SwitchToRemoteServiceWithRefresh", {"   ", "r"}),
            "微信登录已失效，请重新登录后再使用在线服务");
  // The blank token was refused before any request went out. This has to be checked before the
  // next call, which does ask the backend.
  EXPECT_TRUE(server->requestsTo("/api/v1/auth/heartbeat").empty());
  EXPECT_EQ(shell.error("SwitchToRemoteService", {"not-a-token"}), "微信登录态验证失败: 登录凭证无效");
  // The forced heartbeat is a successful HTTP 200 whose data says `valid: false`, so the switch
  // must read the body and not stop at the status. Signing in is unaffected, which is why
  // freshTokens() still works below.
  server->control(
      {{"set", {{"heartbeat", {{"status", 200}, {"body", R"({"success":true,"data":{"valid":false}})"}}}}}});
  AuthTokens t = freshTokens();
  EXPECT_EQ(shell.error("SwitchToRemoteServiceWithRefresh", {t.AccessToken, t.RefreshToken}),
            "微信登录已失效，请重新登录后再使用在线服务");
  EXPECT_EQ(b.lastRemoteToken(), "");
  EXPECT_FALSE(b.cloudClientInstalled());
  EXPECT_EQ(shell.result("GetConnectionStatus"), "disconnected");

  // A sign-in whose reply has no access token returns it and starts nothing.
  server->control({{"clear", true}});
  // The forced heartbeat was cleared first, so the missing access token is the one thing wrong
  // with this sign-in. The call still returns a result and not an error.
  server->control({{"set", {{"loginNoToken", true}}}});
  json reply = shell.result("Login", {"user@example.com", "secret123"});
  EXPECT_EQ(reply["tokens"]["accessToken"], "");
  EXPECT_FALSE(b.cloudClientInstalled());
  // A failing sign-in is the backend's text.
  EXPECT_EQ(shell.error("Login", {"user@example.com", "wrong"}), "[INVALID_CREDENTIALS] 邮箱或密码错误");
}

TEST_F(BackendSession, SessionChecksAndCredits) {
  BackendApp b(apiBase());
  ShellOver shell(b.app->bindings());
  AuthTokens t = freshTokens();
  EXPECT_EQ(shell.result("ValidateSession", {t.AccessToken}), json({{"valid", true}}));
  // The star expires every token. ValidateSession reports a refused session as a result with
  // `valid: false` and a code, so the page can tell an expired token from an invalid session
  // without parsing error text.
  server->control({{"expire", "*"}});
  EXPECT_EQ(shell.result("ValidateSession", {t.AccessToken}),
            json({{"valid", false}, {"code", "TOKEN_EXPIRED"}, {"message", "登录已过期，请重新登录"}}));
  server->control(
      {{"set", {{"heartbeat", {{"status", 200}, {"body", R"({"success":true,"data":{"valid":false}})"}}}}}});
  EXPECT_EQ(shell.result("ValidateSession", {t.AccessToken}),
            json({{"valid", false}, {"code", "SESSION_INVALID"}, {"message", "会话已失效，请重新登录"}}));

  // Credits stay off in this build, whatever the token, and ask nothing of the backend.
  for (const auto& [method, args] :
       std::vector<std::pair<std::string, json>>{{"GetCredits", {t.AccessToken}},
                                                 {"GetCreditConfig", json::array()},
                                                 {"EstimateDubbingCredits", {t.AccessToken, 60, "qk-v01"}},
                                                 {"GetCreditHistory", {t.AccessToken, 1, 20}},
                                                 {"GetTaskHistory", {t.AccessToken, 1, 20}},
                                                 {"GetCreditPackages", json::array()},
                                                 {"CreateCreditOrder", {t.AccessToken, "p-1"}},
                                                 {"GetCreditOrder", {t.AccessToken, "o-1"}},
                                                 {"GetCreditOrders", {t.AccessToken}}}) {
    EXPECT_EQ(shell.error(method, args), "当前版本未启用云端服务及积分功能") << method;
  }
  for (const auto& r : server->requests()) {
    EXPECT_EQ(std::string(r["path"]).find("/api/v1/credits"), std::string::npos) << r.dump();
  }
  // The speech-recognition providers come from the backend.
  json providers = shell.result("GetRemoteASRProviders");
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0]["id"], "qk-a01");

  CreditLogEntry entry;
  entry.Type = "clone_all";
  entry.ServiceMode = "remote";
  entry.CreditsCost = 3.5;
  entry.Status = "success";
  // Called on the App directly, with a project that does not exist: the event and the log line
  // must come out all the same. The log prints the cost with two decimals, 3.5 as 3.50, while the
  // event keeps the number.
  b.app->logCreditUsage("no-such-project", entry);
  auto events = b.shell.eventsNamed("credit:updated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload,
            json({{"type", "clone_all"}, {"serviceMode", "remote"}, {"creditsCost", 3.5}, {"status", "success"}}));
  EXPECT_NE(b.everythingLogged().find("[CreditLog] type=clone_all cost=3.50 project= status=success"),
            std::string::npos);
}

TEST_F(BackendSession, TheProbeCountsAnyReplyAsReachable) {
  BackendApp b(apiBase());
  ShellOver shell(b.app->bindings());
  EXPECT_EQ(shell.result("PingBackendServer"), true);  // a plain 404 from the base address
  EXPECT_NE(b.everythingLogged().find("[PingBackend] Server reachable, status: 404"), std::string::npos);
  // Not every reply passes. The unencrypted 404 above counts as reachable, but an unencrypted 200
  // is an error, because a success reply has to be encrypted.
  server->control({{"set", {{"ping", "plain200"}}}});
  EXPECT_NE(shell.error("PingBackendServer").find("backend encryption: encrypted response required"),
            std::string::npos);
  server->control({{"set", {{"ping", "drop"}}}});
  EXPECT_FALSE(shell.error("PingBackendServer").empty());
  EXPECT_NE(b.everythingLogged().find("[PingBackend] Connectivity check failed"), std::string::npos);
  // From here on apiBase() must not be called, since it dereferences this pointer; the App keeps
  // working from the address in its configuration.
  server.reset();  // nothing listens any more
  EXPECT_FALSE(shell.error("PingBackendServer").empty());
}

// The page knows nothing of the backend address: saving its copy of the configuration keeps it.
TEST_F(BackendSession, SavingThePagesConfigurationKeepsTheBackendAddress) {
  BackendApp b(apiBase());
  ShellOver shell(b.app->bindings());
  json config = shell.result("GetConfig");
  EXPECT_EQ(config["backendURL"], apiBase());
  // Removing the key imitates the page's copy, and the theme change makes it a real edit. The
  // address must then survive both in the running App and in the file on disk.
  config.erase("backendURL");
  config["theme"] = "light";
  // The explicit json::array keeps the configuration as one argument inside a list. Braces around
  // a single json value may be taken as a plain copy by some compilers, which would send the
  // object itself.
  shell.result("UpdateConfig", json::array({config}));
  EXPECT_EQ(shell.result("GetConfig")["backendURL"], apiBase());
  EXPECT_NE(readFile(b.dir.path() / "config.json").find(apiBase()), std::string::npos);
}

TEST(BackendSessionOffline, WithoutABackendEverythingFailsAtOnce) {
  BackendApp b("");
  ShellOver shell(b.app->bindings());
  EXPECT_EQ(shell.result("IsBackendConfigured"), false);
  EXPECT_EQ(shell.error("Login", {"a@b.c", "pw"}),
            "[BACKEND_NOT_CONFIGURED] 未配置后端服务地址，当前以本地用户身份使用");
  EXPECT_EQ(shell.error("CreateWechatQR"), "[BACKEND_NOT_CONFIGURED] 未配置后端服务地址，当前以本地用户身份使用");
  // The probe gives the bare text, while Login and CreateWechatQR put the code in brackets before
  // it. ValidateSession below returns the code in its result instead of failing.
  EXPECT_EQ(shell.error("PingBackendServer"), "未配置后端服务地址，当前以本地用户身份使用");
  EXPECT_EQ(shell.result("ValidateSession", {"t"})["code"], "BACKEND_NOT_CONFIGURED");
  EXPECT_NE(shell.error("SwitchToRemoteServiceWithRefresh", {"t", ""}).find("微信登录态验证失败"), std::string::npos);
  EXPECT_FALSE(shell.error("GetRemoteASRProviders").empty());
  EXPECT_NE(b.everythingLogged().find("[Auth] No backend configured: running as the local user"), std::string::npos);
}

TEST_F(BackendSession, TheMonitorsReportsBecomeEvents) {
  BackendApp b(apiBase(), 100ms);
  ShellOver shell(b.app->bindings());
  AuthTokens t = freshTokens();
  shell.result("SwitchToRemoteServiceWithRefresh", {t.AccessToken, t.RefreshToken});

  // A renewal by the monitor: new tokens in the session, the cloud client and the event.
  server->control({{"expire", t.AccessToken}});
  // The access token alone was expired, so the monitor can still renew with the refresh token. It
  // works on its own schedule, hence the wait.
  ASSERT_TRUE(eventually([&] { return !b.shell.eventsNamed("connection:tokenRefreshed").empty(); }));
  json renewed = b.shell.eventsNamed("connection:tokenRefreshed").at(0).payload;
  EXPECT_NE(renewed["accessToken"], t.AccessToken);
  // These reads follow the event without another wait, so the App must store the new tokens and
  // pass them to the cloud client before it sends the event.
  EXPECT_EQ(b.lastRemoteToken(), renewed["accessToken"]);
  EXPECT_EQ(b.lastRefreshToken(), renewed["refreshToken"]);
  EXPECT_EQ(std::dynamic_pointer_cast<DisabledRemoteAIService>(b.app->projectManager->GetAIService())->Token(),
            renewed["accessToken"]);

  // A disabled account cannot be helped by a renewal, so this time the monitor's report ends in a
  // forced logout with the backend's reason.
  server->control({{"disable", "u-1"}});
  ASSERT_TRUE(eventually([&] { return !b.shell.eventsNamed("connection:forceLogout").empty(); }));
  EXPECT_EQ(b.shell.eventsNamed("connection:forceLogout").at(0).payload,
            json({{"reason", "ACCOUNT_DISABLED"}, {"message", "账号已被禁用，请联系客服"}}));

  // Tokens travel in the event and in calls, but never into a log.
  const std::string logged = b.everythingLogged();
  for (const std::string& secret : {t.AccessToken, t.RefreshToken, renewed["accessToken"].get<std::string>(),
                                    renewed["refreshToken"].get<std::string>()}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << "a token reached the log";
  }
  // The error text goes back to the page and may be shown or logged there, so it must not repeat
  // the token that was passed in.
  EXPECT_EQ(shell.error("GetUserProfile", {"at-not-valid-secret"}).find("at-not-valid-secret"), std::string::npos);
}

// Two pages restoring at once: each switch is one step, and exactly one monitor is left running.
TEST_F(BackendSession, OverlappingSwitchesLeaveOneMonitor) {
  BackendApp b(apiBase(), 100ms);
  AuthTokens first = freshTokens();
  AuthTokens second = freshTokens();
  // Either switch may win a round, so the race is run three times. get() rethrows whatever a
  // switch threw, which makes a failed switch fail the test.
  for (int round = 0; round < 3; ++round) {
    auto a = std::async(std::launch::async,
                        [&] { b.app->SwitchToRemoteServiceWithRefresh(first.AccessToken, first.RefreshToken); });
    auto c = std::async(std::launch::async,
                        [&] { b.app->SwitchToRemoteServiceWithRefresh(second.AccessToken, second.RefreshToken); });
    a.get();
    c.get();
  }
  const std::string survivor = b.lastRemoteToken();
  const std::string replaced = survivor == first.AccessToken ? second.AccessToken : first.AccessToken;
  // Gives a check already under way time to finish, so that it is not counted against a monitor
  // that has been stopped.
  std::this_thread::sleep_for(200ms);
  const int replacedBefore = heartbeatsWith(replaced);
  const int survivorBefore = heartbeatsWith(survivor);
  // At one check per 100ms, one monitor adds about 8 heartbeats in 800ms and two would add about
  // 16. The bounds accept 4 to 13, which leaves room for a slow machine. The upper bound also
  // catches a monitor left from an earlier round with the surviving token, which the replaced
  // token's count cannot show.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(heartbeatsWith(replaced), replacedBefore) << "a replaced monitor still checks";
  EXPECT_GT(heartbeatsWith(survivor), survivorBefore + 3);
  EXPECT_LT(heartbeatsWith(survivor), survivorBefore + 14) << "more than one monitor checks the session";

  b.app->SwitchToLocalService();
  std::this_thread::sleep_for(200ms);
  const int after = heartbeatsWith(survivor);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(heartbeatsWith(survivor), after) << "a monitor outlived the session";
}

// A renewal that lands after the session ended must not bring its tokens back.
TEST_F(BackendSession, ALateRenewalCachesNoToken) {
  BackendApp b(apiBase(), 100ms);
  AuthTokens t = freshTokens();
  b.app->SwitchToRemoteServiceWithRefresh(t.AccessToken, t.RefreshToken);
  // The generation is read while the session is live, because the reports sent by hand at the end
  // must carry the number of a monitor that really ran. The lambda releases the lock before the
  // test goes on.
  const std::uint64_t ended = [&] {
    std::lock_guard lock(b.app->sessionMu);
    return b.app->connectionMonitorGeneration;
  }();

  // The monitor's renewal is slow; the user signs out while it runs.
  server->control({{"set", {{"delays", {{"/auth/refresh", 1.0}}}}}});
  server->control({{"expire", t.AccessToken}});
  ASSERT_TRUE(eventually([&] { return !server->requestsTo("/api/v1/auth/heartbeat").empty(); }));
  // Three check intervals are enough to meet the expired token and start the renewal. If it starts
  // at about 100ms, its one-second delay runs to about 1,100ms, so signing out at 300ms falls in
  // the middle. The 1,500ms wait after that lasts until about 1,800ms, past the renewal's end.
  std::this_thread::sleep_for(300ms);
  b.app->SwitchToLocalService();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(b.lastRemoteToken(), "");
  EXPECT_EQ(b.lastRefreshToken(), "");
  EXPECT_TRUE(b.shell.eventsNamed("connection:tokenRefreshed").empty());

  // However late it comes, a report of an ended monitor changes nothing.
  b.app->handleMonitorTokens(ended, "at-late", "rt-late");
  b.app->handleMonitorForceLogout(ended, "TOKEN_EXPIRED", "登录已失效，请重新登录");
  b.app->handleMonitorStatus(ended, "warning", "NETWORK_ERROR", "网络连接不稳定");
  EXPECT_EQ(b.lastRemoteToken(), "");
  EXPECT_TRUE(b.shell.eventsNamed("connection:tokenRefreshed").empty());
  EXPECT_TRUE(b.shell.eventsNamed("connection:forceLogout").empty());
  EXPECT_TRUE(b.shell.eventsNamed("connection:status").empty());
  EXPECT_FALSE(b.cloudClientInstalled());
}

TEST_F(BackendSession, TokensAreKeptOnlyInProtectedForm) {
  BackendApp b(apiBase());
  ShellOver shell(b.app->bindings());
  const std::string sealed = shell.result("ProtectSessionSecret", {"accessToken", "at-keep-me-secret"});
  EXPECT_EQ(sealed.rfind("v1:", 0), 0u);
  // Searches for a fragment and not the whole secret, so a partly readable form would be noticed
  // too.
  EXPECT_EQ(sealed.find("keep-me"), std::string::npos);
  EXPECT_EQ(shell.result("UnprotectSessionSecret", {"accessToken", sealed}), "at-keep-me-secret");
  EXPECT_TRUE(fs::exists(b.dir.path() / "xdg" / "tarvio-ai" / "session.key"));
  // The name is bound into the sealed value: what was sealed as accessToken does not open as
  // refreshToken, so stored values cannot be swapped. A plain value is refused as well, not handed
  // back unchanged.
  EXPECT_EQ(shell.error("UnprotectSessionSecret", {"refreshToken", sealed}), "session secret cannot be opened");
  EXPECT_EQ(shell.error("UnprotectSessionSecret", {"accessToken", "at-keep-me-secret"}),
            "session secret cannot be opened");
  // Without the key file the sealed value stays shut even in the App that sealed it, so the App
  // must not fall back on a copy of the key in memory. The message is the same for each cause.
  fs::remove(b.dir.path() / "xdg" / "tarvio-ai" / "session.key");
  EXPECT_EQ(shell.error("UnprotectSessionSecret", {"accessToken", sealed}), "session secret cannot be opened");
  EXPECT_EQ(b.everythingLogged().find("keep-me"), std::string::npos);
}

}  // namespace
