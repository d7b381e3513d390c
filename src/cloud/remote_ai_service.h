#pragma once
// The cloud implementation of the AI service interface: each processing operation uploads its
// inputs, creates one backend task, polls it until it ends and fetches its result files into the
// project, mirrored in a task record of the project and in the process-wide tracker.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai_service.h"
#include "ai/ai_service_log.h"
#include "backend/backend_encryption.h"
#include "cloud/file_client.h"
#include "cloud/task_manager.h"
#include "dubbing/api_clone_segment.h"
#include "lipsync/digital_human_service.h"
#include "platform/http_client.h"

namespace tarvio {

class CloudTaskTracker;
class ConfigManager;
class DailyFileWriter;
class LineLogger;
class LocalAIService;

struct CreateTaskRequest {
  std::string type;
  std::string projectId;            // left out when empty
  nlohmann::json inputData;         // object
  std::string modelType;            // left out when empty
  double estimatedDurationSec = 0;  // left out when 0
};

struct CreateTaskResponse {
  std::string taskId;
  std::string type;
  std::string status;
  double estimatedCredits = 0;
  std::int64_t priority = 0;
  std::string createdAt;
};

struct TaskStatusResponse {
  std::string id;
  std::string status;
  int progress = 0;
  std::string progressMsg;
  std::string errorCode;
  std::string errorMessage;
};

struct TaskResultResponse {
  std::string taskId;
  std::string type;
  nlohmann::json outputData;  // object (null when absent)
  double creditsCost = 0;
  std::string completedAt;
};

struct TaskRecoveryResult {
  std::string localTaskId;
  std::string remoteTaskId;  // left out when empty
  std::string taskType;
  std::string status;
  std::string message;
  int progress = 0;   // left out when 0
  std::string error;  // the failed synchronisation's error; never serialised
};

struct TaskSyncResult {
  std::string status;
  std::string message;
  int progress = 0;
};

nlohmann::ordered_json toJson(const CreateTaskRequest& r);
nlohmann::ordered_json toJson(const TaskRecoveryResult& r);

// Reply decoders of the task API (the envelope's data); throw tarvio::Error on malformed text.
CreateTaskResponse parseCreateTaskReply(std::string_view body);
TaskStatusResponse parseTaskStatusReply(std::string_view body);
TaskResultResponse parseTaskResultReply(std::string_view body);

// A number that the backend may send as a number, a text or null.
double parseFlexFloat64(const nlohmann::json& value);
// "HTTP %d [%s]: %s", "HTTP %d: %s" with the reply's error, or the whole body.
std::string formatRemoteAPIError(int status, std::string_view body);
// Each positive duration of the segment object replaces the item's.
void applyDurationFieldsFromMap(SubtitleItem& item, const nlohmann::json& segment);
// The line every result segment names: the default style, its id, times, texts and speaker (the
// speaker's name, else its id). Each operation reads its own further fields.
SubtitleItem lineFromSegment(const nlohmann::json& segment);
// The local AI server's segment form of a result segment object.
ApiCloneSegment remoteSegmentToApiClone(const nlohmann::json& segment);
// An absolute path stays, a relative one is joined to the project folder, empty stays empty.
std::string resolveProjectPath(const std::string& projectPath, const std::string& path);
// The transcription result's segments: objects only, start, end and text.
std::vector<DHTranscribeSeg> parseDHTranscribeSegments(const nlohmann::json& result);
// The 27-key segment payload the backend takes.
nlohmann::ordered_json buildRemoteSegmentPayload(const std::string& fileId, const std::string& fileKey,
                                                 const SubtitleItem& segment);

class RemoteAIService : public IRemoteAIService {
 public:
  RemoteAIService(std::string baseURL, std::string token, const std::optional<APIEncryptionConfig>& encryption,
                  CloudClientOptions options = {});
  ~RemoteAIService() override;

  const std::string BaseURL;

  // ---- construction and context ----
  void InitDependencies(std::shared_ptr<ConfigManager> configManager, const std::string& localAIServiceURL);
  void SetCloudTracker(std::shared_ptr<CloudTaskTracker> tracker);
  void SetLogCallback(LogCallback callback);
  void SetToken(const std::string& token) override;
  std::string Token() const;
  std::shared_ptr<TaskManager> GetTaskManager() const;
  std::shared_ptr<FileClient> GetFileClient() const;
  std::shared_ptr<LocalAIService> GetLocalService() const;
  void SetProjectContext(const std::string& projectId, const std::string& projectPath);
  void SetProjectPath(const std::string& projectPath);
  void Close();
  // The application's stop signal: a wait ends on it (the tracker entry stays for the recovery).
  void SetStopToken(std::stop_token token);
  // Timings as the configuration gives them (tests shorten them).
  void SetPollTimings(std::chrono::milliseconds pollInterval, std::chrono::milliseconds maxPollTime);
  void SetMockEnabled(bool enabled);

  // ---- IAIService ----
  std::vector<SubtitleItem> CloneAll(const CloneAllRequest& req) override;
  SubtitleItem CloneOne(const CloneOneRequest& req) override;
  AIServiceConfig GetAIServiceConfig() override;
  std::vector<Language> GetLanguages() override;
  std::vector<Model> GetModels(const std::string& targetLang) override;
  ProgressResponse GetProgress(const std::string& stepType) override;
  std::vector<Speaker> GetSpeakers(const std::string& text) override;
  SubtitleProcessResult RecognizeSubtitles(const SubtitleProcessRequest& req) override;
  SubtitleProcessResult RemoveSubtitles(const SubtitleProcessRequest& req) override;
  SourceSeparationResponse SeparateAudio(const std::string& projectPath, const std::string& videoPath,
                                         const std::string& separationEngine) override;
  void SetAIServiceConfig(const AIServiceConfig& config) override;
  std::vector<SubtitleItem> SplitAudio(const SplitAudioRequest& req) override;
  std::vector<SubtitleItem> Transcribe(const std::string& projectPath, const std::string& audioPath,
                                       const std::string& srcLang, const TranscribeOptions& options) override;
  std::vector<SubtitleItem> Translate(const std::string& projectPath, const std::string& srcLang,
                                      const std::string& tgtLang, const std::string& provider,
                                      const std::string& translationSource,
                                      const std::vector<TranslateOverride>& overrides) override;

  // ---- task protocol (the operations and the recovery use it) ----
  CreateTaskResponse createTask(const std::string& taskType, const std::string& projectId, nlohmann::json inputData,
                                const std::string& modelType, double estimatedDurationSec);
  TaskStatusResponse getTaskStatus(const std::string& remoteTaskId);
  TaskResultResponse getTaskResult(const std::string& remoteTaskId);
  TaskResultResponse waitForTaskCompletionWithProgress(const std::string& remoteTaskId,
                                                       const std::optional<LocalTaskRecord>& record);
  void registerCloudTask(const std::string& localTaskId, const std::string& remoteTaskId, const std::string& taskType,
                         const nlohmann::json& context = nullptr);
  void removeCloudTask(const std::string& localTaskId);
  void log(const std::string& level, const std::string& message, const nlohmann::json& data = nullptr);
  std::string downloadResultFileToLocal(const std::string& projectPath, const std::string& fileKey,
                                        const std::string& subfolder, const std::string& fileName);

  // ---- recovery helpers ----
  std::vector<TaskRecoveryResult> RecoverPendingTasks();
  std::vector<LocalTaskRecord> GetPendingTasksStatus();
  TaskResultResponse WaitForTask(const std::string& localTaskId);
  std::map<std::string, std::string> DownloadTaskOutputFiles(const std::string& localTaskId,
                                                             const std::filesystem::path& targetFolder);
  TaskSyncResult syncTaskStatus(const LocalTaskRecord& record);

  // ---- shared input helpers ----
  std::string findVocalFile(const std::string& projectPath) const;
  std::string findBGMFile(const std::string& projectPath) const;
  Project readProjectFile(const std::string& projectPath) const;
  struct ProjectContextFileKeys {
    std::string projectJSONKey, videoKey, bgmKey, srcLang, tgtLang;
  };
  std::string uploadContextFile(const std::string& localPath, const std::string& category,
                                const std::optional<LocalTaskRecord>& record);
  ProjectContextFileKeys uploadProjectContextFiles(const std::string& projectPath,
                                                   const std::optional<LocalTaskRecord>& record);

  // ---- digital human and lip sync ----
  std::string CloneDigitalHumanVoiceRemote(const std::string& projectPath, const std::string& text,
                                           const std::string& refAudioPath, const std::string& tgtLang,
                                           double estimatedDurationSec, const std::string& model);
  TranscribeResult TranscribeContentScriptRemote(const std::string& audioPath, const std::string& srcLang,
                                                 const std::string& model, double estimatedDurationSec);
  DHSubtitleResult GenerateDigitalHumanSubtitlesRemote(const std::string& audioPath, const std::string& srcLang,
                                                       const std::string& model, double estimatedDurationSec);
  std::string StartLipSyncRemote(const std::string& outputFolder, const std::string& dubAudioPath,
                                 const std::string& faceVideoPath, bool fineTune, int targetFaceId,
                                 double estimatedDurationSec,
                                 const std::function<void(const std::string& message, double progress)>& progress);

  struct Snapshot {
    std::string projectId, projectPath;
    double progress = 0;
    std::string status, message;
  };
  Snapshot state() const;

 private:
  void setProgress(double progress, const std::string& status, const std::string& message);
  std::string authorization() const;
  // One request through the sealed client; the reply whole.
  std::pair<int, std::string> call(const std::string& method, const std::string& path,
                                   const std::optional<std::string>& jsonBody);
  bool fallbackToLocal(const std::string& taskType) const;
  bool stopRequested() const;
  // Uploads and records one input on the record; throws the upload's error.
  FileUploadResult uploadInput(const std::string& path, const std::string& category,
                               const std::optional<LocalTaskRecord>& record, bool recordCategory = false);
  void failRecord(const std::optional<LocalTaskRecord>& record, const std::string& code, const std::string& message);
  void completeRecord(const std::optional<LocalTaskRecord>& record, const nlohmann::json& outputData);
  // Right after the backend created the task: stores its id on the record and lists the task with
  // the tracker. A record that cannot be written is logged and passed over.
  void recordSubmission(const std::shared_ptr<TaskManager>& manager, const std::optional<LocalTaskRecord>& record,
                        const std::string& remoteTaskId, const std::string& taskType);
  // Downloads a key over a project file; logs and swallows the failure.
  bool downloadOver(const std::string& fileKey, const std::filesystem::path& target, const std::string& okLog,
                    const std::string& failLog);

  mutable std::mutex mu_;  // token, context, progress, dependencies
  std::string token_;
  std::optional<APIEncryptionConfig> encryption_;
  CloudClientOptions options_;
  HttpClient client_;
  std::shared_ptr<DailyFileWriter> logFile_;
  std::shared_ptr<LineLogger> logger_;
  LogCallback onLog_;
  std::chrono::milliseconds pollInterval_{3000};
  std::chrono::milliseconds maxPollTime_{30 * 60 * 1000};
  bool mockEnabled_ = false;
  std::shared_ptr<FileClient> fileClient_;
  std::shared_ptr<TaskManager> taskManager_;
  std::shared_ptr<CloudTaskTracker> cloudTracker_;
  std::shared_ptr<LocalAIService> localService_;
  std::shared_ptr<ConfigManager> configMgr_;
  std::string currentProjectID_, currentProjectPath_;
  double currentProgress_ = 0;
  std::string currentStatus_, currentMessage_;
  std::stop_token stop_;
};

std::shared_ptr<RemoteAIService> NewRemoteAIService(const std::string& baseURL, const std::string& token,
                                                    const std::optional<APIEncryptionConfig>& encryption = std::nullopt,
                                                    CloudClientOptions options = {});

// Operations a wait ended on the application's stop signal fail with this kind; their tracker
// entry stays for the recovery of the next run.
inline const Sentinel ErrCloudWaitStopped{"cloud task wait stopped: the application is closing"};

}  // namespace tarvio
