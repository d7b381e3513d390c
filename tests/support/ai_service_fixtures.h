#pragma once
// Stand-ins for the AI service side in tests: an AI service that answers every call with an empty
// reply, and the translation-LLM entries of its configuration.
#include <string>
#include <vector>

#include "ai/ai_service.h"

namespace tarvio::test {

// Tests derive from it and override only the calls they script.
template <class Base = IAIService>
struct EmptyAIService : Base {
  std::vector<SubtitleItem> CloneAll(const CloneAllRequest&) override { return {}; }
  SubtitleItem CloneOne(const CloneOneRequest&) override { return {}; }
  AIServiceConfig GetAIServiceConfig() override { return {}; }
  std::vector<Language> GetLanguages() override { return {}; }
  std::vector<Model> GetModels(const std::string&) override { return {}; }
  ProgressResponse GetProgress(const std::string&) override { return {}; }
  std::vector<Speaker> GetSpeakers(const std::string&) override { return {}; }
  SubtitleProcessResult RecognizeSubtitles(const SubtitleProcessRequest&) override { return {}; }
  SubtitleProcessResult RemoveSubtitles(const SubtitleProcessRequest&) override { return {}; }
  SourceSeparationResponse SeparateAudio(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  void SetAIServiceConfig(const AIServiceConfig&) override {}
  std::vector<SubtitleItem> SplitAudio(const SplitAudioRequest&) override { return {}; }
  std::vector<SubtitleItem> Transcribe(const std::string&, const std::string&, const std::string&,
                                       const TranscribeOptions&) override {
    return {};
  }
  std::vector<SubtitleItem> Translate(const std::string&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::vector<TranslateOverride>&) override {
    return {};
  }
};

// One translation-LLM entry of the AI service configuration.
inline TranslationLLMConfig llmEntry(const std::string& provider, const std::string& key, const std::string& model = "",
                                     const std::string& id = "", const std::string& endpoint = "",
                                     const std::string& base = "") {
  TranslationLLMConfig e;
  e.Provider = provider;
  e.APIKey = key;
  e.ModelName = model;
  e.ID = id;
  e.EndpointID = endpoint;
  e.APIBase = base;
  return e;
}

}  // namespace tarvio::test
