/*
 * Takes up the cloud tasks the tracker still lists as active and brings their results into the
 * local projects. RecoverAllTasks claims each entry that has a remote id and hands it to a spawned
 * task, which asks for the remote status and then fails the entry, polls on or fetches the result.
 * applyTaskResult downloads the files, edits a copy of the project and hands the store the
 * changes. A remote task that completed or failed is reported and its entry removed, whereas a
 * failed first query or a shutdown during the wait leaves the entry in the tracker.
 */
#include "cloud/cloud_task_recovery.h"

#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include "ai/ai_service.h"
#include "cloud/cloud_json.h"
#include "cloud/cloud_names.h"
#include "cloud/remote_ai_service.h"
#include "dubbing/dubbing_service.h"
#include "dubbing/dubbing_timeline.h"
#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "util/context.h"
#include "util/errors.h"

namespace tarvio {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace cloudjson;

namespace {

// The local task ids some recovery is following now, process-wide: a second sign-in while a
// recovery runs must not follow (and apply) the same task twice.
std::mutex claimsMu;
std::set<std::string> claims;

// insert tells whether the id was new, so the test and the claim are one step under the lock. Each
// successful claim needs one release, or the id stays blocked until the process ends.
bool claim(const std::string& id) {
  std::lock_guard lock(claimsMu);
  return claims.insert(id).second;
}

void release(const std::string& id) {
  std::lock_guard lock(claimsMu);
  claims.erase(id);
}

// The error is dropped on purpose of the signature: a folder that cannot be made does not by
// itself end a recovery.
void mkdirs(const fs::path& p) {
  std::error_code ec;
  makeFolders(p, ec);
}

// No file client, an empty key and a failed download all give false, so a missing file costs its
// own field and not the whole result.
bool fetch(const std::shared_ptr<FileClient>& files, const std::string& key, const fs::path& target) {
  if (!files || key.empty()) return false;
  try {
    files->DownloadFile(key, target);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Pads to at least four digits: 7 gives "0007.wav", 12345 gives "12345.wav".
std::string fourDigits(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04zu.wav", n);
  return buf;
}

}  // namespace

// Builds the lines anew from the result, without looking at lines the project already has. It
// works without a client too; the paths then come from the texts in the segments.
std::vector<SubtitleItem> parseRemoteSegments(const json& segments, const std::string& projectPath,
                                              const std::shared_ptr<RemoteAIService>& client) {
  const fs::path dir(projectPath);
  mkdirs(dir / "before_wavs");
  auto files = client ? client->GetFileClient() : nullptr;
  std::vector<SubtitleItem> out;
  // n counts the skipped elements as well, so file numbers follow the place in the array: when
  // element 1 is no object, element 2 still writes "0002.wav".
  for (size_t n = 0; n < segments.size(); ++n) {
    const json& seg = segments[n];
    if (!seg.is_object()) continue;
    SubtitleItem item = lineFromSegment(seg);
    const fs::path before = dir / "before_wavs" / fourDigits(n);
    // Without a download the path text sent with the segment stands in.
    item.originAudioPath =
        fetch(files, textOf(seg, "ori_audio_file_key"), before) ? before.string() : textOf(seg, "ori_audio_path");
    item.isBgm = boolOf(seg, "is_bgm");
    item.bgmPath = textOf(seg, "bgm_path");
    // From here the id becomes part of a path. The file above is named by number and needs no such
    // test. A line with an unfit id is kept, only without these downloads.
    if (files && isPlainFileName(item.id)) {
      if (!textOf(seg, "bgm_file_key").empty()) {
        mkdirs(dir / "bgm_audio");
        const fs::path p = dir / "bgm_audio" / (item.id + ".wav");
        if (fetch(files, textOf(seg, "bgm_file_key"), p)) item.bgmPath = p.string();
      }
      if (!textOf(seg, "seg_video_file_key").empty()) {
        mkdirs(dir / "seg_video");
        const fs::path p = dir / "seg_video" / (item.id + ".mp4");
        if (fetch(files, textOf(seg, "seg_video_file_key"), p)) item.segVideoPath = p.string();
      }
    }
    applyDurationFieldsFromMap(item, seg);
    item.translationStyle = textOf(seg, "translation_style");
    // A value of another type is passed over, leaving what the item already holds.
    if (isObjectAt(seg, "duration_fit")) item.durationFit = FreeJson(memberOf(seg, "duration_fit"));
    if (isObjectAt(seg, "duration_policy")) item.durationPolicy = FreeJson(memberOf(seg, "duration_policy"));
    item.enableFineDubbing = boolOf(seg, "enable_fine_dubbing");
    out.push_back(std::move(item));
  }
  return out;
}

// Merges one result segment into a copy of the line and returns it. A field changes only where the
// segment brings a usable value, so the rest of the local line survives. Without a file client the
// line comes back untouched, texts and times included.
SubtitleItem downloadAndApplyCloneResult(const json& seg, const std::string& projectPath, const std::string& cloneDir,
                                         SubtitleItem line, const std::shared_ptr<RemoteAIService>& client) {
  auto files = client ? client->GetFileClient() : nullptr;
  if (!files) return line;
  const fs::path dir(projectPath);
  // The line's id names its files; an id that is no plain file name could point anywhere.
  if (isPlainFileName(line.id)) {
    struct Slot {
      const char* key;
      fs::path file;
      std::string* field;
    };
    // The pointers lead into the parameter line, so what the loop writes through them is part of
    // the returned value. They hold only while line stays in place.
    const std::vector<Slot> slots = {
        {"clone_audio_file_key", fs::path(cloneDir) / (line.id + "_clone.wav"), &line.cloneAudioPath},
        {"clone_audio_adjust_file_key", fs::path(cloneDir) / (line.id + "_clone_adjust.wav"),
         &line.cloneAudioAdjustPath},
        {"seg_video_file_key", dir / "seg_video" / (line.id + ".mp4"), &line.segVideoPath},
        {"seg_adjust_video_file_key", dir / "adjust_video" / (line.id + "_adjust.mp4"), &line.segAdjustVideoPath},
        {"bgm_file_key", dir / "bgm_audio" / (line.id + ".wav"), &line.bgmPath},
        {"bgm_adjust_file_key", dir / "bgm_audio" / (line.id + "_bgm_synced.wav"), &line.bgmAdjustPath},
    };
    for (const Slot& s : slots) {
      const std::string key = textOf(seg, s.key);
      if (key.empty()) continue;
      mkdirs(s.file.parent_path());
      // The field is set only after the download succeeded; otherwise it keeps its earlier path.
      if (fetch(files, key, s.file)) *s.field = s.file.string();
    }
  }
  const double start = numberOf(seg, "start"), end = numberOf(seg, "end");
  // Missing times read as 0 and 0, which fails both tests and keeps the line's own. A segment from
  // 0 to 2.5 passes by the first test.
  if (end > start || start != 0) {
    line.startTime = start;
    line.endTime = end;
  }
  // An empty text counts as not sent, so a result cannot blank out a local text.
  if (!textOf(seg, "text").empty()) line.textOriginal = textOf(seg, "text");
  if (!textOf(seg, "translation").empty()) line.textTranslated = textOf(seg, "translation");
  applyDurationFieldsFromMap(line, seg);
  // The type is tested first because boolOf gives false for a missing key as well; a false that
  // was really sent must be taken over, a missing one must not.
  if (isBoolAt(seg, "is_bgm")) line.isBgm = boolOf(seg, "is_bgm");
  if (!textOf(seg, "translation_style").empty()) line.translationStyle = textOf(seg, "translation_style");
  if (isObjectAt(seg, "duration_fit")) line.durationFit = FreeJson(memberOf(seg, "duration_fit"));
  if (isObjectAt(seg, "duration_policy")) line.durationPolicy = FreeJson(memberOf(seg, "duration_policy"));
  if (isBoolAt(seg, "enable_fine_dubbing")) line.enableFineDubbing = boolOf(seg, "enable_fine_dubbing");
  return line;
}

// An empty log function is replaced, so log_ can be called without a test. The store is not owned,
// must outlive the spawned tasks and may be null, which its users check; the tracker is used
// without a check.
CloudTaskRecoveryService::CloudTaskRecoveryService(std::shared_ptr<CloudTaskTracker> tracker, ProjectManager* store,
                                                   LogFunc log, RecoveryCallbacks callbacks, RecoverySpawn spawn,
                                                   RecoveryTimings timings)
    : tracker_(std::move(tracker)),
      store_(store),
      log_(log ? std::move(log) : noLog()),
      callbacks_(std::move(callbacks)),
      spawn_(std::move(spawn)),
      timings_(timings) {}

void CloudTaskRecoveryService::report(const CloudTaskEntry& entry, const std::string& status,
                                      const std::string& message) {
  if (callbacks_.onTaskRecovered) callbacks_.onTaskRecovered(entry, status, message);
}

// Ends an entry as failed: the tracker is marked before the report goes out, then the project
// leaves its busy status, and removal comes last. With remove false the entry stays in the
// tracker, marked failed.
void CloudTaskRecoveryService::fail(const CloudTaskEntry& entry, const std::string& message, bool remove) {
  tracker_->UpdateStatus(entry.localTaskId, "failed");
  report(entry, "failed", message);
  resetProjectStatus(entry);
  if (remove) tracker_->Remove(entry.localTaskId);
}

void CloudTaskRecoveryService::RecoverAllTasks(const std::shared_ptr<RemoteAIService>& client) {
  // A copy of the list, so the loop does not depend on entries that spawned tasks update or remove
  // meanwhile.
  const std::vector<CloudTaskEntry> active = tracker_->GetActiveTasks();
  if (active.empty()) {
    log_("[CloudRecovery] No active cloud tasks to recover");
    return;
  }
  log_("[CloudRecovery] Found " + std::to_string(active.size()) + " active cloud tasks to recover");
  for (const CloudTaskEntry& entry : active) {
    log_("[CloudRecovery] Recovering task: type=" + entry.taskType + " project=" + entry.projectId +
         " remote=" + entry.remoteTaskId + " status=" + entry.status);
    // Without a remote id there is nothing to ask the cloud about, so the entry fails here, before
    // any claim is taken.
    if (entry.remoteTaskId.empty()) {
      log_("[CloudRecovery] Task " + entry.localTaskId + " has no remote ID, marking as failed");
      fail(entry, "任务未成功提交到云端，已标记为失败", false);
      continue;
    }
    if (!claim(entry.localTaskId)) {
      log_("[CloudRecovery] Task " + entry.localTaskId + " is already being recovered");
      continue;
    }
    // The task may outlive this loop and the caller's references, so it holds copies of client and
    // entry and shares ownership of the service. shared_from_this needs the service to be owned by
    // a shared_ptr and throws otherwise.
    const bool started = spawn_ && spawn_([self = shared_from_this(), client, entry](std::stop_token stop) {
                           try {
                             self->recoverSingleTask(client, entry, stop);
                           } catch (const std::exception& e) {
                             self->log_("[CloudRecovery] Task " + entry.localTaskId + " recovery stopped: " + e.what());
                           }
                           // Reached after a normal return and after a caught exception alike, so
                           // a later RecoverAllTasks can claim the id again.
                           release(entry.localTaskId);
                         });
    if (!started) {
      // No task was started that would release the claim, so it is given back here. The entry
      // keeps its status.
      release(entry.localTaskId);
      log_("[CloudRecovery] Task " + entry.localTaskId + " not recovered: the application is closing");
    }
  }
}

// Asks once for the remote status and chooses the way on. It runs on the spawned task and, for a
// task still under way, does not return until the polling ends.
void CloudTaskRecoveryService::recoverSingleTask(const std::shared_ptr<RemoteAIService>& client,
                                                 const CloudTaskEntry& entry, std::stop_token stop) {
  log_("[CloudRecovery] Querying remote status for task " + entry.localTaskId + " (remote: " + entry.remoteTaskId +
       ")");
  TaskStatusResponse st;
  try {
    st = client->getTaskStatus(entry.remoteTaskId);
  } catch (const std::exception& e) {
    log_("[CloudRecovery] Failed to get remote status for task " + entry.localTaskId + ": " + e.what());
    // A failed query says nothing about the task itself, so the entry is neither failed nor
    // removed and can be taken up again by a later RecoverAllTasks.
    report(entry, "sync_failed", std::string("无法连接云端查询任务状态: ") + e.what());
    return;
  }
  log_("[CloudRecovery] Task " + entry.localTaskId + " remote status: " + st.status + " (" +
       std::to_string(st.progress) + "%)");
  if (st.status == "failed") {
    log_("[CloudRecovery] Task " + entry.localTaskId + " failed remotely: " + st.errorCode + " - " + st.errorMessage);
    fail(entry, "云端任务失败: " + st.errorMessage, true);
  } else if (st.status == "queued" || st.status == "pending" || st.status == "processing") {
    report(entry, "processing", "云端任务恢复中... " + std::to_string(st.progress) + "%");
    tracker_->UpdateStatus(entry.localTaskId, "processing");
    resumePolling(client, entry, stop);
  } else if (st.status == "completed") {
    handleCompletedTask(client, entry);
  }
}

// Waits first and asks afterwards, since the caller has only just had an answer. It ends on a
// final status, at the time limit or on the stop signal.
void CloudTaskRecoveryService::resumePolling(const std::shared_ptr<RemoteAIService>& client,
                                             const CloudTaskEntry& entry, std::stop_token stop) {
  log_("[CloudRecovery] Resuming polling for task " + entry.localTaskId + " (remote: " + entry.remoteTaskId + ")");
  const Context ctx = Context().withStopToken(stop);
  const auto start = std::chrono::steady_clock::now();
  // Measured on the steady clock, so a change of the system time does not matter. The limit is
  // tested only before a wait: with a limit of 60 s and an interval of 5 s, a round begun at 59 s
  // still asks at about 64 s.
  while (std::chrono::steady_clock::now() - start <= timings_.pollLimit) {
    // Shutdown ends the wait; the entry stays for the recovery of the next run.
    if (!ctx.sleepFor(timings_.pollInterval)) return;
    TaskStatusResponse st;
    try {
      st = client->getTaskStatus(entry.remoteTaskId);
    } catch (const std::exception& e) {
      log_("[CloudRecovery] Poll error for task " + entry.localTaskId + ": " + e.what());
      // Unlike the first query, a failed one here is not reported; the next round tries again and
      // only the time limit ends a lasting outage.
      continue;
    }
    if (st.status == "failed") {
      log_("[CloudRecovery] Task " + entry.localTaskId + " failed: " + st.errorMessage);
      fail(entry, "云端任务失败: " + st.errorMessage, true);
      return;
    }
    if (st.status == "queued" || st.status == "pending" || st.status == "processing") {
      report(entry, "processing", "云端任务处理中... " + std::to_string(st.progress) + "%");
      continue;
    }
    if (st.status == "completed") {
      handleCompletedTask(client, entry);
      return;
    }
  }
  log_("[CloudRecovery] Task " + entry.localTaskId + " poll timeout");
  // The entry is removed as well, so a later RecoverAllTasks no longer follows this task.
  fail(entry, "云端任务轮询超时", true);
}

// Fetches and applies the result in two separate steps, so the report can name the one that
// failed. A failure in either is final: the entry is removed and not tried again.
void CloudTaskRecoveryService::handleCompletedTask(const std::shared_ptr<RemoteAIService>& client,
                                                   const CloudTaskEntry& entry) {
  log_("[CloudRecovery] Task " + entry.localTaskId + " completed, fetching result...");
  TaskResultResponse result;
  try {
    result = client->getTaskResult(entry.remoteTaskId);
  } catch (const std::exception& e) {
    log_("[CloudRecovery] Failed to get result for task " + entry.localTaskId + ": " + e.what());
    fail(entry, std::string("获取任务结果失败: ") + e.what(), true);
    return;
  }
  try {
    applyTaskResult(client, entry, result.outputData);
  } catch (const std::exception& e) {
    log_("[CloudRecovery] Failed to apply result for task " + entry.localTaskId + ": " + e.what());
    fail(entry, std::string("应用任务结果失败: ") + e.what(), true);
    return;
  }
  log_("[CloudRecovery] Task " + entry.localTaskId + " result applied successfully");
  // Marked only after applyTaskResult has returned without throwing. The entry is removed last,
  // after both callbacks have been given it.
  tracker_->UpdateStatus(entry.localTaskId, "completed");
  report(entry, "completed", "云端任务已完成并恢复");
  if (callbacks_.onTaskCompleted) callbacks_.onTaskCompleted(entry);
  tracker_->Remove(entry.localTaskId);
}

// Brings one result into the project, by task type. It throws when the project cannot be read or
// the segments have the wrong form, and handleCompletedTask turns that into a failed entry. An
// unknown type returns normally and so counts as completed.
void CloudTaskRecoveryService::applyTaskResult(const std::shared_ptr<RemoteAIService>& client,
                                               const CloudTaskEntry& entry, const json& out) {
  const std::string& type = entry.taskType;
  static const std::set<std::string> known = {"separation", "transcribe", "translate",
                                              "clone_all",  "clone_one",  "split_audio"};
  if (!known.count(type)) {
    log_("[CloudRecovery] Unknown task type " + type + ", marking completed without applying");
    return;
  }
  // Tested after the type, so an unknown type needs no store.
  if (!store_) throw Error("project not found: project store not available");
  Project project;
  try {
    project = store_->GetProject(entry.projectId);
  } catch (const std::exception& e) {
    throw wrap("project not found", e);
  }
  auto files = client ? client->GetFileClient() : nullptr;
  const fs::path dir(entry.projectPath);
  // Downloads take their time: only what the result changed goes onto the record as stored then.
  const Project base = project;
  auto save = [this, &base](const Project& p) {
    try {
      // The store gets the state as read and the state as edited, so base must stay untouched and
      // edits go into project alone.
      store_->ApplyProjectChange(base, p);
    } catch (const std::exception& e) {
      log_(std::string("[CloudRecovery] Project not saved: ") + e.what());
    }
  };
  auto notifyUpdated = [this, &entry] {
    if (callbacks_.onProjectUpdated) callbacks_.onProjectUpdated(entry.projectId);
  };
  auto notifyStatus = [this, &entry](const std::string& status) {
    if (callbacks_.onProjectStatus) callbacks_.onProjectStatus(entry.projectId, status);
  };
  // Refers into out or to a shared null value, so a missing list simply fails the is_array tests
  // below.
  const json& segments = memberOf(out, "segments");

  if (type == "separation") {
    // Each tuple holds the result's key, the file name, the name of the second copy and the
    // project field to set. The two files are independent: when one download fails, its field
    // keeps the earlier path and the other is still tried.
    for (auto [key, name, copy, field] :
         {std::tuple{"vocal_file_key", "audio_vocals.wav", "vocal.wav", &project.vocalAudioPath},
          std::tuple{"bgm_file_key", "audio_bgm.wav", "bgm.wav", &project.bgmAudioPath}}) {
      const fs::path target = dir / name;
      if (fetch(files, textOf(out, key), target)) {
        *field = target.string();
        try {
          copyFileIfMissing(target, dir / copy);
        } catch (const std::exception&) {
          // The compatibility copy is optional.
        }
      }
    }
    AnalysisStepState done;
    done.status = "completed";
    project.analysisSteps["separation"] = done;
    save(project);
    notifyUpdated();
    return;
  }
  if (type == "transcribe" || type == "translate" || type == "split_audio") {
    // Tested before any download, so a malformed result throws with the project and its folder
    // untouched.
    if (!segments.is_array()) {
      throw Error(std::string("invalid segments format in ") + (type == "transcribe" ? "transcribe" : type) +
                  " result");
    }
    std::vector<SubtitleItem> lines = parseRemoteSegments(segments, entry.projectPath, client);
    // The outcome is ignored: these JSON files come along when they can, and the lines do not
    // depend on them.
    if (type == "transcribe") fetch(files, textOf(out, "transcriptJsonFileKey"), dir / "transcript.json");
    fetch(files, textOf(out, "translationJsonFileKey"), dir / "translation.json");
    project.subtitles = NullableList<SubtitleItem>(std::move(lines));
    // Only "transcribe" moves the project's status. "translate" records its own step, and
    // "split_audio" changes nothing but the lines.
    if (type == "transcribe") {
      AnalysisStepState done;
      done.status = "completed";
      project.analysisSteps["transcription"] = done;
      project.status = "analyzed";
    } else if (type == "translate") {
      project.translateStep = "completed";
    }
    save(project);
    notifyUpdated();
    if (type == "transcribe") notifyStatus("analyzed");
    return;
  }
  if (type == "clone_all") {
    if (!segments.is_array()) throw Error("invalid segments format in clone_all result");
    std::map<std::string, json> index;
    for (const auto& seg : segments) {
      // Segments without a text id cannot be matched and are left out. When an id occurs twice,
      // the later segment wins.
      if (seg.is_object() && !textOf(seg, "id").empty()) index[textOf(seg, "id")] = seg;
    }
    const std::string cloneDir = (dir / "clone_audio").string();
    mkdirs(cloneDir);
    // The results go into a second list and project.subtitles stays as read, because the dubbing
    // service below is given both.
    std::vector<SubtitleItem> lines(project.subtitles.begin(), project.subtitles.end());
    // The local list sets the order and the number of lines. With lines a, b, c and segments c, a,
    // x, lines a and c are updated, b stays as it is and x is dropped.
    for (auto& line : lines) {
      auto it = index.find(line.id);
      if (it != index.end()) line = downloadAndApplyCloneResult(it->second, entry.projectPath, cloneDir, line, client);
    }
    fetch(files, textOf(out, "translationJsonFileKey"), dir / "translation.json");
    try {
      NewDubbingService(store_, log_).ApplyDubbingResultsToStored(project, std::move(lines));
    } catch (const std::exception& e) {
      // Thrown on, unlike in save, so a result that could not be stored ends as a failed task and
      // is not reported as completed.
      throw wrap("保存恢复的配音结果失败", e);
    }
    notifyUpdated();
    notifyStatus("dubbed");
    return;
  }
  // clone_one
  const json& seg = memberOf(out, "segment");
  if (!seg.is_object()) throw Error("invalid segment format in clone_one result");
  // The target noted in the local entry goes before the id in the result, which serves only when
  // the entry names none.
  std::string target = textOf(entry.context, "targetId");
  if (target.empty()) target = textOf(seg, "id");
  const std::string cloneDir = (dir / "clone_audio").string();
  mkdirs(cloneDir);
  // Only the first line with the id is changed. The line is passed by value and then overwritten
  // with the merged copy.
  for (auto& line : project.subtitles) {
    if (line.id == target) {
      line = downloadAndApplyCloneResult(seg, entry.projectPath, cloneDir, line, client);
      break;
    }
  }
  fetch(files, textOf(out, "translationJsonFileKey"), dir / "translation.json");
  save(project);
  notifyUpdated();
}

// Takes the project out of the busy status a failed task left behind, and only when it still has
// the one belonging to that type. A failed clone_all turns "dubbing" into "analyzed", a failed
// transcribe turns "analyzing" into "failed", and a project that is already "dubbed" stays so.
// Store errors derived from std::exception do not leave this method, so fail can go on to remove
// the entry.
void CloudTaskRecoveryService::resetProjectStatus(const CloudTaskEntry& entry) {
  if (!store_) return;
  Project project;
  try {
    project = store_->GetProject(entry.projectId);
  } catch (const std::exception&) {
    return;
  }
  std::string next;
  if (entry.taskType == "clone_all" && project.status == "dubbing") next = "analyzed";
  if ((entry.taskType == "separation" || entry.taskType == "transcribe") && project.status == "analyzing")
    next = "failed";
  if (next.empty()) return;
  try {
    store_->UpdateProjectStatus(entry.projectId, next);
  } catch (const std::exception& e) {
    log_(std::string("[CloudRecovery] Project status not saved: ") + e.what());
    // The callback is skipped, as the new status was not stored.
    return;
  }
  if (callbacks_.onProjectStatus) callbacks_.onProjectStatus(entry.projectId, next);
}

}  // namespace tarvio
