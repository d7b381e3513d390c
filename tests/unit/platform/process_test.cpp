/*
 * Runs small real programs through runProcess and Process and checks what comes back: exit status
 * or signal, captured text, line callbacks, and the error thrown on cancellation or timeout.
 * runProcess starts a child and waits in one call; the tests that must look at a child while it
 * lives construct a Process and call wait() themselves. Tests that check for leftover processes
 * pass a pid out of the child, by file or by output line, and poll it afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
using namespace std::chrono_literals;

TEST(Process, ExitCodesAndCapture) {
  auto ok = runProcess(
      {.argv = {"sh", "-c", "echo out; echo err >&2; exit 0"}, .captureStdout = true, .captureStderr = true});
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.stdoutText, "out\n");
  EXPECT_EQ(ok.stderrText, "err\n");
  EXPECT_EQ(runProcess({.argv = {"sh", "-c", "exit 7"}}).exitCode, 7);
  // $$ is the shell's own pid, so the shell itself dies of the signal: exitCode is then -1 and the
  // cause is in termSignal.
  auto killed = runProcess({.argv = {"sh", "-c", "kill -TERM $$"}});
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_EQ(killed.termSignal, SIGTERM);
}

TEST(Process, MissingProgramAndBadDirectoryAreErrors) {
  // A program that cannot be started throws, where a shell would report exit code 127.
  EXPECT_THROW(runProcess({.argv = {"definitely-not-a-program-xyz"}}), Error);
  EXPECT_THROW(runProcess({.argv = {"/nonexistent/prog"}}), Error);
  EXPECT_THROW(runProcess({.argv = {"true"}, .workingDir = "/nonexistent-dir"}), Error);
}

TEST(Process, ArgumentsAreNeverShellInterpreted) {
  // printf reuses its format for each remaining argument, so three arguments give three fields
  // ending in "|". A shell would have expanded $(echo no) and split at the semicolon.
  auto r = runProcess({.argv = {"printf", "%s|", "a b", "$(echo no)", ";rm -rf x"}, .captureStdout = true});
  EXPECT_EQ(r.stdoutText, "a b|$(echo no)|;rm -rf x|");
}

TEST(Process, LinesSplitOnCarriageReturnAndNewline) {
  std::vector<std::string> lines;
  // "\r\n" gives one line, the blank line before "last" gives no callback, and "last" is delivered
  // though no newline ends it.
  runProcess({.argv = {"printf", "frame=1\rframe=2\r\nprogress=end\n\nlast"},
              .onStdoutLine = [&](std::string_view l) { lines.emplace_back(l); }});
  EXPECT_EQ(lines, (std::vector<std::string>{"frame=1", "frame=2", "progress=end", "last"}));
}

TEST(Process, EnvironmentControlAndStdin) {
  setenv("TARVIO_TEST_DROP", "x", 1);
  // cat ends only at end of input, so this also needs the child's stdin closed once the data is
  // written.
  auto r = runProcess({.argv = {"sh", "-c", "echo \"$A|${TARVIO_TEST_DROP:-unset}\"; cat"},
                       .setEnv = {{"A", "1"}},
                       .unsetEnv = {"TARVIO_TEST_DROP"},
                       .captureStdout = true,
                       .stdinData = std::string("from stdin")});
  EXPECT_EQ(r.stdoutText, "1|unset\nfrom stdin");
}

// A child that ends without reading its input: the write meets a closed pipe, which must be an
// error of that write and not SIGPIPE ending this process.
TEST(Process, AChildThatIgnoresItsInputDoesNotEndTheParent) {
  // 8 MiB is far more than a pipe buffers by default, so the write cannot complete unread.
  auto r = runProcess({.argv = {"true"}, .stdinData = std::string(8 << 20, 'x')});
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, CancellationKillsTheWholeGroup) {
  test::TempDir dir;
  auto pidFile = dir / "grandchild.pid";
  // The shell starts a grandchild that would outlive it, records its pid, then waits.
  auto [ctx, cancel] = Context().withCancel();
  std::thread canceller([&, cancel = cancel] {
    test::eventually([&] { return std::filesystem::exists(pidFile); }, 5s);
    // The shell's redirection creates the file before echo fills it, so existence alone does not
    // mean the pid is there yet.
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  try {
    // The grandchild outlives the test: a run that waited for it never returns.
    runProcess({.argv = {"sh", "-c", "sleep 600 & echo $! > '" + pidFile.string() + "'; wait"}}, ctx);
    FAIL() << "expected cancellation";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled));
  }
  canceller.join();
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test::eventually([&] { return !processAlive(grandchild); }, 5s));
}

// A child that detaches into a session of its own and is orphaned at once (its parent exits
// before any scan can see it) still belongs to the tree and ends with it.
TEST(Process, ContainedTreesKeepDetachedOrphans) {
  auto [ctx, cancel] = Context().withCancel();
  std::atomic<pid_t> detached{0};
  ProcessOptions opts;
  opts.argv = {"sh", "-c", "sh -c 'setsid sleep 600 & echo $!'; exec sleep 600"};
  opts.containTree = true;
  // The callback has to fire before wait() is called, because the test polls this value first.
  opts.onStdoutLine = [&](std::string_view line) { detached = static_cast<pid_t>(std::stol(std::string(line))); };
  Process p(std::move(opts));
  ASSERT_TRUE(test::eventually([&] { return detached.load() > 0; }));
  const pid_t sleeper = detached.load();
  EXPECT_TRUE(processAlive(sleeper));
  cancel();
  try {
    p.wait(ctx);
    ADD_FAILURE() << "expected cancellation";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled));
  }
  EXPECT_TRUE(test::eventually([&] { return !processAlive(sleeper); }));
  // Keeps a failed run from leaving a ten-minute sleeper behind.
  if (processAlive(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST(Process, DeadlineEndsALongChild) {
  auto ctx = Context().withTimeout(100ms);
  try {
    runProcess({.argv = {"sleep", "30"}}, ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrDeadlineExceeded));
  }
}

TEST(Process, OutputToFileAndRunningState) {
  test::TempDir dir;
  auto log = dir / "server.log";
  Process p({.argv = {"sh", "-c", "echo started; sleep 30"}, .stdoutFile = log, .dieWithParent = false});
  // Polls for at most 200 x 10 ms, about two seconds, as the child writes in its own time.
  for (int i = 0; i < 200 && test::readFile(log).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::readFile(log), "started\n");
  EXPECT_TRUE(p.running());
  EXPECT_TRUE(processAlive(p.pid()));
  p.killGroup();
  auto r = p.wait();
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_FALSE(p.running());
}
