// The close protocol: question, confirmation, the parallel stop of both local services, and the
// window's quit, with the stand-ins as the running services.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_lifecycle.h"
#include "support/local_app_fixture.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

json lastView(ClosingShell& shell) {
  auto events = shell.eventsNamed("app:close-state");
  return events.empty() ? json() : events.back().payload;
}

size_t viewCount(ClosingShell& shell) { return shell.eventsNamed("app:close-state").size(); }

// Both services running (started outside the application) and the App pointed at them.
struct Running {
  std::unique_ptr<Standin> ai = Standin::localAI();
  std::unique_ptr<Standin> dh = Standin::digitalHuman(ai->profilePath());
  LocalAppFixture f{ai->port(), dh->port()};
  ScopedEnv key{"SHARED_PROFILE_PATH", ai->profilePath().string()};
};

TEST(AppClose, ConfirmStopsBothServicesThenQuits) {
  Running r;
  ClosingShell& shell = r.f.shell;
  // The window shell's quit takes both launch mutexes (as a final stop would): it must not run
  // while the close still holds them.
  shell.duringQuit = [&] {
    std::lock_guard a(r.f.app->aiServerStartMu);
    std::lock_guard b(r.f.app->digitalHumanProcessMu);
  };
  // Emitting asks the close state back: closeMu must not be held while an event is emitted.
  shell.duringEmit = [&](const std::string& name) {
    if (name == "app:close-state") r.f.app->lifecycle->isClosing();
  };
  EXPECT_TRUE(r.f.app->beforeClose());
  json view = lastView(shell);
  EXPECT_EQ(
      view.dump(),
      R"({"deadlineMs":15000,"elapsedMs":0,"error":"","phase":"confirm","requestId":1,"revision":1,"services":{}})")
      << "the fixture shortens the 120 s limit to 15 s";
  EXPECT_TRUE(r.f.app->beforeClose()) << "a second attempt re-sends the same view";
  EXPECT_EQ(lastView(shell), view);

  shell.fire("app:close-response", json::array({1.0, "confirm"}));
  EXPECT_TRUE(r.f.app->lifecycle->isClosing());
  ASSERT_TRUE(eventually([&] { return shell.closed.load() == 1; }, 15000ms)) << lastView(shell).dump();
  EXPECT_EQ(shell.quits.load(), 1);
  json done = lastView(shell);
  EXPECT_EQ(done["phase"], "stopping");
  EXPECT_EQ(done["services"].dump(), R"({"数字人对口型服务":"服务已关闭","视频翻译服务":"服务已关闭"})");
  EXPECT_TRUE(r.ai->waitExit(5000ms));
  EXPECT_TRUE(r.dh->waitExit(5000ms));
  EXPECT_EQ(r.ai->requestsTo("/api/stop").size(), 1u);
  EXPECT_EQ(r.dh->requestsTo("/api/stop").size(), 1u);
  EXPECT_FALSE(r.f.app->beforeClose()) << "the close is allowed now";

  // A launch after the confirmed close is refused.
  try {
    r.f.app->bindings().call("LaunchAIServer", json::array());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "正在关闭客户端，不能启动视频翻译服务");
  }
  try {
    r.f.app->bindings().call("LaunchDigitalHumanServer", json::array());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "正在关闭客户端，不能启动数字人对口型服务");
  }

  // The final stop does not stop them a second time.
  r.f.app->shutdown();
  const std::string log = r.f.appLog();
  EXPECT_NE(log.find("[App] Close confirmed; waiting for both local services to stop"), std::string::npos);
  EXPECT_NE(log.find("[AppClose] Both local services stopped; closing window"), std::string::npos);
  EXPECT_EQ(log.find("[App] Sending graceful stop to ai-server..."), std::string::npos);
}

TEST(AppClose, CancelKeepsTheWindowAndANewAttemptAsksAgain) {
  LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
  ClosingShell& shell = f.shell;
  EXPECT_TRUE(f.app->beforeClose());
  shell.fire("app:close-response", json::array({1, "cancel"}));
  json view = lastView(shell);
  EXPECT_EQ(view["phase"], "idle");
  EXPECT_EQ(view["revision"], 2);
  EXPECT_EQ(view["requestId"], 1);
  EXPECT_FALSE(f.app->lifecycle->isClosing());
  EXPECT_EQ(shell.quits.load(), 0);

  EXPECT_TRUE(f.app->beforeClose());
  view = lastView(shell);
  EXPECT_EQ(view["requestId"], 2);
  EXPECT_EQ(view["phase"], "confirm");
  EXPECT_EQ(view["revision"], 3);

  // app:close-sync re-sends the current view.
  const size_t before = viewCount(shell);
  shell.fire("app:close-sync", json::array());
  EXPECT_EQ(viewCount(shell), before + 1);
  EXPECT_EQ(lastView(shell), view);
}

TEST(AppClose, MalformedAndStaleResponsesChangeNothing) {
  LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
  ClosingShell& shell = f.shell;
  EXPECT_TRUE(f.app->beforeClose());
  EXPECT_TRUE(f.app->beforeClose());
  shell.fire("app:close-response", json::array({1, "cancel"}));
  EXPECT_TRUE(f.app->beforeClose());  // request 2 is open
  const json open = lastView(shell);
  ASSERT_EQ(open["requestId"], 2);

  // Dropped silently: no view is sent.
  for (const json& bad : {json::array({"2", "confirm"}), json::array({2.5, "confirm"}), json::array({0, "confirm"}),
                          json::array({2, "confirm", "extra"}), json::array({2}), json::array({2, 1}),
                          json::array({-2, "confirm"}), json::array({9007199254740992.0, "confirm"}), json("x")}) {
    const size_t before = viewCount(shell);
    shell.fire("app:close-response", bad);
    EXPECT_EQ(viewCount(shell), before) << bad.dump();
  }
  // Answered with the unchanged view: an old id, or an unknown action.
  for (const json& stale : {json::array({1, "confirm"}), json::array({2, "later"})}) {
    shell.fire("app:close-response", stale);
    EXPECT_EQ(lastView(shell), open) << stale.dump();
  }
  EXPECT_FALSE(f.app->lifecycle->isClosing());
}

TEST(AppClose, AFailedStopLeavesTheWindowOpenWithTheError) {
  Running r;
  ClosingShell& shell = r.f.shell;
  r.dh->canned("POST", "/api/stop", 403, "{}");
  EXPECT_TRUE(r.f.app->beforeClose());
  shell.fire("app:close-response", json::array({1, "confirm"}));
  // "cancel" while stopping is ignored.
  shell.fire("app:close-response", json::array({1, "cancel"}));
  ASSERT_TRUE(eventually([&] { return lastView(shell)["phase"] == "failed"; }, 15000ms)) << lastView(shell).dump();
  json failed = lastView(shell);
  EXPECT_EQ(failed["error"], "数字人对口型服务：关闭请求鉴权失败（HTTP 403），请检查本地服务授权配置");
  EXPECT_EQ(failed["services"]["数字人对口型服务"], "关闭未完成，请检查服务日志");
  EXPECT_EQ(failed["services"]["视频翻译服务"], "服务已关闭");
  EXPECT_EQ(shell.quits.load(), 0);
  EXPECT_FALSE(r.f.app->lifecycle->isClosing());
  EXPECT_NE(r.f.appLog().find("[AppClose] Client remains open: 数字人对口型服务：关闭请求鉴权失败"), std::string::npos);

  // Cancel keeps the error; a new attempt starts a new request without it.
  shell.fire("app:close-response", json::array({1, "cancel"}));
  EXPECT_EQ(lastView(shell)["phase"], "idle");
  EXPECT_EQ(lastView(shell)["error"], failed["error"]);
  EXPECT_TRUE(r.f.app->beforeClose());
  EXPECT_EQ(lastView(shell)["requestId"], 2);
  EXPECT_EQ(lastView(shell)["error"], "");
  EXPECT_EQ(lastView(shell)["services"], json::object());
}

TEST(AppClose, StopPastTheDeadlineFails) {
  Running r;
  r.f.app->localServerTimings.closeDeadline = 1500ms;
  r.ai->canned("POST", "/api/stop", 500, "{}");
  EXPECT_TRUE(r.f.app->beforeClose());
  r.f.shell.fire("app:close-response", json::array({1, "confirm"}));
  ASSERT_TRUE(eventually([&] { return lastView(r.f.shell)["phase"] == "failed"; }, 15000ms));
  EXPECT_EQ(
      lastView(r.f.shell)["error"],
      "视频翻译服务：等待服务退出超时或已取消，客户端未退出（context deadline exceeded；最近结果：关闭请求返回 HTTP 500）");
  // While stopping, every view says how long the stop has run and how long it may run; the time
  // grows from view to view, and the report of the failure comes at the deadline.
  std::int64_t last = -1;
  for (const auto& e : r.f.shell.eventsNamed("app:close-state")) {
    const json& v = e.payload;
    EXPECT_EQ(v["deadlineMs"], 1500);
    if (v["phase"] != "stopping") {
      EXPECT_EQ(v["elapsedMs"], 0);
      continue;
    }
    EXPECT_GE(v["elapsedMs"].get<std::int64_t>(), last);
    last = v["elapsedMs"].get<std::int64_t>();
  }
  EXPECT_GE(last, 1400);
}

TEST(AppClose, QuitForUpdateBypassesTheQuestion) {
  LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
  EXPECT_TRUE(f.app->beforeClose());
  const size_t views = viewCount(f.shell);
  f.app->lifecycle->quitForUpdate();
  EXPECT_EQ(f.shell.closed.load(), 1) << "the quit passed the before-close hook";
  EXPECT_EQ(viewCount(f.shell), views);
  // The final stop still stops the services, since the close protocol did not.
  f.app->shutdown();
  EXPECT_NE(f.appLog().find("[App] Sending graceful stop to ai-server..."), std::string::npos);
}

}  // namespace

// A termination request from the system: with nobody to ask, or asked twice, or asked of a page
// that does not show the question, the close goes ahead as confirmed; a page that shows it decides.
TEST(AppClose, TerminationClosesUnlessAPageShowsTheQuestion) {
  struct Case {
    const char* name;
    bool page;
    bool pageShowsIt;
  } cases[] = {
      {"no page connected", false, false},
      {"a page that does not answer", true, false},
      {"a page that shows the question, then a second request", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
    ClosingShell& shell = f.shell;
    f.app->onTerminate(c.page);
    if (c.page) {
      json asked = lastView(shell);
      EXPECT_EQ(asked["phase"], "confirm");
      if (c.pageShowsIt) {
        shell.fire("app:close-seen", json::array({asked["requestId"]}));
        // The page decides: the answer wait passes without a close.
        std::this_thread::sleep_for(appLifecycle::kTerminateAnswerWait + 1s);
        EXPECT_EQ(shell.closed.load(), 0);
        EXPECT_EQ(lastView(shell)["phase"], "confirm");
        f.app->onTerminate(true);
      }
    }
    ASSERT_TRUE(eventually([&] { return shell.closed.load() == 1; }, 30000ms)) << lastView(shell).dump();
    EXPECT_EQ(lastView(shell)["phase"], "stopping");
    EXPECT_NE(f.appLog().find("[AppClose] Both local services stopped; closing window"), std::string::npos);
  }
}

// A close attempt (the window's close button, the HTTP shell's close request) with no page to ask:
// unless a page comes and shows the question, the close goes ahead as confirmed and the window
// quits, instead of waiting for an answer that nobody can give; also when it comes before the
// start-up hook has published the window (the HTTP shell serves from the moment it prints its
// address).
TEST(AppClose, ACloseWithNoPageGoesAheadUnlessAPageShowsTheQuestion) {
  struct Case {
    const char* name;
    bool pageComes;
    bool beforeStartup;
  };
  for (const Case& c : {Case{"no page comes", false, false}, Case{"a page comes and shows the question", true, false},
                        Case{"before start-up, no page comes", false, true}}) {
    SCOPED_TRACE(c.name);
    LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
    ClosingShell& shell = f.shell;
    shell.page = false;
    if (c.beforeStartup) f.app->ctx.store(nullptr);
    EXPECT_TRUE(f.app->beforeClose()) << "the window stays until the services are stopped";
    json asked = lastView(shell);
    EXPECT_EQ(asked["phase"], "confirm") << "the question waits for a page that may still come";
    EXPECT_TRUE(f.app->beforeClose()) << "a second attempt keeps the same question";
    if (c.pageComes) {
      shell.fire("app:close-seen", json::array({asked["requestId"]}));
      std::this_thread::sleep_for(appLifecycle::kTerminateAnswerWait + 1s);
      EXPECT_EQ(shell.closed.load(), 0);
      EXPECT_EQ(lastView(shell)["phase"], "confirm") << "the page decides";
      continue;
    }
    ASSERT_TRUE(eventually([&] { return shell.closed.load() == 1; }, 30000ms)) << f.appLog();
    EXPECT_EQ(lastView(shell)["phase"], "stopping");
    const std::string log = f.appLog();
    EXPECT_NE(log.find("[AppClose] No page showed the close question; closing without asking"), std::string::npos);
    EXPECT_NE(log.find("[AppClose] Both local services stopped; closing window"), std::string::npos);
    EXPECT_FALSE(f.app->beforeClose()) << "the close is allowed now";
  }
}
