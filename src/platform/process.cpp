/*
 * Starts a child program, feeds its input, collects its output and makes sure it is gone at the
 * end. The constructor prepares arguments, environment and pipes, forks, and returns only once the
 * program has been executed or the start has failed. From then on one thread writes stdin and
 * another reads the output into `result_` and the callbacks, while wait() watches the child, kills
 * it on cancellation, reaps it and joins both threads. `reaped_` marks the point after which the
 * pid no longer belongs to this object, so signalling, waiting and destruction depend on it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <utility>

#include "platform/open_file_limit.h"
#include "platform/process_tree.h"
#include "util/errors.h"

extern char** environ;

namespace tarvio {

namespace {

// Function-local statics here and below are built on first use, so a process started during static
// initialisation elsewhere still finds them ready.
std::mutex& startObserverMu() {
  static std::mutex mu;
  return mu;
}
ProcessStartObserver& startObserver() {
  static ProcessStartObserver observer;
  return observer;
}

// Calls a copy outside the lock, so an observer may itself replace the observer without deadlock.
// One replaced meanwhile can still get this last call.
void notifyStart(const std::vector<std::string>& argv) {
  ProcessStartObserver observer;
  {
    std::lock_guard lock(startObserverMu());
    observer = startObserver();
  }
  if (observer) observer(argv);
}

// A PATH meant for the child also decides where its program is found. With `clearEnv` and no such
// entry, this process's PATH is still the one searched.
std::string pathVariable(const ProcessOptions& o) {
  if (auto it = o.setEnv.find("PATH"); it != o.setEnv.end()) return it->second;
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

std::filesystem::path lookPath(std::string_view name, const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty entry means the current directory: "/a::/b" tries /a, then ".", then /b. An empty
    // PATH gives one round with ".", because the loop also runs when start equals the size.
    if (dir.empty()) dir = ".";
    std::filesystem::path cand = std::filesystem::path(dir) / std::string(name);
    if (::access(cand.c_str(), X_OK) == 0 && !std::filesystem::is_directory(cand)) return cand;
    start = end + 1;
  }
  return {};
}

// Resetting to -1 makes a second call harmless, so error paths can close everything without
// tracking what is already closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Splits a byte stream into lines on CR or LF.
struct LineSplitter {
  // Holds the unfinished line between feeds, so a line split over two reads arrives whole. Empty
  // lines are dropped, which also makes CRLF a single break: "a\r\nb" gives "a", and "b" only at
  // finish().
  std::string pending;
  std::function<void(std::string_view)> cb;
  void feed(const char* p, size_t n) {
    if (!cb) return;
    for (size_t i = 0; i < n; ++i) {
      char c = p[i];
      if (c == '\n' || c == '\r') {
        if (!pending.empty()) cb(pending);
        pending.clear();
      } else {
        pending += c;
      }
    }
  }
  void finish() {
    if (cb && !pending.empty()) cb(pending);
    pending.clear();
  }
};

}  // namespace

// A name with a slash is checked as it stands and never searched for. An empty path means nothing
// executable was found.
std::filesystem::path findExecutable(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    return ::access(p.c_str(), X_OK) == 0 ? p : std::filesystem::path();
  }
  const char* p = std::getenv("PATH");
  return lookPath(name, p ? p : "/usr/local/bin:/usr/bin:/bin");
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence, and EPERM still proves that the process exists under
  // another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name in parentheses may itself contain ")" or spaces, so the last ")" counts: in
  // "42 (a) b) S 1" it is at 8 and the state S at 10. A zombie counts as dead; an unreadable stat
  // leaves the answer at alive.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// Hands back the previous observer, so a caller can put it back later.
ProcessStartObserver setProcessStartObserver(ProcessStartObserver observer) {
  std::lock_guard lock(startObserverMu());
  return std::exchange(startObserver(), std::move(observer));
}

Process::Process(ProcessOptions options) : opts_(std::move(options)) {
  if (opts_.argv.empty()) throw Error("start process: empty command");
  notifyStart(opts_.argv);
  const std::string& prog = opts_.argv[0];
  std::filesystem::path exe;
  if (prog.find('/') != std::string::npos) {
    // Not checked here: a relative path is resolved by execve after the child's chdir, so it is
    // relative to `workingDir` when one is set.
    exe = prog;
  } else {
    exe = lookPath(prog, pathVariable(opts_));
    if (exe.empty()) throw Error("exec: \"" + prog + "\": executable file not found in $PATH");
  }

  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> envStore;
  if (!opts_.clearEnv) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      std::string key(kv.substr(0, eq));
      // Skipped because the `setEnv` value is added below; a name must not appear twice in the
      // child's environment.
      if (opts_.setEnv.count(key)) continue;
      bool drop = false;
      for (const auto& u : opts_.unsetEnv) drop = drop || u == key;
      if (!drop) envStore.emplace_back(kv);
    }
  }
  for (const auto& [k, v] : opts_.setEnv) envStore.push_back(k + "=" + v);
  // A contained tree: a cgroup leaf the child moves itself into before it runs the program, and
  // a marker every descendant inherits, so none can leave the tree by detaching.
  std::unique_ptr<JobCgroup> cgroup;
  std::string marker;
  if (opts_.containTree && opts_.newProcessGroup) {
    cgroup = JobCgroup::create();
    static std::atomic<unsigned> trees{0};
    // The counter keeps two trees started within the same second apart.
    marker = std::to_string(::getpid()) + "-" + std::to_string(++trees) + "-" + std::to_string(::time(nullptr));
    envStore.push_back(std::string(ProcessTree::kMarkerVariable) + "=" + marker);
  }
  const int cgroupFd = cgroup ? cgroup->procsFd() : -1;
  std::vector<char*> envp;
  // These pointers lead into the strings' own storage, so `envStore` and `opts_.argv` must not
  // change from here until the fork.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : opts_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string exePath = exe.string();
  std::string cwd = opts_.workingDir.string();

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  int outFile = -1, errFile = -1, devNull = -1;
  auto cleanup = [&] {
    for (int* p : {inPipe, outPipe, errPipe, execPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    closeFd(outFile);
    closeFd(errFile);
    closeFd(devNull);
  };
  auto sysFail = [&](const std::string& what) {
    // Saved first, since the closes in cleanup may overwrite errno.
    int saved = errno;
    cleanup();
    throw Error("start " + prog + ": " + what + ": " + std::strerror(saved));
  };
  bool pipeOut = opts_.onStdoutLine || opts_.captureStdout || opts_.onOutput;
  // Merging needs a stdout pipe to merge into; without one, stderr goes to its own pipe, its file
  // or /dev/null.
  bool mergeErr = opts_.mergeStderr && pipeOut;
  bool pipeErr = !mergeErr && (opts_.onStderrLine || opts_.captureStderr);
  devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) sysFail("open /dev/null");
  if (opts_.stdinData && ::pipe2(inPipe, O_CLOEXEC) != 0) sysFail("pipe");
  if (pipeOut && ::pipe2(outPipe, O_CLOEXEC) != 0) sysFail("pipe");
  if (pipeErr && ::pipe2(errPipe, O_CLOEXEC) != 0) sysFail("pipe");
  if (!pipeOut && !opts_.stdoutFile.empty()) {
    outFile = ::open(opts_.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (outFile < 0) sysFail("open " + opts_.stdoutFile.string());
  }
  if (!pipeErr && !opts_.stderrFile.empty()) {
    errFile = ::open(opts_.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (errFile < 0) sysFail("open " + opts_.stderrFile.string());
  }
  // Reports a failed start. A successful execve closes the write end, so the parent reads 0 bytes;
  // a failure sends the errno through it first.
  if (::pipe2(execPipe, O_CLOEXEC) != 0) sysFail("pipe");

  int childIn = opts_.stdinData ? inPipe[0] : devNull;
  int childOut = pipeOut ? outPipe[1] : (outFile >= 0 ? outFile : devNull);
  int childErr = mergeErr ? outPipe[1] : pipeErr ? errPipe[1] : (errFile >= 0 ? errFile : devNull);
  pid_t parent = ::getpid();
  bool group = opts_.newProcessGroup, pdeath = opts_.dieWithParent;

  pid_t pid = ::fork();
  if (pid < 0) sysFail("fork");
  if (pid == 0) {
    auto die = [&](int err) {
      (void)!::write(execPipe[1], &err, sizeof err);
      ::_exit(127);
    };
    if (group) ::setpgid(0, 0);
    // "0" stands for the writing process itself. A failed write is ignored, and the program then
    // runs outside the cgroup.
    if (cgroupFd >= 0) (void)!::write(cgroupFd, "0", 1);
    if (pdeath) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died between fork and prctl, in which case no death signal would ever
      // come.
      if (::getppid() != parent) ::_exit(127);
    }
    // Blocked and ignored signals survive execve, so a SIGPIPE blocked by the starting thread
    // would otherwise stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    restoreInheritedOpenFileLimit();
    if (::dup2(childIn, 0) < 0 || ::dup2(childOut, 1) < 0 || ::dup2(childErr, 2) < 0) die(errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno);
    ::execve(exePath.c_str(), argv.data(), envp.data());
    die(errno);
  }
  pid_ = pid;
  if (group) ::setpgid(pid, pid);  // also from here, so the group exists before we signal it
  // The parent's own write end must go first, or the read below would never see the end of the
  // pipe.
  closeFd(execPipe[1]);
  int childErrno = 0;
  ssize_t got;
  do {
    got = ::read(execPipe[0], &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  closeFd(execPipe[0]);
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    int status;
    ::waitpid(pid, &status, 0);
    reaped_ = true;
    cleanup();
    throw Error("fork/exec " + exePath + ": " + std::strerror(childErrno));
  }
  // The child's ends must be closed here too: the reader sees end of output only when no writer is
  // left, and the stdin writer gets an error only when no reader is.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(outFile);
  closeFd(errFile);
  closeFd(devNull);
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (opts_.containTree && group) tree_ = std::make_unique<ProcessTree>(pid, std::move(cgroup), std::move(marker));

  if (opts_.stdinData) {
    // The thread now owns the descriptor, and its close is the child's end of input. Writing on a
    // separate thread keeps a child that fills its output pipe before reading all its input from
    // blocking both sides.
    int fd = inPipe[1];
    inPipe[1] = -1;
    writer_ = std::jthread([fd, data = std::move(*opts_.stdinData)] {
      // A child that exits before reading all its input must not take this process down.
      blockBrokenPipeSignal();
      size_t done = 0;
      while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          break;
        }
        done += static_cast<size_t>(w);
      }
      ::close(fd);
    });
  }
  if (pipeOut || pipeErr) {
    int ofd = outPipe[0], efd = errPipe[0];
    outPipe[0] = errPipe[0] = -1;
    // Callbacks run on this thread, and `result_` texts are complete only once it has been joined.
    reader_ = std::jthread([this, ofd, efd] {
      LineSplitter outLines{{}, opts_.onStdoutLine}, errLines{{}, opts_.onStderrLine};
      int fds[2] = {ofd, efd};
      char buf[8192];
      while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
          // Only open pipes are polled, and `which` leads back to the stream: with stdout closed,
          // n is 1 and which[0] is 1, so the data goes to stderr.
          if (fds[i] >= 0) {
            p[n] = {fds[i], POLLIN, 0};
            which[n++] = i;
          }
        }
        if (::poll(p, n, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        for (nfds_t k = 0; k < n; ++k) {
          // A hang-up is read as well, since data may remain in the pipe; only a read of 0 or an
          // error closes it.
          if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          int i = which[k];
          ssize_t r = ::read(fds[i], buf, sizeof buf);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) {
            ::close(fds[i]);
            fds[i] = -1;
            continue;
          }
          if (i == 0) {
            if (opts_.captureStdout) result_.stdoutText.append(buf, static_cast<size_t>(r));
            if (opts_.onOutput) opts_.onOutput(std::string_view(buf, static_cast<size_t>(r)));
            outLines.feed(buf, static_cast<size_t>(r));
          } else {
            if (opts_.captureStderr) result_.stderrText.append(buf, static_cast<size_t>(r));
            errLines.feed(buf, static_cast<size_t>(r));
          }
        }
      }
      outLines.finish();
      errLines.finish();
    });
  }
}

Process::~Process() {
  // Kill and reap before joining: a living child holding the pipes would keep the threads waiting.
  if (!reaped_) {
    if (tree_) tree_->kill();
    signalGroup(SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  closeFd(pidfd_);
}

bool Process::running() {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT leaves the exit status for wait() to collect. While the child runs, WNOHANG succeeds
  // with si_pid 0.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

void Process::signalGroup(int sig) {
  if (pid_ <= 0) return;
  if (opts_.newProcessGroup) {
    // Once the leader is reaped its pid is free again. While the group still has members the kernel
    // hands that pid to nobody, so the group is still ours; a live process that holds the pid is
    // a newcomer that may lead a group of its own (another program), which must not get the signal.
    if (reaped_ && (::kill(pid_, 0) == 0 || errno == EPERM)) return;
    ::kill(-pid_, sig);
  } else if (!reaped_) {
    ::kill(pid_, sig);
  }
}

void Process::reap(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) {
    result_.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A death by signal shows as exit code -1 plus the signal: SIGKILL gives -1 and 9.
    result_.exitCode = -1;
    result_.termSignal = WTERMSIG(status);
  }
}

// A repeated call returns the stored result.
ProcessResult Process::wait(const Context& ctx) {
  if (reaped_) return result_;
  bool killed = false;
  auto lastScan = std::chrono::steady_clock::time_point{};
  while (true) {
    if (!killed && ctx.done()) {
      if (tree_) tree_->kill();
      signalGroup(SIGKILL);
      killed = true;
    }
    if (tree_ && !killed && std::chrono::steady_clock::now() - lastScan >= std::chrono::milliseconds(250)) {
      tree_->refresh();
      lastScan = std::chrono::steady_clock::now();
    }
    if (pidfd_ >= 0) {
      // The pidfd turns readable when the child exits. The 100 ms limit lets cancellation be
      // noticed; after the kill there is nothing else to watch for.
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, killed ? -1 : 100);
    }
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reap(status);
      break;
    }
    // The child can no longer be waited for, so it counts as reaped and no exit status is
    // recorded.
    if (r < 0 && errno != EINTR) {
      reaped_ = true;
      break;
    }
    if (pidfd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever the child left running goes with it, before the pipes are drained: a descendant that
  // still holds them would otherwise keep the reader waiting.
  if (tree_) {
    tree_->rootGone();
    tree_->kill();
  }
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  // Checked last, so a cancellation is reported only after the child is reaped and both threads
  // have ended.
  if (killed) ctx.check();
  return result_;
}

// Affects the calling thread and threads it starts later. A write to a closed pipe then fails with
// EPIPE instead of ending the process.
void blockBrokenPipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

ProcessResult runProcess(ProcessOptions options, const Context& ctx) {
  Process p(std::move(options));
  return p.wait(ctx);
}

}  // namespace tarvio
