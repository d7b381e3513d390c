#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/ai_service.h"
#include "config/poll_failure_log.h"
#include "platform/http_client.h"

// The client of the local AI server (default http://localhost:11223): processing calls, voice
// cloning, catalogue and configuration queries. Requests go through the signed local-service
// transport; replies are the {code, message, data} envelope.
namespace tarvio {

class DailyFileWriter;
class LineLogger;
class ProjectManager;
struct Project;

// ---- catalogue records ----

struct SupportedModelLanguages {
  std::string Model;                // model
  std::vector<Language> Languages;  // languages
};

// Lists that received no entries are null in the JSON form.
struct SupportedLanguageCapabilities {
  std::vector<Language> Languages;              // languages
  std::vector<SupportedModelLanguages> Models;  // models
  std::vector<std::string> Available;           // available
};

// The server's whole provider configuration, one list per kind.
struct AIServiceConfigGetBody {
  std::vector<SpeakerRecognitionConfig> SpeakerRecognition;  // speaker_recognition
  std::vector<TranslationLLMConfig> TranslationLLM;          // translation_llm
  std::vector<VoiceCloneProviderConfig> VoiceClone;          // voice_clone
};

struct ValidateConfigResponse {
  bool Valid = false;   // valid
  std::string Message;  // message
};

struct ToneVoice {
  std::string ID;    // id, left out when empty
  std::string Name;  // name
  std::string Path;  // path, relative to the tone folder
};

struct ToneCategory {
  std::string Category;           // category
  std::vector<ToneVoice> Voices;  // voices
};

nlohmann::ordered_json toJson(const SupportedLanguageCapabilities& v);
nlohmann::ordered_json toJson(const ProviderInfo& v);
nlohmann::ordered_json toJson(const std::vector<ProviderInfo>& v);
nlohmann::ordered_json toJson(const AIServiceConfigGetBody& v);
nlohmann::ordered_json toJson(const std::optional<AIServiceConfigGetBody>& v);  // null for none
nlohmann::ordered_json toJson(const ValidateConfigResponse& v);
nlohmann::ordered_json toJson(const ToneCategory& v);
nlohmann::ordered_json toJson(const std::vector<ToneCategory>& v);
void fromJson(const nlohmann::ordered_json& j, AIServiceConfigGetBody& out);

// The provider keys in the only form the interface may see them: "" stays "", one to four
// characters become "****", longer keys "***" and their last four characters (code points).
std::string maskProviderKey(const std::string& key);
// A masked copy of the configuration (the input is not changed); null stays null.
std::optional<AIServiceConfigGetBody> MaskProviderConfigForUI(const std::optional<AIServiceConfigGetBody>& body);

// Whether a translation-LLM entry is complete enough to be offered.
bool TranslationConfigReady(const std::string& provider, const std::string& id, const std::string& appID,
                            const std::string& endpointID, const std::string& apiKey, const std::string& apiBase,
                            const std::string& modelName);

// The item id of a transcription segment without one: "bgm_<start ms>_<end ms>".
std::string transcriptionFallbackID(double start, double end);
// The id of an OCR subtitle: its id value printed as text, else "ocr_<n>" (n counts from 1).
std::string ocrSubtitleID(const nlohmann::json& id, int n);

// A question of the local AI server before it runs OCR on the CPU (snake_case keys, as the server
// sends it; expires_at is Unix seconds, passed on unchanged).
struct SubtitleCPUConfirmation {
  std::string ID;           // id
  std::string Reason;       // reason
  std::string ProjectPath;  // project_path
  std::string VideoPath;    // video_path
  double ExpiresAt = 0;     // expires_at
};

nlohmann::ordered_json toJson(const SubtitleCPUConfirmation& v);
nlohmann::ordered_json toJson(const std::optional<SubtitleCPUConfirmation>& v);  // null for none

class LocalAIService : public IAIService {
 public:
  // Use NewLocalAIServiceWithLogDir.
  LocalAIService(std::string baseURL, const std::filesystem::path& logDir);
  // Sends every request through `client` as it is, without the signing transport's layers (fuzz
  // targets and tests hand in a transport of their own).
  LocalAIService(std::string baseURL, const std::filesystem::path& logDir, HttpClient client);
  ~LocalAIService() override;

  // Scheme, host and port, no trailing slash; changes when the configured port is saved.
  std::string BaseURL() const;
  void SetBaseURL(std::string url);

  // Routes the client's and its transport's log entries to the callback as well (none: file only).
  void SetLogCallback(LogCallback callback);
  // Closes the service's log file; throws the closing error.
  void Close();
  void log(const std::string& level, const std::string& message, const nlohmann::json& data);
  void fileLog(const std::string& text);

  // The shared client (7200 s per request) with the signing transport.
  const HttpClient& client() const { return client_; }

  // The POST convention of every processing and configuration request: sends body as JSON with
  // the X-Local-GPU-Workflow header (empty when no workflow) and returns the decoded reply body
  // (HTTP 200, or an accepted voice-clone 409). Throws the texts the user sees.
  nlohmann::json postWithGPUWorkflow(const std::string& path, const nlohmann::ordered_json& body,
                                     const std::string& workflow);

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

  // ---- segment edits, version, stop ----
  std::vector<SubtitleItem> AdjustVolume(const std::string& projectPath, const std::string& segmentID,
                                         double vocalVolume, double bgmVolume);
  // The restored segments and the end shift in seconds.
  std::pair<std::vector<SubtitleItem>, double> RestoreSegment(const std::string& projectPath,
                                                              const std::string& segmentID);
  std::vector<SubtitleItem> MergeAudio(const std::string& projectPath, const std::vector<std::string>& segmentIDs);
  nlohmann::json GetServerRuntimeVersion();
  std::string StopServer();

  // ---- voice cloning (no time-out) ----
  // The single-line re-dub in its whole-list form: every request line, with the target (and the
  // neighbours the server re-timed) merged from the reply. CloneOne returns the target of it.
  std::vector<SubtitleItem> cloneOneResults(const CloneOneRequest& req);
  std::vector<SubtitleItem> CloneAllWithGPUWorkflow(const std::string& workflow, const CloneAllRequest& req);
  std::vector<SubtitleItem> CloneMany(const std::string& projectPath, const std::vector<SubtitleItem>& segments,
                                      const std::vector<std::string>& targetIDs, const std::string& tgtLang,
                                      const std::string& model, bool enableFineDubbing, bool refToneEnabled,
                                      const std::string& refToneID, bool refEmotionEnabled,
                                      const std::string& refEmotionID);
  std::vector<SubtitleItem> CloneBySpeaker(const std::string& projectPath, const std::vector<SubtitleItem>& segments,
                                           const std::string& speakerID, const std::string& tgtLang,
                                           const std::string& model, bool enableFineDubbing, bool refToneEnabled,
                                           const std::string& refToneID, bool refEmotionEnabled,
                                           const std::string& refEmotionID);

  // ---- CPU-OCR confirmation ----
  // The pending question (5 s): none for HTTP 404 or a reply without data; another status gives
  // "读取 CPU OCR 确认状态失败: HTTP <status>".
  std::optional<SubtitleCPUConfirmation> GetSubtitleCPUConfirmation();
  // Answers it. A reply code other than 200 is a refusal: its message (or "CPU OCR 确认失败: code
  // <code>") is thrown.
  void RespondSubtitleCPUConfirmation(const std::string& requestID, bool accepted);

  // ---- central alignment of subtitles to the dubbed speech ----
  // The project's folder comes from the store. Returns the merged lines and "completed" or
  // "degraded"; never changes the project.
  std::pair<std::vector<SubtitleItem>, std::string> AlignDubbing(const ProjectManager& store, const Project& project,
                                                                 const std::string& sessionID);
  void CloseDubbingAlignment(const std::string& sessionID);

  // ---- catalogue and configuration ----
  std::vector<Language> GetSupportedLanguages(const std::string& modelType);
  SupportedLanguageCapabilities GetSupportedLanguageCapabilities(const std::string& modelType);
  ValidateConfigResponse ValidateProviderConfig(const std::string& category, const std::string& provider,
                                                const nlohmann::json& settings);
  std::vector<nlohmann::json> GetTranslationModels(const std::string& srcLang, const std::string& tgtLang);
  std::vector<nlohmann::json> GetCloneLanguages();
  nlohmann::json GetCloneModelsByLang();
  std::vector<nlohmann::json> GetASRModels();
  nlohmann::json GetCloneModelStatus(const std::string& modelName, const std::string& tgtLang);
  std::vector<nlohmann::json> GetDiarizationLangs(const std::string& srcLang);
  nlohmann::json GetLanguageDesc(const std::string& code);
  std::vector<ToneCategory> GetToneList();
  bool CheckReady();
  nlohmann::json GetConfigDemo();
  std::vector<ProviderInfo> GetProviders(const std::string& kind);
  std::vector<ProviderInfo> GetSpeakerRecognitionProvidersByLanguage(const std::string& language);
  // The provider settings as the server keeps them, unmasked (never logged).
  AIServiceConfigGetBody getAIServiceConfigBody();
  AIServiceConfigGetBody GetAIServiceConfigList();

 private:
  struct ValidationReply {
    int code = 0;
    bool valid = false;
    std::string message;
  };
  ValidationReply validateProvider(const std::string& category, const std::string& provider, nlohmann::json settings);
  void restoreMaskedKeys(const std::string& category, const std::string& provider, nlohmann::json& settings);

  std::vector<nlohmann::json> getMetaList(const std::string& pathAndQuery);
  nlohmann::json getMetaMap(const std::string& pathAndQuery);
  // GET of BaseURL + pathAndQuery with the given client; logs "URL: %s (GET)" at `level` first.
  HttpTextResponse getText(const HttpClient& client, const std::string& pathAndQuery, const char* level);
  void logResponse(const std::string& endpoint, int status, const std::string& body, const nlohmann::json& extra);
  std::vector<SubtitleItem> postSegmentsCall(const std::string& path, const nlohmann::ordered_json& body,
                                             double* endShift = nullptr);
  SubtitleProcessResult runSubtitleProcess(const std::string& path, const SubtitleProcessRequest& req,
                                           const nlohmann::json& config);
  void setAuthLogCallback(LogCallback callback);

  mutable std::shared_mutex urlMu_;
  std::string baseURL_;
  HttpClient client_;
  std::shared_ptr<DailyFileWriter> writer_;
  std::shared_ptr<LineLogger> logger_;
  mutable std::shared_mutex logMu_;
  LogCallback onLog_;
  PollFailureLog pollFailures_;
};

// A new client for the server at baseURL, logging into logDir/ai_service_<date>.log.
std::shared_ptr<LocalAIService> NewLocalAIServiceWithLogDir(const std::string& baseURL,
                                                            const std::filesystem::path& logDir);

}  // namespace tarvio
