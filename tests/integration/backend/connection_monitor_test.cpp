// The connection monitor on a short interval against the backend stand-in.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/connection_monitor.h"
#include "support/backend_standin_keys.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Every callback the monitor made, in arrival order.
struct Reports {
  // The strings depend on kind. A status report holds status, reason and message; a logout holds
  // reason and message; a tokens report holds the new access token and then the refresh token.
  // Unused ones stay empty.
  struct Report {
    std::string kind;  // status, logout, tokens
    std::string a, b, c;
    // The monitor's count at the moment of the callback, which tells at which failure a report was
    // made. Token reports leave it at 0.
    int failCount = 0;
  };
  // Guards all, which the monitor's callbacks fill while the test thread waits or copies.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Report> all;

  void add(Report r) {
    std::lock_guard lock(mu);
    all.push_back(std::move(r));
    cv.notify_all();
  }
  // n is the total since the test began, not the number still to come: waitFor(2) returns at once
  // if two reports are already there. It gives false when the scaled limit runs out.
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::scaled(limit), [&] { return all.size() >= n; });
  }
  // A copy, so the tests can look through it without the lock while reports may still arrive.
  std::vector<Report> snapshot() {
    std::lock_guard lock(mu);
    return all;
  }
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Standin::backend();
    auth = std::make_shared<AuthService>(server->baseURL() + "/api/v1", standinEncryption());
    tokens = auth->Login("user@example.com", "secret123").tokens;
  }
  // Callbacks are set before the monitor is handed out, so the check made at start can already
  // report. They capture the raw pointer because the unique_ptr is moved to the caller, while the
  // monitor itself stays at the same address.
  std::unique_ptr<ConnectionMonitor> newMonitor(std::chrono::milliseconds interval = 150ms) {
    auto m = std::make_unique<ConnectionMonitor>(auth, interval, 10, 3);
    ConnectionMonitor* raw = m.get();
    m->SetCallbacks(
        [this, raw](const std::string& s, const std::string& r, const std::string& msg) {
          reports.add({"status", s, r, msg, raw->FailCount()});
        },
        [this, raw](const std::string& r, const std::string& msg) {
          reports.add({"logout", r, msg, "", raw->FailCount()});
        },
        [this](const std::string& a, const std::string& r) {
          reports.add({"tokens", a, r, ""});
        });
    return m;
  }
  int heartbeatsWith(const std::string& token) {
    json counts = server->state()["heartbeats"];
    // A token that was never seen has no entry. Indexing it directly would insert a null, and
    // get<int> would throw on that.
    return counts.contains(token) ? counts[token].get<int>() : 0;
  }

  std::unique_ptr<Standin> server;
  std::shared_ptr<AuthService> auth;
  AuthTokens tokens;
  Reports reports;
};

TEST_F(MonitorTest, OneLoopPerMonitorAndStartingTwiceKeepsTheTokens) {
  auto m = newMonitor();
  EXPECT_EQ(m->GetStatus(), "disconnected");
  m->Start(tokens.AccessToken, tokens.RefreshToken);
  EXPECT_EQ(m->GetStatus(), "connected");
  // The second Start must change nothing: four more checks with the first token, none with this
  // one.
  m->Start("other-token", "");
  EXPECT_TRUE(eventually([&] { return heartbeatsWith(tokens.AccessToken) >= 4; }));
  EXPECT_EQ(heartbeatsWith("other-token"), 0);
  m->Stop();
  m->Stop();
  EXPECT_FALSE(m->IsRunning());
  // Lets a heartbeat already under way at Stop be counted before the number is taken. The 500ms
  // that follow span three 150ms intervals, enough for a loop still running to show itself.
  std::this_thread::sleep_for(200ms);
  const int after = heartbeatsWith(tokens.AccessToken);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(heartbeatsWith(tokens.AccessToken), after) << "a stopped monitor still checks";
  EXPECT_TRUE(reports.snapshot().empty()) << "successful checks while connected report nothing";
}

TEST_F(MonitorTest, AnExpiredTokenWithoutRefreshForcesLogout) {
  server->control({{"expire", "*"}});
  auto m = newMonitor();
  m->Start(tokens.AccessToken, "");
  ASSERT_TRUE(reports.waitFor(1));
  auto r = reports.snapshot().at(0);
  EXPECT_EQ(r.kind, "logout");
  EXPECT_EQ(r.a, "TOKEN_EXPIRED");
  EXPECT_EQ(r.b, "登录已失效，请重新登录");
  EXPECT_EQ(m->GetStatus(), "disconnected");
  EXPECT_TRUE(m->IsRunning()) << "the monitor only reports; its owner stops it";
  EXPECT_TRUE(server->requestsTo("/api/v1/auth/refresh").empty());
}

TEST_F(MonitorTest, ARefusedTokenIsRenewedQuietly) {
  auto m = newMonitor(10s);  // one check: the one at start
  m->Start("unknown-access-token", tokens.RefreshToken);
  ASSERT_TRUE(reports.waitFor(1));
  // Time for an unwanted second report to turn up before the count is checked.
  std::this_thread::sleep_for(300ms);
  auto all = reports.snapshot();
  ASSERT_EQ(all.size(), 1u) << "no status report when nothing changed";
  EXPECT_EQ(all[0].kind, "tokens");
  EXPECT_NE(all[0].a, tokens.AccessToken);
  EXPECT_FALSE(all[0].b.empty());
  // The next tick is 10s away, so this heartbeat can only come from the check that renewed the
  // token, which tries again with the new one straight away.
  EXPECT_EQ(heartbeatsWith(all[0].a), 1) << "the renewed token is checked once";
  EXPECT_EQ(m->GetStatus(), "connected");
  EXPECT_EQ(m->FailCount(), 0);
}

TEST_F(MonitorTest, NetworkFailuresWarnOnTheThirdAndRecoverOnce) {
  auto m = newMonitor();
  m->Start(tokens.AccessToken, tokens.RefreshToken);
  server->control({{"set", {{"drop", true}}}});
  // Waits one failure past the third, so the exact count of two reports below also proves that the
  // fourth failure added no second warning.
  ASSERT_TRUE(eventually([&] { return m->FailCount() >= 4; }));
  server->control({{"clear", true}});
  ASSERT_TRUE(reports.waitFor(2));
  // More than two 150ms intervals of successful checks, which must not repeat the recovery report.
  std::this_thread::sleep_for(400ms);
  auto all = reports.snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, "status");
  EXPECT_EQ(all[0].a, "warning");
  EXPECT_EQ(all[0].b, "NETWORK_ERROR");
  EXPECT_EQ(all[0].c, "网络连接不稳定");
  EXPECT_GE(all[0].failCount, 3) << "reported before the third failure";
  EXPECT_EQ(all[1].a, "connected");
  EXPECT_EQ(all[1].b, "");
  EXPECT_EQ(all[1].c, "连接已恢复");
  EXPECT_EQ(m->FailCount(), 0);
  EXPECT_FALSE(m->GetLastError());
}

TEST_F(MonitorTest, OtherErrorsCountAsUnknown) {
  // Set before Start, so the very first check already meets the 500.
  server->control({{"set", {{"heartbeat", {{"status", 500}, {"body", ""}, {"plain", true}}}}}});
  auto m = newMonitor();
  m->Start(tokens.AccessToken, tokens.RefreshToken);
  ASSERT_TRUE(reports.waitFor(1));
  auto r = reports.snapshot().at(0);
  EXPECT_EQ(r.a, "warning");
  EXPECT_EQ(r.b, "UNKNOWN");
  // An assertion, because the next line dereferences the result. The report's reason is UNKNOWN
  // while the stored error's code is UNKNOWN_ERROR.
  ASSERT_TRUE(m->GetLastError());
  EXPECT_EQ(m->GetLastError()->Code, "UNKNOWN_ERROR");
}

TEST_F(MonitorTest, ADisabledAccountIsReportedAtOnceWithoutRefresh) {
  server->control({{"disable", "u-1"}});
  auto m = newMonitor();
  m->Start(tokens.AccessToken, tokens.RefreshToken);
  ASSERT_TRUE(reports.waitFor(1));
  auto r = reports.snapshot().at(0);
  EXPECT_EQ(r.kind, "logout");
  EXPECT_EQ(r.a, "ACCOUNT_DISABLED");
  EXPECT_EQ(r.b, "账号已被禁用，请联系客服");
  // One failed check is enough here; this kind of refusal does not wait for a third failure as
  // network errors do.
  EXPECT_EQ(r.failCount, 1);
  EXPECT_TRUE(server->requestsTo("/api/v1/auth/refresh").empty());
}

TEST_F(MonitorTest, WithoutATokenNothingIsAsked) {
  auto m = newMonitor(50ms);
  HeartbeatResult r = m->CheckNow();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Code, "NO_TOKEN");
  EXPECT_EQ(r.error->Message, "未登录");
  EXPECT_EQ(m->GetStatus(), "disconnected");
  m->Start("", "");
  // Eight ticks of 50ms pass without a token: they send no heartbeat and do not count as failures.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(server->requestsTo("/api/v1/auth/heartbeat").empty());
  EXPECT_EQ(m->FailCount(), 0);
  // The loop was started without a token and is still running, so the new one needs no second
  // Start.
  m->UpdateToken(tokens.AccessToken);
  EXPECT_TRUE(eventually([&] { return heartbeatsWith(tokens.AccessToken) >= 1; }))
      << "the next tick uses the new token";
  EXPECT_TRUE(m->CheckNow().ok());
}

TEST_F(MonitorTest, DroppingAMonitorDoesNotWaitForTheBackend) {
  // The heartbeat outlasts the test's own bound: a drop that waited for it never returns.
  server->control({{"set", {{"delays", {{"/auth/heartbeat", 600}}}}}});
  auto m = newMonitor();
  m->Start(tokens.AccessToken, tokens.RefreshToken);
  std::this_thread::sleep_for(300ms);  // the first check is waiting on the slow heartbeat
  // Destroys the monitor while its check is still waiting for an answer. The callbacks use the raw
  // monitor pointer, so a late report would reach into a destroyed object.
  m.reset();
  EXPECT_TRUE(reports.snapshot().empty()) << "an abandoned check reports nothing";
}

}  // namespace
