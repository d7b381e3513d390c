/*
 * Keeps export tasks in a map by id and their ids in a first-in, first-out deque, with one mutex
 * guarding both. Adding a task fills both and wakes waiting workers; taking one removes the id
 * from the deque but leaves the record in the map, where later status, completion and failure
 * calls change it. Lookups hand out copies, so a caller's task does not follow later changes.
 */
#include "export/export_queue.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "util/errors.h"

namespace tarvio {

nlohmann::ordered_json toJson(const ExportTask& t) {
  return nlohmann::ordered_json{{"id", t.id},         {"projectId", t.projectId}, {"options", toJson(t.options)},
                                {"status", t.status}, {"progress", t.progress},   {"resultURL", t.resultURL},
                                {"error", t.error}};
}

std::string ExportQueue::AddTask(const std::string& projectId, const ExportOptions& options) {
  std::string id;
  {
    std::unique_lock lock(mu_);
    // Records are never erased from the map, so its size plus one is a fresh number: the third
    // task queued, for project p7, becomes export_p7_3.
    id = "export_" + projectId + "_" + std::to_string(tasks_.size() + 1);
    tasks_[id] = ExportTask{id, projectId, options, "pending", 0, "", ""};
    pending_.push_back(id);
  }
  added_.notify_all();
  return id;
}

ExportTask ExportQueue::GetTask(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) throw Error("task not found: " + id);
  return it->second;
}

void ExportQueue::UpdateTaskStatus(const std::string& id, const std::string& status, int progress) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) throw Error("task not found: " + id);
  it->second.status = status;
  it->second.progress = progress;
}

void ExportQueue::CompleteTask(const std::string& id, const std::string& resultPath) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) throw Error("task not found: " + id);
  it->second.status = "completed";
  it->second.progress = 100;
  it->second.resultURL = resultPath;
}

void ExportQueue::FailTask(const std::string& id, const std::string& error) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) throw Error("task not found: " + id);
  it->second.status = "failed";
  it->second.error = error;
}

// The caller must hold mu_ exclusively, since this changes both the deque and the record. An id
// whose task has left "pending" since it was queued is dropped, not returned.
std::optional<ExportTask> ExportQueue::takeLocked() {
  while (!pending_.empty()) {
    const std::string id = pending_.front();
    pending_.pop_front();
    auto it = tasks_.find(id);
    if (it == tasks_.end() || it->second.status != "pending") continue;
    it->second.status = "processing";
    return it->second;
  }
  return std::nullopt;
}

std::optional<ExportTask> ExportQueue::GetNextPendingTask() {
  std::unique_lock lock(mu_);
  return takeLocked();
}

std::optional<ExportTask> ExportQueue::WaitNextPendingTask(std::stop_token stop) {
  std::unique_lock lock(mu_);
  added_.wait(lock, stop, [this] { return !pending_.empty(); });
  // A stop request wins over waiting work: the id stays in the deque and its task stays pending.
  if (stop.stop_requested()) return std::nullopt;
  return takeLocked();
}

}  // namespace tarvio
