/*
 * Holds the task entries in a map keyed by local id and rewrites the whole map to a JSON file
 * after each change, so the list outlives the process. The constructor fills the map through the
 * parsers; later changes take the lock exclusively, stamp the time and call saveLocked before
 * letting go, so the file follows the order of the changes. Readers share the lock and hand out
 * copies. A failed save is printed, not thrown: memory then runs ahead of the file until a later
 * save succeeds.
 */
#include "cloud/cloud_task_tracker.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "cloud/cloud_json.h"
#include "platform/file_writer.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/time_util.h"

namespace tarvio {

namespace fs = std::filesystem;

// A context that is null, not an object or an empty object gets no key, so an entry whose context
// was {} does not carry it through a save and reload.
nlohmann::ordered_json toJson(const CloudTaskEntry& e) {
  nlohmann::ordered_json j;
  j["localTaskId"] = e.localTaskId;
  j["remoteTaskId"] = e.remoteTaskId;
  j["projectId"] = e.projectId;
  j["projectPath"] = e.projectPath;
  j["taskType"] = e.taskType;
  j["status"] = e.status;
  j["createdAt"] = e.createdAt;
  j["updatedAt"] = e.updatedAt;
  if (e.context.is_object() && !e.context.empty()) j["context"] = e.context;
  return j;
}

CloudTaskEntry cloudTaskEntryFromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) throw Error(std::string("json: cannot unmarshal ") + j.type_name() + " into CloudTaskEntry");
  CloudTaskEntry e;
  cloudjson::readText(j, "localTaskId", e.localTaskId);
  cloudjson::readText(j, "remoteTaskId", e.remoteTaskId);
  cloudjson::readText(j, "projectId", e.projectId);
  cloudjson::readText(j, "projectPath", e.projectPath);
  cloudjson::readText(j, "taskType", e.taskType);
  cloudjson::readText(j, "status", e.status);
  cloudjson::readText(j, "createdAt", e.createdAt);
  cloudjson::readText(j, "updatedAt", e.updatedAt);
  // Read into a local first, so that an array or a plain value is refused before it reaches the
  // entry; null passes and stays null.
  nlohmann::json context;
  cloudjson::readAny(j, "context", context);
  if (!context.is_null() && !context.is_object()) {
    throw Error(std::string("json: cannot unmarshal ") + context.type_name() + " into field context");
  }
  e.context = std::move(context);
  return e;
}

// All or nothing: one item of the wrong type throws and the items already read are lost with it. A
// null item is not an error but yields an entry with empty fields.
std::vector<CloudTaskEntry> parseCloudTaskEntries(std::string_view text) {
  const nlohmann::ordered_json doc = jsonio::parse(text);
  std::vector<CloudTaskEntry> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) throw Error(std::string("json: cannot unmarshal ") + doc.type_name() + " into []CloudTaskEntry");
  for (const auto& item : doc) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    out.push_back(cloudTaskEntryFromJson(item));
  }
  return out;
}

bool isActiveCloudTaskStatus(const std::string& status) {
  return status == "pending" || status == "submitted" || status == "processing";
}

CloudTaskTracker::CloudTaskTracker(fs::path file) : file_(std::move(file)) { load(); }

std::shared_ptr<CloudTaskTracker> NewCloudTaskTracker(const fs::path& file) {
  return std::make_shared<CloudTaskTracker>(file);
}

void CloudTaskTracker::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return;
  // The map is filled only after the whole text has parsed, so a bad file never leaves half a list
  // in memory.
  std::vector<CloudTaskEntry> entries;
  try {
    entries = parseCloudTaskEntries(text.str());
  } catch (const std::exception& e) {
    // A file cut off by a crash (or edited by hand) may still name tasks that run and cost money:
    // keep it for a person to read rather than let the next change write over it.
    const fs::path aside = fs::path(file_.string() + ".broken-" +
                                    timeutil::formatLocal(std::chrono::system_clock::now(), "%Y%m%dT%H%M%S"));
    std::error_code ec;
    fs::rename(file_, aside, ec);
    if (ec) {
      // From here on changes live in memory only: saveLocked refuses to write for the life of this
      // tracker.
      keepFile_ = true;
      std::printf("[CloudTaskTracker] Unreadable task list kept in place (%s): %s\n", ec.message().c_str(), e.what());
    } else {
      movedAside_ = aside;
      std::printf("[CloudTaskTracker] Unreadable task list moved to %s: %s\n", aside.string().c_str(), e.what());
    }
    std::fflush(stdout);
    return;
  }
  // std::move is only a cast here, so localTaskId is still intact when the subscript reads it; the
  // move happens in the assignment after that. Of two items with the same id the later one stays.
  for (auto& entry : entries) entries_[entry.localTaskId] = std::move(entry);
}

// The caller must hold mu_ exclusively, or entries_ could change while it is being written out.
// The text is built completely before the disk is touched, so an entry that cannot be encoded
// leaves the earlier file as it was.
void CloudTaskTracker::saveLocked() {
  if (keepFile_) {
    std::printf("[CloudTaskTracker] Failed to save: %s holds an unreadable task list\n", file_.string().c_str());
    std::fflush(stdout);
    return;
  }
  std::string bytes;
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [id, entry] : entries_) list.push_back(toJson(entry));
    bytes = jsonio::encodeIndented(list);
  } catch (const std::exception& e) {
    std::printf("[CloudTaskTracker] Failed to marshal: %s\n", e.what());
    std::fflush(stdout);
    return;
  }
  std::error_code ec;
  if (file_.has_parent_path()) makeFolders(file_.parent_path(), ec);
  try {
    writeFileAtomic(file_, bytes, 0644);
  } catch (const std::exception& e) {
    std::printf("[CloudTaskTracker] Failed to save: %s\n", e.what());
    std::fflush(stdout);
  }
}

// An entry already stored under the same id is replaced, and both times are set here, whatever the
// caller filled in.
void CloudTaskTracker::Register(CloudTaskEntry entry) {
  std::unique_lock lock(mu_);
  const std::string now = timeutil::rfc3339Nano();
  entry.createdAt = now;
  entry.updatedAt = now;
  std::string key = entry.localTaskId;
  entries_[key] = std::move(entry);
  saveLocked();
}

// Also sets the status to submitted, whatever it was before. An unknown id is ignored without a
// save, so the entry must be registered first.
void CloudTaskTracker::UpdateRemoteID(const std::string& localTaskId, const std::string& remoteTaskId) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(localTaskId);
  if (it == entries_.end()) return;
  it->second.remoteTaskId = remoteTaskId;
  it->second.status = "submitted";
  it->second.updatedAt = timeutil::rfc3339Nano();
  saveLocked();
}

// The text is stored unchecked. A status outside the three active ones drops the entry from the
// active queries, yet it stays listed until it is removed.
void CloudTaskTracker::UpdateStatus(const std::string& localTaskId, const std::string& status) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(localTaskId);
  if (it == entries_.end()) return;
  it->second.status = status;
  it->second.updatedAt = timeutil::rfc3339Nano();
  saveLocked();
}

void CloudTaskTracker::Remove(const std::string& localTaskId) {
  std::unique_lock lock(mu_);
  entries_.erase(localTaskId);
  saveLocked();
}

void CloudTaskTracker::CleanupCompleted() {
  std::unique_lock lock(mu_);
  std::erase_if(entries_,
                [](const auto& kv) { return kv.second.status == "completed" || kv.second.status == "failed"; });
  saveLocked();
}

// Copies let the caller loop over the result while other threads change the tracker. The order is
// that of the local ids, not of creation, since the map sorts by key.
std::vector<CloudTaskEntry> CloudTaskTracker::GetActiveTasks() const {
  std::shared_lock lock(mu_);
  std::vector<CloudTaskEntry> out;
  for (const auto& [id, e] : entries_) {
    if (isActiveCloudTaskStatus(e.status)) out.push_back(e);
  }
  return out;
}

std::vector<CloudTaskEntry> CloudTaskTracker::GetActiveTasksForProject(const std::string& projectId) const {
  std::shared_lock lock(mu_);
  std::vector<CloudTaskEntry> out;
  for (const auto& [id, e] : entries_) {
    if (isActiveCloudTaskStatus(e.status) && e.projectId == projectId) out.push_back(e);
  }
  return out;
}

// The answer describes the moment the lock was held; another thread may register or finish a task
// right after it.
bool CloudTaskTracker::HasActiveTask(const std::string& projectId, const std::string& taskType) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, e] : entries_) {
    if (e.projectId == projectId && e.taskType == taskType && isActiveCloudTaskStatus(e.status)) return true;
  }
  return false;
}

std::vector<CloudTaskEntry> CloudTaskTracker::GetAllTasks() const {
  std::shared_lock lock(mu_);
  std::vector<CloudTaskEntry> out;
  for (const auto& [id, e] : entries_) out.push_back(e);
  return out;
}

}  // namespace tarvio
