// Crash output beside standard error: fatal signals and std::terminate write a report (signal,
// the crashing thread and its backtrace, then the backtrace of every other thread) to both, then
// the process dies the default way so a core dump or the parent's wait status still tells what
// happened.
//
// A stack overflow can only be reported from an alternate signal stack, and that stack is per
// thread. Every thread of the process gets one when it starts, whoever starts it (our own
// threads, the HTTP servers' pools, GLib and WebKit): pthread_create is wrapped below.
#include "platform/crash_log.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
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
// Room for a crash report's work on a thread whose own stack is exhausted.
constexpr size_t kSignalStackSize = 64 * 1024;
// How long the crashing thread waits for another thread to start writing its trace (a thread
// stuck in the kernel never does), how long for it to finish, and for all threads together.
constexpr long kAnswerWaitMs = 500;
constexpr long kTraceWaitMs = 3000;
constexpr long kAllThreadsWaitMs = 15000;

// Read inside signal handlers, so plain atomics only. The crash file is made only when there is a
// crash to report: a run that ends any other way (killed included) leaves no empty file behind.
// Until then the logs folder is held open and the file's name is ready, so the handler needs only
// openat, which is safe in a signal handler.
std::atomic<int> g_crashFd{-1};
std::atomic<int> g_crashDirFd{-1};
char g_crashName[128];
std::atomic_flag g_reporting = ATOMIC_FLAG_INIT;
// The real-time signal that asks a thread for its backtrace (0 while crash logging is off).
std::atomic<int> g_traceSignal{0};
// The thread asked for its trace; its negative while that thread writes; 0 when nobody is asked.
// Only one thread writes at a time, so traces never interleave in the file.
std::atomic<pid_t> g_traceTarget{0};

// Guarded by g_mu (never touched from a handler).
std::mutex g_mu;
std::string g_crashPath;
bool g_routed = false;
struct sigaction g_previous[kSignalCount];
struct sigaction g_previousTrace {};
std::terminate_handler g_previousTerminate = nullptr;

// ---- an alternate signal stack for every thread ----

class ThreadSignalStack {
 public:
  ThreadSignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // has one
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_ = kSignalStackSize + page;
    void* mem = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    ::mprotect(mem, page, PROT_NONE);  // an overflow of the signal stack itself faults, not corrupts
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mem) + page;
    ss.ss_size = kSignalStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(mem, size_);
      return;
    }
    mem_ = mem;
  }
  ~ThreadSignalStack() {
    if (!mem_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(mem_, size_);
  }
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* mem_ = nullptr;
  size_t size_ = 0;
};

// Installs the calling thread's stack once; it is released when the thread ends.
void ensureThreadSignalStack() {
  thread_local ThreadSignalStack stack;
  (void)stack;
}

struct ThreadStart {
  void* (*start)(void*);
  void* arg;
};

[[maybe_unused]] void* startWithSignalStack(void* p) {  // unused in sanitizer builds (see the end)
  ThreadStart s = *static_cast<ThreadStart*>(p);
  std::free(p);
  ensureThreadSignalStack();
  return s.start(s.arg);
}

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

// The crash file, made on the first write of a report. Two threads crashing at once may both open
// it; the later one keeps the first's descriptor (both append to the same file).
int crashFile() {
  int fd = g_crashFd.load();
  if (fd >= 0) return fd;
  const int dir = g_crashDirFd.load();
  if (dir < 0) return -1;
  int opened = ::openat(dir, g_crashName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (opened < 0) return -1;
  int expected = -1;
  if (!g_crashFd.compare_exchange_strong(expected, opened)) {
    ::close(opened);
    return expected;
  }
  return opened;
}

void writeBoth(const char* text) {
  size_t len = std::strlen(text);
  writeAll(STDERR_FILENO, text, len);
  writeAll(crashFile(), text, len);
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

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

long monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  ::nanosleep(&ts, nullptr);
}

// "/proc/self/task/<tid>/<leaf>" into buf.
void taskPath(char* buf, size_t size, pid_t tid, const char* leaf) {
  char digits[16];
  int n = 0;
  unsigned long v = static_cast<unsigned long>(tid);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 15);
  size_t at = 0;
  auto put = [&](char c) {
    if (at + 1 < size) buf[at++] = c;
  };
  for (const char* p = "/proc/self/task/"; *p; ++p) put(*p);
  while (n > 0) put(digits[--n]);
  put('/');
  for (const char* p = leaf; *p; ++p) put(*p);
  buf[at] = '\0';
}

// Reads a small /proc file into buf (NUL-terminated); the number of bytes, or -1.
ssize_t readSmallFile(const char* path, char* buf, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = ::read(fd, buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[got] = '\0';
  return static_cast<ssize_t>(got);
}

// Writes " (<name>)" for a thread, from its comm file.
void writeThreadName(pid_t tid) {
  char path[64];
  taskPath(path, sizeof(path), tid, "comm");
  char name[32];
  if (readSmallFile(path, name, sizeof(name)) <= 0) return;
  for (char* p = name; *p; ++p) {
    if (*p == '\n') *p = '\0';
  }
  writeBoth(" (");
  writeBoth(name);
  writeBoth(")");
}

// Whether a thread blocks sig (it would never run the trace handler), from its status file.
bool blocksSignal(pid_t tid, int sig) {
  char path[64];
  taskPath(path, sizeof(path), tid, "status");
  char status[4096];
  if (readSmallFile(path, status, sizeof(status)) <= 0) return false;
  const char* key = "SigBlk:";
  for (const char* p = status; *p; ++p) {
    const char* k = key;
    const char* q = p;
    while (*k && *q == *k) {
      ++k;
      ++q;
    }
    if (*k) continue;
    while (*q == ' ' || *q == '\t') ++q;
    unsigned long long mask = 0;
    for (; *q; ++q) {
      int d;
      if (*q >= '0' && *q <= '9')
        d = *q - '0';
      else if (*q >= 'a' && *q <= 'f')
        d = *q - 'a' + 10;
      else
        break;
      mask = (mask << 4) | static_cast<unsigned long long>(d);
    }
    return (mask >> (sig - 1)) & 1ULL;
  }
  return false;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

void writeFrames() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  int fd = crashFile();
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
}

void writeBacktrace() {
  writeBoth("backtrace of the crashing thread:\n");
  writeFrames();
}

void writeTaskLine() {
  const pid_t tid = currentTid();
  writeBoth("pid ");
  writeNumber(static_cast<unsigned long long>(::getpid()));
  writeBoth(", thread ");
  writeNumber(static_cast<unsigned long long>(tid));
  writeThreadName(tid);
  writeBoth("\n");
}

// Runs on a thread asked for its trace by the crashing thread.
void onTraceSignal(int, siginfo_t* info, void*) {
  const int saved = errno;
  pid_t self = currentTid();
  pid_t expected = self;
  if (info && info->si_pid == ::getpid() && g_traceTarget.compare_exchange_strong(expected, -self)) {
    writeFrames();
    g_traceTarget.store(0);
  }
  errno = saved;
}

// Asks one thread for its trace and waits (boundedly) until it has written it.
void traceThread(pid_t pid, pid_t tid, int sig) {
  writeBoth("\nbacktrace of thread ");
  writeNumber(static_cast<unsigned long long>(tid));
  writeThreadName(tid);
  writeBoth(":\n");
  if (blocksSignal(tid, sig)) {
    writeBoth("(not available: the thread blocks the trace signal)\n");
    return;
  }
  g_traceTarget.store(tid);
  if (::syscall(SYS_tgkill, pid, tid, sig) != 0) {
    g_traceTarget.store(0);
    writeBoth("(not available: the thread has ended)\n");
    return;
  }
  const long start = monotonicMs();
  for (;;) {
    const pid_t now = g_traceTarget.load();
    if (now == 0) return;
    const long waited = monotonicMs() - start;
    if (now == tid && waited >= kAnswerWaitMs) {
      pid_t expected = tid;
      if (g_traceTarget.compare_exchange_strong(expected, 0)) {
        writeBoth("(not available: the thread did not answer)\n");
        return;
      }
      continue;  // it started writing just now
    }
    if (now == -tid && waited >= kTraceWaitMs) {
      g_traceTarget.store(0);
      writeBoth("\n(cut short: the thread did not finish its trace)\n");
      return;
    }
    sleepMs(1);
  }
}

// The traces of every thread but the calling one, listed from /proc (no allocation anywhere).
void writeOtherThreads() {
  const int sig = g_traceSignal.load();
  if (sig <= 0) return;
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    writeBoth("\n(the other threads cannot be listed)\n");
    return;
  }
  const pid_t pid = ::getpid();
  const pid_t self = currentTid();
  const long end = monotonicMs() + kAllThreadsWaitMs;
  unsigned long long skipped = 0;
  alignas(8) char buf[2048];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof(buf));
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      const char* rec = buf + off;
      unsigned short reclen;
      std::memcpy(&reclen, rec + 16, sizeof(reclen));
      const char* name = rec + 19;
      off += reclen;
      pid_t tid = 0;
      bool digits = *name != '\0';
      for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') {
          digits = false;
          break;
        }
        tid = tid * 10 + (*p - '0');
      }
      if (!digits || tid == self) continue;
      if (monotonicMs() >= end) {
        ++skipped;
        continue;
      }
      traceThread(pid, tid, sig);
    }
  }
  ::close(dir);
  if (skipped > 0) {
    writeBoth("\n(");
    writeNumber(skipped);
    writeBoth(" more threads not shown: out of time)\n");
  }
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
  writeOtherThreads();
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
  writeOtherThreads();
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

// "client_crash_<time>_<pid>.log": whether that process is alive.
bool crashFileOwnerRuns(const std::string& name) {
  const size_t end = name.size() - 4;
  const size_t underscore = name.rfind('_', end);
  if (underscore == std::string::npos || underscore + 1 >= end) return false;
  long pid = 0;
  for (size_t i = underscore + 1; i < end; ++i) {
    if (name[i] < '0' || name[i] > '9' || pid > 1 << 22) return false;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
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
    auto mtime = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    // An empty file is a run that did not crash but never got to remove it (killed, or ended
    // without the tidy-up); it is kept only while the process named in it still runs.
    bool emptyAndStale = st.st_size == 0 && (now - mtime > hours(24) || !crashFileOwnerRuns(name));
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

  // The folder must take the file should a crash come; nothing is made in it now.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || ::faccessat(dirFd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    int err = errno;
    if (dirFd >= 0) ::close(dirFd);
    throw Error("open " + path.string() + ": " + std::strerror(err));
  }

  // backtrace() loads its unwinder lazily (with malloc); do that now, outside any handler.
  void* warm[4];
  ::backtrace(warm, 4);

  int routed = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 3);
  if (routed < 0) {
    int err = errno;
    ::close(dirFd);
    throw Error("route crash output: " + std::string(std::strerror(err)));
  }
  ::close(dirFd);

  if (!g_routed) {
    // Threads started later get theirs when they start; this one (the main thread) gets it here.
    // Best effort: without it a stack overflow dies unreported.
    ensureThreadSignalStack();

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
    // The traces of the other threads are asked for with a real-time signal.
    struct sigaction trace {};
    trace.sa_sigaction = onTraceSignal;
    trace.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&trace.sa_mask);
    const int traceSignal = SIGRTMIN + 5;
    if (::sigaction(traceSignal, &trace, &g_previousTrace) == 0) g_traceSignal = traceSignal;
    g_previousTerminate = std::set_terminate(onTerminate);
    g_routed = true;
  }
  // No handler runs while the name changes: a report is written only after routing is set, and a
  // second configure in one process happens only in tests.
  int oldDir = g_crashDirFd.exchange(-1);
  std::snprintf(g_crashName, sizeof(g_crashName), "%s", name);
  g_crashDirFd.store(routed);
  if (oldDir >= 0) ::close(oldDir);
  if (int old = g_crashFd.exchange(-1); old >= 0) ::close(old);
  g_crashPath = path.string();
}

void cleanupCrashLogging() {
  std::lock_guard lock(g_mu);
  if (g_routed) {
    for (int i = 0; i < kSignalCount; ++i) {
      if (::sigaction(kFatalSignals[i], &g_previous[i], nullptr) != 0) return;  // path stays
    }
    if (int sig = g_traceSignal.exchange(0); sig > 0) ::sigaction(sig, &g_previousTrace, nullptr);
    std::set_terminate(g_previousTerminate);
    g_routed = false;
  }
  int fd = g_crashFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (int dir = g_crashDirFd.exchange(-1); dir >= 0) ::close(dir);
  if (!g_crashPath.empty()) {
    struct stat st {};
    if (::stat(g_crashPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(g_crashPath.c_str());
    }
  }
  g_crashPath.clear();
}

}  // namespace tarvio

// The sanitizers intercept pthread_create themselves; a second interposer would hide new threads
// from them (LeakSanitizer then misses what those threads hold). Their own runtime already gives
// each thread the stack it needs to report. GCC names them with __SANITIZE_*__; clang before 16
// only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVIO_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVIO_SANITIZER_RUNTIME 1
#endif
#endif
#if !defined(TARVIO_SANITIZER_RUNTIME)
// Every thread of the process starts on startWithSignalStack, which gives it an alternate signal
// stack and then runs the thread's own function. The definition here comes before the C
// library's in the program's symbol lookup, so it covers libstdc++'s std::thread, GLib and WebKit
// alike; the C library's own function does the work.
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static std::atomic<Create> real{nullptr};
  Create create = real.load(std::memory_order_acquire);
  if (!create) {
    create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (!create) return EAGAIN;
    real.store(create, std::memory_order_release);
  }
  auto* launch = static_cast<tarvio::ThreadStart*>(std::malloc(sizeof(tarvio::ThreadStart)));
  if (!launch) return EAGAIN;
  launch->start = start;
  launch->arg = arg;
  int rc = create(thread, attr, tarvio::startWithSignalStack, launch);
  if (rc != 0) std::free(launch);
  return rc;
}
#endif
