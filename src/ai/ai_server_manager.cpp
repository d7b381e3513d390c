/*
 * Finds, launches, probes and stops a local server process and remembers how it was launched.
 * Start looks for the executable, spawns it and records process, command and folder;
 * RestartUsingStartInfo launches again from that record, which a stop leaves in place. Stop asks
 * over HTTP first and falls back to signals, while StopProcessOnly goes straight to signals. mu_
 * guards the tracked process, the start record and the retired list, urlMu_ the address alone;
 * processes are spawned and waited for with neither lock held.
 */
#include "ai/ai_server_manager.h"

#include <signal.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/local_ai_auth.h"
#include "ai/local_service_stop.h"
#include "ai/resource_install_lock.h"
#include "platform/crash_log.h"
#include "platform/file_checks.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/self_info.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/time_util.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// Tried in this order within each folder, so the earlier name wins when a folder holds several.
const char* const kServerNames[] = {"RurizAvividediviZurezu", "server", "ai-server"};

std::string goList(const std::vector<fs::path>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i].string();
  return out + "]";
}

}  // namespace

fs::path applicationFolder() {
  auto exe = runningExecutablePath();
  return exe ? exe->parent_path() : fs::path();
}

std::shared_ptr<Process> startLocalServerProcess(const std::vector<std::string>& argv, const fs::path& workDir,
                                                 const fs::path& logFile) {
  ProcessOptions opts;
  opts.argv = argv;
  opts.workingDir = workDir;
  // The stop paths signal and kill by group; without a group of its own the server would share the
  // application's.
  opts.newProcessGroup = true;
  opts.dieWithParent = false;
  opts.stdoutFile = logFile;
  opts.stderrFile = logFile;
  return std::make_shared<Process>(std::move(opts));
}

// The default address is filled in only here; SetBaseURL stores what it is given, even an empty
// string.
AIServerManager::AIServerManager(std::string baseURL, LogFunc logFn, AIServerManagerOptions options)
    : baseURL_(baseURL.empty() ? "http://localhost:11223" : std::move(baseURL)),
      logFn_(logFn ? std::move(logFn) : noLog()),
      installDir_(options.installDir.empty() ? applicationFolder() : options.installDir),
      logDir_(std::move(options.logDir)),
      exitWait_(options.exitWait) {}

AIServerManager::~AIServerManager() = default;

std::shared_ptr<AIServerManager> NewAIServerManager(std::string baseURL, LogFunc logFn,
                                                    AIServerManagerOptions options) {
  return std::make_shared<AIServerManager>(std::move(baseURL), std::move(logFn), std::move(options));
}

void AIServerManager::SetBaseURL(std::string url) {
  std::unique_lock lock(urlMu_);
  baseURL_ = std::move(url);
}

std::string AIServerManager::BaseURL() const {
  std::shared_lock lock(urlMu_);
  return baseURL_;
}

fs::path AIServerManager::logFile() const {
  fs::path dir = logDir_.empty() ? LogDir() : logDir_;
  // The name carries the local date of the launch, as in server_process_2024-05-01.log. It is
  // worked out once per launch, so a server running past midnight keeps the file of the day it
  // started.
  return dir / ("server_process_" + timeutil::formatLocal(std::chrono::system_clock::now(), "%Y-%m-%d") + ".log");
}

// Folder order outranks name order: "ai-server" directly in the install folder is taken before
// "server" in its "server" subfolder. The folder of the hit is returned too, because Start makes
// it the working directory.
AIServerManager::BinaryLocation AIServerManager::FindBinary() {
  const std::vector<fs::path> dirs = {installDir_, installDir_ / "server", installDir_ / "dlenv"};
  for (const auto& dir : dirs) {
    fs::path hit;
    for (const char* name : kServerNames) {
      if (isFile(dir / name)) {
        hit = dir / name;
        break;
      }
    }
    logFn_("[AIServerManager] Checking dir=" + dir.string() + " result=" + hit.string());
    if (!hit.empty()) return {hit, dir, true};
  }
  logFn_("[AIServerManager] Binary not found in: " + goList(dirs));
  return {};
}

bool AIServerManager::Start() {
  std::function<void()> release = AcquireResourceUse(installDir_);
  // Gives the lease back on every way out: no executable found, a failed launch that rethrows, or
  // success. It refers to `release`, which must therefore be declared before it and outlive it.
  struct Releaser {
    std::function<void()>& fn;
    ~Releaser() { fn(); }
  } releaser{release};

  BinaryLocation bin = FindBinary();
  if (!bin.found) {
    logFn_("[AIServerManager] Binary not found, nothing launched");
    return false;
  }
  logFn_("[AIServerManager] Launching " + bin.path.string() + " (workdir=" + bin.folder.string() + ")");
  std::shared_ptr<Process> process;
  try {
    process = startLocalServerProcess({bin.path.string()}, bin.folder, logFile());
  } catch (const std::exception& e) {
    logFn_(std::string("[AIServerManager] Failed to start: ") + e.what());
    throw;
  }
  {
    // Reached only after a successful launch; when the launch throws, the earlier process and
    // start record stay as they were.
    std::lock_guard lock(mu_);
    if (process_) retire(std::move(process_));
    // Copied, not moved: the log line below still needs `process` once the lock is gone, when
    // process_ may already be another one.
    process_ = process;
    startCmd_ = bin.path.string();
    startDir_ = bin.folder.string();
  }
  logFn_("[AIServerManager] Process started (PID " + std::to_string(process->pid()) + ")");
  return true;
}

// Launches the recorded command again without searching for it and without stopping the process
// tracked so far, which is handed to retire. The record is copied out under the lock so that the
// launch itself does not hold up GetProcess. If the launch throws, the old process stays tracked.
void AIServerManager::RestartUsingStartInfo() {
  std::string cmd, dir;
  {
    std::lock_guard lock(mu_);
    cmd = startCmd_;
    dir = startDir_;
  }
  if (cmd.empty()) {
    Start();  // with no executable there is nothing to restart
    return;
  }
  logFn_("[AIServerManager] Restarting " + cmd + " (workdir=" + dir + ")");
  std::shared_ptr<Process> process = startLocalServerProcess({cmd}, dir, logFile());
  {
    std::lock_guard lock(mu_);
    if (process_) retire(std::move(process_));
    process_ = process;
  }
  logFn_("[AIServerManager] Restarted (PID " + std::to_string(process->pid()) + ")");
}

bool AIServerManager::IsReady() {
  HttpClient client = NewLocalAIHTTPClient(std::chrono::seconds(3));
  HttpTextResponse resp = client.get(BaseURL() + "/api/ready");
  if (resp.status != 200) throw Error("HTTP " + std::to_string(resp.status) + ": " + resp.body);
  nlohmann::json j = jsonio::parseSortedOrDiscarded(resp.body);
  if (j.is_discarded() || !j.is_object()) return true;  // a body that does not decode counts as ready
  // In an object, a missing or null "ready" means not ready, a boolean is taken as it stands, and
  // a value of another type, such as "yes" or 1, counts as ready.
  auto it = j.find("ready");
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) return true;
  return it->get<bool>();
}

// Any exception from a probe counts as "not yet", since a server still starting up refuses
// connections. The pause follows the last failed probe too: a count of 3 with a pause of 1 s
// sleeps 3 s in total, besides the probes. A count of zero or less probes nothing and returns
// false.
bool AIServerManager::PollReady(int count, std::chrono::milliseconds pause) {
  for (int i = 0; i < count; ++i) {
    bool ready = false;
    try {
      ready = IsReady();
    } catch (const std::exception&) {
      ready = false;
    }
    if (ready) {
      logFn_("[AIServerManager] Service is ready");
      return true;
    }
    std::this_thread::sleep_for(pause);
  }
  logFn_("[AIServerManager] Service did not become ready within timeout");
  return false;
}

// Returns text for the log only: the reply's non-empty "message" string, else the raw body.
// Throwing, on a transport failure or a status from 300 up, is what sends Stop to its signal path.
std::string AIServerManager::stopViaAPI() {
  HttpClient client = NewLocalAIHTTPClient(std::chrono::seconds(10));
  HttpTextResponse resp = client.postJSON(BaseURL() + "/api/stop", "");
  if (resp.status >= 300) throw Error("HTTP " + std::to_string(resp.status) + ": " + resp.body);
  nlohmann::json j = jsonio::parseSortedOrDiscarded(resp.body);
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("message");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return resp.body;
}

void AIServerManager::Stop() {
  // This copy keeps the object alive for the whole stop, even if another thread tracks a different
  // process meanwhile.
  std::shared_ptr<Process> process = GetProcess();
  try {
    std::string message = stopViaAPI();
    logFn_("[AIServerManager] Graceful stop via API: " + message);
    if (process) waitProcessExit(*process, exitWait_);
  } catch (const std::exception& e) {
    if (!process) {
      // Nothing listening means nothing to stop; any other failure leaves a server that may
      // still run and that this application cannot reach.
      if (isConnectionRefused(e)) return;
      throw;
    }
    logFn_("[AIServerManager] Stopping via signal (PID " + std::to_string(process->pid()) + ")");
    process->signalGroup(SIGINT);
    if (waitProcessExit(*process, exitWait_)) {
      logFn_("[AIServerManager] Process exited gracefully");
    } else {
      logFn_("[AIServerManager] Force killing process");
      process->killGroup();
      waitProcessExit(*process);
    }
  }
  clearProcess();
}

void AIServerManager::StopProcessOnly() {
  std::shared_ptr<Process> process = GetProcess();
  if (!process) return;
  logFn_("[AIServerManager] Stopping process PID=" + std::to_string(process->pid()));
  process->signalGroup(SIGINT);
  if (!waitProcessExit(*process, exitWait_)) {
    process->killGroup();
    waitProcessExit(*process);
  }
  clearProcess();
}

std::shared_ptr<Process> AIServerManager::GetProcess() {
  std::lock_guard lock(mu_);
  return process_;
}

void AIServerManager::TrackProcess(std::shared_ptr<Process> process, std::string command, std::string folder) {
  std::lock_guard lock(mu_);
  // Tracking the same process again only updates the start record; retiring it here would list a
  // process that is still the current one.
  if (process_ && process_ != process) retire(std::move(process_));
  process_ = std::move(process);
  startCmd_ = std::move(command);
  startDir_ = std::move(folder);
}

std::pair<std::string, std::string> AIServerManager::GetStartInfo() {
  std::lock_guard lock(mu_);
  return {startCmd_, startDir_};
}

// Compares object identity, so a late call about an old process leaves a newer one tracked.
void AIServerManager::ForgetStoppedProcess(const std::shared_ptr<Process>& process) {
  std::lock_guard lock(mu_);
  if (process_ && process_ == process) retire(std::move(process_));
}

// Leaves startCmd_ and startDir_ alone, so RestartUsingStartInfo still works after a stop.
void AIServerManager::clearProcess() {
  std::lock_guard lock(mu_);
  if (process_) retire(std::move(process_));
}

// Call with mu_ held. Each call first drops the entries that have ended and that nobody else holds
// (a use count of 1 is the list's own reference), then adds the given process if it still runs.
// One that has already ended is simply let go.
void AIServerManager::retire(std::shared_ptr<Process> process) {
  retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                [](const std::shared_ptr<Process>& p) { return p.use_count() == 1 && !p->running(); }),
                 retired_.end());
  if (process && process->running()) retired_.push_back(std::move(process));
}

}  // namespace tarvio
