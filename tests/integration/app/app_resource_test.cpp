// App's resource side against the backend stand-in: without a backend nothing is asked and nothing
// blocks; the staged install of required packages runs the local AI server program first, then
// 7-Zip, then the other runtimes, the mini_models model and the rest, each stage after the previous
// one is installed; a required 7z package brings 7-Zip along; a failed package stops the batch until
// a new one starts; packages held back by a prerequisite show as pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "backend/backend_encryption.h"
#include "integration/resources/archive_fixtures.h"
#include "platform/http_client.h"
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

// An App against the backend stand-in whose downloads give up on a stall after three seconds.
class ResourceApp : public BackendStandinApp {
 public:
  ResourceApp(const std::string& backendURL, bool capable = true) : BackendStandinApp(backendURL, capable) {
    app->otaTimings.stallTimeout = 3000ms;
    app->resourceTimings.retryDelay = 20ms;
    app->resourceTimings.stallTimeout = 3000ms;
  }
  // The index of the first resource:progress event of a package in a status; -1 when none.
  long firstEvent(const std::string& id, const std::string& status) {
    long i = 0;
    std::lock_guard lock(shell.mu);
    for (const auto& e : shell.events) {
      if (e.name == "resource:progress" && e.payload.value("packageId", "") == id &&
          e.payload.value("status", "") == status) {
        return i;
      }
      ++i;
    }
    return -1;
  }
  bool completed(const std::string& id) { return firstEvent(id, "completed") >= 0; }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& e : shell.eventsNamed("resource:error")) out.push_back(e.payload.dump());
    return out;
  }
};

class AppResources : public BackendStandinSuite {
 protected:
  static void SetUpTestSuite() {
    server_ = Standin::backend().release();
    // Package files shared by every test.
    static TempDir files;
    writeArchive(files / "ffmpeg.zip", {{"ffmpeg/bin/ffmpeg", 'f', "ff", 0755}}, true);
    writeArchive(files / "ai.tar.gz", {{"ai-runtime/bin/python", 'f', "py", 0755}}, false);
    makeTree(files / "mini", {{"asr/a.bin", 'f', "a"}});
    write7z(files / "mini_models.7z", files / "mini");
    writeArchive(files / "voices.zip", {{"voices/a.bin", 'f', "v"}}, true);
    writeArchive(files / "tone.zip", {{"tone/a.wav", 'f', "w"}}, true);
    writeArchive(files / "server.tar.gz", {{"ai-server", 'f', "#!/bin/sh\nexit 0\n", 0755}}, false);
    for (const char* name : {"ffmpeg.zip", "ai.tar.gz", "mini_models.7z", "voices.zip", "tone.zip", "server.tar.gz"}) {
      post("/_standin/package", {{"name", name}, {"path", (files / name).string()}});
    }
    post("/_standin/package",
         {{"name", "7zz"}, {"path", "/usr/bin/7zz"}, {"throttle", {{"chunk", 65536}, {"delayMs", 40}}}});
    post("/_standin/package", {{"name", "broken.zip"},
                               {"path", (files / "ffmpeg.zip").string()},
                               {"faults", json::array({{{"kind", "status"}, {"status", 404}}})}});
  }
  static json item(const std::string& id, const std::string& component, const std::string& name,
                   const std::string& package, const std::string& format, bool required = true) {
    return {{"id", id},           {"component", component}, {"name", name},
            {"package", package}, {"fileFormat", format},   {"version", "1"},
            {"buildNumber", 1},   {"required", required}};
  }
  static void catalogue(const json& items) { post("/_standin/resources", {{"form", "envelope"}, {"items", items}}); }
  static void aiServerRelease() {
    post("/_standin/release", {{"component", "ai-server"},
                               {"hasUpdate", false},
                               {"latest",
                                {{"version", "1.0.0"},
                                 {"buildNumber", 100},
                                 {"fileName", "server.tar.gz"},
                                 {"fileFormat", "tar.gz"},
                                 {"package", "server.tar.gz"}}}});
  }
  std::string api() const { return server_->baseURL() + "/api/v1"; }
};

}  // namespace

TEST_F(AppResources, WithoutABackendNothingIsAskedAndNothingBlocks) {
  ResourceApp r("", false);
  const std::size_t before = server_->requests().size();
  EXPECT_EQ(errorOf([&] { r.call("CheckResourceStatus"); }), "remoteServiceUrl 未配置");
  EXPECT_EQ(errorOf([&] { r.app->CheckResourceStatus(); }), "remoteServiceUrl 未配置");
  r.app->recoverPendingResourceDownloads();
  // The hardware gate is not even asked: no dialog comes up for a local user.
  EXPECT_TRUE(r.shell.eventsNamed("resource:hardwareBlocked").empty());
  EXPECT_TRUE(r.call("GetResourceDownloadProgress").empty());
  // The folder is named, for the steps of an outside install.
  EXPECT_EQ(r.call("GetResourceInstallStatus"),
            (json{{"locked", false}, {"message", ""}, {"folder", r.app->appDir.string()}}));
  EXPECT_EQ(errorOf([&] { r.call("PauseResourceDownload", json::array({""})); }), "packageID 不能为空");
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(AppResources, RequiredPackagesInstallInStagesAfterTheAIServerProgram) {
  aiServerRelease();
  catalogue(json::array({item("voices", "model", "voices.zip", "voices.zip", "zip"),
                         item("mini", "model", "mini_models.7z", "mini_models.7z", "7z"),
                         item("ff", "runtime-ffmpeg", "ffmpeg", "ffmpeg.zip", "zip"),
                         item("tone", "tone", "tone", "tone.zip", "zip"),
                         item("ai", "runtime-ai-server", "ai-runtime", "ai.tar.gz", "tar.gz"),
                         item("7zip", "runtime-7zip", "7zz", "7zz", "exe")}));
  ResourceApp r(api());
  const json rows = r.call("CheckResourceStatus");
  ASSERT_EQ(rows.size(), 5u);  // without the 7-Zip row
  EXPECT_FALSE(r.shell.eventsNamed("resource:setupRequired").empty());
  r.call("StartAllRequiredDownloads");
  // While the AI server program is installed, every required package shows as waiting.
  const json waiting = r.call("GetResourceDownloadProgress");
  if (!fs::exists(r.dir / "app/ai-server")) {
    EXPECT_GE(waiting.size(), 5u) << waiting.dump();
  }
  // A second request during the prerequisite changes nothing.
  r.call("StartResourceDownload", json::array({"ai"}));
  // The all-completed check runs after each completion and reads the install records on disk, so it
  // may pass on one package's report while the last package's own report is still on its way.
  const auto ids = {"7zip", "ff", "ai", "mini", "voices", "tone"};
  ASSERT_TRUE(eventually(
      [&] {
        return !r.shell.eventsNamed("resource:allCompleted").empty() &&
               std::all_of(ids.begin(), ids.end(), [&](const char* id) { return r.completed(id); });
      },
      60s))
      << testing::PrintToString(r.errors());
  EXPECT_TRUE(fs::exists(r.dir / "app/ai-server"));
  // Each stage starts once the previous one is installing (its completion report may come a moment
  // after the next stage has seen its record on disk).
  auto start = [&](const char* id) { return r.firstEvent(id, "pending"); };
  auto installing = [&](const char* id) { return r.firstEvent(id, "extracting"); };
  EXPECT_GT(start("ff"), installing("7zip"));
  EXPECT_GT(start("ai"), installing("7zip"));
  EXPECT_GT(start("mini"), std::max(installing("ff"), installing("ai")));
  EXPECT_GT(start("voices"), installing("mini"));
  EXPECT_GT(start("tone"), installing("mini"));
  // Nothing of a later stage started before the earlier ones.
  EXPECT_LT(start("7zip"), std::min(start("ff"), start("ai")));
  EXPECT_TRUE(r.errors().empty()) << testing::PrintToString(r.errors());
  // Installed: the status check finds nothing missing.
  for (const auto& row : r.call("CheckResourceStatus")) EXPECT_TRUE(row["installed"]) << row.dump();
  // Each package was downloaded once, also the stage that two completions at once (FFmpeg and the
  // AI runtime) both asked to plan.
  for (const char* name : {"voices.zip", "mini_models.7z", "ffmpeg.zip", "tone.zip"}) {
    EXPECT_EQ(server_->requestsTo(std::string("/packages/") + name).size(), 1u) << name;
  }
}

TEST_F(AppResources, ARequired7zPackageBringsSevenZipAlong) {
  catalogue(json::array({item("7zip", "runtime-7zip", "7zz", "7zz", "exe", false),
                         item("mini", "model", "mini_models.7z", "mini_models.7z", "7z")}));
  ResourceApp r(api());
  r.call("StartAllRequiredDownloads");
  // While 7-Zip downloads, the package waiting for it is listed as pending.
  bool pendingSeen = false;
  ASSERT_TRUE(eventually([&] {
    for (const auto& row : r.call("GetResourceDownloadProgress")) {
      if (row["packageId"] == "mini" && row["status"] == "pending") pendingSeen = true;
    }
    return r.completed("mini");
  }));
  EXPECT_TRUE(pendingSeen);
  EXPECT_LT(r.firstEvent("7zip", "completed"), r.firstEvent("mini", "pending"));
  EXPECT_TRUE(fs::exists(r.dir / "app/encrypted_models/asr/a.bin"));
  EXPECT_FALSE(r.shell.eventsNamed("resource:statusChanged").empty());
}

TEST_F(AppResources, AFailedPackageStopsTheBatchUntilANewStart) {
  catalogue(json::array({item("ff", "runtime-ffmpeg", "ffmpeg", "broken.zip", "zip"),
                         item("voices", "model", "voices.zip", "voices.zip", "zip")}));
  ResourceApp r(api());
  r.call("StartAllRequiredDownloads");
  ASSERT_TRUE(eventually([&] { return r.firstEvent("ff", "failed") >= 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.firstEvent("voices", "pending"), -1);
  EXPECT_FALSE(r.errors().empty());
  // A new batch starts it again; this time the server answers.
  r.call("StartAllRequiredDownloads");
  ASSERT_TRUE(eventually([&] { return r.completed("voices"); }));
  EXPECT_TRUE(r.completed("ff"));
  EXPECT_GE(server_->requestsTo("/packages/broken.zip").size(), 2u);
}
