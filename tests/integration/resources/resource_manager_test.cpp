// The resource manager against the backend stand-in with real archives: the sealed catalogue in its
// four reply forms, every kind of package downloaded, extracted and recorded where it belongs, the
// install status table, the 7-Zip rules, the download queue (two at a time, pause and resume with
// Range, refused states, cancel, the outside install script's lock), recovery of download records,
// and the refusals of install folders and package ids that would leave their folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/resource_install_lock.h"
#include "integration/resources/archive_fixtures.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "resources/resource_manager.h"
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

// A throttle that keeps a 256 KiB package downloading for about a second.
const json kSlow = {{"chunk", 16384}, {"delayMs", 60}};

class Resources : public BackendStandinSuite {
 protected:
  void SetUp() override {
    fs::create_directories(app);
    manager = makeManager();
  }
  // The manager is declared before mu, logs, reports and onReport, so plain member destruction
  // would remove those first while its callbacks still point at them. Resetting it here ends it
  // while they are still alive.
  void TearDown() override { manager.reset(); }

  std::unique_ptr<ResourceManager> makeManager(std::string base = "") {
    if (base.empty()) base = server_->baseURL() + "/api/v1/";
    ResourceManagerOptions o;
    o.exeDir = app;
    o.encryption = standinEncryption();
    o.stallTimeout = 3000ms;
    o.retryDelay = 20ms;
    auto m = std::make_unique<ResourceManager>(
        base,
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          logs += line + "\n";
        },
        [this](const ResourceDownloadProgress& r) {
          {
            // The lock covers only the append. onReport may block for a long time in a test, and
            // holding mu meanwhile would lock up the helpers that the test thread uses to look at
            // the reports.
            std::lock_guard lock(mu);
            reports.push_back(r);
          }
          if (onReport) onReport(r);
        },
        o);
    // The archives here are tiny and unpack almost at once, so extraction reports must not be
    // spaced out in time or a test expecting "extracting" could miss it.
    m->extractionProgressInterval = 0ms;
    return m;
  }

  // Registration, catalogue items and request lookups all go through this name, so a package
  // served as "a.zip" is found again under the same prefixed path.
  std::string packageName(const std::string& name) const { return prefix() + "-" + name; }
  // A package of 262144 bytes is 16 chunks of 16384, and 16 pauses of 60 ms make about 960 ms,
  // long enough to pause or cancel in the middle.
  static json slow() {
    json extra = json::object();
    extra["throttle"] = kSlow;
    return extra;
  }
  // Merges nested objects key by key. On a clash the value from fields wins, while the "package"
  // key from serve() stays unless fields names it too.
  static json item(json served, const json& fields) {
    served.update(fields, true);
    return served;
  }
  // Registers a package file with the stand-in; returns its catalogue item (package named).
  json serve(const std::string& name, const fs::path& file, json extra = json::object()) {
    extra["name"] = packageName(name);
    extra["path"] = file.string();
    // A refused registration is recorded as a test failure but does not stop the test; the item is
    // returned all the same.
    HttpTextResponse r = HttpClient().postJSON(server_->baseURL() + "/_standin/package", extra.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json{{"package", packageName(name)}};
  }
  void catalogue(const json& items, const std::string& form = "envelope") {
    // A braced list of one item arrives as that item.
    json list = items.is_array() ? items : json::array();
    if (!items.is_array()) list.push_back(items);
    HttpClient().postJSON(server_->baseURL() + "/_standin/resources", json{{"form", form}, {"items", list}}.dump());
  }
  std::vector<ResourcePackageInfo> fetch() { return manager->FetchRemoteResourceList(Context()); }
  // Fetches the catalogue again on each call, so it sees the latest posted list. An unknown id
  // records a failure and returns an empty package, and the test carries on with that.
  ResourcePackageInfo entry(const std::string& id) {
    for (const auto& p : fetch()) {
      if (p.ID == id) return p;
    }
    ADD_FAILURE() << "no catalogue entry " << id;
    return {};
  }
  std::vector<json> downloadsOf(const std::string& name) const {
    return server_->requestsTo("/packages/" + packageName(name));
  }
  // The statuses a package went through, repeats folded.
  std::vector<std::string> statuses(const std::string& id) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : reports) {
      // Only neighbouring repeats are folded: downloading, downloading, verifying gives two
      // entries, but a status that comes back later is listed again.
      if (r.PackageID == id && (out.empty() || out.back() != r.Status)) out.push_back(r.Status);
    }
    return out;
  }
  // Searches from the newest report backwards and returns a copy, so the result stays valid after
  // the lock is released and more reports arrive.
  std::optional<ResourceDownloadProgress> last(const std::string& id) {
    std::lock_guard lock(mu);
    for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
      if (it->PackageID == id) return *it;
    }
    return std::nullopt;
  }
  // Looks at the newest report in the history, not at the manager's state. An end report left from
  // an earlier run also counts, so a test that runs the same package twice needs a newer report or
  // an emptied history before it waits.
  bool finished(const std::string& id) {
    auto r = last(id);
    return r && (r->Status == "completed" || r->Status == "failed");
  }
  // Reads the manager's live table rather than the recorded reports. A package without an entry,
  // such as a cancelled one, gives "(none)".
  std::string status(const std::string& id) {
    for (const auto& r : manager->GetAllProgress()) {
      if (r.PackageID == id) return r.Status;
    }
    return "(none)";
  }
  std::string logText() {
    std::lock_guard lock(mu);
    return logs;
  }
  // Installs one package through the queue and waits for its end.
  void install(const ResourcePackageInfo& p) {
    // The ASSERT macros leave only this helper when they fail. The calling test keeps running, so
    // its later checks may fail as a consequence.
    manager->StartDownload(p);
    ASSERT_TRUE(eventually([&] { return finished(p.ID); })) << p.ID;
    ASSERT_EQ(last(p.ID)->Status, "completed") << last(p.ID)->Error;
  }
  // Bytes that do not compress, so an archive of them downloads at the throttle's pace.
  static std::string noise(std::size_t size) {
    // The size is the seed, so the bytes repeat from run to run, and two blobs of the same size
    // have identical content.
    std::mt19937 rng(static_cast<unsigned>(size));
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng() & 0xff);
    return data;
  }
  fs::path blob(const std::string& name, std::size_t size) {
    writeFile(dir / name, noise(size));
    return dir / name;
  }

  TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  fs::path app = dir / "app";
  std::unique_ptr<ResourceManager> manager;
  // Guards logs and reports.
  std::mutex mu;
  std::string logs;
  std::vector<ResourceDownloadProgress> reports;
  // Runs on the thread that reports, so a test can hold a worker inside its progress report.
  std::function<void(const ResourceDownloadProgress&)> onReport;
};

}  // namespace

// Posts the same two items in four reply shapes and expects the same parsed list each time, then
// checks the request itself, a failing reply and a manager without a backend.
TEST_F(Resources, TheCatalogueIsSealedAndReadInEveryReplyForm) {
  const json items = {{{"id", "ff"}, {"component", "runtime-ffmpeg"}, {"name", "ffmpeg"}, {"required", true}},
                      {{"id", "m"}, {"component", "model"}, {"name", "m.7z"}, {"downloadUrl", "https://cdn/m.7z"}}};
  for (const char* form : {"envelope", "data-items", "items", "bare"}) {
    SCOPED_TRACE(form);
    catalogue(items, form);
    auto list = fetch();
    ASSERT_EQ(list.size(), 2u);
    // The first item has no downloadUrl, so its address is built from the API root and its id. The
    // second keeps the address it came with.
    EXPECT_EQ(list[0].DownloadURL, server_->baseURL() + "/api/v1/resource/ff/download");
    EXPECT_EQ(list[1].DownloadURL, "https://cdn/m.7z");
    EXPECT_TRUE(list[0].Required);
  }
  const json req = server_->lastRequestTo("/api/v1/resource/list");
  EXPECT_TRUE(req["sealed"]);
  // The outer parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(req["query"], (json{{"arch", "x64"}, {"platform", "linux"}}));

  HttpClient().postJSON(server_->baseURL() + "/_standin/resources", R"({"status":502,"body":"bad gateway"})");
  EXPECT_EQ(errorOf([&] { fetch(); }), "HTTP 502: bad gateway");
  catalogue({});

  // Without a backend nothing is asked.
  const std::size_t before = server_->requestsTo("/api/v1/resource/list").size();
  auto none = makeManager(" ");
  EXPECT_EQ(errorOf([&] { none->FetchRemoteResourceList(Context()); }), "remoteServiceUrl 未配置");
  // An unchanged request count shows that the error was raised before anything was sent.
  EXPECT_EQ(server_->requestsTo("/api/v1/resource/list").size(), before);
}

// Installs six packages in catalogue order, checks where each one lands and what is recorded, then
// damages the installed files one by one to see the status table react.
TEST_F(Resources, EveryKindOfPackageInstallsWhereItBelongs) {
  const fs::path aiRuntime = dir / "ai.tar.gz";
  writeArchive(aiRuntime,
               {{"ai-runtime/", 'd'}, {"ai-runtime/bin/python", 'f', "py"}, {"ai-runtime/lib/x.py", 'f', "x"}}, false);
  const fs::path ffmpeg = dir / "ffmpeg.zip";
  writeArchive(ffmpeg, {{"ffmpeg/bin/ffmpeg", 'f', "ELF", 0755}}, true);
  const fs::path dh = dir / "dh.zip";
  // With extractRoot "digital-human-pkg" and extractTo ".", the entry
  // digital-human-pkg/digital-human ends up as digital-human directly in the install folder.
  writeArchive(dh,
               {{"digital-human-pkg/digital-human", 'f', "dh", 0755},
                {"digital-human-pkg/dlenv/digital_human_env/python", 'f', "py", 0755}},
               true);
  // The model is a 7z archive that the catalogue declares "zip".
  makeTree(dir / "mini", {{"asr/model.bin", 'f', "weights"}, {"tts/voice.bin", 'f', "voice"}});
  write7z(dir / "mini_models.7z", dir / "mini");
  const fs::path tone = dir / "tone.zip";
  writeArchive(tone, {{"tone/a.wav", 'f', "RIFF"}}, true);

  // The padded upper-case " EXE " must be accepted like "exe". The served file is the machine's
  // own /usr/bin/7zz, so that program has to be present for this test.
  catalogue({item(serve("7zz", "/usr/bin/7zz"), {{"id", "7zip"},
                                                 {"component", "runtime-7zip"},
                                                 {"name", "7zz"},
                                                 {"fileFormat", " EXE "},
                                                 {"version", "24.09"},
                                                 {"buildNumber", 1}}),
             item(serve("ffmpeg.zip", ffmpeg), {{"id", "ff"},
                                                {"component", "runtime-ffmpeg"},
                                                {"name", "ffmpeg"},
                                                {"fileFormat", "zip"},
                                                {"version", "6.1"},
                                                {"buildNumber", 3},
                                                {"extractRoot", ""}}),
             item(serve("ai.tar.gz", aiRuntime), {{"id", "ai"},
                                                  {"component", "runtime-ai-server"},
                                                  {"name", "ai-runtime"},
                                                  {"fileFormat", "tar.gz"},
                                                  {"version", "1.0"},
                                                  {"buildNumber", 10}}),
             item(serve("dh.zip", dh), {{"id", "dh"},
                                        {"component", "runtime-digital-human"},
                                        {"name", "digital-human"},
                                        {"fileFormat", "zip"},
                                        {"version", "2.0"},
                                        {"buildNumber", 2},
                                        {"extractTo", "."},
                                        {"extractRoot", "digital-human-pkg"}}),
             item(serve("mini_models.7z", dir / "mini_models.7z"), {{"id", "mini"},
                                                                    {"component", "model"},
                                                                    {"name", "mini_models.7z"},
                                                                    {"fileFormat", "zip"},
                                                                    {"version", "1"},
                                                                    {"buildNumber", 1}}),
             item(serve("tone.zip", tone), {{"id", "tone"},
                                            {"component", "tone"},
                                            {"name", "tone"},
                                            {"fileFormat", "zip"},
                                            {"version", "1"},
                                            {"buildNumber", 1}})});
  const auto packages = fetch();
  ASSERT_EQ(packages.size(), 6u);
  for (const auto& r : manager->CheckLocalResources(packages)) {
    EXPECT_FALSE(r.Installed) << r.Component;
    EXPECT_TRUE(r.NeedUpdate);
  }
  EXPECT_FALSE(manager->SevenZipReady());
  // The installs put files into folders that exist already; those keep their own modes.
  fs::permissions(app, fs::perms(0750), fs::perm_options::replace);
  // 7-Zip goes first because the model further down the list is really a 7z archive and cannot be
  // unpacked without it.
  install(packages[0]);
  EXPECT_TRUE(manager->SevenZipReady());
  EXPECT_EQ(fileMode(app / "7zz"), 0755u);
  for (std::size_t i = 1; i < packages.size(); ++i) install(packages[i]);
  EXPECT_EQ(fileMode(app), 0750u);

  // The ffmpeg package's own top folder is dropped, since its target is already dlenv/ffmpeg. The
  // AI runtime is unpacked into dlenv itself and keeps its ai-runtime folder. The places of their
  // metadata records show the same two targets.
  EXPECT_TRUE(fs::is_regular_file(app / "dlenv/ffmpeg/bin/ffmpeg"));
  EXPECT_TRUE(fs::is_regular_file(app / "dlenv/ai-runtime/bin/python"));
  EXPECT_TRUE(fs::is_regular_file(app / "digital-human"));
  EXPECT_TRUE(fs::is_regular_file(app / "encrypted_models/asr/model.bin"));
  EXPECT_TRUE(fs::is_regular_file(app / "tone/a.wav"));
  // A model's record is named after component and name joined by a colon, which is
  // percent-encoded: model:mini_models.7z becomes model%3Amini_models.7z.json. The runtime records
  // checked here carry only the component.
  const fs::path modelRecord = app / "encrypted_models/.resource-metadata/model%3Amini_models.7z.json";
  ASSERT_TRUE(fs::exists(modelRecord));
  const json record = json::parse(readFile(modelRecord));
  // Only the top-level folders of the archive are listed, not the files in them. The status check
  // later depends on this list.
  EXPECT_EQ(record["installedPaths"], (json{"asr", "tts"}));
  EXPECT_EQ(record["schemaVersion"], 1);
  EXPECT_EQ(record["packageId"], "mini");
  EXPECT_EQ(fileMode(modelRecord), 0644u);
  // The detected content decides how the archive is unpacked; the wrong declaration only leaves
  // this line in the log.
  EXPECT_NE(logText().find("Archive format mismatch: package=mini declared=zip detected=7z"), std::string::npos);
  EXPECT_TRUE(fs::exists(app / "dlenv/ffmpeg/.resource-metadata/runtime-ffmpeg.json"));
  for (const auto& r : manager->CheckLocalResources(packages)) {
    EXPECT_TRUE(r.Installed) << r.Component;
    EXPECT_FALSE(r.NeedUpdate) << r.Component;
  }
  // The download files are gone once a package is installed.
  EXPECT_TRUE(manager->RecoverPendingDownloads().empty());
  EXPECT_FALSE(fs::exists(manager->partPath(packages[1])));
  // Extraction reported percentages, the install ended "completed" at 100 %.
  EXPECT_EQ(statuses("mini"),
            (std::vector<std::string>{"pending", "downloading", "verifying", "extracting", "completed"}));
  EXPECT_DOUBLE_EQ(last("mini")->Percent, 100);

  // The status table follows what is on disk.
  fs::remove_all(app / "encrypted_models/tts");
  fs::remove(app / "dlenv/ffmpeg/bin/ffmpeg");
  fs::remove_all(app / "dlenv/ai-runtime");
  // The file stays in place but becomes empty, which must count as missing.
  writeFile(app / "dlenv/digital_human_env/python", "");
  auto rows = manager->CheckLocalResources(packages);
  EXPECT_TRUE(rows[0].Installed);
  // Rows 1, 3 and 4 are ffmpeg, the digital human and the model. Their records are still on disk,
  // so a record alone does not make a package installed. For the model, losing one of its two
  // recorded folders is enough.
  for (std::size_t i : {1u, 3u, 4u}) EXPECT_FALSE(rows[i].Installed) << rows[i].Component;
  // dlenv still holds other runtimes besides the AI runtime's record: payload.
  EXPECT_TRUE(rows[2].Installed);
  fs::remove_all(app / "dlenv/ffmpeg");
  fs::remove_all(app / "dlenv/digital_human_env");
  ASSERT_TRUE(fs::exists(app / "dlenv/.resource-metadata/runtime-ai-server.json"));
  // Only the metadata folder is left in dlenv now, and that does not count as payload, so the same
  // package that was still installed above is now reported as missing.
  EXPECT_FALSE(manager->CheckLocalResources({packages[2]})[0].Installed);
}

// Writes install records directly, without any download, and checks how they are compared with the
// catalogue and when they are rejected.
TEST_F(Resources, VersionsDecideWhetherAnInstalledPackageNeedsAnUpdate) {
  ResourcePackageInfo p;
  p.ID = "ff";
  p.Component = "runtime-ffmpeg";
  p.Name = "ffmpeg";
  fs::create_directories(app / "dlenv/ffmpeg/bin");
  writeFile(app / "dlenv/ffmpeg/bin/ffmpeg", "x");
  struct Case {
    std::string installedVersion;
    std::int64_t installedBuild;
    std::string catalogueVersion;
    std::int64_t catalogueBuild;
    bool needUpdate;
  };
  // Different build numbers decide alone: 12 against 13 needs an update, 14 against 13 does not,
  // although the version is "1" in both. With equal builds the versions are compared as text, so
  // "1.2" and "1.2.0" differ, and an empty catalogue version asks for no update.
  for (const Case& c : std::vector<Case>{{"1", 12, "1", 13, true},
                                         {"1", 14, "1", 13, false},
                                         {"1.2", 13, "", 13, false},
                                         {"1.2", 13, "1.2.0", 13, true},
                                         {"1.2", 13, "1.2", 13, false}}) {
    manager->writeInstalledResource(c.installedVersion, c.installedBuild, "", {}, p);
    p.Version = c.catalogueVersion;
    p.BuildNumber = c.catalogueBuild;
    const auto row = manager->CheckLocalResources({p})[0];
    // Stays true in each case because the ffmpeg binary written above is on disk; only the need
    // for an update varies.
    EXPECT_TRUE(row.Installed);
    EXPECT_EQ(row.NeedUpdate, c.needUpdate) << c.installedBuild << " vs " << c.catalogueBuild;
  }
  // A model record without installed paths, a record of another schema or key: not installed.
  ResourcePackageInfo model;
  model.Component = "model";
  model.Name = "voice.7z";
  fs::create_directories(app / "encrypted_models/voice");
  writeFile(app / "encrypted_models/voice/a.bin", "x");
  // The folder holds a file, but an empty path list names nothing to check, so the model is not
  // taken as installed. Recording "voice" just below is what changes the answer.
  manager->writeInstalledResource("1", 1, "", {}, model);
  EXPECT_FALSE(manager->CheckLocalResources({model})[0].Installed);
  manager->writeInstalledResource("1", 1, "", {"voice"}, model);
  EXPECT_TRUE(manager->CheckLocalResources({model})[0].Installed);
  EXPECT_TRUE(manager->IsResourceInstalled("model", "voice.7z"));
  const fs::path rec = manager->resourceMetadataPath(model);
  // Component, name and path all match here, and the schema number 2 differs from the 1 that the
  // manager writes.
  writeFile(rec,
            R"({"schemaVersion":2,"component":"model","name":"voice.7z","version":"1","installedPaths":["voice"]})");
  EXPECT_FALSE(manager->CheckLocalResources({model})[0].Installed);
  writeFile(rec, "{not json");
  EXPECT_FALSE(manager->CheckLocalResources({model})[0].Installed);
  EXPECT_NE(logText().find("Failed to parse directory metadata"), std::string::npos);
  EXPECT_NE(logText().find("Ignoring invalid directory metadata"), std::string::npos);
}

// Covers three failures in the unpacking step: a wrongly declared 7-Zip package, a 7z model before
// 7-Zip is there, and a digital-human package whose python file is empty.
TEST_F(Resources, SevenZipRulesAndADigitalHumanPackageMissingItsPython) {
  // The 7-Zip package must be declared "exe".
  catalogue(
      {item(serve("7zz", "/usr/bin/7zz"),
            {{"id", "7zip"}, {"component", "runtime-7zip"}, {"name", "7zz"}, {"fileFormat", "7z"}, {"version", "1"}})});
  manager->StartDownload(entry("7zip"));
  ASSERT_TRUE(eventually([&] { return finished("7zip"); }));
  // The text begins as an extraction failure, so the wrong format is turned down when the package
  // is unpacked, not when it is queued.
  EXPECT_EQ(last("7zip")->Error, "解压失败: 7-Zip 前置组件必须使用 exe 格式，实际为 7z");

  // A 7z model while 7-Zip is missing fails and keeps its part file; after 7-Zip it installs from
  // that file without downloading again.
  makeTree(dir / "m", {{"voices/a.bin", 'f', std::string(50000, 'v')}});
  write7z(dir / "voices.7z", dir / "m");
  catalogue(
      {item(serve("voices.7z", dir / "voices.7z"),
            {{"id", "voices"}, {"component", "model"}, {"name", "voices.7z"}, {"fileFormat", "7z"}, {"version", "1"}}),
       item(
           serve("7zz", "/usr/bin/7zz"),
           {{"id", "7zip"}, {"component", "runtime-7zip"}, {"name", "7zz"}, {"fileFormat", "exe"}, {"version", "1"}})});
  const auto voices = entry("voices");
  manager->StartDownload(voices);
  ASSERT_TRUE(eventually([&] { return finished("voices"); }));
  EXPECT_EQ(last("voices")->Error,
            "资源包实际为 7z，但 7-Zip 解压组件尚未安装；请安装 runtime-7zip 后重试，已下载的资源包已保留。后台 "
            "fileFormat 应设置为 7z");
  // The part file has the full size from the catalogue, so the download was complete and only the
  // unpacking failed.
  EXPECT_EQ(downloadFileSize(manager->partPath(voices)), voices.FileSize);
  // Both failed downloads keep their records.
  ASSERT_EQ(manager->RecoverPendingDownloads().size(), 2u);
  install(entry("7zip"));
  // Counted before the retry; the same number afterwards proves that the package was installed
  // from the kept file without another request.
  const std::size_t requests = downloadsOf("voices.7z").size();
  // The failed run's last report is still in the history. This wait relies on StartDownload having
  // reported a new status by the time it returns.
  install(voices);
  EXPECT_EQ(downloadsOf("voices.7z").size(), requests);
  EXPECT_TRUE(fs::exists(app / "encrypted_models/voices/a.bin"));

  // The digital-human package without its environment's python fails with that file's path.
  const fs::path dh = dir / "dh.zip";
  // The python entry is in the archive at the expected path but has no content, and the manager
  // must treat it as not found.
  writeArchive(dh, {{"digital-human", 'f', "dh", 0755}, {"dlenv/digital_human_env/python", 'f', ""}}, true);
  catalogue({item(serve("dh.zip", dh), {{"id", "dh"},
                                        {"component", "runtime-digital-human"},
                                        {"name", "digital-human"},
                                        {"fileFormat", "zip"},
                                        {"version", "1"},
                                        {"extractTo", "."}})});
  manager->StartDownload(entry("dh"));
  ASSERT_TRUE(eventually([&] { return finished("dh"); }));
  EXPECT_EQ(last("dh")->Error,
            "解压完成，但目标目录中未找到组件文件: " + (app / "dlenv/digital_human_env/python").string());
}

TEST_F(Resources, InstallFoldersAndPackageIdsThatLeaveTheirFoldersAreRefused) {
  const fs::path zip = dir / "evil.zip";
  writeArchive(zip, {{"payload.txt", 'f', "x"}}, true);
  const fs::path outside = dir / "outside";
  // An absolute path, a leading parent step and one hidden behind a normal folder. All three lead
  // to the same place: dlenv/../../outside goes one level down and two up, which is outside next
  // to the install folder.
  for (const std::string& to : {outside.string(), std::string("../outside"), std::string("dlenv/../../outside")}) {
    SCOPED_TRACE(to);
    catalogue({item(serve("evil.zip", zip), {{"id", "evil"},
                                             {"component", "runtime-tool"},
                                             {"name", "tool"},
                                             {"fileFormat", "zip"},
                                             {"version", "1"},
                                             {"extractTo", to}})});
    const auto p = entry("evil");
    EXPECT_NE(errorOf([&] { manager->StartDownload(p); }).find("extractTo"), std::string::npos);
    // The install step refuses it too, before anything is written.
    reports.clear();
    // Calls the install step directly, past the check in StartDownload. Here the refusal arrives
    // as a "failed" report instead of an exception.
    manager->installDownloadedPackage(Context(), zip, 1, 1, p);
    ASSERT_TRUE(last("evil"));
    EXPECT_EQ(last("evil")->Status, "failed");
    EXPECT_NE(last("evil")->Error.find("extractTo"), std::string::npos);
    EXPECT_FALSE(fs::exists(outside));
    // Asking for the status of such a package must still give a normal row saying it is not
    // installed.
    EXPECT_FALSE(manager->CheckLocalResources({p})[0].Installed);
  }

  ResourcePackageInfo bad;
  bad.ID = "../../escape";
  bad.Name = "x";
  bad.DownloadURL = "http://127.0.0.1:1/x";
  EXPECT_EQ(errorOf([&] { manager->StartDownload(bad); }), "资源包 id 无效: ../../escape");
  EXPECT_EQ(errorOf([&] { manager->RememberDownload(bad); }), "资源包 id 无效: ../../escape");
  // Records are stored as resource-cache/<id>.download in the install folder, so this id would
  // have led two levels up, to escape.download beside the install folder.
  EXPECT_FALSE(fs::exists(dir / "escape.download"));
  // A record with such an id (written by anything) is skipped by the recovery.
  fs::create_directories(app / "resource-cache");
  // The file name is ordinary and the bad id is only inside the record, so recovery has to check
  // the content, not just the name.
  writeFile(app / "resource-cache/odd.download", R"({"packageId":"../../escape","name":"x","component":"tone"})");
  writeFile(app / "resource-cache/good.download", R"({"packageId":"good","name":"g","component":"tone"})");
  const auto records = manager->RecoverPendingDownloads();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].PackageID, "good");
}

// Installs version 1, then lets version 2 fail while unpacking, and expects the package to count
// as not installed rather than still at version 1.
TEST_F(Resources, AnInterruptedUpgradeLeavesThePackageNotInstalled) {
  const fs::path v1 = dir / "tool-1.zip";
  writeArchive(v1, {{"tool/run", 'f', "v1"}}, true);
  catalogue({item(serve("tool-1.zip", v1), {{"id", "tool"},
                                            {"component", "runtime-tool"},
                                            {"name", "tool"},
                                            {"fileFormat", "zip"},
                                            {"version", "1"},
                                            {"buildNumber", 1}})});
  install(entry("tool"));
  ASSERT_TRUE(manager->CheckLocalResources({entry("tool")})[0].Installed);

  // Version 2's archive breaks off halfway through its entries.
  const fs::path v2 = dir / "tool-2.zip";
  writeArchive(v2, {{"tool/run", 'f', std::string(200000, '2')}, {"tool/lib", 'f', std::string(200000, 'l')}}, true);
  std::string bytes = readFile(v2);
  // The file is cut before it is registered, so the download itself succeeds and the failure comes
  // from the extraction. A zip keeps its central directory at the end, which is lost with the
  // second half.
  writeFile(v2, bytes.substr(0, bytes.size() / 2));
  catalogue({item(serve("tool-2.zip", v2), {{"id", "tool"},
                                            {"component", "runtime-tool"},
                                            {"name", "tool"},
                                            {"fileFormat", "zip"},
                                            {"version", "2"},
                                            {"buildNumber", 2}})});
  const auto p2 = entry("tool");
  // Version 1's "completed" report would otherwise still be in the history that finished() looks
  // at.
  reports.clear();
  manager->StartDownload(p2);
  ASSERT_TRUE(eventually([&] { return finished("tool"); }));
  EXPECT_EQ(last("tool")->Status, "failed");
  EXPECT_EQ(last("tool")->Error.rfind("解压失败: ", 0), 0u) << last("tool")->Error;
  const auto row = manager->CheckLocalResources({p2})[0];
  EXPECT_FALSE(row.Installed);
  EXPECT_TRUE(row.NeedUpdate);
  // Both versions share component and name and therefore one record path. The old record must be
  // gone, because the folder may hold files of both versions and no longer matches version 1.
  EXPECT_FALSE(fs::exists(manager->resourceMetadataPath(p2)));
}

// Follows three throttled packages through two download slots: one waits, one is paused so the
// waiting one can start, and the paused one is resumed from its kept bytes.
TEST_F(Resources, TwoDownloadsRunAtOnceAndTheThirdWaits) {
  std::vector<json> items;
  for (const char* id : {"a", "b", "c"}) {
    writeArchive(dir / (std::string(id) + ".zip"), {{std::string(id) + "/data.bin", 'f', noise(262144)}}, true);
    items.push_back(item(serve(std::string(id) + ".zip", dir / (std::string(id) + ".zip"), slow()),
                         {{"id", id},
                          {"component", "runtime-" + std::string(id)},
                          {"name", id},
                          {"fileFormat", "zip"},
                          {"version", "1"},
                          {"extractTo", std::string("dlenv/") + id}}));
  }
  catalogue(items);
  const auto packages = fetch();
  for (const auto& p : packages) manager->StartDownload(p);
  // Which two win the slots is up to the workers; the third waits.
  std::string waiting;
  std::vector<std::string> running;
  ASSERT_TRUE(eventually([&] {
    // Each poll starts from empty results; otherwise names from earlier polls would pile up and
    // the size would pass two.
    running.clear();
    waiting.clear();
    for (const char* id : {"a", "b", "c"}) {
      const std::string s = status(id);
      if (s == "downloading") running.push_back(id);
      if (s == "pending") waiting = id;
    }
    return running.size() == 2 && !waiting.empty();
  }));
  auto package = [&](const std::string& id) {
    return *std::find_if(packages.begin(), packages.end(), [&](const ResourcePackageInfo& p) { return p.ID == id; });
  };
  const std::string paused = running[0];
  const std::string other = running[1];
  // Pausing a waiting package is refused and names its state; starting a running one changes nothing.
  EXPECT_EQ(errorOf([&] { manager->PauseDownload(waiting); }), "当前阶段不支持暂停: pending");
  manager->StartDownload(package(other));
  EXPECT_EQ(errorOf([&] { manager->PauseDownload("zz"); }), "未找到下载任务: zz");

  // A paused package holds no slot: the third starts beside the other one.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : manager->GetAllProgress()) {
      // More than two chunks of 16384 bytes must have arrived, so the pause leaves something on
      // disk from which the later resume can continue.
      if (r.PackageID == paused) return r.Downloaded > 32768 && r.Status == "downloading";
    }
    return false;
  }));
  manager->PauseDownload(paused);
  EXPECT_EQ(status(paused), "paused");
  // The waiting package may start and end between two polls, so having finished counts as well.
  ASSERT_TRUE(eventually([&] { return status(waiting) == "downloading" || finished(waiting); }));
  EXPECT_EQ(errorOf([&] { manager->StartDownload(package(paused)); }), "资源包 " + paused + " 已暂停，请先恢复下载");
  ASSERT_TRUE(eventually([&] {
    auto m = manager->RecoverPendingDownloads();
    return std::any_of(m.begin(), m.end(), [&](const DownloadMeta& r) { return r.PackageID == paused && r.Paused; });
  }));
  // Late progress never turns it back into a download.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status(paused), "paused");
  // The next request must begin exactly here: 65536 kept bytes, for example, give the header
  // "bytes=65536-".
  const std::int64_t kept = downloadFileSize(manager->partPath(package(paused)));
  EXPECT_GT(kept, 0);

  ASSERT_TRUE(eventually([&] { return finished(other) && finished(waiting); }));
  manager->ResumeDownload(package(paused));
  ASSERT_TRUE(eventually([&] { return finished(paused); }));
  EXPECT_EQ(last(paused)->Status, "completed") << last(paused)->Error;
  const auto requests = downloadsOf(paused + ".zip");
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back()["headers"].value("Range", ""), "bytes=" + std::to_string(kept) + "-");
  for (const char* id : {"a", "b", "c"}) {
    // The id appears twice because extractTo is dlenv/<id> and the archive has its own top folder
    // of the same name, which is kept.
    EXPECT_TRUE(fs::exists(app / "dlenv" / id / id / "data.bin")) << id;
  }
  // The end report can be seen before the manager drops its table entry, so the empty table is
  // waited for.
  EXPECT_TRUE(eventually([&] { return manager->GetAllProgress().empty(); }));
}

// Holds the worker still while PauseDownload runs, so a pause found on disk can only have been
// written by that call and not by the worker winding down.
TEST_F(Resources, APauseIsOnDiskBeforeItReturnsAndNoLaterWriteUndoesIt) {
  writeArchive(dir / "p.zip", {{"p/data.bin", 'f', noise(262144)}}, true);
  catalogue(item(serve("p.zip", dir / "p.zip", slow()),
                 {{"id", "p"}, {"component", "model"}, {"name", "p"}, {"fileFormat", "zip"}, {"version", "1"}}));
  const ResourcePackageInfo p = entry("p");
  // The worker is held inside a progress report, so it cannot wind down before the check below.
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding = false;
  onReport = [&](const ResourceDownloadProgress& r) {
    // The exchange comes last so that only a report passing the other tests uses it up. Later
    // reports then return at once; a second set_value on the promise would throw.
    if (r.PackageID != "p" || r.Status != "downloading" || r.Downloaded == 0 || holding.exchange(true)) return;
    held.set_value();
    released.wait();
  };
  // Whatever fails below, the worker is let go and gone before the state it reports into.
  std::shared_ptr<void> letGo(nullptr, [&](void*) {
    // The release may have happened already further down, and setting the promise twice would
    // throw. The deleter runs at scope exit even though the pointer is null, and before the
    // promises and the flag declared above it are destroyed.
    if (released.wait_for(0s) != std::future_status::ready) release.set_value();
    manager.reset();
  });
  manager->StartDownload(p);
  ASSERT_EQ(held.get_future().wait_for(scaled(30s)), std::future_status::ready);
  manager->PauseDownload("p");
  // Read while the worker is still held, and checked only after the release, so a failing check
  // does not leave the worker stuck.
  const auto onDisk = manager->readDownloadMeta("p");
  release.set_value();
  ASSERT_TRUE(onDisk);
  EXPECT_TRUE(onDisk->Paused);

  // The worker's own last writes (its record, then its own "paused" report) keep the pause, and a
  // new run finds the package paused.
  ASSERT_TRUE(eventually([&] {
    // PauseDownload makes one "paused" report and the worker makes the second as it ends. Waiting
    // for two means the worker's last writes are included in the check.
    std::lock_guard lock(mu);
    return std::count_if(reports.begin(), reports.end(), [](const ResourceDownloadProgress& r) {
             return r.PackageID == "p" && r.Status == "paused";
           }) >= 2;
  }));
  // The old manager must be gone before the new one is built; assigning directly would construct
  // the new one while the old one still exists.
  manager.reset();
  manager = makeManager();
  const auto records = manager->RecoverPendingDownloads();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].Paused);
}

// Cancels a package in each of three states: waiting, downloading, and restored as paused without
// a worker. The served files are plain noise and not archives, so none of them could ever
// complete.
TEST_F(Resources, CancelRemovesQueuedRunningAndRestoredPackagesWithTheirFiles) {
  std::vector<json> items;
  for (const char* id : {"a", "b", "c"}) {
    items.push_back(item(serve(std::string(id) + ".bin", blob(std::string(id) + ".bin", 262144), slow()),
                         {{"id", id},
                          {"component", "model"},
                          {"name", std::string(id) + ".zip"},
                          {"fileFormat", "zip"},
                          {"version", "1"}}));
  }
  catalogue(items);
  const auto packages = fetch();
  manager->StartDownload(packages[0]);
  manager->StartDownload(packages[1]);
  // Both slots must be taken before c is started, which makes c the waiting one for certain.
  ASSERT_TRUE(eventually([&] { return status("a") == "downloading" && status("b") == "downloading"; }));
  manager->StartDownload(packages[2]);
  ASSERT_TRUE(eventually([&] { return status("c") == "pending"; }));
  manager->CancelDownload("c");
  EXPECT_EQ(last("c")->Status, "failed");
  EXPECT_EQ(last("c")->Error, "已取消");
  EXPECT_FALSE(fs::exists(manager->metaPath("c")));
  // Without bytes on disk first, the check that cancelling removes the part file would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return downloadFileSize(manager->partPath(packages[0])) > 0; }));
  manager->CancelDownload("a");  // returns after its worker ended
  EXPECT_FALSE(fs::exists(manager->partPath(packages[0])));
  EXPECT_FALSE(fs::exists(manager->metaPath("a")));
  EXPECT_EQ(status("a"), "(none)");
  EXPECT_EQ(errorOf([&] { manager->CancelDownload("a"); }), "未找到下载任务: a");
  manager->CancelDownload("b");

  // A package restored as paused after a restart has no worker to wait for.
  writeFile(manager->partPath(packages[2]), "partial");
  // Preparing writes the record with its paused flag, and restoring then puts the package into the
  // progress table. The 7 bytes of "partial" are the downloaded amount expected below.
  manager->PrepareRecoveredDownload(true, packages[2]);
  manager->RestorePausedDownload(packages[2]);
  EXPECT_EQ(last("c")->Error, "已恢复暂停状态，点击继续下载");
  EXPECT_EQ(last("c")->Downloaded, 7);
  EXPECT_EQ(status("c"), "paused");
  manager->CancelDownload("c");
  EXPECT_FALSE(fs::exists(manager->partPath(packages[2])));
  EXPECT_FALSE(fs::exists(manager->metaPath("c")));
}

// An outside process holds the install lock for a while; downloads are refused during that time
// and work again afterwards.
TEST_F(Resources, TheOutsideInstallScriptsLockRefusesDownloadsUntilItEnds) {
  const fs::path zip = dir / "t.zip";
  writeArchive(zip, {{"tone/a.wav", 'f', "x"}}, true);
  catalogue({item(serve("t.zip", zip),
                  {{"id", "tone"}, {"component", "tone"}, {"name", "tone"}, {"fileFormat", "zip"}, {"version", "1"}})});
  const auto p = entry("tone");
  ProcessOptions o;
  // The flock command takes the lock exclusively and keeps it for the 1.5 seconds that sleep runs.
  o.argv = {"flock", "-x", (app / ".resource-install.lock").string(), "sleep", "1.5"};
  auto script = std::make_unique<Process>(o);
  // The process needs a moment to take the lock, and starting a download before that would not be
  // refused.
  ASSERT_TRUE(eventually([&] { return ReadResourceInstallStatus(app).locked; }, 3s));
  // Only the beginning of the message is compared, up to the opening bracket; what follows it is
  // left open.
  EXPECT_EQ(
      errorOf([&] { manager->StartDownload(p); })
          .rfind(
              "正在通过安装脚本安装环境和模型，请等待脚本完成后重新检测；期间不能下载资源、启动本地服务或提交本地任务（",
              0),
      0u);
  script->wait();
  install(p);
}

// A record and part file left by version 1 meet a catalogue that now offers version 2 under a new
// id.
TEST_F(Resources, RecoveryRewritesRecordsForTheCurrentVersion) {
  ResourcePackageInfo old;
  old.ID = "voice-v1";
  old.Component = "model";
  old.Name = "voice.7z";
  old.Version = "1";
  old.BuildNumber = 1;
  old.SHA256 = "AA";
  old.DownloadURL = "http://127.0.0.1:1/v1";
  manager->RememberDownload(old);
  writeFile(manager->partPath(old), "old bytes");
  writeFile(downloadCheckpointPath(manager->partPath(old)), "{}");
  ResourcePackageInfo now = old;
  now.ID = "voice-v2";
  now.Version = "2";
  now.BuildNumber = 2;
  now.SHA256 = "bb";
  // The old bytes belong to another version, so the part file and its checkpoint must go. The
  // single record found afterwards shows that the old id's record was replaced, not joined by a
  // second one.
  manager->PrepareRecoveredDownload(false, now);
  EXPECT_FALSE(fs::exists(manager->partPath(now)));
  EXPECT_FALSE(fs::exists(downloadCheckpointPath(manager->partPath(now))));
  const auto records = manager->RecoverPendingDownloads();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].PackageID, "voice-v2");
  EXPECT_EQ(records[0].Version, "2");
  EXPECT_FALSE(records[0].Paused);
  // The same version keeps its part file and notes its size.
  writeFile(manager->partPath(now), "12345");
  // The first argument becomes the record's paused flag: false above, true here. The five bytes of
  // "12345" are what the record must note as downloaded.
  manager->PrepareRecoveredDownload(true, now);
  EXPECT_EQ(manager->readDownloadMeta("voice-v2")->Downloaded, 5);
  EXPECT_TRUE(manager->readDownloadMeta("voice-v2")->Paused);
}
