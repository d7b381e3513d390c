// The progress runner against a stand-in program that prints a scripted -progress feed.
#include <gtest/gtest.h>

#include <chrono>

#include "media/ffmpeg_wrapper.h"
#include "media/media_probe.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::TempDir;

namespace {

// A program that prints `feed` on standard output, `err` on standard error and exits with `status`.
FFmpegWrapper scripted(const TempDir& dir, const std::string& feed, const std::string& err, int status,
                       const std::string& extra = "") {
  fs::path script = dir / "ffmpeg";
  // The feed and the error text become printf formats inside single quotes, so neither may hold a
  // quote or a stray percent sign. The extra lines run after both outputs and before the exit, so
  // they have to end with a newline.
  tarvio::test::writeFile(script, "#!/bin/sh\nprintf '" + feed + "'\nprintf '" + err + "' >&2\n" + extra + "exit " +
                                      std::to_string(status) + "\n");
  fs::permissions(script, fs::perms(0755));
  return FFmpegWrapper(script.string());
}

// The doubled backslashes leave the newline escapes for the shell's printf to expand. Against a
// total of 10 seconds, 5000000 microseconds give 50, 5400000 with blanks around it gives 54,
// 5999999 is cut down to 59, 120000000 is held at 99 and -3 becomes 0. The N/A and empty values
// give no report.
const std::string kFeed =
    "frame=0\\nout_time_us=N/A\\nout_time_ms=N/A\\nout_time_us=\\nout_time=00:00:00.000000\\n"
    "out_time_ms=5000000\\nout_time_us=5000000\\nout_time_us= 5400000 \\nout_time_us=5999999\\n"
    "out_time_us=120000000\\nout_time_us=-3\\nprogress=end\\n";

}  // namespace

TEST(ProgressRunner, reportsEachWholePercentOnceThen100) {
  TempDir dir;
  auto w = scripted(dir, kFeed, "", 0);
  std::vector<double> seen;
  w.runWithProgress(
      {}, [&](double p) { seen.push_back(p); }, 10);
  EXPECT_EQ(seen, (std::vector<double>{50, 54, 59, 99, 0, 100}));
}

// The feed says progress=end here too, so the closing 100 has to depend on the exit status and not
// on the feed.
TEST(ProgressRunner, failureCarriesExitStatusAndStderrWithout100) {
  TempDir dir;
  auto w = scripted(dir, kFeed, "first error line\\nsecond\\n", 3);
  std::vector<double> seen;
  try {
    w.runWithProgress(
        {"-i", "x"}, [&](double p) { seen.push_back(p); }, 10);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "exit status 3, output: first error line\nsecond\n");
  }
  EXPECT_EQ(seen, (std::vector<double>{50, 54, 59, 99, 0}));
}

// Without a total no percentage can be worked out, so the only report is the closing 100 of a
// successful run.
TEST(ProgressRunner, noTotalOrNoCallback) {
  TempDir dir;
  auto w = scripted(dir, kFeed, "", 0);
  std::vector<double> seen;
  w.runWithProgress(
      {}, [&](double p) { seen.push_back(p); }, 0);
  EXPECT_EQ(seen, (std::vector<double>{100}));
  EXPECT_NO_THROW(w.runWithProgress({}, nullptr, 10));
}

TEST(ProgressRunner, overlongFeedLineKillsTheRun) {
  TempDir dir;
  // The script outlives the test's own bound: a run that was not killed never returns.
  auto w = scripted(dir, "", "", 0, "head -c 70000 /dev/zero | tr '\\0' x\necho\nsleep 600\n");
  std::vector<double> seen;
  try {
    w.runWithProgress(
        {}, [&](double p) { seen.push_back(p); }, 10);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "bufio.Scanner: token too long");
  }
  EXPECT_TRUE(seen.empty());
}

TEST(ProgressRunner, callbackFailureStopsTheRun) {
  TempDir dir;
  // 1000000 microseconds of 10 seconds are 10 percent, so the callback runs and throws while the
  // script is still asleep.
  auto w = scripted(dir, "out_time_us=1000000\\n", "", 0, "sleep 600\n");  // only the kill ends it in time
  EXPECT_THROW(w.runWithProgress(
                   {}, [](double) { throw std::runtime_error("stop"); }, 10),
               std::runtime_error);
}

// The arguments reach FFmpeg and FFprobe as given, through every runner, with each input confined
// to the readers of real media.
TEST(ProgressRunner, argumentsReachTheProgram) {
  TempDir dir;
  // The shell repeats the format for each argument, so the bars show where one ends even when it
  // holds blanks or quotes. Each run overwrites args.
  auto w = scripted(dir, "", "", 0, "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n");
  const std::string confined = std::string("-format_whitelist|") + kMediaDemuxers + "|";
  w.runWithProgress({"-i", "a b", "it's", "-y"}, nullptr, 0);
  EXPECT_EQ(tarvio::test::readFile(dir / "args"), confined + "-i|a b|it's|-y|");
  EXPECT_TRUE(w.runCombined(w.ffmpegPath(), {"-ss", "1", "-i", "x.mp4", "out.wav"}).ok());
  // The whitelist is an input option, so it has to stand before the -i it applies to; here it goes
  // between the seek and that -i.
  EXPECT_EQ(tarvio::test::readFile(dir / "args"), "-ss|1|" + confined + "-i|x.mp4|out.wav|");

  fs::copy_file(dir / "ffmpeg", dir / "ffprobe");
  fs::permissions(dir / "ffprobe", fs::perms(0755));
  // The copy beside ffmpeg has to be the one found, since only it writes the args file read below.
  ASSERT_EQ(w.resolveFFprobePath(), (dir / "ffprobe").string());
  EXPECT_TRUE(w.runStdout(w.resolveFFprobePath(), {"-v", "error", "x.mp4"}, Context()).ok());
  EXPECT_EQ(tarvio::test::readFile(dir / "args"), confined + "-v|error|x.mp4|");
}
