/*
 * Keeps the values a cloud client is given and answers every AI operation with one and the same
 * error. The setters and Token() share a mutex, so they may be called from different threads. The
 * operations neither take that lock nor read the stored values, so they fail alike whatever was
 * set before, and no order of calls is needed.
 */
#include "app/remote_ai_seam.h"

#include "util/errors.h"

namespace tarvio {

namespace {

// The noreturn mark lets the methods below, which promise a value, end without a return statement.
// It must go on throwing on every path: returning from it would be undefined behaviour.
[[noreturn]] void disabled() { throw Error("当前版本未启用云端服务及积分功能"); }

}  // namespace

DisabledRemoteAIService::DisabledRemoteAIService(std::string accessToken) : token_(std::move(accessToken)) {}

void DisabledRemoteAIService::SetLogCallback(LogCallback callback) {
  std::lock_guard lock(mu_);
  log_ = std::move(callback);
}

void DisabledRemoteAIService::InitDependencies(std::shared_ptr<ConfigManager> configManager,
                                               const std::string& localAIServiceURL) {
  // One lock for both values, so they change together for anyone who reads them under it.
  std::lock_guard lock(mu_);
  configManager_ = std::move(configManager);
  localAIServiceURL_ = localAIServiceURL;
}

void DisabledRemoteAIService::SetCloudTracker(std::shared_ptr<CloudTaskTracker> tracker) {
  std::lock_guard lock(mu_);
  tracker_ = std::move(tracker);
}

void DisabledRemoteAIService::SetToken(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
}

// Returns a copy made under the lock, so a later SetToken() does not alter what the caller holds.
std::string DisabledRemoteAIService::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

// Throwing, and not returning an empty list, keeps callers from taking the refusal for a result
// without items.
std::vector<SubtitleItem> DisabledRemoteAIService::CloneAll(const CloneAllRequest&) { disabled(); }
SubtitleItem DisabledRemoteAIService::CloneOne(const CloneOneRequest&) { disabled(); }
AIServiceConfig DisabledRemoteAIService::GetAIServiceConfig() { disabled(); }
std::vector<Language> DisabledRemoteAIService::GetLanguages() { disabled(); }
std::vector<Model> DisabledRemoteAIService::GetModels(const std::string&) { disabled(); }
ProgressResponse DisabledRemoteAIService::GetProgress(const std::string&) { disabled(); }
std::vector<Speaker> DisabledRemoteAIService::GetSpeakers(const std::string&) { disabled(); }
SubtitleProcessResult DisabledRemoteAIService::RecognizeSubtitles(const SubtitleProcessRequest&) { disabled(); }
SubtitleProcessResult DisabledRemoteAIService::RemoveSubtitles(const SubtitleProcessRequest&) { disabled(); }
SourceSeparationResponse DisabledRemoteAIService::SeparateAudio(const std::string&, const std::string&,
                                                                const std::string&) {
  disabled();
}
// Unlike the setters above, this one stores nothing and throws.
void DisabledRemoteAIService::SetAIServiceConfig(const AIServiceConfig&) { disabled(); }
std::vector<SubtitleItem> DisabledRemoteAIService::SplitAudio(const SplitAudioRequest&) { disabled(); }
std::vector<SubtitleItem> DisabledRemoteAIService::Transcribe(const std::string&, const std::string&,
                                                              const std::string&, const TranscribeOptions&) {
  disabled();
}
std::vector<SubtitleItem> DisabledRemoteAIService::Translate(const std::string&, const std::string&, const std::string&,
                                                             const std::string&, const std::string&,
                                                             const std::vector<TranslateOverride>&) {
  disabled();
}

}  // namespace tarvio
