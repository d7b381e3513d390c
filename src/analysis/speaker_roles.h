#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/project.h"
#include "util/log_func.h"

// Readable names and roles for a project's recognised speakers, suggested by the DeepSeek chat API
// from the project's dialogue. Nothing is stored: the suggestions only go back to the caller. The
// API key comes from DEEPSEEK_API_KEY or the local AI server's provider settings file; it is sent
// only in the Authorization header and never written to a log or an error text.
namespace tarvio {

class ProjectManager;
class HttpClient;

inline constexpr const char* kDeepSeekDefaultBase = "https://api.deepseek.com";
inline constexpr const char* kDeepSeekDefaultModel = "deepseek-v4-flash";
inline constexpr const char* kDeepSeekKeyMissing =
    "未找到 DeepSeek API Key。请在 ai-server 的 translation_llm 中配置 deepseek，或设置环境变量 DEEPSEEK_API_KEY";

struct SpeakerRoleSuggestion {
  std::string speakerId;              // speakerId
  std::string name;                   // name
  std::string role;                   // role, left out when empty
  double confidence = 0;              // confidence
  std::vector<std::string> evidence;  // evidence, left out when empty
  std::string reason;                 // reason, left out when empty
};
nlohmann::ordered_json toJson(const SpeakerRoleSuggestion& v);
nlohmann::ordered_json toJson(const std::vector<SpeakerRoleSuggestion>& v);

struct dialogueEntry {
  int index = 0;  // 1-based position among all items sorted by start time
  double startTime = 0;
  std::string speakerId;
  std::string text;
};
struct speakerSummary {
  std::string speakerId;
  std::string currentName;
  int utteranceCount = 0;
};
struct speakerAnalysisPayload {
  std::vector<dialogueEntry> dialogue;
  std::vector<speakerSummary> speakers;
};
nlohmann::ordered_json toJson(const speakerAnalysisPayload& v);

// At most 200 dialogue entries (spread evenly over a longer dialogue) and one summary per speaker,
// the most talkative first.
speakerAnalysisPayload buildSpeakerAnalysisPayload(const std::vector<SubtitleItem>& items);

struct deepSeekConfig {
  std::string apiKey;
  std::string apiBase;
  std::string model;
};

// The variable's value trimmed, or the default when that is empty.
std::string envDefault(const char* name, const std::string& fallback);
// The provider settings files to try, absolute, without duplicates, in order.
std::vector<std::filesystem::path> deepSeekConfigCandidates(const std::filesystem::path& workDir,
                                                            const std::filesystem::path& exeDir);
// The deepseek entry of one settings file; throws when there is none usable.
deepSeekConfig readDeepSeekConfigFile(const std::filesystem::path& path, const LogFunc& log);
// From the environment, else the first candidate file that has one; throws kDeepSeekKeyMissing.
deepSeekConfig resolveDeepSeekConfig(const std::vector<std::filesystem::path>& candidates, const LogFunc& log);

// One chat completion; returns the reply text (trimmed). `timeout` bounds the whole exchange.
std::string callDeepSeekChat(const deepSeekConfig& config, const std::string& systemPrompt,
                             const std::string& userPrompt, const LogFunc& log, const HttpClient& client,
                             std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The JSON object inside a reply text (fenced or with prose around it); the text itself when it
// holds none.
std::string extractJSONObject(const std::string& text);
// Trimmed and cut to n code points, with "…" appended when it was longer.
std::string truncateText(const std::string& text, size_t n);
// Up to count non-empty entries, each through truncateText with n.
std::vector<std::string> trimStringSlice(const std::vector<std::string>& list, size_t count, size_t n);
// The accepted suggestions of a reply text, in reply order; throws "DeepSeek 返回内容解析失败: %w"
// when it holds no JSON object of the expected form.
std::vector<SpeakerRoleSuggestion> parseSpeakerRoleReply(const std::string& reply, const LogFunc& log);

// The fixed instructions given to the model.
const std::string& speakerRoleSystemPrompt();

class SpeakerRoleAnalyzer {
 public:
  // fileLog writes to the application's log file only; it may be empty.
  SpeakerRoleAnalyzer(ProjectManager* store, LogFunc fileLog, std::vector<std::filesystem::path> candidates);

  std::vector<SpeakerRoleSuggestion> AnalyzeSpeakerRolesWithDeepSeek(const std::string& projectId);

  // The exchange's limit (the product's 120 s; tests shorten it).
  std::chrono::milliseconds timeout{120000};

 private:
  void log(const std::string& message) const;

  ProjectManager* store_;
  LogFunc fileLog_;
  std::vector<std::filesystem::path> candidates_;
};

}  // namespace tarvio
