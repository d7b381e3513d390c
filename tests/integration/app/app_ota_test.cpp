// The automatic update pass and the update bindings of App against the backend stand-in: one pass
// per process, the application's own update handed to its installer with the start-up gate kept
// shut, the AI server looked at otherwise, and the gate raised on every other way out. Last, the
// real program: its Linux installer runs on after the program has quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_lifecycle.h"
#include "app/startup_gate.h"
#include "backend/backend_encryption.h"
#include "integration/resources/archive_fixtures.h"
#include "platform/process.h"
#include "resources/ota_service.h"
#include "support/backend_standin_app.h"
#include "support/backend_standin_suite.h"
#include "support/local_app_fixture.h"
#include "support/recording_shell.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// An App against the backend stand-in whose update pass gives up on a stalled download quickly.
class UpdateApp : public BackendStandinApp {
 public:
  // The base constructor has already built app, so the shorter times can be set here, before a
  // test asks for a pass.
  UpdateApp(const std::string& backendURL, bool capable) : BackendStandinApp(backendURL, capable) {
    app->otaTimings.stallTimeout = 2000ms;
    app->otaTimings.stopSettle = 5ms;
  }
  // A gate that does not exist yet counts as not raised, so a test can poll this from the start
  // without dereferencing null.
  bool gateRaised() { return app->startupOTADone && app->startupOTADone->raised(); }
  // Looks for a part of the message rather than the whole of it. An entry without a message reads
  // as empty text and so does not match.
  bool logged(const std::string& part) {
    for (const auto& e : shell.eventsNamed("debug:log")) {
      if (e.payload.value("message", "").find(part) != std::string::npos) return true;
    }
    return false;
  }
};

class AutomaticPass : public BackendStandinSuite {
 protected:
  // Drops the releases an earlier test posted, since the server outlives a single test. Its
  // request log is not reset here, which is why the tests compare counts taken before and after.
  void SetUp() override { post("/_standin/release", {{"clear", true}}); }

  std::string api() const { return server_->baseURL() + "/api/v1"; }
  // The name is registered with prefix() in front, and release() builds the same name from its pkg
  // argument. Both must therefore be given the same bare name, such as "setup.run".
  void package(const std::string& name, const fs::path& file) {
    post("/_standin/package", {{"name", prefix() + "-" + name}, {"path", file.string()}});
  }
  // Offers a package under its bare file name while pointing at the prefixed registration. Fields
  // in extra win over the defaults. Left out, extra is a JSON null, which update() would reject
  // with an exception, hence the is_object() test.
  void release(const std::string& component, const std::string& pkg, const std::string& version, json extra = {}) {
    json latest = {{"version", version}, {"buildNumber", 90}, {"fileName", pkg}, {"package", prefix() + "-" + pkg}};
    if (extra.is_object()) latest.update(extra);
    post("/_standin/release", {{"component", component}, {"latest", latest}});
  }
  // Counts only checks answered with 200, so one that was made to fail with 503 or 500 does not
  // show up here. The log runs on across tests, so callers compare with an earlier count.
  std::size_t checksFor(const std::string& component) {
    std::size_t n = 0;
    for (const auto& r : server_->requestsTo("/api/v1/release/check")) {
      if (r["query"].value("component", "") == component && r.value("status", 0) == 200) ++n;
    }
    return n;
  }
};

TEST_F(AutomaticPass, WithoutABackendTheGateOpensAtOnceAndNothingIsAsked) {
  const std::size_t before = server_->requests().size();
  UpdateApp u("", true);
  u.app->StartAutomaticOTAUpdate();
  // The expected log line needs this call to be refused even when the first pass is already over,
  // which can happen quickly with no backend to ask.
  u.app->StartAutomaticOTAUpdate();
  ASSERT_TRUE(eventually([&] { return u.gateRaised(); }));
  EXPECT_TRUE(u.logged("[OTA] Automatic startup update already running; duplicate request ignored"));
  EXPECT_TRUE(u.logged("No backend configured"));
  EXPECT_EQ(server_->requests().size(), before);
  // A check asked for by the user says why, still without a request.
  EXPECT_EQ(errorOf([&] { u.call("CheckOTAUpdate", {"app"}); }), "remoteServiceUrl 未配置");
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(AutomaticPass, TwoRequestsMakeOnePass) {
  const std::size_t appBefore = checksFor("app");
  UpdateApp u(api(), true);
  u.call("StartAutomaticOTAUpdate");
  u.call("StartAutomaticOTAUpdate");
  ASSERT_TRUE(eventually([&] { return u.gateRaised(); }));
  // Exactly one more check than before: the second request neither starts a pass of its own nor
  // queues one for later.
  EXPECT_EQ(checksFor("app"), appBefore + 1);
  EXPECT_TRUE(u.logged("[OTA] Automatic startup update already running; duplicate request ignored"));
  EXPECT_TRUE(u.logged("[OTA] Automatic startup update flow completed; releasing startup services"));
  const auto results = u.shell.eventsNamed("ota:checkResults");
  // One result event for each component, the application first. A second pass would have added to
  // these two.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].payload.contains("app"));
  EXPECT_TRUE(results[1].payload.contains("ai-server"));
}

TEST_F(AutomaticPass, ANewerApplicationIsHandedToItsInstallerAndTheGateStaysShut) {
  UpdateApp u(api(), true);
  // The package is a real shell script whose only effect is this file, so the file's existence
  // proves that the download was executed and not merely stored.
  const fs::path marker = u.dir / "installed";
  writeFile(u.dir / "setup.run", "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
  package("setup.run", u.dir / "setup.run");
  release("app", "setup.run", "9.0.0");
  const std::size_t serverChecks = checksFor("ai-server");
  u.app->StartAutomaticOTAUpdate();
  // The quit is what ends this pass, so the test waits for it and not for the gate. The installer
  // is a process of its own and may write its marker later, so that is polled separately.
  ASSERT_TRUE(eventually([&] { return u.shell.quits.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); })) << "the installer did not run";
  // The next two expectations are about things that must not happen. The pause gives a late gate
  // or a late AI server check time to appear before they are tested.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(u.gateRaised());
  EXPECT_EQ(checksFor("ai-server"), serverChecks) << "the AI server is not looked at";
  EXPECT_TRUE(u.logged("[OTA] Automatic app installer launched; quitting current version"));
  std::vector<std::string> statuses;
  for (const auto& e : u.shell.eventsNamed("ota:progress")) statuses.push_back(e.payload["status"]);
  EXPECT_EQ(statuses.back(), "installing");
  // "ready" has to occur somewhere on the way, while "installing" must be the last status
  // reported.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "ready"), statuses.end());
}

TEST_F(AutomaticPass, AFailedApplicationCheckStillLooksAtTheAIServer) {
  // The status and the body come back joined in the logged reason, as "HTTP 503: busy".
  post("/_standin/release", {{"component", "app"}, {"status", 503}, {"body", "busy"}});
  const std::size_t before = checksFor("ai-server");
  UpdateApp u(api(), true);
  u.app->StartAutomaticOTAUpdate();
  ASSERT_TRUE(eventually([&] { return u.gateRaised(); }));
  EXPECT_EQ(checksFor("ai-server"), before + 1);
  EXPECT_TRUE(u.logged("[OTA] Automatic app update check failed: HTTP 503: busy"));
  EXPECT_EQ(u.shell.quits.load(), 0);
}

TEST_F(AutomaticPass, AFailedApplicationDownloadEndsThePass) {
  // Posted directly because release() would name a registered package, and here the address must
  // lead to a 404. The download fails on that status, so the digest never decides the outcome.
  post("/_standin/release", {{"component", "app"},
                             {"latest",
                              {{"version", "9.0.0"},
                               {"fileName", "setup.run"},
                               {"sha256", std::string(64, 'a')},
                               {"downloadUrl", server_->baseURL() + "/packages/missing"}}}});
  const std::size_t before = checksFor("ai-server");
  UpdateApp u(api(), true);
  u.app->StartAutomaticOTAUpdate();
  ASSERT_TRUE(eventually([&] { return u.gateRaised(); }));
  // Unlike after a failed check, the AI server is not looked at once an application download has
  // failed, though the gate still opens.
  EXPECT_EQ(checksFor("ai-server"), before);
  EXPECT_TRUE(u.logged("[OTA] Automatic app update failed: 下载失败 HTTP 404"));
  EXPECT_EQ(u.shell.quits.load(), 0);
}

TEST_F(AutomaticPass, HardwareThatCannotRunTheAIServerSkipsIt) {
  const std::size_t before = checksFor("ai-server");
  // The false marks the hardware as not capable. The backend is configured, so the missing AI
  // server check comes from the hardware alone.
  UpdateApp u(api(), false);
  u.app->StartAutomaticOTAUpdate();
  ASSERT_TRUE(eventually([&] { return u.gateRaised(); }));
  EXPECT_EQ(checksFor("ai-server"), before);
  EXPECT_TRUE(u.logged("[Hardware] Skipping local service update: 本地运行环境安装已阻止：显存不足"));
  // The check of both leaves the AI server out without an error.
  const json all = u.call("CheckAllOTAUpdates");
  EXPECT_TRUE(all.contains("app"));
  EXPECT_FALSE(all.contains("ai-server"));
  // Naming the AI server outright gives the hardware reason as an error, for a check and for a
  // download alike.
  EXPECT_EQ(errorOf([&] { u.call("CheckOTAUpdate", {"ai-server"}); }), "本地运行环境安装已阻止：显存不足");
  EXPECT_EQ(errorOf([&] {
              u.call("StartOTADownload", {"ai-server", json::object()});
            }),
            "本地运行环境安装已阻止：显存不足");
}

TEST_F(AutomaticPass, ANewerAIServerIsInstalledAndTheGateOpens) {
  UpdateApp u(api(), true);
  TempDir t;
  const fs::path archive = makeArchive(t, Format::zip, {{"ai-server", 'f', "#!/bin/sh\necho v3\n"}}, "srv");
  package("srv.zip", archive);
  // The extra field is merged into the release, telling the installer that the package is a zip
  // archive.
  release("ai-server", "srv.zip", "3.0.0", {{"fileFormat", "zip"}});
  u.app->StartAutomaticOTAUpdate();
  ASSERT_TRUE(eventually([&] { return u.gateRaised(); }));
  EXPECT_TRUE(u.logged("[OTA] Automatic ai-server update installed successfully"));
  // Comparing the whole content shows that the file in the application folder is the one from the
  // archive.
  EXPECT_EQ(readFile(u.dir / "app" / "ai-server"), "#!/bin/sh\necho v3\n");
  EXPECT_EQ(u.call("GetAIServerVersion")["version"], "3.0.0");
}

TEST_F(AutomaticPass, TheBindings) {
  UpdateApp u(api(), true);
  // A cancel before anything else does not build the service.
  u.call("CancelOTADownload", {"app"});
  EXPECT_EQ(u.app->otaService, nullptr);
  const json version = u.call("GetAppVersion");
  EXPECT_EQ(version["component"], "app");
  EXPECT_EQ(version["platform"], "linux");
  EXPECT_EQ(version["arch"], "x64");
  // An empty first argument lets the description name the component, as the later calls with made
  // do. Here neither names one.
  EXPECT_EQ(errorOf([&] { u.call("StartOTADownload", {"", json::object()}); }), "component 不能为空");
  // Only the two components there are: a name of any other kind never reaches a file name.
  for (const char* other : {"../x", "x", "app/../ai-server"}) {
    EXPECT_EQ(errorOf([&] {
                u.call("StartOTADownload", {other, json::object()});
              }),
              std::string("未知的更新组件: \"") + other + "\"");
    EXPECT_FALSE(errorOf([&] { u.call("CancelOTADownload", {other}); }).empty()) << other;
  }

  post("/_standin/release", {{"component", "app"}, {"status", 500}, {"body", "down"}});
  EXPECT_EQ(errorOf([&] { u.call("CheckAllOTAUpdates"); }), "HTTP 500: down");
  EXPECT_EQ(u.call("GetAllOTAProgress")["app"]["status"], "failed");
  // The failed check marks only the application; the AI server keeps a status of its own.
  EXPECT_EQ(u.call("GetOTAProgress", {"ai-server"})["status"], "up-to-date");

  TempDir t;
  writeFile(t / "setup.run", "#!/bin/sh\n");
  package("setup.run", t / "setup.run");
  // Replaces the 500 answer posted above for the same component, so the next check succeeds.
  release("app", "setup.run", "9.1.0");
  // The page cannot describe a package of its own to be downloaded and installed: only the release
  // a check of this run offered goes, as offered.
  const std::string refusal = "请先检查更新，再下载检查到的新版本";
  // Version and file name agree with the posted release, yet this is refused, because the only
  // application check so far has failed and offered nothing.
  json made = {{"component", "app"},
               {"version", "9.1.0"},
               {"fileName", "setup.run"},
               {"downloadUrl", "http://127.0.0.1:1/setup.run"},
               {"sha256", std::string(64, '0')}};
  EXPECT_EQ(errorOf([&] { u.call("StartOTADownload", {"", made}); }), refusal);
  const json checked = u.call("CheckOTAUpdate", {""});
  ASSERT_TRUE(checked["hasUpdate"]);
  for (const char* key : {"downloadUrl", "sha256", "fileName"}) {
    // Each round starts from a fresh copy, so a single field differs at a time: "setup.run"
    // becomes "setup.runx", for example.
    json changed = checked["latest"];
    changed[key] = changed.value(key, std::string()) + "x";
    EXPECT_EQ(errorOf([&] { u.call("StartOTADownload", {"", changed}); }), refusal) << key;
  }
  std::error_code ec;
  // With the error code overload, a download folder that does not exist yet is simply an empty
  // range and does not throw. Any entry found means that a refused request still fetched
  // something.
  for (const auto& e : fs::directory_iterator(u.app->otaService->downloadDir(), ec)) {
    ADD_FAILURE() << "downloaded: " << e.path();
  }
  // The download runs on after the call has answered. It takes the release as the check gave it:
  // fields the page changed beside the package's name (its size here) are not what goes.
  json picked = checked["latest"];
  picked["fileSize"] = 1;
  u.call("StartOTADownload", {"", picked});
  ASSERT_TRUE(eventually([&] { return u.call("GetOTAProgress", {"app"})["status"] == "ready"; }));
  // Had the page's value been used, the total would follow the 1 set above and not the size from
  // the check.
  EXPECT_EQ(u.call("GetOTAProgress", {"app"})["total"], checked["latest"]["fileSize"]);
  const int quitsBefore = u.shell.quits.load();
  u.call("QuitForUpdate");
  EXPECT_EQ(u.shell.quits.load(), quitsBefore + 1);
}

// ---- the program itself ----

TEST_F(AutomaticPass, TheLinuxInstallerRunsOnAfterTheProgramHasQuit) {
  // Declared before the process object, so it is destroyed after it and the folder outlasts that
  // object.
  TempDir home;
  const fs::path appDir = home / "app";
  fs::create_directories(appDir);
  fs::create_directories(home / "work");
  const fs::path exe = appDir / "tarvio-ai-standin";
  // The link gives the program a folder of its own, where ota-cache is looked for at the end. A
  // hard link cannot cross file systems, so the temporary folder must share one with the build.
  fs::create_hard_link(fs::path(TARVIO_EXE).parent_path() / "tarvio-ai-standin", exe);
  const int port = freeLoopbackPort();
  ProcessOptions o;
  o.argv = {exe.string()};
  o.workingDir = home / "work";
  // Home, configuration and cache all point into the temporary folder, and the port makes the
  // instance suffix differ from that of another run.
  o.setEnv = {{"HOME", home.path().string()},
              {"XDG_CONFIG_HOME", (home / "config").string()},
              {"XDG_CACHE_HOME", (home / "cache").string()},
              {"TARVIO_SHELL", "http"},
              {"TARVIO_HTTP_PORT", std::to_string(port)},
              {"TARVIO_HTTP_TOKEN", "00112233445566778899aabbccddeeff"},
              {"TARVIO_INSTANCE_SUFFIX", "ota-" + std::to_string(port)},
              {"TARVIO_BACKEND_URL", api()}};
  o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.stdoutFile = home / "out.log";
  o.stderrFile = home / "out.log";
  o.dieWithParent = false;
  // Written before the process is created, because the program starts right there and its working
  // folder must already hold the configuration.
  writeFile(home / "work" / "config.json", json{{"serverPort", freeLoopbackPort()}}.dump());
  Process program(std::move(o));

  // The installer waits for the program to end before it "installs".
  const fs::path marker = home / "installed-after-quit";
  // The script needs the process id, so it can only be written once the program runs, and it must
  // be offered before the pass asks. Signal 0 delivers nothing and only tests whether the process
  // exists.
  writeFile(home / "setup.run", "#!/bin/sh\nwhile kill -0 " + std::to_string(program.pid()) +
                                    " 2>/dev/null; do sleep 0.05; done\necho done > '" + marker.string() + "'\n");
  package("setup.run", home / "setup.run");
  release("app", "setup.run", "9.9.0");

  // The start-up hook asks for the pass 5 s after start; the program then quits by itself.
  ASSERT_TRUE(eventually([&] { return !program.running(); }, 60s)) << readFile(home / "out.log");
  // An ended child keeps its process id until it is collected, and until then the script's loop
  // goes on. The marker is therefore awaited after this call.
  const ProcessResult r = program.wait();
  EXPECT_EQ(r.exitCode, 0) << readFile(home / "out.log");
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 10s)) << "the installer did not outlive the program";
  struct stat st {};
  // The cached name joins component, version and file name: "app", "9.9.0" and "setup.run" give
  // app-9.9.0-setup.run.
  ASSERT_EQ(::stat((appDir / "ota-cache" / "app-9.9.0-setup.run").c_str(), &st), 0);
  // 0100 is the owner's execute bit; the mask leaves the other permissions out of the comparison.
  EXPECT_EQ(st.st_mode & 0100, 0100u) << "the package must run for its owner";
}

}  // namespace
