#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config_manager.h"
#include "util/task_group.h"

// The process-wide GPU guard. Both local servers run their models on the same GPU; the guard sits
// in the transport of every local-service client and decides which inference request may run.
// A refused request fails at once: nothing is queued and nothing waits for the GPU.
//
// On a large GPU (parallel mode) one local-AI-server operation and one digital-human operation
// may run side by side; otherwise one inference operation runs at a time. A series run and the
// whole-video lip-sync dubbing workflow reserve the guard for themselves.
namespace tarvio {

struct HttpRequest;
struct Project;

// One admitted or requested inference operation.
struct gpuOperation {
  std::string domain;            // "ai" (local AI server) or "dh" (digital-human service)
  std::string project;           // last element of the request's project_path
  std::filesystem::path folder;  // the request's project_path, absolute and canonical (empty without one)
  std::string workflow;          // X-Local-GPU-Workflow
  bool both = false;             // needs the whole GPU
};

// Classifies a request by method, path and body. nullopt: not an inference request. `path` is the
// URL path of the request. The request is never changed.
std::optional<gpuOperation> gpuRequestOperation(const HttpRequest& req, std::string_view path);

// A folder made absolute, cleaned and with symbolic links resolved as far as it exists, so two
// spellings of one project folder compare equal.
std::filesystem::path canonicalProjectFolder(const std::filesystem::path& folder);

struct LocalGPUStatus {
  std::string seriesId;
  std::vector<std::string> projectIds;
  bool localAIBlocked = false;
  bool digitalHumanBlocked = false;
  std::string message;
  double totalGB = 0;
  double freeGB = 0;
};
nlohmann::ordered_json toJSON(const LocalGPUStatus& s);

class localGPUGuard : public std::enable_shared_from_this<localGPUGuard> {
 public:
  using Probe = std::function<std::pair<double, double>()>;
  using Clock = std::chrono::steady_clock;
  // Resolves a project id to its folder (the project store's folder rule).
  using FolderResolver = std::function<std::filesystem::path(const std::string& projectId)>;

  static std::shared_ptr<localGPUGuard> create(Probe probe);
  ~localGPUGuard();

  // Admits the operation or throws the refusal (carrying ErrLocalGPUBusy). The returned release
  // frees the slot; it may run on any thread and acts once.
  std::function<void()> acquire(const gpuOperation& op);
  // A small GPU (0 < total < 12 GB): the other server must release its models first.
  bool needsModelHandoff();
  // Reads the VRAM again at once; returns (total, free).
  std::pair<double, double> refreshNow();
  LocalGPUStatus status();

  // Series runs. Begin throws "已有剧集在后台处理中" or, for a local run while local work is
  // going on, "本地推理任务尚未结束，请完成后再启动剧集批量处理".
  void BeginSeriesGPU(const std::string& seriesId, bool local, const std::vector<Project>& projects);
  void BeginSeriesGPUForIds(const std::string& seriesId, bool local, const std::vector<std::string>& projectIds);
  void RegisterSeriesGPUProject(const std::string& seriesId, const std::string& projectId);
  void EndSeriesGPU(const std::string& seriesId);

  // The dubbing GPU workflow: reserves the guard for requests carrying the returned token. Throws
  // "本地GPU任务暂不可用：请等待其他本地任务结束后开始整段精准对口型" when anything else holds it.
  std::string reserveWorkflow();
  void releaseWorkflow(const std::string& token);

  void setFolderResolver(FolderResolver resolver);
  void setProbe(Probe probe);
  void setClock(std::function<Clock::time_point()> clock);

  // Background follow-up of accepted digital-human renders, polled every watchInterval (2 s).
  bool spawnWatcher(std::function<void(std::stop_token)> fn);
  void stopWatchers();
  std::chrono::milliseconds watchInterval() const { return watchInterval_.load(); }
  void setWatchInterval(std::chrono::milliseconds d) { watchInterval_.store(d); }

 private:
  explicit localGPUGuard(Probe probe);
  bool parallelLocked();
  bool refusedLocked(const gpuOperation& op, bool parallel) const;
  std::string refusalTextLocked() const;
  std::set<std::filesystem::path> resolveFolders(const std::vector<std::string>& ids);

  std::mutex mu_;
  std::string workflow_;
  std::string seriesID_;
  bool localSeries_ = false;
  std::vector<std::string> projects_;               // ids, for the status
  std::set<std::filesystem::path> projectFolders_;  // what requests are matched against
  std::map<std::uint64_t, gpuOperation> active_;
  std::uint64_t next_ = 0;
  Probe probe_;
  std::function<Clock::time_point()> clock_;
  std::optional<Clock::time_point> checked_;
  double total_ = 0;
  double free_ = 0;

  std::mutex resolverMu_;
  FolderResolver resolver_;

  TaskGroup watchers_;
  std::atomic<std::chrono::milliseconds> watchInterval_{std::chrono::milliseconds(2000)};
};

// The one guard of the process (VRAM read with nvidia-smi).
std::shared_ptr<localGPUGuard> processGPUGuard();

// The base addresses the model hand-off talks to, kept current by the configuration store.
class GPUServiceAddresses : public ServiceAddressObserver {
 public:
  void configureServiceURLs(const AppConfig& config) override;
  std::string aiServer() const;
  std::string digitalHuman() const;

 private:
  mutable std::shared_mutex mu_;
  std::string ai_ = "http://localhost:11223";
  std::string dh_ = "http://127.0.0.1:11224";
};
std::shared_ptr<GPUServiceAddresses> gpuServiceAddresses();

// Statuses after which a digital-human task holds no GPU any more.
bool isTerminalGPUTaskStatus(std::string_view status);

}  // namespace tarvio
