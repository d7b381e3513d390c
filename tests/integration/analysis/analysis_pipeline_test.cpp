// The analysis commands end to end: App's bound methods against the local AI stand-in with a
// generated 10-second video, from the call to the events, the stored project and its children.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "ai/local_ai_service.h"
#include "analysis/analysis_service.h"
#include "app/app.h"
#include "projects/busy_registry.h"
#include "projects/project_manager.h"
#include "support/local_app_fixture.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Generous: a machine under heavy load runs the stand-in and FFmpeg many times slower.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 240s) {
  // Polls the condition and returns as soon as it holds, so the long limit costs time just when a
  // test is failing.
  return test::eventually(pred, limit);
}

// The calls recorded by the stand-in for `path`.
size_t calls(Standin& s, const std::string& path) { return s.requestsTo(path).size(); }

// One recorded call of the replaced dubbing function. fine and lipSync default to true, so a false
// seen by a test must have come from the App.
struct DubbingCall {
  std::string projectId, model, mode;
  std::map<std::string, std::string> speakerModels;
  bool fine = true, lipSync = true;
  size_t analyzedEventsBefore = 0;
};

class Pipeline {
 public:
  explicit Pipeline(std::vector<std::string> args = {}) {
    // The hold folder is passed on the command line, so it must exist before the server starts.
    // That is why holds is declared ahead of server.
    args.insert(args.end(), {"--rich-transcript", "--hold-dir", holds.path().string()});
    server = Standin::localAI(args);
    fixture = std::make_unique<LocalAppFixture>(server->port(), freeLoopbackPort());
    key = std::make_unique<ScopedEnv>("SHARED_PROFILE_PATH", server->profilePath().string());
    // Both intervals are shortened to keep the tests quick. The 100 ms delay also sets how long a
    // test must wait to show that no dubbing follows.
    app().analysisMonitorInterval = 50ms;
    app().autoDubbingDelay = 100ms;
    // Dubbing is recorded instead of run. The callback can come from another thread, so it writes
    // under mu, and tests must take mu to read the list. It also notes how many "analyzed" events
    // had been sent by then.
    app().generateDubbingWithMode = [this](const std::string& id, const std::string& model,
                                           const std::map<std::string, std::string>& speakers, const std::string& mode,
                                           bool fine, bool lipSync) {
      std::lock_guard lock(mu);
      dubbing.push_back({id, model, mode, speakers, fine, lipSync, statusEvents("analyzed").size()});
      return std::string();
    };
    // The go files are written before a test begins, so the server does not wait at either step
    // unless the test calls hold().
    releaseHolds();
    video = makeColourClip(fixture->dir / "demo.mp4", 10.0);
    app().pathGrants.grantOpenedFile(video.string());  // the user picked it
    Project p = store().CreateProject("Demo", video.string());
    p.duration = 10;
    p.status = kStatusMediaReady;
    store().UpdateProject(p);
    id = p.id;
  }
  // The App has to go first. By default mu and dubbing, declared last, would be destroyed before
  // it, while its background work could still call the recording function that uses them.
  ~Pipeline() { fixture.reset(); }

  App& app() { return *fixture->app; }
  ProjectManager& store() { return *app().projectManager; }
  // Returns the project by value, so it is a snapshot. A change to it reaches the store through
  // UpdateProject, and later progress needs a new read.
  Project project(const std::string& which = "") { return store().GetProject(which.empty() ? id : which); }
  json call(const std::string& method, const json& args) { return app().bindings().call(method, args); }
  std::string refusal(const std::string& method, const json& args) {
    return errorOf([&] { call(method, args); });
  }

  // Without its go file the server waits at that step. Call this before the analysis begins, or
  // the step may already have passed.
  void hold() {
    fs::remove(holds / "separate.go");
    fs::remove(holds / "transcribe.go");
  }
  // Writing a file that already exists does no harm, so this may be called again without a hold in
  // between.
  void releaseHolds() {
    writeFile(holds / "separate.go", "");
    writeFile(holds / "transcribe.go", "");
  }

  // project:status payloads of the project, optionally of one status.
  std::vector<json> statusEvents(const std::string& status = "") {
    std::vector<json> out;
    for (auto& e : fixture->shell.eventsNamed("project:status")) {
      // Events of other projects are dropped, which matters once an analysis has made language
      // children with ids of their own.
      if (e.payload.value("projectId", "") != id) continue;
      if (status.empty() || e.payload.value("status", "") == status) out.push_back(e.payload);
    }
    return out;
  }
  // The names (and statuses) of this project's events, in order: "status:analyzing", "updated".
  std::vector<std::string> eventTrail() {
    std::vector<std::string> out;
    // The loop reads the shell's list directly, so it holds the shell's mutex against events sent
    // by a running analysis.
    std::lock_guard lock(fixture->shell.mu);
    for (auto& e : fixture->shell.events) {
      if (e.name == "project:status" && e.payload.value("projectId", "") == id) {
        out.push_back("status:" + e.payload.value("status", ""));
      } else if (e.name == "project:updated" && e.payload == json(id)) {
        out.push_back("updated");
      }
    }
    return out;
  }
  // The count runs from the beginning of the test. After a second analysis a caller must ask for
  // 2, as 1 is already met by the first.
  bool waitStatus(const std::string& status, size_t count = 1) {
    return waitFor([&] { return statusEvents(status).size() >= count; });
  }

  TempDir holds;
  std::unique_ptr<Standin> server;
  std::unique_ptr<LocalAppFixture> fixture;
  std::unique_ptr<ScopedEnv> key;
  fs::path video;
  std::string id;
  std::mutex mu;
  std::vector<DubbingCall> dubbing;
};

// The server's error with the prefix of the failed step. The same text is expected in the "failed"
// event and in the stored step.
const std::string kOCRFailure = "transcription failed: API Error: 模型加载失败";

TEST(AnalysisPipeline, AnalysisReachesAnalyzedAndStartsDubbing) {
  Pipeline p;
  p.hold();
  p.call("AnalyzeVideo", {p.id, "zh", "en", "qk-v01", "local", "", "", 0});
  // While the server works, the monitor copies its progress into the step.
  ASSERT_TRUE(waitFor([&] { return p.project().analysisSteps["separation"].message == "人声分离开始"; }));
  EXPECT_EQ(p.project().analysisSteps["separation"].status, "processing");
  EXPECT_EQ(p.project().status, kStatusAnalyzing);
  p.releaseHolds();
  ASSERT_TRUE(p.waitStatus("analyzed"));
  // Dubbing begins after a delay of its own, so the "analyzed" event does not mean that the call
  // has been recorded yet.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(p.mu);
    return !p.dubbing.empty();
  }));

  EXPECT_EQ(p.eventTrail(), (std::vector<std::string>{"status:analyzing", "updated", "status:analyzed"}));
  Project done = p.project();
  EXPECT_EQ(done.status, kStatusAnalyzed);
  EXPECT_EQ(done.srcLang, "zh");
  EXPECT_EQ(done.tgtLang, "en");
  EXPECT_EQ(done.separationBackend, "qk-s01");
  // The vocal track must be as long as the 10-second video; the tolerance of 0.1 s leaves room for
  // rounding at the end of the audio.
  EXPECT_NEAR(readWav(done.vocalAudioPath).seconds(), 10.0, 0.1);
  EXPECT_EQ(done.analysisSteps["separation"].status, "completed");
  EXPECT_EQ(done.analysisSteps["transcription"].status, "completed");
  EXPECT_EQ(done.analysisSteps["transcription"].message, kTranscriptionDoneMessage);

  ASSERT_EQ(done.subtitles.size(), 3u);
  const SubtitleItem& first = done.subtitles[0];
  EXPECT_EQ(first.id, "seg_001");
  // The recognised text, times and speaker are also copied into the original fields, so later
  // edits can be compared with what was first recognised.
  EXPECT_EQ(first.originalTextOriginal, first.textOriginal);
  EXPECT_EQ(first.originalEndTime, first.endTime);
  EXPECT_EQ(first.originalSpeakerId, "SPEAKER_00");
  EXPECT_TRUE(fs::exists(first.originAudioPath));
  const SubtitleItem& piece = done.subtitles[1];
  EXPECT_TRUE(piece.isBgm);
  EXPECT_EQ(piece.id.rfind("bgm_", 0), 0u) << "an empty id gets the fallback";
  // A music piece has no recognised speech, so its original text stays empty.
  EXPECT_TRUE(piece.originalTextOriginal.empty());

  // Three tracks: the video, the background music and the speech. The three subtitles split into
  // one music clip and two speech clips.
  ASSERT_EQ(done.tracks.size(), 3u);
  EXPECT_EQ(done.tracks[0].clips[0].sourceUrl, p.video.string());
  EXPECT_EQ(done.tracks[0].clips[0].duration, 10);
  EXPECT_EQ(done.tracks[1].id, "track_bgm_1");
  EXPECT_TRUE(done.tracks[1].muted);
  ASSERT_EQ(done.tracks[1].clips.size(), 1u);
  EXPECT_EQ(done.tracks[1].clips[0].id, "clip_bgm_1");
  EXPECT_EQ(done.tracks[1].clips[0].sourceUrl, piece.bgmPath);
  ASSERT_EQ(done.tracks[2].clips.size(), 2u);
  // The number is the clip's place in its track. The second speech clip is clip_sub_1, although a
  // music piece sits between the two lines in the subtitle list.
  EXPECT_EQ(done.tracks[2].clips[1].id, "clip_sub_1");

  json sent = p.server->lastRequestTo("/api/process/transcribe")["body"];
  EXPECT_EQ(sent["asr_provider"], "qk-a01");
  // The call passed 0 speakers, and the field is then left out of the request. The next test
  // passes 2 and finds that number in it.
  EXPECT_FALSE(sent.contains("speaker_num"));
  EXPECT_FALSE(sent.contains("use_ocr"));

  std::lock_guard lock(p.mu);
  ASSERT_EQ(p.dubbing.size(), 1u);
  const DubbingCall& d = p.dubbing[0];
  EXPECT_EQ(d.projectId, p.id);
  EXPECT_EQ(d.model, "qk-v01");
  EXPECT_EQ(d.mode, "local");
  EXPECT_TRUE(d.speakerModels.empty());
  EXPECT_FALSE(d.fine);
  EXPECT_FALSE(d.lipSync);
  // The recorder counted the "analyzed" events at the moment of its call: 1 means the announcement
  // was already out, while 0 would mean dubbing had overtaken it.
  EXPECT_EQ(d.analyzedEventsBefore, 1u) << "dubbing starts after the analysis is announced";
  EXPECT_FALSE(projectBusyRegistry().busy(p.id));
}

TEST(AnalysisPipeline, AnInterruptedAnalysisResumesAtRecognition) {
  // Recognition fails exactly once, so the first analysis stops after a completed separation and
  // the second can get through.
  Pipeline p({"--fail", "code500", "--fail-path", "/api/process/transcribe", "--fail-times", "1"});
  p.call("AnalyzeVideo", {p.id, "zh", "en", "", "", "qwen", "uvr", 2});
  ASSERT_TRUE(p.waitStatus("failed"));
  EXPECT_EQ(p.statusEvents("failed")[0]["error"], kOCRFailure);
  Project failed = p.project();
  EXPECT_EQ(failed.status, kStatusFailed);
  EXPECT_EQ(failed.analysisSteps["separation"].status, "completed");
  EXPECT_EQ(failed.analysisSteps["transcription"].status, "failed");
  EXPECT_EQ(failed.analysisSteps["transcription"].message, kOCRFailure);

  // The "failed" event can arrive before the project is released. Starting again at once could
  // then be refused as busy.
  ASSERT_TRUE(waitFor([&] { return !projectBusyRegistry().busy(p.id); }));
  // The first run asked for "uvr" and this one asks for "qk-s01". The two count as the same
  // backend, so the stored vocal track is still usable.
  p.call("AnalyzeVideo", {p.id, "zh", "en", "", "local", "qwen", "qk-s01", 2});
  ASSERT_TRUE(p.waitStatus("analyzed"));
  // The counts cover both runs: separation 1 + 0, recognition 1 + 1.
  EXPECT_EQ(calls(*p.server, "/api/process/separate"), 1u) << "separation is not asked for again";
  EXPECT_EQ(calls(*p.server, "/api/process/transcribe"), 2u);
  EXPECT_EQ(p.server->lastRequestTo("/api/process/transcribe")["body"]["speaker_num"], 2);
  EXPECT_EQ(p.project().subtitles.size(), 3u);
  // 200 ms is twice the dubbing delay set by the fixture, so a dubbing started by mistake would
  // have been recorded by now.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(p.mu);
  EXPECT_TRUE(p.dubbing.empty()) << "no dubbing model, no dubbing";
}

TEST(AnalysisPipeline, SeparationSkipTable) {
  Pipeline p;
  auto client = p.app().localAIClient();
  ASSERT_TRUE(client);
  AnalysisService service = NewAnalysisService(&p.store(), nullptr);
  // One real separation supplies a vocal file, which the rows below then put into the project or
  // take away.
  service.RunSeparation(p.id, "zh", "en", *client);
  const std::string vocal = p.project().vocalAudioPath;
  ASSERT_FALSE(vocal.empty());

  // stored is the backend in the project before the run, asked the one requested, separates
  // whether a request must reach the server, and after the backend stored at the end.
  struct Row {
    std::string stored;
    bool withVocal;
    std::string asked;
    bool separates;
    std::string after;
  };
  // An existing vocal track is reused unless another backend is asked for. " UVR " is trimmed,
  // compared without regard to case and matches qk-s01, so nothing is sent; qk-s02 differs and
  // separates again. A reuse leaves the stored name as it was, so "uvr" is not rewritten. Without
  // a vocal track the step runs even when marked completed.
  const std::vector<Row> rows = {
      {"", true, "", false, ""},
      {"", true, "qk-s01", false, ""},
      {"", true, " UVR ", false, ""},
      {"", true, "qk-s02", true, "qk-s02"},
      {"uvr", true, "qk-s01", false, "uvr"},
      {"qk-s01", false, "", true, "qk-s01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored + "|" + row.asked);
    Project before = p.project();
    before.separationBackend = row.stored;
    // Each row sets all the fields that the decision depends on, so its result does not depend on
    // the rows before it.
    before.vocalAudioPath = row.withVocal ? vocal : "";
    before.analysisSteps["separation"].status = "completed";
    p.store().UpdateProject(before);
    // The server's count keeps growing over the table, so each row looks at the difference it
    // makes.
    const size_t n = calls(*p.server, "/api/process/separate");
    service.RunSeparation(p.id, "zh", "en", *client, AnalysisOptions{.SeparationModel = row.asked});
    EXPECT_EQ(calls(*p.server, "/api/process/separate") - n, row.separates ? 1u : 0u);
    Project after = p.project();
    EXPECT_EQ(after.separationBackend, row.after);
    EXPECT_EQ(after.analysisSteps["separation"].status, "completed");
    EXPECT_FALSE(after.vocalAudioPath.empty());
    if (row.separates) {
      EXPECT_EQ(p.server->lastRequestTo("/api/process/separate")["body"]["separation_backend"], row.after);
    }
  }
}

TEST(AnalysisPipeline, AServerFailureMarksTheStepAndLeavesTheStatus) {
  // There is no limit on the failures here, so separation fails whenever it is asked for.
  Pipeline p({"--fail", "code500", "--fail-path", "/api/process/separate"});
  auto client = p.app().localAIClient();
  AnalysisService service = NewAnalysisService(&p.store(), nullptr);
  EXPECT_EQ(errorOf([&] { service.RunAnalysis(p.id, "zh", "en", "", *client); }),
            "AI separation failed: API Error: 模型加载失败");
  Project after = p.project();
  // The service marks the step and throws, but leaves the project's status alone. Setting "failed"
  // and sending the event is done above it, as the interrupted run through the App shows.
  EXPECT_EQ(after.status, kStatusMediaReady);
  EXPECT_EQ(after.analysisSteps["separation"].status, "failed");
  EXPECT_EQ(after.analysisSteps["separation"].message, "AI separation failed: API Error: 模型加载失败");
  // The run ends at separation, so recognition does not even get an entry in the steps.
  EXPECT_EQ(after.analysisSteps.count("transcription"), 0u);
  EXPECT_EQ(calls(*p.server, "/api/process/transcribe"), 0u);
}

TEST(AnalysisPipeline, MultiLanguageAnalysisMakesChildren) {
  Pipeline p;
  // A reader polling the status (the agent's workflow does) must never find the project analysed
  // before its children exist.
  std::atomic<bool> early = false;
  // A jthread asks its function to stop and joins when it is destroyed. If an ASSERT leaves the
  // test early, the watcher still ends before p, which it reads.
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const Project seen = p.project();
      if (seen.status == kStatusAnalyzed && seen.langChildren.size() < 2) early = true;
      std::this_thread::yield();
    }
  });
  // The padded and blank entries are deliberate: the list is stored as given, but " en " becomes
  // en and the blank entry makes no child, so three entries give two children.
  p.call("AnalyzeVideoMultiLang", {p.id, "zh", {" en ", "", "ja"}, "local", "", "", 2});
  ASSERT_TRUE(p.waitStatus("analyzed"));
  watcher.request_stop();
  // The watcher is joined before its flag is checked, so its last read of the project is included
  // in the result.
  watcher.join();
  EXPECT_FALSE(early) << "the status read analyzed before the language children were made";
  EXPECT_EQ(p.eventTrail(), (std::vector<std::string>{"status:analyzing", "updated", "status:analyzed"}));

  Project main = p.project();
  EXPECT_EQ(main.status, kStatusAnalyzed);
  EXPECT_EQ(main.tgtLang, "");
  EXPECT_EQ(main.targetLangs, (std::vector<std::string>{" en ", "", "ja"}));
  ASSERT_EQ(main.langChildren.size(), 2u);
  const fs::path mainFolder = p.store().EnsureProjectDirectory(p.id);
  for (const LangChild& c : main.langChildren) {
    SCOPED_TRACE(c.lang);
    Project child = p.project(c.projectId);
    const fs::path folder = p.store().EnsureProjectDirectory(c.projectId);
    EXPECT_EQ(child.tgtLang, c.lang);
    EXPECT_EQ(child.parentId, p.id);
    EXPECT_EQ(child.status, kStatusAnalyzed);
    EXPECT_EQ(child.translateStep, "pending");
    // A child gets its own copy of the audio in its own folder and does not point into the
    // parent's.
    EXPECT_EQ(child.vocalAudioPath, (folder / "vocal.wav").string());
    EXPECT_NEAR(readWav(child.vocalAudioPath).seconds(), 10.0, 0.1);
    ASSERT_EQ(child.subtitles.size(), 3u);
    EXPECT_TRUE(fs::exists(child.subtitles[0].originAudioPath));
    // The clip lies in a subfolder of the child's folder, so its path goes up two levels: first to
    // the subfolder, then to the folder itself.
    EXPECT_EQ(fs::path(child.subtitles[0].originAudioPath).parent_path().parent_path(), folder);
    const std::string transcript = readFile(folder / "transcript.json");
    // The copied JSON files contain absolute paths. One left unchanged would tie the child to
    // files in the parent's folder.
    EXPECT_EQ(transcript.find(mainFolder.string()), std::string::npos) << "every path moved";
    EXPECT_NE(transcript.find((folder / "segments").string()), std::string::npos);
    EXPECT_EQ(readFile(folder / "translation.json").find(mainFolder.string()), std::string::npos);
  }
  EXPECT_EQ(main.langChildren[0].name, "Demo (英语)");
  EXPECT_EQ(main.langChildren[1].name, "Demo (日语)");

  // Again: both steps skipped, both children reused.
  const size_t separations = calls(*p.server, "/api/process/separate");
  p.call("AnalyzeVideoMultiLang", {p.id, "zh", {"en", "ja"}, "", "", "", 2});
  // The first run's event is still in the list, so the second run is over when there are two.
  ASSERT_TRUE(p.waitStatus("analyzed", 2));
  Project again = p.project();
  ASSERT_EQ(again.langChildren.size(), 2u);
  EXPECT_EQ(again.langChildren[0].projectId, main.langChildren[0].projectId);
  EXPECT_EQ(again.langChildren[1].projectId, main.langChildren[1].projectId);
  EXPECT_EQ(calls(*p.server, "/api/process/separate"), separations);
  size_t folders = 0;
  for (auto& e : fs::directory_iterator(mainFolder.parent_path())) folders += e.is_directory() ? 1 : 0;
  // The parent and two children make 3. A second run that made new children, even ones missing
  // from the parent's list, would raise the number.
  EXPECT_EQ(folders, 3u);
}

TEST(AnalysisPipeline, OCRFusionAndSubtitleRemoval) {
  Pipeline p;
  const json areas = json::array({{{"yMin", 200}, {"yMax", 240}, {"xMin", 0}, {"xMax", 320}}});
  p.call("AnalyzeVideoMultiLangWithOCRAndRemoval", {p.id, "zh", {"en"}, "local", "", "", 0, areas});
  ASSERT_TRUE(p.waitStatus("analyzed"));
  // Recognition kept "analyzing" until the children existed: the only analyzed event is the last.
  EXPECT_EQ(p.eventTrail(), (std::vector<std::string>{"status:analyzing", "updated", "status:analyzed"}));

  json ocr = p.server->lastRequestTo("/api/process/transcribe")["body"];
  EXPECT_EQ(ocr["use_ocr"], true);
  EXPECT_EQ(ocr["video_path"], p.video.string());
  // The keys change from yMin to y_min on the way to the server, while the numbers stay the same.
  EXPECT_EQ(ocr["areas"], json::parse(R"([{"y_min":200,"y_max":240,"x_min":0,"x_max":320}])"));
  EXPECT_EQ(ocr["ocr_config"], json::parse(R"({"language":"zh","sample_step":1,"use_gpu":true})"));
  json removal = p.server->lastRequestTo("/api/subtitle/remove")["body"];
  EXPECT_EQ(removal["remove_scope"], "auto");
  EXPECT_EQ(removal["language"], "zh");

  Project main = p.project();
  const fs::path mainFolder = p.store().EnsureProjectDirectory(p.id);
  EXPECT_EQ(main.subtitleRemovedVideoPath, (mainFolder / "subtitle_removed.mp4").string());
  EXPECT_EQ(main.analysisSteps["subtitle_remove"].status, "completed");
  // The parent's video clip now plays the file with the subtitles removed.
  EXPECT_EQ(main.tracks[0].clips[0].sourceUrl, main.subtitleRemovedVideoPath);
  EXPECT_EQ(main.subtitles.size(), 3u) << "recognised lines stay";
  ASSERT_EQ(main.subtitleAreas.size(), 1u);

  ASSERT_EQ(main.langChildren.size(), 1u);
  Project child = p.project(main.langChildren[0].projectId);
  const fs::path childFolder = p.store().EnsureProjectDirectory(child.id);
  EXPECT_EQ(child.subtitleRemovedVideoPath, (childFolder / "subtitle_removed.mp4").string());
  EXPECT_TRUE(fs::exists(child.subtitleRemovedVideoPath));
  // The child has its own copy of the cleaned video, but its clip still names the original file;
  // this differs from the parent.
  EXPECT_EQ(child.tracks[0].clips[0].sourceUrl, p.video.string());
  EXPECT_EQ(child.analysisSteps["subtitle_remove"].status, "completed");
}

TEST(AnalysisPipeline, RefusalsChangeNothing) {
  Pipeline p;
  const std::string remote = "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理";
  EXPECT_EQ(p.refusal("AnalyzeVideo", {p.id, "zh", "en", "", "remote", "", "", 0}), remote);
  EXPECT_EQ(p.refusal("AnalyzeVideoMultiLang", {p.id, "zh", {"en"}, "remote", "", "", 0}), remote);
  EXPECT_EQ(p.refusal("AnalyzeVideoMultiLang", {p.id, "zh", json::array(), "local", "", "", 0}),
            "请至少选择一个目标语种");
  EXPECT_EQ(p.refusal("AnalyzeVideoMultiLangWithOCR", {p.id, "zh", {"en"}, "local", "", "", 0, json::array()}),
            "启用OCR融合前，请先在视频画面中框选字幕区域");
  Project p1 = p.project();
  // A step left at "loading_model" counts as a subtitle task in progress, so a second one is
  // refused.
  p1.analysisSteps["subtitle_remove"].status = "loading_model";
  p.store().UpdateProject(p1);
  const json areas = json::array({{{"yMin", 1}, {"yMax", 2}, {"xMin", 0}, {"xMax", 3}}});
  EXPECT_EQ(p.refusal("AnalyzeVideoMultiLangWithOCRAndRemoval", {p.id, "zh", {"en"}, "", "", "", 0, areas}),
            "字幕任务正在处理中，请勿重复提交");
  // These checks cover all the refusals above together: no status event, no changed status, no
  // request and no claim left behind.
  EXPECT_TRUE(p.statusEvents().empty());
  EXPECT_EQ(p.project().status, kStatusMediaReady);
  EXPECT_TRUE(p.server->requestsTo("/api/process/separate").empty());
  EXPECT_FALSE(projectBusyRegistry().busy(p.id));
}

// A video without sound can only fail separation at the server: every speech analysis refuses it
// before anything starts, also for a project imported before its preparation recorded that (it is
// probed once and the answer kept), and the service itself refuses such a project (series runs).
TEST(AnalysisPipeline, AVideoWithoutSoundIsRefusedBeforeAnythingStarts) {
  Pipeline p;
  // The last argument leaves the sound out of the generated clip.
  const fs::path silent = makeColourClip(p.fixture->dir / "silent.mp4", 3.0, false);
  p.app().pathGrants.grantOpenedFile(silent.string());  // the user picked it
  Project record = p.project();
  record.videoPath = silent.string();
  p.store().UpdateProject(record);
  // The flag must be unset here, so that the refusals below depend on probing the file and not on
  // a stored answer.
  ASSERT_FALSE(p.project().noAudioStream);

  const json areas = json::array({{{"yMin", 1}, {"yMax", 2}, {"xMin", 0}, {"xMax", 3}}});
  const std::vector<std::pair<std::string, json>> starts = {
      {"AnalyzeVideo", {p.id, "zh", "en", "", "local", "", "", 0}},
      {"AnalyzeVideoMultiLang", {p.id, "zh", {"en"}, "local", "", "", 0}},
      {"AnalyzeVideoMultiLangWithOCR", {p.id, "zh", {"en"}, "local", "", "", 0, areas}},
      {"AnalyzeVideoMultiLangWithOCRAndRemoval", {p.id, "zh", {"en"}, "local", "", "", 0, areas}},
  };
  for (const auto& [method, args] : starts) {
    SCOPED_TRACE(method);
    EXPECT_EQ(p.refusal(method, args), kNoAudioForSpeech);
  }
  EXPECT_TRUE(p.project().noAudioStream);
  // Four refused calls, one event: the first call probes the file and stores the answer, and the
  // other three find it already recorded.
  EXPECT_EQ(p.eventTrail(), std::vector<std::string>{"updated"});
  EXPECT_EQ(p.project().status, kStatusMediaReady);
  EXPECT_TRUE(p.server->requestsTo("/api/process/separate").empty());
  EXPECT_FALSE(projectBusyRegistry().busy(p.id));

  auto client = p.app().localAIClient();
  AnalysisService service = NewAnalysisService(&p.store(), nullptr);
  EXPECT_EQ(errorOf([&] { service.RunAnalysis(p.id, "zh", "en", "", *client); }), kNoAudioForSpeech);
  // The service refuses before it touches a step. A failure at the server, by contrast, leaves
  // separation marked as failed.
  EXPECT_TRUE(p.project().analysisSteps.empty());
  EXPECT_TRUE(p.server->requestsTo("/api/process/separate").empty());
}

TEST(AnalysisPipeline, ASecondStartWhileAnalysingIsRefusedAndTheFirstCompletes) {
  TempDir statsDir;
  const fs::path stats = statsDir / "stats.json";
  // The server writes this file itself, so it may not exist yet. An empty object then makes
  // value("in_flight", 0) return 0 and the wait goes on.
  auto inFlight = [&]() -> json {
    if (!fs::exists(stats)) return json::object();
    return json::parse(readFile(stats));
  };
  Pipeline p({"--stats", stats.string()});
  p.hold();
  p.call("AnalyzeVideoMultiLang", {p.id, "zh", {"en"}, "local", "", "", 0});
  // This waits until the request has reached the server, where the hold keeps it. Both refusals
  // below therefore happen in the middle of a running step.
  ASSERT_TRUE(waitFor([&] { return inFlight().value("in_flight", 0) == 1; }));

  const std::string busy = "项目正在分析，请等待当前任务完成后再试";
  EXPECT_EQ(p.refusal("AnalyzeVideo", {p.id, "zh", "en", "", "local", "", "", 0}), busy);
  EXPECT_EQ(p.refusal("AnalyzeVideoMultiLang", {p.id, "zh", {"ja"}, "local", "", "", 0}), busy);
  p.releaseHolds();
  ASSERT_TRUE(p.waitStatus("analyzed"));
  EXPECT_EQ(p.eventTrail(), (std::vector<std::string>{"status:analyzing", "updated", "status:analyzed"}));
  // One child, the en of the first call. The refused call for ja left nothing behind.
  EXPECT_EQ(p.project().langChildren.size(), 1u);
  const json seen = inFlight();
  // Separation was requested once, and no two requests were at the server at the same moment.
  EXPECT_EQ(seen["max_in_flight"], 1);
  EXPECT_EQ(seen["calls"]["/api/process/separate"], 1);
  EXPECT_FALSE(projectBusyRegistry().busy(p.id));
}

// The GPU busy with another job refuses the request before it is sent: the project is not failed.
TEST(AnalysisPipeline, AGPURefusalIsNotAFailureOfTheProject) {
  Pipeline p;
  auto guard = processGPUGuard();
  // The reservation plays the part of another job, so the App's own request for the GPU is turned
  // down while the token is held.
  const std::string token = guard->reserveWorkflow();
  p.call("AnalyzeVideo", {p.id, "zh", "en", "", "local", "", "", 0});
  // The result is kept and checked after the release. An ASSERT here would leave the test with the
  // reservation still in place, and tests after it in this process could be refused too.
  const bool ended = waitFor([&] { return p.statusEvents().size() >= 2; });
  guard->releaseWorkflow(token);
  ASSERT_TRUE(ended);
  const std::vector<json> events = p.statusEvents();
  // The first event is "analyzing"; the second puts the project back to its earlier status and
  // carries the reason as an error text.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["status"], kStatusMediaReady);
  const std::string error = events[1].value("error", "");
  EXPECT_EQ(error.rfind("AI separation failed: 本地GPU任务暂不可用", 0), 0u) << error;
  EXPECT_EQ(p.project().status, kStatusMediaReady);
  EXPECT_EQ(calls(*p.server, "/api/process/separate"), 0u);
  // The last status event can come before the project is released, so this is polled and not
  // checked once.
  EXPECT_TRUE(waitFor([&] { return !projectBusyRegistry().busy(p.id); }));
}

}  // namespace
