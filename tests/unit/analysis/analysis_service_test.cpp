// The analysis steps against a scripted AI service: which progress reply is recorded, when a step
// is skipped or runs again, what recognition stores, and what a failing AI call leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/ai_service.h"
#include "analysis/analysis_service.h"
#include "support/ai_service_fixtures.h"
#include "support/store_fixtures.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;

namespace {

// An AI service whose replies the test scripts; it records what it was asked.
struct ScriptedAI : EmptyAIService<> {
  // Guards progress and progressAsked, which a running monitor uses through GetProgress while the
  // test thread reads them.
  std::mutex mu;
  // Progress replies per step type: each query takes the front one, the last one stays.
  std::map<std::string, std::deque<std::function<ProgressResponse()>>> progress;
  // Keeps the order of the queries, so tests can check which keys were asked and how often.
  std::vector<std::string> progressAsked;
  std::atomic<int> separations{0};
  std::atomic<int> transcriptions{0};
  // The default reply succeeds and leaves the engine name empty, which the service stores as
  // qk-s01.
  std::function<SourceSeparationResponse()> separate = [] {
    return SourceSeparationResponse{"/p/vocal.wav", "/p/bgm.wav", ""};
  };
  // While this is unset, Transcribe returns no lines.
  std::function<std::vector<SubtitleItem>(const TranscribeOptions&)> transcribe;
  // Written without the lock, so read it only after the run has returned.
  TranscribeOptions lastOptions;

  void reply(const std::string& step, ProgressResponse r) {
    std::lock_guard lock(mu);
    progress[step].push_back([r] { return r; });
  }
  // Queues a reply that throws once it is taken, so failures and answers can follow each other in
  // one script.
  void fail(const std::string& step, const std::string& text) {
    std::lock_guard lock(mu);
    progress[step].push_back([text]() -> ProgressResponse { throw Error(text); });
  }

  ProgressResponse GetProgress(const std::string& step) override {
    // The reply is picked under the lock but called after it is released, so a scripted function
    // may itself use reply or fail without locking mu twice.
    std::function<ProgressResponse()> next;
    {
      std::lock_guard lock(mu);
      progressAsked.push_back(step);
      auto& q = progress[step];
      // A step with no script answers idle without a message, a reply that a poll does not record.
      if (q.empty()) return ProgressResponse{0, "idle", ""};
      next = q.front();
      if (q.size() > 1) q.pop_front();
    }
    return next();
  }
  SourceSeparationResponse SeparateAudio(const std::string&, const std::string&, const std::string&) override {
    // Counted before the scripted function runs, so a call that throws is counted too.
    ++separations;
    return separate();
  }
  std::vector<SubtitleItem> Transcribe(const std::string&, const std::string&, const std::string&,
                                       const TranscribeOptions& o) override {
    ++transcriptions;
    lastOptions = o;
    return transcribe ? transcribe(o) : std::vector<SubtitleItem>{};
  }
};

// A background piece has no translation and no speaker but a path to its own audio; a spoken line
// is the reverse.
SubtitleItem line(const std::string& id, double start, double end, bool bgm = false) {
  SubtitleItem s;
  s.id = id;
  s.startTime = start;
  s.endTime = end;
  s.textOriginal = "原文" + id;
  s.textTranslated = bgm ? "" : "tr " + id;
  s.speakerId = bgm ? "" : "SPEAKER_00";
  s.isBgm = bgm;
  if (bgm) s.bgmPath = "/p/segments/" + id + ".wav";
  return s;
}

// Holds one project in its own store, a service working on that store and the scripted AI. The
// member order matters: the service is built from store, and its log callback uses logged and
// logMu, so these are declared first and destroyed later.
struct Rig {
  StoreFixture store;
  std::vector<std::string> logged;
  std::mutex logMu;
  AnalysisService service{store.pm.get(), [this](const std::string& m) {
                            std::lock_guard lock(logMu);
                            logged.push_back(m);
                          }};
  ScriptedAI ai;
  std::string id;

  Rig() {
    Project p = store.pm->CreateProject("Demo", "/videos/demo.mp4");
    p.duration = 10;
    // Failing runs must leave this status as it is, which the failure test checks.
    p.status = kStatusMediaReady;
    store.pm->UpdateProject(p);
    id = p.id;
    // Must be set before a monitor starts. The short interval lets polls happen within a test's
    // run time.
    service.monitorInterval = 10ms;
  }
  Project project() { return store.pm->GetProject(id); }
  // A step that was never recorded comes back with an empty status, so a test can tell it from one
  // that ran.
  AnalysisStepState step(const std::string& name) {
    Project p = project();
    auto it = p.analysisSteps.find(name);
    return it == p.analysisSteps.end() ? AnalysisStepState{} : it->second;
  }
  // The project file's inode: every write renames a new file over it.
  ino_t fileId() {
    // Zeroed first, so a failed stat gives 0 and not a random number.
    struct stat st {};
    ::stat(store.projectFile(id).c_str(), &st);
    // An inode shows a rewrite even when the new content is the same as the old, which comparing
    // the text would miss.
    return st.st_ino;
  }
  bool loggedLine(const std::string& text) {
    // The log callback may run on a monitor's thread, so reading takes the same lock as writing.
    std::lock_guard lock(logMu);
    return std::find(logged.begin(), logged.end(), text) != logged.end();
  }
};

TEST(AnalysisService, ParseDubbingModel) {
  using P = std::pair<std::string, std::string>;
  // The part before the first colon is the model, the next part the mode. No colon means local,
  // but a colon with nothing after it gives an empty mode, and text after a second colon is
  // dropped.
  const std::vector<std::pair<std::string, P>> cases = {
      {"", {"", "local"}},         {"qk-v01", {"qk-v01", "local"}},           {"qk-v01:local", {"qk-v01", "local"}},
      {"qk-v01:", {"qk-v01", ""}}, {"qk-v01:remote:x", {"qk-v01", "remote"}}, {":local", {"", "local"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDubbingModel(text), want) << text;
}

TEST(AnalysisService, ProgressReplyChoice) {
  auto r = [](double p, const std::string& s, const std::string& m) { return ProgressResponse{p, s, m}; };
  {
    ScriptedAI ai;  // the later active reply wins only when it mentions OCR, in any letter case
    ai.reply("transcription", r(0, "idle", ""));
    ai.reply("transcribe", r(20, "processing", "识别中"));
    ai.reply("separation", r(40, "Processing", "Ocr 识别"));
    // The first key is idle, so the second holds the first active reply; the third then replaces
    // it because "Ocr 识别" mentions OCR. All three keys are asked even after an active one was
    // found.
    EXPECT_EQ(getAnalysisStepProgress(ai, "transcription").Message, "Ocr 识别");
    EXPECT_EQ(ai.progressAsked, (std::vector<std::string>{"transcription", "transcribe", "separation"}));
  }
  {
    ScriptedAI ai;
    // Status is compared without regard to case, so this counts as active. The third reply is
    // active too but does not mention OCR, so the first one stays.
    ai.reply("transcription", r(10, "LOADING_MODEL", "加载模型"));
    ai.reply("transcribe", r(20, "processing", "识别中"));
    ai.reply("separation", r(40, "processing", "分离"));
    EXPECT_EQ(getAnalysisStepProgress(ai, "transcription").Message, "加载模型");
  }
  {
    ScriptedAI ai;  // nothing active: the last reply, a failing key skipped
    ai.reply("transcription", r(0, "idle", "a"));
    // A completed reply is not active, so it wins here only as the last one that could be read.
    ai.reply("transcribe", r(100, "completed", "b"));
    ai.fail("separation", "HTTP 500: boom");
    EXPECT_EQ(getAnalysisStepProgress(ai, "transcription").Message, "b");
  }
  {
    ScriptedAI ai;  // no key answered: the last error
    ai.fail("transcription", "first");
    ai.fail("transcribe", "second");
    ai.fail("separation", "third");
    EXPECT_EQ(errorOf([&] { getAnalysisStepProgress(ai, "transcription"); }), "third");
  }
  {
    ScriptedAI ai;  // other steps ask only their own key
    ai.reply("separation", r(5, "processing", "x"));
    getAnalysisStepProgress(ai, "separation");
    EXPECT_EQ(ai.progressAsked, std::vector<std::string>{"separation"});
  }
}

TEST(AnalysisService, WhatAPollRecords) {
  struct Case {
    ProgressResponse reply;
    bool recorded;
    std::string status;
  };
  // A poll does not record completion: completed and a progress of 100 are both passed over. An
  // idle reply with a message is stored as processing, other statuses are stored in lower case,
  // and error becomes failed with its message copied into the error field.
  const std::vector<Case> cases = {
      {{0, "idle", ""}, false, ""},
      {{50, "completed", "done"}, false, ""},
      {{100, "processing", "x"}, false, ""},
      {{0, "idle", "排队中"}, true, "processing"},
      {{30, "LOADING_MODEL", "加载"}, true, "loading_model"},
      {{30, "error", "显存不足"}, true, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.Status + "/" + c.reply.Message);
    Rig rig;
    // This write comes before the inode is taken, so a different inode later can only come from
    // the poll.
    rig.store.pm->UpdateProjectAnalysisStep(rig.id, kStepSeparation, "processing", kSeparationRunningMessage);
    const ino_t before = rig.fileId();
    rig.ai.reply("separation", c.reply);
    rig.service.pollAnalysisStepProgress(rig.id, kStepSeparation, rig.ai);
    EXPECT_EQ(rig.fileId() != before, c.recorded);
    if (c.recorded) {
      AnalysisStepState s = rig.step(kStepSeparation);
      EXPECT_EQ(s.status, c.status);
      EXPECT_EQ(s.message, c.reply.Message);
      if (c.status == "failed") {
        EXPECT_EQ(s.error, c.reply.Message);
      }
    }
  }
  Rig rig;
  rig.ai.fail("separation", "HTTP 502: bad gateway");
  // The error of the query ends up in the log and is not thrown out of the poll.
  rig.service.pollAnalysisStepProgress(rig.id, kStepSeparation, rig.ai);
  EXPECT_TRUE(rig.loggedLine("[Analysis] Progress polling failed for separation: HTTP 502: bad gateway"));
}

// Once a second the same reply comes back while the server works; only a change is written.
TEST(AnalysisService, RepeatedProgressIsWrittenOnce) {
  Rig rig;
  rig.store.pm->UpdateProjectAnalysisStep(rig.id, kStepTranscription, "processing", kTranscriptionRunningMessage);
  rig.ai.reply("transcription", {42, "processing", "识别中"});
  rig.service.pollAnalysisStepProgress(rig.id, kStepTranscription, rig.ai);
  const ino_t first = rig.fileId();
  // The time stamp is compared as well as the inode: a repeated reply must not make the step look
  // freshly updated.
  const std::string updatedAt = rig.step(kStepTranscription).updatedAt;
  for (int i = 0; i < 3; ++i) rig.service.pollAnalysisStepProgress(rig.id, kStepTranscription, rig.ai);
  EXPECT_EQ(rig.fileId(), first);
  EXPECT_EQ(rig.step(kStepTranscription).updatedAt, updatedAt);
  EXPECT_EQ(rig.step(kStepTranscription).progress, 42);

  rig.ai.reply("transcription", {43, "processing", "识别中"});
  // The last reply in a queue stays, so 42 would come first again; removing it by hand makes the
  // next query return 43. No monitor is running, so the lock is not needed here.
  rig.ai.progress["transcription"].pop_front();
  rig.service.pollAnalysisStepProgress(rig.id, kStepTranscription, rig.ai);
  EXPECT_NE(rig.fileId(), first);
  // Reads the raw file to show that the new value is on disk and not only in memory.
  EXPECT_NE(rig.store.read(rig.store.projectFile(rig.id)).find("\"progress\": 43"), std::string::npos);
}

TEST(AnalysisService, MonitorPollsAtOnceAndNotAfterStop) {
  Rig rig;
  rig.service.monitorInterval = 20ms;
  rig.store.pm->UpdateProjectAnalysisStep(rig.id, kStepSeparation, "processing", kSeparationRunningMessage);
  rig.ai.reply("separation", {25, "processing", "分离中"});
  auto stop = rig.service.startAnalysisStepProgressMonitor(rig.id, kStepSeparation, rig.ai);
  // The monitor works beside this thread, so the test waits for the first poll, at most about 200
  // times 5 ms, which is one second, plus the time of the reads.
  for (int i = 0; i < 200 && rig.step(kStepSeparation).progress != 25; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.step(kStepSeparation).progress, 25);
  // At 20 ms an interval this leaves room for about three more polls after the first, and the
  // check below asks for three in all.
  std::this_thread::sleep_for(70ms);
  stop();
  size_t asked;
  {
    std::lock_guard lock(rig.ai.mu);
    asked = rig.ai.progressAsked.size();
  }
  EXPECT_GE(asked, 3u);
  // Three intervals pass after stop; a monitor still alive would raise the count.
  std::this_thread::sleep_for(60ms);
  std::lock_guard lock(rig.ai.mu);
  EXPECT_EQ(rig.ai.progressAsked.size(), asked);
}

TEST(AnalysisService, RecognitionStoresLinesSnapshotsAndTracks) {
  Rig rig;
  rig.ai.transcribe = [](const TranscribeOptions&) {
    // Two spoken lines, a and c, alternate with two background pieces, b and d, so that position
    // in the list and position within one kind differ.
    return std::vector<SubtitleItem>{line("a", 0.5, 2), line("b", 2, 3, true), line("c", 3, 4), line("d", 4, 5, true)};
  };
  AnalysisOptions options;
  options.SpeakerNum = 2;
  options.ASRProvider = "qwen";
  AnalyzeResult r = rig.service.RunAnalysis(rig.id, "zh", "en", "qk-v02:local", rig.ai, options);
  EXPECT_EQ(r.ModelID, "qk-v02");
  EXPECT_EQ(r.DubbingMode, "local");
  EXPECT_TRUE(r.TranscribePerformed);
  EXPECT_EQ(rig.ai.lastOptions.SpeakerNum, 2);
  EXPECT_EQ(rig.ai.lastOptions.ASRProvider, "qwen");
  EXPECT_EQ(rig.ai.lastOptions.VideoPath, "/videos/demo.mp4");

  Project p = rig.project();
  EXPECT_EQ(p.status, kStatusAnalyzed);
  EXPECT_EQ(p.srcLang, "zh");
  EXPECT_EQ(p.tgtLang, "en");
  EXPECT_EQ(p.vocalAudioPath, "/p/vocal.wav");
  // The reply named no engine, so the default one is stored.
  EXPECT_EQ(p.separationBackend, "qk-s01");
  EXPECT_FALSE(p.subtitleOnly);
  ASSERT_EQ(p.subtitles.size(), 4u);
  // At recognition the service copies each spoken line's text, times and speaker into the original
  // fields, so later edits can be compared with them.
  EXPECT_EQ(p.subtitles[0].originalTextTranslated, "tr a");
  EXPECT_EQ(p.subtitles[2].originalStartTime, 3);
  EXPECT_EQ(p.subtitles[2].originalSpeakerId, "SPEAKER_00");
  EXPECT_TRUE(p.subtitles[1].originalTextOriginal.empty()) << "background pieces get no snapshot";
  ASSERT_EQ(p.tracks.size(), 3u);
  EXPECT_EQ(p.tracks[1].id, "track_bgm_1");
  EXPECT_TRUE(p.tracks[1].muted);
  ASSERT_EQ(p.tracks[1].clips.size(), 2u);
  EXPECT_EQ(p.tracks[1].clips[0].id, "clip_bgm_1");
  // Background clips are numbered by their place in the whole list: b and d sit at 1 and 3. Spoken
  // clips count only spoken lines, so c is clip_sub_1 although it sits at 2.
  EXPECT_EQ(p.tracks[1].clips[1].id, "clip_bgm_3");
  ASSERT_EQ(p.tracks[2].clips.size(), 2u);
  EXPECT_EQ(p.tracks[2].clips[1].id, "clip_sub_1");
  EXPECT_EQ(p.analysisSteps["separation"].status, "completed");
  EXPECT_EQ(p.analysisSteps["separation"].message, kSeparationDoneMessage);
  EXPECT_EQ(p.analysisSteps["transcription"].status, "completed");
  EXPECT_EQ(p.analysisSteps["transcription"].progress, 100);
  EXPECT_TRUE(rig.loggedLine("[Analysis] Transcription finished with 4 subtitles"));

  // Both steps are done: a second run asks the server for nothing.
  r = rig.service.RunAnalysis(rig.id, "zh", "ja", "", rig.ai);
  EXPECT_FALSE(r.TranscribePerformed);
  EXPECT_EQ(r.DubbingMode, "local");
  EXPECT_EQ(rig.ai.separations, 1);
  EXPECT_EQ(rig.ai.transcriptions, 1);
  // The languages are saved even when both steps are skipped.
  EXPECT_EQ(rig.project().tgtLang, "ja");
  EXPECT_TRUE(rig.loggedLine("[Analysis] Step 2: Transcription already completed, skipping for project " + rig.id));

  // OCR fusion always recognises again, with the options' areas; KeepStatus leaves the status.
  rig.store.pm->UpdateProjectStatus(rig.id, kStatusAnalyzing);
  AnalysisOptions ocr;
  ocr.UseOCR = true;
  ocr.KeepStatus = true;
  // The first number is yMin, as the check on the stored area below shows.
  ocr.SubtitleAreas = {{600, 700, 0, 1280}};
  ocr.OCRConfig.set(nlohmann::json{{"use_gpu", true}});
  r = rig.service.RunAnalysis(rig.id, "zh", "", "", rig.ai, ocr);
  EXPECT_TRUE(r.TranscribePerformed);
  // Separation is still complete, so only recognition is repeated.
  EXPECT_EQ(rig.ai.separations, 1);
  EXPECT_EQ(rig.ai.transcriptions, 2);
  EXPECT_TRUE(rig.ai.lastOptions.UseOCR);
  ASSERT_EQ(rig.ai.lastOptions.Areas.size(), 1u);
  EXPECT_EQ(rig.ai.lastOptions.OCRConfig.get(), nlohmann::json({{"use_gpu", true}}));
  p = rig.project();
  EXPECT_EQ(p.status, kStatusAnalyzing);
  ASSERT_EQ(p.subtitleAreas.size(), 1u);
  EXPECT_EQ(p.subtitleAreas[0].yMin, 600);
}

TEST(AnalysisService, FailingCallsLeaveTheStatusAndEarlierSteps) {
  Rig rig;
  rig.ai.separate = []() -> SourceSeparationResponse { throw Error("API Error: 模型加载失败"); };
  // One text, with its prefix, reaches the caller, the step's message and the step's error.
  EXPECT_EQ(errorOf([&] { rig.service.RunAnalysis(rig.id, "zh", "en", "", rig.ai); }),
            "AI separation failed: API Error: 模型加载失败");
  AnalysisStepState s = rig.step(kStepSeparation);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.message, "AI separation failed: API Error: 模型加载失败");
  EXPECT_EQ(s.error, s.message);
  EXPECT_EQ(rig.project().status, kStatusMediaReady);
  // The failed separation ends the run before recognition is asked for.
  EXPECT_EQ(rig.ai.transcriptions, 0);

  // Recognition needs a vocal track and then does not touch its step.
  EXPECT_EQ(errorOf([&] { rig.service.RunTranscription(rig.id, "zh", "en", "", rig.ai); }),
            "transcription requires completed source separation");
  // An empty status means that no step was stored: the missing vocal track is noticed before the
  // step is marked as running.
  EXPECT_EQ(rig.step(kStepTranscription).status, "");

  // A failed separation does not count as done, so the next run repeats it, this time with an
  // engine name in the reply.
  rig.ai.separate = [] { return SourceSeparationResponse{"/p/vocal.wav", "/p/bgm.wav", "tiger"}; };
  rig.ai.transcribe = [](const TranscribeOptions&) -> std::vector<SubtitleItem> { throw Error("HTTP 500: x"); };
  EXPECT_EQ(errorOf([&] { rig.service.RunAnalysis(rig.id, "zh", "en", "", rig.ai); }),
            "transcription failed: HTTP 500: x");
  Project p = rig.project();
  EXPECT_EQ(p.status, kStatusMediaReady);
  EXPECT_EQ(p.separationBackend, "qk-s02") << "the reply's engine, made canonical";
  // The finished separation is kept although the run failed, so a further run can start with
  // recognition.
  EXPECT_EQ(p.analysisSteps["separation"].status, "completed");
  EXPECT_EQ(p.analysisSteps["transcription"].status, "failed");
  EXPECT_EQ(p.analysisSteps["transcription"].message, "transcription failed: HTTP 500: x");
}

TEST(AnalysisService, MissingProjectTexts) {
  Rig rig;
  const std::string gone = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Only the prefix is checked, since the cause follows it. Separation reports failing to get the
  // project and recognition failing to reload it, which tells the two steps apart.
  EXPECT_EQ(errorOf([&] { rig.service.RunSeparation(gone, "zh", "en", rig.ai); }).rfind("failed to get project: ", 0),
            0u);
  EXPECT_EQ(errorOf([&] {
              rig.service.RunTranscription(gone, "zh", "en", "", rig.ai);
            }).rfind("failed to reload project: ", 0),
            0u);
}

}  // namespace
