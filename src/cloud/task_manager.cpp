/*
 * Keeps one project's cloud task records in a map in memory and mirrors them to a JSON file per
 * record. The constructor loads the folder once; after that the queries answer from the map, and
 * the changes edit a record and rewrite its whole file under the exclusive side of mu_. Queries
 * take the shared side and hand out copies, so callers never hold a reference into the map.
 * Progress reports use a second lock, cbMu_, with a queue and a worker thread, and mu_ is released
 * before cbMu_ is taken. Parsing is strict about types, and loading skips a record that fails it.
 */
#include "cloud/task_manager.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "cloud/cloud_json.h"
#include "cloud/cloud_names.h"
#include "platform/file_writer.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/time_util.h"
#include "util/uuid.h"

namespace tarvio {

namespace fs = std::filesystem;

nlohmann::ordered_json toJson(const LocalFileRecord& f) {
  nlohmann::ordered_json j;
  j["localPath"] = f.localPath;
  j["remoteId"] = f.remoteId;
  j["remoteKey"] = f.remoteKey;
  j["fileName"] = f.fileName;
  j["fileSize"] = f.fileSize;
  j["mimeType"] = f.mimeType;
  j["category"] = f.category;
  j["downloaded"] = f.downloaded;
  return j;
}

namespace {

nlohmann::ordered_json filesJson(const std::vector<LocalFileRecord>& files) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& f : files) a.push_back(toJson(f));
  return a;
}

// A JSON null yields a record with default values, while any other non-object throws. The field
// names must match those toJson writes, or a saved file would not read back.
LocalFileRecord fileFromJson(const nlohmann::ordered_json& j) {
  LocalFileRecord f;
  if (j.is_null()) return f;
  if (!j.is_object()) throw Error(std::string("json: cannot unmarshal ") + j.type_name() + " into LocalFileRecord");
  cloudjson::readText(j, "localPath", f.localPath);
  cloudjson::readText(j, "remoteId", f.remoteId);
  cloudjson::readText(j, "remoteKey", f.remoteKey);
  cloudjson::readText(j, "fileName", f.fileName);
  cloudjson::readInt64(j, "fileSize", f.fileSize);
  cloudjson::readText(j, "mimeType", f.mimeType);
  cloudjson::readText(j, "category", f.category);
  cloudjson::readBool(j, "downloaded", f.downloaded);
  return f;
}

// An absent or null key leaves out as it was; a value that is not an array throws. A null element
// still adds a default record, so [null, {...}] gives two entries.
void readFiles(const nlohmann::ordered_json& j, const char* key, std::vector<LocalFileRecord>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw Error(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key);
  out.clear();
  for (const auto& f : *it) out.push_back(fileFromJson(f));
}

// The value is checked in a local first, so out keeps its old content when this throws. For
// example, "inputData": [1] throws "json: cannot unmarshal array into field inputData".
void readObjectOrNull(const nlohmann::ordered_json& j, const char* key, nlohmann::json& out) {
  nlohmann::json v;
  cloudjson::readAny(j, key, v);
  if (!v.is_null() && !v.is_object()) {
    throw Error(std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key);
  }
  out = std::move(v);
}

}  // namespace

// ordered_json keeps keys in the order they are assigned here, so that order is also the order in
// the file. A new field needs a matching read in parseLocalTaskRecord to survive a reload.
nlohmann::ordered_json toJson(const LocalTaskRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["remoteId"] = r.remoteId;
  j["projectId"] = r.projectId;
  j["projectPath"] = r.projectPath;
  j["type"] = r.type;
  j["status"] = r.status;
  j["progress"] = r.progress;
  j["progressMsg"] = r.progressMsg;
  j["inputData"] = r.inputData;
  j["inputFiles"] = filesJson(r.inputFiles);
  j["outputData"] = r.outputData;
  j["outputFiles"] = filesJson(r.outputFiles);
  if (!r.errorCode.empty()) j["errorCode"] = r.errorCode;
  if (!r.errorMessage.empty()) j["errorMessage"] = r.errorMessage;
  j["createdAt"] = r.createdAt;
  j["submittedAt"] = r.submittedAt;
  j["completedAt"] = r.completedAt;
  j["updatedAt"] = r.updatedAt;
  return j;
}

LocalTaskRecord parseLocalTaskRecord(std::string_view text) {
  const nlohmann::ordered_json j = jsonio::parse(text);
  LocalTaskRecord r;
  // The text null parses to a default record, whereas [] or a bare number throws below.
  if (j.is_null()) return r;
  if (!j.is_object()) throw Error(std::string("json: cannot unmarshal ") + j.type_name() + " into LocalTaskRecord");
  cloudjson::readText(j, "id", r.id);
  cloudjson::readText(j, "remoteId", r.remoteId);
  cloudjson::readText(j, "projectId", r.projectId);
  cloudjson::readText(j, "projectPath", r.projectPath);
  cloudjson::readText(j, "type", r.type);
  cloudjson::readText(j, "status", r.status);
  cloudjson::readInt(j, "progress", r.progress);
  cloudjson::readText(j, "progressMsg", r.progressMsg);
  readObjectOrNull(j, "inputData", r.inputData);
  readFiles(j, "inputFiles", r.inputFiles);
  readObjectOrNull(j, "outputData", r.outputData);
  readFiles(j, "outputFiles", r.outputFiles);
  cloudjson::readText(j, "errorCode", r.errorCode);
  cloudjson::readText(j, "errorMessage", r.errorMessage);
  cloudjson::readText(j, "createdAt", r.createdAt);
  cloudjson::readText(j, "submittedAt", r.submittedAt);
  cloudjson::readText(j, "completedAt", r.completedAt);
  cloudjson::readText(j, "updatedAt", r.updatedAt);
  return r;
}

// tasksDir_ is built from the member projectPath_, since the parameter has already been moved
// from. This relies on projectPath_ being declared before tasksDir_ in the class.
TaskManager::TaskManager(fs::path projectPath)
    : projectPath_(std::move(projectPath)), tasksDir_(projectPath_ / ".dubbing" / "tasks") {
  std::error_code ec;
  makeFolders(tasksDir_, ec);
  load();
}

// The flag is set under cbMu_ so the worker cannot miss it between testing its condition and going
// to sleep. cbThread_ is the last member declared, so it is destroyed, and thereby joined, first,
// while the queue and mutex still exist. The join waits until the reports already queued have run.
TaskManager::~TaskManager() {
  {
    std::lock_guard lock(cbMu_);
    cbStop_ = true;
  }
  cbCv_.notify_all();
}

// Takes no lock, as it runs only from the constructor, before another thread can know the object.
// A folder that cannot be opened leaves the map empty.
void TaskManager::load() {
  std::error_code ec;
  fs::directory_iterator it(tasksDir_, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dirEc;
    if (it->is_directory(dirEc)) continue;
    if (it->path().extension() != ".json") continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    try {
      LocalTaskRecord r = parseLocalTaskRecord(text.str());
      // The id names the record's file on the next write: one that is not a plain file name
      // would write outside the tasks folder.
      if (!isPlainFileName(r.id)) continue;
      std::string key = r.id;
      // The key is the id inside the record, not the file's name. If two files carry the same id,
      // the one visited later replaces the other, and directory order is unspecified.
      tasks_[key] = std::move(r);
    } catch (const std::exception&) {
      // Unreadable records are passed over.
    }
  }
}

// The caller must hold mu_, which also keeps two writes of the same record from overlapping.
void TaskManager::saveLocked(const LocalTaskRecord& r) const {
  std::string bytes;
  try {
    bytes = jsonio::encodeIndented(toJson(r));
  } catch (const std::exception& e) {
    throw wrap("failed to marshal task", e);
  }
  writeFileAtomic(tasksDir_ / (r.id + ".json"), bytes, 0644);
}

// The reference points into the map, so it may be used only while the caller holds mu_. An unknown
// id throws, so the changing methods never create a record by accident.
LocalTaskRecord& TaskManager::findLocked(const std::string& id) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) throw Error("task not found: " + id);
  return it->second;
}

void TaskManager::SetProgressCallback(ProgressCallback callback) {
  std::lock_guard lock(cbMu_);
  callback_ = std::move(callback);
}

// The new record enters the map even when its file cannot be written, unlike the later changes,
// which pass a write error on to the caller. The returned record is a snapshot and does not follow
// those changes.
LocalTaskRecord TaskManager::CreateTask(const std::string& taskType, const std::string& projectId,
                                        nlohmann::json inputData) {
  LocalTaskRecord r;
  r.id = newUUID();
  r.projectId = projectId;
  r.projectPath = projectPath_.string();
  r.type = taskType;
  r.status = "pending";
  r.inputData = std::move(inputData);
  r.createdAt = timeutil::rfc3339Nano();
  r.updatedAt = r.createdAt;
  std::unique_lock lock(mu_);
  tasks_[r.id] = r;
  try {
    saveLocked(r);
  } catch (const std::exception&) {
    // The record stays in memory; its next change tries the write again.
  }
  return r;
}

// Moves the record to "submitted" whatever its status was, and stamps submittedAt and updatedAt
// with the same time.
void TaskManager::SetRemoteID(const std::string& id, const std::string& remoteId) {
  std::unique_lock lock(mu_);
  LocalTaskRecord& r = findLocked(id);
  r.remoteId = remoteId;
  r.status = "submitted";
  r.submittedAt = timeutil::rfc3339Nano();
  r.updatedAt = r.submittedAt;
  saveLocked(r);
}

void TaskManager::AddInputFile(const std::string& id, const LocalFileRecord& file) {
  std::unique_lock lock(mu_);
  LocalTaskRecord& r = findLocked(id);
  r.inputFiles.push_back(file);
  r.updatedAt = timeutil::rfc3339Nano();
  saveLocked(r);
}

void TaskManager::AddOutputFile(const std::string& id, const LocalFileRecord& file) {
  std::unique_lock lock(mu_);
  LocalTaskRecord& r = findLocked(id);
  r.outputFiles.push_back(file);
  r.updatedAt = timeutil::rfc3339Nano();
  saveLocked(r);
}

// Progress and status are stored as given, with no range or transition check, and completedAt is
// not touched even if status is "completed".
void TaskManager::UpdateProgress(const std::string& id, int progress, const std::string& message,
                                 const std::string& status) {
  {
    std::unique_lock lock(mu_);
    LocalTaskRecord& r = findLocked(id);
    r.progress = progress;
    r.progressMsg = message;
    r.status = status;
    r.updatedAt = timeutil::rfc3339Nano();
    saveLocked(r);
  }
  // Called after the block has released mu_, and skipped if the lookup or the write threw, so a
  // receiver hears only of progress that was saved.
  notify(id, progress, message);
}

// Sends no progress report, so a receiver that must see 100 needs an UpdateProgress call as well.
void TaskManager::CompleteTask(const std::string& id, nlohmann::json outputData) {
  std::unique_lock lock(mu_);
  LocalTaskRecord& r = findLocked(id);
  r.status = "completed";
  r.progress = 100;
  r.outputData = std::move(outputData);
  r.completedAt = timeutil::rfc3339Nano();
  r.updatedAt = r.completedAt;
  saveLocked(r);
}

// Leaves progress where the task stopped: one that fails at 40 stays at 40.
void TaskManager::FailTask(const std::string& id, const std::string& errorCode, const std::string& errorMessage) {
  std::unique_lock lock(mu_);
  LocalTaskRecord& r = findLocked(id);
  r.status = "failed";
  r.errorCode = errorCode;
  r.errorMessage = errorMessage;
  r.completedAt = timeutil::rfc3339Nano();
  r.updatedAt = r.completedAt;
  saveLocked(r);
}

void TaskManager::DeleteTask(const std::string& id) {
  std::unique_lock lock(mu_);
  // Called only for its throw: an unknown id is refused before it becomes part of a path to
  // remove.
  findLocked(id);
  std::error_code ec;
  removeMadeFile(tasksDir_ / (id + ".json"), ec);
  tasks_.erase(id);
}

std::optional<LocalTaskRecord> TaskManager::GetTask(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

std::optional<LocalTaskRecord> TaskManager::GetTaskByRemoteID(const std::string& remoteId) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : tasks_) {
    if (r.remoteId == remoteId) return r;
  }
  return std::nullopt;
}

std::vector<LocalTaskRecord> TaskManager::GetPendingTasks() const {
  std::shared_lock lock(mu_);
  std::vector<LocalTaskRecord> out;
  for (const auto& [id, r] : tasks_) {
    // These three statuses count as unfinished; a record with any other text, including an unknown
    // status, is left out.
    if (r.status == "pending" || r.status == "submitted" || r.status == "processing") out.push_back(r);
  }
  return out;
}

std::vector<LocalTaskRecord> TaskManager::GetAllTasks() const {
  std::shared_lock lock(mu_);
  std::vector<LocalTaskRecord> out;
  for (const auto& [id, r] : tasks_) out.push_back(r);
  return out;
}

std::vector<LocalTaskRecord> TaskManager::GetTasksByType(const std::string& taskType) const {
  std::shared_lock lock(mu_);
  std::vector<LocalTaskRecord> out;
  for (const auto& [id, r] : tasks_) {
    if (r.type == taskType) out.push_back(r);
  }
  return out;
}

// Works on the copies from GetPendingTasks, so mu_ is no longer held while the plan is built and
// records can be moved out. Nothing is changed or resubmitted here; the result only tells the
// caller what to do.
std::vector<TaskRecoveryInfo> TaskManager::CheckAndRecoverTasks() const {
  std::vector<TaskRecoveryInfo> plan;
  for (auto& r : GetPendingTasks()) {
    TaskRecoveryInfo info;
    info.needsSync = true;
    // Status is tested before the remote id, so a "pending" record is to be submitted again even
    // if it has one. A "submitted" record with an empty remoteId gets the last message.
    if (r.status == "pending") {
      info.message = "任务未提交，需要重新提交";
    } else if (!r.remoteId.empty()) {
      info.message = "任务处理中，需要同步远程状态";
    } else {
      info.message = "任务状态异常，缺少远程ID";
    }
    info.task = std::move(r);
    plan.push_back(std::move(info));
  }
  return plan;
}

void TaskManager::notify(std::string id, int progress, std::string message) {
  std::lock_guard lock(cbMu_);
  if (!callback_) return;
  // Each job carries its own copy of the callback, so replacing it later affects only reports
  // queued afterwards.
  ProgressCallback cb = callback_;
  cbQueue_.push_back([cb, id = std::move(id), progress, message = std::move(message)] { cb(id, progress, message); });
  // The worker starts with the first report that has a receiver. Testing and starting under cbMu_
  // means two reports cannot start two threads, and the single worker keeps reports in queue
  // order.
  if (!cbThread_.joinable()) {
    cbThread_ = std::jthread([this](std::stop_token) {
      std::unique_lock lk(cbMu_);
      for (;;) {
        cbCv_.wait(lk, [this] { return cbStop_ || !cbQueue_.empty(); });
        // An empty queue after the wait means cbStop_ is set. With stop set and two jobs left,
        // both run before the thread returns.
        if (cbQueue_.empty()) return;
        auto job = std::move(cbQueue_.front());
        cbQueue_.pop_front();
        // The lock is dropped while the job runs, so the callback may itself call UpdateProgress
        // or SetProgressCallback without deadlock.
        lk.unlock();
        try {
          job();
        } catch (const std::exception&) {
          // A receiver's failure is its own.
        }
        lk.lock();
      }
    });
  }
  cbCv_.notify_all();
}

}  // namespace tarvio
