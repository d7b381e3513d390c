// The two programs and the backend address: the browser-test build carries the stand-in's key and
// signs in through it; the shipped build keeps its own key, which the stand-in cannot open.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/local_app_fixture.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kToken = "00112233445566778899aabbccddeeff";

// One of the programs serving its interface over loopback, pointed at a backend by environment.
class Program {
 public:
  Program(const fs::path& exe, const std::string& backendURL) {
    // The program picks its own port and prints it: a port chosen here could be taken by another
    // test's server before the program binds it.
    fs::create_directories(home_.path() / "work");
    ProcessOptions o;
    o.argv = {exe.string()};
    o.workingDir = home_.path() / "work";
    o.setEnv = {{"HOME", home_.path().string()},
                {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                {"TARVIO_SHELL", "http"},
                {"TARVIO_HTTP_PORT", "0"},
                {"TARVIO_HTTP_TOKEN", kToken},
                {"TARVIO_INSTANCE_SUFFIX", "backend-" + home_.path().filename().string()}};
    if (!backendURL.empty()) o.setEnv["TARVIO_BACKEND_URL"] = backendURL;
    o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.stdoutFile = home_.path() / "stdout.log";
    o.stderrFile = home_.path() / "stderr.log";
    o.dieWithParent = false;
    process_ = std::make_unique<Process>(std::move(o));
    const std::string marker = "TARVIO_HTTP_URL=http://127.0.0.1:";
    std::string out;
    eventually([&] {
      out = readFile(home_.path() / "stdout.log");
      return out.find(marker) != std::string::npos || !process_->running();
    });
    const auto at = out.find(marker);
    if (at == std::string::npos) throw std::runtime_error("the program did not start: " + output());
    port_ = std::stoi(out.substr(at + marker.size()));
  }
  ~Program() {
    if (process_ && process_->running()) process_->killGroup();
    if (process_) process_->wait();
  }
  json call(const std::string& method, const json& args = json::array()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    auto r =
        c.Post("/__tarvio/call/" + method, {{"X-Tarvio-Token", kToken}, {"Host", "127.0.0.1:" + std::to_string(port_)}},
               args.dump(), "application/json");
    if (!r) throw std::runtime_error("no answer to " + method);
    return json::parse(r->body);
  }
  std::string output() const { return readFile(home_.path() / "stdout.log") + readFile(home_.path() / "stderr.log"); }

 private:
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST(BackendPrograms, TheTestBuildSignsInThroughTheStandinAndTheShippedBuildCannot) {
  auto server = Standin::backend();
  const std::string base = server->baseURL() + "/api/v1";
  const fs::path shipped = TARVIO_EXE;

  {
    Program p(shipped.parent_path() / "tarvio-ai-standin", base);
    json configured = p.call("IsBackendConfigured");
    ASSERT_TRUE(configured["ok"]) << configured.dump() << p.output();
    EXPECT_EQ(configured["result"], true);
    json login = p.call("Login", {"user@example.com", "secret123"});
    ASSERT_TRUE(login["ok"]) << login.dump();
    const std::string access = login["result"]["tokens"]["accessToken"];
    EXPECT_EQ(p.call("GetConnectionStatus")["result"], "connected");
    EXPECT_EQ(p.output().find(access), std::string::npos) << "a token reached the program's output";
    // The address came from the environment and was not written down.
    EXPECT_EQ(p.call("GetConfig")["result"].dump().find(base), std::string::npos);
  }
  {
    Program p(shipped, base);
    json login = p.call("Login", {"user@example.com", "secret123"});
    EXPECT_FALSE(login["ok"]);
    EXPECT_NE(login["error"].get<std::string>().find("stand-in refused"), std::string::npos) << login.dump();
  }
  {
    Program p(shipped, "");
    EXPECT_EQ(p.call("IsBackendConfigured")["result"], false);
  }
}

}  // namespace
