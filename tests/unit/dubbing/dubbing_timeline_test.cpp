// The editor timeline built from dubbing results: clip ids and tracks, the rule that keeps the
// untouched main clip as long as the dubbed speech, and the load-time repair on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "dubbing/dubbing_timeline.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::readFile;
using tarvio::test::TempDir;
using tarvio::test::writeFile;

namespace {

// Current and original times start out equal, which marks the line as not moved by hand; the
// repair tests rely on this. The audio paths are bare names with no files behind them.
SubtitleItem item(const std::string& id, double start, double end, const std::string& speaker = "spk1") {
  SubtitleItem i;
  i.id = id;
  i.startTime = start;
  i.endTime = end;
  i.textTranslated = id + "-tr";
  i.speakerId = speaker;
  i.originAudioPath = "ori_" + id + ".wav";
  i.cloneAudioPath = "dub_" + id + ".wav";
  i.originalStartTime = start;
  i.originalEndTime = end;
  return i;
}

// A project as BuildInitialTracks leaves it: one managed main clip over `duration`.
Project videoProject(double duration) {
  Project p;
  p.id = "p1";
  p.status = kStatusDubbed;
  p.duration = duration;
  p.videoPath = "/media/source.mp4";
  p.subtitles.setPresent();
  // Duration and video path have to be set before this call, as the main clip takes its length and
  // source from them.
  p.tracks = BuildInitialTracks(p, {});
  return p;
}

// The pointer refers into `p.tracks`, so it must be fetched again after a rebuild or any other
// change to that list.
const Track* findTrack(const Project& p, const std::string& id) {
  for (const auto& t : p.tracks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

std::vector<std::string> trackIds(const Project& p) {
  std::vector<std::string> out;
  for (const auto& t : p.tracks) out.push_back(t.id);
  return out;
}

// A null track gives an empty list, so a missing track shows up as a failed comparison and not as
// a crash.
std::vector<std::string> clipIds(const Track* t) {
  std::vector<std::string> out;
  if (t) {
    for (const auto& c : t->clips) out.push_back(c.id);
  }
  return out;
}

// The calls run in the order in which ClipIdsAndTracks expects the tracks after the video track:
// subtitle, vocal, dubbing, background. The empty second argument means no log callback.
void rebuildAll(Project& p) {
  rebuildSubtitleTrack(p);
  rebuildVocalTrack(p);
  rebuildDubbingTracks(p, {});
  rebuildBGMTrack(p);
}

}  // namespace

// Four lines at positions 0 to 3 (speech, background, speech, zero length) show how each kind of
// track picks its lines and numbers its clips.
TEST(DubbingTimeline, ClipIdsAndTracks) {
  Project p = videoProject(10);
  SubtitleItem a = item("A", 0, 2);
  SubtitleItem b = item("B", 2, 3);
  b.isBgm = true;
  b.bgmPath = "bgm_B.wav";
  SubtitleItem c = item("C", 3, 5);
  SubtitleItem z = item("Z", 6, 6);  // zero length
  p.subtitles = {a, b, c, z};
  rebuildAll(p);

  EXPECT_EQ(trackIds(p), (std::vector<std::string>{"track_video_1", "track_subtitle_1", "track_vocal_1",
                                                   "track_dub_spk1", "track_bgm_1"}));
  // Subtitle clips are numbered by their own running count: C sits at position 2 but becomes
  // clip_sub_1, because the background piece B is skipped. The zero-length Z gets no clip.
  EXPECT_EQ(clipIds(findTrack(p, "track_subtitle_1")), (std::vector<std::string>{"clip_sub_0", "clip_sub_1"}));
  // Vocal clips carry the position of the line instead, so skipping B leaves a gap between 0 and
  // 2. Z is kept here.
  EXPECT_EQ(clipIds(findTrack(p, "track_vocal_1")),
            (std::vector<std::string>{"clip_vocal_0", "clip_vocal_2", "clip_vocal_3"}));
  // Dubbing ids hold both the line id and its position, hence C_2; Z is dropped again.
  EXPECT_EQ(clipIds(findTrack(p, "track_dub_spk1")), (std::vector<std::string>{"clip_dub_A_0", "clip_dub_C_2"}));
  EXPECT_EQ(clipIds(findTrack(p, "track_bgm_1")), (std::vector<std::string>{"clip_bgm_1"}));

  // This and the other pointers and references below are used only before the second rebuildAll,
  // which replaces the tracks they point into.
  const Track* vocal = findTrack(p, "track_vocal_1");
  EXPECT_TRUE(vocal->muted);
  EXPECT_TRUE(vocal->hidden);
  EXPECT_EQ(vocal->name, "原声人声");
  EXPECT_EQ(vocal->clips[2].duration, 0);  // the zero-length line still has its original voice

  const Clip& dub = findTrack(p, "track_dub_spk1")->clips[1];
  EXPECT_EQ(dub.trackId, "track_dub_spk1");
  EXPECT_EQ(dub.sourceUrl, "dub_C.wav");
  EXPECT_EQ(dub.type, "dubbing");
  EXPECT_EQ(dub.color, "bg-green-500");
  EXPECT_EQ(dub.speed, 1);
  EXPECT_TRUE(dub.wave);

  const Clip& sub = findTrack(p, "track_subtitle_1")->clips[1];
  EXPECT_EQ(sub.sourceId, "C");
  EXPECT_EQ(sub.text, "C-tr");
  // Line C runs from 3 to 5, so its clip lasts 2 s.
  EXPECT_EQ(sub.duration, 2);

  const Track* bgm = findTrack(p, "track_bgm_1");
  EXPECT_FALSE(bgm->muted);
  EXPECT_EQ(bgm->clips[0].sourceUrl, "bgm_B.wav");
  EXPECT_EQ(bgm->clips[0].id, "clip_bgm_1");  // the piece of line 1
  // The source sound is muted once dubbed audio exists; the test below covers the opposite case.
  EXPECT_TRUE(findTrack(p, "track_video_1")->muted);

  // A rebuild replaces its tracks rather than adding more.
  rebuildAll(p);
  EXPECT_EQ(p.tracks.size(), 5u);
}

TEST(DubbingTimeline, SpeakerTracksAndTheVideoMute) {
  Project p = videoProject(10);
  SubtitleItem a1 = item("a1", 0, 1, "s1");
  SubtitleItem a2 = item("a2", 1, 2, "s1");
  // Only the second line of s1 has a speaker name, so the track name must be looked for beyond the
  // first line. s2 has none and falls back to its id.
  a2.speakerName = "Anna";
  SubtitleItem b1 = item("b1", 2, 3, "s2");
  p.subtitles = {a1, a2, b1};
  std::vector<std::string> logs;
  rebuildDubbingTracks(p, [&](const std::string& m) { logs.push_back(m); });
  const Track* s1 = findTrack(p, "track_dub_s1");
  const Track* s2 = findTrack(p, "track_dub_s2");
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->name, "配音 - Anna");
  EXPECT_EQ(s2->name, "配音 - s2");
  EXPECT_TRUE(IsDubbingTrack(*s1));
  EXPECT_TRUE(findTrack(p, "track_video_1")->muted);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[Dubbing] Creating track for speaker: 配音 - Anna (s1) with 2 clips"),
            logs.end());

  // Without any dubbed audio: no dubbing track, the video keeps its mute state, sync changes nothing.
  Project q = videoProject(10);
  // The line ends at 12 in a 10 s project. Had it dubbed audio, the timeline would have to grow,
  // so the unchanged 10 below shows that the missing audio is what stops the sync.
  SubtitleItem u = item("u", 0, 12);
  u.cloneAudioPath.clear();
  q.subtitles = {u};
  rebuildAll(q);
  EXPECT_EQ(trackIds(q), (std::vector<std::string>{"track_video_1", "track_subtitle_1", "track_vocal_1"}));
  EXPECT_FALSE(findTrack(q, "track_video_1")->muted);
  EXPECT_FALSE(synchronizeDubbedTimeline(q));
  EXPECT_EQ(q.duration, 10);
}

// The same project and lines pass through three stages: no background, one whole background file,
// then separate pieces. Each stage builds on the changes of the one before.
TEST(DubbingTimeline, InitialTracks) {
  Project p;
  p.duration = 30;
  p.videoPath = "/v.mp4";
  std::vector<SubtitleItem> lines = {item("l0", 0, 1), item("l1", 1, 2), item("l2", 2, 3), item("l3", 3, 4)};
  auto two = BuildInitialTracks(p, lines);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].clips[0].autoDuration, 30);
  EXPECT_EQ(two[0].name, "Main Video");

  p.bgmAudioPath = "/bgm.wav";
  auto whole = BuildInitialTracks(p, lines);
  ASSERT_EQ(whole.size(), 3u);
  // The background track starts out muted here, while rebuildBGMTrack leaves it audible in
  // ClipIdsAndTracks.
  EXPECT_TRUE(whole[1].muted);
  ASSERT_EQ(whole[1].clips.size(), 1u);
  EXPECT_EQ(whole[1].clips[0].id, "clip_bgm_1");
  EXPECT_EQ(whole[1].clips[0].duration, 30);
  EXPECT_EQ(whole[1].clips[0].sourceId, "bgm_source_1");

  lines[0].bgmPath = "/p0.wav";
  lines[3].isBgm = true;
  lines[3].bgmPath = "/p3.wav";
  lines[3].bgmAdjustPath = "/p3_adj.wav";
  auto pieces = BuildInitialTracks(p, lines);
  // Pieces are named after their line's position, so 0 and 3 with a gap.
  EXPECT_EQ(clipIds(&pieces[1]), (std::vector<std::string>{"clip_bgm_0", "clip_bgm_3"}));
  // The adjusted file wins over the plain piece when both are set.
  EXPECT_EQ(pieces[1].clips[1].sourceUrl, "/p3_adj.wav");
  EXPECT_EQ(clipIds(&pieces[2]), (std::vector<std::string>{"clip_sub_0", "clip_sub_1", "clip_sub_2"}));
}

// Every row starts from a 60 s project with one 60 s main clip, changes one condition and then
// lets the last dubbed line end at `speechEnd`. The columns give the return value, the main clip's
// length and the project's length.
TEST(DubbingTimeline, SynchronizeTable) {
  struct Case {
    const char* name;
    std::function<void(Project&)> setup;
    double speechEnd;
    bool changed;
    double clipDuration;
    double projectDuration;
  };
  // videoProject puts the main video track first with its single clip, so these indexes hold even
  // for the row that appends another track.
  auto mainClip = [](Project& p) -> Clip& { return p.tracks[0].clips[0]; };
  // A managed clip follows the speech; a clip that the user trimmed, sped up, offset or pointed
  // elsewhere keeps its length. The project still grows to cover longer speech, but with an
  // unmanaged clip it does not shrink: trimmed to 40 with speech ending at 58, it stays at 60.
  // Managed means that the length still equals `autoDuration`, or the project duration when that
  // is 0.
  const std::vector<Case> cases = {
      {"managed clip grows with the speech", [](Project&) {}, 63.5, true, 63.5, 63.5},
      {"managed clip shrinks with the speech", [](Project&) {}, 58, true, 58, 58},
      {"another clip keeps the project longer",
       [](Project& p) {
         Track t;
         t.id = "extra";
         t.type = "audio";
         Clip c;
         // This clip ends at 50 + 11 = 61, so the project stops there while the main clip follows
         // the speech down to 58.
         c.startTime = 50;
         c.duration = 11;
         t.clips.push_back(c);
         p.tracks.push_back(t);
       },
       58, true, 58, 61},
      {"user-trimmed clip is not managed", [&](Project& p) { mainClip(p).duration = 40; }, 63.5, true, 40, 63.5},
      {"user-trimmed clip, shorter speech keeps the old duration", [&](Project& p) { mainClip(p).duration = 40; }, 58,
       false, 40, 60},
      {"speed 1.5 is not managed", [&](Project& p) { mainClip(p).speed = 1.5; }, 63.5, true, 60, 63.5},
      {"offset 2 is not managed", [&](Project& p) { mainClip(p).offset = 2; }, 58, false, 60, 60},
      {"another source is not managed", [&](Project& p) { mainClip(p).sourceUrl = "/other.mp4"; }, 58, false, 60, 60},
      {"proxy source is managed",
       [&](Project& p) {
         p.proxyVideoPath = "/proxy.mp4";
         // The spaces around the path must not matter: sources are compared after trimming.
         mainClip(p).sourceUrl = " /proxy.mp4 ";
       },
       58, true, 58, 58},
      {"no autoDuration compares with the project duration", [&](Project& p) { mainClip(p).autoDuration = 0; }, 63.5,
       true, 63.5, 63.5},
      {"already in step",
       [&](Project& p) {
         // Length, automatic length and project duration all match the speech already, so the call
         // must report no change.
         mainClip(p).duration = 63.5;
         mainClip(p).autoDuration = 63.5;
         p.duration = 63.5;
       },
       63.5, false, 63.5, 63.5},
      {"known source: speech ending a frame early keeps the whole picture", [](Project& p) { p.sourceDuration = 60; },
       59.967, false, 60, 60},
      {"known source: shorter speech keeps the source length", [](Project& p) { p.sourceDuration = 60; }, 58, false, 60,
       60},
      {"known source: longer speech still stretches the clip", [](Project& p) { p.sourceDuration = 60; }, 63.5, true,
       63.5, 63.5},
      {"known source: a re-dub that ends earlier returns to the source length",
       [&](Project& p) {
         // The state left by an earlier dub that stretched everything to 63.5. Speech now ends at
         // 58, but the known source length of 60 is the lower limit.
         p.sourceDuration = 60;
         mainClip(p).duration = 63.5;
         mainClip(p).autoDuration = 63.5;
         p.duration = 63.5;
       },
       58, true, 60, 60},
      {"within a millisecond counts as the same",
       [&](Project& p) {
         // 63.5004 and 63.5 are 0.4 ms apart, so the result is false and the project keeps
         // 63.5004. The clip is nevertheless expected at exactly 63.5.
         mainClip(p).duration = 63.5004;
         mainClip(p).autoDuration = 63.5;
         p.duration = 63.5004;
       },
       63.5, false, 63.5, 63.5004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p = videoProject(60);
    c.setup(p);
    // The lines are assigned after `setup`, so a new row cannot change them there; it has to go
    // through `speechEnd`.
    p.subtitles = {item("a", 0, 10), item("b", 20, c.speechEnd)};
    EXPECT_EQ(synchronizeDubbedTimeline(p), c.changed);
    // The tolerance only absorbs floating-point noise. It is far below a millisecond, so the last
    // row can tell 63.5 from 63.5004.
    EXPECT_NEAR(p.tracks[0].clips[0].duration, c.clipDuration, 1e-9);
    EXPECT_NEAR(p.duration, c.projectDuration, 1e-9);
  }
}

// Starts from a clip that is managed and breaks one condition at a time: the only clip on its
// track, starting at 0, with the expected id and a real source.
TEST(DubbingTimeline, ManagedMainClipRules) {
  Project p = videoProject(60);
  const Track& t = p.tracks[0];
  EXPECT_TRUE(managedMainVideoClip(p, t, t.clips[0]));
  Track twoClips = t;
  // Even a copy of the managed clip ends the management, as the rule needs exactly one clip on the
  // track.
  twoClips.clips.push_back(t.clips[0]);
  EXPECT_FALSE(managedMainVideoClip(p, twoClips, twoClips.clips[0]));
  Clip moved = t.clips[0];
  moved.startTime = 0.5;
  EXPECT_FALSE(managedMainVideoClip(p, t, moved));
  Clip renamed = t.clips[0];
  renamed.id = "clip_video_2";
  EXPECT_FALSE(managedMainVideoClip(p, t, renamed));
  Clip blank = t.clips[0];
  Project noVideo = p;
  noVideo.videoPath = "";
  // After trimming, this source and the project's empty video path are equal. Two blanks must
  // still not count as a match.
  blank.sourceUrl = "  ";
  EXPECT_FALSE(managedMainVideoClip(noVideo, t, blank));
}

class TimelineRepair : public ::testing::Test {
 protected:
  // A dubbed project whose managed main clip (60 s) is shorter than the dubbed speech (63.5 s).
  Project stale() {
    // The second line ends at 63.5 while clip and project say 60, so an untouched project of this
    // kind needs the repair.
    Project p = videoProject(60);
    p.subtitles = {item("a", 0, 10), item("b", 20, 63.5)};
    return p;
  }
  fs::path save(const Project& p) {
    // Writes the same encoding that the repair is later compared with, so file and record agree
    // before each call.
    writeFile(file_, encodeProjectFile(p));
    return file_;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      // rfind with position 0 tests for a prefix. The search covers the folder of the project
      // file, where the repair's temporary files would be left.
      if (name.rfind(".timeline-repair-", 0) == 0) out.push_back(name);
    }
    return out;
  }
  // Must stay above `file_` and `backup_`: members are initialised in order of declaration, and
  // both paths are built from it.
  TempDir dir_;
  fs::path file_ = dir_ / "project.json";
  fs::path backup_ = dir_ / "project.before-dubbed-timeline-fix.json";
};

TEST_F(TimelineRepair, BacksUpOnceAndRewritesTheFile) {
  Project p = stale();
  save(p);
  // Sets a known mode, so that the check below can show the rewrite keeps it while the backup is
  // readable by its owner only (0600).
  fs::permissions(file_, fs::perms(0644));
  const std::string original = readFile(file_);
  repairLoadedDubbedTimeline(p, file_);
  EXPECT_DOUBLE_EQ(p.duration, 63.5);
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(readFile(backup_), original);
  EXPECT_EQ(fs::status(backup_).permissions() & fs::perms::all, fs::perms(0600));
  Project onDisk = decodeProject(readFile(file_));
  EXPECT_DOUBLE_EQ(onDisk.duration, 63.5);
  EXPECT_DOUBLE_EQ(onDisk.tracks[0].clips[0].autoDuration, 63.5);
  // Record and file must hold the same state after the repair, down to the bytes.
  EXPECT_EQ(readFile(file_), encodeProjectFile(p));
  EXPECT_TRUE(leftovers().empty());

  // Loading again changes nothing.
  const auto writtenAt = fs::last_write_time(file_);
  Project again = decodeProject(readFile(file_));
  repairLoadedDubbedTimeline(again, file_);
  EXPECT_EQ(fs::last_write_time(file_), writtenAt);

  // A later repair (the speech changed again) keeps the first backup.
  again.subtitles[1].endTime = 70;
  again.subtitles[1].originalEndTime = 70;
  save(again);
  repairLoadedDubbedTimeline(again, file_);
  EXPECT_DOUBLE_EQ(decodeProject(readFile(file_)).duration, 70);
  // Still the very first file with 60 s, not the state from before the second repair.
  EXPECT_EQ(readFile(backup_), original);
}

// Each case would need the repair by its durations, and one added condition has to prevent it: an
// edited line, or a job still running on the project.
TEST_F(TimelineRepair, EditedOrBusyProjectsAreLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(Project&)> change;
  };
  const std::vector<Case> cases = {
      {"needs re-dub", [](Project& p) { p.subtitles[0].needsRedub = true; }},
      {"moved by 0.5 s", [](Project& p) { p.subtitles[1].startTime += 0.5; }},
      {"dubbing", [](Project& p) { p.status = kStatusDubbing; }},
      {"exporting", [](Project& p) { p.status = kStatusExporting; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p = stale();
    c.change(p);
    save(p);
    const std::string before = readFile(file_);
    repairLoadedDubbedTimeline(p, file_);
    // Nothing may happen in any of the three places: file, record in memory, backup. The folder is
    // shared by all cases, so a backup made by one would also fail the ones after it.
    EXPECT_EQ(readFile(file_), before);
    EXPECT_DOUBLE_EQ(p.duration, 60);
    EXPECT_FALSE(fs::exists(backup_));
  }
}

TEST_F(TimelineRepair, FailedRenameKeepsBackupAndLeavesNoTemporaryFile) {
  Project p = stale();
  save(p);
  const std::string original = readFile(file_);
  try {
    // The third argument stands in for the final rename. Throwing there fails the repair at its
    // last step, after the backup and the temporary file were written.
    repairLoadedDubbedTimeline(p, file_, [](const fs::path&, const std::string&) { throw Error("rename refused"); });
    FAIL() << "expected the rename failure";
  } catch (const Error& e) {
    // The message tells the user that the backup is kept and ends with the text of the cause.
    EXPECT_STREQ(e.what(), "保存时间轴失败（原始备份已保留）: rename refused");
  }
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(readFile(backup_), original);
  EXPECT_EQ(readFile(file_), original);
  EXPECT_DOUBLE_EQ(p.duration, 60);  // the record stays as loaded
}

TEST_F(TimelineRepair, ExistingBackupIsKeptAndUnreadableFileFails) {
  Project p = stale();
  save(p);
  // Its content differs from the project file, so any overwriting would show.
  writeFile(backup_, "older backup");
  repairLoadedDubbedTimeline(p, file_);
  EXPECT_EQ(readFile(backup_), "older backup");

  Project q = stale();
  try {
    // The folder does not exist, so reading the original for the backup fails before anything is
    // written.
    repairLoadedDubbedTimeline(q, dir_ / "missing" / "project.json");
    FAIL() << "expected a read failure";
  } catch (const Error& e) {
    // Only the beginning is compared, since the rest describes the cause of the failure.
    EXPECT_EQ(std::string(e.what()).rfind("读取时间轴修复备份失败: ", 0), 0u) << e.what();
  }
}

// The one whole-background clip runs under the whole picture even when the last line ends early,
// and past it when speech runs longer.
TEST(DubbingTimeline, WholeBackgroundCoversTheSource) {
  struct Case {
    double sourceDuration, speechEnd, want;
  };
  // The clip takes the longer of source and speech: 60 against 59.964 gives 60, and 60 against
  // 63.5 gives 63.5. A source length of 0 means unknown, so the speech end of 59.964 decides, even
  // though the project itself says 60.
  for (const Case& c : {Case{60, 59.964, 60}, Case{60, 63.5, 63.5}, Case{0, 59.964, 59.964}}) {
    SCOPED_TRACE(c.speechEnd);
    Project p = videoProject(60);
    p.sourceDuration = c.sourceDuration;
    p.bgmAudioPath = "/media/bgm.wav";
    p.subtitles = {item("a", 0, 10), item("b", 20, c.speechEnd)};
    // Only the background track is rebuilt, so its length cannot come from a synced main clip.
    rebuildBGMTrack(p);
    const Track* bgm = findTrack(p, "track_bgm_1");
    ASSERT_TRUE(bgm);
    ASSERT_EQ(bgm->clips.size(), 1u);
    EXPECT_NEAR(bgm->clips[0].duration, c.want, 1e-9);
  }
}
