// The frame- and sample-exact media steps on clips made with lavfi: what comes out is read back
// sample by sample and frame by frame, never taken on trust.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "lipsync/ffmpeg_lipsync.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::runTool;
using test::TempDir;

// A 48 kHz stereo float WAV holding the constant `level` for `seconds`.
fs::path constantWav(const fs::path& path, double level, double seconds) {
  // Float PCM stores levels such as 0.25 or 0.0625 exactly, so the tests can compare samples with
  // `==`. `std::to_string` writes six decimals; a level needing more would be rounded here and
  // break those comparisons.
  runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
           "aevalsrc=" + std::to_string(level) + ":s=48000:c=stereo:d=" + std::to_string(seconds), "-c:a", "pcm_f32le",
           "-y", path.string()});
  return path;
}

// A silent H.264 picture of `frames` frames at `rate`, optionally with sound.
fs::path pictureClip(const fs::path& path, const std::string& rate, int frames, bool withAudio = false,
                     double startOffset = 0) {
  // FFmpeg applies options to the next file named, so the order of the pieces matters: all inputs
  // first, then the output options, then the path.
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=" + rate};
  if (withAudio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000"});
  argv.insert(argv.end(),
              {"-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // The sine source has no end of its own; `-shortest` stops the sound with the picture.
  if (withAudio) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
  // Moves the timestamps without changing the frames, which gives a clip with the right count but
  // a late start.
  if (startOffset != 0) argv.insert(argv.end(), {"-output_ts_offset", std::to_string(startOffset)});
  argv.insert(argv.end(), {"-y", path.string()});
  runTool(argv);
  return path;
}

struct VideoFacts {
  int64_t frames = 0;
  std::string rate;
  double start = 0;
  double duration = 0;
  bool audio = false;
};

// The probe reports these numbers as JSON strings, hence the conversions. A missing field throws
// from `at`, so a file without a video stream fails the test instead of yielding zeros. The rate
// stays a fraction such as 30000/1001, so it can be compared exactly.
VideoFacts videoFacts(const fs::path& path) {
  nlohmann::json probe = test::probeMedia(path);
  nlohmann::json v = test::firstStream(probe, "video");
  VideoFacts f;
  f.frames = std::stoll(v.at("nb_frames").get<std::string>());
  f.rate = v.at("r_frame_rate").get<std::string>();
  f.start = std::stod(v.at("start_time").get<std::string>());
  f.duration = std::stod(v.at("duration").get<std::string>());
  f.audio = !test::firstStream(probe, "audio").is_null();
  return f;
}

// The video packets' bytes, for telling a stream copy from a re-encode.
std::string packetHash(const fs::path& path) {
  // Only the first video stream is hashed, without decoding, so differences in sound or container
  // do not change the result.
  return runTool({"ffmpeg", "-v", "error", "-i", path.string(), "-map", "0:v:0", "-c", "copy", "-f", "md5", "-"});
}

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Subfolders
// are listed as well, which exposes a leftover working folder.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Media {
  TempDir dir;
  FFmpegWrapper ff = NewFFmpegWrapper();
  Context ctx;
};

TEST(LipSyncAudio, SilenceOfExactlyTheTimelineLength) {
  Media m;
  const fs::path out = m.dir / "voice.wav";
  // With no clips the track must still have its full length: 2.5 s × 48000 = 120000 frames.
  mixLipSyncTimelineAudio(m.ff, m.ctx, {}, out.string(), 2.5, 2);
  test::FloatWavFile w = test::readFloatWav(out);
  EXPECT_EQ(test::firstStream(test::probeMedia(out), "audio").value("codec_name", ""), "pcm_f32le");
  EXPECT_EQ(w.sampleRate, 48000);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.bitsPerSample, 32);
  EXPECT_EQ(w.frames(), 120000u);
  EXPECT_TRUE(std::all_of(w.samples.begin(), w.samples.end(), [](float s) { return s == 0; }));

  // 0.00001 s × 48000 is 0.48 of a sample, which rounds to none, so the length is refused.
  EXPECT_EQ(errorOf([&] { mixLipSyncTimelineAudio(m.ff, m.ctx, {}, (m.dir / "x.wav").string(), 0.00001, 1); }),
            "无效音轨长度");
  EXPECT_FALSE(fs::exists(m.dir / "x.wav")) << "nothing runs";
}

TEST(LipSyncAudio, ClipsLandOnTheirRoundedSamplesWithoutGapOrOverlap) {
  Media m;
  const std::string level = constantWav(m.dir / "level.wav", 0.25, 1).string();
  // A clip at 1.00001 s starts at sample 48000; two neighbours meeting at 0.50001 s share no
  // sample and leave none out.
  std::vector<AudioClipInfo> clips = {
      {level, 0.2, 0, 0.30001, 1}, {level, 0.50001, 0, 0.3, 0}, {level, 1.00001, 0, 0.5, 1}};
  const fs::path out = m.dir / "voice.wav";
  mixLipSyncTimelineAudio(m.ff, m.ctx, clips, out.string(), 2, 2);
  // Both edges of a clip are rounded from its absolute times. The first ends at 0.2 + 0.30001 =
  // 0.50001 s, or 24000.48 samples, and the second starts at the same time, so both round to
  // 24000. Its end at 0.80001 s gives 38400.
  test::FloatWavFile w = test::readFloatWav(out);
  ASSERT_EQ(w.frames(), 96000u);
  // Samples are interleaved stereo: frame n has its left value at 2n and its right at 2n + 1.
  auto at = [&](size_t frame) { return w.samples[frame * 2]; };
  auto expectRange = [&](size_t from, size_t to, float want) {
    for (size_t i = from; i < to; ++i) {
      // Stops at the first wrong sample, so one shifted edge does not report thousands of
      // failures.
      if (at(i) != want || w.samples[i * 2 + 1] != want) {
        ADD_FAILURE() << "sample " << i << " is " << at(i) << ", want " << want;
        return;
      }
    }
  };
  expectRange(0, 9600, 0);
  // The level is 0.25 × 2 = 0.5. At the join near frame 24000 an overlap would read 1.0 and a gap
  // 0.
  expectRange(9600, 38400, 0.5f);  // 0.2 s .. 0.80001 s, both clips at volume 2
  expectRange(38400, 48000, 0);
  expectRange(48000, 72000, 0.5f);  // round(1.00001 × 48000) = 48000, round(1.50001 × 48000) = 72000
  expectRange(72000, 96000, 0);
}

// A clip's values are path, start, offset, duration and speed. Each case breaks one of them and
// leaves the others acceptable, so the refusal can only come from the one named.
TEST(LipSyncAudio, ClipsMustBeFittedToTheirSlots) {
  Media m;
  const std::string level = constantWav(m.dir / "level.wav", 0.25, 1).string();
  struct Case {
    const char* name;
    AudioClipInfo clip;
  };
  for (const Case& c : {Case{"offset", {level, 0, 0.5, 0.5, 1}}, Case{"speed", {level, 0, 0, 0.5, 1.25}},
                        Case{"no duration", {level, 0, 0, 0, 1}}, Case{"before zero", {level, -0.1, 0, 0.5, 1}}}) {
    EXPECT_EQ(errorOf([&] { mixLipSyncTimelineAudio(m.ff, m.ctx, {c.clip}, (m.dir / "o.wav").string(), 1, 1); }),
              "驱动音轨必须已完成时长适配")
        << c.name;
  }
  // A speed of 0 counts as unchanged and is accepted, just like 1.
  EXPECT_NO_THROW(mixLipSyncTimelineAudio(m.ff, m.ctx, {{level, 0, 0, 0.5, 0}}, (m.dir / "o.wav").string(), 1, 1));

  const std::string err = errorOf([&] {
    mixLipSyncTimelineAudio(m.ff, m.ctx, {{(m.dir / "missing.wav").string(), 0, 0, 0.5, 1}}, (m.dir / "o.wav").string(),
                            1, 1);
  });
  EXPECT_EQ(err.rfind("对口型素材处理失败: exit status 1: ", 0), 0u) << err;
  EXPECT_NE(err.find("missing.wav"), std::string::npos) << "FFmpeg's own words are kept";
  // The filter file beside the output must be gone even though the FFmpeg run failed.
  EXPECT_FALSE(fs::exists(m.dir / "o.wav.filters"));
}

TEST(LipSyncAudio, ManyClipsAreMixedInBatchesThatLeaveNothingBehind) {
  // 1100 clips batch twice: 35 first-level batches are themselves more than 32.
  for (int count : {33, 1100}) {
    Media m;
    // The source lasts 0.1 s and each clip takes 0.001 s of it, so a clip that is not cut to its
    // slot would sound over its neighbours.
    const std::string level = constantWav(m.dir / "level.wav", 0.125, 0.1).string();
    const double step = 0.001;  // 48 samples per clip
    std::vector<AudioClipInfo> clips;
    for (int i = 0; i < count; ++i) clips.push_back({level, i * step, 0, step, 1});
    // The extra 0.01 s is the silent tail. For 33 clips the length is 0.043 s, or 2064 frames, of
    // which 33 × 48 = 1584 are speech.
    const double duration = count * step + 0.01;
    const fs::path out = m.dir / "voice.wav";
    mixLipSyncTimelineAudio(m.ff, m.ctx, clips, out.string(), duration, 1);
    test::FloatWavFile w = test::readFloatWav(out);
    EXPECT_EQ(w.frames(), static_cast<size_t>(std::llround(duration * 48000))) << count;
    // Every clip is heard once at its level: the whole speech span is 0.125, the tail silent.
    const size_t speech = static_cast<size_t>(count) * 48;
    size_t wrong = 0;
    // A lost clip would read 0 and one mixed twice 0.25. Both are exact in float, so plain
    // comparison finds them, and counting gives one result for the whole track.
    for (size_t i = 0; i < w.frames(); ++i) wrong += w.samples[i * 2] != (i < speech ? 0.125f : 0.0f);
    EXPECT_EQ(wrong, 0u) << count;
    EXPECT_EQ(namesIn(m.dir.path()), (std::vector<std::string>{"level.wav", "voice.wav"})) << count;
  }
}

TEST(LipSyncDriverVideo, PiecesOfOtherRatesJoinOnTheGlobalGrid) {
  Media m;
  // The folder names carry an apostrophe and a backslash, both ordinary in a file name here.
  const fs::path folder = m.dir / "it's a\\folder";
  fs::create_directories(folder);
  // Only this source has sound, so the audio check below proves that it is dropped. A slot is a
  // path, a first frame and an end frame that is not included, counted on the output's grid and
  // not in the source.
  const std::string a = pictureClip(folder / "a.mp4", "30", 40, true).string();
  const std::string b = pictureClip(folder / "b.mp4", "24", 30).string();
  struct Case {
    const char* rate;
    double fps;
  };
  for (const Case& c : {Case{"25/1", 25}, Case{"30000/1001", 30000.0 / 1001}, Case{"24000/1001", 24000.0 / 1001}}) {
    // The same path is used for each rate, so the second and third passes also show that an
    // existing result is replaced.
    const fs::path out = folder / "driver.mp4";
    // The last slot is longer than its source: its last frame is held.
    prepareLipSyncTimelineVideo(m.ff, m.ctx, {{a, 0, 17}, {b, 17, 40}, {a, 40, 41}, {b, 41, 80}}, out.string(), c.fps);
    VideoFacts f = videoFacts(out);
    EXPECT_EQ(f.frames, 80) << c.rate;
    EXPECT_EQ(f.rate, c.rate);
    // The duration follows from the grid alone: at 25 fps, 80 frames make 3.2 s, whatever the
    // sources' own rates.
    EXPECT_NEAR(f.duration, 80 / c.fps, 0.002) << c.rate;
    EXPECT_LE(std::abs(f.start), 0.001) << c.rate;
    EXPECT_FALSE(f.audio) << c.rate;
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"a.mp4", "b.mp4", "driver.mp4"})) << "no frames- folder";
  }
}

TEST(LipSyncDriverVideo, ManySlotsKeepTheirOrderAcrossEncoderRuns) {
  Media m;
  // Two sources told apart by colour; more slots than one encoder run takes, of uneven lengths.
  auto solid = [&](const char* name, const char* colour, const char* rate) {
    const fs::path p = m.dir / name;
    runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=64x48:r=" + rate,
             "-frames:v", "30", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", p.string()});
    return p.string();
  };
  const std::string red = solid("red.mp4", "red", "25");
  const std::string blue = solid("blue.mp4", "blue", "24");
  std::vector<lipSyncSlot> slots;
  std::vector<bool> redFrame;
  int64_t at = 0;
  for (int i = 0; i < 40; ++i) {
    // Lengths run 1, 2, 3 and repeat, so 40 slots cover 13 × 6 + 1 = 79 frames. Uneven slots make
    // a swapped or shifted one visible.
    const int64_t n = 1 + i % 3;
    slots.push_back({i % 2 == 0 ? red : blue, at, at + n});
    // Records the expected colour of each output frame while the slots are built, so both come
    // from the same numbers.
    redFrame.insert(redFrame.end(), static_cast<std::size_t>(n), i % 2 == 0);
    at += n;
  }
  const fs::path out = m.dir / "driver.mp4";
  prepareLipSyncTimelineVideo(m.ff, m.ctx, slots, out.string(), 25);
  EXPECT_EQ(videoFacts(out).frames, at);
  // One pixel per frame, in RGB: each frame must come from its own slot's source.
  const std::string pixels =
      runTool({"ffmpeg", "-v", "error", "-i", out.string(), "-vf", "scale=1:1,format=rgb24", "-f", "rawvideo", "-"});
  // Must stop the test on failure: the loop below indexes three bytes for each expected frame.
  ASSERT_EQ(pixels.size(), redFrame.size() * 3);
  for (std::size_t f = 0; f < redFrame.size(); ++f) {
    // `char` may be signed, in which case a bright value such as 200 would come out negative
    // without the cast.
    const int r = static_cast<unsigned char>(pixels[f * 3]);
    const int b = static_cast<unsigned char>(pixels[f * 3 + 2]);
    // Encoding and colour conversion shift the exact values, so only the stronger of red and blue
    // is compared.
    EXPECT_EQ(r > b, redFrame[f]) << "frame " << f << " r=" << r << " b=" << b;
  }
}

TEST(LipSyncDriverVideo, RefusesABrokenGrid) {
  Media m;
  const std::string a = pictureClip(m.dir / "a.mp4", "25", 10).string();
  const std::string out = (m.dir / "driver.mp4").string();
  const std::string broken = "全局帧时间轴不连续";
  struct Case {
    const char* name;
    std::vector<lipSyncSlot> slots;
    std::string want;
  };
  // Slots must start at frame 0, hold at least one frame and each begin where the last ended. In
  // the first case frame 100 belongs to no slot. That its slots outlast the 10-frame source is no
  // reason for refusal, since a last frame may be held.
  for (const Case& c : std::vector<Case>{{"hole", {{a, 0, 100}, {a, 101, 150}}, broken},
                                         {"late first", {{a, 1, 10}}, broken},
                                         {"empty slot", {{a, 0, 5}, {a, 5, 5}}, broken},
                                         {"none", {}, "驱动视频为空"}}) {
    EXPECT_EQ(errorOf([&] { prepareLipSyncTimelineVideo(m.ff, m.ctx, c.slots, out, 25); }), c.want) << c.name;
  }
  // 320x240 against the 160x120 of the other clip; the grid itself is continuous, so only the size
  // can be refused.
  runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25", "-frames:v", "5", "-y",
           (m.dir / "big.mp4").string()});
  EXPECT_EQ(errorOf([&] {
              prepareLipSyncTimelineVideo(m.ff, m.ctx, {{a, 0, 5}, {(m.dir / "big.mp4").string(), 5, 10}}, out, 25);
            }),
            "驱动视频片段分辨率不一致");

  // Cancelled before the call, which must then report the plain context error without a prefix of
  // its own.
  auto [cancelled, cancel] = Context().withCancel();
  cancel();
  const std::string err = errorOf([&] { prepareLipSyncTimelineVideo(m.ff, cancelled, {{a, 0, 5}}, out, 25); });
  EXPECT_EQ(err, "context canceled");
  // All the refusals above used this folder too, so the check covers what any of them might have
  // left.
  for (const auto& name : namesIn(m.dir.path())) EXPECT_NE(name.rfind("frames-", 0), 0u) << name;
}

TEST(LipSyncFinish, AcceptsExactAndOneShortAndNothingElse) {
  Media m;
  const double fps = 25;
  const fs::path exact = pictureClip(m.dir / "exact.mp4", "25", 50, true);
  const fs::path out = m.dir / "out.mp4";

  finishLipSyncVideo(m.ff, m.ctx, exact.string(), out.string(), 50, fps);
  // Equal packet bytes show that the video was not encoded again, which a frame count could not
  // tell.
  EXPECT_EQ(packetHash(out), packetHash(exact)) << "an exact result is copied";
  EXPECT_FALSE(videoFacts(out).audio) << "the service's sound is dropped";

  const fs::path shortOne = pictureClip(m.dir / "short1.mp4", "25", 49, true);
  finishLipSyncVideo(m.ff, m.ctx, shortOne.string(), out.string(), 50, fps);
  VideoFacts f = videoFacts(out);
  // The missing frame is filled in: 49 come in and 50 go out, lasting 50 / 25 = 2.0 s.
  EXPECT_EQ(f.frames, 50);
  EXPECT_NEAR(f.duration, 2.0, 0.002);
  EXPECT_FALSE(f.audio);

  // Two missing frames are beyond repair. The message gives the measured values, here 48 / 25 =
  // 1.92 s.
  const fs::path shortTwo = pictureClip(m.dir / "short2.mp4", "25", 48);
  EXPECT_EQ(errorOf([&] { finishLipSyncVideo(m.ff, m.ctx, shortTwo.string(), (m.dir / "o2.mp4").string(), 50, fps); }),
            "对口型帧校验失败: frames=48 expected=50 fps=25/1 start=0.000000 duration=1.920000");
  // The count and the rate are right; the start at 0.002 s alone causes the refusal.
  const fs::path late = pictureClip(m.dir / "late.mp4", "25", 50, false, 0.002);
  const std::string lateErr =
      errorOf([&] { finishLipSyncVideo(m.ff, m.ctx, late.string(), (m.dir / "o3.mp4").string(), 50, fps); });
  EXPECT_EQ(lateErr.rfind("对口型帧校验失败: frames=50 expected=50 fps=25/1 start=0.002", 0), 0u) << lateErr;
  // The clip passed above at 25 fps, so the same file with the same count fails here only because
  // 30 is expected.
  EXPECT_EQ(errorOf([&] { checkLipSyncFrames(m.ff, m.ctx, exact.string(), 50, 0, 30); }).rfind("对口型帧校验失败", 0),
            0u)
      << "another rate";
  // This test never creates level.wav in its folder; a file that cannot be read has to raise an
  // error, whatever its wording.
  EXPECT_EQ(errorOf([&] { checkLipSyncFrames(m.ff, m.ctx, (m.dir / "level.wav").string(), 50, 0, 25); }).empty(),
            false);
}

TEST(LipSyncExportMix, BackgroundAtTwiceItsLevelUnderTheVoice) {
  Media m;
  ProjectLipSyncState state;
  state.enabled = true;
  state.duration = 1.5;
  // The voice lasts 2 s but the state says 1.5 s, so the mix has to cut it: 1.5 × 48000 = 72000
  // frames.
  state.voicePath = constantWav(m.dir / "driver-voice.wav", 0.25, 2).string();
  const std::string bg = constantWav(m.dir / "bg.wav", 0.0625, 1).string();
  const fs::path out = m.dir / "mix.wav";
  mixProjectLipSyncAudio(m.ff, {{bg, 0.5, 0, 0.5, 1}}, out.string(), state);
  test::FloatWavFile w = test::readFloatWav(out);
  ASSERT_EQ(w.frames(), 72000u);
  EXPECT_EQ(w.sampleRate, 48000);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.samples[2 * 10], 0.25f);
  // The background plays from 0.5 s to 1.0 s, frames 24000 to 48000. Frame 30000 lies inside it,
  // while 10 and 71999 lie before and after and must hold the voice alone at its own level.
  EXPECT_EQ(w.samples[2 * 30000], 0.375f);  // 0.25 + 2 × 0.0625
  EXPECT_EQ(w.samples[2 * 71999], 0.25f);
  // The separate background track is a working file and must not stay beside the mix.
  EXPECT_FALSE(fs::exists(m.dir / "mix.wav.background.wav"));
}

}  // namespace
}  // namespace tarvio
