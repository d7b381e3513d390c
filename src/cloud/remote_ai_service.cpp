// The remote client's construction, its task protocol (create, status, result, the wait), the
// registration of cloud tasks, the shared helpers and the recovery helpers.
#include "cloud/remote_ai_service.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "ai/local_ai_service.h"
#include "cloud/cloud_json.h"
#include "cloud/cloud_names.h"
#include "cloud/cloud_task_tracker.h"
#include "config/config_manager.h"
#include "config/daily_file_writer.h"
#include "config/poll_failure_log.h"
#include "dubbing/dubbing_timeline.h"
#include "platform/file_writer.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/quote.h"

namespace tarvio {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Used when the options give a timeout of 0; any other value is passed on unchanged.
constexpr std::chrono::seconds kClientTimeout{300};
// Replaces a configured poll interval of zero or less in the wait loop.
constexpr std::chrono::seconds kDefaultPoll{3};

// Does not return, so callers need no return after it. The JSON type name goes into the text, so
// an array reply gives "json: cannot unmarshal array into envelope".
[[noreturn]] void typeError(const ordered_json& v, const char* into) {
  throw Error(std::string("json: cannot unmarshal ") + v.type_name() + " into " + into);
}

// The envelope's data member; the task calls do not consult success.
ordered_json envelopeData(std::string_view body) {
  // A body that is the JSON literal null, an envelope without data and a data member of null all
  // come out as null. The reply decoders turn that into a default-constructed response instead of
  // an error.
  ordered_json j = jsonio::parse(body);
  if (j.is_null()) return ordered_json();
  if (!j.is_object()) typeError(j, "envelope");
  bool success = false;
  cloudjson::readBool(j, "success", success);
  auto it = j.find("data");
  return it == j.end() ? ordered_json() : *it;
}

// Go's time.Duration text for whole milliseconds: 30m0s, 1h0m0s, 3s, 1.5s, 250ms, 0s.
std::string goDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  // Splits by division and remainder: 90500 ms gives h=0, m=1, s=30, frac=500, which ends as
  // 1m30.5s.
  const long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    char buf[8];
    // Three padded digits keep the place value: frac=50 becomes .050 and then .05. frac is not 0
    // here, so the trimming loop below stops at a non-zero digit.
    std::snprintf(buf, sizeof buf, ".%03lld", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    sec += f;
  }
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Minutes are written whenever hours are, even at 0, so 3605000 ms reads 1h0m5s and not 1h5s.
  if (h || m) out += std::to_string(m) + "m";
  return out + sec + "s";
}

// Null data is printed as "map[]", so a log line without data still ends in a data part.
std::string dataText(const json& data) { return data.is_null() ? "map[]" : jsonio::encode(data); }

}  // namespace

// ---- records ----

ordered_json toJson(const CreateTaskRequest& r) {
  // The ordered type keeps the members in the order they are set here; the plain json type would
  // sort them by key.
  ordered_json j;
  j["type"] = r.type;
  if (!r.projectId.empty()) j["projectId"] = r.projectId;
  // The backend gets an object here even when the caller passed no input: null becomes {}.
  j["inputData"] = r.inputData.is_null() ? json::object() : r.inputData;
  if (!r.modelType.empty()) j["modelType"] = r.modelType;
  if (r.estimatedDurationSec != 0) j["estimatedDurationSec"] = r.estimatedDurationSec;
  return j;
}

ordered_json toJson(const TaskRecoveryResult& r) {
  ordered_json j;
  j["localTaskId"] = r.localTaskId;
  if (!r.remoteTaskId.empty()) j["remoteTaskId"] = r.remoteTaskId;
  j["taskType"] = r.taskType;
  // The error member is left out of the JSON on purpose; after a failed synchronisation the
  // message carries the same text behind a prefix.
  j["status"] = r.status;
  j["message"] = r.message;
  if (r.progress != 0) j["progress"] = r.progress;
  return j;
}

// Accepts 2.5, "2.5", null, "" and "null", the last three giving 0. Booleans, arrays and objects
// throw, as does text that is not wholly a number.
double parseFlexFloat64(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_null()) return 0;
  if (!value.is_string()) {
    throw Error(std::string("json: cannot unmarshal ") + value.type_name() + " into Go value of type string");
  }
  const std::string text = value.get<std::string>();
  if (text.empty() || text == "null") return 0;
  // strtod sets errno on a range error but does not clear it on success, so a value left from an
  // earlier call has to be wiped first.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // strtod takes more than plain decimal text. These two flags filter out its hexadecimal form,
  // such as 0x10, and letter forms outside the listed spellings of infinity and NaN, such as
  // nan(1).
  const bool hex = text.find_first_of("xX") != std::string::npos;
  const bool words = text.find_first_of("iInN") != std::string::npos && text != "Inf" && text != "+Inf" &&
                     text != "-Inf" && text != "NaN" && text != "inf" && text != "+inf" && text != "-inf" &&
                     text != "nan" && text != "Infinity" && text != "+Infinity" && text != "-Infinity" &&
                     text != "infinity";
  // The end check catches trailing text: for "12abc" strtod stops after 12, short of the end. The
  // isspace check is needed as well, since strtod skips leading blanks and " 5" would otherwise
  // pass. text is not empty here, so text[0] exists.
  if (end != text.c_str() + text.size() || hex || words || std::isspace(static_cast<unsigned char>(text[0]))) {
    throw Error("FlexFloat64: cannot parse " + quoteGo(text) + " as float64: strconv.ParseFloat: parsing " +
                quoteGo(text) + ": invalid syntax");
  }
  // ERANGE is also possible for values too small to represent. Those go through as the tiny or
  // zero result, while "1e999" becomes infinite and is refused. A literal "Inf" does not set
  // ERANGE and is returned.
  if (errno == ERANGE && std::isinf(d)) {
    throw Error("FlexFloat64: cannot parse " + quoteGo(text) + " as float64: strconv.ParseFloat: parsing " +
                quoteGo(text) + ": value out of range");
  }
  return d;
}

CreateTaskResponse parseCreateTaskReply(std::string_view body) {
  const ordered_json d = envelopeData(body);
  CreateTaskResponse r;
  // Null data leaves taskId empty, which createTask turns into an error.
  if (d.is_null()) return r;
  if (!d.is_object()) typeError(d, "CreateTaskResponse");
  cloudjson::readText(d, "taskId", r.taskId);
  cloudjson::readText(d, "type", r.type);
  cloudjson::readText(d, "status", r.status);
  cloudjson::readNumber(d, "estimatedCredits", r.estimatedCredits);
  cloudjson::readInt64(d, "priority", r.priority);
  cloudjson::readText(d, "createdAt", r.createdAt);
  return r;
}

TaskStatusResponse parseTaskStatusReply(std::string_view body) {
  const ordered_json d = envelopeData(body);
  TaskStatusResponse r;
  // Null data yields an empty status and progress 0. The wait loop takes that as neither failed
  // nor completed and keeps polling.
  if (d.is_null()) return r;
  if (!d.is_object()) typeError(d, "TaskStatusResponse");
  cloudjson::readText(d, "id", r.id);
  cloudjson::readText(d, "status", r.status);
  cloudjson::readInt(d, "progress", r.progress);
  cloudjson::readText(d, "progressMsg", r.progressMsg);
  cloudjson::readText(d, "errorCode", r.errorCode);
  cloudjson::readText(d, "errorMessage", r.errorMessage);
  return r;
}

TaskResultResponse parseTaskResultReply(std::string_view body) {
  const ordered_json d = envelopeData(body);
  TaskResultResponse r;
  if (d.is_null()) return r;
  if (!d.is_object()) typeError(d, "TaskResultResponse");
  cloudjson::readText(d, "taskId", r.taskId);
  cloudjson::readText(d, "type", r.type);
  json out;
  cloudjson::readAny(d, "outputData", out);
  // Null or absent outputData is accepted and stays null, so readers must test for an object
  // before they iterate. Other non-object values are an error.
  if (!out.is_null() && !out.is_object()) typeError(d["outputData"], "field outputData");
  r.outputData = std::move(out);
  auto cost = d.find("creditsCost");
  // The cost may arrive as a number or as text: both 1.5 and "1.5" give 1.5. An absent member
  // leaves the default 0.
  if (cost != d.end()) r.creditsCost = parseFlexFloat64(json(*cost));
  cloudjson::readText(d, "completedAt", r.completedAt);
  return r;
}

// Looks for the most specific text: the nested error's message, with its code if there is one,
// then the top-level message, then the raw body. Status 402 with error code "LOW" and message "no
// credits" gives "HTTP 402 [LOW]: no credits". A code without a message is not used.
std::string formatRemoteAPIError(int status, std::string_view body) {
  const std::string prefix = "HTTP " + std::to_string(status) + ": ";
  try {
    const ordered_json j = jsonio::parse(body);
    if (j.is_object()) {
      std::string code, message, top;
      auto err = j.find("error");
      if (err != j.end() && !err->is_null()) {
        // This throw stays inside the function: the handler below swallows it and the raw body is
        // returned, as for a body that is not JSON.
        if (!err->is_object()) throw Error("error is not an object");
        cloudjson::readText(*err, "code", code);
        cloudjson::readText(*err, "message", message);
      }
      cloudjson::readText(j, "message", top);
      if (!message.empty()) {
        if (!code.empty()) return "HTTP " + std::to_string(status) + " [" + code + "]: " + message;
        return prefix + message;
      }
      if (!top.empty()) return prefix + top;
    } else if (!j.is_null()) {
      throw Error("not an object");
    }
  } catch (const std::exception&) {
    // Not the error form: the body as it came.
  }
  return prefix + std::string(body);
}

SubtitleItem lineFromSegment(const json& segment) {
  using namespace cloudjson;
  SubtitleItem item;
  item.style = defaultSubtitleStyle();
  item.id = textOf(segment, "id");
  item.startTime = numberOf(segment, "start");
  item.endTime = numberOf(segment, "end");
  item.textOriginal = textOf(segment, "text");
  item.textTranslated = textOf(segment, "translation");
  item.speakerId = textOf(segment, "speaker");
  item.speakerName = textOf(segment, "speaker_name");
  // Lines without a speaker name show the speaker's id, so the name is empty only if both are.
  if (item.speakerName.empty()) item.speakerName = item.speakerId;
  return item;
}

void applyDurationFieldsFromMap(SubtitleItem& item, const json& segment) {
  // The type test comes before the read, so a duration sent as text is ignored rather than
  // converted. Zero counts as not known and leaves the value the item already has.
  auto take = [&segment](const char* key, double& field) {
    const json& v = cloudjson::memberOf(segment, key);
    if (v.is_number() && v.get<double>() > 0) field = v.get<double>();
  };
  take("ori_audio_duration", item.originAudioDuration);
  take("clone_audio_duration", item.cloneAudioDuration);
  take("clone_audio_adjust_duration", item.cloneAudioAdjustDuration);
  take("seg_video_duration", item.segVideoDuration);
  take("seg_adjust_video_duration", item.segAdjustVideoDuration);
  take("bgm_duration", item.bgmDuration);
  take("bgm_adjusted_duration", item.bgmAdjustedDuration);
}

ApiCloneSegment remoteSegmentToApiClone(const json& seg) {
  using namespace cloudjson;
  ApiCloneSegment s;
  s.id = textOf(seg, "id");
  s.text = textOf(seg, "text");
  s.speaker = textOf(seg, "speaker");
  s.speakerName = textOf(seg, "speaker_name");
  s.translation = textOf(seg, "translation");
  s.translationStyle = textOf(seg, "translation_style");
  s.start = numberOf(seg, "start");
  s.end = numberOf(seg, "end");
  s.oriAudioDuration = numberOf(seg, "ori_audio_duration");
  s.cloneAudioDuration = numberOf(seg, "clone_audio_duration");
  s.cloneAudioAdjustDuration = numberOf(seg, "clone_audio_adjust_duration");
  s.segVideoDuration = numberOf(seg, "seg_video_duration");
  s.segAdjustVideoDuration = numberOf(seg, "seg_adjust_video_duration");
  s.bgmDuration = numberOf(seg, "bgm_duration");
  s.bgmAdjustedDuration = numberOf(seg, "bgm_adjusted_duration");
  s.isBgm = boolOf(seg, "is_bgm");
  s.enableFineDubbing = boolOf(seg, "enable_fine_dubbing");
  // Set only from an object; with anything else the field keeps its default, so a reply's null or
  // text does not reach the local server's form.
  if (isObjectAt(seg, "duration_fit")) s.durationFit = FreeJson(memberOf(seg, "duration_fit"));
  if (isObjectAt(seg, "duration_policy")) s.durationPolicy = FreeJson(memberOf(seg, "duration_policy"));
  return s;
}

std::string resolveProjectPath(const std::string& projectPath, const std::string& path) {
  // Handled first because joining an empty path would yield the project folder itself, and callers
  // could no longer tell that no file was given.
  if (path.empty()) return path;
  if (fs::path(path).is_absolute()) return path;
  return (fs::path(projectPath) / path).string();
}

std::vector<DHTranscribeSeg> parseDHTranscribeSegments(const json& result) {
  std::vector<DHTranscribeSeg> out;
  const json& segs = cloudjson::memberOf(result, "segments");
  // A result without a segments array counts as no segments, not as an error. The caller gets an
  // empty list.
  if (!segs.is_array()) return out;
  for (const auto& s : segs) {
    // Entries that are not objects are skipped, so positions in the output may not match those in
    // the reply.
    if (!s.is_object()) continue;
    DHTranscribeSeg d;
    d.Start = cloudjson::numberOf(s, "start");
    d.End = cloudjson::numberOf(s, "end");
    d.Text = cloudjson::textOf(s, "text");
    out.push_back(std::move(d));
  }
  return out;
}

// Every key is written, also for empty text and zero durations, unlike the task request, which
// leaves such members out. The original audio is named by its uploaded file's id and key, while
// the clone, video and background files go as the item's own path text.
ordered_json buildRemoteSegmentPayload(const std::string& fileId, const std::string& fileKey, const SubtitleItem& s) {
  ordered_json j;
  j["id"] = s.id;
  j["start"] = s.startTime;
  j["end"] = s.endTime;
  j["text"] = s.textOriginal;
  j["speaker"] = s.speakerId;
  j["speaker_name"] = s.speakerName;
  j["translation"] = s.textTranslated;
  j["ori_audio_file_id"] = fileId;
  j["ori_audio_file_key"] = fileKey;
  j["ori_audio_duration"] = s.originAudioDuration;
  j["clone_audio_path"] = s.cloneAudioPath;
  j["clone_audio_duration"] = s.cloneAudioDuration;
  j["clone_audio_adjust_path"] = s.cloneAudioAdjustPath;
  j["clone_audio_adjust_duration"] = s.cloneAudioAdjustDuration;
  j["seg_video_path"] = s.segVideoPath;
  j["seg_video_duration"] = s.segVideoDuration;
  j["seg_adjust_video_path"] = s.segAdjustVideoPath;
  j["seg_adjust_video_duration"] = s.segAdjustVideoDuration;
  j["is_bgm"] = s.isBgm;
  j["bgm_path"] = s.bgmPath;
  j["bgm_adjust_path"] = s.bgmAdjustPath;
  j["bgm_duration"] = s.bgmDuration;
  j["bgm_adjusted_duration"] = s.bgmAdjustedDuration;
  j["translation_style"] = s.translationStyle;
  // Sent as null when the item has no object here, so the key itself stays present.
  j["duration_fit"] = s.durationFit.get().is_object() ? toOrderedJson(s.durationFit.get()) : ordered_json();
  j["duration_policy"] = s.durationPolicy.get().is_object() ? toOrderedJson(s.durationPolicy.get()) : ordered_json();
  j["enable_fine_dubbing"] = s.enableFineDubbing;
  return j;
}

// ---- construction and context ----

RemoteAIService::RemoteAIService(std::string baseURL, std::string token,
                                 const std::optional<APIEncryptionConfig>& encryption, CloudClientOptions options)
    : BaseURL(std::move(baseURL)),
      token_(std::move(token)),
      encryption_(encryption),
      options_(options),
      client_(NewBackendHTTPClient(
          BaseURL, options.timeout.count() ? options.timeout : std::chrono::milliseconds(kClientTimeout),
          encryption.value_or(APIEncryptionConfig{}), options.transport)) {
  // The daily file and the line logger on top of it are created together; Close takes both away
  // together.
  logFile_ = NewDailyFileWriter(options_.logDir, "remote_ai_service", 7);
  logger_ = std::make_shared<LineLogger>(logFile_, "[REMOTE_AI] ");
}

// Members are destroyed in reverse order of declaration. taskManager_ therefore ends while onLog_
// and mu_, which its progress callback uses, still exist. Keep those two declared above it.
RemoteAIService::~RemoteAIService() = default;

std::shared_ptr<RemoteAIService> NewRemoteAIService(const std::string& baseURL, const std::string& token,
                                                    const std::optional<APIEncryptionConfig>& encryption,
                                                    CloudClientOptions options) {
  return std::make_shared<RemoteAIService>(baseURL, token, encryption, std::move(options));
}

// Works in two locked steps: it copies what the new clients need, builds them without the lock,
// then publishes them together with the configured timings. Until it has run, GetFileClient and
// GetLocalService return null and fallbackToLocal is false.
void RemoteAIService::InitDependencies(std::shared_ptr<ConfigManager> configManager,
                                       const std::string& localAIServiceURL) {
  std::string token;
  LogCallback onLog;
  {
    std::lock_guard lock(mu_);
    configMgr_ = configManager;
    token = token_;
    onLog = onLog_;
  }
  auto files = NewFileClient(BaseURL, token, encryption_, options_);
  auto local = NewLocalAIServiceWithLogDir(localAIServiceURL, options_.logDir);
  // The local service receives the callback held at this moment. SetLogCallback changes only this
  // object's own one, so it has to be called before this method for local log lines to reach the
  // callback.
  local->SetLogCallback(onLog);
  std::lock_guard lock(mu_);
  fileClient_ = files;
  localService_ = local;
  // Without a configuration manager the mock flag and the timings keep their current values, by
  // default a 3 second interval and a 30 minute limit.
  if (configMgr_) {
    // Runs with mu_ held, and std::mutex is not recursive: nothing reached from GetConfig may call
    // back into this service.
    const AppConfig config = configMgr_->GetConfig();
    mockEnabled_ = config.RemoteConfig.MockEnabled;
    pollInterval_ = std::chrono::seconds(config.RemoteConfig.PollIntervalSec);
    // Minutes widen to milliseconds without loss: 30 becomes 1800000. A value of 0 makes the wait
    // give up at once with "task timeout after 0s".
    maxPollTime_ = std::chrono::minutes(config.RemoteConfig.TaskTimeoutMin);
  }
}

void RemoteAIService::SetCloudTracker(std::shared_ptr<CloudTaskTracker> tracker) {
  std::lock_guard lock(mu_);
  cloudTracker_ = std::move(tracker);
}

void RemoteAIService::SetLogCallback(LogCallback callback) {
  std::lock_guard lock(mu_);
  onLog_ = std::move(callback);
}

void RemoteAIService::SetToken(const std::string& token) {
  std::shared_ptr<FileClient> files;
  {
    std::lock_guard lock(mu_);
    token_ = token;
    // The token is kept in two places, here for the task calls and in the file client for
    // transfers, so both are updated. The file client is called after the lock is released.
    files = fileClient_;
  }
  if (files) files->SetToken(token);
}

std::string RemoteAIService::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::shared_ptr<TaskManager> RemoteAIService::GetTaskManager() const {
  std::lock_guard lock(mu_);
  return taskManager_;
}

std::shared_ptr<FileClient> RemoteAIService::GetFileClient() const {
  std::lock_guard lock(mu_);
  return fileClient_;
}

std::shared_ptr<LocalAIService> RemoteAIService::GetLocalService() const {
  std::lock_guard lock(mu_);
  return localService_;
}

// Switches to another project by building a new task manager for its folder and swapping it in
// together with the id and path, so a reader under the lock sees all three change at once.
void RemoteAIService::SetProjectContext(const std::string& projectId, const std::string& projectPath) {
  auto manager = std::make_shared<TaskManager>(projectPath);
  // The callback holds a plain pointer to this service, so a manager must not report progress
  // after the service is gone.
  manager->SetProgressCallback([this](const std::string& taskId, int progress, const std::string& message) {
    LogCallback cb;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and called outside it, so the callback may itself use the service's
      // methods.
      cb = onLog_;
    }
    if (cb) cb("PROGRESS", message, json{{"taskId", taskId}, {"progress", progress}});
  });
  std::shared_ptr<TaskManager> previous;
  {
    std::lock_guard lock(mu_);
    currentProjectID_ = projectId;
    currentProjectPath_ = projectPath;
    previous = std::exchange(taskManager_, std::move(manager));
  }
  // The old manager goes here, outside the lock: its end waits for its progress worker, whose
  // callback takes this lock.
  previous.reset();
}

void RemoteAIService::SetProjectPath(const std::string& projectPath) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = currentProjectID_;
  }
  // Keeps the project id but still replaces the task manager, even when the path is the same as
  // before.
  SetProjectContext(id, projectPath);
}

void RemoteAIService::Close() {
  std::shared_ptr<FileClient> files;
  std::shared_ptr<LocalAIService> local;
  std::shared_ptr<DailyFileWriter> own;
  {
    std::lock_guard lock(mu_);
    files = fileClient_;
    local = localService_;
    // Taking the pointer out means a second Close does not close the log file again. Later log
    // calls still reach the callback but write no file.
    own = std::exchange(logFile_, nullptr);
    logger_.reset();
  }
  if (files) files->Close();
  // A failure of the local service must not keep the log file open, so the error is held back
  // until both closes were tried. If both fail, the first error is the one thrown.
  std::exception_ptr first;
  if (local) {
    try {
      local->Close();
    } catch (...) {
      first = std::current_exception();
    }
  }
  if (own) {
    try {
      own->Close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void RemoteAIService::SetStopToken(std::stop_token token) {
  std::lock_guard lock(mu_);
  // A wait copies the token when it starts, so a token set here affects later waits and not one
  // already running.
  stop_ = std::move(token);
}

void RemoteAIService::SetPollTimings(std::chrono::milliseconds pollInterval, std::chrono::milliseconds maxPollTime) {
  std::lock_guard lock(mu_);
  // Like the stop token, these are read once at the start of a wait.
  pollInterval_ = pollInterval;
  maxPollTime_ = maxPollTime;
}

void RemoteAIService::SetMockEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  mockEnabled_ = enabled;
}

RemoteAIService::Snapshot RemoteAIService::state() const {
  std::lock_guard lock(mu_);
  return Snapshot{currentProjectID_, currentProjectPath_, currentProgress_, currentStatus_, currentMessage_};
}

void RemoteAIService::setProgress(double progress, const std::string& status, const std::string& message) {
  // One lock covers all three values, so state() cannot return the progress of one poll with the
  // message of another.
  std::lock_guard lock(mu_);
  currentProgress_ = progress;
  currentStatus_ = status;
  currentMessage_ = message;
}

bool RemoteAIService::stopRequested() const {
  std::lock_guard lock(mu_);
  return stop_.stop_requested();
}

// Takes mu_ itself, so it must not be called while the lock is held; the methods here release it
// first. The callback runs before the file is written, and an exception it throws reaches the
// caller, whereas a failed file write does not.
void RemoteAIService::log(const std::string& level, const std::string& message, const json& data) {
  LogCallback cb;
  std::shared_ptr<LineLogger> logger;
  {
    std::lock_guard lock(mu_);
    cb = onLog_;
    logger = logger_;
  }
  if (cb) cb(level, message, data);
  if (logger) {
    try {
      logger->print("[" + level + "] " + message + " " + dataText(data));
    } catch (const std::exception&) {
      // The service log is best effort.
    }
  }
}

std::string RemoteAIService::authorization() const {
  std::lock_guard lock(mu_);
  return "Bearer " + token_;
}

// Returns the status without judging it. createTask accepts 200 and 201, the status and result
// reads only 200. The token is read afresh for each request, so a SetToken during a long wait
// takes effect at the next poll.
std::pair<int, std::string> RemoteAIService::call(const std::string& method, const std::string& path,
                                                  const std::optional<std::string>& jsonBody) {
  HttpRequest req;
  req.method = method;
  req.url = BaseURL + path;
  req.headers.set("Authorization", authorization());
  if (jsonBody) {
    req.headers.set("Content-Type", "application/json");
    req.body = *jsonBody;
  }
  HttpResponse resp = client_.send(std::move(req));
  std::string body = resp.body.readAll();
  return {resp.status, std::move(body)};
}

bool RemoteAIService::fallbackToLocal(const std::string& taskType) const {
  std::lock_guard lock(mu_);
  // False until InitDependencies has supplied both the configuration and the local service, so the
  // answer true means there is a local service to use. The configuration is asked with mu_ held
  // and must not call back into this object.
  return configMgr_ && localService_ && configMgr_->ShouldUseLocalForType(taskType);
}

// ---- task protocol ----

CreateTaskResponse RemoteAIService::createTask(const std::string& taskType, const std::string& projectId,
                                               json inputData, const std::string& modelType,
                                               double estimatedDurationSec) {
  CreateTaskRequest req{taskType, projectId, std::move(inputData), modelType, estimatedDurationSec};
  const std::string body = jsonio::encode(toJson(req));
  auto [status, reply] = call("POST", "/tasks", body);
  if (status != 201 && status != 200) throw Error(formatRemoteAPIError(status, reply));
  CreateTaskResponse created = parseCreateTaskReply(reply);
  // Polling an empty id would wait out the whole time limit on a task that does not exist.
  if (created.taskId.empty()) throw Error("create task reply carries no taskId");
  return created;
}

TaskStatusResponse RemoteAIService::getTaskStatus(const std::string& remoteTaskId) {
  auto [status, reply] = call("GET", "/tasks/" + remoteTaskId + "/status", std::nullopt);
  // The body goes into the error as it came, unlike in createTask, which extracts the backend's
  // message. During a wait this text is what the poll failure log receives.
  if (status != 200) throw Error("HTTP " + std::to_string(status) + ": " + reply);
  return parseTaskStatusReply(reply);
}

TaskResultResponse RemoteAIService::getTaskResult(const std::string& remoteTaskId) {
  auto [status, reply] = call("GET", "/tasks/" + remoteTaskId + "/result", std::nullopt);
  if (status != 200) throw Error("HTTP " + std::to_string(status) + ": " + reply);
  // Only the size is logged here, and further down the key names, so result contents stay out of
  // the log.
  log("INFO", "[Task] result received id=" + remoteTaskId + " status=" + std::to_string(status) +
                  " bytes=" + std::to_string(reply.size()));
  TaskResultResponse result;
  try {
    result = parseTaskResultReply(reply);
  } catch (const std::exception& e) {
    log("ERROR", std::string("[getTaskResult] JSON unmarshal error: ") + e.what());
    // The parse error is logged and passed on; the bare throw keeps its original type.
    throw;
  }
  std::string keys = "[";
  if (result.outputData.is_object()) {
    bool first = true;
    // The plain json type iterates its keys in sorted order, so members url and segments are
    // logged as "[segments url]". Null output gives "[]".
    for (auto it = result.outputData.begin(); it != result.outputData.end(); ++it) {
      keys += (first ? "" : " ") + it.key();
      first = false;
    }
  }
  keys += "]";
  log("INFO",
      "[getTaskResult] Parsed: taskID=" + result.taskId + ", type=" + result.type + ", outputData keys=" + keys);
  return result;
}

// Polls until the backend reports failed or completed, the limit passes or the stop signal comes.
// It mirrors progress into the record but does not close the record: marking it completed or
// failed is left to the caller, as WaitForTask does.
TaskResultResponse RemoteAIService::waitForTaskCompletionWithProgress(const std::string& remoteTaskId,
                                                                      const std::optional<LocalTaskRecord>& record) {
  std::chrono::milliseconds interval, limit;
  std::stop_token stop;
  {
    std::lock_guard lock(mu_);
    interval = pollInterval_;
    limit = maxPollTime_;
    stop = stop_;
  }
  // A zero or negative interval from the configuration would poll the backend without pause.
  if (interval.count() <= 0) interval = kDefaultPoll;
  const Context ctx = Context().withStopToken(stop);
  // Measured on the steady clock, so a change of the system time neither shortens nor extends the
  // limit. The failure log below gets system time instead.
  const auto start = std::chrono::steady_clock::now();
  PollFailureLog pollLog;
  std::string lastStatus;
  // No normal progress equals -1, so the first successful poll is logged even at 0%.
  int lastProgress = -1;
  for (;;) {
    if (stop.stop_requested()) throw Error(ErrCloudWaitStopped);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Checked before a poll, not during the sleep. With a limit of 10 s, an interval of 3 s and
    // quick replies, polls run at about 0, 3, 6 and 9 s, and the error comes at about 12 s.
    if (limit.count() <= 0 || elapsed > limit) throw Error("task timeout after " + goDuration(limit));

    TaskStatusResponse st;
    std::optional<std::string> failure;
    try {
      st = getTaskStatus(remoteTaskId);
    } catch (const std::exception& e) {
      // A failed poll does not end the wait, whatever its cause. It is retried after the interval
      // until the limit is reached, so a short network loss does not lose a running task.
      failure = e.what();
    }
    const std::string line = pollLog.Observe(remoteTaskId, failure, std::chrono::system_clock::now());
    // An empty line means there is nothing to report for this poll, so not every poll adds to the
    // log.
    if (!line.empty()) log(failure ? "WARN" : "INFO", line);
    if (failure) {
      // False means the stop signal came during the sleep, so closing the application does not
      // have to wait out the interval.
      if (!ctx.sleepFor(interval)) throw Error(ErrCloudWaitStopped);
      continue;
    }
    // Logs changes only; without this test a long task would add a line at every poll.
    if (st.status != lastStatus || st.progress != lastProgress) {
      log("INFO",
          "[Task] id=" + remoteTaskId + " status=" + st.status + " progress=" + std::to_string(st.progress) + "%");
      lastStatus = st.status;
      lastProgress = st.progress;
    }
    // The fallback text goes only to the progress state. The callback and the task record receive
    // the backend's message as it is, possibly empty.
    const std::string message =
        st.progressMsg.empty() ? "处理中... " + std::to_string(st.progress) + "%" : st.progressMsg;
    setProgress(st.progress, "processing", message);
    LogCallback cb;
    std::shared_ptr<TaskManager> manager;
    {
      // Fetched anew at each poll, so a callback set during the wait is used from the next round
      // on.
      std::lock_guard lock(mu_);
      cb = onLog_;
      manager = taskManager_;
    }
    if (cb)
      cb("PROGRESS", st.progressMsg, json{{"taskId", remoteTaskId}, {"progress", st.progress}, {"status", st.status}});
    if (record && manager) {
      try {
        manager->UpdateProgress(record->id, st.progress, st.progressMsg,
                                st.status == "queued" ? "submitted" : "processing");
      } catch (const std::exception& e) {
        // The backend task goes on whether or not its local record can be written, so this failure
        // is logged and the wait continues.
        log("DEBUG", std::string("[Task] progress not recorded: ") + e.what());
      }
    }
    // The end states are tested after the progress was published, so the last progress value
    // reaches the callback and the record before the wait ends.
    if (st.status == "failed") throw Error("task failed: " + st.errorCode + " - " + st.errorMessage);
    // An error while fetching the result is not retried like a failed poll; it leaves the loop and
    // ends the wait.
    if (st.status == "completed") return getTaskResult(remoteTaskId);
    if (!ctx.sleepFor(interval)) throw Error(ErrCloudWaitStopped);
  }
}

void RemoteAIService::registerCloudTask(const std::string& localTaskId, const std::string& remoteTaskId,
                                        const std::string& taskType, const json& context) {
  std::shared_ptr<CloudTaskTracker> tracker;
  CloudTaskEntry e;
  {
    std::lock_guard lock(mu_);
    tracker = cloudTracker_;
    // The id and path are read in the same locked step, so an entry cannot combine the id of one
    // project with the folder of another.
    e.projectId = currentProjectID_;
    e.projectPath = currentProjectPath_;
  }
  // Tracking is optional: without a tracker the task still runs but is not listed.
  if (!tracker) return;
  e.localTaskId = localTaskId;
  e.remoteTaskId = remoteTaskId;
  e.taskType = taskType;
  e.status = "submitted";
  // Anything but an object is stored as null, so readers of the entry meet either an object or
  // null.
  e.context = context.is_object() ? context : json();
  tracker->Register(std::move(e));
}

void RemoteAIService::removeCloudTask(const std::string& localTaskId) {
  std::shared_ptr<CloudTaskTracker> tracker;
  {
    std::lock_guard lock(mu_);
    tracker = cloudTracker_;
  }
  if (tracker) tracker->Remove(localTaskId);
}

// Returns the local path, or an empty string if there is no key, no file client or the download
// failed. Callers must test for empty, since a failure is logged and not thrown.
std::string RemoteAIService::downloadResultFileToLocal(const std::string& projectPath, const std::string& fileKey,
                                                       const std::string& subfolder, const std::string& fileName) {
  auto files = GetFileClient();
  if (fileKey.empty() || !files) return "";
  const fs::path dir = fs::path(projectPath) / subfolder;
  std::error_code ec;
  // The error_code form reports through ec, which is not examined; whether the file arrived is
  // decided by the download below.
  makeFolders(dir, ec);
  const fs::path target = dir / fileName;
  try {
    files->DownloadFile(fileKey, target);
  } catch (const std::exception& e) {
    log("WARN", "[Remote] download " + fileName + " failed: " + e.what());
    return "";
  }
  return target.string();
}

// ---- recovery helpers ----

std::vector<TaskRecoveryResult> RemoteAIService::RecoverPendingTasks() {
  auto manager = GetTaskManager();
  if (!manager) throw Error("task manager not initialized, call SetProjectPath first");
  log("INFO", "Starting task recovery");
  std::vector<TaskRecoveryResult> results;
  for (const auto& info : manager->CheckAndRecoverTasks()) {
    TaskRecoveryResult r;
    r.localTaskId = info.task.id;
    r.taskType = info.task.type;
    if (!info.needsSync) {
      r.status = "no_sync_needed";
      r.message = "任务状态正常";
    } else if (!info.task.remoteId.empty()) {
      try {
        TaskSyncResult s = syncTaskStatus(info.task);
        r.status = s.status;
        r.message = s.message;
        r.progress = s.progress;
        // Set only after the synchronisation returned, so a result from the handler below has no
        // remote id.
        r.remoteTaskId = info.task.remoteId;
      } catch (const std::exception& e) {
        r.status = "sync_failed";
        r.message = std::string("同步失败: ") + e.what();
        // Filled only when syncTaskStatus throws. It can also return "sync_failed" itself, when
        // the result cannot be fetched, and then only the message tells why.
        r.error = e.what();
      }
    } else {
      // The record needs attention but holds no remote id, so there is nothing to ask the backend
      // about.
      r.status = "incomplete";
      r.message = info.message;
    }
    results.push_back(std::move(r));
  }
  log("INFO", "Task recovery completed: " + std::to_string(results.size()) + " tasks processed");
  return results;
}

// Asks the backend once, without waiting, and carries the answer into the local record. An
// unreadable status throws; a failure to update the record does not.
TaskSyncResult RemoteAIService::syncTaskStatus(const LocalTaskRecord& record) {
  if (record.remoteId.empty()) throw Error("no remote ID for task " + record.id);
  log("INFO", "Syncing task " + record.id + " (remote: " + record.remoteId + ")");
  TaskStatusResponse st;
  try {
    st = getTaskStatus(record.remoteId);
  } catch (const std::exception& e) {
    throw wrap("failed to get remote status", e);
  }
  auto manager = GetTaskManager();
  TaskSyncResult r;
  r.progress = st.progress;
  // The returned status describes the backend's task and stays valid even if the local record
  // cannot be written, so such errors are only logged.
  auto quietly = [this](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log("DEBUG", std::string("[Sync] record not updated: ") + e.what());
    }
  };
  if (st.status == "failed") {
    r.status = "failed";
    r.message = "任务失败: " + st.errorCode + " - " + st.errorMessage;
    if (manager) quietly([&] { manager->FailTask(record.id, st.errorCode, st.errorMessage); });
  } else if (st.status == "queued") {
    r.status = "queued";
    r.message = "任务在队列中等待处理";
    // The record is set back to progress 0 here, while the returned progress is the one the
    // backend sent.
    if (manager) quietly([&] { manager->UpdateProgress(record.id, 0, "等待处理", "submitted"); });
  } else if (st.status == "pending") {
    r.status = "pending";
    // The local record is left untouched for this status, as for an unknown one.
    r.message = "任务待处理";
  } else if (st.status == "completed") {
    try {
      // Completion is recorded only once the output is in hand. If the fetch fails, the result
      // says "sync_failed" and the record keeps its earlier state.
      TaskResultResponse result = getTaskResult(record.remoteId);
      r.status = "completed";
      r.message = "任务已完成并同步";
      if (manager) quietly([&] { manager->CompleteTask(record.id, result.outputData); });
    } catch (const std::exception& e) {
      r.status = "sync_failed";
      r.message = std::string("获取结果失败: ") + e.what();
    }
  } else if (st.status == "processing") {
    r.status = "processing";
    r.message = "任务处理中: " + std::to_string(st.progress) + "% - " + st.progressMsg;
    if (manager) quietly([&] { manager->UpdateProgress(record.id, st.progress, st.progressMsg, "processing"); });
  } else {
    r.status = "unknown";
    r.message = "未知状态: " + st.status;
  }
  return r;
}

// Reads the local records only; their status is as fresh as the last wait or synchronisation.
std::vector<LocalTaskRecord> RemoteAIService::GetPendingTasksStatus() {
  auto manager = GetTaskManager();
  if (!manager) throw Error("task manager not initialized");
  return manager->GetPendingTasks();
}

// Resumes the wait for a task created earlier, using the remote id on its record, and closes the
// record with the outcome. It throws before any request if the record or its remote id is missing.
TaskResultResponse RemoteAIService::WaitForTask(const std::string& localTaskId) {
  auto manager = GetTaskManager();
  if (!manager) throw Error("task manager not initialized");
  auto record = manager->GetTask(localTaskId);
  if (!record) throw Error("task not found: " + localTaskId);
  if (record->remoteId.empty()) throw Error("task has no remote ID: " + localTaskId);
  try {
    TaskResultResponse result = waitForTaskCompletionWithProgress(record->remoteId, record);
    manager->CompleteTask(localTaskId, result.outputData);
    return result;
  } catch (const std::exception& e) {
    // A stop says nothing about the task, which may still be running on the backend, so the record
    // must not be marked failed. Other errors, a timeout among them, are recorded as WAIT_FAILED.
    if (!isError(e, ErrCloudWaitStopped)) {
      try {
        manager->FailTask(localTaskId, "WAIT_FAILED", e.what());
      } catch (const std::exception&) {
      }
    }
    // The inner handler has ended by now, so this rethrows the wait's own error and not one from
    // FailTask.
    throw;
  }
}

std::map<std::string, std::string> RemoteAIService::DownloadTaskOutputFiles(const std::string& localTaskId,
                                                                            const fs::path& targetFolder) {
  auto manager = GetTaskManager();
  auto files = GetFileClient();
  if (!manager || !files) throw Error("service not fully initialized");
  auto record = manager->GetTask(localTaskId);
  if (!record) throw Error("task not found: " + localTaskId);
  // Tests the local record, not the backend, so WaitForTask or a synchronisation must have marked
  // the task completed first.
  if (record->status != "completed") throw Error("task not completed: " + record->status);
  if (record->remoteId.empty()) throw Error("task has no remote ID");
  std::vector<FileDownloadInfo> list;
  try {
    list = files->GetTaskOutputFiles(record->remoteId);
  } catch (const std::exception& e) {
    throw wrap("failed to get output files", e);
  }
  // A completed task without output files is not an error; the caller gets an empty map.
  if (list.empty()) return {};
  return files->DownloadFiles(list, targetFolder);
}

}  // namespace tarvio
