#pragma once
// The records of one project's cloud tasks: <project>/.dubbing/tasks/<id>.json, one per cloud
// operation ever started there (what was asked, what was uploaded, the backend's task id, the last
// progress and how it ended).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvio {

struct LocalFileRecord {
  std::string localPath;
  std::string remoteId;
  std::string remoteKey;
  std::string fileName;
  std::int64_t fileSize = 0;
  std::string mimeType;
  std::string category;
  bool downloaded = false;
};

inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

struct LocalTaskRecord {
  std::string id;
  std::string remoteId;
  std::string projectId;
  std::string projectPath;
  std::string type;
  std::string status;  // pending, submitted, processing, completed, failed
  int progress = 0;
  std::string progressMsg;
  nlohmann::json inputData;  // object or null
  std::vector<LocalFileRecord> inputFiles;
  nlohmann::json outputData;  // object or null
  std::vector<LocalFileRecord> outputFiles;
  std::string errorCode;     // left out when empty
  std::string errorMessage;  // left out when empty
  std::string createdAt = kZeroTime;
  std::string submittedAt = kZeroTime;
  std::string completedAt = kZeroTime;
  std::string updatedAt = kZeroTime;
};

struct TaskRecoveryInfo {
  LocalTaskRecord task;
  bool needsSync = false;
  std::string message;
};

nlohmann::ordered_json toJson(const LocalFileRecord& f);
nlohmann::ordered_json toJson(const LocalTaskRecord& r);
// Throws tarvio::Error on malformed text or a value of the wrong type.
LocalTaskRecord parseLocalTaskRecord(std::string_view text);

class TaskManager {
 public:
  using ProgressCallback = std::function<void(const std::string& taskId, int progress, const std::string& message)>;

  // Creates <projectPath>/.dubbing/tasks (failure ignored) and loads its records.
  explicit TaskManager(std::filesystem::path projectPath);
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  void SetProgressCallback(ProgressCallback callback);

  LocalTaskRecord CreateTask(const std::string& taskType, const std::string& projectId, nlohmann::json inputData);
  void SetRemoteID(const std::string& id, const std::string& remoteId);
  void AddInputFile(const std::string& id, const LocalFileRecord& file);
  void AddOutputFile(const std::string& id, const LocalFileRecord& file);
  void UpdateProgress(const std::string& id, int progress, const std::string& message, const std::string& status);
  void CompleteTask(const std::string& id, nlohmann::json outputData);
  void FailTask(const std::string& id, const std::string& errorCode, const std::string& errorMessage);
  void DeleteTask(const std::string& id);

  std::optional<LocalTaskRecord> GetTask(const std::string& id) const;
  std::optional<LocalTaskRecord> GetTaskByRemoteID(const std::string& remoteId) const;
  std::vector<LocalTaskRecord> GetPendingTasks() const;
  std::vector<LocalTaskRecord> GetAllTasks() const;
  std::vector<LocalTaskRecord> GetTasksByType(const std::string& taskType) const;
  std::vector<TaskRecoveryInfo> CheckAndRecoverTasks() const;

  const std::filesystem::path& tasksDir() const { return tasksDir_; }

 private:
  void load();
  // Writes one record through a temporary file; throws the write's error.
  void saveLocked(const LocalTaskRecord& r) const;
  LocalTaskRecord& findLocked(const std::string& id);
  // Progress reports leave the lock and run on a thread of their own, so a slow receiver never
  // holds up the manager.
  void notify(std::string id, int progress, std::string message);

  std::filesystem::path projectPath_;
  std::filesystem::path tasksDir_;
  mutable std::shared_mutex mu_;
  std::map<std::string, LocalTaskRecord> tasks_;

  std::mutex cbMu_;
  ProgressCallback callback_;
  std::condition_variable cbCv_;
  std::deque<std::function<void()>> cbQueue_;
  bool cbStop_ = false;
  std::jthread cbThread_;
};

}  // namespace tarvio
