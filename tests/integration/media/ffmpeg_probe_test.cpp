// Probes against clips made with FFmpeg's lavfi sources.
#include <gtest/gtest.h>

#include <cstdlib>

#include "media/ffmpeg_wrapper.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::TempDir;
namespace media = tarvio::test;

namespace {

constexpr double kFrame = 1.0 / 25;

}  // namespace

TEST(Probes, durationSizeRateAndStreamsOfAGeneratedClip) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto clip = media::makeColourClip(dir / "clip.mp4").string();
  auto silent = media::makeColourClip(dir / "silent.mp4", 1.0, false, "640x360", "30000/1001").string();
  auto wav = media::makeToneWav(dir / "tone.wav", 1.5).string();

  EXPECT_NEAR(w.GetVideoDuration(clip), 2.0, kFrame);
  EXPECT_NEAR(w.GetAudioDuration(wav), 1.5, 0.001);
  EXPECT_NEAR(w.GetAudioDuration(clip), 2.0, kFrame);
  EXPECT_EQ(w.GetVideoResolution(clip), std::make_pair(320, 240));
  EXPECT_EQ(w.GetVideoResolution(silent), std::make_pair(640, 360));
  EXPECT_DOUBLE_EQ(w.GetVideoFrameRate(clip), 25);
  EXPECT_NEAR(w.GetVideoFrameRate(silent), 29.97002997, 1e-8);

  EXPECT_NO_THROW(w.ValidateVideoStream(clip));
  EXPECT_NO_THROW(w.ValidateAudioStream(clip));
  EXPECT_TRUE(w.probeHasAudioStream(clip));
  EXPECT_FALSE(w.probeHasAudioStream(silent));
  EXPECT_FALSE(w.probeHasAudioStream((dir / "missing.mp4").string()));

  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateVideoStream(wav); }), "no video stream found");
  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateAudioStream(silent); }), "no audio stream found");
  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateAudioStream(""); }), "media path is empty");
  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateVideoStream("  "); }), "video path is empty");
  tarvio::test::writeFile(dir / "empty.mp4", "");
  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateVideoStream((dir / "empty.mp4").string()); }), "video file is empty");
  std::string missing = (dir / "missing.mp4").string();
  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateVideoStream(missing); }),
            "video file is unavailable: stat " + missing + ": No such file or directory");
  tarvio::test::writeFile(dir / "junk.mp4", "not a video");
  EXPECT_EQ(test::errorOf<Error>([&] {
              w.ValidateVideoStream((dir / "junk.mp4").string());
            }).rfind("cannot read video stream: exit status 1: ", 0),
            0u);
}

TEST(Probes, rotatedPictureReportsDisplayedSize) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto clip = media::makeColourClip(dir / "clip.mp4", 0.5, false);
  for (const char* rotate : {"90", "270", "180"}) {
    fs::path rotated = dir / (std::string("rot") + rotate + ".mp4");
    media::runTool({"ffmpeg", "-v", "error", "-i", clip.string(), "-c", "copy", "-metadata:s:v:0",
                    std::string("rotate=") + rotate, "-y", rotated.string()});
    auto want = std::string(rotate) == "180" ? std::make_pair(320, 240) : std::make_pair(240, 320);
    EXPECT_EQ(w.GetVideoResolution(rotated.string()), want) << rotate;
  }
}

TEST(Probes, unreadableFilesGiveTheirErrors) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  // A raw H.264 stream has no container duration: FFprobe says N/A and so does FFmpeg's banner.
  fs::path raw = dir / "raw.h264";
  media::runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=s=64x64:d=0.2", "-c:v", "libx264", "-f", "h264",
                  "-y", raw.string()});
  std::string err = test::errorOf<Error>([&] { w.GetVideoDuration(raw.string()); });
  EXPECT_EQ(err.rfind("could not read video duration: ffprobe=N/A, ffmpeg=", 0), 0u) << err;
  EXPECT_NE(err.find("Duration: N/A"), std::string::npos) << err;

  std::string junk = (dir / "junk.wav").string();
  tarvio::test::writeFile(junk, "not audio");
  EXPECT_EQ(test::errorOf<Error>([&] { w.GetAudioDuration(junk); }), "could not parse audio duration from: " + junk);
  EXPECT_EQ(test::errorOf<Error>([&] {
              w.GetVideoResolution(junk);
            }).rfind("could not read video resolution: exit status 1: ", 0),
            0u);
  EXPECT_EQ(test::errorOf<Error>([&] {
              w.GetVideoFrameRate(junk);
            }).rfind("cannot read video frame rate: exit status 1: ", 0),
            0u);
  auto wav = media::makeToneWav(dir / "tone.wav", 0.2).string();
  // No video stream: FFprobe succeeds with an empty stream list.
  std::string noStream = test::errorOf<Error>([&] { w.GetVideoResolution(wav); });
  EXPECT_EQ(noStream.rfind("could not parse video resolution: {", 0), 0u) << noStream;
  EXPECT_EQ(test::errorOf<Error>([&] { w.GetVideoFrameRate(wav); }), "could not parse video frame rate \"\"");
}

TEST(Probes, durationsFallBackToFFmpegWhenFFprobeIsMissing) {
  TempDir dir, bin;
  auto clip = media::makeColourClip(dir / "clip.mp4", 1.0).string();
  auto wav = media::makeToneWav(dir / "tone.wav", 0.75).string();
  // FFmpeg alone in its folder and an empty search path: FFprobe cannot start.
  fs::create_symlink(NewFFmpegWrapper().ffmpegPath(), bin / "ffmpeg");
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  FFmpegWrapper w((bin / "ffmpeg").string());
  EXPECT_EQ(w.resolveFFprobePath(), "ffprobe");
  double video = w.GetVideoDuration(clip);
  double audio = w.GetAudioDuration(wav);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_NEAR(video, 1.0, kFrame);
  EXPECT_NEAR(audio, 0.75, 0.01);
}
