// The update service against the backend stand-in: sealed release checks in both reply forms and
// their failures, application packages kept ready (and reused, cancelled, resumed), the AI server
// installed in place from each archive format with its backup and rollback, and the Linux
// installer's launch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/resource_install_lock.h"
#include "config/config_manager.h"
#include "integration/resources/archive_fixtures.h"
#include "platform/file_lock.h"
#include "platform/http_client.h"
#include "resources/ota_service.h"
#include "resources/resumable_download.h"
#include "support/backend_standin_keys.h"
#include "support/backend_standin_suite.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/json_io.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. A path that cannot be read
// gives 0, so a missing file fails a comparison with 0600 instead of throwing.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Counts how often the service asks for the AI server to be stopped. Tests compare the count to
// tell whether an install got as far as that step. It is atomic so that a job on another thread
// may raise it.
struct Hook : OTALifecycleHook {
  std::atomic<int> stops{0};
  void StopAIServer() override { stops++; }
};

class Updates : public BackendStandinSuite {
 protected:
  void SetUp() override {
    fs::create_directories(app);
    fs::create_directories(dir / "work");
    config = NewConfigManagerIn(dir / "work", nullptr);
    AppConfig c = config->GetConfig();
    c.BackendURL = server_->baseURL() + "/api/v1";
    config->SaveConfig(c);
    service = makeService(config);
    HttpClient().postJSON(server_->baseURL() + "/_standin/release", R"({"clear":true})");
  }

  // The short stall, retry and settle times keep failures and waits quick. Version 1.2.20, build
  // 71 and channel "stable" come back in the check's query, so the test of that query must change
  // along with them.
  std::unique_ptr<OTAService> makeService(std::shared_ptr<ConfigManager> store) {
    OTAServiceOptions o;
    o.appFolder = app;
    o.encryption = standinEncryption();
    o.stallTimeout = 2000ms;
    o.retryDelay = 20ms;
    o.stopSettle = 5ms;
    auto s = std::make_unique<OTAService>(
        store, [this](const std::string& m) { logLine(m); }, "1.2.20", 71, "stable", hook, o);
    // Records are appended in the order they are published, under the same mutex as the log lines.
    // The expected status sequences depend on that order.
    s->AddProgressCallback([this](const OTAProgress& p) {
      std::lock_guard lock(mu);
      records.push_back(p);
    });
    return s;
  }

  // The name gets this test's prefix, as in packageRequests and setRelease, so tests can use short
  // names such as "setup". Extra fields like a throttle are kept, while name and path are
  // overwritten. The same name may be registered again to change how the file is served.
  json registerPackage(const std::string& name, const fs::path& file, json extra = json::object()) {
    extra["name"] = prefix() + "-" + name;
    extra["path"] = file.string();
    HttpTextResponse r = HttpClient().postJSON(server_->baseURL() + "/_standin/package", extra.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // The number of requests shows whether a download went to the server or was answered from the
  // cache.
  std::vector<json> packageRequests(const std::string& name) const {
    return server_->requestsTo("/packages/" + prefix() + "-" + name);
  }
  void setRelease(const std::string& component, json body) {
    body["component"] = component;
    // Only a release object that names a package is rewritten to the prefixed name. A body without
    // "latest", or with a number there as in the malformed cases, is sent as it is.
    if (body.contains("latest") && body["latest"].is_object() && body["latest"].contains("package")) {
      body["latest"]["package"] = prefix() + "-" + body["latest"]["package"].get<std::string>();
    }
    HttpClient().postJSON(server_->baseURL() + "/_standin/release", body.dump());
  }
  OTAReleaseInfo check(const std::string& component) {
    OTACheckResponse r = service->CheckUpdate(Context(), component);
    EXPECT_TRUE(r.Latest.has_value());
    // If the check found no release, the expectation above records the failure and an empty
    // release is returned, so the test goes on without an exception from the empty optional.
    return r.Latest.value_or(OTAReleaseInfo{});
  }
  // Repeats in a row collapse into one: downloading, downloading, ready becomes downloading,
  // ready. A status that comes back after a different one is kept, so downloading, verifying,
  // downloading stays three entries. The number of progress records, which varies with timing,
  // therefore does not matter.
  std::vector<std::string> statuses(const std::string& component) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.Component == component && (out.empty() || out.back() != r.Status)) out.push_back(r.Status);
    }
    return out;
  }
  void logLine(const std::string& m) {
    std::lock_guard lock(mu);
    logLines.push_back(m);
  }
  std::string allLogs() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : logLines) out += l + "\n";
    return out;
  }
  bool logged(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : logLines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // An AI server release: its archive in `format` with the program in a wrapper folder.
  fs::path serverArchive(Format f, const std::vector<Entry>& entries, const std::string& stem) {
    return makeArchive(dir, f, entries, stem);
  }

  // Must stay above app, whose initializer uses it: members are initialized in the order they are
  // declared.
  TempDir dir;
  fs::path app = dir / "app";
  std::shared_ptr<ConfigManager> config;
  std::shared_ptr<Hook> hook = std::make_shared<Hook>();
  std::unique_ptr<OTAService> service;
  // Guards records and logLines, which the service's callbacks fill. A test may run a job on a
  // second thread while the main thread also calls the service.
  std::mutex mu;
  std::vector<OTAProgress> records;
  std::vector<std::string> logLines;
};

TEST_F(Updates, TheCheckIsSealedAndReadsBothReplyForms) {
  writeFile(dir / "setup.run", "#!/bin/sh\n");
  registerPackage("setup", dir / "setup.run");
  for (const char* form : {"envelope", "bare"}) {
    setRelease("app", {{"form", form},
                       {"hasUpdate", true},
                       {"mustUpdate", true},
                       {"latest",
                        {{"id", "r-13"},
                         {"version", "1.3.0"},
                         {"buildNumber", 80},
                         {"fileName", "setup.run"},
                         {"fileFormat", "run"},
                         {"forced", true},
                         {"releaseNotes", "修复若干问题"},
                         {"package", "setup"}}}});
    const OTACheckResponse r = service->CheckUpdate(Context(), "app");
    EXPECT_TRUE(r.HasUpdate) << form;
    EXPECT_TRUE(r.MustUpdate) << form;
    ASSERT_TRUE(r.Latest) << form;
    EXPECT_EQ(r.Latest->Version, "1.3.0");
    // The release body gives no size. The 10 is the length of the registered script: nine
    // characters of "#!/bin/sh" and the line break.
    EXPECT_EQ(r.Latest->FileSize, 10);
    EXPECT_EQ(r.Latest->ReleaseNotes, "修复若干问题");
    EXPECT_EQ(r.Current.Version, "1.2.20");
    EXPECT_EQ(r.Current.BuildNumber, 71);
    const OTAProgress p = service->GetProgress("app");
    EXPECT_EQ(p.Status, "available");
    EXPECT_EQ(p.Message, "发现新版本 1.3.0");
    EXPECT_EQ(p.Total, 10);
  }
  // Read before the AI server check below, which would become the last request. It is the one made
  // in the loop's second round.
  const json req = server_->lastRequestTo("/api/v1/release/check");
  EXPECT_TRUE(req["sealed"]);
  EXPECT_EQ(req["query"], (json{{"arch", "x64"},
                                {"channel", "stable"},
                                {"component", "app"},
                                {"currentBuild", "71"},
                                {"currentVersion", "1.2.20"},
                                {"platform", "linux"}}));
  // The comparison above ignores order, because a json object keeps its keys sorted. This one
  // looks at the raw request address and so fixes the order of the parameters as well.
  EXPECT_NE(req["meta"]["requestUri"].get<std::string>().find(
                "?arch=x64&channel=stable&component=app&currentBuild=71&currentVersion=1.2.20&platform=linux"),
            std::string::npos);

  // No release was set for this component, so the check succeeds with nothing to offer. The
  // application folder holds no installed server here, and the version published is 0.0.0.
  const OTACheckResponse none = service->CheckUpdate(Context(), "ai-server");
  EXPECT_FALSE(none.HasUpdate);
  EXPECT_FALSE(none.Latest);
  EXPECT_EQ(service->GetProgress("ai-server").Status, "up-to-date");
  EXPECT_EQ(service->GetProgress("ai-server").Message, "已是最新版本");
  EXPECT_EQ(service->GetProgress("ai-server").Version, "0.0.0");
  // Two rounds of the loop give two pairs. The AI server's records are in the same list but are
  // filtered out by component.
  EXPECT_EQ(statuses("app"), (std::vector<std::string>{"checking", "available", "checking", "available"}));
}

TEST_F(Updates, CheckFailuresArePublishedWithTheirText) {
  struct Case {
    json release;
    const char* error;  // prefix
  };
  // The cases go from the outside in: a failing HTTP status, a body that is not JSON, then valid
  // JSON with a wrong type, first for the whole release and then for one field inside it.
  const Case cases[] = {
      {{{"status", 500}, {"body", "boom"}}, "HTTP 500: boom"},
      {{{"status", 200}, {"body", "<html>maintenance</html>"}}, "解析响应失败: "},
      {{{"latest", 5}, {"hasUpdate", true}}, "解析响应失败: json: cannot unmarshal number"},
      {{{"latest", {{"fileSize", "big"}}}, {"hasUpdate", true}}, "解析响应失败: json: cannot unmarshal string"},
  };
  for (const Case& c : cases) {
    setRelease("app", c.release);
    const std::string got = errorOf([&] { service->CheckUpdate(Context(), "app"); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of a parser's message is not pinned down.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.error << " / " << got;
    EXPECT_EQ(service->GetProgress("app").Status, "failed");
    EXPECT_EQ(service->GetProgress("app").Error, got);
  }
  // Nothing listens at the address: the transport's own error, published with its context.
  const int port = [] {
    auto s = Standin::backend();
    return s->port();
  }();
  AppConfig c = config->GetConfig();
  c.BackendURL = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
  // The service is not rebuilt after this save, so the check that follows also shows that it picks
  // up a changed address from the configuration.
  config->SaveConfig(c);
  const std::string got = errorOf([&] { service->CheckUpdate(Context(), "ai-server"); });
  EXPECT_NE(got, "");
  // Here the thrown and the published text differ: the caller gets the bare transport error and
  // the progress record adds a prefix. In the cases above both are the same.
  EXPECT_EQ(service->GetProgress("ai-server").Error, "请求云端失败: " + got);
}

TEST_F(Updates, AnAppPackageIsKeptReadyAndReusedWithoutARequest) {
  writeFile(dir / "setup.run", "#!/bin/sh\necho installer\n");
  registerPackage("setup", dir / "setup.run");
  setRelease(
      "app",
      {{"latest", {{"version", "1.3.0"}, {"buildNumber", 80}, {"fileName", "dir/setup.run"}, {"package", "setup"}}}});
  const OTAReleaseInfo release = check("app");
  service->DownloadAndInstall(Context(), "app", release);
  // The cache name joins component, version and file name, and the slash in "dir/setup.run"
  // becomes an underscore. The .meta file beside it keeps just the last part, "setup.run".
  const fs::path pkg = app / "ota-cache" / "app-1.3.0-dir_setup.run";
  EXPECT_EQ(readFile(pkg), "#!/bin/sh\necho installer\n");
  EXPECT_EQ(readFile(fs::path(pkg.string() + ".meta")), R"({"fileName":"setup.run"})");
  EXPECT_EQ(modeOf(fs::path(pkg.string() + ".meta")), 0600u);
  EXPECT_FALSE(fs::exists(pkg.string() + ".part"));
  EXPECT_FALSE(fs::exists(pkg.string() + ".part.resume.json"));
  const OTAProgress ready = service->GetProgress("app");
  EXPECT_EQ(ready.Status, "ready");
  EXPECT_EQ(ready.Message, "安装包已下载，准备开始安装");
  EXPECT_EQ(ready.Percent, 100);
  const auto seen = statuses("app");
  // The first two statuses, checking and available, come from the check and are skipped.
  // Downloading shows up again after verifying, before the final ready.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()),
            (std::vector<std::string>{"downloading", "verifying", "downloading", "ready"}));
  EXPECT_EQ(packageRequests("setup").size(), 1u);

  service->DownloadAndInstall(Context(), "app", release);
  EXPECT_EQ(packageRequests("setup").size(), 1u) << "the finished package was not reused";
  bool reused = false;
  for (const auto& r : records) reused = reused || r.Message == "已复用本地缓存";
  EXPECT_TRUE(reused);

  // A cached file whose digest no longer matches is fetched again and replaced.
  writeFile(pkg, "#!/bin/sh\necho tampered\n");
  service->DownloadAndInstall(Context(), "app", release);
  EXPECT_EQ(packageRequests("setup").size(), 2u);
  EXPECT_EQ(readFile(pkg), "#!/bin/sh\necho installer\n");
}

TEST_F(Updates, ACancelledDownloadKeepsItsBytesAndTheNextOneResumes) {
  // One MiB in chunks of 16384 bytes is 64 chunks; at 20 ms each the transfer takes over a second,
  // which leaves time to cancel it. The content repeats every 251 bytes, which does not divide the
  // chunk size, so a resume that is off by a chunk would give different bytes. The delay stays far
  // below the 2000 ms stall timeout.
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  writeFile(dir / "big.run", big);
  registerPackage("big", dir / "big.run", {{"throttle", {{"chunk", 16384}, {"delayMs", 20}}}});
  setRelease("app", {{"latest", {{"version", "1.3.0"}, {"fileName", "big.run"}, {"package", "big"}}}});
  const OTAReleaseInfo release = check("app");

  std::string jobError;
  // DownloadAndInstall blocks until the job ends, so it runs on its own thread. jobError is
  // written there and may be read only after the join.
  std::thread job([&] { jobError = errorOf([&] { service->DownloadAndInstall(Context(), "app", release); }); });
  ASSERT_TRUE(eventually([&] { return service->GetProgress("app").Downloaded > 100000; }));
  // One job per component: a second one for "app" is refused at once.
  EXPECT_EQ(errorOf([&] { service->DownloadAndInstall(Context(), "app", release); }),
            "该组件正在下载或安装，请等待完成或先取消");
  service->CancelDownload("app");
  job.join();
  EXPECT_EQ(jobError, "context canceled");
  const OTAProgress canceled = service->GetProgress("app");
  EXPECT_EQ(canceled.Status, "canceled");
  EXPECT_EQ(canceled.Message, "已保留下载断点");
  EXPECT_EQ(canceled.Error, "context canceled");
  EXPECT_EQ(canceled.Total, 1 << 20);
  const fs::path part = app / "ota-cache" / "app-1.3.0-big.run.part";
  const std::int64_t have = downloadFileSize(part);
  // The published count must equal the size of the partial file, because the next download
  // continues from that size.
  EXPECT_EQ(canceled.Downloaded, have);
  EXPECT_GT(have, 100000);
  EXPECT_TRUE(fs::exists(part.string() + ".resume.json"));

  // Registered again without the throttle, so the remainder arrives quickly. The content is the
  // same, and the release checked earlier still fits it.
  registerPackage("big", dir / "big.run");
  service->DownloadAndInstall(Context(), "app", release);
  EXPECT_EQ(service->GetProgress("app").Status, "ready");
  const auto reqs = packageRequests("big");
  // Offsets count from zero: with 114688 bytes on disk, "bytes=114688-" asks for the first missing
  // byte up to the end.
  EXPECT_EQ(reqs.back()["headers"]["Range"], "bytes=" + std::to_string(have) + "-");
  EXPECT_EQ(readFile(app / "ota-cache" / "app-1.3.0-big.run"), big);
}

TEST_F(Updates, AReleaseVersionCannotNameAPathOutsideTheCache) {
  writeFile(dir / "setup.run", "#!/bin/sh\n");
  registerPackage("setup", dir / "setup.run");
  setRelease("app", {{"latest", {{"version", "../../escaped"}, {"fileName", "setup.run"}, {"package", "setup"}}}});
  service->DownloadAndInstall(Context(), "app", check("app"));
  // Each slash in the version becomes an underscore while the dots stay, so "../../escaped" turns
  // into ".._.._escaped", part of one file name and no longer a path.
  EXPECT_TRUE(fs::exists(app / "ota-cache" / "app-.._.._escaped-setup.run"));
  EXPECT_FALSE(fs::exists(dir / "escaped-setup.run"));
  EXPECT_FALSE(fs::exists(app / "escaped-setup.run"));
}

TEST_F(Updates, TheLinuxInstallerStartsOnItsOwnAndItsOutputIsKept) {
  const fs::path marker = dir / "installer-ran";
  // The script writes its own session id to the marker; tr removes the padding ps puts before the
  // number. The second echo goes to standard output, which must end up in the launcher log.
  writeFile(dir / "setup.run", "#!/bin/sh\necho \"session $(ps -o sid= -p $$ | tr -d ' ')\" > '" + marker.string() +
                                   "'\necho installer output\n");
  registerPackage("setup", dir / "setup.run");
  setRelease("app", {{"latest", {{"version", "1.3.0"}, {"fileName", "setup.run"}, {"package", "setup"}}}});
  service->DownloadAndInstall(Context(), "app", check("app"));
  service->LaunchAppInstaller("app");
  EXPECT_EQ(service->GetProgress("app").Status, "installing");
  EXPECT_EQ(service->GetProgress("app").Message, "正在启动安装程序...");
  // The shell creates the marker before echo fills it, so the wait also requires content.
  // Otherwise the session check below could read an empty file.
  ASSERT_TRUE(eventually([&] { return fs::exists(marker) && !readFile(marker).empty(); }));
  EXPECT_EQ(modeOf(app / "ota-cache" / "app-1.3.0-setup.run") & 0100, 0100u);
  // Its own session: not ours.
  EXPECT_NE(readFile(marker), "session " + std::to_string(::getsid(0)) + "\n");
  fs::path launcherLog;
  // The log's full name is not fixed here, so it is found by the part ".launcher.log".
  for (const auto& e : fs::directory_iterator(app / "ota-cache")) {
    if (e.path().filename().string().find(".launcher.log") != std::string::npos) launcherLog = e.path();
  }
  ASSERT_FALSE(launcherLog.empty());
  EXPECT_EQ(modeOf(launcherLog), 0600u);
  // Polled again, because the script writes this line after the marker the test has already waited
  // for.
  EXPECT_TRUE(eventually([&] { return readFile(launcherLog) == "installer output\n"; }));
}

// Made runnable by its owner, the installer package stays no more open than the umask lets it be.
TEST_F(Updates, TheLinuxInstallerPackageHonoursTheUmask) {
  const fs::path marker = dir / "installer-ran";
  writeFile(dir / "setup.run", "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
  registerPackage("setup", dir / "setup.run");
  setRelease("app", {{"latest", {{"version", "1.3.0"}, {"fileName", "setup.run"}, {"package", "setup"}}}});
  {
    // The umask belongs to the whole process, so the guard object puts the old one back at the end
    // of the block, even when a call throws. With 077 group and others get nothing, and the
    // owner's execute bit makes the expected mode exactly 0700.
    const mode_t previous = ::umask(077);
    struct RestoreMask {
      mode_t mask;
      ~RestoreMask() { ::umask(mask); }
    } restore{previous};
    service->DownloadAndInstall(Context(), "app", check("app"));
    service->LaunchAppInstaller("app");
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(marker) && !readFile(marker).empty(); })) << "the installer never ran";
  EXPECT_EQ(modeOf(app / "ota-cache" / "app-1.3.0-setup.run"), 0700u);
}

TEST_F(Updates, AnOutsideInstallerOrTheHardwareGateStopsAJobBeforeItStarts) {
  // Filled in by hand and not taken from a check: both refusals must come before the download, and
  // a check would itself publish records and spoil the last expectation.
  OTAReleaseInfo r;
  r.Version = "2.0.0";
  r.DownloadURL = server_->baseURL() + "/packages/none";
  r.SHA256 = std::string(64, 'a');
  {
    // The test holds the lock file as an outside install script would. Calling the returned
    // function releases it, so the guard below is tried without the lock in the way.
    auto script = lockFileExclusive(app / ".resource-install.lock");
    const std::string got = errorOf([&] { service->DownloadAndInstall(Context(), "app", r); });
    EXPECT_EQ(got.rfind(ErrResourceInstallLocked.text, 0), 0u) << got;
    EXPECT_EQ(errorOf([&] { service->LaunchAppInstaller("app"); }).rfind(ErrResourceInstallLocked.text, 0), 0u);
    script();
  }
  service->SetInstallGuard([] { throw Error("本地运行环境安装已阻止：内存不足"); });
  EXPECT_EQ(errorOf([&] { service->DownloadAndInstall(Context(), "ai-server", r); }),
            "本地运行环境安装已阻止：内存不足");
  EXPECT_TRUE(records.empty()) << "nothing is published before a job starts";
}

// ---- the AI server's install in place ----

class ServerInstall : public Updates {
 protected:
  // What an earlier install left in the application's folder.
  void earlierInstall() {
    writeFile(app / "ai-server", "#!/bin/sh\necho v1\n");
    ::chmod((app / "ai-server").c_str(), 0755);
    fs::create_directories(app / "lib");
    writeFile(app / "lib" / "x.so", "old library");
    writeFile(app / ".profile", "secret key of this machine");
    writeFile(app / "keep.txt", "not in the payload");
  }
  // The program is packed as 0644, so the install itself has to make it executable. The payload's
  // .profile must lose against the one already in the folder. The readme lies outside the wrapper
  // and must stay last in the list, since one test removes it with pop_back.
  std::vector<Entry> payload(const std::string& wrapper) {
    const std::string w = wrapper.empty() ? "" : wrapper + "/";
    return {{w + "ai-server", 'f', "#!/bin/sh\necho v2\n", 0644},
            {w + "lib/x.so", 'f', "new library"},
            {w + ".profile", 'f', "a key from the build machine"},
            {"readme.txt", 'f', "outside the wrapper"}};
  }
  // Goes through the whole route: register, release, check, download, install. Exceptions pass
  // through, so a test can wrap the call in errorOf.
  void install(const fs::path& archive, const std::string& format, const std::string& extractRoot) {
    registerPackage(archive.filename().string(), archive);
    setRelease("ai-server", {{"latest",
                              {{"version", "2.0.0"},
                               {"buildNumber", 200},
                               {"fileName", archive.filename().string()},
                               {"fileFormat", format},
                               {"extractRoot", extractRoot},
                               {"package", archive.filename().string()}}}});
    service->DownloadAndInstall(Context(), "ai-server", check("ai-server"));
  }
};

TEST_F(ServerInstall, EachFormatInstallsInPlaceKeepingWhatThePayloadLacks) {
  for (Format f : {Format::zip, Format::tgz, Format::sevenZip}) {
    SCOPED_TRACE(formatName(f));
    fs::remove_all(app);
    fs::create_directories(app);
    earlierInstall();
    // The hook counts across the three rounds, so each round compares with its own starting value.
    // The application folder is emptied each time, which is why exactly one backup is expected
    // below.
    const int stopsBefore = hook->stops;
    install(serverArchive(f, payload("ai-server-2.0"), std::string("srv-") + formatName(f)), formatName(f),
            "ai-server-2.0");
    EXPECT_EQ(service->GetProgress("ai-server").Status, "installed");
    EXPECT_EQ(service->GetProgress("ai-server").Message, "ai-server 已升级到 2.0.0");
    EXPECT_EQ(readFile(app / "ai-server"), "#!/bin/sh\necho v2\n");
    EXPECT_EQ(modeOf(app / "ai-server") & 0100, 0100u) << "the program must run";
    EXPECT_EQ(readFile(app / "lib" / "x.so"), "new library");
    EXPECT_EQ(readFile(app / ".profile"), "secret key of this machine");
    EXPECT_EQ(readFile(app / "keep.txt"), "not in the payload");
    EXPECT_FALSE(fs::exists(app / "readme.txt"));
    const json v = json::parse(readFile(app / "version.json"));
    EXPECT_EQ(v["component"], "ai-server");
    EXPECT_EQ(v["version"], "2.0.0");
    EXPECT_EQ(v["buildNumber"], 200);
    EXPECT_EQ(modeOf(app / "version.json"), 0644u);
    EXPECT_EQ(service->CurrentAIServerVersion().Version, "2.0.0");
    EXPECT_EQ(hook->stops, stopsBefore + 1);
    int backups = 0;
    for (const auto& e : fs::directory_iterator(app)) {
      const std::string n = e.path().filename().string();
      EXPECT_EQ(n.find(".ai-server-staging-"), std::string::npos) << "staging left behind";
      if (n.rfind(".ai-server-root-bak-", 0) == 0) {
        ++backups;
        EXPECT_EQ(readFile(e.path() / "lib" / "x.so"), "old library");
      }
    }
    EXPECT_EQ(backups, 1);
  }
}

TEST_F(ServerInstall, AWrongExtractRootIsRecoveredOnlyWhenTheProgramIsThere) {
  earlierInstall();
  // The one wrapper folder is all the archive holds.
  std::vector<Entry> wrapped = payload("wrapped");
  // Drops readme.txt, which would otherwise sit beside the wrapper folder at the archive's top
  // level.
  wrapped.pop_back();
  install(serverArchive(Format::tgz, wrapped, "wrapped"), "tar.gz", "not-there");
  EXPECT_EQ(service->GetProgress("ai-server").Status, "installed");
  EXPECT_TRUE(logged("[OTA] Recovered mismatched extractRoot using verified AI server payload layout"));

  // No program at the root or in one wrapper: nothing in the folder changes.
  const std::string before = readFile(app / "ai-server");
  // The program exists, but in one of two top folders, so there is no single wrapper to fall back
  // on.
  const fs::path bad = serverArchive(Format::zip, {{"a/x", 'f', "1"}, {"b/ai-server", 'f', "2"}}, "noprogram");
  const std::string got = errorOf([&] { install(bad, "zip", "not-there"); });
  EXPECT_EQ(got,
            "后台发布配置的 extractRoot=\"not-there\" 与压缩包结构不一致，且无法在包根目录或唯一外层目录找到 AI "
            "服务程序；请联系发布方修正解压根目录（目标版本 2.0.0 build 200）");
  EXPECT_EQ(service->GetProgress("ai-server").Status, "failed");
  EXPECT_EQ(service->GetProgress("ai-server").Error, got);
  EXPECT_EQ(readFile(app / "ai-server"), before);
  EXPECT_FALSE(fs::exists(app / "a"));

  // With an empty extractRoot there is no mismatch to report, so a payload without the program
  // gives a different error.
  const fs::path none = serverArchive(Format::zip, {{"docs/readme", 'f', "1"}}, "none");
  EXPECT_EQ(errorOf([&] { install(none, "zip", ""); }), "AI 本地服务 OTA 包中未找到 RurizAvividediviZurezu.exe");
}

TEST_F(ServerInstall, AFailedMergePutsEveryReplacedEntryBackByteForByte) {
  // Before: folders where the payload brings a file and a link, and a file where it brings a
  // folder (which fails the merge after the others were replaced).
  fs::create_directories(app / "lib");
  fs::create_directories(app / "lnk");
  writeFile(app / "lib" / "a.so", "old A");
  writeFile(app / "lib" / "b.so", "old B");
  writeFile(app / "lnk" / "c", "old C");
  writeFile(app / "tool", "old tool");
  writeFile(app / "zdata", "old data file");
  // The link points at "tool", which is also replaced. If the rollback wrote through the link
  // instead of removing it, the old folder would not come back, which the checks on lnk below
  // would show.
  const fs::path archive = serverArchive(Format::tgz,
                                         {{"ai-server", 'f', "#!/bin/sh\n"},
                                          {"lib", 'f', "lib is a file now"},
                                          {"lnk", 'l', "tool"},
                                          {"tool", 'f', "new tool"},
                                          {"zdata/x", 'f', "x"}},
                                         "clash");
  const std::string got = errorOf([&] { install(archive, "tar.gz", ""); });
  EXPECT_EQ(got.rfind("安装 ai-server 到根目录失败: ", 0), 0u) << got;
  EXPECT_EQ(service->GetProgress("ai-server").Status, "failed");
  EXPECT_EQ(readFile(app / "lib" / "a.so"), "old A") << allLogs();
  EXPECT_EQ(readFile(app / "lib" / "b.so"), "old B");
  EXPECT_FALSE(fs::is_symlink(app / "lnk"));
  EXPECT_EQ(readFile(app / "lnk" / "c"), "old C");
  EXPECT_EQ(readFile(app / "tool"), "old tool");
  EXPECT_EQ(readFile(app / "zdata"), "old data file");
  // What the install added without replacing anything stays.
  EXPECT_TRUE(fs::exists(app / "ai-server"));
  // A new install is accepted at once.
  fs::remove(app / "zdata");
  // The clash is gone, so the same archive now installs. This also shows that the failed job no
  // longer blocks its component.
  install(archive, "tar.gz", "");
  EXPECT_EQ(service->GetProgress("ai-server").Status, "installed");
}

TEST_F(ServerInstall, TheRunningExecutableIsNeverOverwritten) {
  TempDir t;
  fs::create_directories(t / "src");
  fs::create_directories(t / "root");
  writeFile(t / "src" / "a.txt", "new a");
  writeFile(t / "src" / "tarvio-ai", "not me");
  writeFile(t / "root" / "a.txt", "old a");
  writeFile(t / "root" / "tarvio-ai", "the running program");
  // The fourth argument names the running executable. a.txt has already been replaced when the
  // merge refuses that file, and it stays replaced: the merge does not roll back by itself. The
  // caller has to run restoreBackupFiles, whose empty result stands for a complete restore.
  const std::string got =
      errorOf([&] { mergeDirectoryWithBackup(t / "src", t / "root", t / "bak", t / "root" / "tarvio-ai"); });
  EXPECT_NE(got.find((t / "root" / "tarvio-ai").string()), std::string::npos) << got;
  EXPECT_EQ(readFile(t / "root" / "tarvio-ai"), "the running program");
  EXPECT_EQ(readFile(t / "root" / "a.txt"), "new a");
  EXPECT_TRUE(restoreBackupFiles(t / "bak", t / "root").empty());
  EXPECT_EQ(readFile(t / "root" / "a.txt"), "old a");
}

TEST_F(ServerInstall, OnlyTheNewestBackupRemains) {
  earlierInstall();
  // Two names end in digits alone and must go; "abc" and "300x" do not and must be left alone.
  for (const char* b :
       {".ai-server-root-bak-100", ".ai-server-root-bak-200", ".ai-server-root-bak-abc", ".ai-server-root-bak-300x"}) {
    fs::create_directories(app / b);
  }
  install(serverArchive(Format::zip, payload(""), "plain"), "zip", "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(app)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(".ai-server-root-bak-", 0) == 0) left.push_back(n);
  }
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 3u);
  // The ten-character suffix marks this as the new backup, as the planted "100" and "200" have
  // three. It sorts before "300x", and letters sort after digits.
  EXPECT_EQ(left[0].size(), std::string(".ai-server-root-bak-").size() + 10) << left[0];
  EXPECT_EQ(left[1], ".ai-server-root-bak-300x");
  EXPECT_EQ(left[2], ".ai-server-root-bak-abc");
}

TEST_F(ServerInstall, ACancelDuringExtractionChangesNothing) {
  earlierInstall();
  const fs::path archive = serverArchive(Format::zip, payload(""), "cancel");
  OTAReleaseInfo r;
  r.Version = "2.0.0";
  r.FileFormat = "zip";
  // Cancelled before the call, and installAIServer is called directly, so the cancel meets the
  // extraction and not a download.
  auto [ctx, cancel] = Context().withCancel();
  cancel();
  EXPECT_EQ(errorOf([&] { service->installAIServer(ctx, archive, r); }), "解压失败: context canceled");
  // Zero stops: a running server is left alone until the payload has been extracted.
  EXPECT_EQ(hook->stops, 0);
  EXPECT_EQ(readFile(app / "ai-server"), "#!/bin/sh\necho v1\n");
}

TEST_F(ServerInstall, EnsureInstallsOnlyWhenTheProgramIsMissing) {
  writeFile(app / "ai-server", "#!/bin/sh\n");
  service->EnsureAIServerInstalled(Context());
  EXPECT_TRUE(records.empty()) << "a present program asks nothing";
  fs::remove(app / "ai-server");
  install(serverArchive(Format::zip, payload(""), "ensure"), "zip", "");  // registers the release
  // Only the program is removed; the rest of the install stays. It is installed again all the
  // same, so the missing program decides.
  fs::remove(app / "ai-server");
  service->EnsureAIServerInstalled(Context());
  EXPECT_TRUE(fs::exists(app / "ai-server"));
  // A release without "latest" leaves nothing to install, and with the program missing that is an
  // error, not a silent return.
  setRelease("ai-server", json::object());
  fs::remove(app / "ai-server");
  EXPECT_EQ(errorOf([&] { service->EnsureAIServerInstalled(Context()); }), "未找到可安装的 AI 本地服务 OTA 版本");
}

}  // namespace
