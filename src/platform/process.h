#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/context.h"

namespace tarvio {

class ProcessTree;

// How a child starts. Children always get an argument vector, never a shell string.
struct ProcessOptions {
  std::vector<std::string> argv;     // argv[0]: a path, or a name looked up on PATH
  std::filesystem::path workingDir;  // empty: inherit
  // Environment: the parent's, with these set and these removed (clearEnv starts from nothing).
  std::map<std::string, std::string> setEnv;
  std::vector<std::string> unsetEnv;
  bool clearEnv = false;
  // Output lines, split on CR and LF (FFmpeg's progress rewrites one line with CR). Called from
  // the reader thread; empty lines are skipped.
  std::function<void(std::string_view)> onStdoutLine;
  std::function<void(std::string_view)> onStderrLine;
  // Raw standard output in the chunks it arrives in (reader thread), for callers that keep every
  // byte and cut lines themselves. With mergeStderr the child's standard error goes into the same
  // pipe, so both arrive as one sequence in the order they were written.
  std::function<void(std::string_view)> onOutput;
  bool mergeStderr = false;
  // Keep whole outputs in the result as well.
  bool captureStdout = false;
  bool captureStderr = false;
  // Append output to files instead of pipes (long-lived servers); ignored where a pipe is asked.
  std::filesystem::path stdoutFile;
  std::filesystem::path stderrFile;
  std::optional<std::string> stdinData;  // written then closed; without it stdin is /dev/null
  // The child leads its own process group, so killGroup() also ends its children.
  bool newProcessGroup = true;
  // The child gets SIGKILL when this process dies. Tied to the thread that starts it, so leave it
  // off for children that must outlive the starting thread.
  bool dieWithParent = true;
  // The child and everything it starts are one unit, as in a Windows job object: on cancellation,
  // and once the child itself has exited (exit code 0 included), every process of the tree is
  // ended, also those that left the child's process group. Needs newProcessGroup.
  bool containTree = false;
};

struct ProcessResult {
  int exitCode = -1;       // -1 when ended by a signal
  int termSignal = 0;      // the signal that ended it, else 0
  std::string stdoutText;  // with captureStdout
  std::string stderrText;  // with captureStderr
  bool ok() const { return exitCode == 0; }
};

class Process {
 public:
  // Starts the child; throws tarvio::Error when it cannot be started (including a missing program).
  explicit Process(ProcessOptions options);
  ~Process();  // kills the group if still running and reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the end. When ctx ends first the group is killed and the context's error thrown.
  ProcessResult wait(const Context& ctx = Context());
  // Sends a signal to the child's whole group (or the child alone without a group).
  void signalGroup(int sig);
  void killGroup() { signalGroup(9); }

 private:
  void reap(int status);
  ProcessOptions opts_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  ProcessResult result_;
  std::unique_ptr<ProcessTree> tree_;  // with containTree
  std::jthread reader_;
  std::jthread writer_;
};

// Sees the argument vector of every child this process starts, just before it starts (tests count
// FFmpeg encodes this way). One observer at a time; an empty function removes it. Called on the
// starting thread, possibly from several threads at once. Returns the observer it replaced.
using ProcessStartObserver = std::function<void(const std::vector<std::string>& argv)>;
ProcessStartObserver setProcessStartObserver(ProcessStartObserver observer);

// Starts, waits, returns the result (non-zero exits are results, not errors).
ProcessResult runProcess(ProcessOptions options, const Context& ctx = Context());

// Full path of an executable name on PATH, or empty.
std::filesystem::path findExecutable(std::string_view name);

// Is a process with this id alive (and not a zombie)?
bool processAlive(pid_t pid);

// Blocks SIGPIPE on the calling thread: a write to a pipe or socket whose reader went away then
// fails with EPIPE instead of ending the process (sendfile() and pipe writes have no per-call flag).
void blockBrokenPipeSignal();

}  // namespace tarvio
