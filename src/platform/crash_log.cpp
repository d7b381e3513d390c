// Crash output beside standard error: fatal signals and std::terminate write a report (signal,
// thread, backtrace of the crashing thread) to both, then the process dies the default way so a
// core dump or the parent's wait status still tells what happened.
#include "platform/crash_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "util/errors.h"
#include "util/time_util.h"

namespace tarvio {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);
constexpr int kMaxFrames = 128;

// Read inside signal handlers, so plain atomics only.
std::atomic<int> g_crashFd{-1};
std::atomic_flag g_reporting = ATOMIC_FLAG_INIT;

// Guarded by g_mu (never touched from a handler).
std::mutex g_mu;
std::string g_crashPath;
bool g_routed = false;
struct sigaction g_previous[kSignalCount];
std::terminate_handler g_previousTerminate = nullptr;
// Room to report a stack overflow of the main thread.
alignas(16) char g_altStack[64 * 1024];

// ---- async-signal-safe writing ----

void writeAll(int fd, const char* data, size_t len) {
  while (fd >= 0 && len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void writeBoth(const char* text) {
  size_t len = std::strlen(text);
  writeAll(STDERR_FILENO, text, len);
  writeAll(g_crashFd.load(), text, len);
}

void writeNumber(unsigned long long v, int base = 10) {
  char buf[32];
  int i = sizeof(buf);
  buf[--i] = '\0';
  do {
    buf[--i] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0 && i > 0);
  writeBoth(buf + i);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
  }
}

void writeBacktrace() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  writeBoth("backtrace of the crashing thread (other threads are not shown):\n");
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  int fd = g_crashFd.load();
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
}

void writeTaskLine() {
  writeBoth("pid ");
  writeNumber(static_cast<unsigned long long>(::getpid()));
  writeBoth(", thread ");
  writeNumber(static_cast<unsigned long long>(::syscall(SYS_gettid)));
  writeBoth("\n");
}

void dieWithDefault(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  // A second thread crashing while the first reports waits for the first to end the process.
  if (g_reporting.test_and_set()) {
    for (;;) ::pause();
  }
  writeBoth("\n*** fatal signal ");
  writeNumber(static_cast<unsigned long long>(sig));
  writeBoth(" (");
  writeBoth(signalName(sig));
  writeBoth(")");
  if (info && sig != SIGABRT) {
    writeBoth(" at address 0x");
    writeNumber(reinterpret_cast<unsigned long long>(info->si_addr), 16);
  }
  writeBoth("\n");
  writeTaskLine();
  writeBacktrace();
  dieWithDefault(sig);
}

void onTerminate() {
  if (g_reporting.test_and_set()) {
    for (;;) ::pause();
  }
  writeBoth("\n*** terminate called");
  if (std::exception_ptr ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      writeBoth(" after throwing: ");
      writeBoth(e.what());
    } catch (...) {
      writeBoth(" after throwing a non-standard exception");
    }
  }
  writeBoth("\n");
  writeTaskLine();
  writeBacktrace();
  // abort() raises SIGABRT; the report is already written, so let it die plainly.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

std::string formatCrashTime(std::chrono::system_clock::time_point t) {
  return timeutil::formatLocal(t, "%Y-%m-%d_%H%M%S");
}

// The present moment minus seven calendar days in local time (wall clock kept across DST).
std::chrono::system_clock::time_point sevenCalendarDaysBefore(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto frac = now - secs;
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  tm.tm_mday -= 7;
  tm.tm_isdst = -1;
  std::time_t back = std::mktime(&tm);
  if (back == static_cast<std::time_t>(-1)) return now - std::chrono::hours(24 * 7);
  return std::chrono::system_clock::from_time_t(back) + frac;
}

void removeOldCrashFiles(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto weekAgo = sevenCalendarDaysBefore(now);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;  // an unreadable folder counts as empty
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.rfind("client_crash_", 0) != 0) continue;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    bool emptyAndStale = st.st_size == 0 && now - mtime > hours(24);
    bool tooOld = mtime < weekAgo;
    if (emptyAndStale || tooOld) {
      std::error_code rmErr;
      fs::remove(it->path(), rmErr);  // a file we cannot delete is left for the next start
    }
  }
}

}  // namespace

std::filesystem::path LogDir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute("logs", ec);
  if (ec) dir = "logs";
  ::mkdir(dir.c_str(), 0755);  // an existing folder or a failure both leave the path as it is
  return dir;
}

void configureCrashLogging() {
  std::lock_guard lock(g_mu);
  const std::filesystem::path dir = LogDir();
  removeOldCrashFiles(dir);

  const auto now = std::chrono::system_clock::now();
  char name[128];
  std::snprintf(name, sizeof(name), "client_crash_%s_%d.log", formatCrashTime(now).c_str(),
                static_cast<int>(::getpid()));
  const std::filesystem::path path = dir / name;

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("open " + path.string() + ": " + std::strerror(errno));

  // backtrace() loads its unwinder lazily (with malloc); do that now, outside any handler.
  void* warm[4];
  ::backtrace(warm, 4);

  int routed = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (routed < 0) {
    int err = errno;
    ::close(fd);
    throw Error("route crash output: " + std::string(std::strerror(err)));
  }
  ::close(fd);

  if (!g_routed) {
    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof(g_altStack);
    ::sigaltstack(&ss, nullptr);  // best effort: without it a stack overflow dies unreported

    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
      if (::sigaction(kFatalSignals[i], &sa, &g_previous[i]) != 0) {
        int err = errno;
        for (int j = 0; j < i; ++j) ::sigaction(kFatalSignals[j], &g_previous[j], nullptr);
        ::close(routed);
        throw Error("route crash output: " + std::string(std::strerror(err)));
      }
    }
    g_previousTerminate = std::set_terminate(onTerminate);
    g_routed = true;
  }
  int old = g_crashFd.exchange(routed);
  if (old >= 0) ::close(old);
  g_crashPath = path.string();
}

void cleanupCrashLogging() {
  std::lock_guard lock(g_mu);
  if (g_routed) {
    for (int i = 0; i < kSignalCount; ++i) {
      if (::sigaction(kFatalSignals[i], &g_previous[i], nullptr) != 0) return;  // path stays
    }
    std::set_terminate(g_previousTerminate);
    g_routed = false;
  }
  int fd = g_crashFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (!g_crashPath.empty()) {
    struct stat st {};
    if (::stat(g_crashPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(g_crashPath.c_str());
    }
  }
  g_crashPath.clear();
}

}  // namespace tarvio
