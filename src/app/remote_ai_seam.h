#pragma once
// What a sign-in installs as the project store's cloud AI client until the cloud AI service exists:
// it takes what the sign-in hands a cloud client (token, log callback, dependencies, task tracker)
// and refuses every operation with the text of the disabled cloud feature. Processing never reaches
// it: only local project modes are processed.
#include <memory>
#include <mutex>
#include <string>

#include "ai/ai_service.h"
#include "ai/ai_service_log.h"

namespace tarvio {

class ConfigManager;
class CloudTaskTracker;

class DisabledRemoteAIService : public IRemoteAIService {
 public:
  explicit DisabledRemoteAIService(std::string accessToken);

  void SetLogCallback(LogCallback callback);
  void InitDependencies(std::shared_ptr<ConfigManager> configManager, const std::string& localAIServiceURL);
  void SetCloudTracker(std::shared_ptr<CloudTaskTracker> tracker);
  void SetToken(const std::string& token) override;
  std::string Token() const;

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

 private:
  mutable std::mutex mu_;
  std::string token_;
  LogCallback log_;
  std::shared_ptr<ConfigManager> configManager_;
  std::string localAIServiceURL_;
  std::shared_ptr<CloudTaskTracker> tracker_;
};

}  // namespace tarvio
