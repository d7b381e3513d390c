#pragma once
// Picks up the cloud tasks a restart cut off: asks the backend about every active tracker entry,
// follows the ones still running, applies finished results to their projects and puts projects of
// failed tasks back into a state the user can start again from, reporting each step.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_task_tracker.h"
#include "models/project.h"
#include "util/log_func.h"

namespace tarvio {

class ProjectManager;
class RemoteAIService;

struct RecoveryCallbacks {
  std::function<void(const CloudTaskEntry& entry, const std::string& status, const std::string& message)>
      onTaskRecovered;
  std::function<void(const CloudTaskEntry& entry)> onTaskCompleted;
  std::function<void(const std::string& projectId)> onProjectUpdated;
  std::function<void(const std::string& projectId, const std::string& status)> onProjectStatus;
};

struct RecoveryTimings {
  std::chrono::milliseconds pollInterval{3000};
  std::chrono::milliseconds pollLimit{30 * 60 * 1000};
};

// Starts a task (owned by whoever runs it, joined at shutdown); false when none can start.
using RecoverySpawn = std::function<bool(std::function<void(std::stop_token)> task)>;

// Build with std::make_shared: the tasks it starts keep it alive.
class CloudTaskRecoveryService : public std::enable_shared_from_this<CloudTaskRecoveryService> {
 public:
  CloudTaskRecoveryService(std::shared_ptr<CloudTaskTracker> tracker, ProjectManager* store, LogFunc log,
                           RecoveryCallbacks callbacks, RecoverySpawn spawn, RecoveryTimings timings = {});

  // Starts one task per active entry with a remote id (an entry another recovery is already
  // following is left to it) and marks entries without one failed; returns without waiting.
  void RecoverAllTasks(const std::shared_ptr<RemoteAIService>& client);

  // The steps, each on one entry (public for tests).
  void recoverSingleTask(const std::shared_ptr<RemoteAIService>& client, const CloudTaskEntry& entry,
                         std::stop_token stop);
  void resumePolling(const std::shared_ptr<RemoteAIService>& client, const CloudTaskEntry& entry, std::stop_token stop);
  void handleCompletedTask(const std::shared_ptr<RemoteAIService>& client, const CloudTaskEntry& entry);
  void applyTaskResult(const std::shared_ptr<RemoteAIService>& client, const CloudTaskEntry& entry,
                       const nlohmann::json& outputData);
  void resetProjectStatus(const CloudTaskEntry& entry);

 private:
  void report(const CloudTaskEntry& entry, const std::string& status, const std::string& message);
  void fail(const CloudTaskEntry& entry, const std::string& message, bool remove);

  std::shared_ptr<CloudTaskTracker> tracker_;
  ProjectManager* store_;
  LogFunc log_;
  RecoveryCallbacks callbacks_;
  RecoverySpawn spawn_;
  RecoveryTimings timings_;
};

// The result's segment list as new subtitle lines, downloading each line's files into the
// project folder (ids that are no plain file names name no file).
std::vector<SubtitleItem> parseRemoteSegments(const nlohmann::json& segments, const std::string& projectPath,
                                              const std::shared_ptr<RemoteAIService>& client);
// One clone result segment applied to a line: downloads (named by the line's id when it is a plain
// file name), times, texts, durations and flags.
SubtitleItem downloadAndApplyCloneResult(const nlohmann::json& segment, const std::string& projectPath,
                                         const std::string& cloneDir, SubtitleItem line,
                                         const std::shared_ptr<RemoteAIService>& client);

}  // namespace tarvio
