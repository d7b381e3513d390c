#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_service.h"

namespace tarvio {

// One canned line of mock_data.json.
struct MockTranscriptionEntry {
  std::string ID;              // id
  double Start = 0;            // start
  double End = 0;              // end
  std::string Text;            // text
  std::string Speaker;         // speaker
  std::string Translation;     // translation
  std::string OriAudioPath;    // ori_audio_path
  std::string CloneAudioPath;  // clone_audio_path
};

// The canned data of the mock; every member is optional.
struct MockData {
  std::map<std::string, std::string> Separation;  // separation: vocal_path, bgm_path
  std::vector<MockTranscriptionEntry> Transcription;
  std::vector<Language> Languages;
  std::vector<Model> Models;
  std::vector<Speaker> Speakers;
};

// Decodes mock_data.json text; throws tarvio::Error when it is not valid JSON of that shape.
MockData parseMockData(std::string_view text);

// The AI service of the mock mode: answers from mock_data.json in the working directory, never
// talks to a server. Its trace lines go to standard output.
class MockAIService : public IAIService {
 public:
  // Reads <baseDir>/mock_data.json once (loadData); a missing or broken file gives empty data.
  explicit MockAIService(std::filesystem::path baseDir = ".");

  MockData Data;
  // The pause of the operations that simulate work (tests replace it).
  std::function<void(std::chrono::milliseconds)> sleepFor;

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
  void loadData(const std::filesystem::path& file);
  void pause(std::chrono::milliseconds d) const;

  // The configuration is replaced and read by concurrent callers (bound methods run in parallel).
  mutable std::mutex mu_;
  std::optional<AIServiceConfig> savedConfig_;
};

}  // namespace tarvio
