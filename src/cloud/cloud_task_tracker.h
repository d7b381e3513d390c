#pragma once
// The process-wide list of backend tasks still in flight, kept in active_cloud_tasks.json in the
// working directory. A remote operation lists its task once the backend has accepted it and takes
// it out when its wait ends; what a restart leaves listed is what the cloud recovery picks up.
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvio {

struct CloudTaskEntry {
  std::string localTaskId;   // the operation's local task record; the entry's key
  std::string remoteTaskId;  // empty: the task never reached the backend
  std::string projectId;
  std::string projectPath;
  std::string taskType;
  std::string status;  // pending, submitted, processing, completed, failed
  std::string createdAt;
  std::string updatedAt;
  nlohmann::json context;  // free object; left out of the file when empty
};

inline constexpr const char* kCloudTasksFileName = "active_cloud_tasks.json";

nlohmann::ordered_json toJson(const CloudTaskEntry& e);
// Throws tarvio::Error on a value of the wrong type; unknown keys are ignored.
CloudTaskEntry cloudTaskEntryFromJson(const nlohmann::ordered_json& j);
// The file's text: a JSON array of entries, or null for none. Throws on anything else.
std::vector<CloudTaskEntry> parseCloudTaskEntries(std::string_view text);
// pending, submitted or processing.
bool isActiveCloudTaskStatus(const std::string& status);

class CloudTaskTracker {
 public:
  // Loads the file at once. A missing or unreadable file gives an empty list. A file that does not
  // parse is renamed aside (<name>.broken-<time>) and never written over: it may be the only copy
  // of in-flight tasks.
  explicit CloudTaskTracker(std::filesystem::path file);

  void Register(CloudTaskEntry entry);
  void UpdateRemoteID(const std::string& localTaskId, const std::string& remoteTaskId);
  void UpdateStatus(const std::string& localTaskId, const std::string& status);
  void Remove(const std::string& localTaskId);
  void CleanupCompleted();

  std::vector<CloudTaskEntry> GetActiveTasks() const;
  std::vector<CloudTaskEntry> GetActiveTasksForProject(const std::string& projectId) const;
  bool HasActiveTask(const std::string& projectId, const std::string& taskType) const;
  std::vector<CloudTaskEntry> GetAllTasks() const;

  const std::filesystem::path& file() const { return file_; }
  // Where a file that did not parse went at load; empty when none did.
  const std::filesystem::path& movedAside() const { return movedAside_; }

 private:
  void load();
  void saveLocked();

  std::filesystem::path file_;
  std::filesystem::path movedAside_;
  // A broken file that could not be moved aside: never written over.
  bool keepFile_ = false;
  mutable std::shared_mutex mu_;
  std::map<std::string, CloudTaskEntry> entries_;
};

std::shared_ptr<CloudTaskTracker> NewCloudTaskTracker(const std::filesystem::path& file);

}  // namespace tarvio
