// The operations of the remote client: separation, translation, subtitles, digital human and
// lip sync, clone-all, clone-one, split-audio, transcription and the catalogue queries.
#include <ctime>
#include <set>
#include <system_error>

#include "ai/local_ai_service.h"
#include "cloud/cloud_json.h"
#include "cloud/cloud_names.h"
#include "cloud/remote_ai_service.h"
#include "config/engine_table.h"
#include "dubbing/clone_languages.h"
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

// The error_code overload keeps a failed lookup from throwing: a path that cannot be examined
// counts as missing.
bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Returns -1 on failure, which keeps an unreadable file apart from an empty one, whose size is 0.
std::int64_t fileSize(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

// The size in MiB times 10 seconds, at least 30; 0 when the size cannot be read.
double estimateFromSize(const fs::path& p) {
  // The three outcomes by example: a 12 MiB file gives 120, a 1 MiB file gives 10 and is raised to
  // 30, and an unreadable one (-1) gives 0. An empty file is readable, so it gets the minimum of
  // 30, not 0.
  const std::int64_t n = fileSize(p);
  if (n < 0) return 0;
  const double est = static_cast<double>(n) / (1024.0 * 1024.0) * 10.0;
  return est < 30 ? 30 : est;
}

// Discards the error code, so a folder that could not be made shows only when a later write into
// it fails.
void mkdirs(const fs::path& p) {
  std::error_code ec;
  makeFolders(p, ec);
}

// ordered_json keeps keys in insertion order, while json sorts them. The conversion lets a segment
// payload go into the plain json array that Translate builds.
json toPlain(const ordered_json& j) { return json(j); }

}  // namespace

// ---- shared helpers ----

FileUploadResult RemoteAIService::uploadInput(const std::string& path, const std::string& category,
                                              const std::optional<LocalTaskRecord>& record, bool recordCategory) {
  // Throws when there is no client or the upload fails. Once the file is uploaded, the result is
  // returned whatever happens to the local record.
  auto files = GetFileClient();
  if (!files) throw Error("file client not initialized (login required)");
  FileUploadResult up = files->UploadFile(path, category, "");
  auto manager = GetTaskManager();
  if (record && manager) {
    // The category goes on the record only when recordCategory is set, as uploadContextFile does.
    LocalFileRecord f{path, up.fileId, up.fileKey, up.fileName, up.fileSize, "", recordCategory ? category : "", false};
    try {
      // The file is already uploaded and its key usable, so a failed note on the record is logged
      // and the operation goes on.
      manager->AddInputFile(record->id, f);
    } catch (const std::exception& e) {
      log("DEBUG", std::string("[Task] input not recorded: ") + e.what());
    }
  }
  return up;
}

void RemoteAIService::failRecord(const std::optional<LocalTaskRecord>& record, const std::string& code,
                                 const std::string& message) {
  // Callers run this just before they throw their own error. An exception from FailTask is
  // therefore swallowed here, as it would otherwise replace the error that explains the failure.
  auto manager = GetTaskManager();
  if (!record || !manager) return;
  try {
    manager->FailTask(record->id, code, message);
  } catch (const std::exception& e) {
    log("DEBUG", std::string("[Task] failure not recorded: ") + e.what());
  }
}

void RemoteAIService::recordSubmission(const std::shared_ptr<TaskManager>& manager,
                                       const std::optional<LocalTaskRecord>& record, const std::string& remoteTaskId,
                                       const std::string& taskType) {
  // The tracker entry is keyed by the local record's id, so without a record there is nothing to
  // register. That is the case when the operation started without a task manager.
  if (!record) return;
  // The backend task exists, and is paid for, from here on: a failed write must neither end the
  // operation nor keep the task from the tracker, whose entry is what a restart recovers it from.
  if (manager) {
    try {
      manager->SetRemoteID(record->id, remoteTaskId);
    } catch (const std::exception& e) {
      log("WARN", "[Task] remote id " + remoteTaskId + " not recorded on " + record->id + ": " + e.what());
    }
  }
  // completeRecord and CLOUD_WAIT remove this entry by the same record id, so the id used here
  // must match theirs.
  registerCloudTask(record->id, remoteTaskId, taskType);
}

void RemoteAIService::completeRecord(const std::optional<LocalTaskRecord>& record, const json& outputData) {
  // The manager is fetched again instead of being kept from the start of the operation, so it is
  // tested on its own even when a record exists.
  auto manager = GetTaskManager();
  if (!record) return;
  if (manager) {
    try {
      manager->CompleteTask(record->id, outputData);
    } catch (const std::exception& e) {
      log("DEBUG", std::string("[Task] completion not recorded: ") + e.what());
    }
  }
  // Runs even when the completion could not be written: the remote task has finished and its
  // result has been handled, so there is nothing left to recover.
  removeCloudTask(record->id);
}

bool RemoteAIService::downloadOver(const std::string& fileKey, const fs::path& target, const std::string& okLog,
                                   const std::string& failLog) {
  // Returns true only after DownloadFile came back without throwing. Callers rely on this to
  // decide whether to replace a path from the result with the local one. An empty key or a missing
  // client gives false with no log line, since optional files often have no key.
  auto files = GetFileClient();
  if (fileKey.empty() || !files) return false;
  try {
    files->DownloadFile(fileKey, target);
  } catch (const std::exception& e) {
    // An empty failLog or okLog switches that message off.
    if (!failLog.empty()) log("WARN", failLog + e.what());
    return false;
  }
  if (!okLog.empty()) log("INFO", okLog + target.string());
  return true;
}

namespace {

// Creates a record when a task manager is set.
std::optional<LocalTaskRecord> newRecord(const std::shared_ptr<TaskManager>& manager, const std::string& type,
                                         json summary) {
  // An empty record is a normal state: the operation still runs, and the helpers that take a
  // record skip their bookkeeping.
  if (!manager) return std::nullopt;
  return manager->CreateTask(type, "", std::move(summary));
}

}  // namespace

// The wait of an operation: a failure other than the application's stop marks the record failed
// and takes the task off the tracker; a stop leaves both for the next run's recovery.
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

std::string RemoteAIService::findVocalFile(const std::string& projectPath) const {
  // The order is the preference, and the first file found wins. SeparateAudio downloads to
  // audio_vocals.wav and copies that to vocal.wav, so the second name matters when only the copy
  // is present. An empty string means neither exists.
  for (const char* name : {"audio_vocals.wav", "vocal.wav"}) {
    const fs::path p = fs::path(projectPath) / name;
    if (fileExists(p)) return p.string();
  }
  return "";
}

std::string RemoteAIService::findBGMFile(const std::string& projectPath) const {
  // As with the vocals, the first existing name wins: with both audio_bgm.wav and bgm.wav in the
  // folder, audio_bgm.wav is returned. Changing the order changes which background track is sent
  // as project context.
  for (const char* name : {"audio_ori_bgm.wav", "audio_bgm.wav", "audio_bgm_extended.wav", "bgm.wav"}) {
    const fs::path p = fs::path(projectPath) / name;
    if (fileExists(p)) return p.string();
  }
  return "";
}

Project RemoteAIService::readProjectFile(const std::string& projectPath) const {
  // Catches nothing, because its callers treat a failure differently: uploadProjectContextFiles
  // carries on without the project, while Translate cannot work without its subtitles and ends.
  Project p;
  fromJson(jsonio::readFile(fs::path(projectPath) / "project.json"), p);
  return p;
}

std::string RemoteAIService::uploadContextFile(const std::string& localPath, const std::string& category,
                                               const std::optional<LocalTaskRecord>& record) {
  // Context files are optional. A missing client, an empty path, an absent file and a failed
  // upload all give an empty key, which the task input then carries, and none of them ends the
  // operation.
  if (!GetFileClient() || localPath.empty() || !fileExists(localPath)) return "";
  try {
    return uploadInput(localPath, category, record, true).fileKey;
  } catch (const std::exception& e) {
    log("WARN", "[" + category + "] Failed to upload context file " + localPath + ": " + e.what());
    return "";
  }
}

RemoteAIService::ProjectContextFileKeys RemoteAIService::uploadProjectContextFiles(
    const std::string& projectPath, const std::optional<LocalTaskRecord>& record) {
  ProjectContextFileKeys keys;
  // Stays empty if reading throws, which is how the code after the try knows that no media paths
  // are available.
  std::optional<Project> project;
  try {
    project = readProjectFile(projectPath);
    keys.srcLang = project->srcLang;
    keys.tgtLang = project->tgtLang;
  } catch (const std::exception&) {
    // An unreadable project file is still sent as it is; its languages stay empty.
  }
  keys.projectJSONKey = uploadContextFile((fs::path(projectPath) / "project.json").string(), "project_json", record);
  if (project) {
    keys.videoKey = uploadContextFile(resolveProjectPath(projectPath, project->videoPath), "project_video", record);
    keys.bgmKey = uploadContextFile(resolveProjectPath(projectPath, project->bgmAudioPath), "project_bgm", record);
  }
  // Reached when the project names no background track, but also when the named one is missing or
  // failed to upload, since each leaves the key empty. The usual file names in the project folder
  // are then tried.
  if (keys.bgmKey.empty()) keys.bgmKey = uploadContextFile(findBGMFile(projectPath), "project_bgm", record);
  return keys;
}

// ---- catalogue, progress, configuration ----

std::vector<Language> RemoteAIService::GetLanguages() {
  return {{"zh", "中文"}, {"en", "英语"}, {"ja", "日语"},    {"ko", "韩语"},
          {"fr", "法语"}, {"de", "德语"}, {"es", "西班牙语"}};
}

std::vector<Model> RemoteAIService::GetModels(const std::string& targetLang) {
  std::vector<Model> models = remoteCloneModelsForLanguage(targetLang);
  log("INFO",
      "[Models] source=remote-capability-snapshot lang=" + targetLang + " count=" + std::to_string(models.size()));
  return models;
}

// The language is ignored and the list is empty, so callers must cope with having no speakers to
// offer.
std::vector<Speaker> RemoteAIService::GetSpeakers(const std::string&) { return {}; }

ProgressResponse RemoteAIService::GetProgress(const std::string&) {
  // The argument is ignored: progress is one state for the whole service, not one per project or
  // task. An empty status is reported as "idle".
  const Snapshot s = state();
  return ProgressResponse{s.progress, s.status.empty() ? "idle" : s.status, s.message};
}

AIServiceConfig RemoteAIService::GetAIServiceConfig() {
  // The configuration is kept by the local service, for reading here and for writing in
  // SetAIServiceConfig. Without that service both throw instead of returning or accepting a
  // default.
  auto local = GetLocalService();
  if (!local) throw Error("local AI service not initialized for config management");
  return local->GetAIServiceConfig();
}

void RemoteAIService::SetAIServiceConfig(const AIServiceConfig& config) {
  auto local = GetLocalService();
  if (!local) throw Error("local AI service not initialized for config management");
  local->SetAIServiceConfig(config);
}

SubtitleProcessResult RemoteAIService::RecognizeSubtitles(const SubtitleProcessRequest& req) {
  // Runs on the local service alone, like RemoveSubtitles: no remote task and no local record is
  // created here.
  auto local = GetLocalService();
  if (!local) throw Error("standalone subtitle OCR requires the local AI service");
  return local->RecognizeSubtitles(req);
}

SubtitleProcessResult RemoteAIService::RemoveSubtitles(const SubtitleProcessRequest& req) {
  auto local = GetLocalService();
  if (!local) throw Error("subtitle removal requires the local AI service");
  return local->RemoveSubtitles(req);
}

// ---- separation ----

SourceSeparationResponse RemoteAIService::SeparateAudio(const std::string& projectPath, const std::string& videoPath,
                                                        const std::string& separationEngine) {
  std::string engine = separationEngine;
  // A blank name means the default engine. The name is made canonical before any branch, so the
  // local service, the mock reply, the record and the remote task all see the same code.
  if (engine.find_first_not_of(" \t\r\n") == std::string::npos) engine = "qk-s01";
  engine = CanonicalEngineCode(engine, "separation");
  setProgress(0, "processing", "开始音频分离...");
  log("INFO", "Starting remote separation", json{{"projectPath", projectPath}, {"videoPath", videoPath}});
  // Tested before the mock flag and before a record is made, so a separation that runs locally
  // leaves no remote bookkeeping behind.
  if (fallbackToLocal("separation")) {
    log("INFO", "Using LOCAL AI service for separation (configured in localFallbackTypes)");
    return GetLocalService()->SeparateAudio(projectPath, videoPath, engine);
  }
  bool mock;
  {
    // The lock covers only the copy of the flag. Holding it longer would block other users of mu_
    // throughout the upload and the wait.
    std::lock_guard lock(mu_);
    mock = mockEnabled_;
  }
  if (mock) {
    log("INFO", "Mock mode: returning simulated separation result");
    // The mock reply carries the path of the input video instead of a separated file. Nothing is
    // uploaded or written.
    return SourceSeparationResponse{videoPath, "", engine};
  }
  // Made before the input is checked, so that a missing video also shows up as a failed task.
  auto record =
      newRecord(GetTaskManager(), "separation", json{{"video_path", videoPath}, {"separation_backend", engine}});
  if (record) log("INFO", "Local task created: " + record->id);
  if (!GetFileClient() || !fileExists(videoPath)) {
    failRecord(record, "FILE_NOT_FOUND", "video file not found");
    throw Error("video file not found: " + videoPath);
  }
  log("INFO", "Uploading video file: " + videoPath);
  FileUploadResult video;
  try {
    video = uploadInput(videoPath, "input", record);
  } catch (const std::exception& e) {
    failRecord(record, "UPLOAD_FAILED", e.what());
    throw wrap("failed to upload video file", e);
  }
  const double estimate = estimateFromSize(videoPath);
  CreateTaskResponse created;
  // Until this call succeeds there is no remote id and no tracker entry, so a failure only has to
  // close the local record. The code stored there tells the stage: UPLOAD_FAILED, CREATE_FAILED
  // or, from the wait, PROCESS_FAILED.
  try {
    created = createTask("separation", "", json{{"video_file_key", video.fileKey}, {"separation_backend", engine}}, "",
                         estimate);
  } catch (const std::exception& e) {
    failRecord(record, "CREATE_FAILED", e.what());
    throw wrap("failed to create separation task", e);
  }
  log("INFO", "Separation task created: " + created.taskId);
  recordSubmission(GetTaskManager(), record, created.taskId, "separation");
  // The macro declares the variable result in this scope and ends in a catch block, hence no
  // semicolon. Every failure of the wait is thrown on, the application's stop included, so the
  // lines below run only with a finished task.
  CLOUD_WAIT(result, created.taskId, record, "separation task failed")
  const json& out = result.outputData;
  std::string usedEngine = engine;
  // The result may name an engine other than the one requested, and the response then reports that
  // one. Without a name in the result, the requested engine stands.
  if (!textOf(out, "separation_backend").empty()) {
    usedEngine = CanonicalEngineCode(textOf(out, "separation_backend"), "separation");
  }
  SourceSeparationResponse resp{"", "", usedEngine};
  // Fetches one track and sets its path in the response. A missing key or a failed download leaves
  // that path empty and does not throw, so one track can be delivered without the other and the
  // record is still completed. Callers have to check each path.
  auto fetch = [&](const char* key, const char* name, const char* copy, const char* what, std::string& into) {
    const std::string fileKey = textOf(out, key);
    if (fileKey.empty()) return;
    const fs::path target = fs::path(projectPath) / name;
    try {
      GetFileClient()->DownloadFile(fileKey, target);
    } catch (const std::exception& e) {
      log("WARN", std::string("Failed to download ") + what + ": " + e.what());
      return;
    }
    // Set before the copy is tried: the download is usable even when the second file name cannot
    // be created.
    into = target.string();
    log("INFO", std::string("Downloaded ") + what + " to: " + into);
    try {
      copyFileIfMissing(target, fs::path(projectPath) / copy);
    } catch (const std::exception& e) {
      log("WARN", std::string("Failed to create ") + copy + " compatibility copy: " + e.what());
    }
  };
  fetch("vocal_file_key", "audio_vocals.wav", "vocal.wav", "vocal", resp.VocalPath);
  fetch("bgm_file_key", "audio_bgm.wav", "bgm.wav", "bgm", resp.BgmPath);
  completeRecord(record, out);
  return resp;
}

// ---- translation ----

namespace {

// A segment object of a translation or transcription result as a new line (downloads aside).
SubtitleItem lineFromResultSegment(const json& seg) {
  // Shared by Translate and Transcribe. The paths taken here are those named in the result; the
  // callers replace them with local paths once the matching file has been downloaded.
  SubtitleItem item = lineFromSegment(seg);
  item.originAudioPath = textOf(seg, "ori_audio_path");
  item.isBgm = boolOf(seg, "is_bgm");
  item.bgmPath = textOf(seg, "bgm_path");
  item.segVideoPath = textOf(seg, "seg_video_path");
  applyDurationFieldsFromMap(item, seg);
  item.translationStyle = textOf(seg, "translation_style");
  // Only an object is taken over. A missing field or one of another type leaves the item as it
  // was.
  if (isObjectAt(seg, "duration_fit")) item.durationFit = FreeJson(memberOf(seg, "duration_fit"));
  if (isObjectAt(seg, "duration_policy")) item.durationPolicy = FreeJson(memberOf(seg, "duration_policy"));
  item.enableFineDubbing = boolOf(seg, "enable_fine_dubbing");
  return item;
}

std::string fourDigits(size_t n) {
  char buf[32];
  // Pads but never cuts: 7 becomes 0007.wav and 12345 becomes 12345.wav. The largest 64-bit number
  // has 20 digits, which with the suffix and the terminator still fits the buffer.
  std::snprintf(buf, sizeof buf, "%04zu.wav", n);
  return buf;
}

}  // namespace

std::vector<SubtitleItem> RemoteAIService::Translate(const std::string& projectPath, const std::string& srcLang,
                                                     const std::string& tgtLang, const std::string& provider,
                                                     const std::string& translationSource,
                                                     const std::vector<TranslateOverride>& overrides) {
  {
    bool mock;
    {
      std::lock_guard lock(mu_);
      mock = mockEnabled_;
    }
    auto local = GetLocalService();
    // Mock mode needs a local service to hand over to; without one the remote path below is taken.
    if (mock && local) return local->Translate(projectPath, srcLang, tgtLang, provider, translationSource, overrides);
  }
  setProgress(0, "processing", "开始翻译...");
  log("INFO", "[Translate] START (remote)",
      json{{"projectPath", projectPath}, {"srcLang", srcLang}, {"tgtLang", tgtLang}, {"provider", provider}});
  Project project;
  try {
    project = readProjectFile(projectPath);
  } catch (const std::exception& e) {
    throw wrap("failed to load project for translate", e);
  }
  // This check and the next come before the record is made, so a project with nothing to translate
  // leaves no task entry.
  if (project.subtitles.empty()) throw Error("project has no transcription segments to translate");
  if (!GetFileClient()) throw Error("remote translate requires an authenticated file client");
  auto record = newRecord(GetTaskManager(), "translate",
                          json{{"src_lang", srcLang}, {"tgt_lang", tgtLang}, {"provider", provider}});
  // Keyed by resolved path, so lines that share an audio file upload it once. If two lines both
  // point to a.wav, there is one upload and both payloads carry its id and key.
  std::map<std::string, FileUploadResult> uploaded;
  for (const SubtitleItem& s : project.subtitles) {
    if (s.originAudioPath.empty()) continue;
    const std::string path = resolveProjectPath(projectPath, s.originAudioPath);
    // A line whose audio file is missing is not an error. It gets no entry here and is sent later
    // with the values of an empty upload result.
    if (!fileExists(path) || uploaded.count(path)) continue;
    try {
      uploaded[path] = uploadInput(path, "input", record);
    } catch (const std::exception& e) {
      throw wrap("failed to upload original audio", e);
    }
  }
  std::string vocalKey;
  const std::string vocal = findVocalFile(projectPath);
  if (!vocal.empty()) {
    try {
      // Uploaded through the client directly, so unlike the audio of the lines this file is not
      // listed on the record. The same holds for transcript.json below.
      vocalKey = GetFileClient()->UploadFile(vocal, "vocal", "").fileKey;
    } catch (const std::exception& e) {
      throw wrap("failed to upload vocal audio", e);
    }
  }
  // Covers both cases: no vocal file in the project folder, and an upload that returned an empty
  // key.
  if (vocalKey.empty()) throw Error("vocal audio file is required for remote translation");
  // Transcribe downloads the transcript to this same path, so a remote transcription normally
  // comes first.
  const fs::path transcript = fs::path(projectPath) / "transcript.json";
  if (!fileExists(transcript)) throw Error("transcript.json is required for remote translation");
  std::string transcriptKey;
  try {
    transcriptKey = GetFileClient()->UploadFile(transcript, "transcript_json", "").fileKey;
  } catch (const std::exception& e) {
    throw wrap("failed to upload transcript.json", e);
  }
  // Unlike the vocals and the transcript, these files may be absent; their keys are then sent
  // empty.
  const ProjectContextFileKeys ctx = uploadProjectContextFiles(projectPath, record);
  json segments = json::array();
  double estimate = 0;
  for (const SubtitleItem& s : project.subtitles) {
    const std::string path = s.originAudioPath.empty() ? "" : resolveProjectPath(projectPath, s.originAudioPath);
    // A line without audio looks up the empty path, which is never in the map because fileExists
    // rejects it above.
    auto it = uploaded.find(path);
    // Must be declared before the reference that may bind to it and live as long, that is, until
    // the payload has been built.
    const FileUploadResult none;
    const FileUploadResult& up = it == uploaded.end() ? none : it->second;
    segments.push_back(toPlain(buildRemoteSegmentPayload(up.fileId, up.fileKey, s)));
    // The estimate is the summed length of the lines that are not background. Lines at 0 to 2.5
    // and 3 to 5 give 4.5, and a background line from 5 to 9 adds nothing.
    if (!s.isBgm) estimate += s.endTime - s.startTime;
  }
  json overrideList = json::array();
  for (const auto& o : overrides) overrideList.push_back(json{{"id", o.ID}, {"text", o.Text}});
  // The project id comes from the service's shared state, not from projectPath. Separation and
  // transcription pass an empty id in this place.
  const std::string projectId = state().projectId;
  CreateTaskResponse created;
  try {
    created = createTask("translate", projectId,
                         json{{"segments", segments},
                              {"src_lang", srcLang},
                              {"tgt_lang", tgtLang},
                              {"provider", provider},
                              {"overrides", overrideList},
                              {"transcript_json_file_key", transcriptKey},
                              {"vocal_file_key", vocalKey},
                              {"project_json_file_key", ctx.projectJSONKey},
                              {"bgm_file_key", ctx.bgmKey},
                              {"video_file_key", ctx.videoKey}},
                         "", estimate);
  } catch (const std::exception& e) {
    failRecord(record, "CREATE_FAILED", e.what());
    throw wrap("failed to create translate task", e);
  }
  log("INFO", "[Translate] Task created: " + created.taskId);
  recordSubmission(GetTaskManager(), record, created.taskId, "translate");
  CLOUD_WAIT(result, created.taskId, record, "translate task failed")
  const json& list = memberOf(result.outputData, "segments");
  if (!list.is_array()) throw Error("invalid segments format in translate result");
  mkdirs(fs::path(projectPath) / "before_wavs");
  std::vector<SubtitleItem> items;
  for (size_t n = 0; n < list.size(); ++n) {
    const json& seg = list[n];
    // Entries that are not objects are dropped, so the returned list can be shorter than the one
    // in the result.
    if (!seg.is_object()) continue;
    SubtitleItem item = lineFromResultSegment(seg);
    // These four paths are read here and not in the shared helper, since Transcribe does not take
    // them over.
    item.audioUrl = textOf(seg, "audio_url");
    item.cloneAudioPath = textOf(seg, "clone_audio_path");
    item.cloneAudioAdjustPath = textOf(seg, "clone_audio_adjust_path");
    item.segAdjustVideoPath = textOf(seg, "seg_adjust_video_path");
    // The volumes are set only from real numbers. Anything else keeps the value the item already
    // has, instead of turning it into 0.
    if (isNumberAt(seg, "vocal_volume")) item.vocalVolume = numberOf(seg, "vocal_volume");
    if (isNumberAt(seg, "bgm_volume")) item.bgmVolume = numberOf(seg, "bgm_volume");
    // Named after the position in the result, not the number of lines kept: the entry at index 3
    // is stored as 0003.wav even if an earlier one was dropped.
    const fs::path before = fs::path(projectPath) / "before_wavs" / fourDigits(n);
    // A successful download switches the line to the local file. Otherwise it keeps the path from
    // the result, and with both messages empty the failure is not logged.
    if (downloadOver(textOf(seg, "ori_audio_file_key"), before, "", "")) item.originAudioPath = before.string();
    // A result id that is no plain file name names no file: its server paths stay.
    if (isPlainFileName(item.id)) {
      if (!textOf(seg, "bgm_file_key").empty()) {
        mkdirs(fs::path(projectPath) / "bgm_audio");
        const fs::path p = fs::path(projectPath) / "bgm_audio" / (item.id + ".wav");
        if (downloadOver(textOf(seg, "bgm_file_key"), p, "", "")) item.bgmPath = p.string();
      }
      if (!textOf(seg, "seg_video_file_key").empty()) {
        mkdirs(fs::path(projectPath) / "seg_video");
        const fs::path p = fs::path(projectPath) / "seg_video" / (item.id + ".mp4");
        if (downloadOver(textOf(seg, "seg_video_file_key"), p, "", "")) item.segVideoPath = p.string();
      }
    }
    items.push_back(std::move(item));
  }
  downloadOver(textOf(result.outputData, "translationJsonFileKey"), fs::path(projectPath) / "translation.json",
               "[Translate] Downloaded translation.json -> ", "");
  // Comes after the downloads because it removes the tracker entry. If the application ends while
  // files are still being fetched, the entry is still there for the next run's recovery.
  completeRecord(record, result.outputData);
  setProgress(100, "completed", "翻译完成");
  return items;
}

// ---- transcription ----

std::vector<SubtitleItem> RemoteAIService::Transcribe(const std::string& projectPath, const std::string& audioPath,
                                                      const std::string& srcLang, const TranscribeOptions& options) {
  std::string provider = options.ASRProvider;
  const auto b = provider.find_first_not_of(" \t\r\n");
  // Trims both ends: for " volcano " the first letter is at 1 and the last at 7, so 7 characters
  // are kept. The test for npos is needed because substr would throw on that start position for a
  // blank name.
  provider = b == std::string::npos ? "" : provider.substr(b, provider.find_last_not_of(" \t\r\n") - b + 1);
  if (provider.empty()) provider = "volcano";
  provider = CanonicalEngineCode(provider, "asr");
  log("INFO", "Starting remote transcription",
      json{{"projectPath", projectPath}, {"audioPath", audioPath}, {"srcLang", srcLang}, {"asrProvider", provider}});
  if (fallbackToLocal("transcribe")) {
    log("INFO", "Using LOCAL AI service for transcribe (configured in localFallbackTypes)");
    // The options are passed on unchanged, so the local service gets the provider as the caller
    // wrote it, not the trimmed and canonical code.
    return GetLocalService()->Transcribe(projectPath, audioPath, srcLang, options);
  }
  bool mock;
  {
    std::lock_guard lock(mu_);
    mock = mockEnabled_;
  }
  if (mock) {
    log("INFO", "Mock mode: returning empty transcription");
    // An empty list is a valid answer here, not a failure, and no record is made for it.
    return {};
  }
  auto record = newRecord(GetTaskManager(), "transcribe",
                          json{{"audio_path", audioPath}, {"src_lang", srcLang}, {"asr_provider", provider}});
  if (record) log("INFO", "Local task created: " + record->id);
  if (!GetFileClient() || !fileExists(audioPath)) {
    failRecord(record, "FILE_NOT_FOUND", "audio file not found");
    throw Error("audio file not found: " + audioPath);
  }
  log("INFO", "Uploading audio file: " + audioPath);
  FileUploadResult audio;
  try {
    audio = uploadInput(audioPath, "input", record);
  } catch (const std::exception& e) {
    failRecord(record, "UPLOAD_FAILED", e.what());
    throw wrap("failed to upload audio file", e);
  }
  // Based on file size, since there are no lines yet whose lengths could be added up as in
  // Translate.
  const double estimate = estimateFromSize(audioPath);
  // Done after the audio upload, so a failure there ends the operation before any optional file is
  // sent.
  const ProjectContextFileKeys ctx = uploadProjectContextFiles(projectPath, record);
  json input{{"audio_file_key", audio.fileKey}, {"src_lang", srcLang},
             {"asr_provider", provider},        {"project_json_file_key", ctx.projectJSONKey},
             {"video_file_key", ctx.videoKey},  {"bgm_file_key", ctx.bgmKey}};
  // Zero or a negative number means the count is not given, and the field is left out of the
  // input.
  if (options.SpeakerNum > 0) input["speaker_num"] = options.SpeakerNum;
  // The areas and the OCR settings travel only with this switch; if it is off, they are ignored
  // even when filled in. With it on, areas is sent even as an empty list, while an empty settings
  // object is left out.
  if (options.UseOCR) {
    input["use_ocr"] = true;
    json areas = json::array();
    for (const auto& a : options.Areas) {
      areas.push_back(json{{"y_min", a.yMin}, {"y_max", a.yMax}, {"x_min", a.xMin}, {"x_max", a.xMax}});
    }
    input["areas"] = areas;
    if (options.OCRConfig.get().is_object() && !options.OCRConfig.get().empty()) {
      input["ocr_config"] = options.OCRConfig.get();
    }
  }
  CreateTaskResponse created;
  try {
    created = createTask("transcribe", "", input, "", estimate);
  } catch (const std::exception& e) {
    failRecord(record, "CREATE_FAILED", e.what());
    throw wrap("failed to create transcribe task", e);
  }
  log("INFO", "Transcribe task created: " + created.taskId);
  recordSubmission(GetTaskManager(), record, created.taskId, "transcribe");
  CLOUD_WAIT(result, created.taskId, record, "transcribe task failed")
  const json& list = memberOf(result.outputData, "segments");
  if (!list.is_array()) throw Error("invalid segments format in transcribe result");
  mkdirs(fs::path(projectPath) / "before_wavs");
  std::vector<SubtitleItem> items;
  for (size_t n = 0; n < list.size(); ++n) {
    const json& seg = list[n];
    if (!seg.is_object()) continue;
    SubtitleItem item = lineFromResultSegment(seg);
    const std::string oriKey = textOf(seg, "ori_audio_file_key");
    if (!oriKey.empty() && GetFileClient()) {
      // Uses the position in the result as Translate does, so both operations write to the same
      // file names in before_wavs.
      const fs::path before = fs::path(projectPath) / "before_wavs" / fourDigits(n);
      try {
        GetFileClient()->DownloadFile(oriKey, before);
        item.originAudioPath = before.string();
        log("INFO", "Downloaded ori_audio: " + item.originAudioPath);
      } catch (const std::exception& e) {
        // The segment is named in the log and keeps the path from the result; the remaining
        // segments are still processed.
        log("WARN", "Failed to download ori_audio for segment " + item.id + ": " + e.what());
      }
    }
    // The id becomes part of the path below, so an id with a folder part such as "../x" must not
    // get that far. Such a line is still returned, with the paths the result gave it.
    if (isPlainFileName(item.id)) {
      if (!textOf(seg, "bgm_file_key").empty()) {
        mkdirs(fs::path(projectPath) / "bgm_audio");
        const fs::path p = fs::path(projectPath) / "bgm_audio" / (item.id + ".wav");
        if (downloadOver(textOf(seg, "bgm_file_key"), p, "", "")) item.bgmPath = p.string();
      }
      if (!textOf(seg, "seg_video_file_key").empty()) {
        mkdirs(fs::path(projectPath) / "seg_video");
        const fs::path p = fs::path(projectPath) / "seg_video" / (item.id + ".mp4");
        if (downloadOver(textOf(seg, "seg_video_file_key"), p, "", "")) item.segVideoPath = p.string();
      }
    }
    items.push_back(std::move(item));
  }
  // Saved under the name that Translate requires. A failure is only logged, because the lines
  // returned here come from the result itself and not from this file.
  downloadOver(textOf(result.outputData, "transcriptJsonFileKey"), fs::path(projectPath) / "transcript.json",
               "[Transcribe] Downloaded transcript.json -> ", "[Transcribe] Failed to download transcript.json: ");
  // Optional: if the result holds no such key, downloadOver returns at once without a warning.
  downloadOver(textOf(result.outputData, "translationJsonFileKey"), fs::path(projectPath) / "translation.json",
               "[Transcribe] Downloaded translation.json -> ", "[Transcribe] Failed to download translation.json: ");
  completeRecord(record, result.outputData);
  return items;
}

}  // namespace tarvio
