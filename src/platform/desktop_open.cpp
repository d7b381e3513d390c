/*
 * Starts desktop programs in two ways. Folders and files go through spawnDetached, which forks
 * twice and learns through a pipe whether the exec worked, then leaves the program alone. Web
 * addresses go through a Process that is watched for a grace period, so that an early failure of
 * xdg-open can be told to the caller. Showing a file first asks the file manager over D-Bus and
 * falls back to opening the parent folder.
 */
#include "platform/desktop_open.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/open_file_limit.h"
#include "platform/process.h"
#include "platform/session_bus.h"
#include "util/context.h"
#include "util/errors.h"

extern char** environ;

namespace tarvio {

namespace {

// file:// address with every byte outside the unreserved set and "/" percent-encoded, which also
// keeps it safe inside the quoted text of a D-Bus argument.
std::string fileUri(const std::filesystem::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Works on bytes, not characters: a space becomes %20, an é in UTF-8 becomes %C3%A9, and a
  // single quote becomes %27, so it can't end the quoted D-Bus text.
  for (unsigned char c : p.string()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

void spawnDetached(const std::vector<std::string>& argv, const std::filesystem::path& outputFile) {
  if (argv.empty()) throw Error("no program to start");
  int outFd = -1;
  if (!outputFile.empty()) {
    // Opened before forking so that a failure can be thrown to the caller. The file may thus be
    // created even if the program is then not found.
    outFd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (outFd < 0) throw Error("open " + outputFile.string() + ": " + std::strerror(errno));
  }
  // Closes our copy on every way out, exceptions included; it holds a reference to outFd.
  struct FdCloser {
    int& fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closeOut{outFd};
  // Resolved here because execve doesn't search PATH and the lookup can't run in the forked child.
  std::filesystem::path program = findExecutable(argv[0]);
  if (program.empty()) throw Error("exec: " + argv[0] + ": executable file not found in $PATH");
  std::string programPath = program.string();
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the call; execve needs the closing
  // null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Built before forking: the child of a threaded process may not allocate.
  const std::vector<std::string> unset = desktopChildUnsetEnv();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // Matches the whole name up to "=": the name FOO drops "FOO=1" but keeps "FOOBAR=1".
    const bool drop = std::any_of(unset.begin(), unset.end(), [&](const std::string& name) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    if (!drop) env.push_back(*e);
  }
  env.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
  pid_t mid = ::fork();
  if (mid < 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw Error(std::string("fork: ") + std::strerror(err));
  }
  if (mid == 0) {
    ::close(fds[0]);
    ::setsid();
    // The middle process exits at once, so the grandchild is adopted and reaped by the system and
    // leaves no zombie here. Not being the session leader, it also can't gain a controlling
    // terminal by opening one. _exit skips exit handlers and stream flushing that belong to the
    // parent.
    pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    restoreInheritedOpenFileLimit();
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(outFd >= 0 ? outFd : devnull, 1);
      ::dup2(outFd >= 0 ? outFd : devnull, 2);
    }
    ::execve(programPath.c_str(), args.data(), env.data());
    // Reached only if execve failed; the errno value goes to the parent as raw bytes.
    int err = errno;
    ssize_t ignored = ::write(fds[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  // Returns quickly, as the middle process ends right after its fork; only a signal interruption
  // is retried.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // Read blocks until the exec settles: end of file (0 bytes) means it succeeded and close-on-exec
  // shut the pipe, a full int is its errno. Our own write end has to be closed before this, or end
  // of file would never come.
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Error("fork: could not start " + argv[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) throw Error("exec " + argv[0] + ": " + std::strerror(execErr));
}

void openWebAddress(const std::string& url, std::chrono::milliseconds grace, std::stop_token stop,
                    const std::function<void(const std::string& failure)>& settled) {
  std::string scheme = url.substr(0, url.find(':'));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The colon is tested too, since a bare "http" would otherwise pass as its own scheme.
  if (url.find(':') == std::string::npos || (scheme != "http" && scheme != "https")) {
    settled("only http and https addresses can be opened");
    return;
  }
  ProcessOptions o;
  o.argv = {"xdg-open", url};
  o.unsetEnv = desktopChildUnsetEnv();
  o.newProcessGroup = false;
  o.dieWithParent = false;
  std::unique_ptr<Process> opener;
  try {
    opener = std::make_unique<Process>(std::move(o));
  } catch (const std::exception& e) {
    settled(std::string("cannot start xdg-open: ") + e.what());
    return;
  }
  const auto until = std::chrono::steady_clock::now() + grace;
  // Polls every 25 ms, about 120 times for a 3000 ms grace, and ends early on exit or a stop
  // request.
  while (opener->running() && std::chrono::steady_clock::now() < until && !stop.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (opener->running()) {
    // Reported before the wait, which may last as long as the browser. A stop during the grace
    // period also lands here and counts as opened.
    settled("");
    try {
      opener->wait(Context().withStopToken(stop));
    } catch (const std::exception&) {
      // Stopped: xdg-open was ended, the browser it started (if any) lives on.
    }
    return;
  }
  // Already ended, so this only collects the result; a negative exit code is taken as death by
  // signal.
  ProcessResult r = opener->wait();
  if (r.ok()) {
    settled("");
  } else if (r.exitCode >= 0) {
    settled("xdg-open exited with status " + std::to_string(r.exitCode));
  } else {
    settled("xdg-open ended by signal " + std::to_string(r.termSignal));
  }
}

void openFolderInFileManager(const std::filesystem::path& folder) { spawnDetached({"xdg-open", folder.string()}); }

void openWithDefaultApplication(const std::filesystem::path& file) { spawnDetached({"xdg-open", file.string()}); }

void showFileInFileManager(const std::filesystem::path& file) {
  if (!findExecutable("gdbus").empty()) {
    try {
      ProcessOptions o;
      o.argv = {"gdbus",
                "call",
                "--session",
                "--dest",
                "org.freedesktop.FileManager1",
                "--object-path",
                "/org/freedesktop/FileManager1",
                "--method",
                "org.freedesktop.FileManager1.ShowItems",
                "['" + fileUri(file) + "']",
                ""};
      // The limit keeps an unresponsive bus from holding the caller beyond about five seconds. A
      // non-zero exit falls through to the folder just as an exception does.
      auto r = runProcess(o, Context().withTimeout(std::chrono::seconds(5)));
      if (r.ok()) return;
    } catch (const std::exception&) {
      // No session bus or no file manager answering it: fall back to the folder.
    }
  }
  // Outside the try block, so an Error from this last resort reaches the caller.
  openFolderInFileManager(file.parent_path());
}

}  // namespace tarvio
