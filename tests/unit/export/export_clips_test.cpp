// Clips and timeline of an export: which clips make the picture, how retimed slices are spliced in,
// where sound pieces and subtitles land on the export timeline, and that an export never takes the
// original voice for dubbing.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "config/language_names.h"
#include "export/export_pipeline.h"
#include "support/test_support.h"

using namespace tarvio;
using tarvio::test::TempDir;

namespace {

// Runs the export's planning steps on projects built in memory and compares the clips, sounds,
// subtitles and names they produce. Clip lists are flattened into one string, so a single
// comparison covers their order, number, position, offset and length. The steps follow an export:
// choose the picture clips or the retimed slices, move sounds and subtitles onto the resulting
// timeline, name the output and empty the working folder. Log lines are collected in memory where
// a decision shows only there.
struct Logged {
  std::vector<std::string> lines;
  // The function keeps a pointer to this object, so the object must outlive the pipeline and stay
  // in place. The tests declare it before the pipeline, which is therefore destroyed first.
  LogFunc fn() {
    return [this](const std::string& m) { lines.push_back(m); };
  }
  bool has(const std::string& part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// No sound or slice path is set, so a subtitle counts as undubbed and without retimed video until
// a test adds one.
SubtitleItem item(const std::string& id, double start, double end) {
  SubtitleItem s;
  s.id = id;
  s.startTime = start;
  s.endTime = end;
  s.textOriginal = "原文" + id;
  s.textTranslated = "text " + id;
  return s;
}

Track track(const std::string& type, const std::string& name, std::vector<Clip> clips = {}) {
  Track t;
  t.id = "t_" + name;
  t.type = type;
  t.name = name;
  for (auto& c : clips) t.clips.push_back(std::move(c));
  return t;
}

// A speed of 0 means not set; the picture clips turn it into 1.
Clip clip(const std::string& url, double start, double duration, double offset = 0, double speed = 0) {
  Clip c;
  c.sourceUrl = url;
  c.startTime = start;
  c.duration = duration;
  c.offset = offset;
  c.speed = speed;
  return c;
}

// Each clip becomes "path@start+offset/length " with a closing space, so {"/v", 5, 20, 5, 1} reads
// "/v@5+20/5 ". The %g format drops trailing zeros and rounds to six digits, which hides tiny
// floating-point differences. Speed is not printed and needs its own check, and an entry beyond
// 159 characters would be cut.
std::string describe(const std::vector<VideoClipInfo>& clips) {
  std::string out;
  char buf[160];
  for (const auto& c : clips) {
    std::snprintf(buf, sizeof buf, "%s@%g+%g/%g ", c.SourcePath.c_str(), c.StartTime, c.Offset, c.Duration);
    out += buf;
  }
  return out;
}

// Uses the same layout as for the picture, so expected strings for both can be read alike.
std::string describe(const std::vector<AudioClipInfo>& clips) {
  std::string out;
  char buf[160];
  for (const auto& c : clips) {
    std::snprintf(buf, sizeof buf, "%s@%g+%g/%g ", c.FilePath.c_str(), c.StartTime, c.Offset, c.Duration);
    out += buf;
  }
  return out;
}

// One byte is written by default because an empty file counts as an unusable slice.
void touch(const std::filesystem::path& p, const std::string& bytes = "x") { tarvio::test::writeFile(p, bytes); }

}  // namespace

TEST(ExportClips, videoClipsComeFromTheMainVideoTrack) {
  Logged log;
  auto p = NewExportPipeline(nullptr, log.fn());
  Project project;
  project.videoPath = "/v/source.mp4";
  // The source path alone makes no clip; a main video track is needed.
  EXPECT_TRUE(p.collectVideoClips(project).empty());

  project.tracks.push_back(track("overlay", "字幕"));
  // The first clip has no path and no speed, so it takes the project's source and speed 1. The
  // second keeps its own file and 1.5.
  project.tracks.push_back(track("overlay", "主视频", {clip("", 0, 4, 1, 0), clip("/v/other.mp4", 4, 2, 0, 1.5)}));
  auto clips = p.collectVideoClips(project);
  ASSERT_EQ(clips.size(), 2u) << "a track named 主视频 is the main video track whatever its type";
  EXPECT_EQ(clips[0].SourcePath, "/v/source.mp4");
  EXPECT_EQ(clips[0].Speed, 1);
  EXPECT_EQ(clips[1].Speed, 1.5);

  // Hiding the main track leaves no picture clips, and the other overlay track does not take over.
  project.tracks.back().hidden = true;
  EXPECT_TRUE(p.collectVideoClips(project).empty());
}

TEST(ExportClips, adjustedClipsTakeTheSlotNotTheSliceLength) {
  Logged log;
  auto p = NewExportPipeline(nullptr, log.fn());
  Project project;
  auto b = item("b", 3, 5);
  b.segAdjustVideoPath = "/s/b.mp4";
  // The slice runs 2.7 s but the slot from 3 to 5 is 2 s, and the slot decides.
  b.segAdjustVideoDuration = 2.7;
  auto a = item("a", 0, 3);
  a.segAdjustVideoPath = "/s/a.mp4";
  auto bgm = item("bg", 5, 6);
  bgm.isBgm = true;
  bgm.segAdjustVideoPath = "/s/bg.mp4";
  project.subtitles.push_back(b);
  project.subtitles.push_back(a);
  project.subtitles.push_back(bgm);
  // With neither a length nor a slice, this item adds no clip.
  project.subtitles.push_back(item("zero", 6, 6));
  // The items went in as b, a, bg and come out by start time. Background music items bring their
  // slices too.
  EXPECT_EQ(describe(p.buildAdjustedVideoClips(project)), "/s/a.mp4@0+0/3 /s/b.mp4@3+0/2 /s/bg.mp4@5+0/1 ");
}

TEST(ExportClips, adjustedTimelineNeedsAUsableSliceForEveryTimedItem) {
  TempDir dir;
  touch(dir / "a.mp4");
  touch(dir / "empty.mp4", "");
  Logged log;
  auto p = NewExportPipeline(nullptr, log.fn());
  Project project;
  project.subtitles.push_back(item("zero", 2, 2));
  EXPECT_FALSE(p.hasAdjustedVideoSegments(project)) << "no item with a positive length";

  auto a = item("a", 0, 2);
  a.segAdjustVideoPath = (dir / "a.mp4").string();
  project.subtitles.push_back(a);
  EXPECT_TRUE(p.hasAdjustedVideoSegments(project)) << "a zero-length item without a slice does not count";

  // Background music with a positive length needs a slice like any other item; one gap switches
  // the whole adjusted timeline off.
  auto bg = item("bg", 2, 3);
  bg.isBgm = true;
  project.subtitles.push_back(bg);
  EXPECT_FALSE(p.hasAdjustedVideoSegments(project));
  EXPECT_TRUE(log.has("Adjusted timeline disabled: subtitle bg has no adjusted video"));

  // A path to an empty file is refused too, under a log line of its own that tells it apart from a
  // missing path.
  project.subtitles.back().segAdjustVideoPath = (dir / "empty.mp4").string();
  EXPECT_FALSE(p.hasAdjustedVideoSegments(project));
  EXPECT_TRUE(log.has("subtitle bg adjusted video is unavailable: "));
}

// A source clip of 0 to 10 s with a retimed 3-second slice for a line at 4 to 6 s: the slice
// replaces exactly its slot and everything after it moves by the difference.
TEST(ExportClips, retimedSlicesReplaceTheirSourceRange) {
  Logged log;
  auto p = NewExportPipeline(nullptr, log.fn());
  Project project;
  project.id = "P";
  auto line = item("l", 4, 6);
  line.segAdjustVideoPath = "/s/l.mp4";
  line.segAdjustVideoDuration = 3;
  project.subtitles.push_back(line);
  std::vector<VideoClipInfo> clips = {{"/v/src.mp4", 0, 0, 10, 1}};
  // The source plays 0 to 4, the slice runs 3 s from 4, and the source resumes at 4 + 3 = 7 from
  // offset 6 for its last 4 s. The total grows from 10 to 11 s.
  EXPECT_EQ(describe(p.ReplaceWithAdjustedVideoSegments(clips, project)),
            "/v/src.mp4@0+0/4 /s/l.mp4@4+0/3 /v/src.mp4@7+6/4 ");
  EXPECT_TRUE(log.has("project=P adjusted_segments=1 original_clips=1"));
  // The length of 3 is still set, but without a path there is no slice and the clip stays whole.
  project.subtitles[0].segAdjustVideoPath.clear();
  EXPECT_EQ(describe(p.ReplaceWithAdjustedVideoSegments(clips, project)), "/v/src.mp4@0+0/10 ");
}

// Two clips of 5 s, the second from source offset 20: a line at source 22 to 24 lands at 7 to 9,
// a subtitle at 3 to 22 becomes 3 to 7 (start from the first overlapping clip, end from the last).
TEST(ExportClips, sourceTimesMapOntoTheCutTimeline) {
  // The fields are path, start, offset, length and speed. Source seconds 5 to 20 are in neither
  // clip.
  std::vector<VideoClipInfo> clips = {{"/v", 0, 0, 5, 1}, {"/v", 5, 20, 5, 1}};
  // Position is source time minus the clip's offset plus its start: 22 - 20 + 5 = 7.
  EXPECT_EQ(describe(AdjustAudioClipForVideoClips(clips, clip("/d.wav", 22, 2))), "/d.wav@7+0/2 ");
  // The sound covers source 4 to 21. The first clip keeps 4 to 5; the second keeps 20 to 21, which
  // lies 20 - 4 = 16 s into the sound file. The 15 s between them are lost.
  EXPECT_EQ(describe(AdjustAudioClipForVideoClips(clips, clip("/d.wav", 4, 17))), "/d.wav@4+0/1 /d.wav@5+16/1 ");
  // With no picture clips there is nothing to map onto, so the sound passes unchanged.
  EXPECT_EQ(describe(AdjustAudioClipForVideoClips({}, clip("/d.wav", 4, 2))), "/d.wav@4+0/2 ");

  // The second item, at 12 to 14, lies wholly in the removed part and is dropped.
  auto moved = AdjustSubtitlesForVideoClips({item("a", 3, 22), item("gone", 12, 14)}, clips);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_DOUBLE_EQ(moved[0].startTime, 3);
  EXPECT_DOUBLE_EQ(moved[0].endTime, 7);

  // One clip from 0 keeps times and only clips them; from 0.5 it moves everything 0.5 s earlier.
  auto kept = AdjustSubtitlesForVideoClips({item("a", 1, 2), item("b", 3.5, 6), item("c", 5, 6)}, {{"/v", 0, 0, 4, 1}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_DOUBLE_EQ(kept[1].endTime, 4);
  auto shifted = AdjustSubtitlesForVideoClips({item("a", 1, 2)}, {{"/v", 0, 0.5, 4, 1}});
  ASSERT_EQ(shifted.size(), 1u);
  EXPECT_DOUBLE_EQ(shifted[0].startTime, 0.5);
  // A clip without length cannot place anything; the subtitle is kept, not dropped.
  EXPECT_EQ(AdjustSubtitlesForVideoClips({item("a", 1, 2)}, {{"/v", 0, 0, 0, 1}}).size(), 1u);
}

TEST(ExportClips, soundOfTheSourceTimeline) {
  TempDir dir;
  // The original sound is created on disk here; the background and dubbing paths are only names.
  touch(dir / "ori.wav");
  Logged log;
  auto p = NewExportPipeline(nullptr, log.fn());
  Project project;
  project.duration = 10;
  project.oriAudioPath = (dir / "ori.wav").string();
  project.bgmAudioPath = "/a/bgm.wav";
  auto undubbed = item("u", 1, 2);
  undubbed.originAudioPath = "/a/voice_u.wav";  // the original voice: never an export's dubbing
  undubbed.audioUrl = "/a/voice_u.wav";
  auto dubbed = item("d", 6, 8);
  dubbed.cloneAudioPath = "/a/dub_d.wav";
  // The dubbing lasts 1.5 s in a 2 s slot, and the expected pieces carry 1.5.
  dubbed.cloneAudioDuration = 1.5;
  project.subtitles.push_back(undubbed);
  project.subtitles.push_back(dubbed);
  std::vector<VideoClipInfo> clips = {{"/v", 0, 0, 5, 1}, {"/v", 5, 5, 5, 1}};

  // Unmuted: the original sound follows the clips; the dubbed line at its time.
  EXPECT_EQ(describe(p.collectAudioClipsNormal(project, clips, false)),
            project.oriAudioPath + "@0+0/5 " + project.oriAudioPath + "@5+5/5 /a/dub_d.wav@6+0/1.5 ");
  // Muted without a background track: the whole background file is the base.
  EXPECT_EQ(describe(p.collectAudioClipsNormal(project, clips, true)), "/a/bgm.wav@0+0/10 /a/dub_d.wav@6+0/1.5 ");
  // Muted with a background track: its clips instead, mapped onto the picture; the dubbing track
  // shows the same lines and is not taken a second time.
  project.tracks.push_back(track("audio", "背景音乐", {clip("/a/bgm_piece.wav", 0, 4)}));
  project.tracks.push_back(track("audio", "配音 - A", {clip("/a/dub_d.wav", 6, 2, 0, 1)}));
  // A muted track gives no sound, so muted.wav must not appear in the last result.
  Track mutedTrack = track("audio", "旧音轨", {clip("/a/muted.wav", 0, 3)});
  mutedTrack.muted = true;
  project.tracks.push_back(mutedTrack);
  EXPECT_EQ(describe(p.collectAudioClipsNormal(project, clips, true)), "/a/bgm_piece.wav@0+0/4 /a/dub_d.wav@6+0/1.5 ");
}

TEST(ExportClips, soundOfTheAdjustedTimeline) {
  Logged log;
  auto p = NewExportPipeline(nullptr, log.fn());
  Project project;
  project.bgmAudioPath = "/a/bgm.wav";
  auto a = item("a", 0, 2);
  // With both files set, the fitted one is used. It brings no length of its own, so the slice
  // length of 2.2 is taken, not the 2 s slot.
  a.cloneAudioAdjustPath = "/a/fit_a.wav";
  a.cloneAudioPath = "/a/dub_a.wav";
  a.segAdjustVideoDuration = 2.2;
  auto b = item("b", 2, 3);
  // Only the original voice is set, so b adds no dubbing piece.
  b.originAudioPath = "/a/voice_b.wav";
  project.subtitles.push_back(a);
  project.subtitles.push_back(b);
  std::vector<VideoClipInfo> clips = {{"/s/a", 0, 0, 2, 1}, {"/s/b", 2, 0, 1.5, 1}};
  // The background runs for the whole picture: 2 + 1.5 = 3.5 s.
  EXPECT_EQ(describe(p.collectAudioClipsAdjusted(project, clips)), "/a/fit_a.wav@0+0/2.2 /a/bgm.wav@0+0/3.5 ");
  // One subtitle with its own background piece replaces the project-wide file. The piece takes b's
  // slot of 3 - 2 = 1 s, and a, which has none, gets no background.
  project.subtitles[1].bgmPath = "/a/bg_b.wav";
  EXPECT_EQ(describe(p.collectAudioClipsAdjusted(project, clips)), "/a/fit_a.wav@0+0/2.2 /a/bg_b.wav@2+0/1 ");
}

// Fields are filled from the weakest choice to the strongest without clearing the earlier ones, so
// each step proves that the new field outranks those before it.
TEST(ExportClips, dubbedFileAndLength) {
  auto s = item("a", 1, 3);
  EXPECT_EQ(exportDubbedFile(s), "");
  s.originAudioPath = "/o.wav";
  s.audioUrl = "/u.wav";
  EXPECT_EQ(exportDubbedFile(s), "") << "the original voice never stands in for dubbing";
  s.cloneAudioPath = "/c.wav";
  EXPECT_EQ(exportDubbedFile(s), "/c.wav");
  s.cloneAudioAdjustPath = "/f.wav";
  EXPECT_EQ(exportDubbedFile(s), "/f.wav");

  // With no recorded length the slot is used: 3 - 1 = 2.
  EXPECT_EQ(exportDubbedLength(s), 2);
  s.segVideoDuration = 2.5;
  EXPECT_EQ(exportDubbedLength(s), 2.5);
  // From here each stronger field holds a smaller number, so a rule that took the longest value
  // would fail.
  s.cloneAudioDuration = 2.4;
  EXPECT_EQ(exportDubbedLength(s), 2.4);
  s.segAdjustVideoDuration = 2.3;
  EXPECT_EQ(exportDubbedLength(s), 2.3);
  s.cloneAudioAdjustDuration = 2.2;
  EXPECT_EQ(exportDubbedLength(s), 2.2);
}

// The comparison works on the text of the paths: repeated slashes, "." and ".." parts and a
// closing slash are cleaned away. Backslashes are not separators here, so the last row differs,
// and an empty path equals another empty one.
TEST(ExportClips, sameVideoPathCleansButKeepsLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/v/a.mp4", "/v/a.mp4", true},
      {"/v//x/./a.mp4", "/v/x/a.mp4", true},
      {"/v/x/../a.mp4", "/v/a.mp4", true},
      {"/v/A.mp4", "/v/a.mp4", false},
      {"", "", true},
      {"", "/v/a.mp4", false},
      {"v/a.mp4/", "v/a.mp4", true},
      {"C:\\v\\a.mp4", "C:/v/a.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameVideoPath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ExportClips, automaticOutputName) {
  Project p;
  p.name = "My:Film?.mov";
  p.tgtLang = "en";
  std::tm tm{};
  // Years count from 1900 and months from 0, so 126 and 2 print as 2026 and 03.
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // A value of -1 lets mktime decide on daylight saving. The name is expected in local time, so
  // the test does not depend on the machine's zone.
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  const std::string lang = LangDisplayName("en");
  // The colon and question mark each become an underscore and ".mov" is dropped. The second
  // underscore in a row is the separator before the time.
  EXPECT_EQ(exportOutputName(p, "mp4", false, when), lang + "_My_Film__20260305_140709.mp4");
  p.name = "ep:1.mp4";
  // Without a target language the source language leads the name, and the true flag adds the
  // original-sound mark.
  p.tgtLang.clear();
  p.srcLang = "zh";
  EXPECT_EQ(exportOutputName(p, "mp4", true, when), LangDisplayName("zh") + "_ep_1_原声字幕_20260305_140709.mp4");
  // Only the last extension goes, so "clip.final" keeps its inner dot.
  p.name = "clip.final.mp4";
  EXPECT_EQ(exportOutputName(p, "webm", false, when), LangDisplayName("zh") + "_clip.final_20260305_140709.webm");
  // A dot before a slash starts no extension: "b/c" stays, with the slash turned into an
  // underscore.
  p.name = "a.b/c";
  EXPECT_EQ(exportOutputName(p, "mp4", false, when), LangDisplayName("zh") + "_a.b_c_20260305_140709.mp4");
}

TEST(ExportClips, cleanupEmptiesTheFolderAndKeepsIt) {
  TempDir dir;
  Logged log;
  auto p = NewExportPipeline(nullptr, log.fn());
  std::filesystem::create_directories(dir / "w" / "sub" / "deep");
  touch(dir / "w" / "a.wav");
  touch(dir / "w" / "b.ass");
  touch(dir / "w" / "sub" / "deep" / "c");
  p.cleanupTempFiles((dir / "w").string());
  // Nested folders go with their contents, while the folder passed in must remain.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "w"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "w"));
  // Neither an empty nor a missing path may throw; the missing one is reported in the log.
  p.cleanupTempFiles("");
  p.cleanupTempFiles((dir / "missing").string());
  EXPECT_TRUE(log.has("[Export] Skip cleanup, cannot read temp dir " + (dir / "missing").string()));
}
