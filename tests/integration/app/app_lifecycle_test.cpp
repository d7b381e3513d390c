#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/mock_ai_service.h"
#include "app/app.h"
#include "app/startup_gate.h"
#include "config/config_manager.h"
#include "config/daily_file_writer.h"
#include "platform/process.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/time_util.h"

using namespace tarvio;
using namespace std::chrono_literals;
using nlohmann::json;
using tarvio::test::readFile;
using tarvio::test::RecordingShell;
using tarvio::test::TempDir;
using tarvio::test::writeFile;

namespace {

class Recorder {
 public:
  void add(const std::string& s) {
    std::lock_guard lock(mu_);
    calls_.push_back(s);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool has(const std::string& s) {
    auto c = calls();
    return std::find(c.begin(), c.end(), s) != c.end();
  }
  // Position of the first call s, or -1.
  int at(const std::string& s) {
    auto c = calls();
    auto it = std::find(c.begin(), c.end(), s);
    return it == c.end() ? -1 : static_cast<int>(it - c.begin());
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  return test::eventually(pred, limit);
}

// Any complete AI service will do: the test only watches which one App builds.
struct FakeAI : MockAIService {};

class RecordingFactory : public AppServiceFactory {
 public:
  RecordingFactory(const std::filesystem::path& dir, Recorder& rec) : dir_(dir), rec_(rec) {}

  std::shared_ptr<ConfigManager> newConfigManager() override {
    rec_.add("config");
    return NewConfigManagerIn(dir_, nullptr);
  }
  std::filesystem::path logDir() override {
    rec_.add("logDir");
    return dir_ / "logs";
  }
  std::shared_ptr<DailyFileWriter> newDailyFileWriter(const std::filesystem::path& dir, const std::string& prefix,
                                                      int maxAgeDays) override {
    rec_.add("logWriter:" + prefix + ":" + std::to_string(maxAgeDays) + ":" + (dir == dir_ / "logs" ? "logDir" : "?"));
    return AppServiceFactory::newDailyFileWriter(dir, prefix, maxAgeDays);
  }
  std::shared_ptr<LineLogger> newAppLogger(std::shared_ptr<DailyFileWriter> w) override {
    rec_.add("logger");
    return AppServiceFactory::newAppLogger(std::move(w));
  }
  std::shared_ptr<IAIService> newLocalAIClient(const std::string& url, const std::filesystem::path&) override {
    rec_.add("localAIClient:" + url);
    return std::make_shared<FakeAI>();
  }
  std::shared_ptr<IAIService> newMockAIService(const std::filesystem::path& base) override {
    rec_.add("mockAIService:" + base.string());
    return std::make_shared<FakeAI>();
  }
  std::shared_ptr<ProjectManager> newProjectManager(std::shared_ptr<IAIService> ai) override {
    rec_.add(ai ? "projectManager(ai)" : "projectManager(null)");
    return nullptr;
  }
  std::shared_ptr<ProjectFileStore> newProjectFileService(const std::filesystem::path& root) override {
    rec_.add("projectFiles:" + root.string());
    return nullptr;
  }
  std::shared_ptr<LipSyncProjectManager> newLipSyncProjectManager() override {
    rec_.add("lipSyncProjects");
    return nullptr;
  }
  std::shared_ptr<VoiceLibrary> newVoiceLibrary() override {
    rec_.add("voiceLibrary");
    return nullptr;
  }
  std::shared_ptr<ExportQueue> newExportQueue(int workers) override {
    rec_.add("exportQueue:" + std::to_string(workers));
    return nullptr;
  }
  std::shared_ptr<AgentSkillManager> newAgentSkillManager(const std::filesystem::path& root) override {
    rec_.add("agentSkills:" + root.string());
    return nullptr;
  }
  std::shared_ptr<CloudTaskTracker> newCloudTaskTracker(const std::filesystem::path& file) override {
    rec_.add(std::string("cloudTasks:") + (file.is_absolute() ? "abs:" : "rel:") + file.filename().string());
    return nullptr;
  }
  std::shared_ptr<AIServiceRouter> newAIServiceRouter(App& app) override {
    rec_.add(app.localAIService && app.configManager && app.logger ? "router(after copy)" : "router(too early)");
    return nullptr;
  }
  std::shared_ptr<PlaybackPreviewService> newPlaybackPreviewService(App&) override {
    rec_.add("playbackPreview");
    return nullptr;
  }

 private:
  std::filesystem::path dir_;
  Recorder& rec_;
};

// An App whose seams record what start-up and stop ask of the parts that arrive later.
class FakeApp : public App {
 public:
  explicit FakeApp(Recorder& rec) : rec(rec) {}
  ~FakeApp() override { stopTasks(); }

  enum class Migrate { none, launch, fail };
  Migrate migrate = Migrate::none;
  bool passQuits = false;
  bool passBlocks = false;
  StartupGate passRelease;
  bool aiStopFails = true;
  std::atomic<bool> mediaServer{false};
  std::atomic<int> passes{0};
  LogCallback installed;

  bool MigrateLegacyWindowsAppExecutable() override {
    rec.add("migrate");
    if (migrate == Migrate::fail) throw Error("boom");
    return migrate == Migrate::launch;
  }
  void recoverInterruptedSeries() override { rec.add("recoverInterruptedSeries"); }
  void initOTAService() override { rec.add("initOTAService"); }
  bool runAutomaticOTAPass(std::stop_token stop) override {
    passes++;
    rec.add("otaPass:start");
    if (passBlocks && !passRelease.wait(stop)) return false;
    rec.add("otaPass:end");
    return passQuits;
  }
  void initResourceManager() override { rec.add("initResourceManager"); }
  std::size_t CheckResourceStatus() override {
    rec.add("checkResources");
    return 3;
  }
  void recoverPendingResourceDownloads() override { rec.add("recoverPendingResourceDownloads"); }
  void startVideoServer() override {
    rec.add("videoServer");
    mediaServer = true;
  }
  void startAgentProxyServer() override { rec.add("agentProxy"); }
  bool hasMediaServer() override { return mediaServer; }
  void closeMediaServer() override { rec.add("closeMediaServer"); }
  void startExportWorker(std::stop_token stop) override {
    rec.add("exportWorker:start");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    rec.add("exportWorker:end");
  }
  void installAILogCallback(LogCallback cb) override {
    rec.add("installAILogCallback");
    installed = std::move(cb);
  }
  void closeLocalAIService() override { rec.add("closeLocalAIService"); }
  std::string StopAIServerProcess() override {
    rec.add("stopAIServer");
    if (aiStopFails) throw Error("connection refused");
    return "ai-server 已停止";
  }
  bool hasAIServerHook() override { return true; }
  void stopAIServerThroughHook() override { rec.add("stopAIServerThroughHook"); }
  void stopDigitalHumanService(const std::string& url) override { rec.add("stopDigitalHuman:" + url); }

  Recorder& rec;
};

struct Fixture {
  TempDir dir;
  Recorder rec;
  RecordingFactory factory{dir.path(), rec};
  RecordingShell shell;
  std::unique_ptr<FakeApp> app;

  explicit Fixture(const std::string& configText = "") {
    if (!configText.empty()) writeFile(dir / "config.json", configText);
    app = std::make_unique<FakeApp>(rec);
    app->attachShell(&shell);
    buildApp(*app, factory);
    app->automaticOTADelay = 10ms;
  }
  std::string appLog() {
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(dir / "logs")) all += readFile(e.path());
    return all;
  }
};

// Lines of text in the order they appear in `text`; true when each is found after the previous.
bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t pos = 0;
  for (const auto& p : parts) {
    pos = text.find(p, pos);
    if (pos == std::string::npos) return false;
    pos += p.size();
  }
  return true;
}

}  // namespace

TEST(AppConstruction, BuildsServicesInOrderWithoutEvents) {
  Fixture f;
  const std::vector<std::string> want = {"config",
                                         "logDir",
                                         "localAIClient:http://localhost:11223",
                                         "logWriter:app:7:logDir",
                                         "projectManager(ai)",
                                         "projectFiles:.",
                                         "lipSyncProjects",
                                         "voiceLibrary",
                                         "exportQueue:1",
                                         "agentSkills:",
                                         "logger",
                                         "cloudTasks:abs:active_cloud_tasks.json",
                                         "router(after copy)",
                                         "playbackPreview"};
  EXPECT_EQ(f.rec.calls(), want);
  EXPECT_TRUE(f.app->localAIService);
  EXPECT_TRUE(f.app->configManager);
  EXPECT_TRUE(f.app->lifecycle);
  ASSERT_TRUE(f.app->startupOTADone);
  EXPECT_FALSE(f.app->startupOTADone->raised());
  EXPECT_TRUE(f.shell.events.empty()) << "nothing is emitted before the start-up hook";
  EXPECT_TRUE(std::filesystem::exists(f.dir / "config.json"));
}

TEST(AppConstruction, OnlyUseMockChoosesTheMock) {
  {
    Fixture f(R"({"useMock": true})");
    EXPECT_TRUE(f.rec.has("mockAIService:."));
    EXPECT_EQ(f.rec.at("localAIClient:http://localhost:11223"), -1);
  }
  {
    Fixture f(R"({"serviceMode": "mock", "serverPort": 12000})");
    EXPECT_TRUE(f.rec.has("localAIClient:http://localhost:12000"));
    EXPECT_TRUE(f.app->configManager->IsMockMode());
  }
}

TEST(AppLifecycle, GatedTasksWaitForTheUpdatePassAndStopJoinsEverything) {
  Fixture f(R"({"digitalHumanPort": 11300})");
  f.app->passBlocks = true;

  // The gate opens only when the test releases the pass below: a hook that waited for it never returns.
  f.app->startup();
  ASSERT_TRUE(eventually([&] { return f.rec.has("otaPass:start"); }));

  // The start-up steps ran in order; the gated tasks wait.
  EXPECT_LT(f.rec.at("migrate"), f.rec.at("recoverInterruptedSeries"));
  EXPECT_LT(f.rec.at("recoverInterruptedSeries"), f.rec.at("initOTAService"));
  EXPECT_LT(f.rec.at("initOTAService"), f.rec.at("initResourceManager"));
  EXPECT_LT(f.rec.at("initResourceManager"), f.rec.at("installAILogCallback"));
  std::this_thread::sleep_for(100ms);
  for (const char* gated : {"videoServer", "agentProxy", "exportWorker:start", "checkResources"}) {
    EXPECT_FALSE(f.rec.has(gated)) << gated << " ran before the gate opened";
  }
  EXPECT_FALSE(f.app->startupOTADone->raised());

  // The pass ends without an update: the gate opens and the three tasks start.
  f.app->passRelease.raise();
  ASSERT_TRUE(eventually([&] {
    return f.rec.has("agentProxy") && f.rec.has("exportWorker:start") && f.rec.has("recoverPendingResourceDownloads");
  }));
  EXPECT_TRUE(f.app->startupOTADone->raised());
  EXPECT_LT(f.rec.at("otaPass:end"), f.rec.at("videoServer"));
  EXPECT_LT(f.rec.at("videoServer"), f.rec.at("agentProxy"));
  EXPECT_LT(f.rec.at("checkResources"), f.rec.at("recoverPendingResourceDownloads"));
  EXPECT_TRUE(eventually(
      [&] { return f.appLog().find("[Resource] Startup resource check: 3 resources found") != std::string::npos; }));
  EXPECT_EQ(f.app->passes, 1);

  // A recorded digital-human process is killed at the stop.
  ProcessOptions opts;
  opts.argv = {"sleep", "30"};
  auto proc = std::make_shared<Process>(opts);
  f.app->digitalHumanProcess = proc;

  f.app->shutdown();
  const std::vector<std::string> stopOrder = {"stopAIServer", "stopAIServerThroughHook",
                                              "stopDigitalHuman:http://127.0.0.1:11300", "closeLocalAIService",
                                              "closeMediaServer"};
  int last = -1;
  for (const auto& step : stopOrder) {
    int pos = f.rec.at(step);
    EXPECT_GT(pos, last) << step;
    last = pos;
  }
  EXPECT_EQ(f.rec.calls().back(), "closeMediaServer");
  // Tasks are asked to stop first and joined before the AI service they may use is closed.
  ASSERT_GE(f.rec.at("exportWorker:end"), 0);
  EXPECT_LT(f.rec.at("exportWorker:end"), f.rec.at("closeLocalAIService"));
  EXPECT_TRUE(f.app->tasks.stopped());
  EXPECT_FALSE(f.app->tasks.spawn([](std::stop_token) {})) << "no task starts after the stop";
  auto result = proc->wait();
  EXPECT_EQ(result.termSignal, 9);

  const std::string log = f.appLog();
  EXPECT_TRUE(inOrder(log, {"[APP] ", "[App] Shutting down application, cleaning up processes...",
                            "[App] Sending graceful stop to ai-server...",
                            "[App] AI server graceful stop failed (non-fatal): connection refused",
                            "[App] Stopping ai-server process via legacy hook...",
                            "[App] Sending graceful stop to digital-human service at http://127.0.0.1:11300...",
                            "[App] Digital-human StopService API ok",
                            "[App] Stopping digital-human process pid=" + std::to_string(proc->pid()) + "..."}))
      << log;
  // The log writer is closed: later lines reach standard output only.
  f.app->log("after the stop");
  EXPECT_EQ(f.appLog().find("after the stop"), std::string::npos);
}

TEST(AppLifecycle, TheFirstRequestForTheUpdatePassWins) {
  Fixture f;
  f.app->automaticOTADelay = 1h;  // the interface asks long before the hook's own timer
  f.app->startup();
  f.app->bindings().call("StartAutomaticOTAUpdate", json::array());
  f.app->bindings().call("StartAutomaticOTAUpdate", json::array());
  ASSERT_TRUE(eventually([&] { return f.rec.has("exportWorker:start") && f.rec.has("checkResources"); }));
  EXPECT_EQ(f.app->passes, 1);
  const std::string log = f.appLog();
  EXPECT_TRUE(inOrder(log, {"[OTA] Automatic startup update requested", "[OTA] Automatic startup update requested",
                            "[OTA] Automatic startup update already running; duplicate request ignored"}))
      << log;
  // The pending 1-hour timer does not hold up the stop (a stop that waited for it would never return).
  f.app->shutdown();
  EXPECT_EQ(f.app->passes, 1);
}

TEST(AppLifecycle, AQuitForAnUpdateKeepsTheGateShut) {
  Fixture f;
  f.app->passQuits = true;
  f.app->startup();
  ASSERT_TRUE(eventually([&] { return f.rec.has("otaPass:end"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(f.app->startupOTADone->raised());
  EXPECT_FALSE(f.rec.has("videoServer"));
  EXPECT_FALSE(f.rec.has("exportWorker:start"));
  EXPECT_FALSE(f.rec.has("checkResources"));
  f.app->shutdown();  // the waiting tasks are released and joined
  EXPECT_FALSE(f.rec.has("videoServer"));
  EXPECT_FALSE(f.rec.has("closeMediaServer"));
  EXPECT_TRUE(f.rec.has("stopAIServer"));
}

TEST(AppLifecycle, LegacyExecutableRenameEndsTheHookAndQuits) {
  Fixture f;
  f.app->migrate = FakeApp::Migrate::launch;
  f.app->startup();
  EXPECT_EQ(f.shell.quits, 1);
  EXPECT_FALSE(f.app->beforeClose()) << "the quit passes without a question";
  std::this_thread::sleep_for(100ms);
  for (const char* skipped : {"recoverInterruptedSeries", "initOTAService", "otaPass:start", "initResourceManager",
                              "installAILogCallback", "videoServer", "exportWorker:start"}) {
    EXPECT_FALSE(f.rec.has(skipped)) << skipped;
  }
  EXPECT_NE(f.appLog().find("[OTA] Migrating legacy executable name to TarvioAI.exe"), std::string::npos);
  f.app->shutdown();
  EXPECT_TRUE(f.rec.has("stopAIServer"));
  EXPECT_TRUE(f.rec.has("stopDigitalHuman:http://127.0.0.1:11224"));
}

TEST(AppLifecycle, AFailedRenameIsLoggedAndStartUpGoesOn) {
  Fixture f;
  f.app->migrate = FakeApp::Migrate::fail;
  f.app->startup();
  ASSERT_TRUE(eventually([&] { return f.rec.has("checkResources"); }));
  EXPECT_EQ(f.shell.quits, 0);
  EXPECT_NE(f.appLog().find("[OTA] Could not migrate legacy executable name: boom"), std::string::npos);
  f.app->shutdown();
}

TEST(AppLog, ReachesFileConsoleShellAndInterface) {
  Fixture f;
  testing::internal::CaptureStdout();
  f.app->log("early line");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "early line\n");
  EXPECT_TRUE(f.shell.events.empty()) << "no event before the window context exists";
  EXPECT_TRUE(f.shell.info().empty());
  EXPECT_TRUE(RE2::PartialMatch(f.appLog(), R"(\[APP\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} early line\n)"))
      << f.appLog();

  f.app->startup();
  // The start-up's own tasks log beside the test, so lines are found by their text, not their place.
  auto logged = [&](const std::string& message) -> std::optional<json> {
    for (const auto& e : f.shell.eventsNamed("debug:log")) {
      if (e.payload.value("message", "") == message) return e.payload;
    }
    return std::nullopt;
  };
  f.app->log("[Test] 50% done <ok>");
  const auto info = f.shell.info();
  EXPECT_NE(std::find(info.begin(), info.end(), "[Test] 50% done <ok>"), info.end())
      << "the shell's log gets the text as it is";
  const auto p = logged("[Test] 50% done <ok>");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 3u);
  EXPECT_EQ(p->at("level"), "INFO");
  EXPECT_TRUE(RE2::FullMatch(p->at("timestamp").get<std::string>(),
                             R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))"))
      << p->at("timestamp");
  timeutil::SysTime parsed;
  EXPECT_TRUE(timeutil::parseRFC3339(p->at("timestamp").get<std::string>(), parsed));

  // The AI client's entries: level, message, data and timestamp.
  ASSERT_TRUE(f.app->installed);
  f.app->installed("REQUEST", "POST /api/process/separate", json{{"project_id", "p1"}});
  f.app->installed("WARN", "slow", nullptr);
  const auto req = logged("POST /api/process/separate");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->size(), 4u);
  EXPECT_EQ(req->at("level"), "REQUEST");
  EXPECT_EQ(req->at("data"), (json{{"project_id", "p1"}}));
  const auto warn = logged("slow");
  ASSERT_TRUE(warn);
  EXPECT_TRUE(warn->at("data").is_null());
  EXPECT_EQ(warn->at("level"), "WARN");
  f.app->shutdown();
}

TEST(AppLog, PolledStatesAreLoggedOnChangeOrEveryFiveMinutes) {
  Fixture f;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  f.app->pollClock = [now] { return *now; };
  f.app->startup();
  auto count = [&](const std::string& msg) {
    auto info = f.shell.info();
    return std::count(info.begin(), info.end(), msg);
  };
  f.app->logPollState("ai-ready", "offline", "ai offline");
  *now += 299s;
  f.app->logPollState("ai-ready", "offline", "ai offline");
  EXPECT_EQ(count("ai offline"), 1);
  *now += 1s;
  f.app->logPollState("ai-ready", "offline", "ai offline");
  EXPECT_EQ(count("ai offline"), 2);
  f.app->logPollState("ai-ready", "ready:true", "ai ready");
  EXPECT_EQ(count("ai ready"), 1);
  f.app->logPollState("backend-connectivity", "offline", "backend offline");
  EXPECT_EQ(count("backend offline"), 1) << "keys are throttled apart";
  f.app->shutdown();
}

// Every text an event carries reaches the page scrubbed, whatever its field is called and however
// deep it sits; an AI log entry's data as much as its message.
TEST(AppLifecycle, EveryTextOfAnEventLeavesScrubbed) {
  Fixture f;
  f.app->emit("task:failed", json::parse(R"({"projectId": "p1",
    "data": {"detail": "HTTP 401: Incorrect API key provided: sk-live-9f8e7d6c5b4a."},
    "reason": "clone https://bob:hunter2@git.example.com/r.git",
    "items": [{"note": "password=hunter2"}, 3]})"));
  f.app->aiLogCallback()("ERROR", "upload failed: Authorization: Bearer abc123",
                         {{"url", "https://h/o.wav?X-Amz-Signature=9f2c1a"},
                          {"body", R"(HTTP 500: {"detail":"upstream said {'api_key': 'sk-abc'}"})"}});
  const auto failed = f.shell.eventsNamed("task:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload, json::parse(R"({"projectId": "p1",
    "data": {"detail": "HTTP 401: Incorrect API key provided: ***."},
    "reason": "clone https://bob:***@git.example.com/r.git",
    "items": [{"note": "password=***"}, 3]})"));
  const auto logged = f.shell.eventsNamed("debug:log");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].payload.at("message"), "upload failed: Authorization: Bearer ***");
  EXPECT_EQ(logged[0].payload.at("data"),
            json({{"url", "https://h/o.wav?X-Amz-Signature=***"},
                  {"body", R"(HTTP 500: {"detail":"upstream said {'api_key': '***'}"})"}}));
}

TEST(AppLifecycle, DefaultAppStartsAndStopsInItsWorkingDirectory) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    RecordingShell shell;
    auto app = NewApp();
    app->attachShell(&shell);
    app->automaticOTADelay = 0ms;
    EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
    app->startup();
    ASSERT_TRUE(eventually([&] { return app->startupOTADone->raised(); }));
    EXPECT_TRUE(app->beforeClose()) << "a close is confirmed first";
    app->shutdown();
    std::string log = readFile(dir / "logs" /
                               ("app_" + timeutil::formatLocal(std::chrono::system_clock::now(), "%Y-%m-%d") + ".log"));
    EXPECT_TRUE(inOrder(
        log, {"[OTA] Automatic startup update requested", "[App] Shutting down application, cleaning up processes...",
              "[App] Digital-human StopService API failed (non-fatal): "}))
        << log;
    EXPECT_FALSE(shell.eventsNamed("debug:log").empty());
  }
  std::filesystem::current_path(old);
}
