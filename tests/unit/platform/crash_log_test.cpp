/*
 * Checks crash reporting with processes that really crash. A forked child moves into a temporary
 * folder, sends standard error to a file, sets up crash logging and crashes; the parent waits,
 * checks the signal that ended it and finds the report by the child's pid in the file name. Signal
 * stacks, the removal of stale files at start-up and the error for an unusable log folder are
 * checked in the test process itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/crash_log.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the test body inside dir as the working folder.
class InDir {
 public:
  // The working folder belongs to the whole process, so the old one is saved before the change and
  // restored on every way out, a failed ASSERT included.
  explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Sets access and modification time to now minus age. A failed ASSERT leaves only this helper; the
// calling test carries on.
void setAge(const fs::path& p, std::chrono::seconds age) {
  auto when = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<fs::path> crashFilesOf(const fs::path& logs, pid_t pid) {
  std::vector<fs::path> out;
  // The leading underscore keeps pid 23 from matching a file of pid 123. The size test below must
  // come before the subtraction, which would wrap round on a shorter name.
  std::string tail = "_" + std::to_string(pid) + ".log";
  for (const auto& e : fs::directory_iterator(logs)) {
    std::string n = e.path().filename().string();
    if (n.rfind("client_crash_", 0) == 0 && n.size() > tail.size() &&
        n.compare(n.size() - tail.size(), tail.size(), tail) == 0) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Recurses until the thread's stack is gone.
__attribute__((noinline)) int exhaustStack(int depth) {
  // Gives every level a frame of at least 4 KiB, so an 8 MiB stack is used up within 2,048 calls.
  // volatile keeps the compiler from dropping the writes.
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  pad[sizeof(pad) - 1] = pad[0];
  if (depth < 0) return 0;
  // Reading pad after the call keeps the frame in use; a plain tail call could be turned into a
  // loop that needs no more stack.
  return exhaustStack(depth + 1) + pad[sizeof(pad) - 1];
}

// In a forked child about to crash: no core file, dir as the working folder, standard error into
// errPath, and crash logging configured (exit status 90 or 91 when that fails).
void startCrashingChild(const fs::path& dir, const fs::path& errPath) {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  // The logs folder lies under the working folder, so this must come before crash logging is set
  // up. _exit skips the exit handlers and buffered output that the child inherited from the test
  // process.
  if (::chdir(dir.c_str()) != 0) ::_exit(90);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(err, STDERR_FILENO);
  // An exception that got out of here would reach the child's copy of the test framework, which
  // could go on to run further tests there.
  try {
    configureCrashLogging();
  } catch (...) {
    ::_exit(91);
  }
}

bool hasSignalStack() {
  stack_t ss{};
  // With a null first argument sigaltstack only reports. The answer is for the calling thread, so
  // this must run on the thread being asked about.
  return ::sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE) && ss.ss_size >= 16 * 1024;
}

}  // namespace

TEST(CrashLog, EveryThreadStartsWithASignalStack) {
  bool fromStd = false;
  std::thread([&] { fromStd = hasSignalStack(); }).join();
  EXPECT_TRUE(fromStd);
  // Threads that libraries start themselves get one too.
  bool fromGLib = false;
  // Started through GLib and not std::thread, so a signal stack set up only for the program's own
  // std::thread objects would not be enough.
  GThread* t = g_thread_new(
      "probe",
      [](gpointer flag) -> gpointer {
        *static_cast<bool*>(flag) = hasSignalStack();
        return nullptr;
      },
      &fromGLib);
  g_thread_join(t);
  EXPECT_TRUE(fromGLib);
}

// A stack overflow on a worker thread is reported like any crash, with the traces of the other
// threads after the crashing one's.
TEST(CrashLog, WorkerThreadStackOverflowIsReportedWithEveryThread) {
  test::TempDir dir;
  fs::path errPath = dir / "stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    startCrashingChild(dir.path(), errPath);
    std::atomic<bool> idleUp{false};
    std::thread idle([&] {
      ::pthread_setname_np(::pthread_self(), "idle-helper");
      idleUp = true;
      // pause() returns once a signal handler has run, so the loop sends the thread back to
      // waiting.
      for (;;) ::pause();
    });
    while (!idleUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Started only after idleUp is set, so the idle thread already exists under its name when the
    // crash comes.
    std::thread worker([] {
      ::pthread_setname_np(::pthread_self(), "deep-worker");
      exhaustStack(0);
    });
    worker.join();
    ::_exit(92);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status in the message tells where a child that did not crash got to: 90 or 91 for
  // setup, 92 for code reached after the intended crash.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  auto files = crashFilesOf(dir / "logs", pid);
  ASSERT_EQ(files.size(), 1u);
  const std::string report = test::readFile(files[0]);
  EXPECT_NE(report.find("fatal signal 11 (SIGSEGV)"), std::string::npos) << report;
  EXPECT_NE(report.find("(deep-worker)\nbacktrace of the crashing thread:\n"), std::string::npos) << report;
  const size_t idleAt = report.find("(idle-helper):\n");
  ASSERT_NE(idleAt, std::string::npos) << report;
  // Searching from idleAt passes over frames printed ahead of the idle thread's heading.
  EXPECT_NE(report.find("libc.so.6(pause+", idleAt), std::string::npos) << "the idle thread's own frames: " << report;
  // The main thread, waiting for the worker, answered as well: three traces in all.
  size_t traces = 0;
  for (size_t at = report.find("backtrace of "); at != std::string::npos; at = report.find("backtrace of ", at + 1)) {
    ++traces;
  }
  EXPECT_EQ(traces, 3u) << report;
  EXPECT_EQ(report.find("not available"), std::string::npos) << report;
  EXPECT_NE(test::readFile(errPath).find("(idle-helper):"), std::string::npos);
}

TEST(CrashLog, StartUpRemovesOnlyStaleCrashFiles) {
  test::TempDir dir;
  // Declared after dir and so destroyed before it: the process has left the folder by the time
  // TempDir goes.
  InDir in(dir.path());
  fs::path logs = LogDir();
  ASSERT_EQ(logs, dir.path() / "logs");
  ASSERT_TRUE(fs::is_directory(logs));

  struct Case {
    std::string name;
    std::string content;
    std::chrono::seconds age;
    bool kept;
  };
  // An empty file is kept only while the process it names runs (and for a day at most).
  const pid_t gone = ::fork();
  // The child ends at once and is reaped below, which leaves a pid with no process behind it.
  // Before waitpid it would still exist as a zombie.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The parent process is sure to be running, and its pid is not this test's own, so the files
  // kept for it do not disturb the later checks that this pid has none.
  const std::string running = std::to_string(::getppid());
  const std::string ended = std::to_string(gone);
  // Files with content go somewhere between six and eight days. For empty files the limit is a
  // day, and the 24h - 5s case leaves five seconds for the test to get to the clean-up. Names with
  // another prefix or ending stay at any age.
  const std::vector<Case> cases = {
      {"client_crash_2026-01-01_000000_" + running + ".log", "", 25h, false},
      {"client_crash_2026-01-01_000001_" + running + ".log", "", 23h, true},
      {"client_crash_2026-01-01_000002_" + running + ".log", "", 24h - 5s, true},
      {"client_crash_2026-01-01_000003_" + ended + ".log", "", 1s, false},
      {"client_crash_empty_no_pid.log", "", 1s, false},
      {"client_crash_full_8d.log", "trace", 8 * 24h, false},
      {"client_crash_full_6d.log", "trace", 6 * 24h, true},
      {"client_crash_full_23h.log", "trace", 23h, true},
      {"client_crash_other_ending.txt", "", 30 * 24h, true},
      {"other_prefix_crash.log", "", 30 * 24h, true},
      {"app_2026-01-01.log", "x", 30 * 24h, true},
  };
  for (const auto& c : cases) {
    test::writeFile(logs / c.name, c.content);
    // Must follow the write, which would set the modification time back to now.
    setAge(logs / c.name, c.age);
  }
  // The name matches and the age is far past the limit, but a folder must stay.
  fs::create_directory(logs / "client_crash_folder.log");
  setAge(logs / "client_crash_folder.log", 30 * 24h);

  configureCrashLogging();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(logs / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(logs / "client_crash_folder.log"));

  // A run that does not crash makes no crash file at all, not even an empty one while it runs.
  EXPECT_TRUE(crashFilesOf(logs, ::getpid()).empty());
  cleanupCrashLogging();
  EXPECT_TRUE(crashFilesOf(logs, ::getpid()).empty());
  cleanupCrashLogging();  // nothing left to do; must not fail
}

TEST(CrashLog, UnwritableLogFolderIsAnError) {
  test::TempDir dir;
  InDir in(dir.path());
  // A plain file in the folder's place blocks it even for root, whom permission bits would not
  // stop.
  test::writeFile(dir / "logs", "a file where the folder should be");
  try {
    configureCrashLogging();
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("open ", 0), 0u) << e.what();
  }
  // Clean-up must also cope with a setup that failed.
  cleanupCrashLogging();
}

// A crashing child writes its report to the crash file and standard error, then dies of the same
// signal (so core dumps and wait statuses stay truthful).
TEST(CrashLog, FatalErrorsWriteABacktraceAndKeepTheirSignal) {
  struct Case {
    const char* what;
    int signal;
    const char* header;
    void (*crash)();
  };
  // An exception that escapes a std::thread ends in std::terminate and so in SIGABRT; only the
  // header, with the exception's text, tells it from the abort case. raise() gives SIGFPE without
  // relying on the processor to trap a division.
  const Case cases[] = {
      {"segfault", SIGSEGV, "fatal signal 11 (SIGSEGV)",
       [] {
         // volatile keeps the compiler from removing the write through the null pointer.
         volatile int* p = nullptr;
         *p = 1;
       }},
      {"abort", SIGABRT, "fatal signal 6 (SIGABRT)", [] { std::abort(); }},
      {"fpe", SIGFPE, "fatal signal 8 (SIGFPE)", [] { ::raise(SIGFPE); }},
      {"uncaught exception", SIGABRT, "terminate called after throwing: boom from a worker",
       [] { std::thread([] { throw std::runtime_error("boom from a worker"); }).join(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    fs::path errPath = dir / "stderr.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
      startCrashingChild(dir.path(), errPath);
      c.crash();
      ::_exit(92);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), c.signal);

    auto files = crashFilesOf(dir / "logs", pid);
    ASSERT_EQ(files.size(), 1u);
    // client_crash_YYYY-MM-DD_HHMMSS_<pid>.log, readable by its owner only.
    const std::string name = files[0].filename().string();
    // The sample has a one-digit pid and is thus the shortest valid name; this check also guards
    // the indexing below. The prefix takes 13 characters and the year four, which puts the first
    // dash at 17.
    ASSERT_GE(name.size(), std::string("client_crash_2026-03-09_141503_1.log").size());
    EXPECT_EQ(name[17], '-');
    EXPECT_EQ(name[20], '-');
    EXPECT_EQ(name[23], '_');
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::string report = test::readFile(files[0]);
    EXPECT_NE(report.find(c.header), std::string::npos) << report;
    EXPECT_NE(report.find("backtrace of the crashing thread"), std::string::npos) << report;
    // Headings alone would satisfy the checks above; an address in brackets shows that frames were
    // really written.
    EXPECT_NE(report.find("[0x"), std::string::npos) << "no stack frames: " << report;
    std::string err = test::readFile(errPath);
    EXPECT_NE(err.find(c.header), std::string::npos) << err;
    EXPECT_NE(err.find("[0x"), std::string::npos) << err;
  }
}
