// Opening web addresses: the page learns whether a browser could be started, so it can show the
// address instead when none can.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/desktop_open.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;

namespace {

// A folder on PATH whose xdg-open runs `body` (after recording its arguments).
struct FakeOpener {
  explicit FakeOpener(const std::string& body) {
    const auto script = dir / "xdg-open";
    writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  }
  std::string args() const { return std::filesystem::exists(dir / "args") ? readFile(dir / "args") : ""; }
  TempDir dir;
  ScopedEnv path{"PATH", dir.path().string() + ":/usr/bin:/bin"};
};

// Runs the opener on a thread of its own and returns what it settled with, and after how long.
struct Opened {
  std::optional<std::string> failure;
  std::chrono::milliseconds after{};
};

Opened open(const std::string& url, std::chrono::milliseconds grace, std::stop_source& stop) {
  Opened out;
  const auto start = std::chrono::steady_clock::now();
  std::jthread t([&](std::stop_token) {
    openWebAddress(url, grace, stop.get_token(), [&](const std::string& failure) {
      EXPECT_FALSE(out.failure) << "settled twice";
      out.failure = failure;
      out.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      stop.request_stop();  // a still-running opener is let go as soon as the answer is known
    });
  });
  t.join();
  return out;
}

}  // namespace

TEST(OpenWebAddress, ReportsWhetherTheBrowserCouldBeOpened) {
  struct Case {
    const char* name;
    const char* script;
    const char* url;
    std::string failure;
  } cases[] = {
      {"opened", "exit 0", "https://docs.example.com/guide?a=1&b=2", ""},
      {"no browser", "echo 'xdg-open: no method available' >&2; exit 3", "https://x.example/",
       "xdg-open exited with status 3"},
      {"killed", "kill -KILL $$", "http://x.example/", "xdg-open ended by signal 9"},
  };
  for (const Case& c : cases) {
    FakeOpener opener(c.script);
    std::stop_source stop;
    Opened r = open(c.url, 3000ms, stop);
    ASSERT_TRUE(r.failure) << c.name;
    EXPECT_EQ(*r.failure, c.failure) << c.name;
    EXPECT_EQ(opener.args(), std::string(c.url) + "\n") << c.name << ": the address is one argument";
  }
}

TEST(OpenWebAddress, AnOpenerThatWaitsForTheBrowserCountsAsOpened) {
  FakeOpener opener("exec sleep 600");  // outlives the test: waiting for its exit never settles
  std::stop_source stop;
  Opened r = open("https://x.example/", 300ms, stop);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(*r.failure, "");
  EXPECT_GE(r.after, 300ms);
}

TEST(OpenWebAddress, RefusesWhatIsNotAWebAddressAndAMissingOpener) {
  FakeOpener opener("exit 0");
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/relative", ""}) {
    std::stop_source stop;
    Opened r = open(url, 1000ms, stop);
    ASSERT_TRUE(r.failure) << url;
    EXPECT_EQ(*r.failure, "only http and https addresses can be opened") << url;
  }
  EXPECT_EQ(opener.args(), "") << "nothing was started";

  TempDir empty;
  ScopedEnv path{"PATH", empty.path().string()};
  std::stop_source stop;
  Opened r = open("https://x.example/", 1000ms, stop);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->rfind("cannot start xdg-open: ", 0), 0u) << *r.failure;
}
