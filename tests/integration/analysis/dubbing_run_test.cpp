// Whole-project dubbing end to end: App's bound commands against the local AI stand-in (which writes
// real WAV files of each line's length), with the lip-sync run replaced by a recording stub.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "ai/gpu_guard.h"
#include "analysis/dubbing_run.h"
#include "analysis/segment_redub.h"
#include "app/app_pipeline.h"
#include "cloud/cloud_task_tracker.h"
#include "dubbing/project_lipsync_hook.h"
#include "dubbing_world.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;

namespace {

// What the dubbing asked of the lip-sync run.
struct LipSyncRecorder {
  // Taken by the hook callbacks and by the tests when they read the lists, since the hook may run
  // on a thread other than the test's.
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> enabled;  // folder, flag
  std::vector<std::string> runs;                      // service address of each run
  std::vector<std::string> tokens;
  bool reuse = false;
  // While empty, a run succeeds; otherwise its text is thrown as an Error after the progress
  // report. Read without the lock, so set it only while no dubbing is running.
  std::string failWith;

  // The callbacks capture this, so the recorder must stay at the same address from here until its
  // destructor clears the hook.
  void install() {
    ProjectLipSyncHook hook;
    hook.setEnabled = [this](const fs::path& folder, bool on) {
      std::lock_guard lock(mu);
      enabled.emplace_back(folder.string(), on);
    };
    hook.canReuseDubbing = [this](const Project&, const fs::path&) {
      std::lock_guard lock(mu);
      return reuse;
    };
    hook.run = [this](const Context&, const Project& p, const fs::path&, const std::string& url,
                      const std::string& token, const ProjectLipSyncProgress& progress, const LogFunc&) {
      {
        // The lock covers just the two pushes, so the progress callback below runs the caller's
        // code without mu held.
        std::lock_guard lock(mu);
        runs.push_back(url);
        tokens.push_back(token);
      }
      // The lip-sync must start while the project still counts as dubbing; the dubbed status may
      // come only after it.
      EXPECT_EQ(p.status, kStatusDubbing);
      progress("对口型中", 50);
      if (!failWith.empty()) throw Error(failWith);
    };
    setProjectLipSyncHook(std::move(hook));
  }
  // Puts an empty hook in place so no callback keeps a pointer to a dead recorder. Declared after
  // the DubbingWorld in each test, the recorder is destroyed first, while the App still exists.
  ~LipSyncRecorder() { setProjectLipSyncHook({}); }
};

// Returns a reference into the given project, so the project must outlive it. An unknown id
// throws, which fails the test instead of comparing against a made-up line.
const SubtitleItem& lineOf(const Project& p, const std::string& id) {
  for (const auto& s : p.subtitles) {
    if (s.id == id) return s;
  }
  throw std::runtime_error("no line " + id);
}

// The trail without the monitor's progress reports.
std::vector<std::string> outcomeTrail(DubbingWorld& w, const std::string& id) {
  std::vector<std::string> out;
  bool preparing = false;
  for (const std::string& e : w.trail(id)) {
    // How many processing events arrive depends on timing, so the first is kept and each later one
    // dropped, even with other events between: processing, processing, updated becomes processing,
    // updated.
    if (e == "project:cloningStatus:processing") {
      if (preparing) continue;
      preparing = true;
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace

TEST(Dubbing, AWholeProjectGetsAudioOfEachLineAndItsTimeline) {
  DubbingWorld w;
  const std::string id = w.seedProject("Dub");
  // The blanks around the model name are deliberate: they must be trimmed before the name is
  // turned into qk-v01, which the project stores and the server receives.
  w.call("GenerateDubbingWithMode", {id, " indextts ", json::object(), "local", false, false});

  const Project p = w.project(id);
  EXPECT_EQ(p.status, kStatusDubbed);
  EXPECT_EQ(p.defaultCloneModel, "qk-v01");
  EXPECT_EQ(p.analysisSteps.at("lipsync").status, "disabled");
  for (const char* lineId : {"seg_001", "seg_002"}) {
    SCOPED_TRACE(lineId);
    const SubtitleItem& s = lineOf(p, lineId);
    // The time the line has on the timeline. The adjusted audio must fill it, checked both in the
    // WAV itself and in the duration stored on the line, so the two cannot drift apart.
    const double slot = s.endTime - s.startTime;
    ASSERT_TRUE(fs::exists(s.cloneAudioPath));
    EXPECT_NEAR(readWav(s.cloneAudioAdjustPath).seconds(), slot, 0.02);
    EXPECT_NEAR(s.cloneAudioAdjustDuration, slot, 0.02);
    EXPECT_EQ(s.cloneModel, "qk-v01");
    EXPECT_FALSE(s.needsRedub);
    // The text that was dubbed is kept beside the current translation; equal texts go together
    // with needsRedub being false.
    EXPECT_EQ(s.originalTextTranslated, s.textTranslated);
  }
  EXPECT_TRUE(lineOf(p, "bgm_2500_3000").isBgm);

  std::map<std::string, const Track*> tracks;
  // The map holds pointers into p.tracks, valid because p is const and lives to the end of the
  // test.
  for (const Track& t : p.tracks) tracks[t.id] = &t;
  ASSERT_TRUE(tracks.count("track_dub_SPEAKER_00"));
  ASSERT_TRUE(tracks.count("track_dub_SPEAKER_01"));
  EXPECT_EQ(tracks["track_dub_SPEAKER_01"]->clips[0].sourceUrl, lineOf(p, "seg_002").cloneAudioAdjustPath);
  ASSERT_TRUE(tracks.count("track_video_1"));
  EXPECT_NEAR(tracks["track_video_1"]->clips[0].duration, 5.5, 1e-6) << "the managed video clip follows the dubbing";
  EXPECT_NEAR(p.duration, 5.5, 1e-6);

  const json sent = w.server->lastRequestTo("/api/process/clone-all")["body"];
  EXPECT_EQ(sent["model"], "qk-v01");
  EXPECT_EQ(sent["enable_lipsync"], false);
  // Three segments are the two spoken lines plus bgm_2500_3000: the background line is sent as
  // well.
  EXPECT_EQ(sent["segments"].size(), 3u);

  // The order matters to a listener: project:updated comes before the dubbed status, so the new
  // lines are announced before the project is called finished.
  EXPECT_EQ(outcomeTrail(w, id),
            (std::vector<std::string>{"project:status:dubbing", "project:cloningStatus:processing", "project:updated",
                                      "project:status:dubbed", "project:cloningStatus:completed"}));
  const auto first = w.events("project:cloningStatus", id).front();
  // The whole object is compared, so an extra or missing field fails too.
  EXPECT_EQ(first,
            json({{"projectId", id}, {"status", "processing"}, {"progress", 0}, {"message", "正在准备本地配音..."}}));
  EXPECT_EQ(w.events("project:cloningStatus", id).back(),
            json({{"projectId", id}, {"status", "completed"}, {"message", ""}, {"progress", 100}}));
  // The project must be freed at the end of the run, or later jobs on it would be turned away as
  // busy.
  EXPECT_FALSE(projectBusyRegistry().busy(id));
}

TEST(Dubbing, AReviewAnswerEndsAtNeedsReviewAndSkipsLipSync) {
  DubbingWorld w;
  // After the App, which installs the real lip-sync run at construction.
  LipSyncRecorder lip;
  lip.install();
  // With review on, the server's answer leaves seg_001 held back while seg_002 goes through, so
  // one project shows both outcomes.
  w.knobs({{"clone", {{"audio", "ffmpeg"}, {"review", true}}}});
  const std::string id = w.seedProject("Review");
  w.call("GenerateDubbingWithMode", {id, "indextts", json::object(), "local", false, true});

  const Project p = w.project(id);
  EXPECT_EQ(p.status, kStatusDubbed);
  // The step was switched on but not run, so it stays pending rather than disabled or completed.
  EXPECT_EQ(p.analysisSteps.at("lipsync").status, "pending");
  EXPECT_TRUE(lineOf(p, "seg_001").cloneAudioPath.empty()) << "the held line's audio awaits review";
  EXPECT_FALSE(lineOf(p, "seg_001").candidateAudioPath.empty());
  EXPECT_FALSE(lineOf(p, "seg_002").cloneAudioPath.empty());
  const json last = w.events("project:cloningStatus", id).back();
  EXPECT_EQ(last["status"], "needs_review");
  // Progress stops one short of 100, because the held line still needs a decision.
  EXPECT_EQ(last["progress"], 99);
  EXPECT_FALSE(last.value("message", "").empty());
  std::lock_guard lock(lip.mu);
  EXPECT_TRUE(lip.runs.empty());
  // The flag is set on the project even though the review then keeps the lip-sync from running.
  ASSERT_EQ(lip.enabled.size(), 1u);
  EXPECT_TRUE(lip.enabled[0].second);
  EXPECT_FALSE(w.server->lastRequestTo("/api/process/clone-all")["headers"].value("X-Local-GPU-Workflow", "").empty())
      << "the lip-sync dubbing's own token lets its request pass";
  // The reservation ended with the run.
  auto guard = processGPUGuard();
  // A second reservation succeeds only if the run gave its own back. The new token is released at
  // once so that it does not block whatever uses the guard next.
  EXPECT_NO_THROW(guard->releaseWorkflow(guard->reserveWorkflow()));
}

TEST(Dubbing, LipSyncRunsOnTheDubbedProjectAndItsFailureKeepsTheDubbing) {
  DubbingWorld w;
  // After the App, which installs the real lip-sync run at construction.
  LipSyncRecorder lip;
  lip.install();
  const std::string id = w.seedProject("Lip");
  w.call("GenerateDubbingWithMode", {id, "qk-v03", json::object(), "local", true, true});
  Project p = w.project(id);
  EXPECT_EQ(p.status, kStatusDubbed);
  EXPECT_EQ(p.analysisSteps.at("lipsync").status, "completed");
  EXPECT_EQ(p.analysisSteps.at("lipsync").message, "整段精准对口型完成");
  {
    // The block ends the lock before the next dubbing, whose hook callbacks take the same mutex
    // and would otherwise wait on it.
    std::lock_guard lock(lip.mu);
    ASSERT_EQ(lip.runs.size(), 1u);
    EXPECT_EQ(lip.runs[0], "http://127.0.0.1:" + std::to_string(w.app().configManager->GetConfig().DigitalHumanPort));
    EXPECT_FALSE(lip.tokens[0].empty());
  }
  bool seen = false;
  for (const json& e : w.events("project:cloningStatus", id)) {
    if (e.value("message", "") == "对口型中") {
      seen = true;
      // The stub reports 50 of its own 100. With the clone filling 0 to 70, the lip-sync has the
      // remaining 30, so the project shows 70 + 50 * 0.3 = 85.
      EXPECT_EQ(e["progress"], 85);
    } else if (e["status"] == "processing") {
      EXPECT_LE(e["progress"].get<double>(), 70) << "the clone fills 0..70";
    }
  }
  EXPECT_TRUE(seen);

  // From here the stub refuses its run but says the earlier dubbing can be reused, so the second
  // command goes straight to the lip-sync and fails there.
  lip.failWith = "数字人服务不可用";
  lip.reuse = true;
  const size_t clones = w.server->requestsTo("/api/process/clone-all").size();
  EXPECT_EQ(w.refusal("GenerateDubbingWithMode", {id, "qk-v03", json::object(), "local", false, true}),
            "数字人服务不可用");
  EXPECT_EQ(w.server->requestsTo("/api/process/clone-all").size(), clones) << "a reusable dubbing is not sent again";
  p = w.project(id);
  EXPECT_EQ(p.status, kStatusFailed);
  EXPECT_EQ(p.analysisSteps.at("lipsync").status, "failed");
  // A failed step also ends at 100: the number says that the step is over, not that it worked.
  EXPECT_EQ(p.analysisSteps.at("lipsync").progress, 100);
  EXPECT_EQ(p.analysisSteps.at("lipsync").error, "数字人服务不可用");
  EXPECT_EQ(p.analysisSteps.at("lipsync").message, "配音已保留，可重试整段精准对口型");
  EXPECT_FALSE(lineOf(p, "seg_001").cloneAudioPath.empty()) << "the dubbing stays";
  EXPECT_EQ(w.events("project:cloningStatus", id).back()["status"], "failed");
}

TEST(Dubbing, AStaleReviewStatusIsNotReportedAndTheMonitorEndsOnReview) {
  TempDir scriptDir;
  const fs::path script = scriptDir / "progress.json";
  // Of the four scripted answers two should come out: the 40 and the review after it. The first
  // review precedes any processing, so it belongs to an earlier run; the last entry follows the
  // review that ends the monitor.
  writeFile(script, R"({"cloning":[{"progress":99,"status":"needs_review","message":"旧的复核"},
    {"progress":40,"status":"processing","message":"配音中"},
    {"progress":99,"status":"needs_review","message":"需要复核"},
    {"progress":10,"status":"processing","message":"不应出现"}]})");
  DubbingWorld w({"--progress-script", script.string()});
  const std::string id = w.seedProject("Stale");
  // Keeps the clone request open, so the run stays alive while the monitor works through the
  // script.
  w.hold("clone-all");
  std::thread run([&] { w.call("GenerateDubbingWithMode", {id, "indextts", json::object(), "", false, false}); });
  ASSERT_TRUE(waitFor([&] {
    for (const json& e : w.events("project:cloningStatus", id)) {
      if (e["status"] == "needs_review") return true;
    }
    return false;
  }));
  std::this_thread::sleep_for(200ms);  // room for reports that must not come
  // Must come before the join, since the run thread is waiting for the held answer.
  w.release("clone-all");
  run.join();
  std::vector<json> monitor;
  for (const json& e : w.events("project:cloningStatus", id)) {
    // Drops the run's own opening and closing events, leaving what the monitor reported.
    if (e.value("message", "") != "正在准备本地配音..." && e["status"] != "completed") monitor.push_back(e);
  }
  ASSERT_EQ(monitor.size(), 2u) << json(monitor).dump();
  EXPECT_EQ(monitor[0], json({{"projectId", id}, {"status", "processing"}, {"progress", 40}, {"message", "配音中"}}));
  EXPECT_EQ(monitor[1]["status"], "needs_review");
  EXPECT_EQ(monitor[1]["progress"], 99);
}

TEST(Dubbing, AGPURefusalRestoresThePreviousStatus) {
  DubbingWorld w;
  const std::string id = w.seedProject("Busy GPU");
  // A first, successful dubbing gives the project the status dubbed, so a restored status can be
  // told from a failed one.
  w.call("GenerateDubbingWithMode", {id, "indextts", json::object(), "local", false, false});
  ASSERT_EQ(w.project(id).status, kStatusDubbed);
  auto guard = processGPUGuard();
  // The test itself takes the GPU, playing the part of another local job.
  const std::string token = guard->reserveWorkflow();
  const std::string error =
      w.refusal("GenerateDubbingWithMode", {id, "indextts", json::object(), "local", false, false});
  guard->releaseWorkflow(token);
  // rfind with position 0 is a prefix check: 0 means that the message starts with this text,
  // whatever reason follows it.
  EXPECT_EQ(error.rfind("本地GPU任务暂不可用", 0), 0u) << error;
  EXPECT_EQ(w.project(id).status, kStatusDubbed) << "nothing reached the server: not a failure of the project";
  const json status = w.events("project:status", id).back();
  // One event carries both the restored status and the reason for the refusal.
  EXPECT_EQ(status["status"], kStatusDubbed);
  EXPECT_EQ(status["error"], error);
  EXPECT_EQ(w.events("project:cloningStatus", id).back()["status"], "failed");

  // A lip-sync dubbing asks for the GPU before it touches the project.
  const std::string again = guard->reserveWorkflow();
  // Counted before the refused call, so an unchanged count shows that the project's status was not
  // even switched to dubbing and back.
  const size_t statusEvents = w.events("project:status", id).size();
  const std::string refused =
      w.refusal("GenerateDubbingWithMode", {id, "indextts", json::object(), "local", false, true});
  guard->releaseWorkflow(again);
  EXPECT_EQ(refused, "本地GPU任务暂不可用：请等待其他本地任务结束后开始整段精准对口型");
  EXPECT_EQ(w.project(id).status, kStatusDubbed);
  EXPECT_EQ(w.events("project:status", id).size(), statusEvents);
}

TEST(Dubbing, ResultsLandOnTheProjectAsStoredWhenTheyArriveAndASecondJobIsRefused) {
  DubbingWorld w;
  const std::string id = w.seedProject("Fresh");
  w.hold("clone-all");
  std::thread run([&] { w.call("GenerateDubbingWithMode", {id, "indextts", json::object(), "local", false, false}); });
  // Waits until the server has the request, so the project is surely mid-dubbing when the refusals
  // below are tried.
  ASSERT_TRUE(waitFor([&] { return w.counters()["calls"].value("/api/process/clone-all", 0) == 1; }));

  const std::string busy = "项目正在配音，请等待当前任务完成后再试";
  EXPECT_EQ(w.refusal("GenerateDubbingWithMode", {id, "indextts", json::object(), "local", false, false}), busy);
  EXPECT_EQ(w.refusal("GenerateDubbing", {id, "indextts", json::object(), false, false}), busy);
  EXPECT_EQ(w.refusal("RegenerateSegment", {id, "seg_001", "Hi"}), busy);
  EXPECT_EQ(w.refusal("CloneManySegments", {id, {"seg_001"}, "indextts", false, false, "", false, ""}), busy);
  EXPECT_EQ(w.refusal("TranslateProject", {id, "deepseek", "", ""}), busy);

  // A change stored while the server works.
  Project meanwhile = w.project(id);
  meanwhile.name = "改名了";
  meanwhile.speakerNameOverrides = {{"SPEAKER_00", "主持人"}};
  // Stored behind the run's back. If the run saved the copy it started with, the new name and
  // speaker name would be lost; it has to put its results onto the stored project.
  w.store().UpdateProject(meanwhile);

  w.release("clone-all");
  run.join();
  const Project p = w.project(id);
  EXPECT_EQ(p.status, kStatusDubbed);
  EXPECT_EQ(p.name, "改名了");
  EXPECT_EQ(p.speakerNameOverrides.at("SPEAKER_00"), "主持人");
  EXPECT_FALSE(lineOf(p, "seg_001").cloneAudioPath.empty());
  // The two events are dubbing and dubbed, both from the accepted run.
  EXPECT_EQ(w.events("project:status", id).size(), 2u) << "the refusals told nothing";
}

TEST(Dubbing, RequestPreparationAndSettingsStoredWhenTheRunFails) {
  DubbingWorld w;
  const std::string id = w.seedProject("Prepare");
  // Called directly, without the command, so the prepared project and request can be seen before
  // anything is sent.
  DubbingPipeline pipeline(pipelineHost(w.app()));
  Project p = w.project(id);
  // Index 1 is the background line. Its own model must survive the assignment of models to
  // speakers.
  p.subtitles[1].cloneModel = "bgm-own";
  w.store().UpdateProject(p);

  // Three spaces for SPEAKER_00 count as no choice, so seg_001 gets the trimmed model, indextts. "
  // omnivoice " is trimmed for SPEAKER_01. The project default becomes qk-v01, while the lines and
  // the request keep the typed name at this stage.
  auto [working, req] = pipeline.prepareDubbingRequest(
      {id, " indextts ", {{"SPEAKER_00", "   "}, {"SPEAKER_01", " omnivoice "}}, true, true});
  EXPECT_EQ(working.defaultCloneModel, "qk-v01");
  EXPECT_EQ(lineOf(working, "seg_001").cloneModel, "indextts") << "a blank entry falls back to the model as typed";
  EXPECT_EQ(lineOf(working, "seg_002").cloneModel, "omnivoice");
  EXPECT_EQ(lineOf(working, "bgm_2500_3000").cloneModel, "bgm-own");
  EXPECT_EQ(req.Model, "indextts");
  EXPECT_TRUE(req.EnableLipsync);
  EXPECT_TRUE(req.EnableFineDubbing);
  Project stored = w.project(id);
  EXPECT_EQ(stored.defaultCloneModel, "qk-v01");
  EXPECT_TRUE(lineOf(stored, "seg_001").cloneModel.empty()) << "per-line models travel with the results only";

  // The run fails at the server: the settings are stored all the same.
  w.knobs({{"clone", {{"audio", "ffmpeg"}}}, {"fail", {{"/api/process/clone-all", "code500"}}}});
  const std::string error = w.refusal("GenerateDubbingWithMode", {id, "qk-v03", json::object(), "local", false, false});
  EXPECT_EQ(error, "配音服务错误（500）：模型调用失败");
  stored = w.project(id);
  EXPECT_EQ(stored.defaultCloneModel, "qk-v03");
  EXPECT_EQ(stored.status, kStatusFailed);
  // The status event puts a prefix before the error; the caller gets the same error without it.
  EXPECT_EQ(w.events("project:status", id).back()["error"], "配音生成失败: " + error);

  // A line without a translation never reaches the server.
  p = w.project(id);
  // A single space, not an empty string, so the check has to treat whitespace as no translation.
  p.subtitles[2].textTranslated = " ";
  w.store().UpdateProject(p);
  const size_t sent = w.server->requestsTo("/api/process/clone-all").size();
  EXPECT_EQ(w.refusal("GenerateDubbingWithMode", {id, "qk-v02", json::object(), "local", false, false})
                .rfind("DUBBING_INPUT_INVALID", 0),
            0u);
  EXPECT_EQ(w.server->requestsTo("/api/process/clone-all").size(), sent);
  // qk-v02 was asked for, yet the qk-v03 of the failed run remains: settings are stored after the
  // input check and before the server's answer.
  EXPECT_EQ(w.project(id).defaultCloneModel, "qk-v03") << "an invalid request stores nothing";
}

TEST(Dubbing, CancelResetsOnlyADubbingOrFailedProject) {
  DubbingWorld w;
  const std::string id = w.seedProject("Cancel");
  // A starting status, the status expected after the cancel, and whether the cancel should
  // announce a change.
  struct Row {
    std::string status, after;
    bool events;
  };
  for (const Row& r : std::vector<Row>{{"dubbing", "analyzed", true},
                                       {"failed", "analyzed", true},
                                       {"dubbed", "dubbed", false},
                                       {"analyzed", "analyzed", false}}) {
    SCOPED_TRACE(r.status);
    w.store().UpdateProjectStatus(id, r.status);
    // Counted after the direct status write, so the difference is the cancel's own doing.
    const size_t before = w.events("project:status", id).size();
    w.call("CancelDubbing", {id});
    EXPECT_EQ(w.project(id).status, r.after);
    EXPECT_EQ(w.events("project:status", id).size(), before + (r.events ? 1 : 0));
  }

  // A submitted cloud task for this project blocks the cancel, so the status must stay at dubbing
  // until the task is gone.
  CloudTaskEntry entry;
  entry.localTaskId = "t";
  entry.projectId = id;
  entry.taskType = "clone_all";
  entry.status = "submitted";
  w.fixture->app->cloudTaskTracker->Register(entry);
  w.store().UpdateProjectStatus(id, kStatusDubbing);
  EXPECT_EQ(w.refusal("CancelDubbing", {id}), kCloudDubbingActive);
  EXPECT_EQ(w.project(id).status, kStatusDubbing);
  // Clears the block, so the next cancel gets as far as storing the reset.
  w.fixture->app->cloudTaskTracker->Remove("t");

  // A reset that cannot be stored is reported, not announced.
  const fs::path file = w.store().EnsureProjectDirectory(id) / "project.json";
  fs::remove(file);
  // A folder in place of project.json makes storing fail without relying on file permissions.
  fs::create_directory(file);
  const size_t before = w.events("project:status", id).size();
  EXPECT_NE(w.refusal("CancelDubbing", {id}), "");
  EXPECT_EQ(w.events("project:status", id).size(), before);
  fs::remove(file);
}

TEST(Dubbing, OutputFolder) {
  DubbingWorld w;
  const std::string dir = w.call("GetDubbingOutputDir", json::array()).get<std::string>();
  EXPECT_EQ(fs::path(dir), fs::absolute(w.fixture->dir / "outputs" / "dubbing").lexically_normal());
  EXPECT_TRUE(fs::is_directory(dir));
  // The user's own mode on the folder stays: the next call does not undo it.
  fs::permissions(dir, fs::perms(0700), fs::perm_options::replace);
  w.call("GetDubbingOutputDir", json::array());
  // The mask leaves the owner, group and other bits, so special mode bits on the folder do not
  // affect the comparison.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
}

TEST(Dubbing, LinesTheServerDubsAsOneGroupBecomeOneLine) {
  DubbingWorld w;
  // Makes the server answer for seg_001 and seg_002 together, while seg_003 stays on its own.
  w.knobs({{"clone", {{"audio", "ffmpeg"}, {"groups", json::array({json::array({"seg_001", "seg_002"})})}}}});
  const std::string id = w.seedProject("Group", true,
                                       {{"seg_001", 0.5, 2.5, "SPEAKER_00", "你好，", "Hello,"},
                                        {"seg_002", 2.5, 4.0, "SPEAKER_00", "朋友们。", "friends."},
                                        {"seg_003", 4.5, 5.5, "SPEAKER_01", "再见。", "Bye."}});
  w.call("GenerateDubbingWithMode", {id, "indextts", json::object(), "local", false, false});
  const Project p = w.project(id);
  ASSERT_EQ(p.subtitles.size(), 2u);
  // The group keeps the first line's id and start and takes the last line's end: 0.5 to 4.0, hence
  // 3.5 seconds of audio. The translations are joined with a space.
  const SubtitleItem& group = lineOf(p, "seg_001");
  EXPECT_EQ(group.dubbingGroupSize, 2);
  EXPECT_DOUBLE_EQ(group.endTime, 4.0);
  EXPECT_EQ(group.textTranslated, "Hello, friends.");
  EXPECT_NEAR(readWav(group.cloneAudioAdjustPath).seconds(), 3.5, 0.02);
  // Stays 0 if the speaker's track is absent, so a missing track fails the check below as well.
  size_t clips = 0;
  for (const Track& t : p.tracks) {
    if (t.id == "track_dub_SPEAKER_00") clips = t.clips.size();
  }
  EXPECT_EQ(clips, 1u) << "one clip for the group";
}
