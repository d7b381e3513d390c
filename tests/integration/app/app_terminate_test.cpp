// The program under the HTTP shell ends on SIGTERM when no page is there to ask.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/local_app_fixture.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AppTerminate, TheHttpShellWithNoPageEndsOnSigterm) {
  TempDir home;
  fs::create_directories(home / "work");
  writeFile(home / "work" / "config.json",
            nlohmann::json{{"serverPort", freeLoopbackPort()}, {"digitalHumanPort", freeLoopbackPort()}}.dump());
  ProcessOptions o;
  o.argv = {TARVIO_EXE};
  o.workingDir = home / "work";
  o.setEnv = {{"HOME", home.path().string()},
              {"XDG_CONFIG_HOME", (home / "config").string()},
              {"XDG_CACHE_HOME", (home / "cache").string()},
              {"TARVIO_SHELL", "http"},
              {"TARVIO_HTTP_PORT", "0"},
              {"TARVIO_HTTP_TOKEN", "00112233445566778899aabbccddeeff"},
              {"TARVIO_INSTANCE_SUFFIX", "terminate-" + home.path().filename().string()}};
  o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.stdoutFile = home / "out.log";
  o.stderrFile = home / "out.log";
  o.dieWithParent = false;
  Process program(std::move(o));
  ASSERT_TRUE(eventually([&] {
    return readFile(home / "out.log").find("TARVIO_HTTP_URL=") != std::string::npos || !program.running();
  })) << readFile(home / "out.log");
  ASSERT_TRUE(program.running()) << readFile(home / "out.log");

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return !program.running(); }, 60s)) << readFile(home / "out.log");
  const ProcessResult r = program.wait();
  EXPECT_EQ(r.exitCode, 0) << readFile(home / "out.log");
}
