// Video operations and the final export encode with the real FFmpeg on tiny generated clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "media/ffmpeg_wrapper.h"
#include "platform/file_writer.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::TempDir;
namespace media = tarvio::test;

namespace {

// Two frames of tolerance, plus the AAC frame that may end a clip with sound.
constexpr double kSlack = 2.0 / 25 + 1024.0 / 44100;

// A white square drawn by libass in the top-left corner for the first five seconds (a vector
// drawing, so no font is involved).
const char* kSquareASS =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
    "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
    "MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,7,0,0,0,1\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,{\\an7\\pos(0,0)\\p1}m 0 0 l 100 0 100 100 0 100{\\p0}\n";

// Sorted because a directory iterator gives entries in no fixed order. A missing folder throws, so
// a check for an empty result also proves that the folder exists.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The probe gives durations as text. A stream without one counts as 0 and fails the comparison,
// while a missing stream is a null value, on which value() throws.
double streamDuration(const nlohmann::json& probe, const std::string& kind) {
  return std::stod(media::firstStream(probe, kind).value("duration", "0"));
}

}  // namespace

// The folder and file names hold quotes, colons, commas, brackets, a semicolon and a backslash,
// all of which mean something in FFmpeg's filter syntax. The path has to be escaped for the filter
// to open the right file.
TEST(Video, subtitleBurntInFromAnAwkwardPath) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  // A black picture of the same size as the script's PlayRes, so the white square stands out and
  // its coordinates are pixel positions: it covers 0 to 100 both ways, with (50, 50) inside and
  // (200, 200) outside.
  auto clip = media::makeColourClip(dir / "clip.mp4", 1.0, true, "320x240", "25", "black");
  fs::path folder = dir / "it's: a, [b] c;\\d";
  fs::create_directories(folder);
  tarvio::test::writeFile(folder / "sub's [1], x.ass", kSquareASS);
  fs::path out = dir / "burnt.mp4";
  w.BurnSubtitles(clip.string(), (folder / "sub's [1], x.ass").string(), out.string());
  EXPECT_GT(media::lumaAt(out, 0.5, 50, 50), 200);                                                // inside the square
  EXPECT_LT(media::lumaAt(out, 0.5, 200, 200), 40);                                               // outside it
  EXPECT_EQ(media::firstStream(media::probeMedia(out), "audio").value("codec_name", ""), "aac");  // sound copied

  std::string err =
      test::errorOf<Error>([&] { w.BurnSubtitles(clip.string(), (dir / "none.ass").string(), out.string()); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // status number and FFmpeg's own text after it are left open.
  EXPECT_EQ(err.rfind("failed to burn subtitles: exit status ", 0), 0u) << err;
  EXPECT_NE(err.find(", output: "), std::string::npos);
}

// The duration is that of the result, not of the source: at speed 0.3 one second of output uses up
// 0.3 seconds of the clip. A single atempo stage goes no lower than 0.5, so the sound needs
// several, for example 0.5 times 0.6.
TEST(Video, trimAtLowSpeedWithSoundUsesTheTempoChain) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto clip = media::makeColourClip(dir / "clip.mp4");
  fs::path out = dir / "slow.mp4";
  std::vector<double> seen;
  w.TrimVideoClipProgress(
      clip.string(), out.string(), [&](double p) { seen.push_back(p); }, 0.2, 1.0, 0.3);
  auto probe = media::probeMedia(out);
  // Picture and sound are measured apart, since a wrong tempo would change only the length of the
  // sound.
  EXPECT_NEAR(streamDuration(probe, "video"), 1.0, kSlack);
  EXPECT_NEAR(streamDuration(probe, "audio"), 1.0, kSlack);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);

  EXPECT_EQ(test::errorOf<Error>([&] { w.TrimVideoClip(clip.string(), out.string(), 0, 0, 1); }),
            "video clip duration must be positive, got 0.000");
  // The offset of -1 shows up as 0.000 in the message: a negative offset is raised to zero before
  // FFmpeg is run.
  std::string err = test::errorOf<Error>([&] { w.TrimVideoClip((dir / "no.mp4").string(), out.string(), -1, 1, 1); });
  EXPECT_EQ(err.rfind("failed to trim video clip (source=" + (dir / "no.mp4").string() +
                          ", offset=0.000, duration=1.000): exit status 1, output: ",
                      0),
            0u)
      << err;
}

TEST(Video, joinOfTrimmedClipsLastsTheirSum) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto withSound = media::makeColourClip(dir / "a.mp4").string();
  auto other = media::makeColourClip(dir / "b.mp4", 2.0, true, "320x240", "25", "0x993333").string();
  // An empty source stands for the default one passed to the call. The last three numbers are the
  // offset, the length in the result and the speed, so the third entry reads 1.0 seconds of
  // source, from 0.2 on, to fill 0.5 seconds.
  std::vector<VideoClipInfo> clips = {
      {"", 0, 0.0, 0.6, 1},      // default source
      {other, 0, 0.4, 0.02, 1},  // too short: dropped
      {other, 0, 0.2, 0.5, 2},   // twice as fast
      {"", 0, 1.0, 0.8, 0.3},    // slowed below what one atempo stage allows
  };
  // A relative work folder: the concat list must still name the pieces correctly.
  fs::path old = fs::current_path();
  // The current folder belongs to the whole process, so it is changed just for this one call and
  // put back before anything is checked.
  fs::current_path(dir.path());
  fs::create_directories("work");
  std::vector<double> seen;
  // An Error is turned into text here, so the old folder is restored below even when the join
  // fails. The assertion on that text has to come after the restore, because it leaves the test at
  // once.
  std::string err = test::errorOf<Error>([&] {
    w.ConcatVideoClipsProgress(
        clips, withSound, "work", [&](double p) { seen.push_back(p); }, "joined.mp4");
  });
  fs::current_path(old);
  ASSERT_EQ(err, "");

  auto probe = media::probeMedia(dir / "joined.mp4");
  // One slack for each of the three kept pieces, about 0.31 seconds in all. That is less than the
  // shortest piece of 0.5 seconds, so losing any piece fails the test.
  EXPECT_NEAR(streamDuration(probe, "video"), 0.6 + 0.5 + 0.8, 3 * kSlack);
  EXPECT_NEAR(media::formatDuration(probe), 0.6 + 0.5 + 0.8, 3 * kSlack);
  // The trimmed pieces and the concat list are gone once the join is done; the folder itself
  // stays.
  EXPECT_TRUE(filesIn(dir / "work").empty());
  ASSERT_FALSE(seen.empty());
  // Progress may repeat a value but must not fall back when work passes from one piece to the
  // next.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);
  // At least one report has to come from the middle of the work, so a jump from 0 straight to the
  // end is not enough.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double p) { return p > 0 && p < 98; }));

  EXPECT_EQ(test::errorOf<Error>([&] { w.ConcatVideoClips({}, withSound, (dir / "work").string(), "x.mp4"); }),
            "no clips to concat");
  // A list whose clips are all dropped gets another message than an empty list: 0.03 seconds lies
  // under the minimum of 0.040.
  EXPECT_EQ(test::errorOf<Error>([&] {
              w.ConcatVideoClips({{"", 0, 0, 0.03, 1}}, withSound, (dir / "work").string(), "x.mp4");
            }),
            "no valid clips to concat (all clips shorter than 0.040s)");
  // The missing source is the second entry, and the message calls it clip 1 because clips are
  // counted from zero. The trim's own message follows as the cause.
  err = test::errorOf<Error>([&] {
    w.ConcatVideoClips({{"", 0, 0, 0.5, 1}, {(dir / "no.mp4").string(), 0, 0, 0.5, 1}}, withSound,
                       (dir / "work").string(), (dir / "x.mp4").string());
  });
  EXPECT_EQ(err.rfind("failed to trim clip 1: failed to trim video clip (source=", 0), 0u) << err;
  // A failed join has to clear its work folder as well.
  EXPECT_TRUE(filesIn(dir / "work").empty());
}

// The entry of 0.03 seconds is dropped, which leaves one clip and nothing to join. The source has
// no sound, so the trim must cope with a missing audio stream and must not add one.
TEST(Video, singleKeptClipIsTrimmedStraightIntoTheOutput) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto silent = media::makeColourClip(dir / "a.mp4", 2.0, false).string();
  fs::create_directories(dir / "work");
  w.ConcatVideoClips({{"", 0, 0, 0.03, 1}, {"", 0, 0.5, 1.0, 1}}, silent, (dir / "work").string(),
                     (dir / "one.mp4").string());
  auto probe = media::probeMedia(dir / "one.mp4");
  EXPECT_NEAR(media::formatDuration(probe), 1.0, kSlack);
  EXPECT_TRUE(media::firstStream(probe, "audio").is_null());
  EXPECT_TRUE(filesIn(dir / "work").empty());
}

TEST(Video, continuousPreviewNormalisesAndJoinsRanges) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto a = media::makeColourClip(dir / "a.mp4", 2.0, true, "320x240").string();
  auto b = media::makeColourClip(dir / "b.mp4", 2.0, false, "640x360", "30").string();
  std::vector<PreviewVideoClip> clips = {
      {a, 0.5, 1.0, 1.6},  // stretched
      {a, 0, 0.0005, 1},   // skipped: no source length
      {b, 0.2, 1.0, 0.4},  // squeezed, other size and rate
  };
  std::vector<std::pair<int, int>> steps;
  w.GenerateContinuousVideoPreview(clips, (dir / "work").string(), (dir / "preview.mp4").string(),
                                   [&](int done, int total) { steps.emplace_back(done, total); });
  // The callback gets the finished and total step counts in order, and the last call has both
  // equal.
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  auto probe = media::probeMedia(dir / "preview.mp4");
  auto video = media::firstStream(probe, "video");
  // The second clip is 640x360 at 30 frames a second, yet the joined video has the first clip's
  // size and 25 frames a second throughout.
  EXPECT_EQ(video.value("width", 0), 320);
  EXPECT_EQ(video.value("height", 0), 240);
  EXPECT_EQ(video.value("r_frame_rate", ""), "25/1");
  // With no sound in the preview there is no audio frame to allow for, so one video frame is the
  // whole tolerance.
  EXPECT_NEAR(streamDuration(probe, "video"), 2.0, 1.0 / 25);
  EXPECT_TRUE(media::firstStream(probe, "audio").is_null());
  // The test never creates this folder, so listing it also shows that the call made it and left it
  // empty.
  EXPECT_TRUE(filesIn(dir / "work").empty());

  EXPECT_EQ(
      test::errorOf<Error>([&] { w.GenerateContinuousVideoPreview({}, (dir / "work").string(), "x.mp4", nullptr); }),
      "no clips to build playback preview");
  EXPECT_EQ(test::errorOf<Error>([&] {
              w.GenerateContinuousVideoPreview({{a, 0, 0.0005, 1}}, (dir / "work").string(), "x.mp4", nullptr);
            }),
            "no valid clips to build playback preview");
}

TEST(Video, thumbnailsAndSingleFrame) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto clip = media::makeColourClip(dir / "clip.mp4").string();

  // "%" means something to FFmpeg's image sequences; in the folder's path it is only a character.
  const WriteFolder into = WriteFolder(dir.path()).ownSubfolder("frames 100%");
  // 60 is only an upper bound on the number of frames: the clip gives four, while a bound of 3
  // further down cuts the result to three.
  auto frames = w.ExtractVideoFrames(clip, into, 60, 0.5);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(fs::path(frames.front()), dir / "frames 100%" / "frame_0001.jpg");
  auto thumb = media::firstStream(media::probeMedia(frames.back()), "video");
  EXPECT_EQ(thumb.value("width", 0), 160);
  EXPECT_EQ(thumb.value("height", 0), 120);
  EXPECT_EQ(w.ExtractVideoFrames(clip, into, 3, 0.5).size(), 3u);
  // The frames only: the work folder FFmpeg wrote into is gone.
  std::set<std::string> names;
  // The second extraction wrote into the same folder, so frame_0004.jpg is left from the first.
  // The list returned by a call therefore holds its own frames and not whatever lies in the
  // folder.
  for (const auto& e : fs::directory_iterator(into.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"frame_0001.jpg", "frame_0002.jpg", "frame_0003.jpg", "frame_0004.jpg"}));

  // The frames folder swapped for a link once entered: the frames still go into the folder that
  // was entered, and nothing is made where the link leads.
  fs::create_directory(dir / "canary");
  const auto untouched = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Adding or removing an entry renews a folder's modification time. With the time set a day back,
  // even a file made and deleted again would show, which a check for emptiness alone would miss.
  fs::last_write_time(dir / "canary", untouched);
  // The folder has to be entered before the rename, because the test is about a path that changes
  // its meaning afterwards.
  const WriteFolder entered = WriteFolder(dir.path()).ownSubfolder("frames");
  fs::rename(dir / "frames", dir / "entered");
  fs::create_directory_symlink(dir / "canary", dir / "frames");
  EXPECT_EQ(w.ExtractVideoFrames(clip, entered, 2, 0.5).size(), 2u);
  // The entered folder now goes by this name, so the frames turn up here although the old path
  // leads to the canary.
  EXPECT_TRUE(fs::is_regular_file(dir / "entered" / "frame_0002.jpg"));
  EXPECT_TRUE(fs::is_empty(dir / "canary"));
  EXPECT_EQ(fs::last_write_time(dir / "canary"), untouched) << "something was made and removed behind the link";

  w.ExtractSingleFrame(clip, (dir / "one.jpg").string(), 1.0);
  EXPECT_EQ(media::firstStream(media::probeMedia(dir / "one.jpg"), "video").value("width", 0), 160);
}

TEST(Video, proxyAndPlaceholderVideo) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto clip = media::makeColourClip(dir / "clip.mp4").string();
  std::vector<double> seen;
  // The last argument is the total length in seconds against which progress is measured.
  w.GenerateProxyVideoWithProgress(
      clip, (dir / "proxy.mp4").string(), [&](double p) { seen.push_back(p); }, 2.0);
  auto proxy = media::probeMedia(dir / "proxy.mp4");
  EXPECT_EQ(media::firstStream(proxy, "video").value("height", 0), 720);
  EXPECT_EQ(media::firstStream(proxy, "audio").value("codec_name", ""), "aac");
  EXPECT_EQ(seen.back(), 100);

  // The zeros given for the size are replaced by defaults, which is why the width comes out as
  // 1920.
  w.GenerateTestVideo((dir / "test.mp4").string(), 0, 0, 0.5);
  auto test = media::probeMedia(dir / "test.mp4");
  EXPECT_EQ(media::firstStream(test, "video").value("width", 0), 1920);
  EXPECT_TRUE(media::firstStream(test, "audio").is_null());
}

TEST(Video, reviewRetiming) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto clip = media::makeColourClip(dir / "clip.mp4").string();
  // Two seconds of source are stretched to three, so the picture runs at two thirds of its speed.
  // The rate stays at 25 frames a second and the sound is dropped, which allows a tolerance of a
  // single frame.
  w.retimeReviewVideo(clip, (dir / "retimed.mp4").string(), 2.0, 3.0);
  auto retimed = media::probeMedia(dir / "retimed.mp4");
  EXPECT_NEAR(media::formatDuration(retimed), 3.0, 1.0 / 25);
  EXPECT_EQ(media::firstStream(retimed, "video").value("r_frame_rate", ""), "25/1");
  EXPECT_TRUE(media::firstStream(retimed, "audio").is_null());
  std::string err =
      test::errorOf<Error>([&] { w.retimeReviewVideo((dir / "no.mp4").string(), (dir / "r.mp4").string(), 1, 2); });
  // Here the FFmpeg text follows the status after a plain colon, unlike the other operations,
  // which put the word output before it.
  EXPECT_EQ(err.rfind("候选配音视频适配失败: exit status 1: ", 0), 0u) << err;
}

TEST(Video, finalEncodeFromConcatInputWithPlanSubtitlesAndSound) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto a = media::makeColourClip(dir / "a.mp4", 1.0, false, "320x240", "25", "black");
  auto b = media::makeColourClip(dir / "b.mp4", 1.0, false, "320x240", "25", "black");
  // The sound lasts 3 seconds and the picture 2, so the result is 2 seconds long only if the sound
  // is cut to the given total.
  auto sound = media::makeToneWav(dir / "mix.wav", 3.0);
  fs::path list = dir / "export_input.ffconcat";
  // The paths stand between single quotes in the list, so the folder's path must not contain one.
  // The subtitle file, which goes through a filter instead, has quotes and a comma on purpose.
  tarvio::test::writeFile(list, "ffconcat version 1.0\nfile '" + a.string() + "'\nduration 1.000000\nfile '" +
                                    b.string() + "'\nduration 1.000000\n");
  tarvio::test::writeFile(dir / "sub, 'x'.ass", kSquareASS);
  FinalEncodeOptions opts{true, "", "", 0};
  exportConcatInput concat{list.string(), 320, 240, "25/1"};
  // The plan decides the codecs: the result has to be HEVC, where the export without a plan
  // further down gives H.264.
  exportEncodingPlan plan{"libx265", 24, "aac", 96000};
  std::vector<double> seen;
  w.exportVideoProgress(
      list.string(), sound.string(), (dir / "sub, 'x'.ass").string(), (dir / "out.mp4").string(), opts, 2.0, concat,
      true, [&](double p) { seen.push_back(p); }, plan);

  auto probe = media::probeMedia(dir / "out.mp4");
  auto video = media::firstStream(probe, "video");
  EXPECT_EQ(video.value("codec_name", ""), "hevc");
  // Apple players expect the hvc1 tag for HEVC in MP4 and do not accept hev1.
  EXPECT_EQ(video.value("codec_tag_string", ""), "hvc1");
  EXPECT_EQ(media::firstStream(probe, "audio").value("codec_name", ""), "aac");
  EXPECT_NEAR(media::formatDuration(probe), 2.0, kSlack);
  // 1.5 seconds falls in the second clip, so the subtitle has to be timed against the joined
  // video. The square is shown until second 5 and covers this point.
  EXPECT_GT(media::lumaAt(dir / "out.mp4", 1.5, 50, 50), 200);  // subtitle burnt in
  EXPECT_EQ(seen.back(), 100);
}

TEST(Video, finalEncodeWithoutPlan) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto clip = media::makeColourClip(dir / "clip.mp4");

  // Bound with no sound of its own: the picture alone, cut to the total.
  w.exportVideoProgress(clip.string(), "", "", (dir / "mute.mp4").string(), {}, 1.5, std::nullopt, true, nullptr,
                        std::nullopt);
  auto mute = media::probeMedia(dir / "mute.mp4");
  EXPECT_EQ(media::firstStream(mute, "video").value("codec_name", ""), "h264");
  EXPECT_TRUE(media::firstStream(mute, "audio").is_null());
  EXPECT_NEAR(media::formatDuration(mute), 1.5, kSlack);

  // Unbound: the video's own sound is kept.
  w.ExportVideo(clip.string(), "", "", (dir / "plain.mp4").string(), {false, "", "", 30});
  auto plain = media::probeMedia(dir / "plain.mp4");
  EXPECT_EQ(media::firstStream(plain, "audio").value("codec_name", ""), "aac");

  // A missing source has to surface as an Error with the exit status and FFmpeg's output, also
  // when no progress callback is given.
  std::string err = test::errorOf<Error>(
      [&] { w.ExportVideoProgress((dir / "no.mp4").string(), "", "", (dir / "x.mp4").string(), {}, nullptr, 1); });
  EXPECT_EQ(err.rfind("failed to export video: exit status 1, output: ", 0), 0u) << err;
}
