// The remote client's dubbing operations (clone-all, clone-one, split-audio) and its digital-human
// and lip-sync operations.
#include <cmath>
#include <ctime>
#include <optional>
#include <system_error>

#include "ai/local_ai_service.h"
#include "cloud/cloud_json.h"
#include "cloud/cloud_names.h"
#include "cloud/remote_ai_service.h"
#include "config/engine_table.h"
#include "dubbing/dubbing_timeline.h"
#include "dubbing/dubbing_validation.h"
#include "platform/file_writer.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/ticker.h"

namespace tarvio {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace cloudjson;

namespace {

// Passing an error code keeps the check from throwing: a path that cannot be examined, for example
// for lack of rights, counts as absent. A folder counts as present too, and the before_wavs check
// below relies on that.
bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// The error code is discarded, so callers carry on whether or not the folder could be made.
void mkdirs(const fs::path& p) {
  std::error_code ec;
  makeFolders(p, ec);
}

std::string nowSeconds() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

// Without a task manager the result is an empty optional, and the operation still runs, just with
// no local bookkeeping. That is why the record is handed around as an optional and tested before
// its id is read.
std::optional<LocalTaskRecord> newRecord(const std::shared_ptr<TaskManager>& manager, const std::string& type,
                                         json summary) {
  if (!manager) return std::nullopt;
  return manager->CreateTask(type, "", std::move(summary));
}

// Lists the keys for the log without their values. The object type keeps its keys sorted, so
// {"b":1,"a":2} gives "[a b]"; anything that is not an object, null included, gives "[]".
std::string keyList(const json& j) {
  std::string out = "[";
  if (j.is_object()) {
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      out += (first ? "" : " ") + it.key();
      first = false;
    }
  }
  return out + "]";
}

}  // namespace

// Waits for the remote task and declares `result` in the caller's own scope, so the macro cannot
// be wrapped in a block and can be used once per result name in a scope. A wait that was stopped
// leaves the local record as it is, since the remote task has not failed; any other error marks
// the record as failed and removes its cloud task entry. In both cases the error is rethrown with
// `text` added.
#define CLOUD_WAIT(result, remoteId, record, text)                \
  TaskResultResponse result;                                      \
  try {                                                           \
    result = waitForTaskCompletionWithProgress(remoteId, record); \
  } catch (const std::exception& e) {                             \
    if (!isError(e, ErrCloudWaitStopped)) {                       \
      failRecord(record, "PROCESS_FAILED", e.what());             \
      if (record) removeCloudTask((record)->id);                  \
    }                                                             \
    throw wrap(text, e);                                          \
  }

// ---- clone-all ----

std::vector<SubtitleItem> RemoteAIService::CloneAll(const CloneAllRequest& reqIn) {
  // The request arrives as const, so a copy is taken to hold the canonical engine code.
  // Validation, the task record, the logs and the submission below all read that copy and
  // therefore agree on one code.
  CloneAllRequest req = reqIn;
  req.Model = CanonicalEngineCode(req.Model, "clone");
  const std::string projectId = state().projectId;
  try {
    // Validation comes before the record, the uploads and the remote task, so a rejected request
    // leaves nothing behind to undo. The error is logged and rethrown unchanged, which lets the
    // caller still recognise it.
    ValidateCloneAllRequest(req);
  } catch (const std::exception& e) {
    log("WARN", "[Dubbing][Validate] clone-all rejected before remote task submission",
        json{{"projectId", projectId}, {"stage", "dubbing.validate"}, {"summary", DubbingValidationDebugSummary(e)}});
    throw;
  }
  log("INFO", std::string(54, '='));
  // Counts the segments that are not background music. After the uploads this number must equal
  // withAudio, or the task is not submitted.
  int speech = 0;
  for (const auto& s : req.Segments) speech += s.isBgm ? 0 : 1;
  log("INFO", "[Dubbing][Remote] clone-all input accepted",
      json{{"projectId", projectId},
           {"stage", "dubbing.submit"},
           {"segments", req.Segments.size()},
           {"speechSegments", speech},
           {"srcLang", req.SrcLang},
           {"tgtLang", req.TgtLang},
           {"model", req.Model}});
  bool mock;
  {
    // The lock covers just the read of the flag. Logging, uploads and the long wait happen outside
    // it, so other users of the mutex are not held up.
    std::lock_guard lock(mu_);
    mock = mockEnabled_;
  }
  // Mock mode still goes through validation above but creates no record and contacts no server.
  // The reference audio path is handed back as the clone, so callers get segments with the field
  // filled in.
  if (mock) {
    log("INFO", "[CloneAll] Mock mode: simulating");
    std::vector<SubtitleItem> out = req.Segments;
    for (auto& s : out) s.cloneAudioPath = s.originAudioPath;
    return out;
  }
  const std::string& projectPath = req.ProjectPath;
  log("INFO", "[CloneAll] Step 1: Creating local task record...");
  auto manager = GetTaskManager();
  // The record is made before the first upload so that uploads can be attached to it and any later
  // failure has a record to be written to.
  auto record = newRecord(manager, "clone_all",
                          json{{"segments_count", req.Segments.size()},
                               {"src_lang", req.SrcLang},
                               {"tgt_lang", req.TgtLang},
                               {"model", req.Model}});
  if (record) log("INFO", "[CloneAll] Local task created: " + record->id);
  log("INFO", "[CloneAll] Step 2: Checking local files in project directory...");
  const fs::path dir(projectPath);
  // These four checks feed the log and decide nothing. The steps below test the files they need
  // for themselves.
  log("INFO", "[CloneAll]   audio_vocals.wav exists: " + boolText(fileExists(dir / "audio_vocals.wav")));
  log("INFO", "[CloneAll]   vocal.wav exists: " + boolText(fileExists(dir / "vocal.wav")));
  log("INFO", "[CloneAll]   translation.json exists: " + boolText(fileExists(dir / "translation.json")));
  log("INFO", "[CloneAll]   before_wavs dir exists: " + boolText(fileExists(dir / "before_wavs")));

  log("INFO", "[CloneAll] Step 3: Uploading ori_audio files...");
  auto files = GetFileClient();
  // Keyed by the resolved path, so segments that share one audio file cause one upload. If
  // segments 1 and 2 both point to a.wav, it is sent once and both payloads carry the same file id
  // and key.
  std::map<std::string, FileUploadResult> uploadInfo;
  int uploadedCount = 0, skipped = 0;
  if (files) {
    for (size_t i = 0; i < req.Segments.size(); ++i) {
      const SubtitleItem& s = req.Segments[i];
      if (s.originAudioPath.empty()) {
        ++skipped;
        continue;
      }
      const std::string path = resolveProjectPath(projectPath, s.originAudioPath);
      const json where{{"projectId", projectId},
                       {"stage", "dubbing.upload"},
                       {"segmentIndex", i},
                       {"segmentId", s.id},
                       {"fileName", fs::path(path).filename().string()}};
      // A file can vanish between validation and this point. The loop goes on instead of stopping,
      // so the check after the payloads are built can name all affected segments in one error.
      if (!fileExists(path)) {
        log("WARN", "[Dubbing][Remote] reference audio disappeared after validation", where);
        ++skipped;
        continue;
      }
      if (uploadInfo.count(path)) continue;
      try {
        // An assignment evaluates its right side first in C++17, so an upload that throws leaves
        // no entry in the map. The next segment with the same path then tries again, and the
        // lookup below correctly treats the path as not uploaded.
        uploadInfo[path] = uploadInput(path, "input", record);
      } catch (const std::exception& e) {
        json data = where;
        data["error"] = e.what();
        log("WARN", "[Dubbing][Remote] reference audio upload failed", data);
        continue;
      }
      log("INFO",
          "[Dubbing][Remote] reference audio uploaded segmentIndex=" + std::to_string(i) + " segmentId=" + s.id);
      ++uploadedCount;
    }
  }
  log("INFO",
      "[CloneAll]   Upload summary: ok=" + std::to_string(uploadedCount) + ", skipped=" + std::to_string(skipped));

  log("INFO", "[CloneAll] Step 4: Uploading audio_vocals.wav...");
  // The key stays empty when there is no file client, no vocal file or the upload fails. None of
  // these stops the task; the empty key is sent along. The reference audio of speech segments, by
  // contrast, is mandatory.
  std::string vocalKey;
  if (files) {
    const std::string vocal = findVocalFile(projectPath);
    if (!vocal.empty()) {
      log("INFO", "[CloneAll]   Found vocal file: " + fs::path(vocal).filename().string());
      try {
        vocalKey = files->UploadFile(vocal, "vocal", "").fileKey;
      } catch (const std::exception& e) {
        log("WARN", std::string("[CloneAll]   UPLOAD FAILED: ") + e.what());
      }
    } else {
      log("WARN", "[CloneAll]   VOCAL FILE NOT FOUND in project path!");
    }
  }
  log("INFO", "[CloneAll] Step 5: Uploading translation.json...");
  std::string translationKey;
  if (files) {
    const fs::path tj = dir / "translation.json";
    if (fileExists(tj)) {
      // The error-code form keeps a failed size query from throwing. The size is used for nothing
      // but this log line.
      std::error_code ec;
      log("INFO", "[CloneAll]   translation.json size: " + std::to_string(fs::file_size(tj, ec)) + " bytes");
      try {
        translationKey = files->UploadFile(tj, "translation_json", "").fileKey;
        log("INFO", "[CloneAll]   translation.json uploaded");
      } catch (const std::exception& e) {
        log("WARN", std::string("[CloneAll]   UPLOAD FAILED: ") + e.what());
      }
    } else {
      log("WARN", "[CloneAll]   translation.json NOT FOUND in project path!");
    }
  }
  const ProjectContextFileKeys ctx = uploadProjectContextFiles(projectPath, record);

  log("INFO", "[CloneAll] Step 6: Building and submitting remote task...");
  // Sum of the lengths of the speech segments, passed to createTask as the estimated duration.
  // Speech at 0 to 2.5 and at 4 to 7 gives 2.5 + 3 = 5.5, and a music segment between them adds
  // nothing.
  double estimate = 0;
  json payloads = json::array();
  int withAudio = 0;
  std::vector<std::string> missing;
  for (const auto& s : req.Segments) {
    if (!s.isBgm) estimate += s.endTime - s.startTime;
    // The path must be resolved exactly as in the upload loop, because the resulting string is the
    // key into uploadInfo. A difference in spelling would make an uploaded file look missing.
    const std::string path = s.originAudioPath.empty() ? "" : resolveProjectPath(projectPath, s.originAudioPath);
    auto it = path.empty() ? uploadInfo.end() : uploadInfo.find(path);
    if (it != uploadInfo.end()) {
      payloads.push_back(json(buildRemoteSegmentPayload(it->second.fileId, it->second.fileKey, s)));
      if (!s.isBgm) ++withAudio;
    } else {
      // A segment without uploaded audio is still sent, with empty file fields, so the worker
      // receives the full list in its original order. That is acceptable for background music; a
      // speech segment is also noted as missing, which blocks the submission below.
      payloads.push_back(json(buildRemoteSegmentPayload("", "", s)));
      if (!s.isBgm) missing.push_back(s.id);
    }
  }
  log("INFO", "[Dubbing][Remote] upload complete; submitting worker task",
      json{{"projectId", projectId},
           {"stage", "dubbing.submit"},
           {"segments", req.Segments.size()},
           {"speechSegments", speech},
           {"segmentsWithAudio", withAudio}});
  // Every speech segment needs its reference audio before the task is created. With speech = 3 and
  // withAudio = 2, the message reports 1 segment and the log names its id. Without a file client
  // nothing was uploaded, so any request that contains speech ends here. Throwing at this point
  // means no remote task has been started.
  if (withAudio != speech) {
    std::string ids = "[";
    for (size_t i = 0; i < missing.size(); ++i) ids += (i ? " " : "") + missing[i];
    ids += "]";
    log("ERROR", "[Dubbing][Remote] reference audio upload incomplete",
        json{{"summary", "code=DUBBING_AUDIO_UPLOAD_FAILED projectId=" + projectId +
                             " stage=dubbing.upload speech=" + std::to_string(speech) +
                             " uploaded=" + std::to_string(withAudio) + " missingSegmentIds=" + ids}});
    const std::string text = "DUBBING_AUDIO_UPLOAD_FAILED: 有 " + std::to_string(speech - withAudio) +
                             " 个字幕片段的原声参考音频上传失败，请检查网络后重试";
    failRecord(record, "DUBBING_AUDIO_UPLOAD_FAILED", text);
    throw Error(text);
  }
  log("INFO", "[CloneAll]   vocal_file uploaded: " + boolText(!vocalKey.empty()));
  log("INFO", "[CloneAll]   translation_json uploaded: " + boolText(!translationKey.empty()));
  CreateTaskResponse created;
  try {
    created = createTask("clone_all", projectId,
                         json{{"segments", payloads},
                              {"src_lang", req.SrcLang},
                              {"tgt_lang", req.TgtLang},
                              {"model", req.Model},
                              {"enable_fine_dubbing", req.EnableFineDubbing},
                              {"enable_lipsync", req.EnableLipsync},
                              {"translation_json_file_key", translationKey},
                              {"project_json_file_key", ctx.projectJSONKey},
                              {"vocal_file_key", vocalKey},
                              {"bgm_file_key", ctx.bgmKey},
                              {"video_file_key", ctx.videoKey}},
                         req.Model, estimate);
  } catch (const std::exception& e) {
    failRecord(record, "CREATE_FAILED", e.what());
    throw wrap("failed to create clone all task", e);
  }
  log("INFO", "[CloneAll] Task created: " + created.taskId + ", status: " + created.status);
  // Passes on the remote id before the wait begins, so the local record is linked to the remote
  // task while that task is still running.
  recordSubmission(manager, record, created.taskId, "clone_all");
  CLOUD_WAIT(result, created.taskId, record, "clone all task failed")

  log("INFO", "[CloneAll] Step 7: Extracting result. OutputData keys: " + keyList(result.outputData));
  // `list` is a reference, not a copy, so `result` has to stay unchanged while the segments are
  // being read.
  const json& list = memberOf(result.outputData, "segments");
  if (!list.is_array()) {
    log("ERROR", std::string("[CloneAll] segments type assertion failed. Type: ") + list.type_name() +
                     ", Value: " + jsonio::encode(list));
    throw Error("invalid segments format in result");
  }
  log("INFO", "[CloneAll] Result contains " + std::to_string(list.size()) + " segments");
  // Indexes the returned segments by id, which lets the server send them in any order. Entries
  // that are not objects or have no id are dropped, and if an id occurs twice the later entry
  // replaces the earlier one.
  std::map<std::string, json> resultMap;
  for (size_t i = 0; i < list.size(); ++i) {
    const json& seg = list[i];
    const std::string id = textOf(seg, "id");
    if (!seg.is_object() || id.empty()) continue;
    resultMap[id] = seg;
    log("INFO", "[CloneAll]   Result seg[" + std::to_string(i) + "] id=" + id +
                    ", clone_audio_file_id=" + textOf(seg, "clone_audio_file_id") + ", clone_audio_file_key=" +
                    textOf(seg, "clone_audio_file_key") + ", adjust_key=" + textOf(seg, "clone_audio_adjust_file_key"));
  }
  // The local list sets the order and the number of segments returned. The server's values are
  // laid over it: a local segment with no counterpart comes back unchanged, and a server segment
  // with an unknown id is ignored.
  std::vector<SubtitleItem> out = req.Segments;
  mkdirs(dir / "clone_audio");
  log("INFO", "[CloneAll] Matching " + std::to_string(out.size()) + " local segments against " +
                  std::to_string(resultMap.size()) + " result segments. fileClient=" + boolText(files != nullptr));
  for (size_t i = 0; i < out.size(); ++i) {
    SubtitleItem& s = out[i];
    auto it = resultMap.find(s.id);
    if (it == resultMap.end()) {
      log("WARN", "[CloneAll]   Segment[" + std::to_string(i) + "] id=" + s.id + " NOT FOUND in resultMap");
      continue;
    }
    const json& seg = it->second;
    const std::string fileID = textOf(seg, "clone_audio_file_id");
    const std::string fileKey = textOf(seg, "clone_audio_file_key");
    log("INFO", "[CloneAll]   Segment[" + std::to_string(i) + "] id=" + s.id + ", fileID=" + fileID +
                    ", fileKey=" + fileKey + ", fileClient=" + boolText(files != nullptr));
    // The line id names the files below; one that is not a plain file name could point outside
    // the project, so nothing is downloaded for it and the server paths stand.
    const bool named = isPlainFileName(s.id);
    // The file id shows that a clone exists, while the key is what fetches it. An id with an empty
    // key downloads nothing, and the path fallback further down can still fill the field.
    if (!fileID.empty() && files && named) {
      if (!fileKey.empty()) {
        const fs::path p = dir / "clone_audio" / (s.id + "_clone.wav");
        try {
          files->DownloadFile(fileKey, p);
          // Set only after the download has returned, so a failed download keeps whatever path the
          // segment already had.
          s.cloneAudioPath = p.string();
          log("INFO", "[CloneAll]   Downloaded clone audio -> " + s.cloneAudioPath);
          if (record && manager) {
            // Listing the file in the task record is a side matter. The audio is already on disk
            // and in the segment, so an error here is swallowed and does not reach the handler
            // that reports a failed download.
            try {
              manager->AddOutputFile(record->id, LocalFileRecord{s.cloneAudioPath, fileID, fileKey, s.id + "_clone.wav",
                                                                 0, "", "output", true});
            } catch (const std::exception&) {
            }
          }
        } catch (const std::exception& e) {
          log("WARN", std::string("[CloneAll]   Failed to download clone audio: ") + e.what());
        }
      }
    } else {
      log("WARN", "[CloneAll]   Skipping download: fileID empty=" + boolText(fileID.empty()) +
                      ", fileClient nil=" + boolText(files == nullptr) + (named ? "" : ", id names no file"));
    }
    if (!textOf(seg, "clone_audio_adjust_file_id").empty() && files && named) {
      const fs::path p = dir / "clone_audio" / (s.id + "_clone_adjust.wav");
      // The path is stored only when downloadOver reports success, so the segment does not point
      // to a file that was not fetched. The same pattern is used for the video and music files
      // below.
      if (downloadOver(textOf(seg, "clone_audio_adjust_file_key"), p, "[CloneAll]   Downloaded clone adjust audio -> ",
                       "[CloneAll]   Failed to download clone adjust audio: ")) {
        s.cloneAudioAdjustPath = p.string();
      }
    }
    // The server's own path is the last resort. A fresh download comes first, then a path the
    // segment already had, and the value from the result is used when both are absent. The
    // adjusted audio and the two video paths follow the same order.
    if (s.cloneAudioPath.empty() && !textOf(seg, "clone_audio_path").empty())
      s.cloneAudioPath = textOf(seg, "clone_audio_path");
    if (s.cloneAudioAdjustPath.empty() && !textOf(seg, "clone_audio_adjust_path").empty()) {
      s.cloneAudioAdjustPath = textOf(seg, "clone_audio_adjust_path");
    }
    if (!textOf(seg, "seg_adjust_video_file_id").empty() && files && named) {
      mkdirs(dir / "adjust_video");
      const fs::path p = dir / "adjust_video" / (s.id + "_adjust.mp4");
      if (downloadOver(textOf(seg, "seg_adjust_video_file_key"), p, "[CloneAll]   Downloaded seg_adjust_video -> ",
                       "[CloneAll]   Failed to download seg_adjust_video: ")) {
        s.segAdjustVideoPath = p.string();
      }
    }
    // This file is requested on the strength of its key alone, whereas the clone audio and the
    // adjusted video are first tested by file id.
    if (!textOf(seg, "seg_video_file_key").empty() && files && named) {
      mkdirs(dir / "seg_video");
      const fs::path p = dir / "seg_video" / (s.id + ".mp4");
      if (downloadOver(textOf(seg, "seg_video_file_key"), p, "", "")) s.segVideoPath = p.string();
    }
    if (s.segVideoPath.empty() && !textOf(seg, "seg_video_path").empty())
      s.segVideoPath = textOf(seg, "seg_video_path");
    if (s.segAdjustVideoPath.empty() && !textOf(seg, "seg_adjust_video_path").empty()) {
      s.segAdjustVideoPath = textOf(seg, "seg_adjust_video_path");
    }
    // Guards the local times against a result without usable timing. Start 0 and end 0 are
    // ignored; 0 to 1.5 is accepted because the end lies after the start; 3 to 3 is accepted
    // because the start is not zero.
    const double start = numberOf(seg, "start"), end = numberOf(seg, "end");
    if (end > start || start != 0) {
      s.startTime = start;
      s.endTime = end;
    }
    // Both texts are taken from the result without a test for empty, unlike the speaker and style
    // fields below, which keep the local value when the server sends none.
    s.textOriginal = textOf(seg, "text");
    s.textTranslated = textOf(seg, "translation");
    // The speaker id doubles as the name when the segment has no name yet. An explicit
    // speaker_name is applied afterwards and therefore wins: with speaker "s1" alone an unnamed
    // segment is called "s1", while an existing name is kept.
    if (!textOf(seg, "speaker").empty()) {
      s.speakerId = textOf(seg, "speaker");
      if (s.speakerName.empty()) s.speakerName = s.speakerId;
    }
    if (!textOf(seg, "speaker_name").empty()) s.speakerName = textOf(seg, "speaker_name");
    applyDurationFieldsFromMap(s, seg);
    // The type is tested first so that a missing flag leaves the local value alone instead of
    // turning it into false. enable_fine_dubbing at the end of the loop is handled in the same
    // way.
    if (isBoolAt(seg, "is_bgm")) s.isBgm = boolOf(seg, "is_bgm");
    // For music the server's path is stored first and a successful download then replaces it with
    // the local file. The order matters: the other way round, the server's path would overwrite
    // the local one.
    if (!textOf(seg, "bgm_path").empty()) s.bgmPath = textOf(seg, "bgm_path");
    if (!textOf(seg, "bgm_adjust_path").empty()) s.bgmAdjustPath = textOf(seg, "bgm_adjust_path");
    if (!textOf(seg, "bgm_file_key").empty() && files && named) {
      mkdirs(dir / "bgm_audio");
      const fs::path p = dir / "bgm_audio" / (s.id + ".wav");
      if (downloadOver(textOf(seg, "bgm_file_key"), p, "[CloneAll]   Downloaded BGM audio -> ",
                       "[CloneAll]   Failed to download BGM audio: ")) {
        s.bgmPath = p.string();
      }
    }
    if (!textOf(seg, "bgm_adjust_file_key").empty() && files && named) {
      mkdirs(dir / "bgm_audio");
      // The adjusted track shares a folder with the plain one, so the suffix keeps them apart. For
      // id 7 the files are 7.wav and 7_bgm_synced.wav.
      const fs::path p = dir / "bgm_audio" / (s.id + "_bgm_synced.wav");
      if (downloadOver(textOf(seg, "bgm_adjust_file_key"), p, "[CloneAll]   Downloaded adjusted BGM audio -> ",
                       "[CloneAll]   Failed to download adjusted BGM audio: ")) {
        s.bgmAdjustPath = p.string();
      }
    }
    if (!textOf(seg, "translation_style").empty()) s.translationStyle = textOf(seg, "translation_style");
    if (isObjectAt(seg, "duration_fit")) s.durationFit = FreeJson(memberOf(seg, "duration_fit"));
    if (isObjectAt(seg, "duration_policy")) s.durationPolicy = FreeJson(memberOf(seg, "duration_policy"));
    if (isBoolAt(seg, "enable_fine_dubbing")) s.enableFineDubbing = boolOf(seg, "enable_fine_dubbing");
  }
  // Counts segments that have any clone path, including one they had before this run or one
  // supplied by the server, so it is not the number of downloads.
  int withClone = 0;
  for (const auto& s : out) withClone += s.cloneAudioPath.empty() ? 0 : 1;
  log("INFO", "[CloneAll] Download complete. Segments with CloneAudioPath: " + std::to_string(withClone) + "/" +
                  std::to_string(out.size()));
  // Replaces the project's translation.json with the version the worker returned. The return value
  // is ignored, so a false result does not discard the segments already collected.
  downloadOver(textOf(result.outputData, "translationJsonFileKey"), dir / "translation.json",
               "[CloneAll] Downloaded updated translation.json -> ",
               "[CloneAll] Failed to download translation.json: ");
  // The record is completed last, after the segment files and translation.json have been dealt
  // with, so a completed record means this processing has ended.
  completeRecord(record, result.outputData);
  return out;
}

// ---- clone-one ----

SubtitleItem RemoteAIService::CloneOne(const CloneOneRequest& reqIn) {
  // Clones a single segment but sends the whole list with it. Unlike CloneAll, it keeps no local
  // task record, and a reference audio that cannot be uploaded is logged without blocking the
  // submission. As before, the copy holds the canonical engine code.
  CloneOneRequest req = reqIn;
  req.Model = CanonicalEngineCode(req.Model, "clone");
  const std::string& projectPath = req.ProjectPath;
  const fs::path dir(projectPath);
  log("INFO", std::string(54, '='));
  log("INFO", "[CloneOne] START - target: " + req.TargetID + ", " + std::to_string(req.Segments.size()) + " segments");
  log("INFO", "[CloneOne] ProjectPath: " + projectPath);
  log("INFO", "[CloneOne] TgtLang: " + req.TgtLang + ", Model: " + req.Model + ", SpeakerID: " + req.SpeakerID);
  // Points into req.Segments, the local copy, so that vector must not be changed while the pointer
  // is in use. The first segment with a matching id is taken; a missing one is not yet an error,
  // because mock mode can do without it.
  const SubtitleItem* target = nullptr;
  for (const auto& s : req.Segments) {
    if (s.id == req.TargetID) {
      target = &s;
      break;
    }
  }
  bool mock;
  {
    std::lock_guard lock(mu_);
    mock = mockEnabled_;
  }
  // Mock mode applies the edits whose flags are set and returns the reference audio as the clone.
  // If the target was not found, it starts from an empty segment, where the real path below
  // throws.
  if (mock) {
    log("INFO", "[CloneOne] Mock mode: simulating");
    SubtitleItem s = target ? *target : SubtitleItem();
    if (req.IsTextOriginalModified) s.textOriginal = req.TextOriginal;
    if (req.IsTextTranslatedModified) s.textTranslated = req.TextTranslated;
    if (req.IsStartTimeModified) s.startTime = req.StartTime;
    if (req.IsEndTimeModified) s.endTime = req.EndTime;
    if (req.IsSpeakerModified) s.speakerId = req.SpeakerID;
    s.cloneAudioPath = s.originAudioPath;
    return s;
  }
  log("INFO", "[CloneOne] Step 1: Finding target segment...");
  if (!target) throw Error("target segment not found: " + req.TargetID);
  log("INFO", "[CloneOne]   Target found: " + target->id + ", ori_audio=" + target->originAudioPath);
  log("INFO", "[CloneOne] Step 2: Checking local files...");
  log("INFO", "[CloneOne]   audio_vocals.wav exists: " + boolText(fileExists(dir / "audio_vocals.wav")));
  log("INFO", "[CloneOne]   vocal.wav exists: " + boolText(fileExists(dir / "vocal.wav")));
  log("INFO", "[CloneOne]   translation.json exists: " + boolText(fileExists(dir / "translation.json")));
  log("INFO", "[CloneOne] Step 3: Uploading all ori_audio files...");
  auto files = GetFileClient();
  std::map<std::string, FileUploadResult> uploadInfo;
  int uploadedCount = 0;
  if (files) {
    // Reference audio is uploaded for all segments, not just the target, because the payloads
    // below describe the full list. The map again ensures that a shared file is sent once it has
    // succeeded and not repeated.
    for (size_t i = 0; i < req.Segments.size(); ++i) {
      const SubtitleItem& s = req.Segments[i];
      if (s.originAudioPath.empty()) continue;
      const std::string path = resolveProjectPath(projectPath, s.originAudioPath);
      if (!fileExists(path)) {
        // Only the first three positions are reported, which keeps a project with many absent
        // files from flooding the log. The missing files are skipped either way.
        if (i < 3) log("WARN", "[CloneOne]   seg[" + std::to_string(i) + "] NOT FOUND: " + path);
        continue;
      }
      if (uploadInfo.count(path)) continue;
      try {
        // As in CloneAll, a throwing upload adds no map entry, so a later segment with the same
        // path gets another attempt.
        uploadInfo[path] = files->UploadFile(path, "input", "");
        ++uploadedCount;
      } catch (const std::exception& e) {
        log("WARN", "[CloneOne]   seg[" + std::to_string(i) + "] UPLOAD FAILED: " + e.what());
      }
    }
  }
  log("INFO", "[CloneOne]   Uploaded " + std::to_string(uploadedCount) + " ori_audio files");
  log("INFO", "[CloneOne] Step 4: Uploading audio_vocals.wav...");
  std::string vocalKey, translationKey;
  if (files) {
    const std::string vocal = findVocalFile(projectPath);
    if (!vocal.empty()) {
      log("INFO", "[CloneOne]   Found: " + vocal);
      try {
        vocalKey = files->UploadFile(vocal, "vocal", "").fileKey;
        log("INFO", "[CloneOne]   Uploaded -> key=" + vocalKey);
      } catch (const std::exception& e) {
        log("WARN", std::string("[CloneOne]   UPLOAD FAILED: ") + e.what());
      }
    } else {
      log("WARN", "[CloneOne]   VOCAL FILE NOT FOUND!");
    }
  }
  log("INFO", "[CloneOne] Step 5: Uploading translation.json...");
  if (files) {
    const fs::path tj = dir / "translation.json";
    if (!fileExists(tj)) {
      log("WARN", "[CloneOne]   translation.json NOT FOUND!");
    } else {
      std::error_code ec;
      log("INFO", "[CloneOne]   translation.json size: " + std::to_string(fs::file_size(tj, ec)) + " bytes");
      try {
        translationKey = files->UploadFile(tj, "translation_json", "").fileKey;
        log("INFO", "[CloneOne]   Uploaded -> key=" + translationKey);
      } catch (const std::exception& e) {
        log("WARN", std::string("[CloneOne]   UPLOAD FAILED: ") + e.what());
      }
    }
  }
  // There is no local record in this operation, hence the empty optional here and again in the
  // wait below.
  const ProjectContextFileKeys ctx = uploadProjectContextFiles(projectPath, std::nullopt);
  log("INFO", "[CloneOne] Step 6: Building and submitting remote task...");
  json payloads = json::array();
  int withKey = 0;
  // Segments without an uploaded file are sent with empty file fields. withKey counts music
  // segments as well and is used for the log alone, so the task is submitted even when it is lower
  // than the number of segments.
  for (const auto& s : req.Segments) {
    const std::string path = s.originAudioPath.empty() ? "" : resolveProjectPath(projectPath, s.originAudioPath);
    auto it = path.empty() ? uploadInfo.end() : uploadInfo.find(path);
    if (it != uploadInfo.end()) {
      ++withKey;
      payloads.push_back(json(buildRemoteSegmentPayload(it->second.fileId, it->second.fileKey, s)));
    } else {
      payloads.push_back(json(buildRemoteSegmentPayload("", "", s)));
    }
  }
  log("INFO",
      "[CloneOne]   Segments with file key: " + std::to_string(withKey) + "/" + std::to_string(req.Segments.size()));
  log("INFO", "[CloneOne]   vocal_file_key: " + vocalKey);
  log("INFO", "[CloneOne]   translation_json_file_key: " + translationKey);
  // The edited values are sent together with flags that say which of them were changed. Both have
  // to be filled in by the caller, since a value whose flag is false is not marked as an edit.
  json input{{"allow_duration_rewrite", req.AllowDurationRewrite},
             {"target_id", req.TargetID},
             {"tgt_lang", req.TgtLang},
             {"model", req.Model},
             {"speaker_id", req.SpeakerID},
             {"text_original", req.TextOriginal},
             {"text_translated", req.TextTranslated},
             {"start_time", req.StartTime},
             {"end_time", req.EndTime},
             {"is_text_original_modified", req.IsTextOriginalModified},
             {"is_text_translated_modified", req.IsTextTranslatedModified},
             {"is_start_time_modified", req.IsStartTimeModified},
             {"is_end_time_modified", req.IsEndTimeModified},
             {"is_speaker_modified", req.IsSpeakerModified},
             {"enable_fine_dubbing", req.EnableFineDubbing},
             {"enable_lipsync", req.EnableLipsync},
             {"ref_tone_enabled", req.RefToneEnabled},
             {"ref_tone_id", req.RefToneID},
             {"ref_emotion_enabled", req.RefEmotionEnabled},
             {"ref_emotion_id", req.RefEmotionID},
             {"segments", payloads},
             {"translation_json_file_key", translationKey},
             {"project_json_file_key", ctx.projectJSONKey},
             {"bgm_file_key", ctx.bgmKey},
             {"video_file_key", ctx.videoKey},
             {"vocal_file_key", vocalKey}};
  CreateTaskResponse created;
  try {
    // The estimate is the length of the requested time range, so 12 to 15.5 gives 3.5. It comes
    // from the request and not from the stored target, so an edited range is what counts.
    created = createTask("clone_one", "", input, req.Model, req.EndTime - req.StartTime);
  } catch (const std::exception& e) {
    throw wrap("failed to create clone one task", e);
  }
  log("INFO", "[CloneOne] Task created: " + created.taskId);
  TaskResultResponse result;
  // CLOUD_WAIT is not needed here: with no record there is nothing to mark as failed, and the
  // error just has to be wrapped.
  try {
    result = waitForTaskCompletionWithProgress(created.taskId, std::nullopt);
  } catch (const std::exception& e) {
    throw wrap("clone one task failed", e);
  }
  // A reference into `result`, which the fetch helper below also reads through, so `result` must
  // outlive both.
  const json& seg = memberOf(result.outputData, "segment");
  if (!seg.is_object()) throw Error("invalid segment format in result");
  // The result is built on a copy of the local target, leaving the request's own list untouched.
  SubtitleItem copy = *target;
  // The target's id names the files; one that is not a plain file name gets none.
  const bool named = isPlainFileName(req.TargetID);
  // Downloads one result file into a subfolder of the project and returns its local path. The file
  // name is built from the requested id, not from an id in the result, so the server cannot choose
  // where the file goes.
  auto fetch = [&](const char* key, const char* sub, const std::string& name) -> std::string {
    if (!named) return "";
    return downloadResultFileToLocal(projectPath, textOf(seg, key), sub, name);
  };
  const std::string clonePath = fetch("clone_audio_file_key", "clone_audio", req.TargetID + "_clone.wav");
  const std::string adjustPath =
      fetch("clone_audio_adjust_file_key", "clone_audio", req.TargetID + "_clone_adjust.wav");
  const std::string segVideo = fetch("seg_video_file_key", "seg_video", req.TargetID + ".mp4");
  const std::string adjustVideo = fetch("seg_adjust_video_file_key", "adjust_video", req.TargetID + "_adjust.mp4");
  const std::string bgm = fetch("bgm_file_key", "bgm_audio", req.TargetID + ".wav");
  ApiCloneSegment server = remoteSegmentToApiClone(seg);
  const std::string candidate = fetch("candidate_audio_file_key", "clone_audio", req.TargetID + "_candidate.wav");
  // The server's values for these six paths are overwritten with the local ones, even when a
  // download gave an empty string. A path that means something only on the server is therefore not
  // passed on through them. This has to happen before applyLocalSegmentResult merges the segment
  // into the copy.
  server.cloneAudioPath = clonePath;
  server.cloneAudioAdjustPath = adjustPath;
  server.segVideoPath = segVideo;
  server.segAdjustVideoPath = adjustVideo;
  server.bgmPath = bgm;
  server.candidateAudioPath = candidate;
  applyLocalSegmentResult(copy, server);
  // Updates translation.json after the segment has been merged. As in CloneAll, the return value
  // is not checked and the segment is returned regardless of it.
  downloadOver(textOf(result.outputData, "translationJsonFileKey"), dir / "translation.json",
               "[CloneOne] Downloaded updated translation.json -> ",
               "[CloneOne] Failed to download translation.json: ");
  return copy;
}

// ---- split-audio ----

std::vector<SubtitleItem> RemoteAIService::SplitAudio(const SplitAudioRequest& req) {
  const std::string& projectPath = req.ProjectPath;
  const fs::path dir(projectPath);
  log("INFO", "[SplitAudio] START - segmentID=" + req.ID + ", " + std::to_string(req.SegList.size()) + " sub-segments");
  log("INFO", "[SplitAudio] ProjectPath: " + projectPath);
  // The local fallback is decided before a record is created or a file is uploaded, so a request
  // handled locally leaves no remote traces. The local service's result is returned as it is.
  if (fallbackToLocal("split_audio")) {
    log("INFO", "Using LOCAL AI service for split_audio (configured in localFallbackTypes)");
    return GetLocalService()->SplitAudio(req);
  }
  auto manager = GetTaskManager();
  auto record = newRecord(manager, "split_audio", json{{"segment_id", req.ID}, {"seg_count", req.SegList.size()}});
  if (record) log("INFO", "[SplitAudio] Local task created: " + record->id);
  auto files = GetFileClient();
  // Each of these keys stays empty when its file is absent or its upload fails. The task is
  // submitted all the same, so these uploads log their errors instead of throwing.
  std::string vocalKey, translationKey, oriKey;
  if (files) {
    const std::string vocal = findVocalFile(projectPath);
    if (!vocal.empty()) {
      try {
        vocalKey = files->UploadFile(vocal, "vocal", "").fileKey;
        log("INFO", "[SplitAudio] Uploaded vocal -> key=" + vocalKey);
      } catch (const std::exception& e) {
        log("WARN", std::string("[SplitAudio] Failed to upload vocal: ") + e.what());
      }
    }
    if (fileExists(dir / "translation.json")) {
      try {
        translationKey = files->UploadFile(dir / "translation.json", "translation_json", "").fileKey;
        log("INFO", "[SplitAudio] Uploaded translation.json -> key=" + translationKey);
      } catch (const std::exception& e) {
        log("WARN", std::string("[SplitAudio] Failed to upload translation.json: ") + e.what());
      }
    }
  }
  const ProjectContextFileKeys ctx = uploadProjectContextFiles(projectPath, record);
  // The id becomes part of a file name, so one that is not a plain file name is not used to look
  // for audio, and oriKey stays empty.
  if (files && isPlainFileName(req.ID)) {
    // Tries the two folders in order and stops at the first successful upload. For id 7 that means
    // before_wavs/7.wav and then ori_audio/7.wav; the second is used when the first is absent or
    // its upload throws.
    for (const char* sub : {"before_wavs", "ori_audio"}) {
      const fs::path p = dir / sub / (req.ID + ".wav");
      if (!fileExists(p)) continue;
      try {
        oriKey = files->UploadFile(p, "input", "").fileKey;
        log("INFO", "[SplitAudio] Uploaded ori_audio -> key=" + oriKey);
        break;
      } catch (const std::exception&) {
        // The next candidate.
      }
    }
  }
  json segList = json::array();
  for (const auto& s : req.SegList) {
    segList.push_back(json{{"start", s.Start}, {"end", s.End}, {"text", s.Text}, {"speaker", s.Speaker}});
  }
  // Holds at most one entry: the segment being split, as stored in the project file. It stays
  // empty when the project cannot be read or does not contain the id, and the task is submitted
  // without it.
  json segments = json::array();
  try {
    const Project project = readProjectFile(projectPath);
    for (const auto& s : project.subtitles) {
      if (s.id == req.ID) {
        segments.push_back(json(buildRemoteSegmentPayload("", oriKey, s)));
        break;
      }
    }
  } catch (const std::exception&) {
    // No project file: no segment to send.
  }
  CreateTaskResponse created;
  try {
    // The request carries no languages of its own here, so they come from the project context
    // gathered above. The closing 30 is a fixed duration estimate, the same number the
    // digital-human and lip-sync calls fall back on.
    created = createTask("split_audio", "",
                         json{{"segment_id", req.ID},
                              {"seg_list", segList},
                              {"segments", segments},
                              {"src_lang", ctx.srcLang},
                              {"tgt_lang", ctx.tgtLang},
                              {"vocal_file_key", vocalKey},
                              {"bgm_file_key", ctx.bgmKey},
                              {"video_file_key", ctx.videoKey},
                              {"project_json_file_key", ctx.projectJSONKey},
                              {"translation_json_file_key", translationKey},
                              {"ori_audio_file_key", oriKey}},
                         "", 30);
  } catch (const std::exception& e) {
    failRecord(record, "CREATE_FAILED", e.what());
    throw wrap("failed to create split_audio task", e);
  }
  log("INFO", "[SplitAudio] Task created: " + created.taskId);
  recordSubmission(manager, record, created.taskId, "split_audio");
  CLOUD_WAIT(result, created.taskId, record, "split_audio task failed")
  const json& list = memberOf(result.outputData, "segments");
  if (!list.is_array()) throw Error("invalid segments format in split_audio result");
  // The project is read again after the wait, so the index reflects its present state and not the
  // one from before the submission. On a repeated id the first segment is kept. If reading fails,
  // the index is empty and the new segments simply inherit nothing.
  std::map<std::string, SubtitleItem> index;
  try {
    for (const auto& s : readProjectFile(projectPath).subtitles) index.emplace(s.id, s);
  } catch (const std::exception&) {
  }
  mkdirs(dir / "before_wavs");
  std::vector<SubtitleItem> out;
  // The returned list follows the order of the result. Entries that are not objects are skipped,
  // so it can be shorter than the server's list.
  for (const auto& seg : list) {
    if (!seg.is_object()) continue;
    SubtitleItem item = lineFromSegment(seg);
    const bool named = isPlainFileName(item.id);
    // The server's path is stored first and is replaced only after a successful download, so a
    // failed one leaves that path in place.
    item.originAudioPath = textOf(seg, "ori_audio_path");
    if (named && files && !textOf(seg, "ori_audio_file_key").empty()) {
      const fs::path p = dir / "before_wavs" / (item.id + ".wav");
      try {
        files->DownloadFile(textOf(seg, "ori_audio_file_key"), p);
        item.originAudioPath = p.string();
      } catch (const std::exception& e) {
        log("WARN", "[SplitAudio] Failed to download ori_audio for " + item.id + ": " + e.what());
      }
    }
    // Here the segment is built from the result and not laid over a local one, so these fields are
    // assigned directly. The downloads that follow then swap in local paths for the music and the
    // video.
    item.isBgm = boolOf(seg, "is_bgm");
    item.bgmPath = textOf(seg, "bgm_path");
    item.segVideoPath = textOf(seg, "seg_video_path");
    if (named && !textOf(seg, "bgm_file_key").empty()) {
      mkdirs(dir / "bgm_audio");
      const fs::path p = dir / "bgm_audio" / (item.id + ".wav");
      if (downloadOver(textOf(seg, "bgm_file_key"), p, "", "")) item.bgmPath = p.string();
    }
    if (named && !textOf(seg, "seg_video_file_key").empty()) {
      mkdirs(dir / "seg_video");
      const fs::path p = dir / "seg_video" / (item.id + ".mp4");
      if (downloadOver(textOf(seg, "seg_video_file_key"), p, "", "")) item.segVideoPath = p.string();
    }
    applyDurationFieldsFromMap(item, seg);
    item.translationStyle = textOf(seg, "translation_style");
    if (isObjectAt(seg, "duration_fit")) item.durationFit = FreeJson(memberOf(seg, "duration_fit"));
    if (isObjectAt(seg, "duration_policy")) item.durationPolicy = FreeJson(memberOf(seg, "duration_policy"));
    item.enableFineDubbing = boolOf(seg, "enable_fine_dubbing");
    if (named) {
      // An empty return means no local file was obtained. The test keeps whatever path the segment
      // already carries, and the lookup of the old segment below can still fill a gap.
      const std::string c = downloadResultFileToLocal(projectPath, textOf(seg, "clone_audio_file_key"), "clone_audio",
                                                      item.id + "_clone.wav");
      if (!c.empty()) item.cloneAudioPath = c;
      const std::string a = downloadResultFileToLocal(projectPath, textOf(seg, "clone_audio_adjust_file_key"),
                                                      "clone_audio", item.id + "_clone_adjust.wav");
      if (!a.empty()) item.cloneAudioAdjustPath = a;
    }
    // A segment whose id already exists in the project inherits what the result did not supply. If
    // splitting 7 yields pieces 7 and 8 and the project knows only 7, piece 7 can take over old
    // paths and durations while 8 keeps just what the server sent. This must come after the
    // downloads, or old paths would count as already filled.
    auto old = index.find(item.id);
    if (old != index.end()) {
      const SubtitleItem& o = old->second;
      if (item.cloneAudioPath.empty()) item.cloneAudioPath = o.cloneAudioPath;
      if (item.cloneAudioAdjustPath.empty()) item.cloneAudioAdjustPath = o.cloneAudioAdjustPath;
      if (item.segVideoPath.empty()) item.segVideoPath = o.segVideoPath;
      if (item.segAdjustVideoPath.empty()) item.segAdjustVideoPath = o.segAdjustVideoPath;
      if (item.bgmPath.empty()) item.bgmPath = o.bgmPath;
      // A duration of zero or less counts as unset. With 0 in the result and 2.4 in the project
      // the segment gets 2.4, while a positive value from the server stands.
      if (item.cloneAudioDuration <= 0) item.cloneAudioDuration = o.cloneAudioDuration;
      if (item.cloneAudioAdjustDuration <= 0) item.cloneAudioAdjustDuration = o.cloneAudioAdjustDuration;
      // The clone model is taken from the old segment outright, without checking the new one. The
      // two volumes are copied only when the old segment has a value that tests true, so an unset
      // one does not erase the new segment's.
      item.cloneModel = o.cloneModel;
      if (o.vocalVolume) item.vocalVolume = o.vocalVolume;
      if (o.bgmVolume) item.bgmVolume = o.bgmVolume;
    }
    // The segment is moved into the list, so nothing may read `item` after this point in the loop.
    out.push_back(std::move(item));
  }
  downloadOver(textOf(result.outputData, "translationJsonFileKey"), dir / "translation.json",
               "[SplitAudio] Downloaded updated translation.json -> ",
               "[SplitAudio] Failed to download translation.json: ");
  completeRecord(record, result.outputData);
  log("INFO", "[SplitAudio] DONE - returned " + std::to_string(out.size()) + " segments");
  return out;
}

// ---- digital human and lip sync ----

std::string RemoteAIService::CloneDigitalHumanVoiceRemote(const std::string& projectPath, const std::string& text,
                                                          const std::string& refAudioPath, const std::string& tgtLang,
                                                          double estimatedDurationSec, const std::string& modelIn) {
  const std::string model = CanonicalEngineCode(modelIn, "clone");
  // The reference audio is a required input, so a missing file client is an error here, where the
  // dubbing operations above merely skip their optional uploads. This check and the next come
  // before the record is created, so failing them leaves no record.
  if (!GetFileClient()) throw Error("file client not initialized (login required)");
  if (!fileExists(refAudioPath)) throw Error("reference audio not found: " + refAudioPath);
  setProgress(0, "processing", "正在上传参考音频...");
  auto record = newRecord(GetTaskManager(), "dh_clone", json{{"tgt_lang", tgtLang}, {"model", model}});
  FileUploadResult ref;
  try {
    ref = uploadInput(refAudioPath, "input", record);
  } catch (const std::exception& e) {
    failRecord(record, "UPLOAD_FAILED", e.what());
    throw wrap("failed to upload reference audio", e);
  }
  CreateTaskResponse created;
  try {
    // An estimate of zero or less is treated as unknown and replaced by 30. A passed value of 12
    // stays 12, while 0 or -1 becomes 30.
    created =
        createTask("dh_clone", "",
                   json{{"text", text}, {"ref_audio_file_key", ref.fileKey}, {"tgt_lang", tgtLang}, {"model", model}},
                   model, estimatedDurationSec > 0 ? estimatedDurationSec : 30);
  } catch (const std::exception& e) {
    failRecord(record, "CREATE_FAILED", e.what());
    throw wrap("failed to create dh_clone task", e);
  }
  recordSubmission(GetTaskManager(), record, created.taskId, "dh_clone");
  CLOUD_WAIT(result, created.taskId, record, "dh_clone task failed")
  const std::string key = textOf(result.outputData, "output_audio_file_key");
  // A task can finish without naming an output file. That is reported as an error here instead of
  // asking the file client for an empty key.
  if (key.empty()) throw Error("dh_clone result missing output_audio_file_key");
  // The time in seconds is part of the name, so a later run does not replace an earlier result.
  // The folder is created first because a project may not have one yet.
  const fs::path target = fs::path(projectPath) / "clone_output" / ("dh_clone_" + nowSeconds() + ".wav");
  mkdirs(target.parent_path());
  try {
    GetFileClient()->DownloadFile(key, target);
  } catch (const std::exception& e) {
    throw wrap("failed to download dh_clone result", e);
  }
  // Completion is recorded only once the audio is on disk, since a failed download has already
  // thrown. The caller receives the local path, not the server key.
  completeRecord(record, result.outputData);
  setProgress(100, "completed", "声音克隆完成");
  return target.string();
}

TranscribeResult RemoteAIService::TranscribeContentScriptRemote(const std::string& audioPath,
                                                                const std::string& srcLang, const std::string& modelIn,
                                                                double estimatedDurationSec) {
  // The engine code is looked up in the "asr" group, whereas the voice operations above use
  // "clone".
  const std::string model = CanonicalEngineCode(modelIn, "asr");
  if (!GetFileClient()) throw Error("file client not initialized (login required)");
  if (!fileExists(audioPath)) throw Error("reference audio not found: " + audioPath);
  setProgress(0, "processing", "正在上传参考音频...");
  auto record = newRecord(GetTaskManager(), "dh_transcribe", json{{"src_lang", srcLang}, {"model", model}});
  FileUploadResult audio;
  try {
    audio = uploadInput(audioPath, "input", record);
  } catch (const std::exception& e) {
    failRecord(record, "UPLOAD_FAILED", e.what());
    throw wrap("failed to upload reference audio", e);
  }
  CreateTaskResponse created;
  try {
    created = createTask("dh_transcribe", "",
                         json{{"audio_file_key", audio.fileKey}, {"src_lang", srcLang}, {"model", model}}, "",
                         estimatedDurationSec > 0 ? estimatedDurationSec : 30);
  } catch (const std::exception& e) {
    failRecord(record, "CREATE_FAILED", e.what());
    throw wrap("failed to create dh_transcribe task", e);
  }
  recordSubmission(GetTaskManager(), record, created.taskId, "dh_transcribe");
  CLOUD_WAIT(result, created.taskId, record, "dh_transcribe task failed")
  const std::string text = textOf(result.outputData, "text");
  // A finished task with no text is treated as an error, so callers can rely on a non-empty Text.
  // Segments alone are not enough, because they are parsed only after this test.
  if (text.empty()) throw Error("视频中未检测到有效语音内容");
  completeRecord(record, result.outputData);
  setProgress(100, "completed", "文案提取完成");
  TranscribeResult r;
  r.Text = text;
  r.AudioPath = audioPath;
  // The language reported by the server is preferred; the requested one is kept when the result
  // names none.
  r.Language = textOf(result.outputData, "src_lang").empty() ? srcLang : textOf(result.outputData, "src_lang");
  const double count = numberOf(result.outputData, "subtitle_count");
  // Converting a double that does not fit into int64_t is undefined behaviour, so the value is
  // checked first. The limit 9e18 lies just under the type's maximum of about 9.22e18. A count of
  // 12.7 becomes 12, while NaN, infinity and 1e19 become 0.
  r.SubtitleCount = std::isfinite(count) && std::fabs(count) < 9e18 ? static_cast<int64_t>(count) : 0;
  r.Segments = parseDHTranscribeSegments(result.outputData);
  return r;
}

DHSubtitleResult RemoteAIService::GenerateDigitalHumanSubtitlesRemote(const std::string& audioPath,
                                                                      const std::string& srcLang,
                                                                      const std::string& model,
                                                                      double estimatedDurationSec) {
  // The whole remote job, including its checks, task record and progress, is done by the
  // transcription method. What remains here is turning its segments into numbered subtitles, and
  // its errors pass through unchanged.
  TranscribeResult t = TranscribeContentScriptRemote(audioPath, srcLang, model, estimatedDurationSec);
  DHSubtitleResult r;
  for (const auto& s : t.Segments) {
    // Segments made up of white space are dropped before numbering. Since the number comes from
    // the size of the output list, it has no gaps: the texts "a", " " and "b" become subtitles 1
    // and 2.
    if (s.Text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
    r.Subtitles.push_back(DHSubtitleItem{static_cast<int64_t>(r.Subtitles.size() + 1), s.Start, s.End, s.Text});
  }
  // Still needed although the transcription guarantees some text: that text is a separate field,
  // and the segment list can be empty or hold nothing but blanks.
  if (r.Subtitles.empty()) throw Error("云端未检测到有效语音内容");
  // Reports the model name as the caller passed it, not the canonical code that the transcription
  // derives from it.
  r.AsrProvider = model;
  return r;
}

std::string RemoteAIService::StartLipSyncRemote(const std::string& outputFolder, const std::string& dubAudioPath,
                                                const std::string& faceVideoPath, bool fineTune, int targetFaceId,
                                                double estimatedDurationSec,
                                                const std::function<void(const std::string&, double)>& progress) {
  // All three requirements are tested before a record exists or anything is uploaded. A missing
  // dub audio is therefore noticed before time is spent on sending the face video.
  if (!GetFileClient()) throw Error("file client not initialized (login required)");
  if (!fileExists(faceVideoPath)) throw Error("face video not found: " + faceVideoPath);
  if (!fileExists(dubAudioPath)) throw Error("dub audio not found: " + dubAudioPath);
  auto record = newRecord(GetTaskManager(), "lipsync", json{{"fine_tune", fineTune}, {"target_face_id", targetFaceId}});
  // The callback is optional, so each use is guarded. It receives 0 for the upload, 10 once the
  // task is submitted, and after that the service's own progress.
  if (progress) progress("正在上传素材...", 0);
  FileUploadResult face, dub;
  // The uploads have separate handlers so that the error says which file failed. If the first
  // fails, the second is not attempted.
  try {
    face = uploadInput(faceVideoPath, "input", record);
  } catch (const std::exception& e) {
    failRecord(record, "UPLOAD_FAILED", e.what());
    throw wrap("failed to upload face video", e);
  }
  try {
    dub = uploadInput(dubAudioPath, "input", record);
  } catch (const std::exception& e) {
    failRecord(record, "UPLOAD_FAILED", e.what());
    throw wrap("failed to upload dub audio", e);
  }
  // Computed once because it is needed twice: as a field of the task input and as the estimate
  // given to createTask. Both must show the same number, with 30 standing in for zero or less.
  const double estimate = estimatedDurationSec > 0 ? estimatedDurationSec : 30;
  CreateTaskResponse created;
  try {
    created = createTask("lipsync", "",
                         json{{"face_video_file_key", face.fileKey},
                              {"dub_audio_file_key", dub.fileKey},
                              {"fine_tune", fineTune},
                              {"target_face_id", targetFaceId},
                              {"estimated_duration_sec", estimate}},
                         "", estimate);
  } catch (const std::exception& e) {
    failRecord(record, "CREATE_FAILED", e.what());
    throw wrap("failed to create lipsync task", e);
  }
  recordSubmission(GetTaskManager(), record, created.taskId, "lipsync");
  if (progress) progress("任务已提交，等待渲染...", 10);
  // Declared outside the block so that it survives the ticker's scope. CLOUD_WAIT is not used here
  // because the ticker has to be stopped before the failure handling, and the macro has no place
  // for that.
  TaskResultResponse result;
  {
    // The caller's progress follows the service's own every 2 s while the wait runs.
    std::optional<Ticker> relay;
    // The ticker is created only when there is a callback to feed. Its function holds `progress`
    // by reference, so it must be gone before this call returns; the block and the explicit resets
    // see to that. Each tick takes one snapshot, so the message and the number belong together.
    if (progress) {
      relay.emplace(std::chrono::seconds(2), [this, &progress] {
        const Snapshot s = state();
        progress(s.message, s.progress);
      });
    }
    try {
      result = waitForTaskCompletionWithProgress(created.taskId, record);
      // The relay ends as soon as the wait does, before the result is examined and the video is
      // downloaded.
      relay.reset();
    } catch (const std::exception& e) {
      // Stopped first here as well, before the record is changed. The rest follows the same rule
      // as CLOUD_WAIT: a stopped wait leaves the record and its cloud task entry alone, other
      // errors mark it as failed and remove the entry, and both are rethrown with the added text.
      relay.reset();
      if (!isError(e, ErrCloudWaitStopped)) {
        failRecord(record, "PROCESS_FAILED", e.what());
        if (record) removeCloudTask(record->id);
      }
      throw wrap("lipsync task failed", e);
    }
  }
  const std::string key = textOf(result.outputData, "result_video_file_key");
  if (key.empty()) throw Error("lipsync result missing result_video_file_key");
  // The output folder is chosen by the caller and may not exist yet. The file name again carries
  // the time in seconds to set runs apart.
  mkdirs(outputFolder);
  const fs::path target = fs::path(outputFolder) / ("lipsync_" + nowSeconds() + ".mp4");
  try {
    GetFileClient()->DownloadFile(key, target);
  } catch (const std::exception& e) {
    throw wrap("failed to download lipsync result", e);
  }
  // Reached only after the video has been saved, so the record is not completed for a result that
  // could not be fetched.
  completeRecord(record, result.outputData);
  return target.string();
}

}  // namespace tarvio
