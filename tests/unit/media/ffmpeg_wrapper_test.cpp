// Location of FFmpeg and FFprobe, the thread budget and the exact command lines of the wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "media/export_encoding.h"
#include "media/ffmpeg_wrapper.h"
#include "media/media_probe.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::TempDir;
using tarvio::test::writeFile;

namespace {

// Sets PATH for one test and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // The value is copied before PATH is set, because the pointer from getenv may no longer hold
    // the old text afterwards.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT or an
  // exception, and lets a block inside a test limit the change.
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Creates the missing parent folders as well, so a test can name a deep path directly. The file is
// a small script with the execute bits set, so it passes for a program.
void makeExecutable(const fs::path& p) {
  fs::create_directories(p.parent_path());
  writeFile(p, "#!/bin/sh\nexit 0\n");
  fs::permissions(p, fs::perms(0755));
}

// True when run appears in args as one unbroken sequence. This ties an option to its value and to
// its neighbours, which looking for single words would not.
bool contains(const std::vector<std::string>& args, const std::vector<std::string>& run) {
  return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
}

}  // namespace

// All five places under the first base come before any place under the second, so the order of the
// bases outweighs the order within a base.
TEST(FFmpegLocation, candidateOrderPerBase) {
  auto c = ffmpegCandidatesUnder({"/app", "/work"});
  std::vector<std::string> want = {
      "/app/dlenv/ffmpeg/bin/ffmpeg",
      "/app/dlenv/video_translator_env/ffmpeg/bin/ffmpeg",
      "/app/dlenv/video_translator_env/ffmpeg/ffmpeg",
      "/app/ffmpeg/bin/ffmpeg",
      "/app/ffmpeg",
      "/work/dlenv/ffmpeg/bin/ffmpeg",
      "/work/dlenv/video_translator_env/ffmpeg/bin/ffmpeg",
      "/work/dlenv/video_translator_env/ffmpeg/ffmpeg",
      "/work/ffmpeg/bin/ffmpeg",
      "/work/ffmpeg",
  };
  EXPECT_EQ(c, want);
  // The same folder as program folder and working folder, or an empty base, is listed once.
  EXPECT_EQ(ffmpegCandidatesUnder({"/app", "", "/app"}).size(), 5u);
}

TEST(FFmpegLocation, programFolderWinsOverWorkingFolder) {
  TempDir exe, work, empty;
  // PATH points to an empty folder, so an ffmpeg installed on the machine cannot be found by
  // mistake.
  ScopedPath path(empty.path().string());
  makeExecutable(exe / "ffmpeg/bin/ffmpeg");
  makeExecutable(work / "dlenv/ffmpeg/bin/ffmpeg");
  // The program folder has only the fourth of its five places filled and the working folder its
  // first, yet the program folder wins.
  EXPECT_EQ(locateFFmpeg(ffmpegCandidatesUnder({exe.path().string(), work.path().string()})),
            (exe / "ffmpeg/bin/ffmpeg").string());
  // Within one folder the runtime folder comes first.
  makeExecutable(exe / "dlenv/video_translator_env/ffmpeg/ffmpeg");
  // The new file is in the third place of the same folder and so comes before the fourth one found
  // above.
  EXPECT_EQ(locateFFmpeg(ffmpegCandidatesUnder({exe.path().string(), work.path().string()})),
            (exe / "dlenv/video_translator_env/ffmpeg/ffmpeg").string());
}

TEST(FFmpegLocation, searchPathThenBareName) {
  TempDir base, bin, empty;
  // A folder named "ffmpeg" (without bin/ffmpeg inside) is not the program.
  fs::create_directories(base / "ffmpeg/lib");
  // One of the candidates is the path base/ffmpeg itself, which exists here as a folder. A test
  // for mere existence would return it.
  auto candidates = ffmpegCandidatesUnder({base.path().string()});
  {
    ScopedPath path(empty.path().string());
    // Nothing was found, so the bare name is returned and not an error; the failure comes when the
    // program is first run.
    EXPECT_EQ(locateFFmpeg(candidates), "ffmpeg");
  }
  makeExecutable(bin / "ffmpeg");
  ScopedPath path(bin.path().string());
  // A hit on PATH is returned as a full path, not as the bare name.
  EXPECT_EQ(locateFFmpeg(candidates), (bin / "ffmpeg").string());
}

TEST(FFmpegLocation, newWrapperUsesWorkingFolder) {
  TempDir work;
  makeExecutable(work / "dlenv/ffmpeg/bin/ffmpeg");
  fs::path old = fs::current_path();
  // The working folder belongs to the whole process, so it is changed just for the construction
  // and put back before the check, which may fail.
  fs::current_path(work.path());
  FFmpegWrapper w = NewFFmpegWrapper();
  fs::current_path(old);
  // The check runs after the folder was changed back, so the wrapper must have stored an absolute
  // path. The expected path is made canonical because the temporary folder may be reached through
  // a symbolic link, which the current path resolves.
  EXPECT_EQ(w.ffmpegPath(), (fs::canonical(work.path()) / "dlenv/ffmpeg/bin/ffmpeg").string());
}

// The same wrapper is asked after each new file and its answer changes each time, so the probe is
// looked up on every call and not remembered from the first.
TEST(FFmpegLocation, ffprobeBesideThenSearchPathThenBareName) {
  TempDir dir, bin, empty;
  makeExecutable(dir / "ffmpeg");
  FFmpegWrapper w((dir / "ffmpeg").string());
  {
    ScopedPath path(empty.path().string());
    EXPECT_EQ(w.resolveFFprobePath(), "ffprobe");
  }
  makeExecutable(bin / "ffprobe");
  {
    ScopedPath path(bin.path().string());
    EXPECT_EQ(w.resolveFFprobePath(), (bin / "ffprobe").string());
    makeExecutable(dir / "ffprobe");
    // The probe beside ffmpeg wins although PATH still offers another one.
    EXPECT_EQ(w.resolveFFprobePath(), (dir / "ffprobe").string());
  }
  // Only the first "ffmpeg" of the file name changes.
  makeExecutable(dir / "ffprobe-ffmpeg");
  // With every match replaced the name would be ffprobe-ffprobe, which does not exist here.
  EXPECT_EQ(FFmpegWrapper((dir / "ffmpeg-ffmpeg").string()).resolveFFprobePath(), (dir / "ffprobe-ffmpeg").string());
}

TEST(FFmpegLocation, missingFFmpegFailsOnFirstRun) {
  TempDir work, empty;
  ScopedPath path(empty.path().string());
  // With no candidate and an empty PATH the locator gives the bare name, so building the wrapper
  // succeeds and only a run can fail.
  FFmpegWrapper w(locateFFmpeg(ffmpegCandidatesUnder({work.path().string()})));
  ASSERT_EQ(w.ffmpegPath(), "ffmpeg");
  try {
    w.ExtractAudio((work / "in.mp4").string(), (work / "out.wav").string());
    FAIL() << "no error";
  } catch (const Error& e) {
    // The wording is that of Go's exec package and is compared in full. The input file does not
    // exist either, but the missing program is reported first.
    EXPECT_STREQ(e.what(), "failed to extract audio: exec: \"ffmpeg\": executable file not found in $PATH");
  }
  try {
    w.ChangeAudioSpeed("in.wav", "out.wav", 2);
    FAIL() << "no error";
  } catch (const Error& e) {
    // This message also carries the program's output, which is empty because nothing was started,
    // so the text ends right after the colon and space.
    EXPECT_STREQ(e.what(),
                 "failed to change audio speed: exec: \"ffmpeg\": executable file not found in $PATH, output: ");
  }
  // The probe for a sound stream answers false when it cannot run and does not throw.
  EXPECT_FALSE(w.probeHasAudioStream("in.mp4"));
}

// The first number is half the cores, kept between 1 and 16, the second a quarter of them, kept
// between 1 and 4. Twelve cores give 6 and 3; 128 cores stop at 16 and 4; 0 cores still give one
// thread each.
TEST(ThreadBudget, table) {
  struct Case {
    int n;
    const char* t;
    const char* f;
  } cases[] = {{1, "1", "1"},  {2, "1", "1"},  {3, "1", "1"},   {4, "2", "1"},    {8, "4", "2"},
               {12, "6", "3"}, {16, "8", "4"}, {32, "16", "4"}, {128, "16", "4"}, {0, "1", "1"}};
  for (const auto& c : cases) {
    auto [t, f] = exportEncodingThreadLimitsFor(c.n);
    EXPECT_EQ(t, c.t) << c.n;
    EXPECT_EQ(f, c.f) << c.n;
  }
}

TEST(ParseDuration, forms) {
  EXPECT_DOUBLE_EQ(parseDuration("00:01:02.50"), 62.5);
  EXPECT_DOUBLE_EQ(parseDuration("00:00:05.04"), 5.04);
  // A field that is not a number counts as 0, so this is one hour and 3 seconds, or 3603.
  EXPECT_DOUBLE_EQ(parseDuration("01:xx:03"), 3603);
  // Only exactly three fields separated by colons are accepted, so two or four of them are
  // refused.
  for (const char* bad : {"1:02", "N/A", "", "1:2:3:4"}) {
    try {
      parseDuration(bad);
      FAIL() << bad;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid time format");
    }
  }
}

// The speed is divided by 2 while it is above 2, or by 0.5 while it is below 0.5, and the rest
// becomes the last stage with four decimals. So 5 gives 2, 2 and 1.25, and 0.2 gives 0.5, 0.5 and
// 0.8. Exactly 2 is not split, which is why 4 ends in 2.0000.
TEST(TempoChain, everyStageWithinRange) {
  struct Case {
    double speed;
    const char* chain;
  } cases[] = {
      {3, "atempo=2.0,atempo=1.5000"},
      {5, "atempo=2.0,atempo=2.0,atempo=1.2500"},
      {4, "atempo=2.0,atempo=2.0000"},
      {2, "atempo=2.0000"},
      {0.25, "atempo=0.5,atempo=0.5000"},
      {0.2, "atempo=0.5,atempo=0.5,atempo=0.8000"},
      {1, "atempo=1.0000"},
      {0.3, "atempo=0.5,atempo=0.6000"},
      {150, "atempo=2.0,atempo=2.0,atempo=2.0,atempo=2.0,atempo=2.0,atempo=2.0,atempo=2.0,atempo=1.1719"},
  };
  for (const auto& c : cases) EXPECT_EQ(atempoChain(c.speed), c.chain) << c.speed;
}

TEST(MixArgs, batchInputsAndGraph) {
  // The numbers after the path are the place on the timeline, the offset in the file, the length
  // on the timeline and the speed. A length of 0 means the file is read to its end, so no -t is
  // written.
  std::vector<AudioClipInfo> two = {{"a.wav", 0, 0, 0, 1}, {"b.wav", 1.5, 0, 0, 1}};
  // A clip at 1.5 s is delayed by 1500 ms, given once for each of two channels. With normalize=0
  // the mixer does not lower the clips according to their number.
  EXPECT_EQ(mixBatchFilterGraph(two),
            "[0:a]volume=2.0[a0];[1:a]adelay=1500|1500,volume=2.0[a1];[a0][a1]amix=inputs=2:duration=longest:"
            "normalize=0");
  EXPECT_EQ(mixBatchInputArgs(two), (std::vector<std::string>{"-i", "a.wav", "-i", "b.wav"}));

  std::vector<AudioClipInfo> clips = {
      {"x.wav", 1.2345, 0.5, 2, 3},  // scaled span, tempo chain, delay
      {"y.wav", 0.0009, 0, 1, 0},    // speed 0 counts as 1; too small a delay
      {"z.wav", 2, 0, 1, -1},
  };
  // The span is counted in source time: 2 s on the timeline at speed 3 take 6 s of the file.
  // Speeds of 0 and -1 count as 1, so those clips read just their 1 s.
  EXPECT_EQ(mixBatchInputArgs(clips), (std::vector<std::string>{"-ss", "0.500", "-t", "6.000", "-i", "x.wav", "-t",
                                                                "1.000", "-i", "y.wav", "-t", "1.000", "-i", "z.wav"}));
  // Delays are cut to whole milliseconds, not rounded: 1.2345 s gives 1234, and 0.0009 s gives 0,
  // for which the delay filter is left out.
  EXPECT_EQ(mixBatchFilterGraph(clips),
            "[0:a]atempo=2.0,atempo=1.5000,adelay=1234|1234,volume=2.0[a0];[1:a]volume=2.0[a1];"
            "[2:a]adelay=2000|2000,volume=2.0[a2];[a0][a1][a2]amix=inputs=3:duration=longest:normalize=0");
}

TEST(TrimArgs, speedSoundAndOffset) {
  // The limits depend on the machine the test runs on, so they are asked for and not written as
  // fixed numbers.
  auto [t, f] = exportEncodingThreadLimits();
  // The offset of half a millisecond is too small to seek to, so the input follows the thread
  // options directly, without -ss.
  auto a = trimVideoClipArgs("in.mp4", "out.mp4", 0.0005, 2, 2, true);
  std::vector<std::string> head = {
      "-filter_threads", f, "-filter_complex_threads", f, "-threads", t, "-i", "in.mp4", "-t", "2.000"};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), a.begin()));
  // Picture and sound change speed together: at speed 2 the timestamps are multiplied by 0.5 while
  // the sound runs through a tempo of 2.
  EXPECT_TRUE(contains(
      a, {"-filter_complex", "[0:v]setpts=0.5000*PTS[v];[0:a]atempo=2.0000[a]", "-map", "[v]", "-map", "[a]"}));
  std::vector<std::string> tail = {"-c:v", "libx264",   "-preset", "fast",     "-crf",      "16",    "-threads", t,
                                   "-y",   "-progress", "pipe:1",  "-nostats", "-loglevel", "error", "out.mp4"};
  // Compared from the back, so the output path must be the very last argument, after all options.
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), a.rbegin()));

  auto slow = trimVideoClipArgs("in.mp4", "out.mp4", 1.25, 1, 0.3, true);
  EXPECT_TRUE(contains(slow, {"-ss", "1.250", "-i", "in.mp4"}));
  // The timestamps are multiplied by 1 / 0.3 = 3.3333, but the tempo 0.3 is below 0.5 and needs
  // two stages, 0.5 and 0.6.
  EXPECT_TRUE(contains(slow, {"-filter_complex", "[0:v]setpts=3.3333*PTS[v];[0:a]atempo=0.5,atempo=0.6000[a]"}));
  // Without sound one plain video filter is enough, and -an drops any sound the source has.
  EXPECT_TRUE(contains(trimVideoClipArgs("i", "o", 0, 1, 0.5, false), {"-vf", "setpts=2.0000*PTS", "-an"}));
  // At normal speed no filter is written, and the sound is only encoded again.
  EXPECT_TRUE(contains(trimVideoClipArgs("i", "o", 0, 1, 1, true), {"-t", "1.000", "-c:a", "aac", "-c:v"}));
  EXPECT_TRUE(contains(trimVideoClipArgs("i", "o", 0, 1, 1, false), {"-t", "1.000", "-an", "-c:v"}));
}

// Default options and no plan: the encoder, quality and sound settings expected below are what is
// used when the caller chooses nothing. A total of 0 writes no -t.
TEST(ExportArgs, withoutPlan) {
  auto [t, f] = exportEncodingThreadLimits();
  FinalEncodeOptions opts;
  auto a = exportVideoArgs("v.mp4", "a.wav", "", "out.mp4", opts, 0, std::nullopt, false, std::nullopt);
  std::vector<std::string> want = {"-filter_threads",
                                   f,
                                   "-filter_complex_threads",
                                   f,
                                   "-threads",
                                   t,
                                   "-i",
                                   "v.mp4",
                                   "-i",
                                   "a.wav",
                                   "-c:v",
                                   "libx264",
                                   "-threads",
                                   t,
                                   "-preset",
                                   "fast",
                                   "-crf",
                                   "18",
                                   "-c:a",
                                   "aac",
                                   "-b:a",
                                   "192k",
                                   "-map",
                                   "0:v:0",
                                   "-map",
                                   "1:a:0",
                                   "-y",
                                   "-progress",
                                   "pipe:1",
                                   "-nostats",
                                   "-loglevel",
                                   "error",
                                   "out.mp4"};
  EXPECT_EQ(a, want);

  opts.Quality = 23;
  opts.VideoCodec = "libvpx-vp9";
  opts.BurnSubtitle = true;
  auto b = exportVideoArgs("v.mp4", "", "/s/x.ass", "out.webm", opts, 12.5, std::nullopt, true, std::nullopt);
  // With no separate sound file the sound map points at the video input. The question mark makes
  // that stream optional, so a source without sound is not an error.
  EXPECT_TRUE(contains(b, {"-c:v", "libvpx-vp9", "-threads", t, "-an", "-t", "12.500000", "-crf", "23", "-vf",
                           "ass=filename=/s/x.ass", "-map", "0:v:0", "-map", "0:a:0?"}));
}

TEST(ExportArgs, withPlanAndConcatInput) {
  auto [t, f] = exportEncodingThreadLimits();
  exportConcatInput concat{"/tmp/list.ffconcat", 320, 240, "30000/1001"};
  // A plan replaces the codecs and the quality of the options. The options below ask for other
  // values, none of which may reach the command line.
  exportEncodingPlan plan{"libx265", 20, "libopus", 136000};
  FinalEncodeOptions opts{false, "ignored", "ignored", 30};
  auto a = exportVideoArgs("/tmp/list.ffconcat", "a.wav", "s.ass", "o.mp4", opts, 10, concat, true, plan);
  // The list holds absolute paths, which ffmpeg takes only with -safe 0. The frame rate comes from
  // the list input and is held constant. The sound is padded with silence without end, so
  // -shortest stops at the end of the picture and not of the sound, and -t still limits the whole.
  // Burning is off, so the subtitle path leaves no filter.
  std::vector<std::string> want = {"-filter_threads",
                                   f,
                                   "-filter_complex_threads",
                                   f,
                                   "-threads",
                                   t,
                                   "-f",
                                   "concat",
                                   "-safe",
                                   "0",
                                   "-auto_convert",
                                   "1",
                                   "-i",
                                   "/tmp/list.ffconcat",
                                   "-i",
                                   "a.wav",
                                   "-c:v",
                                   "libx265",
                                   "-threads",
                                   t,
                                   "-crf",
                                   "20",
                                   "-preset",
                                   "fast",
                                   "-x265-params",
                                   "pools=" + t + ":frame-threads=2:log-level=error",
                                   "-tag:v",
                                   "hvc1",
                                   "-r",
                                   "30000/1001",
                                   "-fps_mode",
                                   "cfr",
                                   "-shortest",
                                   "-af",
                                   "apad",
                                   "-t",
                                   "10.000000",
                                   "-c:a",
                                   "libopus",
                                   "-b:a",
                                   "136000",
                                   "-map",
                                   "0:v:0",
                                   "-map",
                                   "1:a:0",
                                   "-y",
                                   "-progress",
                                   "pipe:1",
                                   "-nostats",
                                   "-loglevel",
                                   "error",
                                   "o.mp4"};
  EXPECT_EQ(a, want);
}

// Only the video half of the plan is used, so the audio values do not appear. VP9 needs a bitrate
// of 0 for the quality value to work alone. A codec without settings of its own, such as mpeg4
// here, gets just the threads and the quality.
TEST(ExportEncodingArgs, perCodec) {
  auto t = exportEncodingThreadLimits().first;
  EXPECT_EQ(exportVideoEncodingArgs({"libx264", 18, "aac", 128000}),
            (std::vector<std::string>{"-c:v", "libx264", "-threads", t, "-crf", "18", "-preset", "fast"}));
  EXPECT_EQ(exportVideoEncodingArgs({"libvpx-vp9", 31, "libopus", 128000}),
            (std::vector<std::string>{"-c:v", "libvpx-vp9", "-threads", t, "-crf", "31", "-b:v", "0", "-deadline",
                                      "good", "-cpu-used", "3", "-row-mt", "1"}));
  EXPECT_EQ(exportVideoEncodingArgs({"mpeg4", 5, "aac", 1}),
            (std::vector<std::string>{"-c:v", "mpeg4", "-threads", t, "-crf", "5"}));
}

// The path is escaped first as an option value and then as part of a graph. A colon becomes \: and
// then \\: because the second step doubles the backslash. Spaces, brackets, commas and semicolons
// matter to the second step only and get one backslash.
TEST(ExportASSFilter, escapesForOptionAndGraph) {
  struct Case {
    const char* path;
    const char* filter;
  } cases[] = {
      {"/work/My Clip/subtitles.ass", R"(ass=filename=/work/My\ Clip/subtitles.ass)"},
      {"/a:b/s.ass", R"(ass=filename=/a\\:b/s.ass)"},
      {"/it's/s.ass", R"(ass=filename=/it\\\'s/s.ass)"},
      {"/x[1],y;z/s.ass", R"(ass=filename=/x\[1\]\,y\;z/s.ass)"},
      // A backslash is an ordinary file-name character here: kept, escaped at both levels.
      {R"(/back\slash/s.ass)", R"(ass=filename=/back\\\\slash/s.ass)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exportASSFilter(c.path), c.filter) << c.path;
}

TEST(ConcatList, absolutePathsAndQuotes) {
  TempDir dir;
  fs::path old = fs::current_path();
  // A relative path is made absolute from the working folder, so the test moves into a folder it
  // knows. ffmpeg would otherwise look for the entry beside the list file.
  fs::current_path(dir.path());
  std::string text = concatListText({"work/clip_0.mp4", "/abs/it's.mp4"});
  fs::current_path(old);
  // A quote cannot be escaped inside a quoted name, so the name is closed, an escaped quote is
  // written and the name is opened again.
  EXPECT_EQ(text,
            "file '" + (fs::canonical(dir.path()) / "work/clip_0.mp4").string() + "'\nfile '/abs/it'\\''s.mp4'\n");
}

// Every input is read with the readers of real media only; one whose reader the caller names (a
// list the application wrote, a lavfi source) keeps that reader besides; output options and an
// input already confined are left alone.
TEST(ConfinedInputs, everyInputGetsTheMediaReaders) {
  using Args = std::vector<std::string>;
  // Taken from the wrapper's own list, so the cases hold when a reader is added there.
  const std::string media = kMediaDemuxers;
  const std::string wl = "-format_whitelist";
  struct Case {
    const char* name;
    Args in, out;
  } cases[] = {
      {"one input",
       {"-i", "a.mp4", "-f", "image2", "-y", "o.jpg"},
       {wl, media, "-i", "a.mp4", "-f", "image2", "-y", "o.jpg"}},
      {"options before each input",
       {"-threads", "2", "-ss", "1.000", "-i", "a.mp4", "-t", "2", "-i", "b.wav", "-map", "0:v", "o.mp4"},
       {"-threads", "2", "-ss", "1.000", wl, media, "-i", "a.mp4", "-t", "2", wl, media, "-i", "b.wav", "-map", "0:v",
        "o.mp4"}},
      {"named readers",
       {"-f", "concat", "-safe", "0", "-i", "list.ffconcat", "-i", "mix.wav", "-f", "lavfi", "-i", "anullsrc", "o.mp4"},
       {"-f", "concat", "-safe", "0", wl, "concat," + media, "-i", "list.ffconcat", wl, media, "-i", "mix.wav", "-f",
        "lavfi", wl, "lavfi," + media, "-i", "anullsrc", "o.mp4"}},
      {"already confined",
       {"-format_whitelist", "wav", "-i", "a.wav", "o.wav"},
       {"-format_whitelist", "wav", "-i", "a.wav", "o.wav"}},
      {"no input", {"-version"}, {"-version"}},
  };
  // An -f counts for the input that follows it. In the first case it comes after the only input,
  // so image2 describes the output and is not added to the readers.
  for (const Case& c : cases) EXPECT_EQ(confineFFmpegInputs(c.in), c.out) << c.name;

  // Here the input is a bare path without -i to mark its place, so the list of readers goes in
  // front of all the arguments.
  EXPECT_EQ(confineFFprobeInput({"-v", "error", "-of", "json", "a.mp4"}),
            (Args{wl, media, "-v", "error", "-of", "json", "a.mp4"}));
  // A reader named by the caller is put before the media readers, as it is for ffmpeg, and the -f
  // itself stays.
  EXPECT_EQ(confineFFprobeInput({"-f", "mpegts", "a.ts"}), (Args{wl, "mpegts," + media, "-f", "mpegts", "a.ts"}));
}

TEST(PreviewVideoClip, jsonKeys) {
  // The ordered JSON type keeps the keys in the order they are written, which the text comparison
  // needs.
  nlohmann::ordered_json j = PreviewVideoClip{"/v.mp4", 1.5, 2, 3};
  EXPECT_EQ(j.dump(), R"({"sourcePath":"/v.mp4","sourceOffset":1.5,"sourceDuration":2.0,"timelineDuration":3.0})");
  auto back =
      nlohmann::json::parse(R"({"sourcePath":"/a.mp4","timelineDuration":4,"extra":1})").get<PreviewVideoClip>();
  EXPECT_EQ(back.SourcePath, "/a.mp4");
  // A missing key leaves the field at 0 and an unknown one is ignored, so neither stops the
  // reading.
  EXPECT_EQ(back.SourceOffset, 0);
  EXPECT_EQ(back.TimelineDuration, 4);
}
