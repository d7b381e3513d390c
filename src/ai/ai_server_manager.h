#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/log_func.h"

// Start, readiness and stop of the local AI server installed beside the application. The server
// outlives the call that started it: it leads its own process group (so a stop ends its helpers
// too), writes its output into the log folder and is stopped only by a stop request, the close
// flow or the final shutdown.
namespace tarvio {

class Process;

struct AIServerManagerOptions {
  // Where the server is installed; empty: the application executable's folder. The install lock
  // lives there too.
  std::filesystem::path installDir;
  // Where its output goes; empty: the application's log folder.
  std::filesystem::path logDir;
  // How long an interrupted or stopped server is given to exit before it is killed.
  std::chrono::milliseconds exitWait{5000};
};

// How a local server process is started: no arguments besides the program, its own process group,
// no terminal, output appended to a file in the log folder, and no death signal tied to the
// starting thread (the close flow and the final shutdown stop it).
std::shared_ptr<Process> startLocalServerProcess(const std::vector<std::string>& argv,
                                                 const std::filesystem::path& workDir,
                                                 const std::filesystem::path& logFile);

class AIServerManager {
 public:
  struct BinaryLocation {
    std::filesystem::path path;
    std::filesystem::path folder;
    bool found = false;
  };

  // An empty base address is "http://localhost:11223"; no log function logs nothing.
  AIServerManager(std::string baseURL, LogFunc logFn, AIServerManagerOptions options = {});
  ~AIServerManager();

  void SetBaseURL(std::string url);
  std::string BaseURL() const;

  BinaryLocation FindBinary();
  // Takes a resource-use lease for the start, starts the executable and tracks the process. False
  // when no executable is installed: nothing was started, and the caller decides what that means.
  bool Start();
  // Stop request over the API, else interrupt, wait and kill the whole group; forgets the process.
  // Throws only when the request failed for a reason other than a refused connection and no
  // process is known: the server may still run and nothing here could stop it.
  void Stop();
  // Interrupt, wait, kill the group; forgets the process. No API request.
  void StopProcessOnly();
  // One readiness probe (3 s); throws transport failures and "HTTP %d: %s".
  bool IsReady();
  bool PollReady(int count, std::chrono::milliseconds pause);

  std::shared_ptr<Process> GetProcess();
  void TrackProcess(std::shared_ptr<Process> process, std::string command, std::string folder);
  std::pair<std::string, std::string> GetStartInfo();
  // Forgets the tracked process only if it is this one.
  void ForgetStoppedProcess(const std::shared_ptr<Process>& process);
  void RestartUsingStartInfo();

  const std::filesystem::path& installDir() const { return installDir_; }

 private:
  std::string stopViaAPI();
  void clearProcess();
  // A forgotten process that may still be running stays owned here until it ends: it is not
  // killed behind the caller's back.
  void retire(std::shared_ptr<Process> process);
  std::filesystem::path logFile() const;

  mutable std::mutex mu_;
  std::shared_ptr<Process> process_;
  std::string startCmd_;
  std::string startDir_;
  std::vector<std::shared_ptr<Process>> retired_;

  mutable std::shared_mutex urlMu_;
  std::string baseURL_;
  LogFunc logFn_;
  std::filesystem::path installDir_;
  std::filesystem::path logDir_;
  std::chrono::milliseconds exitWait_;
};

std::shared_ptr<AIServerManager> NewAIServerManager(std::string baseURL, LogFunc logFn,
                                                    AIServerManagerOptions options = {});

// The application executable's folder (empty when it cannot be told).
std::filesystem::path applicationFolder();

}  // namespace tarvio
