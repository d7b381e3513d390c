/*
 * Runs real shell commands through the generation runner and checks what comes back and what stays
 * alive. A command's output is collected whole and also cut into lines, which go to the callback
 * held by the context; the render progress reporter is such a line callback and turns renderer
 * output into rising percentages. The process tests let background children write their pids into
 * a temporary folder, then poll until those pids are gone after a cancel or a normal exit. The
 * output splitter and the progress parser are also tested alone, on fixed text.
 */
#include "generation/generation_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "generation/generation_render_progress.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

using test::TempDir;

// The background shells write their pid files in their own time, so the file is polled. After five
// seconds without a number the result is 0, which callers must rule out before they use it as a
// pid.
pid_t waitForPidFile(const std::filesystem::path& p) {
  long pid = 0;
  test::eventually(
      [&] {
        // Opened anew on each try, because a stream that failed to open would not notice a file
        // created later.
        std::ifstream in(p);
        return static_cast<bool>(in >> pid) && pid > 0;
      },
      std::chrono::seconds(5));
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Polled, since a process can still be there for a moment after it was signalled.
bool goneSoon(pid_t pid) {
  return test::eventually([&] { return !processAlive(pid); }, std::chrono::seconds(5));
}

GenerationCommandResult runShell(const Context& ctx, const std::string& script, const std::string& dir = "") {
  return runGenerationCommand(ctx, "/bin/sh", {"-c", script}, dir, std::nullopt);
}

// Cancellation ends the child and everything below it, also a grandchild that ignores SIGTERM and
// one that left the child's process group (as a browser started "detached" does).
TEST(GenerationProcess, CancelEndsTheWholeTree) {
  TempDir dir;
  auto [ctx, cancel] = Context().withCancel();
  std::atomic<bool> started{false};
  Context withLines = withGenerationOutputCallback(ctx, [&](std::string_view line) {
    if (line == "started") started = true;
  });
  std::thread canceller([&, cancel = cancel] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // "started" is printed without waiting for the two background shells; the pause lets them
    // write their pids and set the trap before the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  // exec keeps the shell's pid, so the number written is that of the sleep, and an ignored signal
  // stays ignored across exec. The first grandchild therefore survives SIGTERM, and setsid puts
  // the second in a session of its own.
  const std::string script =
      "sh -c 'trap \"\" TERM; echo $$ > same; exec sleep 600' & "
      "setsid sh -c 'echo $$ > detached; exec sleep 600' & "
      "trap '' TERM; echo started; wait";
  GenerationCommandResult r = runShell(withLines, script, dir.path().string());
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread ends the program.
  canceller.join();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is(ErrCanceled)) << r.error->message();
  EXPECT_EQ(r.output, "started\n");
  pid_t same = waitForPidFile(dir / "same"), detached = waitForPidFile(dir / "detached");
  ASSERT_GT(same, 0);
  ASSERT_GT(detached, 0);
  EXPECT_TRUE(goneSoon(same));
  EXPECT_TRUE(goneSoon(detached));
}

// The runner's return ends what the child left behind after exiting with 0; a grandchild holding
// the output pipe does not keep the runner waiting.
TEST(GenerationProcess, LeftoversDieWhenTheChildExits) {
  TempDir dir;
  // The leftovers sleep far past the test's own bound: a runner that waited for them never returns.
  GenerationCommandResult r = runShell(Context(),
                                       "sleep 600 & echo $! > same; "
                                       "setsid sleep 600 & echo $! > detached; "
                                       "sleep 0.6; echo done",
                                       dir.path().string());
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.output, "done\n");
  EXPECT_TRUE(goneSoon(waitForPidFile(dir / "same")));
  EXPECT_TRUE(goneSoon(waitForPidFile(dir / "detached")));
}

TEST(GenerationProcess, ExitStatusStartFailureEnvironmentAndFolder) {
  TempDir dir;
  GenerationCommandResult failed = runShell(Context(), "echo out; echo err >&2; exit 3");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "exit status 3");
  // Both streams land in one output, in the order they were written.
  EXPECT_EQ(failed.output, "out\nerr\n");

  // A program that cannot be started gives an error and no output.
  GenerationCommandResult missing =
      runGenerationCommand(Context(), (dir / "no-such-program").string(), {}, "", std::nullopt);
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.output.empty());

  // A given environment is the child's whole environment; a later entry wins.
  GenerationCommandResult env =
      runGenerationCommand(Context(), "/bin/sh", {"-c", "env | sort; pwd"}, dir.path().string(),
                           std::vector<std::string>{"A=1", "B=2", "A=3"});
  EXPECT_FALSE(env.error);
  EXPECT_NE(env.output.find("A=3\nB=2\n"), std::string::npos) << env.output;
  // HOME would show up here if the test's own environment were mixed in.
  EXPECT_EQ(env.output.find("HOME="), std::string::npos) << env.output;
  EXPECT_NE(env.output.find(dir.path().string()), std::string::npos);

  // The shell kills itself, so no cancel is involved and the error names the signal.
  GenerationCommandResult killed = runShell(Context(), "kill -KILL $$");
  ASSERT_TRUE(killed.error);
  EXPECT_EQ(killed.error->message(), "signal: killed");
}

TEST(GenerationProcess, DeadlineEndsTheRunWithTheDeadlineError) {
  // The output written before the deadline is kept, and the error is the deadline's, not the
  // signal that ended the child.
  GenerationCommandResult r =
      runShell(Context().withTimeout(std::chrono::milliseconds(300)), "echo begun; exec sleep 600");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is(ErrDeadlineExceeded)) << r.error->message();
  EXPECT_EQ(r.output, "begun\n");
}

TEST(GenerationCommandOutput, LinesEndAtCROrLF) {
  std::vector<std::string> lines;
  generationCommandOutput out([&](std::string_view l) { lines.emplace_back(l); });
  // CR ends "a" at once and the LF right after it ends an empty line; "b" has no end yet and waits
  // for the next write.
  EXPECT_EQ(out.Write("a\r\nb"), 4u);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", ""}));
  out.Write("ar 1\rbar 2\r");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "bar 1", "bar 2"}));
  // Cutting into lines does not alter the collected bytes: the CRs are still there.
  EXPECT_EQ(out.Bytes(), "a\r\nbar 1\rbar 2\r");
}

TEST(GenerationCommandOutput, OverlongPendingLineIsDropped) {
  std::vector<std::string> lines;
  generationCommandOutput out([&](std::string_view l) { lines.emplace_back(l); });
  out.Write(std::string(65536, 'x'));
  out.Write("\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 65536u);  // exactly the limit is still held

  lines.clear();
  // 70000 bytes without an end exceed the limit of 65536 and are dropped from the pending line
  // only, so the callback sees just "tail" while Bytes() keeps everything.
  out.Write(std::string(70000, 'y'));
  out.Write("tail\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"tail"}));
  EXPECT_EQ(out.Bytes().size(), 65536u + 1 + 70000 + 5);
}

TEST(GenerationProcess, ChildOutputReachesTheContextCallback) {
  std::vector<std::string> lines;
  Context ctx = withGenerationOutputCallback(Context(), [&](std::string_view l) { lines.emplace_back(l); });
  // The final "b" never gets a line end, so it is in the output but is not reported as a line.
  GenerationCommandResult r = runShell(ctx, "printf 'a\\r\\n'; printf 'b' >&2");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(r.output, "a\r\nb");
}

// Feeds one reporter all lines in turn, so values depend on the lines before them; the result is
// every value it reported.
std::vector<int64_t> feed(const std::string& renderer, int64_t total, const std::vector<std::string>& lines) {
  std::vector<int64_t> got;
  auto cb = generationRenderLineProgress([&](int64_t v) { got.push_back(v); }, renderer, total);
  for (const auto& l : lines) cb(l);
  return got;
}

// Frames of all animations are summed against the total. In the first case 12/96 gives 12, 30/96
// gives 31 and (30 + 10)/96 gives 41, each rounded down; the repeated last line reports nothing.
TEST(GenerationRenderProgress, ManimCountersSumPerAnimation) {
  struct Case {
    int64_t total;
    std::vector<std::string> lines;
    std::vector<int64_t> want;
  } cases[] = {
      {96,
       {"Animation 0: Write(t):  40%|####  | 12/30", "Animation 0: Write(t): 100%|######| 30/30",
        "Animation 1: FadeIn(c):  33%|##    | 10/30", "Animation 1: FadeIn(c):  33%|##    | 10/30"},
       {12, 31, 41}},
      {120, {"Animation 0: A | 60/60", "Animation 1: B | 30/60"}, {50, 75}},
      {10, {"Animation 0: A | 30/30"}, {99}},                        // capped below completion
      {0, {"Animation 0: A | 30/30"}, {}},                           // no frame total: nothing
      {96, {"\x1b[32mAnimation 0\x1b[0m: A |\x1b[1m 48/60"}, {50}},  // colours ignored
      {96, {"Animation 0: A | 99999999999999999999999/1"}, {}},      // an unreadable counter
      {96, {"no counter here", "Animation x | 3/4"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(feed("manim", c.total, c.lines), c.want) << c.lines[0];
}

// The percentage is rounded down, counts only on a line that also has bar characters, and stops at
// 99 even when the bar says 100.
TEST(GenerationRenderProgress, BarPercentages) {
  const std::string bar = "  \xe2\x96\x88\xe2\x96\x88\xe2\x96\x91\xe2\x96\x91 ";
  struct Case {
    std::vector<std::string> lines;
    std::vector<int64_t> want;
  } cases[] = {
      {{bar + "45.7%  Streaming frame 22/48"}, {45}},
      {{bar + "100%  Render complete"}, {99}},
      {{"  45%  no bar on this line"}, {}},
      {{bar + "10%", bar + "10%", bar + "5%", bar + "12%"}, {10, 12}},  // only rising values
      {{"\x1b[2K" + bar + "\x1b[0m 0%"}, {0}},                          // the first 0 counts
  };
  // The frame total is 0 here: this renderer's percentages are read from the line and need no
  // total.
  for (const auto& c : cases) EXPECT_EQ(feed("hyperframes", 0, c.lines), c.want) << c.lines[0];

  // Without a reporter nothing happens at all.
  auto silent = generationRenderLineProgress(nullptr, "hyperframes", 0);
  silent(bar + "50%");
}

}  // namespace
}  // namespace tarvio
