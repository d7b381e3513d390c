// The whole-project lip-sync run on a generated six-line dubbed project against the stand-in
// service: the finished video is frame-exact and accepted, and every interruption resumes from the
// state file without losing or repeating work.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "integration/lipsync/lipsync_services.h"
#include "lipsync/lipsync_service.h"
#include "lipsync/project_lipsync.h"
#include "models/timeline_names.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::errorOf;
using test::runTool;
using test::TempDir;

// A 48 kHz tone of exactly `seconds` (whole samples), as a fitted dubbed line.
fs::path voiceWav(const fs::path& path, double seconds, int frequency) {
  // With -y an existing line can be replaced in place, as the overrun test does. to_string keeps
  // six decimals, enough to hit whole samples: 0.4815 s is 23112 samples at 48 kHz.
  runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
           "sine=frequency=" + std::to_string(frequency) + ":sample_rate=48000:duration=" + std::to_string(seconds),
           "-c:a", "pcm_s16le", "-y", path.string()});
  return path;
}

struct DubbedProject : test::LipSyncServices {
  TempDir dir;
  fs::path folder = dir / "projects" / "p1";
  Project project;
  std::mutex progressMu;
  std::vector<std::pair<std::string, double>> progress;
  ProjectLipSyncRunOptions options{std::chrono::milliseconds(10)};

  // Six lines on 2.4 s at 25 fps (60 frames); the third is background sound. Fitted segment videos
  // come at 25, 30 and 24 fps.
  explicit DubbedProject(std::pair<double, double> vram = {48, 40}) : LipSyncServices(vram) {
    fs::create_directories(folder);
    const fs::path media = folder / "media";
    fs::create_directories(media);
    project.id = "p1";
    project.duration = 2.4;
    project.videoPath = (dir / "source.mp4").string();
    // The edges lie on the 0.04 s frame grid, at frames 0, 10, 19, 30, 40, 48 and 60. The lines
    // are therefore 10, 9, 11, 10, 8 and 12 frames long, and a rounding slip in one of them would
    // show in the total of 60.
    const double edges[] = {0, 0.4, 0.76, 1.2, 1.6, 1.92, 2.4};
    const char* rates[] = {"25", "30", "24", "25", "30", "24"};
    for (int i = 0; i < 6; ++i) {
      SubtitleItem s;
      s.id = "line" + std::to_string(i);
      s.startTime = edges[i];
      s.endTime = edges[i + 1];
      s.textTranslated = "text " + std::to_string(i);
      s.speakerId = "speaker";
      s.cloneModel = "model";
      s.isBgm = i == 2;
      const double length = s.endTime - s.startTime;
      // The clip is 0.1 s longer than its slot, so the driver has to cut it to its frame count
      // rather than join whole files.
      s.segAdjustVideoPath = test::makeColourClip(media / (s.id + ".mp4"), length + 0.1, false, "160x120", rates[i],
                                                  i % 2 ? "0x993366" : "0x336699")
                                 .string();
      // The voice is 0.02 s shorter than its slot (0.38 s in the first line's 0.4 s), so it fits
      // and leaves a gap the mix must keep. The background line gets no voice file.
      if (!s.isBgm) s.cloneAudioAdjustPath = voiceWav(media / (s.id + ".wav"), length - 0.02, 300 + 50 * i).string();
      project.subtitles.push_back(s);
    }
    project.tracks.push_back(test::mainVideoTrack(project.videoPath, project.duration));
  }

  // Progress is collected under a lock because the run may be on another thread, as in
  // runAndCancelWhen.
  void run(const Context& ctx = Context()) {
    RunProjectLipSync(
        ctx, project, folder, dh->baseURL(), "",
        [this](const std::string& message, double percent) {
          std::lock_guard lock(progressMu);
          progress.emplace_back(message, percent);
        },
        logFunc(), options);
  }
  std::string runError(const Context& ctx = Context()) {
    return errorOf([&] { run(ctx); });
  }
  // Empties the list as it hands it over, so the next run's steps are seen alone.
  std::vector<std::pair<std::string, double>> takeProgress() {
    std::lock_guard lock(progressMu);
    return std::exchange(progress, {});
  }
  // Read from disk on each call, so a test sees what a restarted application would find.
  ProjectLipSyncState state() const { return readProjectLipSync(folder); }
  size_t submissions() const { return dh->requestsTo("/api/lipsync").size(); }
  // Rewrites a dubbed line with the same sound: a new revision, as after a re-dub.
  void redub(int line) {
    // The bytes stay the same, so a result judged by content would still be taken as valid; the
    // tests using this expect it to be made again.
    const std::string path = project.subtitles[line].cloneAudioAdjustPath;
    const std::string bytes = test::readFile(path);
    test::writeFile(path, bytes);
  }
  // Runs on a task of its own until the condition holds, then cancels it; the run's error.
  std::string runAndCancelWhen(const std::function<bool()>& condition) {
    auto [ctx, cancel] = Context().withCancel();
    std::string err;
    // The thread writes err and it is read after the join, so it needs no lock.
    std::thread t([&, ctx = ctx] { err = runError(ctx); });
    // At the limit the run is cancelled anyway, so a condition that never comes true ends in
    // failed expectations rather than a hang.
    const auto limit = test::deadlineIn(120s);  // a loaded machine builds slowly
    while (!condition() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    cancel();
    t.join();
    return err;
  }
};

struct Facts {
  int64_t frames = 0;
  std::string rate;
  double duration = 0;
};
// ffprobe prints these numbers as JSON strings, so they are parsed here. The rate stays a fraction
// such as "25/1", which compares exactly.
Facts videoFacts(const std::string& path) {
  json v = test::firstStream(test::probeMedia(path), "video");
  return {std::stoll(v.at("nb_frames").get<std::string>()), v.at("r_frame_rate").get<std::string>(),
          std::stod(v.at("duration").get<std::string>())};
}

bool hasStep(const std::vector<std::pair<std::string, double>>& steps, const std::string& message, double percent) {
  for (const auto& [m, p] : steps) {
    // The percentages are compared exactly, so an expected value must be the very one that was
    // reported.
    if (m == message && p == percent) return true;
  }
  return false;
}

TEST(ProjectLipSyncRun, MakesAFrameExactResultAndKeepsIt) {
  DubbedProject p;
  p.run();
  const ProjectLipSyncState s = p.state();
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.renderProfile, "wenet-minus120-v1");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.fps, 25);
  EXPECT_EQ(s.frames, 60);
  EXPECT_DOUBLE_EQ(s.duration, 2.4);
  EXPECT_FALSE(s.taskId.empty()) << "the finished task's id stays";
  EXPECT_TRUE(s.error.empty());

  // The finished video and the driver files sit together in one working folder.
  const fs::path work = fs::path(s.videoPath).parent_path();
  EXPECT_EQ(work.parent_path(), p.folder);
  EXPECT_EQ(work.filename().string().rfind("lipsync-timeline-", 0), 0u);
  EXPECT_EQ(fs::path(s.videoPath).filename(), "driver-video.mp4");
  EXPECT_EQ(fs::path(s.voicePath).filename(), "driver-voice.wav");
  EXPECT_EQ(fs::path(s.resultPath), work / "lipsync-video.mp4");
  const Facts result = videoFacts(s.resultPath);
  EXPECT_EQ(result.frames, s.frames);
  EXPECT_EQ(result.rate, "25/1");
  EXPECT_NEAR(result.duration, 2.4, 0.002);
  // The service's video may carry a temporary sound track; the finished one must have none.
  EXPECT_TRUE(test::firstStream(test::probeMedia(s.resultPath), "audio").is_null());
  test::FloatWavFile voice = test::readFloatWav(s.voicePath);
  // 2.4 s at 48000 samples a second is 115200. The last voice ends 0.02 s early, so the mix is
  // filled with silence up to the full length.
  EXPECT_EQ(voice.frames(), 115200u);
  EXPECT_EQ(voice.sampleRate, 48000);

  // The service got the project folder and both driver files, no low-VRAM flag on a large GPU.
  json sent = p.dh->lastRequestTo("/api/lipsync");
  EXPECT_EQ(sent["body"]["project_path"], p.folder.string());
  EXPECT_EQ(sent["body"]["audio_path"], s.voicePath);
  EXPECT_EQ(sent["body"]["video_path"], s.videoPath);
  EXPECT_FALSE(sent["body"].contains("low_vram"));
  EXPECT_TRUE(p.dh->requestsTo("/api/release").empty()) << "no release on a large GPU";

  const auto steps = p.takeProgress();
  for (auto [message, percent] :
       std::vector<std::pair<std::string, double>>{{"正在按统一时间轴合成纯人声（不含背景声）", 5},
                                                   {"正在按全局帧边界拼接驱动视频", 12},
                                                   {"正在交接显存并提交整段精准对口型", 20},
                                                   {"正在校验帧数与时长，移除数字人临时音轨", 96},
                                                   {"整段精准对口型完成", 100}}) {
    EXPECT_TRUE(hasStep(steps, message, percent)) << message;
  }
  EXPECT_TRUE(p.logged("[WholeLipSync] ready project=p1 frames=60 fps=25.00000000 duration=2.400000 voice=" +
                       s.voicePath + " video=" + s.resultPath));

  // This call throws when the stored result no longer fits the project, so its silence is the
  // check.
  EXPECT_NO_THROW(CurrentProjectLipSync(p.project, p.folder));
  EXPECT_TRUE(CanReuseProjectLipSyncDubbing(p.project, p.folder));

  // Nothing changed: the second run contacts no service and writes nothing.
  const size_t requests = p.dh->requests().size();
  struct stat before {};
  ::stat((p.folder / "lipsync_state.json").c_str(), &before);
  // The bytes and the modification time are both compared, because a rewrite with equal content
  // would change just the time.
  const std::string bytes = test::readFile(p.folder / "lipsync_state.json");
  p.run();
  // The only step reported is the one at 100, so the driver was not built again either.
  EXPECT_EQ(p.takeProgress(), (std::vector<std::pair<std::string, double>>{{"整段对口型结果仍有效", 100}}));
  EXPECT_EQ(p.dh->requests().size(), requests);
  struct stat after {};
  ::stat((p.folder / "lipsync_state.json").c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(test::readFile(p.folder / "lipsync_state.json"), bytes);
}

TEST(ProjectLipSyncRun, ACancelAfterSubmissionResumesTheSameTask) {
  DubbedProject p;
  // A stalled task never finishes, so the run stays in its polling loop until the cancel reaches
  // it.
  p.knobs({{"stall", true}});
  // The state file turns to "processing" with the task's id in it, so a cancel from this point has
  // something to resume.
  const std::string err = p.runAndCancelWhen([&] { return p.state().status == "processing"; });
  EXPECT_EQ(err, "context canceled");
  ProjectLipSyncState s = p.state();
  EXPECT_EQ(s.status, "processing");
  EXPECT_FALSE(s.taskId.empty());
  // The error is recorded but the status stays "processing"; "failed" would tell the next run to
  // submit again.
  EXPECT_EQ(s.error, "context canceled");

  p.knobs({{"stall", false}});
  p.run();
  EXPECT_EQ(p.state().status, "ready");
  EXPECT_EQ(p.state().taskId, s.taskId);
  EXPECT_EQ(p.submissions(), 1u) << "the recorded task was polled, not submitted again";
  EXPECT_EQ(videoFacts(p.state().resultPath).frames, 60);
}

TEST(ProjectLipSyncRun, AnExitWhileFinishingKeepsTheTaskToFinishLater) {
  DubbedProject p;
  auto [ctx, cancel] = Context().withCancel();
  const std::string err = errorOf([&, ctx = ctx, cancel = cancel] {
    RunProjectLipSync(
        ctx, p.project, p.folder, p.dh->baseURL(), "",
        [&](const std::string&, double percent) {
          // The cancel comes from inside the progress call at 96, after the service has finished
          // and before the result is checked and accepted, so the interruption falls at the same
          // place each time.
          if (percent == 96) cancel();  // the service is done; the application closes
        },
        {}, p.options);
  });
  EXPECT_EQ(err, "context canceled");
  ProjectLipSyncState cut = p.state();
  EXPECT_EQ(cut.status, "processing");
  EXPECT_FALSE(cut.taskId.empty()) << "the service's finished result is fetched again, not rendered again";

  p.run();
  EXPECT_EQ(p.state().status, "ready");
  EXPECT_EQ(p.submissions(), 1u);
}

TEST(ProjectLipSyncRun, QueryFailuresAndARestartedService) {
  DubbedProject p;
  // Fourteen is the longest streak of failed queries that a run survives; the fifteenth ends it.
  p.knobs({{"fail_queries", 14}});
  p.run();
  EXPECT_EQ(p.state().status, "ready") << "fourteen failures in a row are survived";

  // Fifteen in a row end the run but keep the task for a later one.
  p.redub(0);
  // Far more failures than the limit, so the streak cannot end before the run gives up.
  p.knobs({{"fail_queries", 1000}});
  const std::string err = p.runError();
  EXPECT_EQ(err.rfind("对口型查询中断，任务可能仍在运行，保留任务编号供恢复: HTTP error 500: ", 0), 0u) << err;
  ProjectLipSyncState interrupted = p.state();
  // A failed query says nothing about the task itself, so the status and the id are kept for a
  // later run.
  EXPECT_EQ(interrupted.status, "processing");
  EXPECT_FALSE(interrupted.taskId.empty());
  EXPECT_EQ(interrupted.error, err);
  EXPECT_EQ(p.submissions(), 2u);
  const json firstSubmission = p.dh->lastRequestTo("/api/lipsync")["body"];

  // The service restarted meanwhile: the task is gone, the run says so and forgets it...
  p.knobs({{"fail_queries", 0}, {"restart", true}});
  EXPECT_EQ(p.runError(), errLipSyncTaskNotFound.text);
  ProjectLipSyncState lost = p.state();
  // Here the service did answer, and the task is gone: the id is cleared, since keeping it would
  // make later runs poll for nothing. This run does not submit again by itself.
  EXPECT_EQ(lost.status, "failed");
  EXPECT_TRUE(lost.taskId.empty());
  EXPECT_EQ(p.submissions(), 2u);

  // ... and the next run submits the same driver files again.
  p.run();
  EXPECT_EQ(p.submissions(), 3u);
  const json again = p.dh->lastRequestTo("/api/lipsync")["body"];
  EXPECT_EQ(again["audio_path"], firstSubmission["audio_path"]);
  EXPECT_EQ(again["video_path"], firstSubmission["video_path"]);
  EXPECT_EQ(p.state().status, "ready");
}

TEST(ProjectLipSyncRun, DubbedLinesMayNotOverrunTheirSlots) {
  DubbedProject p;
  SubtitleItem& last = p.project.subtitles.back();
  // The last slot runs from 1.92 to 2.4 s, so 0.483 s is 3 ms too long and would lose its end.
  voiceWav(last.cloneAudioAdjustPath, 0.483, 600);  // 3 ms over its 0.48 s slot
  EXPECT_EQ(p.runError(), "配音超过槽位 0.003000s，停止合成以避免截断对白: " + last.cloneAudioAdjustPath);
  ProjectLipSyncState refused = p.state();
  EXPECT_EQ(refused.status, "failed");
  // The refusal comes before a driver is recorded, so a later run has no half-made files to pick
  // up.
  EXPECT_TRUE(refused.videoPath.empty() && refused.voicePath.empty());
  EXPECT_EQ(p.submissions(), 0u);

  // The voice ends at 1.92 + 0.4815 = 2.4015 s, just past frame 60, so the timeline grows to 61
  // frames or 2.44 s. The voice then has 2.44 × 48000 = 117120 samples.
  voiceWav(last.cloneAudioAdjustPath, 0.4815, 600);  // 1.5 ms over: accepted, one frame more
  p.run();
  ProjectLipSyncState s = p.state();
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.frames, 61);
  EXPECT_DOUBLE_EQ(s.duration, 61 / 25.0);
  EXPECT_EQ(videoFacts(s.resultPath).frames, 61);
  EXPECT_EQ(test::readFloatWav(s.voicePath).frames(), 117120u);
}

TEST(ProjectLipSyncRun, ServiceProgressMapsIntoTheRunsShare) {
  DubbedProject p;
  p.knobs({{"steps", 2}, {"progress_values", {40}}});
  p.run();
  // The service's 0 to 100 fills the run's range from 20 to 95: 40 becomes 20 + 0.75 × 40 = 50.
  EXPECT_TRUE(hasStep(p.takeProgress(), "rendering", 50));

  // Makes the first result stale, so the second run really goes to the service.
  p.redub(1);
  p.knobs({{"progress_values", {150}}, {"final_progress", 0}});
  p.run();
  const auto steps = p.takeProgress();
  // Uncapped, 150 would come out as 20 + 0.75 × 150 = 132.5; capped at 100 it gives 95 and stays
  // below the later steps at 96 and 100.
  EXPECT_TRUE(hasStep(steps, "rendering", 95)) << "capped at 100 before scaling";
  for (const auto& [message, percent] : steps) EXPECT_LE(percent, 100) << message;
}

TEST(ProjectLipSyncRun, ARunCutOffWhileBuildingTheDriverBuildsItAgain) {
  DubbedProject p;
  auto [ctx, cancel] = Context().withCancel();
  std::string err = errorOf([&, ctx = ctx, cancel = cancel] {
    RunProjectLipSync(
        ctx, p.project, p.folder, p.dh->baseURL(), "",
        [&](const std::string&, double percent) {
          // At 12 the driver is being built and no task exists yet, so this cut must end as
          // "failed" and not as a task to resume.
          if (percent == 12) cancel();  // the voice and the video are being built
        },
        {}, p.options);
  });
  EXPECT_EQ(err, "context canceled");
  ProjectLipSyncState cut = p.state();
  EXPECT_EQ(cut.status, "failed");
  EXPECT_TRUE(cut.videoPath.empty()) << "a driver never finished is never recorded";
  EXPECT_TRUE(cut.voicePath.empty());
  EXPECT_EQ(cut.frames, 0);
  EXPECT_EQ(p.submissions(), 0u);

  p.run();
  ProjectLipSyncState s = p.state();
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(videoFacts(s.resultPath).frames, 60);
  int folders = 0;
  for (const auto& e : fs::directory_iterator(p.folder)) {
    // The comparison adds 1 for each name that starts with the prefix, which counts the working
    // folders.
    folders += e.path().filename().string().rfind("lipsync-timeline-", 0) == 0;
  }
  // The second run made a folder of its own and did not continue in the one that was cut off,
  // whose files may be incomplete.
  EXPECT_EQ(folders, 2) << "earlier attempts stay; the new one is built whole";
}

// The voice is mixed beside the picture's encodes: a picture that cannot be built ends the run with
// its own error, not with the stop it gives the mix.
TEST(ProjectLipSyncRun, ABrokenSegmentEndsTheRunWithItsOwnError) {
  DubbedProject p;
  // Spoils the fifth line's picture and leaves its voice whole, so the failure can come from the
  // picture alone.
  test::writeFile(p.project.subtitles[4].segAdjustVideoPath, "not a video");
  const std::string err = p.runError();
  EXPECT_NE(err, "context canceled");
  // The error must name the file, so that the user can tell which segment to make again.
  EXPECT_NE(err.find(p.project.subtitles[4].segAdjustVideoPath), std::string::npos) << err;
  EXPECT_EQ(p.state().status, "failed");
  EXPECT_TRUE(p.state().videoPath.empty());
  EXPECT_EQ(p.submissions(), 0u);
}

TEST(ProjectLipSyncRun, ResultsOffTheGridAreRefusedAndResubmitted) {
  DubbedProject p;
  // Two frames short is past what is accepted: 58 against the expected 60. One frame short is made
  // up by padding, as the last run here shows.
  p.knobs({{"frames_delta", -2}});
  const std::string twoShort = p.runError();
  EXPECT_EQ(twoShort.rfind("对口型帧校验失败: frames=58 expected=60 fps=25/1 ", 0), 0u) << twoShort;
  ProjectLipSyncState refused = p.state();
  EXPECT_EQ(refused.status, "failed");
  // The service would return the same bad result for this task, so its id is dropped and the next
  // run submits again.
  EXPECT_TRUE(refused.taskId.empty());
  const std::string driver = refused.videoPath;

  // The frame count is right this time, but the picture starts 2 ms late, so the start time is
  // checked as well as the count.
  p.knobs({{"frames_delta", 0}, {"start_offset", 0.002}});
  const std::string late = p.runError();
  EXPECT_EQ(late.rfind("对口型帧校验失败: frames=60 expected=60 fps=25/1 start=0.002", 0), 0u) << late;

  p.knobs({{"start_offset", 0}, {"frames_delta", -1}});
  p.run();
  ProjectLipSyncState s = p.state();
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(videoFacts(s.resultPath).frames, 60) << "one frame short is padded";
  // Three runs, three submissions and one driver: a bad render does not cast doubt on the files
  // that were sent.
  EXPECT_EQ(s.videoPath, driver) << "the driver was built once";
  EXPECT_EQ(p.submissions(), 3u);
}

TEST(ProjectLipSyncRun, RefusedSubmissionsKeepTheDriverForTheNextRun) {
  DubbedProject p;
  p.knobs({{"render_profile", "wenet-v0"}});
  EXPECT_EQ(p.runError(), kLipSyncProfileRefusal);
  // The profile is checked after the driver is built and before the request, so the refusal costs
  // the build but no submission.
  EXPECT_EQ(p.submissions(), 0u);
  const std::string driver = p.state().videoPath;
  EXPECT_FALSE(driver.empty()) << "a whole, checked driver is kept";

  // The client accepts a reply without a task id, so the run has to refuse it: there would be
  // nothing to poll or resume.
  p.knobs({{"reset", true}, {"lipsync_reply", {{"status", 200}, {"body", {{"code", 0}, {"status", "processing"}}}}}});
  EXPECT_EQ(p.runError(), "数字人服务未返回任务编号");
  EXPECT_EQ(p.state().status, "failed");

  p.knobs({{"reset", true}, {"final_status", "failed"}, {"final_message", "显存不足"}});
  EXPECT_EQ(p.runError(), "整段对口型失败，配音已保留: 显存不足");
  EXPECT_EQ(p.state().status, "failed");
  // A failure the service itself reports is final for that task, unlike a broken query, so the id
  // is not kept.
  EXPECT_TRUE(p.state().taskId.empty());

  p.knobs({{"reset", true}});
  p.run();
  EXPECT_EQ(p.state().status, "ready");
  // The same path after four runs shows that none of the three refusals threw the driver away.
  EXPECT_EQ(p.state().videoPath, driver);
}

TEST(ProjectLipSyncRun, ASmallGPURendersInLowVRAMModeAndReleasesAfterwards) {
  // The smaller GPU reading alone turns on low-VRAM mode and the release; the project is the usual
  // one.
  DubbedProject p({8, 6});
  p.knobs({{"final_status", "failed"}, {"final_message", "oom"}});
  EXPECT_EQ(p.runError(), "整段对口型失败，配音已保留: oom");
  EXPECT_EQ(p.dh->lastRequestTo("/api/lipsync")["body"]["low_vram"], true);
  auto releases = p.dh->requestsTo("/api/release");
  // A failed task can still leave the model in memory, so the release must not depend on success.
  ASSERT_EQ(releases.size(), 1u) << "released after a final failure too";
  EXPECT_TRUE(releases[0]["query"].empty());

  // Cleaning up is secondary to the result: an unconfirmed release becomes a logged warning and
  // the run still ends "ready".
  p.knobs({{"reset", true}, {"release_confirmed", false}});
  p.run();
  EXPECT_EQ(p.state().status, "ready");
  EXPECT_TRUE(p.logged("[WholeLipSync] WARNING: 结果保留，但显存清理失败: 数字人模型释放未确认: HTTP 200 worker busy"));
}

// A project folder (a downloaded one) may bring links where the run writes. The finished video is
// made through the writer beside the driver video: a link at its name is replaced, a driver folder
// that is a link is not entered, and nothing outside the project changes.
TEST(ProjectLipSyncRun, TheFinishedVideoIsNeverWrittenThroughALink) {
  // A project whose driver was built and kept (the service refused it), ready to be submitted again.
  auto keptDriver = [](DubbedProject& p) {
    // The refusing profile stops the run once the driver is stored. The reset then lets the next
    // run submit it, and the driver's folder is returned so that a test can put a link there
    // first.
    p.knobs({{"render_profile", "wenet-v0"}});
    EXPECT_EQ(p.runError(), kLipSyncProfileRefusal);
    p.knobs({{"reset", true}});
    return fs::path(p.state().videoPath).parent_path();
  };
  {
    SCOPED_TRACE("a link at the finished video's name");
    DubbedProject p;
    const fs::path work = keptDriver(p);
    const fs::path victim = p.dir / "private.txt";
    test::writeFile(victim, "canary");
    // Placed where the next run will put its finished video; opening that name for writing would
    // follow the link and overwrite the victim.
    fs::create_symlink(victim, work / "lipsync-video.mp4");
    p.run();
    const std::string after = test::readFile(victim);
    // Compared as a truth value with just the size in the message, since a failure could otherwise
    // print a whole video.
    EXPECT_TRUE(after == "canary") << "the file the link leads to now holds " << after.size() << " bytes";
    const ProjectLipSyncState s = p.state();
    ASSERT_EQ(s.status, "ready");
    EXPECT_EQ(fs::path(s.resultPath), work / "lipsync-video.mp4");
    // symlink_status looks at the name itself, where status would follow a link and report its
    // target as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.resultPath))) << "the link was replaced";
    EXPECT_EQ(videoFacts(s.resultPath).frames, 60);
  }
  {
    SCOPED_TRACE("the driver's folder a link to a folder elsewhere");
    DubbedProject p;
    const fs::path work = keptDriver(p);
    const fs::path elsewhere = p.dir / "private";
    // The folder moves away and a link takes its name, so the stored driver paths still lead to
    // valid files. The run has to notice the link itself, not a missing file.
    fs::rename(work, elsewhere);
    fs::create_directory_symlink(elsewhere, work);
    EXPECT_NE(p.runError(), "");
    // symlink_status would also find a dangling link under this name, which a plain exists would
    // miss.
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "lipsync-video.mp4")));
    EXPECT_NE(p.state().status, "ready");
  }
}

// The state file may come with the project; driver files it names anywhere but directly in one of
// the run's "lipsync-timeline-" folders are not the run's, so the driver is built again there (and
// the finished video goes beside it), never beside the named files.
TEST(ProjectLipSyncRun, StoredDriverFilesOutsideATimelineFolderAreBuiltAgain) {
  DubbedProject p;
  p.run();
  const ProjectLipSyncState built = p.state();
  ASSERT_EQ(built.status, "ready");
  struct Place {
    const char* name;
    bool asWritten;  // the recorded path keeps its "." or ".."
  };
  // The places cover a folder too deep, a wrong name, a folder outside the project, the bare
  // prefix with nothing after it, and two paths that would pass if "." or ".." were resolved or
  // skipped before the check.
  for (const Place& place :
       {Place{"a/b/c", false}, Place{"media", false}, Place{"../elsewhere", false}, Place{"lipsync-timeline-", false},
        Place{"lipsync-timeline-1/../media", true}, Place{"./lipsync-timeline-2", true}}) {
    SCOPED_TRACE(place.name);
    // The first four are normalised, so they are judged by where they are; the last two keep their
    // dots, so the text of the recorded path is judged as well.
    const fs::path planted = place.asWritten ? p.folder / place.name : (p.folder / place.name).lexically_normal();
    fs::create_directories(planted);
    // Overwriting is needed because two of the places lead to the same "media" folder.
    fs::copy_file(built.videoPath, planted / "driver-video.mp4", fs::copy_options::overwrite_existing);
    fs::copy_file(built.voicePath, planted / "driver-voice.wav", fs::copy_options::overwrite_existing);
    // Starts from a state that was valid, with copies of a good driver, so the location is the one
    // thing that can make the run reject these files.
    ProjectLipSyncState stored = built;
    stored.status = "preparing";
    // With no task and no result recorded, the run can neither resume nor reuse, and must decide
    // about the driver.
    stored.taskId.clear();
    stored.resultPath.clear();
    stored.videoPath = (planted / "driver-video.mp4").string();
    stored.voicePath = (planted / "driver-voice.wav").string();
    saveProjectLipSync(p.folder, stored);

    p.run();
    const ProjectLipSyncState s = p.state();
    EXPECT_EQ(s.status, "ready");
    const nlohmann::json sent = p.dh->lastRequestTo("/api/lipsync")["body"];
    EXPECT_EQ(sent["video_path"], s.videoPath);
    EXPECT_EQ(sent["audio_path"], s.voicePath);
    const fs::path work = fs::path(s.videoPath).parent_path();
    EXPECT_EQ(work.parent_path(), p.folder);
    EXPECT_EQ(work.filename().string().rfind("lipsync-timeline-", 0), 0u) << s.videoPath;
    // Falling back to the first driver would also be inside a timeline folder, so the new folder
    // is checked separately.
    EXPECT_NE(work, fs::path(built.videoPath).parent_path()) << "a new driver";
    EXPECT_FALSE(fs::exists(planted / "lipsync-video.mp4"));
  }
}

TEST(ProjectLipSyncRun, AForce8GBBuildRecordsItsOwnProfile) {
  DubbedProject p;
  // Set after the fixture is built; the fixture's destructor clears it again for later tests.
  overrideForce8GBTestBuild("true");
  p.run();
  ProjectLipSyncState s = p.state();
  EXPECT_EQ(s.renderProfile, "wenet-minus120-v1/force8gb");
  // The fixture still reads a large GPU, so the flag comes from the build setting alone.
  EXPECT_EQ(p.dh->lastRequestTo("/api/lipsync")["body"]["low_vram"], true);
  EXPECT_TRUE(
      p.logged("[GPU] FORCE 8GB TEST BUILD: serial handoff + low-VRAM renderer; not a hardware allocation cap"));
  EXPECT_EQ(p.dh->requestsTo("/api/release").size(), 1u) << "the guard sees at most 8 GB";
  EXPECT_NO_THROW(CurrentProjectLipSync(p.project, p.folder));

  // The shipped build does not take that result, and renders again from the same driver.
  overrideForce8GBTestBuild(std::nullopt);
  EXPECT_EQ(errorOf([&] { CurrentProjectLipSync(p.project, p.folder); }), kProjectLipSyncInvalid);
  p.run();
  EXPECT_EQ(p.state().renderProfile, "wenet-minus120-v1");
  // The driver does not depend on the render profile, so it is kept, and the change of build costs
  // one more submission.
  EXPECT_EQ(p.state().videoPath, s.videoPath);
  EXPECT_EQ(p.submissions(), 2u);
}

}  // namespace
}  // namespace tarvio
