// The plan of a dubbed timeline on one global frame grid, the reuse rule dubbing asks, and the
// texts the client builds from the service's replies.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "dubbing/project_lipsync_hook.h"
#include "lipsync/lipsync_service.h"
#include "lipsync/project_lipsync.h"
#include "models/timeline_names.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::TempDir;

// A project backed by real files in its own temporary folder, because the plan checks that the
// fitted videos and voices are there. A test adds lines first and edits the tracks or the duration
// afterwards, since every added line rebuilds the track.
struct Timeline {
  TempDir dir;
  Project project;

  // The default content is not empty on purpose: a fitted video of zero bytes is refused as
  // missing, which one of the refusal cases uses.
  std::string file(const std::string& name, const std::string& content = "data") const {
    test::writeFile(dir / name, content);
    return (dir / name).string();
  }
  // A dubbed line with its fitted video and voice.
  SubtitleItem& line(const std::string& id, double start, double end, bool bgm = false) {
    SubtitleItem s;
    s.id = id;
    s.startTime = start;
    s.endTime = end;
    s.isBgm = bgm;
    s.segAdjustVideoPath = file(id + ".mp4");
    // A background line gets no voice path, so the plan must accept it without one.
    if (!bgm) s.cloneAudioAdjustPath = file(id + ".wav");
    project.subtitles.push_back(s);
    // The duration only grows, so lines can be added in any order and the latest end still counts.
    project.duration = std::max(project.duration, end);
    mainTrack();
    // The reference points into the vector and may dangle once another line is added, so use it
    // before the next call.
    return project.subtitles.back();
  }
  // Replaces all tracks by one main track over the current duration. Call it again after changing
  // the duration by hand, or the track and the project disagree. The source video is only named
  // here, no file is written for it.
  void mainTrack() {
    project.videoPath = (dir / "source.mp4").string();
    project.tracks = {test::mainVideoTrack(project.videoPath, project.duration)};
  }
};

// The slots tile [0, frames) without a gap.
void expectTiled(const ProjectLipSyncPlan& plan) {
  int64_t at = 0;
  for (const lipSyncSlot& s : plan.slots) {
    EXPECT_EQ(s.StartFrame, at);
    // A slot without frames is not allowed; a line too short for a frame has to be left out of the
    // slots altogether.
    EXPECT_GT(s.EndFrame, s.StartFrame);
    at = s.EndFrame;
  }
  // Without this check a plan that stops early would pass, as the loop sees only the slots that
  // exist.
  EXPECT_EQ(at, plan.frames);
}

// The end is rounded up to a whole frame: 10.01 s at 25 fps is 250.25 frames and gives 251, while
// 10.000000001 s is 250.000000025 and stays at 250.
TEST(ProjectLipSyncPlan, GridEndsAtTheTimelineEnd) {
  struct Case {
    double end;
    int64_t frames;
  };
  // A hair over a frame edge (below 1e-7 frame) is float noise, not a frame of its own.
  for (const Case& c : {Case{10.0, 250}, Case{10.01, 251}, Case{10.000000001, 250}}) {
    Timeline t;
    t.line("a", 0, 4.03);
    t.line("b", 4.03, c.end);
    ProjectLipSyncPlan plan = projectLipSyncPlan(t.project, 25);
    EXPECT_EQ(plan.frames, c.frames) << c.end;
    ASSERT_EQ(plan.slots.size(), 2u);
    EXPECT_EQ(plan.slots[0].EndFrame, 101) << "4.03 s is frame 100.75";
    expectTiled(plan);
    ASSERT_EQ(plan.clips.size(), 2u);
    // The voice is not moved to the grid: it starts at 4.03 s although its picture starts at frame
    // 101, which is 4.04 s.
    EXPECT_EQ(plan.clips[1].StartTime, 4.03);
    EXPECT_DOUBLE_EQ(plan.clips[1].Duration, c.end - 4.03);
    EXPECT_EQ(plan.clips[1].Offset, 0);
    EXPECT_EQ(plan.clips[1].Speed, 1);
  }
}

TEST(ProjectLipSyncPlan, NeighboursStraddlingAFrameEdgeStillMeet) {
  // 1.0199 s is frame 25.4975 and 1.0201 s frame 25.5025: rounded on their own the slots would be
  // [0,25) and [26,…), a hole the driver video refuses.
  Timeline t;
  t.line("a", 0, 1.0199);
  // The hole of 0.2 ms between the lines is within the tolerance, so the plan accepts it and has
  // to close it on the grid.
  t.line("b", 1.0201, 2);
  ProjectLipSyncPlan plan = projectLipSyncPlan(t.project, 25);
  ASSERT_EQ(plan.slots.size(), 2u);
  EXPECT_EQ(plan.slots[0].EndFrame, 25);
  // The second slot begins at the end of the first and not at its own rounded start, which would
  // be 26.
  EXPECT_EQ(plan.slots[1].StartFrame, 25);
  expectTiled(plan);
  EXPECT_EQ(plan.clips[1].StartTime, 1.0201) << "the voice keeps its own time";
}

// Lines are added out of order, so the plan has to sort them by time. Line d covers frames 75 to
// 75.25, which rounds to nothing; c ends at 75 and e starts there, so leaving d out opens no hole.
TEST(ProjectLipSyncPlan, OrderBackgroundAndShortLines) {
  Timeline t;
  t.line("c", 2, 3);
  t.line("a", 0, 1);
  t.line("b", 1, 2, true);  // background: no voice needed
  t.line("d", 3, 3.01);     // shorter than a frame: no slot of its own, but its voice counts
  t.project.subtitles.back().endTime = 3.01;
  t.line("e", 3.01, 4);
  ProjectLipSyncPlan plan = projectLipSyncPlan(t.project, 25);
  std::vector<std::string> videos;
  // The files are named after the line ids, so the stem tells which line a slot or clip came from.
  for (const auto& s : plan.slots) videos.push_back(fs::path(s.Video).stem().string());
  EXPECT_EQ(videos, (std::vector<std::string>{"a", "b", "c", "e"}));
  std::vector<std::string> voices;
  for (const auto& c : plan.clips) voices.push_back(fs::path(c.FilePath).stem().string());
  EXPECT_EQ(voices, (std::vector<std::string>{"a", "c", "d", "e"}));
  EXPECT_EQ(plan.frames, 100);
  expectTiled(plan);
}

// Each case breaks one rule on a fresh timeline and expects the exact refusal text, so a case that
// trips over an earlier check than the one it is meant for fails too.
TEST(ProjectLipSyncPlan, RefusesWhatCannotBeDrivenExactly) {
  struct Case {
    const char* name;
    std::function<void(Timeline&)> build;
    double fps;
    std::string want;
  };
  // The text names the line at fault, so the cases that expect it must give that line the id b.
  const std::string gap = "片段 b 时间轴有缺口、重叠或无效时间，禁止猜测对齐";
  const std::string trimmed = "精准对口型需要完整配音时间轴，检测到手工裁剪或变速的视频轨，请先恢复完整主视频轨";
  const std::string length = "工程与配音时间轴长度不一致，请先完成时间轴适配";
  const std::vector<Case> cases = {
      {"fps 0", [](Timeline& t) { t.line("a", 0, 1); }, 0, "无效帧率"},
      {"fps NaN", [](Timeline& t) { t.line("a", 0, 1); }, std::nan(""), "无效帧率"},
      {"fps inf", [](Timeline& t) { t.line("a", 0, 1); }, INFINITY, "无效帧率"},
      {"trimmed track",
       [](Timeline& t) {
         t.line("a", 0, 1);
         // The project still lasts 1 s, so a clip of 0.5 s no longer covers it and counts as
         // trimmed by hand.
         t.project.tracks[0].clips[0].duration = 0.5;
       },
       25, trimmed},
      {"speed",
       [](Timeline& t) {
         t.line("a", 0, 1);
         t.project.tracks[0].clips[0].speed = 1.5;
       },
       25, trimmed},
      {"two clips",
       [](Timeline& t) {
         t.line("a", 0, 1);
         t.project.tracks[0].clips.push_back(t.project.tracks[0].clips[0]);
       },
       25, trimmed},
      {"no lines", [](Timeline& t) { t.mainTrack(); }, 25, length},
      {"duration differs",
       [](Timeline& t) {
         t.line("a", 0, 1);
         t.project.duration = 1.0021;
         // The track is rebuilt for the new duration. Otherwise it would be shorter than the
         // project and the trimmed-track refusal could answer instead of the length one.
         t.mainTrack();
       },
       25, length},
      {"first line at 0.002 s", [](Timeline& t) { t.line("b", 0.002, 1); }, 25, gap},
      {"gap",
       [](Timeline& t) {
         t.line("a", 0, 1);
         // The hole is 1.1 ms, just over what the plan still accepts as the same moment.
         t.line("b", 1.0011, 2);
       },
       25, gap},
      {"overlap",
       [](Timeline& t) {
         t.line("a", 0, 1);
         t.line("b", 0.998, 2);
       },
       25, gap},
      {"empty line",
       [](Timeline& t) {
         t.line("a", 0, 1);
         // A line that ends where it starts is refused, unlike the 0.01 s line of the ordering
         // test, which has a length but no frame.
         t.line("b", 1, 1);
         t.line("c", 1, 2);
       },
       25, gap},
      {"no fitted video", [](Timeline& t) { t.line("a", 0, 1).segAdjustVideoPath = ""; }, 25, "缺少适配后视频: a"},
      {"empty fitted video", [](Timeline& t) { t.line("a", 0, 1).segAdjustVideoPath = t.file("empty.mp4", ""); }, 25,
       "缺少适配后视频: a"},
      {"needs redub", [](Timeline& t) { t.line("a", 0, 1).needsRedub = true; }, 25, "片段 a 尚未完成配音"},
      {"no voice", [](Timeline& t) { t.line("a", 0, 1).cloneAudioAdjustPath = ""; }, 25, "片段 a 尚未完成配音"},
      {"only background", [](Timeline& t) { t.line("a", 0, 1, true); }, 25, "没有可驱动的配音或视频"},
  };
  for (const Case& c : cases) {
    Timeline t;
    c.build(t);
    EXPECT_EQ(errorOf([&] { projectLipSyncPlan(t.project, c.fps); }), c.want) << c.name;
  }
  Timeline early;
  early.line("a", 0.0005, 1);
  EXPECT_NO_THROW(projectLipSyncPlan(early.project, 25)) << "half a millisecond late is the same start";
}

// Starts from a state that allows reuse and then spoils one condition at a time, on copies of the
// project or in the saved state, so each refusal can be traced to its cause.
TEST(CanReuseProjectLipSyncDubbing, OnlyForTheEnabledStateOfThisTimeline) {
  Timeline t;
  t.line("a", 0, 1);
  const fs::path folder = t.dir / "project";
  fs::create_directories(folder);
  EXPECT_FALSE(CanReuseProjectLipSyncDubbing(t.project, folder)) << "no state";

  ProjectLipSyncState s;
  s.enabled = true;
  s.status = "failed";  // the status does not matter
  // The stored revision must equal the one worked out from the project as it is now; this ties the
  // state to this timeline.
  s.revision = projectLipSyncRevision(t.project);
  saveProjectLipSync(folder, s);
  EXPECT_TRUE(CanReuseProjectLipSyncDubbing(t.project, folder));

  Project review = t.project;
  // A line still waiting for a review of its duration stops the reuse.
  review.subtitles[0].durationPolicy.set({{"status", "needs_review"}});
  EXPECT_FALSE(CanReuseProjectLipSyncDubbing(review, folder));
  Project changed = t.project;
  changed.subtitles[0].textTranslated = "new text";
  EXPECT_FALSE(CanReuseProjectLipSyncDubbing(changed, folder));
  Project gone = t.project;
  // No file was ever written at this path, so the voice it names cannot be reused.
  gone.subtitles[0].cloneAudioAdjustPath = (t.dir / "gone.wav").string();
  EXPECT_FALSE(CanReuseProjectLipSyncDubbing(gone, folder));

  SetProjectLipSyncEnabled(folder, false);
  EXPECT_FALSE(CanReuseProjectLipSyncDubbing(t.project, folder));
  // The local state still has enabled set, so saving it switches lip sync on again and leaves the
  // empty revision as the only reason to refuse.
  s.revision.clear();
  saveProjectLipSync(folder, s);
  EXPECT_FALSE(CanReuseProjectLipSyncDubbing(t.project, folder));
  // A state file that cannot be parsed means no reuse; the question is answered with false and no
  // exception reaches the caller.
  test::writeFile(folder / "lipsync_state.json", "{broken");
  EXPECT_FALSE(CanReuseProjectLipSyncDubbing(t.project, folder));
}

// The hook is how dubbing calls lip sync, so it is used here through its members only: one call
// must change the stored state and one must come back with a lip sync error.
TEST(ProjectLipSyncHook, DubbingReachesTheLipSyncArea) {
  installProjectLipSyncHook();
  ProjectLipSyncHook hook = projectLipSyncHook();
  // Stops the test here if a member was left unset, before the calls below use it.
  ASSERT_TRUE(hook.run && hook.canReuseDubbing && hook.setEnabled);
  TempDir dir;
  hook.setEnabled(dir.path(), true);
  EXPECT_TRUE(readProjectLipSync(dir.path()).enabled);
  // A project without lines is enough to prove the connection, since the run refuses it with a
  // text of its own.
  EXPECT_EQ(errorOf([&] { hook.run(Context(), Project{}, dir.path(), "", "", {}, {}); }), "没有可驱动的配音时间轴");
}

// Go reads JSON numbers as floats and prints them in the shortest form, with an exponent from
// 1e+06 upwards and below 0.0001. So 123456 stays plain and 1000000 does not. Map keys come out
// sorted, whatever their order in the JSON.
TEST(LipSyncServiceTexts, DetailPrintsAsGoPrintsAValue) {
  struct Case {
    const char* json;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {R"("no face")", "no face"},
           {"3", "3"},
           {"1.5", "1.5"},
           {"1000000", "1e+06"},
           {"123456", "123456"},
           {"0.00001", "1e-05"},
           {"0.0001", "0.0001"},
           {"-2.5", "-2.5"},
           {"true", "true"},
           {"null", "<nil>"},
           {R"({"b":2,"a":"x y","c":{"z":[1,"q"]}})", "map[a:x y b:2 c:map[z:[1 q]]]"},
           {"[]", "[]"},
       }) {
    EXPECT_EQ(goValueText(nlohmann::json::parse(c.json)), c.want) << c.json;
  }
}

// The low_vram key is left out while it is false, but fine_tune is sent even then. The whole text
// is compared, so the order of the keys is fixed as well.
TEST(LipSyncServiceTexts, LowVRAMIsSentOnlyWhenOn) {
  LipSyncRequest req{"/p", "/a.wav", "/v.mp4", false, 2, false};
  EXPECT_EQ(
      encodeLipSyncRequest(req),
      R"({"project_path":"/p","audio_path":"/a.wav","video_path":"/v.mp4","fine_tune":false,"target_face_id":2})");
  req.LowVRAM = true;
  EXPECT_EQ(encodeLipSyncRequest(req),
            R"({"project_path":"/p","audio_path":"/a.wav","video_path":"/v.mp4","fine_tune":false,"target_face_id":2,)"
            R"("low_vram":true})");
}

}  // namespace
}  // namespace tarvio
