// Start, readiness and stop of the two local servers through the App's bound methods, with the
// stand-ins installed as the application's own server programs.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/ai_server_manager.h"
#include "ai/local_service_stop.h"
#include "app/app.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "support/local_app_fixture.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The texts come in the order eventsNamed returns them. at() throws when a payload has no
// "status", so a malformed event fails the test instead of dropping out of the compared list.
std::vector<std::string> statuses(ClosingShell& shell, const std::string& event) {
  std::vector<std::string> out;
  for (const auto& e : shell.eventsNamed(event)) out.push_back(e.payload.at("status").get<std::string>());
  return out;
}

// Turns the exception of a bound call into its text. The argument list is an empty array, so this
// suits methods called without parameters. If nothing is thrown, the final return gives a text
// that no test here expects, and the comparison fails.
std::string callError(App& app, const std::string& method) {
  try {
    app.bindings().call(method, json::array());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(LocalServers, AIServerLaunchReadinessAndStopThroughTheAPI) {
  // The same port goes to the fixture and to the installed program. With two different ports the
  // App would probe one address while the server listened on another.
  const int port = freeLoopbackPort();
  LocalAppFixture f(port, freeLoopbackPort());
  f.installAIServer(port);

  EXPECT_EQ(f.app->bindings().call("LaunchAIServer", json::array()), json(true));
  // There is no wait here: both events must have been sent by the time LaunchAIServer returns.
  EXPECT_EQ(statuses(f.shell, "aiserver:status"), (std::vector<std::string>{"starting", "ready"}));
  auto manager = f.app->getAIServerManager();
  ASSERT_TRUE(manager);
  // This shared pointer is kept because the manager drops its own during the stop. Without the
  // copy the test could not ask afterwards whether the process had ended.
  std::shared_ptr<Process> process = manager->GetProcess();
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->running());
  EXPECT_EQ(manager->GetStartInfo().first, (f.appDir() / "ai-server").string());
  // The server's output goes to the log folder.
  bool logged = false;
  // rfind(prefix, 0) == 0 is a "starts with" test, so whatever follows the prefix in the log name
  // does not matter.
  for (const auto& e : std::filesystem::directory_iterator(f.dir / "logs")) {
    logged = logged || e.path().filename().string().rfind("server_process_", 0) == 0;
  }
  EXPECT_TRUE(logged);

  // A second launch finds it ready and sends no event.
  EXPECT_EQ(f.app->bindings().call("LaunchAIServer", json::array()), json(true));
  // The count covers the whole test, so 2 means the "starting" and "ready" of the first launch and
  // nothing from the second.
  EXPECT_EQ(statuses(f.shell, "aiserver:status").size(), 2u);
  EXPECT_NE(f.appLog().find("[AIServer] Already running, no need to launch"), std::string::npos);

  EXPECT_EQ(f.app->bindings().call("StopAIServerProcess", json::array()), json("ai-server 已停止"));
  // A stop that was asked for is also announced with the status "error"; there is no separate
  // status for it in these tests.
  EXPECT_EQ(statuses(f.shell, "aiserver:status").back(), "error");
  EXPECT_FALSE(process->running()) << "the server exited on the stop request";
  EXPECT_FALSE(manager->GetProcess());
  // The recorded request and the log line below together show that the server ended through its
  // API. A process that is merely gone could also have been ended by a signal.
  bool stopRequested = false;
  for (const auto& r : f.aiRequests()) stopRequested = stopRequested || r["path"] == "/api/stop";
  EXPECT_TRUE(stopRequested);
  EXPECT_NE(f.appLog().find("[AIServerManager] Graceful stop via API: "), std::string::npos);
}

TEST(LocalServers, CrashedAIServerIsStartedAgainAtOnce) {
  const int port = freeLoopbackPort();
  LocalAppFixture f(port, freeLoopbackPort());
  f.installAIServer(port);
  ASSERT_EQ(f.app->bindings().call("LaunchAIServer", json::array()), json(true));
  auto manager = f.app->getAIServerManager();
  std::shared_ptr<Process> first = manager->GetProcess();
  ASSERT_TRUE(first);
  // killGroup stands for the crash, and the wait after it matters: a launch made before the exit
  // is complete could still see a live process and take another path.
  first->killGroup();
  ASSERT_TRUE(waitProcessExit(*first, 5000ms));

  EXPECT_EQ(f.app->bindings().call("LaunchAIServer", json::array()), json(true));
  EXPECT_NE(f.appLog().find("has exited; starting a new one"), std::string::npos);
  std::shared_ptr<Process> second = manager->GetProcess();
  ASSERT_TRUE(second);
  // This compares the two pointers. As first still owns the old object, the new one cannot have
  // been given the same address, so different pointers do mean a different process.
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->running());
  EXPECT_EQ(f.appLog().find("[AIServer] Reusing an AI server process that is still starting"), std::string::npos);
}

TEST(LocalServers, FailedAPIStopInterruptsTheTrackedServer) {
  const int port = freeLoopbackPort();
  LocalAppFixture f(port, freeLoopbackPort());
  f.installAIServer(port);
  ASSERT_EQ(f.app->bindings().call("LaunchAIServer", json::array()), json(true));
  // The handle is taken before the stop, because the manager returns none once the stop has
  // succeeded.
  std::shared_ptr<Process> process = f.app->getAIServerManager()->GetProcess();
  // The reply is set after the launch, as it is addressed by URL to the server that now runs. A
  // 500 makes the API stop fail, which leaves the signal to the tracked process as the way to end
  // it.
  cannedReply("http://127.0.0.1:" + std::to_string(port), "POST", "/api/stop", 500, "{\"message\":\"busy\"}");

  // The caller gets the same success text as for a stop through the API; the difference shows in
  // the log line checked below.
  EXPECT_EQ(f.app->bindings().call("StopAIServerProcess", json::array()), json("ai-server 已停止"));
  EXPECT_FALSE(process->running());
  // The port is checked as well as the process, since a child of the tracked process could go on
  // listening after its parent has ended.
  EXPECT_FALSE(listening(port));
  EXPECT_NE(f.appLog().find("[AIServerManager] Stopping via signal (PID "), std::string::npos);
}

TEST(LocalServers, AIServerStopFailureWithoutAProcessIsReported) {
  auto server = Standin::localAI();
  LocalAppFixture f(server->port(), freeLoopbackPort());
  ScopedEnv key("SHARED_PROFILE_PATH", server->profilePath().string());
  // The server runs already: the launch adopts it and tracks no process.
  ASSERT_EQ(f.app->bindings().call("LaunchAIServer", json::array()), json(true));
  // This is the condition the test rests on: with no tracked process there is nothing to signal,
  // so a failed API stop has to reach the caller as an error.
  ASSERT_FALSE(f.app->getAIServerManager()->GetProcess());
  // Comparing with an earlier count keeps the check below independent of how many events the
  // adopting launch sends.
  const size_t eventsBefore = f.shell.eventsNamed("aiserver:status").size();

  server->canned("POST", "/api/stop", 500, "{\"message\":\"busy\"}");
  // The error text is the status code followed by the reply body as it was received, with the JSON
  // left unparsed.
  EXPECT_EQ(callError(*f.app, "StopAIServerProcess"), "HTTP 500: {\"message\":\"busy\"}");
  EXPECT_EQ(f.shell.eventsNamed("aiserver:status").size(), eventsBefore) << "no offline status for a running server";

  // Nothing listening: the server counts as stopped.
  server->clearCanned();
  EXPECT_EQ(f.app->bindings().call("StopAIServerProcess", json::array()), json("ai-server 已停止"));
  // Waiting for the exit makes the next stop meet a closed port. Without it that call could reach
  // a server which is still shutting down.
  ASSERT_TRUE(server->waitExit(5000ms));
  EXPECT_EQ(f.app->bindings().call("StopAIServerProcess", json::array()), json("ai-server 已停止"));
  EXPECT_EQ(statuses(f.shell, "aiserver:status").back(), "error");
}

TEST(LocalServers, LaunchesAreRefusedWhileAnInstallScriptHoldsTheLock) {
  LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
  // The port may differ from the fixture's, as the launch is refused before a program runs. The
  // installation still matters: without a program the launch could fail with the "not found" error
  // instead of the lock's message.
  f.installAIServer(freeLoopbackPort());
  // The returned callable gives the lock back. It is called at the end of the test, so the lock is
  // held during both launches.
  auto script = lockFileExclusive(f.appDir() / ".resource-install.lock");
  const std::string text = callError(*f.app, "LaunchAIServer");
  // Just the beginning is compared, as the message may continue after it. The next check compares
  // the full text, so both launches must give the same refusal.
  EXPECT_EQ(text.rfind("正在通过安装脚本安装环境和模型，请等待脚本完成后重新检测", 0), 0u) << text;
  EXPECT_EQ(callError(*f.app, "LaunchDigitalHumanServer"), text);
  EXPECT_TRUE(f.shell.eventsNamed("aiserver:status").empty());
  EXPECT_TRUE(f.shell.eventsNamed("dhserver:status").empty());
  // No manager exists at all, so the lock is checked before one is made. In the test for a missing
  // program the manager is already there when the launch fails.
  EXPECT_FALSE(f.app->getAIServerManager()) << "nothing was started";
  script();
}

TEST(LocalServers, DigitalHumanStartScriptIsEndedWithItsWholeGroup) {
  const int port = freeLoopbackPort();
  LocalAppFixture f(freeLoopbackPort(), port);
  f.writeProfile();
  f.installDigitalHuman(port, /*viaScript=*/true);

  EXPECT_EQ(f.app->bindings().call("LaunchDigitalHumanServer", json::array()), json(true));
  // Unlike the AI server's launch, this one is not expected to have announced "ready" on return,
  // so the test polls until both events are in.
  ASSERT_TRUE(eventually([&] { return statuses(f.shell, "dhserver:status").size() >= 2; }));
  EXPECT_EQ(statuses(f.shell, "dhserver:status"), (std::vector<std::string>{"starting", "ready"}));
  EXPECT_EQ(f.app->bindings().call("CheckLipSyncReady", json::array()), json(true));
  std::shared_ptr<Process> script;
  {
    // The mutex guards the field that the App changes from its side. The block ends before the
    // stop call, which has to clear this same field.
    std::lock_guard lock(f.app->digitalHumanProcessMu);
    script = f.app->digitalHumanProcess;
  }
  // A tracked process decides what a refused stop does: with one the App ends it and reports
  // success, without one the refusal is returned as an error.
  ASSERT_TRUE(script);

  // The service refuses the stop request: killing only the script would leave it listening.
  cannedReply("http://127.0.0.1:" + std::to_string(port), "POST", "/api/stop", 500, "{}");
  EXPECT_EQ(f.app->bindings().call("StopDigitalHumanServer", json::array()), json("数字人服务已停止"));
  EXPECT_EQ(statuses(f.shell, "dhserver:status").back(), "error");
  // The port tells whether the service itself is gone; the script's exit would not. It is polled
  // because the port may close a little after the kill.
  EXPECT_TRUE(eventually([&] { return !listening(port); }, 5000ms)) << "the service child survived its script";
  EXPECT_NE(f.appLog().find("[DHServer] StopService API failed: 停止数字人服务失败: HTTP 500 (will try process kill)"),
            std::string::npos);
  // The lock is declared after the fixture and is therefore released first, before the App is
  // destroyed.
  std::lock_guard lock(f.app->digitalHumanProcessMu);
  EXPECT_FALSE(f.app->digitalHumanProcess);
}

TEST(LocalServers, DigitalHumanProgramStopsThroughItsAPI) {
  const int port = freeLoopbackPort();
  LocalAppFixture f(freeLoopbackPort(), port);
  f.writeProfile();
  f.installDigitalHuman(port, /*viaScript=*/false);
  EXPECT_EQ(f.app->bindings().call("LaunchDigitalHumanServer", json::array()), json(true));
  // Waiting for "ready" first makes the second launch meet a running service, and keeps a late
  // event of the first launch from disturbing the count below.
  ASSERT_TRUE(eventually([&] { return statuses(f.shell, "dhserver:status").size() >= 2; }));
  // Already running: no new process, no event.
  EXPECT_EQ(f.app->bindings().call("LaunchDigitalHumanServer", json::array()), json(true));
  EXPECT_EQ(statuses(f.shell, "dhserver:status").size(), 2u);

  EXPECT_EQ(f.app->bindings().call("StopDigitalHumanServer", json::array()), json("数字人服务已停止"));
  EXPECT_FALSE(listening(port));
  bool stopped = false;
  // The status matters here: a refused request is recorded too, and the service could then have
  // been ended by the kill. A 200 shows that it accepted the stop.
  for (const auto& r : f.dhRequests()) stopped = stopped || (r["path"] == "/api/stop" && r["status"] == 200);
  EXPECT_TRUE(stopped);
}

TEST(LocalServers, DigitalHumanStopFailureWithoutAProcessIsReported) {
  auto ai = Standin::localAI();
  auto dh = Standin::digitalHuman(ai->profilePath());
  LocalAppFixture f(freeLoopbackPort(), dh->port());
  ScopedEnv key("SHARED_PROFILE_PATH", ai->profilePath().string());

  dh->canned("POST", "/api/stop", 500, "{}");
  // This message carries the status code without the reply body, whereas the AI server's stop
  // error quotes the body as well.
  EXPECT_EQ(callError(*f.app, "StopDigitalHumanServer"), "停止数字人服务失败: HTTP 500");
  EXPECT_TRUE(f.shell.eventsNamed("dhserver:status").empty()) << "the service still runs";

  // A service that is not running counts as stopped.
  dh->clearCanned();
  EXPECT_EQ(f.app->bindings().call("StopDigitalHumanServer", json::array()), json("数字人服务已停止"));
  ASSERT_TRUE(dh->waitExit(5000ms));
  EXPECT_EQ(f.app->bindings().call("StopDigitalHumanServer", json::array()), json("数字人服务已停止"));
  // Three stops give two events: the refused one sends none, the accepted one sends "error", and
  // the one that finds nothing listening sends "error" too.
  EXPECT_EQ(statuses(f.shell, "dhserver:status"), (std::vector<std::string>{"error", "error"}));
}

TEST(LocalServers, MissingDigitalHumanProgram) {
  LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
  // A missing digital human program gives just the error to the caller. A missing AI server
  // program also sends an "error" event, as the next test shows.
  EXPECT_EQ(callError(*f.app, "LaunchDigitalHumanServer"), "未找到数字人服务可执行文件");
  EXPECT_TRUE(f.shell.eventsNamed("dhserver:status").empty());
}

TEST(LocalServers, MissingAIServerProgramFailsAtOnce) {
  // Nothing installed and nothing listening: the launch ends at once instead of polling for minutes.
  LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
  EXPECT_EQ(callError(*f.app, "LaunchAIServer"), "未找到 AI 服务可执行文件");
  auto events = f.shell.eventsNamed("aiserver:status");
  // ASSERT is needed rather than EXPECT, because events[0] is read next and an empty list would
  // make that access invalid.
  ASSERT_EQ(events.size(), 1u) << "no \"starting\" status for a server that cannot start";
  EXPECT_EQ(events[0].payload, json::parse(R"({"status":"error","message":"未找到 AI 服务可执行文件"})"));
  EXPECT_NE(f.appLog().find("[AIServerManager] Binary not found in: "), std::string::npos);
  EXPECT_FALSE(f.app->getAIServerManager()->GetProcess());
}

TEST(LocalServers, ShutdownWaitsForEveryTargetAndJoinsTheFailures) {
  auto ai = Standin::localAI();
  auto dh = Standin::digitalHuman(ai->profilePath());
  ScopedEnv key("SHARED_PROFILE_PATH", ai->profilePath().string());
  const int nothing = freeLoopbackPort();

  // A server that was never started: two refused dials and no process give "stopped".
  std::vector<std::string> reports;
  // The callback appends to a shared vector, so it takes a lock in case reports arrive from
  // several threads at once.
  std::mutex mu;
  auto progress = [&](const std::string& name, const std::string& message) {
    std::lock_guard lock(mu);
    reports.push_back(name + "=" + message);
  };
  LocalServiceStopTiming timing;
  // With a resend after 300 ms and the 1500 ms deadline used below there is time for several stop
  // requests, which the check for at least two relies on.
  timing.interval = 100ms;
  timing.resendAfter = 300ms;
  // Waiting out the deadline would throw instead of reporting the service closed.
  StopLocalServices(Context().withTimeout(test::scaled(30s)),
                    {{"none", "http://127.0.0.1:" + std::to_string(nothing), nullptr}}, progress, timing);
  // A target gives one report when its check begins and one when it is closed. The list is read
  // without the lock, as the call has returned by then.
  EXPECT_EQ(reports, (std::vector<std::string>{"none=正在检查并关闭服务…", "none=服务已关闭"}));

  // 500 keeps the stop repeated until the deadline; 403 ends at once.
  ai->canned("POST", "/api/stop", 500, "{}");
  dh->canned("POST", "/api/stop", 403, "{}");
  try {
    StopLocalServices(Context().withTimeout(1500ms),
                      {{"视频翻译服务", ai->baseURL(), nullptr}, {"数字人对口型服务", dh->baseURL(), nullptr}},
                      progress, timing);
    // FAIL records the failure and returns from the test. It does not throw by default, so the
    // handler below cannot hide it.
    FAIL();
  } catch (const Error& e) {
    const std::string text = e.message();
    // Failures are joined by a newline in the order of the targets. The 403 target ends long
    // before the deadline, yet its text comes second because it was passed second.
    const std::size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    const std::string aiText = text.substr(0, newline);
    const std::string prefix =
        "视频翻译服务：等待服务退出超时或已取消，客户端未退出（context deadline exceeded；最近结果：";
    ASSERT_EQ(aiText.rfind(prefix, 0), 0u) << aiText;
    // The last result is the refused stop, unless the deadline cut a resend short on a loaded machine.
    const std::string last = aiText.substr(prefix.size());
    EXPECT_TRUE(last == "关闭请求返回 HTTP 500）" || last.find("context deadline exceeded") != std::string::npos)
        << aiText;
    EXPECT_EQ(text.substr(newline + 1), "数字人对口型服务：关闭请求鉴权失败（HTTP 403），请检查本地服务授权配置");
  }
  EXPECT_GE(ai->requestsTo("/api/stop").size(), 2u) << "the refused stop is sent again";
  // A refused authorisation is final: one request and no resend, although most of the 1500 ms were
  // still left.
  EXPECT_EQ(dh->requestsTo("/api/stop").size(), 1u);
  // The context has no timeout set here, so the error must come from the address with its
  // unsupported scheme and not from an expired deadline.
  EXPECT_THROW(waitLocalServiceStopped(
                   Context(), "ftp://x", [] { return true; }, nullptr),
               Error);
}

TEST(LocalServers, HardwareGateBlocksInstallsWithTheVerdict) {
  LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
  LocalHardwareEligibility verdict;
  verdict.Status = "unsupported";
  verdict.Reasons = {"系统内存 8.00 GB，最低要求 16 GB", "未检测到可用的 NVIDIA CUDA 显卡，请检查显卡及驱动"};
  verdict.Message = verdict.Reasons[0] + "；" + verdict.Reasons[1];
  verdict.RAMGB = 8;
  // The hook captures verdict by reference, so assigning a new verdict further down changes what
  // the App detects without installing the hook again.
  f.app->detectLocalHardwareEligibility = [&] { return verdict; };
  try {
    f.app->requireLocalInstallHardware();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "本地运行环境安装已阻止：" + verdict.Message);
  }
  auto blocked = f.shell.eventsNamed("resource:hardwareBlocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].payload["status"], "unsupported");
  EXPECT_EQ(blocked[0].payload["reasons"].size(), 2u);
  // The query returns the same verdict as data and does not throw, even though the machine is
  // unsupported.
  EXPECT_EQ(f.app->bindings().call("CheckHardwareCapable", json::array())["message"], verdict.Message);

  // The values are matched by position, so a change in the order of the struct's fields would
  // change what this verdict says.
  verdict = LocalHardwareEligibility{true, "eligible", "ok", {}, 32, 24, "RTX"};
  EXPECT_NO_THROW(f.app->requireLocalInstallHardware());
  // The count is still the one event from the refused install, so neither the query above nor the
  // accepted check has added another.
  EXPECT_EQ(f.shell.eventsNamed("resource:hardwareBlocked").size(), 1u) << "a capable machine emits nothing";
  EXPECT_EQ(f.app->bindings().call("CheckHardwareCapable", json::array())["has_cuda"], true);
}

TEST(LocalServers, ManagerReadinessProbe) {
  auto server = Standin::localAI();
  ScopedEnv key("SHARED_PROFILE_PATH", server->profilePath().string());
  AIServerManager manager(server->baseURL(), nullptr);
  EXPECT_TRUE(manager.IsReady());
  server->canned("GET", "/api/ready", 200, "ok");
  EXPECT_TRUE(manager.IsReady()) << "a reply that is not JSON counts as ready";
  server->canned("GET", "/api/ready", 200, R"({"ready":false})");
  EXPECT_FALSE(manager.IsReady());
  // A 503 is reported by an exception and not by false. False is the answer of a server that
  // replied properly but said it is not ready.
  server->canned("GET", "/api/ready", 503, "starting");
  try {
    manager.IsReady();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "HTTP 503: starting");
  }
  // PollReady turns the same 503 into a failed attempt: after two tries 10 ms apart it returns
  // false and lets no exception out.
  EXPECT_FALSE(manager.PollReady(2, 10ms));
  AIServerManager defaults("", nullptr);
  EXPECT_EQ(defaults.BaseURL(), "http://localhost:11223");
}

}  // namespace
