// The GPU guard's admission rules, series and workflow reservations, status and classification.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "ai/local_ai_auth.h"
#include "models/project.h"
#include "platform/http_client.h"
#include "support/test_support.h"

using namespace tarvio;
namespace fs = std::filesystem;

namespace {

// Drives localGPUGuard with made-up VRAM figures and checks which operations it admits beside
// those already running, beside a registered series and under a workflow token. guardWith builds a
// guard from a fixed pair, op builds an operation, and admits turns the busy error into false. An
// admitted slot stays taken unless the test keeps the release function and calls it, so the order
// of calls on one guard matters. The last tests need no guard: they turn HTTP requests into
// operations and derive the service addresses from the configuration.
constexpr std::pair<double, double> kSmall{8, 6};
// Total VRAM comes first, free VRAM second, both in GB. This pair opens parallel mode, where one
// ai and one dh operation may run side by side; kSmall admits a single operation.
constexpr std::pair<double, double> kLarge{48, 40};

std::shared_ptr<localGPUGuard> guardWith(std::pair<double, double> vram) {
  // The pair is captured by value because the guard calls the probe again after this function has
  // returned.
  return localGPUGuard::create([vram] { return vram; });
}

gpuOperation op(const std::string& domain, bool both = false, const std::string& folder = "",
                const std::string& workflow = "") {
  gpuOperation o;
  o.domain = domain;
  o.both = both;
  o.workflow = workflow;
  // Canonical form makes two spellings of one path compare equal. Without a folder the field keeps
  // its default, which stands for an operation that names no project.
  if (!folder.empty()) o.folder = canonicalProjectFolder(folder);
  return o;
}

// Success has a side effect: the slot stays taken, so the next call on the same guard is judged
// against it. A refusal takes nothing, and it must be ErrLocalGPUBusy or the test fails.
bool admits(localGPUGuard& g, const gpuOperation& o) {
  try {
    g.acquire(o);  // the slot is leaked on purpose: each case builds its own guard
    return true;
  } catch (const Error& e) {
    EXPECT_TRUE(isError(e, ErrLocalGPUBusy));
    return false;
  }
}

TEST(GPUGuard, AdmissionTable) {
  struct Case {
    const char* name;
    std::pair<double, double> vram;
    std::vector<gpuOperation> active;
    gpuOperation next;
    bool admitted;
  };
  // Total size alone does not open parallel mode: with 48 GB total and 10 GB free, ai beside dh is
  // refused, while 40 GB free lets the same pair run.
  const std::vector<Case> cases = {
      {"idle small GPU", kSmall, {}, op("ai"), true},
      {"small: ai beside dh", kSmall, {op("dh")}, op("ai"), false},
      {"small: dh beside ai", kSmall, {op("ai")}, op("dh"), false},
      {"parallel: ai beside dh", kLarge, {op("dh")}, op("ai"), true},
      {"parallel: dh beside ai", kLarge, {op("ai")}, op("dh"), true},
      {"parallel: second ai", kLarge, {op("ai")}, op("ai"), false},
      {"parallel: both while anything runs", kLarge, {op("dh")}, op("ai", true), false},
      {"parallel: anything while both runs", kLarge, {op("ai", true)}, op("dh"), false},
      {"parallel: third operation", kLarge, {op("ai"), op("dh")}, op("dh"), false},
      {"parallel needs free VRAM too", {48, 10}, {op("dh")}, op("ai"), false},
  };
  for (const auto& c : cases) {
    auto g = guardWith(c.vram);
    // The active operations have to be admitted themselves, in this order. ASSERT stops the test
    // otherwise, since the verdict on next would then describe another state.
    for (const auto& a : c.active) ASSERT_TRUE(admits(*g, a)) << c.name;
    EXPECT_EQ(admits(*g, c.next), c.admitted) << c.name;
  }
}

TEST(GPUGuard, RefusalTextShowsTheVRAM) {
  // The double nearest to 5.55 lies just below it, so one decimal gives 5.5 and not 5.6.
  auto g = guardWith({8, 5.55});
  auto release = g->acquire(op("ai"));
  try {
    g->acquire(op("ai"));
    // FAIL records the failure and by default returns instead of throwing, so the catch below does
    // not see it.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "本地GPU任务暂不可用：剧集批量处理或其他推理任务正在运行，请等待完成或暂停剧集后再操作（显存 8.0GB，空闲 "
              "5.5GB）；可继续浏览项目或使用云端服务");
  }
  release();
  release();  // a second release changes nothing
  // The same operation was refused above; it passes now because the slot has been given back.
  EXPECT_NO_THROW(g->acquire(op("ai")));
}

TEST(GPUGuard, LocalSeriesAdmitsOnlyItsOwnProjects) {
  test::TempDir dir;
  fs::create_directories(dir / "projects" / "A");
  fs::create_directories(dir / "external" / "episode-b");
  fs::create_directories(dir / "projects" / "C");
  // Episode B lives in an external folder whose name is not its id.
  std::map<std::string, fs::path> folders = {{"A", dir / "projects" / "A"},
                                             {"B", dir / "external" / "episode-b"},
                                             {"A-en", dir / "projects" / "A-en"},
                                             {"C", dir / "projects" / "C"}};
  for (auto vram : {kSmall, kLarge}) {
    auto g = guardWith(vram);
    // The map is captured by reference and must outlive the guard. An id missing from it makes at
    // throw std::out_of_range.
    g->setFolderResolver([&](const std::string& id) { return folders.at(id); });
    Project a;
    a.id = "A";
    // A language child joins the series with its parent: the status of g3 lists A-en although only
    // A is passed in.
    a.langChildren = {LangChild{"en", "A-en", ""}};
    Project b;
    b.id = "B";
    g->BeginSeriesGPU("S1", true, {a, b});
    const bool parallel = vram == kLarge;

    // The two refusals come first because they take no slot, so the dh check after them still
    // meets an idle guard.
    EXPECT_FALSE(admits(*g, op("ai", false, (dir / "projects" / "C").string()))) << "ai of another project";
    EXPECT_FALSE(admits(*g, op("ai"))) << "ai without a project";
    EXPECT_EQ(admits(*g, op("dh", false, (dir / "projects" / "C").string())), parallel)
        << "dh of another project only in parallel mode";
    // A new guard is needed because on the large card the dh operation admitted above still holds
    // its slot.
    auto g2 = guardWith(vram);
    g2->setFolderResolver([&](const std::string& id) { return folders.at(id); });
    g2->BeginSeriesGPU("S1", true, {a, b});
    // The episode in the external folder is the series' own, however its path is written.
    EXPECT_TRUE(admits(*g2, op("ai", false, (dir / "external" / "x" / ".." / "episode-b" / "").string())));
    // Project A belongs to the series, so only the ai slot taken on the line before refuses it, in
    // parallel mode too.
    EXPECT_FALSE(admits(*g2, op("ai", false, (dir / "projects" / "A").string()))) << "the GPU is taken now";
    auto g3 = guardWith(vram);
    g3->setFolderResolver([&](const std::string& id) { return folders.at(id); });
    g3->BeginSeriesGPU("S1", true, {a});
    g3->RegisterSeriesGPUProject("S1", "C");
    // S1 is the running series, so a registration under another series id has no effect; B is also
    // absent from the status below.
    g3->RegisterSeriesGPUProject("other", "B");
    EXPECT_FALSE(admits(*g3, op("ai", false, (dir / "external" / "episode-b").string())))
        << "a project registered for another series is not admitted";
    EXPECT_TRUE(admits(*g3, op("ai", false, (dir / "projects" / "C").string()))) << "registered later";
    LocalGPUStatus s = g3->status();
    EXPECT_EQ(s.seriesId, "S1");
    EXPECT_EQ(s.projectIds, (std::vector<std::string>{"A", "A-en", "C"}));
    EXPECT_TRUE(s.localAIBlocked);
  }
}

TEST(GPUGuard, SeriesRegistrationRules) {
  auto g = guardWith(kSmall);
  // Held across both kinds of series start: it stops a series that does local work (true) but not
  // one that does none (false).
  auto slot = g->acquire(op("dh"));
  try {
    g->BeginSeriesGPUForIds("S", true, {"A"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "本地推理任务尚未结束，请完成后再启动剧集批量处理");
  }
  // A series that does no local work may start, shows in the status and refuses nothing.
  g->BeginSeriesGPUForIds("R", false, {"A"});
  try {
    // Only one series can be registered at a time, even when neither does local work.
    g->BeginSeriesGPUForIds("S", false, {"B"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "已有剧集在后台处理中");
  }
  slot();
  // This ai operation names no project. A series with local work would refuse it, but R does none.
  EXPECT_TRUE(admits(*g, op("ai")));
  LocalGPUStatus s = g->status();
  EXPECT_EQ(s.seriesId, "R");
  // Ending a series under an id that is not the registered one leaves the registration in place.
  g->EndSeriesGPU("other");
  EXPECT_EQ(g->status().seriesId, "R");
  g->EndSeriesGPU("R");
  EXPECT_EQ(g->status().seriesId, "");
  EXPECT_TRUE(g->status().projectIds.empty());
}

TEST(GPUGuard, WorkflowTokenReservesTheGuard) {
  auto g = guardWith(kLarge);
  std::string token = g->reserveWorkflow();
  EXPECT_EQ(token.size(), 36u);
  // Nothing is running yet, so the reservation alone causes this refusal and the next one, where
  // the token is wrong.
  EXPECT_FALSE(admits(*g, op("ai"))) << "no token";
  EXPECT_FALSE(admits(*g, op("ai", false, "", "other")));
  auto first = g->acquire(op("ai", false, "", token));
  EXPECT_FALSE(admits(*g, op("ai", false, "", token))) << "with the token, the ordinary rules apply";
  EXPECT_TRUE(admits(*g, op("dh", false, "", token)));
  try {
    // The text differs from the ordinary refusal while the error kind stays ErrLocalGPUBusy, so a
    // caller can test the kind without knowing the text.
    g->reserveWorkflow();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(isError(e, ErrLocalGPUBusy));
    EXPECT_EQ(e.message(), "本地GPU任务暂不可用：请等待其他本地任务结束后开始整段精准对口型");
  }
  try {
    // The list of ids is empty, so the refusal comes from the state of the guard and not from a
    // project.
    g->BeginSeriesGPUForIds("S", true, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "本地推理任务尚未结束，请完成后再启动剧集批量处理");
  }
  g->releaseWorkflow("not mine");
  EXPECT_FALSE(admits(*g, op("ai", false, "", "")));
  g->releaseWorkflow(token);
}

TEST(GPUGuard, StatusFlagsAndMessage) {
  auto g = guardWith(kLarge);
  LocalGPUStatus idle = g->status();
  EXPECT_FALSE(idle.localAIBlocked);
  EXPECT_FALSE(idle.digitalHumanBlocked);
  EXPECT_EQ(idle.message, "");
  EXPECT_EQ(idle.totalGB, 48);
  EXPECT_EQ(idle.freeGB, 40);
  // The whole text is compared, so a renamed, reordered or dropped field fails here. An empty
  // projectIds stays an empty array.
  EXPECT_EQ(
      toJSON(idle).dump(),
      R"({"seriesId":"","projectIds":[],"localAIBlocked":false,"digitalHumanBlocked":false,"message":"","totalGB":48.0,"freeGB":40.0})");

  auto slot = g->acquire(op("ai"));
  LocalGPUStatus busy = g->status();
  EXPECT_TRUE(busy.localAIBlocked);
  EXPECT_FALSE(busy.digitalHumanBlocked) << "parallel mode leaves room for one digital-human operation";
  EXPECT_EQ(
      busy.message,
      "本地推理资源使用中：暂不可启动冲突的克隆、识别、OCR、字幕擦除或对口型任务；可浏览项目、查看剧集状态或使用云端。");
  // The slot has to be free before the next step, because a series with local work cannot start
  // while an operation runs.
  slot();

  g->BeginSeriesGPUForIds("S", true, {"A"});
  LocalGPUStatus series = g->status();
  EXPECT_TRUE(series.localAIBlocked);
  EXPECT_FALSE(series.digitalHumanBlocked);
  // With position 0, rfind can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(series.message.rfind("剧集正在后台批量处理。本地推理资源使用中", 0), 0u);
}

TEST(GPUGuard, VRAMIsReadAtMostEveryTwoSeconds) {
  int reads = 0;
  // The test and the guard's clock share this time point, so moving it ages the cached figures
  // without real waiting.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto g = localGPUGuard::create([&] {
    ++reads;
    return kSmall;
  });
  g->setClock([now] { return *now; });
  g->status();
  g->status();
  EXPECT_TRUE(g->needsModelHandoff());
  // Two status calls and needsModelHandoff used the same cached figures. They expire at exactly
  // 2000 ms: at 1999 ms the count is still 1, one millisecond later it becomes 2.
  EXPECT_EQ(reads, 1);
  *now += std::chrono::milliseconds(1999);
  g->status();
  EXPECT_EQ(reads, 1);
  *now += std::chrono::milliseconds(1);
  g->status();
  EXPECT_EQ(reads, 2);
  // The clock has not moved since the second read, so only a forced refresh can raise the count.
  g->refreshNow();
  EXPECT_EQ(reads, 3) << "after a hand-off the VRAM is read again at once";
}

TEST(GPUGuard, ModelHandoffBySize) {
  // Free VRAM is 1 GB here and in the next line, so the total decides: 8 GB needs the hand-off, 12
  // GB does not.
  EXPECT_TRUE(guardWith({8, 1})->needsModelHandoff());
  EXPECT_FALSE(guardWith({12, 1})->needsModelHandoff());
  EXPECT_FALSE(guardWith({0, 0})->needsModelHandoff()) << "unknown VRAM: no hand-off by size";
}

HttpRequest post(const std::string& path, const std::string& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = "http://localhost:11223" + path;
  r.body = body;
  return r;
}

TEST(GPUGuard, ClassifiesRequests) {
  auto classify = [](const HttpRequest& r) { return gpuRequestOperation(r, urlPathOf(r.url)); };
  EXPECT_FALSE(classify(post("/api/process/translate", R"({"provider":"deepseek"})")));
  // A body that cannot be parsed names no local provider, so translation yields no operation. The
  // separate path below is classified by its path even when its body does not decode.
  EXPECT_FALSE(classify(post("/api/process/translate", "not json")));
  auto local = classify(post("/api/process/translate", R"({"provider":"local","project_path":"/p/ep1"})"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->domain, "ai");
  EXPECT_TRUE(local->both);
  EXPECT_EQ(local->project, "ep1");

  // The project is the last part of the path once the trailing slash is dropped: /p/x/ gives x.
  // Lip sync in the same request sets both, so the operation needs the GPU to itself.
  auto clone = classify(post("/api/process/clone-one", R"({"project_path":"/p/x/","enable_lipsync":true})"));
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->domain, "ai");
  EXPECT_TRUE(clone->both);
  EXPECT_EQ(clone->project, "x");
  EXPECT_EQ(clone->folder, fs::path("/p/x"));

  // The number in project_path fails the decoding of the whole body, so enable_lipsync is lost
  // along with it.
  auto wrongType = classify(post("/api/process/separate", R"({"project_path":5,"enable_lipsync":true})"));
  ASSERT_TRUE(wrongType);
  EXPECT_FALSE(wrongType->both) << "a body that does not decode leaves the defaults";
  EXPECT_EQ(wrongType->project, "");

  for (const char* p : {"/api/process/separate", "/api/process/transcribe", "/api/subtitle/ocr", "/api/subtitle/remove",
                        "/api/digital_human/clone", "/api/digital_human/subtitles", "/api/digital_human/transcribe",
                        "/api/process/clone-all"}) {
    auto o = classify(post(p, "{}"));
    ASSERT_TRUE(o) << p;
    EXPECT_EQ(o->domain, "ai") << p;
  }
  auto lipsync = classify(post("/api/lipsync", "{}"));
  ASSERT_TRUE(lipsync);
  EXPECT_EQ(lipsync->domain, "dh");
  for (const char* p : {"/api/audio/volume", "/api/stop", "/api/release", "/api/config/validate"}) {
    EXPECT_FALSE(classify(post(p, "{}"))) << p;
  }
  HttpRequest get = post("/api/process/separate", "{}");
  get.method = "GET";
  EXPECT_FALSE(classify(get));
  HttpRequest withToken = post("/api/lipsync", "{}");
  // The header carries the token into the workflow field, which acquire compares with the
  // reservation.
  withToken.headers.set("X-Local-GPU-Workflow", "tok");
  EXPECT_EQ(classify(withToken)->workflow, "tok");
}

TEST(GPUGuard, ServiceAddressesFollowTheConfiguration) {
  GPUServiceAddresses a;
  EXPECT_EQ(a.aiServer(), "http://localhost:11223");
  EXPECT_EQ(a.digitalHuman(), "http://127.0.0.1:11224");
  AppConfig c;
  c.ServerPort = 0;
  c.AIServiceURL = "http://10.0.0.1:9000/";
  c.DigitalHumanPort = -1;
  // A port of 0 or below counts as not set. The AI server then takes AIServiceURL without its
  // trailing slash, and the digital-human address stays on port 11224.
  a.configureServiceURLs(c);
  EXPECT_EQ(a.aiServer(), "http://10.0.0.1:9000");
  EXPECT_EQ(a.digitalHuman(), "http://127.0.0.1:11224");
  // AIServiceURL is still set in c, so this shows that a positive ServerPort wins over it.
  c.ServerPort = 11300;
  c.DigitalHumanPort = 11400;
  a.configureServiceURLs(c);
  EXPECT_EQ(a.aiServer(), "http://localhost:11300");
  EXPECT_EQ(a.digitalHuman(), "http://127.0.0.1:11400");
}

}  // namespace
