#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/ai_service_log.h"
#include "models/ai_records.h"
#include "models/free_json.h"
#include "models/project.h"

// The one seam between the processing pipelines and an AI back end (the local AI client, the
// cloud client, the mock), with the records its operations take and give.
namespace tarvio {

// ---- request and reply records ----

struct CloneOneRequest {
  bool AllowDurationRewrite = false;    // allow_duration_rewrite
  std::string ProjectPath;              // project_path
  std::vector<SubtitleItem> Segments;   // segments
  std::string TargetID;                 // target_id
  std::string TgtLang;                  // tgt_lang
  std::string Model;                    // model
  std::string SpeakerID;                // speaker_id
  std::string TextOriginal;             // text_original
  std::string TextTranslated;           // text_translated
  double StartTime = 0;                 // start_time
  double EndTime = 0;                   // end_time
  bool IsTextOriginalModified = false;  // is_text_original_modified
  bool IsTextTranslatedModified = false;
  bool IsStartTimeModified = false;
  bool IsEndTimeModified = false;
  bool IsSpeakerModified = false;
  bool EnableFineDubbing = false;
  bool EnableLipsync = false;
  bool RefToneEnabled = false;
  std::string RefToneID;
  bool RefEmotionEnabled = false;
  std::string RefEmotionID;
};

struct SplitAudioSegment {
  double Start = 0;     // start
  double End = 0;       // end
  std::string Text;     // text
  std::string Speaker;  // speaker
};

struct SplitAudioRequest {
  std::string ProjectPath;                 // project_path
  std::string ID;                          // id
  std::vector<SplitAudioSegment> SegList;  // seglist
};

struct TranscribeOptions {
  std::string ASRProvider;  // empty: the back end's default
  int SpeakerNum = 0;       // 0 or less: not given
  bool UseOCR = false;
  std::string VideoPath;
  std::vector<SubtitleArea> Areas;
  FreeJson OCRConfig;  // an object of free settings, passed through
};

struct TranslateOverride {
  std::string ID;    // id
  std::string Text;  // text
};

struct SubtitleProcessRequest {
  std::string ProjectPath;
  std::string VideoPath;
  std::string Language;
  std::vector<SubtitleArea> Areas;
  FreeJson Config;  // an object of free settings, passed through
  std::string RemoveScope;
};

struct SubtitleProcessResult {
  std::string ResultPath;
  std::string RemoveMode;
  std::string JSONPath;
  std::string SRTPath;
  std::vector<SubtitleItem> Subtitles;
  std::vector<SubtitleItem> Translation;
};

struct SourceSeparationResponse {
  std::string VocalPath;          // vocal_path
  std::string BgmPath;            // bgm_path
  std::string SeparationBackend;  // separation_backend, left out when empty
};

struct ProgressResponse {
  double Progress = 0;  // progress (percent)
  std::string Status;   // status
  std::string Message;  // message
};

// Provider settings as the local AI server keeps them. Every key but provider is left out when empty.
struct SpeakerRecognitionConfig {
  std::string Provider;   // provider
  std::string ModelName;  // model_name
  std::string ID;         // id
  std::string APIKey;     // api_key
  std::string AppID;      // app_id
  std::string AccessKey;  // access_key
  std::string SecretKey;  // secret_key
};

struct TranslationLLMConfig {
  std::string Provider;    // provider
  std::string ID;          // id
  std::string AppID;       // app_id
  std::string EndpointID;  // endpoint_id
  std::string APIKey;      // api_key
  std::string APIBase;     // api_base
  std::string ModelName;   // model_name
};

struct VoiceCloneProviderConfig {
  std::string Provider;  // provider
  std::string APIKey;    // api_key
  std::string APIBase;   // api_base
};

// At most one entry of each kind; an absent kind is left out of the JSON.
struct AIServiceConfig {
  std::optional<SpeakerRecognitionConfig> SpeakerRecognition;  // speaker_recognition
  std::optional<TranslationLLMConfig> TranslationLLM;          // translation_llm
  std::optional<VoiceCloneProviderConfig> VoiceClone;          // voice_clone
};

// Catalogue records (camelCase keys towards the interface).
struct Language {
  std::string Code;  // code
  std::string Name;  // name
};

struct Speaker {
  std::string ID;         // id
  std::string Name;       // name
  std::string AvatarURL;  // avatarUrl, left out when empty
};

// ---- the interface ----

// Every operation reports failure by throwing tarvio::Error (or a kind derived from it).
class IAIService {
 public:
  virtual ~IAIService() = default;

  virtual std::vector<SubtitleItem> CloneAll(const CloneAllRequest& req) = 0;
  virtual SubtitleItem CloneOne(const CloneOneRequest& req) = 0;
  virtual AIServiceConfig GetAIServiceConfig() = 0;
  virtual std::vector<Language> GetLanguages() = 0;
  virtual std::vector<Model> GetModels(const std::string& targetLang) = 0;
  virtual ProgressResponse GetProgress(const std::string& stepType) = 0;
  virtual std::vector<Speaker> GetSpeakers(const std::string& text) = 0;
  virtual SubtitleProcessResult RecognizeSubtitles(const SubtitleProcessRequest& req) = 0;
  virtual SubtitleProcessResult RemoveSubtitles(const SubtitleProcessRequest& req) = 0;
  virtual SourceSeparationResponse SeparateAudio(const std::string& projectPath, const std::string& videoPath,
                                                 const std::string& separationEngine) = 0;
  virtual void SetAIServiceConfig(const AIServiceConfig& config) = 0;
  virtual std::vector<SubtitleItem> SplitAudio(const SplitAudioRequest& req) = 0;
  virtual std::vector<SubtitleItem> Transcribe(const std::string& projectPath, const std::string& audioPath,
                                               const std::string& srcLang, const TranscribeOptions& options) = 0;
  virtual std::vector<SubtitleItem> Translate(const std::string& projectPath, const std::string& srcLang,
                                              const std::string& tgtLang, const std::string& provider,
                                              const std::string& translationSource,
                                              const std::vector<TranslateOverride>& overrides) = 0;
};

// The cloud AI service derives from this, so the router can tell it apart from the others.
class IRemoteAIService : public IAIService {
 public:
  // The session's renewed access token (the client passes it on to its file client).
  virtual void SetToken(const std::string& token) { (void)token; }
};

// ---- JSON forms ----

nlohmann::ordered_json toJson(const CloneOneRequest& v);
nlohmann::ordered_json toJson(const SplitAudioSegment& v);
nlohmann::ordered_json toJson(const SplitAudioRequest& v);
nlohmann::ordered_json toJson(const TranslateOverride& v);
nlohmann::ordered_json toJson(const SourceSeparationResponse& v);
nlohmann::ordered_json toJson(const ProgressResponse& v);
nlohmann::ordered_json toJson(const SpeakerRecognitionConfig& v);
nlohmann::ordered_json toJson(const TranslationLLMConfig& v);
nlohmann::ordered_json toJson(const VoiceCloneProviderConfig& v);
nlohmann::ordered_json toJson(const AIServiceConfig& v);
nlohmann::ordered_json toJson(const Language& v);
nlohmann::ordered_json toJson(const std::vector<Language>& v);
nlohmann::ordered_json toJson(const Speaker& v);
nlohmann::ordered_json toJson(const std::vector<Speaker>& v);

// Decoding tolerates missing and unknown keys and throws tarvio::Error on a value of the wrong type.
void fromJson(const nlohmann::ordered_json& j, CloneOneRequest& out);
void fromJson(const nlohmann::ordered_json& j, SplitAudioSegment& out);
void fromJson(const nlohmann::ordered_json& j, SplitAudioRequest& out);
void fromJson(const nlohmann::ordered_json& j, TranslateOverride& out);
void fromJson(const nlohmann::ordered_json& j, SourceSeparationResponse& out);
void fromJson(const nlohmann::ordered_json& j, ProgressResponse& out);
void fromJson(const nlohmann::ordered_json& j, SpeakerRecognitionConfig& out);
void fromJson(const nlohmann::ordered_json& j, TranslationLLMConfig& out);
void fromJson(const nlohmann::ordered_json& j, VoiceCloneProviderConfig& out);
void fromJson(const nlohmann::ordered_json& j, AIServiceConfig& out);
void fromJson(const nlohmann::ordered_json& j, Language& out);
void fromJson(const nlohmann::ordered_json& j, Speaker& out);

// ---- media file helpers ----

// Gives the project folder the canonical names the local AI server reads: vocal.wav is copied to
// audio_vocals.wav and bgm.wav to audio_bgm.wav, each only when missing. Stops at the first error.
void ensureCanonicalAIMediaFiles(const std::filesystem::path& folder);

// Copies source to target unless target already exists or source cannot be examined. The copy
// streams into a temporary file beside the target and is renamed over it, so an interrupted copy
// never leaves a partial target behind (which this function would otherwise skip for ever).
// Errors: "read %s: %w", "create dir for %s: %w", "write %s: %w".
void copyFileIfMissing(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tarvio
