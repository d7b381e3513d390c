// Audio operations with the real FFmpeg on tiny generated files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "media/ffmpeg_wrapper.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::TempDir;
namespace media = tarvio::test;

namespace {

void expectWorkingWav(const media::WavFile& w) {
  EXPECT_EQ(w.formatTag, 1);
  EXPECT_EQ(w.bitsPerSample, 16);
  EXPECT_EQ(w.sampleRate, 44100);
  EXPECT_EQ(w.channels, 2);
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Seconds at which the left channel first rises above `level` (of full scale) at or after `from`.
double onsetAfter(const media::WavFile& w, double from, double level) {
  const size_t frames = w.samples.size() / 2;
  const double threshold = level * 32767;
  for (size_t i = static_cast<size_t>(std::max(0.0, from) * w.sampleRate); i < frames; ++i) {
    if (std::abs(static_cast<double>(w.samples[i * 2])) > threshold) return static_cast<double>(i) / w.sampleRate;
  }
  return -1;
}

}  // namespace

TEST(Audio, extractionWritesTheWorkingWavWithProgress) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto clip = media::makeColourClip(dir / "clip.mp4").string();
  std::vector<double> seen;
  w.ExtractAudioWithProgress(
      clip, (dir / "out.wav").string(), [&](double p) { seen.push_back(p); }, 2.0);
  auto wav = media::readWav(dir / "out.wav");
  expectWorkingWav(wav);
  EXPECT_NEAR(wav.seconds(), 2.0, 0.03);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 100.0), 1);

  std::string err;
  try {
    w.ExtractAudio((dir / "missing.mp4").string(), (dir / "x.wav").string());
  } catch (const Error& e) {
    err = e.what();
  }
  EXPECT_EQ(err.rfind("failed to extract audio: exit status 1, output: ", 0), 0u) << err;
  EXPECT_NE(err.find("missing.mp4"), std::string::npos) << err;
}

TEST(Audio, retimedLengthMatchesTheTarget) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto in = media::makeToneWav(dir / "in.wav", 3.0, 500, 1).string();
  // FFmpeg 5.1's atempo drops about half a window (~20 ms of output) at the end of each stage, so
  // the two-stage chain of 0.3 (atempo=0.5,atempo=0.6000) comes out 40-60 ms short.
  struct Case {
    double speed;
    double tolerance;
  } cases[] = {{0.3, 0.065}, {0.8, 0.02}, {1.5, 0.02}, {3.0, 0.02}};
  for (const auto& c : cases) {
    fs::path out = dir / ("speed" + std::to_string(c.speed) + ".wav");
    w.ChangeAudioSpeed(in, out.string(), c.speed);
    auto wav = media::readWav(out);
    expectWorkingWav(wav);
    EXPECT_NEAR(wav.seconds(), 3.0 / c.speed, c.tolerance) << c.speed;
  }
}

TEST(Audio, timedMixOfManyClipsPlacesEachToneAtItsStart) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto tone = media::makeToneWav(dir / "tone.wav", 0.05).string();
  auto longTone = media::makeToneWav(dir / "long.wav", 0.4).string();
  fs::create_directories(dir / "out");
  std::vector<AudioClipInfo> clips;
  for (int i = 0; i < 45; ++i) {
    double start = 0.1 + 0.2 * i;
    if (i % 5 == 4) {
      // Read 0.1 s from inside a longer tone and play it twice as fast: 0.05 s on the timeline.
      clips.push_back({longTone, start, 0.1, 0.05, 2});
    } else {
      clips.push_back({tone, start, 0, 0, 1});
    }
  }
  std::vector<double> seen;
  const std::string out = (dir / "out" / "mix.wav").string();
  w.MixAudioTracksWithOffsetProgress(
      clips, out, [&](double p) { seen.push_back(p); }, 9.1);

  // Only the output is left beside it: no batch files, no filter scripts.
  EXPECT_EQ(filesIn(dir / "out"), std::vector<std::string>{"mix.wav"});
  auto wav = media::readWav(out);
  expectWorkingWav(wav);
  EXPECT_NEAR(wav.seconds(), 0.1 + 0.2 * 44 + 0.05, 0.01);
  for (size_t i = 0; i < clips.size(); ++i) {
    double onset = onsetAfter(wav, clips[i].StartTime - 0.05, 0.05);
    EXPECT_NEAR(onset, clips[i].StartTime, 0.01) << "clip " << i;
  }
  // Each clip is doubled and nothing is divided by the number of inputs (in a batch or the merge).
  auto peakOf = [](const media::WavFile& f) {
    int peak = 0;
    for (int16_t s : f.samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return peak;
  };
  EXPECT_NEAR(peakOf(wav), 2 * peakOf(media::readWav(tone)), 0.02 * 32767);

  // Two batches side by side, then the merge: the batches' progress fills the first two thirds
  // together (which of them reports first is up to the scheduler), the merge the last; in order,
  // ending with one 100.
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 100.0), 1);
  EXPECT_LT(seen.front(), 200.0 / 3) << "the batches report before the merge";
  EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](double p) { return std::abs(p - 200.0 / 3) < 1e-9; }),
            seen.end());
}

TEST(Audio, failedBatchLeavesNoWorkingFiles) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto tone = media::makeToneWav(dir / "tone.wav", 0.05).string();
  fs::create_directories(dir / "out");
  std::vector<AudioClipInfo> clips(90, AudioClipInfo{tone, 0, 0, 0, 1});
  clips[50].FilePath = (dir / "missing.wav").string();  // second of three batches
  std::string err;
  try {
    w.MixAudioTracksWithOffset(clips, (dir / "out" / "mix.wav").string(), 1);
  } catch (const Error& e) {
    err = e.what();
  }
  EXPECT_EQ(err.rfind("failed to mix audio tracks with offset: exit status 1, output: ", 0), 0u) << err;
  EXPECT_TRUE(filesIn(dir / "out").empty());

  try {
    w.MixAudioTracksWithOffset({}, "x.wav", 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no audio clips provided");
  }
  try {
    w.MixAudioTracks({}, "x.wav");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no audio files provided");
  }
}

TEST(Audio, mixesMergesAndSegments) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto a = media::makeToneWav(dir / "a.wav", 0.5, 300).string();
  auto b = media::makeToneWav(dir / "b.wav", 1.0, 600, 1).string();
  auto clip = media::makeColourClip(dir / "clip.mp4").string();

  w.MixAudioTracks({a, b}, (dir / "mix.wav").string());
  auto mix = media::readWav(dir / "mix.wav");
  expectWorkingWav(mix);
  EXPECT_NEAR(mix.seconds(), 1.0, 0.01);

  w.ExtractAudioSegment(clip, (dir / "seg.wav").string(), 0.5, 1.0);
  auto seg = media::readWav(dir / "seg.wav");
  expectWorkingWav(seg);
  EXPECT_NEAR(seg.seconds(), 1.0, 0.01);

  w.RemoveAudio(clip, (dir / "mute.mp4").string());
  EXPECT_TRUE(media::firstStream(media::probeMedia(dir / "mute.mp4"), "audio").is_null());

  w.MergeVideoAudio((dir / "mute.mp4").string(), b, (dir / "merged.mp4").string());
  auto merged = media::probeMedia(dir / "merged.mp4");
  EXPECT_EQ(media::firstStream(merged, "audio").value("codec_name", ""), "aac");
  EXPECT_NEAR(media::formatDuration(merged), 1.0, 0.1);  // -shortest: the one-second sound

  try {
    w.MergeVideoAudioToDuration(clip, b, (dir / "scene.mp4").string(), 0);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "scene duration must be positive");
  }
  EXPECT_FALSE(fs::exists(dir / "scene.mp4"));
  w.MergeVideoAudioToDuration((dir / "mute.mp4").string(), b, (dir / "scene.mp4").string(), 2.5);
  auto scene = media::probeMedia(dir / "scene.mp4");
  EXPECT_NEAR(std::stod(media::firstStream(scene, "video").value("duration", "0")), 2.5, 0.05);

  w.GenerateTestAudio((dir / "beep.wav").string(), 880, 0.4);
  auto beep = media::readWav(dir / "beep.wav");
  expectWorkingWav(beep);
  EXPECT_NEAR(beep.seconds(), 0.4, 0.001);
}
