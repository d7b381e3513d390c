// Probes against clips made with FFmpeg's lavfi sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "media/ffmpeg_wrapper.h"
#include "media/media_probe.h"
#include "media/wav_header.h"
#include "support/media_support.h"
#include "support/test_support.h"
#include "util/ascii.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::TempDir;
namespace media = tarvio::test;

namespace {

// One frame at 25 frames a second, 0.04 s. It is the slack allowed for coded clips, whose length
// can end a frame away from the one asked for; PCM files get a much tighter bound.
constexpr double kFrame = 1.0 / 25;

}  // namespace

// The default clip has sound and must read as 2 s, 320x240 and 25 frames a second, so those
// expectations depend on the helper's defaults. The silent clip differs from it in length, size
// and rate, so a reader that returned fixed values would fail on one of the two.
TEST(Probes, durationSizeRateAndStreamsOfAGeneratedClip) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto clip = media::makeColourClip(dir / "clip.mp4").string();
  auto silent = media::makeColourClip(dir / "silent.mp4", 1.0, false, "640x360", "30000/1001").string();
  auto wav = media::makeToneWav(dir / "tone.wav", 1.5).string();

  EXPECT_NEAR(w.GetVideoDuration(clip), 2.0, kFrame);
  // A PCM file's length follows from its sample count, so one millisecond is enough here, while
  // the same call on the clip below needs a whole frame.
  EXPECT_NEAR(w.GetAudioDuration(wav), 1.5, 0.001);
  EXPECT_NEAR(w.GetAudioDuration(clip), 2.0, kFrame);
  EXPECT_EQ(w.GetVideoResolution(clip), std::make_pair(320, 240));
  EXPECT_EQ(w.GetVideoResolution(silent), std::make_pair(640, 360));
  EXPECT_DOUBLE_EQ(w.GetVideoFrameRate(clip), 25);
  // 30000/1001 is 29.97002997002..., so the decimal written here is about 3e-11 short, well inside
  // the 1e-8 allowed. A rate rounded to 29.97 would miss by 3e-5 and fail.
  EXPECT_NEAR(w.GetVideoFrameRate(silent), 29.97002997, 1e-8);

  EXPECT_NO_THROW(w.ValidateVideoStream(clip));
  EXPECT_NO_THROW(w.ValidateAudioStream(clip));
  EXPECT_TRUE(w.probeHasAudioStream(clip));
  EXPECT_FALSE(w.probeHasAudioStream(silent));
  // This query answers false for a file it cannot read instead of throwing, so false means "no
  // sound found", not "the file exists and is silent". The Validate calls are the ones that tell
  // these cases apart.
  EXPECT_FALSE(w.probeHasAudioStream((dir / "missing.mp4").string()));

  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateVideoStream(wav); }), "no video stream found");
  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateAudioStream(silent); }), "no audio stream found");
  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateAudioStream(""); }), "media path is empty");
  // A path of blanks counts as no path at all, so it must give the message for an empty path and
  // not the one for a file that is not there.
  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateVideoStream("  "); }), "video path is empty");
  // The next checks walk through three failures in turn: a file of zero bytes, a path with no
  // file, and a file with content that is no media. Each has its own message, and only the last
  // one carries the exit status of a reading attempt.
  tarvio::test::writeFile(dir / "empty.mp4", "");
  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateVideoStream((dir / "empty.mp4").string()); }), "video file is empty");
  std::string missing = (dir / "missing.mp4").string();
  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateVideoStream(missing); }),
            "video file is unavailable: stat " + missing + ": No such file or directory");
  tarvio::test::writeFile(dir / "junk.mp4", "not a video");
  // rfind with position 0 can match only at the very start, so comparing its result with 0 is a
  // "starts with" test. The rest of the message comes from the reading tool and is left out of the
  // comparison.
  EXPECT_EQ(test::errorOf<Error>([&] {
              w.ValidateVideoStream((dir / "junk.mp4").string());
            }).rfind("cannot read video stream: exit status 1: ", 0),
            0u);
}

// The video check takes real videos only: FFmpeg also reports a video stream for a long text file
// (read as a terminal screen), a still picture and the cover picture of a sound file.
TEST(Probes, onlyRealVideosPassTheVideoCheck) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  std::string notes;
  for (int i = 1; i <= 40; ++i) notes += "Line " + std::to_string(i) + " of the meeting notes: bring the slides.\n";
  tarvio::test::writeFile(dir / "notes.txt", notes);
  const fs::path picture = dir / "still.png";
  media::runTool(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v", "1", "-y", picture.string()});
  const fs::path cover = dir / "cover.mp3";
  // The attached_pic disposition is what makes the mjpeg stream a cover. Without that mark the
  // file would simply hold sound and a one-frame video stream, and the refusal below would test
  // something else.
  media::runTool({"ffmpeg",
                  "-v",
                  "error",
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=duration=0.5",
                  "-f",
                  "lavfi",
                  "-i",
                  "color=red:s=32x32:d=0.1",
                  "-map",
                  "0",
                  "-map",
                  "1",
                  "-c:a",
                  "libmp3lame",
                  "-c:v",
                  "mjpeg",
                  "-frames:v",
                  "1",
                  "-disposition:v",
                  "attached_pic",
                  "-y",
                  cover.string()});
  // Text and pictures are not read at all (no media reader takes them); a sound file's cover is
  // read and is no video.
  for (const fs::path& p : {dir / "notes.txt", picture}) {
    EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateVideoStream(p.string()); }).rfind("cannot read video stream: ", 0),
              0u)
        << p;
  }
  EXPECT_EQ(test::errorOf<Error>([&] { w.ValidateVideoStream(cover.string()); }), "no video stream found");
  // Real videos in other containers, and one without a container.
  const fs::path mkv = dir / "clip.mkv";
  media::runTool(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x48:d=0.3", "-c:v", "mpeg4", "-y", mkv.string()});
  const fs::path raw = dir / "raw.h264";
  media::runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=s=64x64:d=0.2", "-c:v", "libx264", "-f", "h264",
                  "-y", raw.string()});
  for (const fs::path& p : {mkv, raw}) EXPECT_NO_THROW(w.ValidateVideoStream(p.string())) << p;

  // The same reading of FFprobe's reply (when the file is left to FFprobe).
  const ProbedVideoKind text = parseProbedVideoKind(
      R"({"streams":[{"codec_name":"ansi","codec_type":"video","disposition":{"attached_pic":0}}],)"
      R"("format":{"format_name":"tty"}})");
  EXPECT_EQ(text.format, "tty");
  // The parser does hand back this stream, since it is of type video and not an attached picture.
  // The refusal therefore has to come from isRealVideo, judging the format and codec names.
  EXPECT_FALSE(isRealVideo(text.format, text.codecName));
  const ProbedVideoKind sound = parseProbedVideoKind(
      R"({"streams":[{"codec_name":"mp3","codec_type":"audio"},)"
      R"({"codec_name":"mjpeg","codec_type":"video","disposition":{"attached_pic":1}}],"format":{"format_name":"mp3"}})");
  // Here the parser itself finds nothing: the first stream is sound and the second is marked as a
  // cover. An empty codecType is how it reports that no stream qualified.
  EXPECT_EQ(sound.codecType, "");
  const ProbedVideoKind film = parseProbedVideoKind(
      R"({"streams":[{"codec_name":"png","codec_type":"video","disposition":{"attached_pic":1}},)"
      R"({"codec_name":"h264","codec_type":"video"}],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2"}})");
  // The cover comes first in this reply, so the parser has to go past it and not stop at the first
  // video stream. The h264 entry has no disposition at all, which must count as "not a cover".
  EXPECT_EQ(film.codecName, "h264");
  EXPECT_TRUE(isRealVideo(film.format, film.codecName));
  // The last pair puts a text codec inside a container that real films use, so a check of the
  // format name alone would let it through. The pairs before it are picture and text formats with
  // codecs to match.
  for (const auto& [format, codec] : std::vector<std::pair<std::string, std::string>>{{"png_pipe", "png"},
                                                                                      {"image2", "mjpeg"},
                                                                                      {"xpm_pipe", "xpm"},
                                                                                      {"bin", "bintext"},
                                                                                      {"matroska,webm", "ansi"}}) {
    EXPECT_FALSE(isRealVideo(format, codec)) << format << " " << codec;
  }
  // Each reply is wrong at a different level: no JSON at all, an array at the top, streams that
  // are not a list, a stream that is not an object, and a format that is not an object. All must
  // surface as Error with a message, not as an exception of the JSON library.
  for (const char* broken : {"", "[]", R"({"streams":{}})", R"({"streams":[1]})", R"({"format":"mp4"})"}) {
    EXPECT_FALSE(test::errorOf<Error>([&] { parseProbedVideoKind(broken); }).empty()) << broken;
  }
}

// A "video" that is really a playlist or a list of files (a downloaded file reading the user's
// other files through FFmpeg): the in-process probe, FFprobe and every FFmpeg step refuse it, and
// nothing it names is ever opened.
TEST(Probes, listsPosingAsMediaAreRefusedAndWhatTheyNameIsNeverOpened) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  // Both targets are real, playable clips. If a list were followed, there would be something to
  // open and decode, so neither a refusal nor a count of zero can come from a broken target.
  const fs::path segment = media::makeColourClip(dir / "segment.ts", 1.0);
  const fs::path canary = media::makeColourClip(dir / "canary.ts", 1.0);
  const std::string proxy = (dir / "proxy.mp4").string(), audio = (dir / "audio.wav").string();
  for (const media::ListPosingAsMedia& list : media::writeListsPosingAsMedia(segment, canary)) {
    SCOPED_TRACE(list.kind);
    const std::string path = list.path.string();
    // A new watch for each list starts after the clips are written and before the first probe, so
    // making them is not counted. It has to live until the last check of the loop body, because
    // opens() there speaks for all the steps in between.
    media::OpenWatch watch({segment, canary});
    EXPECT_EQ(probeMediaInProcess(path), nullptr);
    // This goes through the wrapper's own FFprobe runner and not through the test helper runTool,
    // so it shows what the program's own calls do with such a file.
    CombinedRun probe =
        w.runFFprobe({"-v", "error", "-show_entries", "format=format_name", "-of", "default=nw=1:nk=1", path});
    EXPECT_FALSE(probe.ok()) << probe.output;
    EXPECT_THROW(w.GetVideoDuration(path), Error);
    EXPECT_THROW(w.ValidateVideoStream(path), Error);
    EXPECT_THROW(w.ValidateAudioStream(path), Error);
    EXPECT_FALSE(w.probeHasAudioStream(path));
    EXPECT_THROW(w.GenerateProxyVideo(path, proxy), Error);
    EXPECT_THROW(w.ExtractAudio(path, audio), Error);
    EXPECT_THROW(w.ExtractSingleFrame(path, (dir / "frame.jpg").string(), 0.5), Error);
    // A refused step must not leave a partial output behind. Both output paths are shared by all
    // the lists, so a file left by one of them would make the later rounds fail here too.
    EXPECT_FALSE(fs::exists(proxy));
    EXPECT_FALSE(fs::exists(audio));
    EXPECT_EQ(watch.opens(), 0);
  }
}

// Every container and sound format users bring is still read: in this process, by FFprobe and by
// FFmpeg.
TEST(Probes, everyMediaFormatUsersBringIsStillRead) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=0.5"};
  const std::vector<std::string> sound = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.5"};
  // The codecs are output options, placed after the inputs on the command line. The video flag
  // decides whether the picture source is added as an input and also which answers are expected
  // from the probes.
  struct Case {
    const char* name;
    std::vector<std::string> codecs;
    bool video;
  } cases[] = {
      {"clip.mp4", {"-c:v", "libx264", "-c:a", "aac"}, true},
      {"clip.mov", {"-c:v", "libx264", "-c:a", "aac"}, true},
      {"clip.mkv", {"-c:v", "libx264", "-c:a", "aac"}, true},
      {"clip.webm", {"-c:v", "libvpx", "-c:a", "libopus"}, true},
      {"clip.avi", {"-c:v", "mpeg4", "-c:a", "libmp3lame"}, true},
      {"clip.flv", {"-c:v", "flv", "-c:a", "libmp3lame", "-ar", "44100"}, true},
      {"clip.ts", {"-c:v", "libx264", "-c:a", "aac"}, true},
      {"clip.mpg", {"-c:v", "mpeg2video", "-c:a", "mp2"}, true},
      {"clip.wmv", {"-c:v", "wmv2", "-c:a", "wmav2"}, true},
      {"clip.ogv", {"-c:v", "libtheora", "-c:a", "libvorbis"}, true},
      {"voice.wav", {"-c:a", "pcm_s16le"}, false},
      {"voice.mp3", {"-c:a", "libmp3lame"}, false},
      {"voice.m4a", {"-c:a", "aac"}, false},
      {"voice.aac", {"-c:a", "aac"}, false},
      {"voice.flac", {"-c:a", "flac"}, false},
      {"voice.ogg", {"-c:a", "libvorbis"}, false},
      {"voice.opus", {"-c:a", "libopus"}, false},
      {"voice.webm", {"-c:a", "libopus"}, false},
      {"voice.aiff", {"-c:a", "pcm_s16be"}, false},
      {"voice.wma", {"-c:a", "wmav2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    // FFmpeg applies options to the next file named after them, so the inputs must come first,
    // then the codecs, then the output path. Putting the codecs before an -i would make them
    // decoder choices for that input.
    if (c.video) argv.insert(argv.end(), picture.begin(), picture.end());
    argv.insert(argv.end(), sound.begin(), sound.end());
    argv.insert(argv.end(), c.codecs.begin(), c.codecs.end());
    argv.insert(argv.end(), {"-y", path});
    media::runTool(argv);

    // This variable hides the namespace alias of the same name for the rest of the loop body. The
    // later media::readWav still compiles because a name before :: is looked up among namespaces
    // and types only, never variables.
    auto media = probeMediaInProcess(path);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->first("video") != nullptr, c.video);
    CombinedRun probe =
        w.runFFprobe({"-v", "error", "-show_entries", "format=format_name", "-of", "default=nw=1:nk=1", path});
    EXPECT_TRUE(probe.ok()) << probe.output;
    // FFprobe ends its line with a newline, hence the trim. What remains must equal the in-process
    // name in full, including the comma-separated list that some containers report, such as
    // "matroska,webm".
    EXPECT_EQ(trimASCIISpace(probe.output), media->formatName);
    if (c.video) EXPECT_NO_THROW(w.ValidateVideoStream(path));
    EXPECT_NO_THROW(w.ValidateAudioStream(path));
    // The whole file name is kept and .wav added, giving voice.mp3.wav or voice.wav.wav. With the
    // extension replaced instead, voice.mp3 and voice.aac would share one output and voice.wav
    // would be extracted onto itself.
    const std::string wav = (dir / (std::string(c.name) + ".wav")).string();
    EXPECT_NO_THROW(w.ExtractAudio(path, wav));
    // The wide tolerance, a fifth of the length, leaves room for lossy codecs, which work in whole
    // packets and can add padding at the ends of so short a sound.
    EXPECT_NEAR(media::readWav(wav).seconds(), 0.5, 0.1);
  }
}

TEST(Probes, rotatedPictureReportsDisplayedSize) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  auto clip = media::makeColourClip(dir / "clip.mp4", 0.5, false);
  for (const char* rotate : {"90", "270", "180"}) {
    fs::path rotated = dir / (std::string("rot") + rotate + ".mp4");
    // Copying the stream leaves the coded picture at 320x240 and changes only the rotation stored
    // beside it, so any swap of width and height must come from reading that rotation.
    media::runTool({"ffmpeg", "-v", "error", "-i", clip.string(), "-c", "copy", "-metadata:s:v:0",
                    std::string("rotate=") + rotate, "-y", rotated.string()});
    // A quarter turn either way swaps the sides, 320x240 becoming 240x320. A half turn keeps them,
    // so the reader cannot simply swap whenever a rotation is present.
    auto want = std::string(rotate) == "180" ? std::make_pair(320, 240) : std::make_pair(240, 320);
    EXPECT_EQ(w.GetVideoResolution(rotated.string()), want) << rotate;
  }
}

TEST(Probes, aDegenerateDisplayMatrixReadsAsNoRotation) {
  TempDir dir;
  auto clip = media::makeColourClip(dir / "clip.mp4", 0.5, false);
  const fs::path rotated = dir / "rot90.mp4";
  media::runTool({"ffmpeg", "-v", "error", "-i", clip.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", "-y",
                  rotated.string()});
  // Zero the track header's matrix (version 0: 40 bytes after the box name, nine 32-bit values).
  std::string bytes = tarvio::test::readFile(rotated);
  // The clip was made without sound, so its picture is the only track and the first match is the
  // right header. With a sound track as well, this search could land on the wrong one.
  const std::size_t tkhd = bytes.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  // The version is the byte right after the four-letter box name. Version 1 stores its times and
  // duration in 64 bits, which would push the matrix 12 bytes further on and make the fixed offset
  // below wrong.
  ASSERT_EQ(bytes[tkhd + 4], 0) << "expected a version 0 track header";
  // Four bytes skip the name and 40 more lead to the matrix, which takes 9 * 4 = 36 bytes. They
  // are overwritten in place, so the file keeps its size and the positions stored elsewhere in it
  // stay valid.
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(tkhd + 4 + 40), 36, '\0');
  const fs::path broken = dir / "degenerate.mp4";
  tarvio::test::writeFile(broken, bytes);

  auto got = probeMediaInProcess(broken.string());
  ASSERT_TRUE(got);
  const ProbedStream* video = got->first("video");
  ASSERT_TRUE(video);
  // The side data must still be reported. This shows that the zero angle below comes from reading
  // a matrix that has no direction, not from finding no matrix.
  EXPECT_TRUE(video->hasSideData);
  EXPECT_EQ(video->sideDataRotation, 0);
  // With no rotation the coded size is returned unswapped. The undamaged rot90.mp4 would give
  // 240x320.
  EXPECT_EQ(NewFFmpegWrapper().GetVideoResolution(broken.string()), std::make_pair(320, 240));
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
  // The message has to carry what both attempts said, FFprobe's N/A and FFmpeg's own duration
  // line, so that a failure can be traced to either.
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
  // FFprobe ran without error here, so the message quotes its JSON reply, which starts with a
  // brace, where the junk file above gave an exit status. The frame rate check below likewise
  // quotes the empty value it received.
  EXPECT_EQ(noStream.rfind("could not parse video resolution: {", 0), 0u) << noStream;
  EXPECT_EQ(test::errorOf<Error>([&] { w.GetVideoFrameRate(wav); }), "could not parse video frame rate \"\"");
}

TEST(Probes, durationsFallBackToFFmpegWhenFFprobeIsMissing) {
  // The order matters in this test: the clips are made and the real FFmpeg is located while PATH
  // is still intact, and only then is PATH pointed at the folder that holds nothing but the link.
  TempDir dir, bin;
  auto clip = media::makeColourClip(dir / "clip.mp4", 1.0).string();
  auto wav = media::makeToneWav(dir / "tone.wav", 0.75).string();
  // FFmpeg alone in its folder and an empty search path: FFprobe cannot start.
  fs::create_symlink(NewFFmpegWrapper().ffmpegPath(), bin / "ffmpeg");
  const char* old = std::getenv("PATH");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // once the variable changes. A PATH that was not set is put back as an empty one.
  std::string saved = old ? old : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  FFmpegWrapper w((bin / "ffmpeg").string());
  // With no FFprobe beside FFmpeg and none on the search path, the resolver falls back to the bare
  // name. Starting that fails, which is what sends both duration calls below to FFmpeg.
  EXPECT_EQ(w.resolveFFprobePath(), "ffprobe");
  double video = w.GetVideoDuration(clip);
  double audio = w.GetAudioDuration(wav);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_NEAR(video, 1.0, kFrame);
  // FFmpeg prints durations in hundredths of a second, so 0.01 is as close as this route can be
  // held to, against 0.001 when FFprobe answers.
  EXPECT_NEAR(audio, 0.75, 0.01);
}

// The in-process reading of WAV headers must give exactly what FFprobe prints, for every PCM
// shape FFmpeg writes (plain, extensible, with a tag list) and lengths that do not end on a
// microsecond; files it does not settle must still get FFprobe's answer.
TEST(Probes, wavHeaderDurationsMatchFFprobe) {
  TempDir dir;
  auto w = NewFFmpegWrapper();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // True when readWavDuration must settle the file by itself, false when it must return nothing.
    // The two false cases are compressed formats, A-law and ADPCM, and not plain PCM.
    bool readInProcess;
  };
  const std::vector<Case> cases = {
      {"s16_mono_8k", {"-f", "lavfi", "-i", "sine=r=8000:d=1.2345678", "-c:a", "pcm_s16le"}, true},
      {"s16_stereo_44k", {"-f", "lavfi", "-i", "sine=r=44100:d=0.3333", "-ac", "2", "-c:a", "pcm_s16le"}, true},
      {"s24_tagged",
       {"-f", "lavfi", "-i", "sine=r=22050:d=0.77", "-metadata", "title=line", "-c:a", "pcm_s24le"},
       true},
      {"f32_6ch", {"-f", "lavfi", "-i", "sine=r=48000:d=0.51", "-ac", "6", "-c:a", "pcm_f32le"}, true},
      {"u8_11k", {"-f", "lavfi", "-i", "sine=r=11025:d=0.9", "-c:a", "pcm_u8"}, true},
      {"s32_16k", {"-f", "lavfi", "-i", "sine=r=16000:d=2.0001", "-c:a", "pcm_s32le"}, true},
      {"alaw", {"-f", "lavfi", "-i", "sine=r=8000:d=0.7", "-c:a", "pcm_alaw"}, false},
      {"adpcm", {"-f", "lavfi", "-i", "sine=r=22050:d=0.7", "-c:a", "adpcm_ms"}, false},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / (std::string(c.name) + ".wav");
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"-y", file.string()});
    media::runTool(argv);
    const double probed = media::formatDuration(media::probeMedia(file));
    const std::optional<double> header = readWavDuration(file.string());
    EXPECT_EQ(header.has_value(), c.readInProcess) << c.name;
    // The comparison is exact on purpose, so the header reader has to round as FFprobe does. At
    // 44100 Hz one sample lasts 22.675... microseconds, so most lengths do not fit six decimals
    // and a plain division would differ in the last digits.
    if (header) EXPECT_EQ(*header, probed) << c.name;
    // Callers must get the same number by either route, so this holds for the files read in
    // process and for those left to FFprobe.
    EXPECT_EQ(w.GetAudioDuration(file.string()), probed) << c.name;
  }

  // A data chunk that claims more than the file holds (a copy cut short) is left to FFprobe.
  const fs::path whole = dir / "s16_mono_8k.wav";
  const fs::path cut = dir / "cut.wav";
  fs::copy_file(whole, cut);
  // Cutting 1000 bytes removes 500 samples of 16-bit mono, 62.5 ms at 8000 Hz, while the header
  // still states the old size. Trusting the header would report that missing time as present.
  fs::resize_file(cut, fs::file_size(whole) - 1000);
  EXPECT_FALSE(readWavDuration(cut.string()).has_value());
  EXPECT_EQ(w.GetAudioDuration(cut.string()), media::formatDuration(media::probeMedia(cut)));
}

// What the in-process probe reads must be what FFprobe prints, field for field, on every kind of
// file the system probes: clips with and without sound, odd frame rates, a turned picture,
// containers that keep durations per stream or only per file, sound-only files.
TEST(Probes, inProcessProbeMatchesFFprobe) {
  TempDir dir;
  std::vector<fs::path> files = {
      media::makeColourClip(dir / "clip.mp4"),
      media::makeColourClip(dir / "ntsc.mp4", 1.0, false, "640x360", "30000/1001"),
      media::makeToneWav(dir / "tone.wav", 0.7),
  };
  // Runs FFmpeg with the given arguments and adds the result to the list compared below. A new
  // kind of file needs only one more call, provided it comes before the loop.
  auto make = [&](const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-y", (dir / name).string()});
    media::runTool(argv);
    files.push_back(dir / name);
  };
  // files[0] must stay the default clip, because three of these files are copies of its streams.
  // Its path is passed as a new string, so the list may grow inside make without harm.
  make("rot90.mp4", {"-i", files[0].string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  make("clip.mkv", {"-i", files[0].string(), "-c", "copy"});
  // The settings move fields away from their usual values: samples that are not square give an
  // aspect ratio other than 1:1, and the timescale of 90000 shows up in the time base.
  make("slice.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=0.8", "-vf", "setsar=4/3", "-c:v", "libx264",
                     "-video_track_timescale", "90000"});
  make("voice.m4a", {"-f", "lavfi", "-i", "sine=d=0.9", "-c:a", "aac"});
  make("clip.ts", {"-i", files[0].string(), "-c", "copy"});

  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const nlohmann::json want = media::probeMedia(file);
    auto got = probeMediaInProcess(file.string());
    // A fatal check, since the result is dereferenced right after it. The check of the stream
    // counts below is fatal for the same reason: the loop indexes both lists with one counter.
    ASSERT_TRUE(got);
    // Brings FFprobe's JSON to the form the probe uses: strings as they are, numbers as their
    // text, and an absent key as an empty string. The probe must therefore leave a field empty
    // when FFprobe prints nothing for it.
    auto text = [](const nlohmann::json& obj, const char* key) {
      auto it = obj.find(key);
      if (it == obj.end()) return std::string();
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    EXPECT_EQ(got->duration, text(want["format"], "duration"));
    ASSERT_EQ(got->streams.size(), want["streams"].size());
    for (std::size_t i = 0; i < got->streams.size(); ++i) {
      const ProbedStream& s = got->streams[i];
      const nlohmann::json& w = want["streams"][i];
      EXPECT_EQ(s.codecType, text(w, "codec_type"));
      EXPECT_EQ(s.codecName, text(w, "codec_name"));
      EXPECT_EQ(s.frameRate, text(w, "r_frame_rate"));
      EXPECT_EQ(s.averageFrameRate, text(w, "avg_frame_rate"));
      EXPECT_EQ(s.timeBase, text(w, "time_base"));
      EXPECT_EQ(s.startTime, text(w, "start_time"));
      EXPECT_EQ(s.duration, text(w, "duration"));
      EXPECT_EQ(s.frames, text(w, "nb_frames"));
      // The tags are tested for first because the JSON here is const, and indexing a const object
      // by a key it lacks is undefined behaviour in this library.
      EXPECT_EQ(s.rotateTag, w.contains("tags") ? text(w["tags"], "rotate") : "");
      EXPECT_EQ(s.hasSideData, w.contains("side_data_list"));
      if (s.hasSideData) {
        // Only the first side data entry is compared. An entry without a rotation is expected to
        // read as 0, the probe's value for "not turned".
        EXPECT_EQ(std::to_string(s.sideDataRotation),
                  text(w["side_data_list"][0], "rotation").empty() ? "0" : text(w["side_data_list"][0], "rotation"));
      }
      if (s.codecType == "video") {
        EXPECT_EQ(s.width, w.value("width", 0));
        EXPECT_EQ(s.height, w.value("height", 0));
        EXPECT_EQ(s.pixelFormat, text(w, "pix_fmt"));
        EXPECT_EQ(s.sampleAspectRatio, text(w, "sample_aspect_ratio"));
      }
    }
  }
  // Files that cannot be read give a null result and no exception, whether they are missing or
  // hold no media, so callers have to test the pointer before using it.
  EXPECT_FALSE(probeMediaInProcess((dir / "missing.mp4").string()));
  tarvio::test::writeFile(dir / "junk.mp4", "not a video");
  EXPECT_FALSE(probeMediaInProcess((dir / "junk.mp4").string()));
}
