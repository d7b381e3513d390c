#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "models/project.h"

// The in-memory queue of video exports: ExportVideo adds a task and returns at once, the one
// worker takes the tasks first in, first out. Tasks live until the application ends; nothing of
// them is written to disk.
namespace tarvio {

struct ExportTask {
  std::string id;  // "export_<project id>_<n>"
  std::string projectId;
  ExportOptions options;
  std::string status;  // "pending", "processing", "completed", "failed"
  int progress = 0;
  std::string resultURL;
  std::string error;
};

// The record as the interface receives it (keys id, projectId, options, status, progress,
// resultURL, error).
nlohmann::ordered_json toJson(const ExportTask& task);

class ExportQueue {
 public:
  explicit ExportQueue(int workers = 1) : workers_(workers) {}

  // n counts every task queued since the start, across projects, from 1.
  std::string AddTask(const std::string& projectId, const ExportOptions& options);
  // A copy of the task; "task not found: %s".
  ExportTask GetTask(const std::string& id) const;
  void UpdateTaskStatus(const std::string& id, const std::string& status, int progress);
  void CompleteTask(const std::string& id, const std::string& resultPath);
  void FailTask(const std::string& id, const std::string& error);
  // The oldest pending task, now "processing", or none.
  std::optional<ExportTask> GetNextPendingTask();
  // Waits until a task is pending (and takes it as GetNextPendingTask does) or stop is requested
  // (none).
  std::optional<ExportTask> WaitNextPendingTask(std::stop_token stop);

  int workers() const { return workers_; }

 private:
  std::optional<ExportTask> takeLocked();

  mutable std::shared_mutex mu_;
  std::condition_variable_any added_;
  std::map<std::string, ExportTask> tasks_;
  std::deque<std::string> pending_;  // ids in the order they were queued
  int workers_;
};

}  // namespace tarvio
