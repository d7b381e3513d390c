#pragma once
#include <functional>
#include <string>
#include <vector>

#include "ai/ai_service.h"
#include "analysis/pipeline_host.h"
#include "models/project.h"
#include "projects/busy_registry.h"

// Translation of a project's recognised lines by the local AI server into the project's target
// language, with its step (translateStep) and its progress events, and the batch that translates
// every language child of a main project with bounded parallelism.
namespace tarvio {

inline constexpr const char* kTranslationJob = "翻译";
inline constexpr const char* kTranslationSourceUserConfig = "user_config";
inline constexpr const char* kTranslatingMessage = "正在翻译...";
inline constexpr const char* kTranslationEmptyResult = "翻译服务未返回任何字幕，请检查源语种和识别结果后重试";

// How many translations may run at once: 1 for the server's local offline translator in local
// mode ("local" in any case and with blanks), else 10. The source does not matter.
int TranslationTaskConcurrency(const std::string& mode, const std::string& provider, const std::string& source);

// The corrected source texts to send: every speech line with an id whose textOriginal is not empty
// and differs from its recognised text (originalTextOriginal), in line order.
std::vector<TranslateOverride> collectTranslateOverrides(const std::vector<SubtitleItem>& lines);

// Replaces the project's lines with the translated ones (speaker-name overrides applied, a fresh
// baseline on every speech line) and its tracks with the initial timeline of those lines. Returns
// the number of lines; none changes nothing.
size_t applyTranslationResults(Project& project, std::vector<SubtitleItem> lines);

class TranslationPipeline {
 public:
  explicit TranslationPipeline(PipelineHost host) : host_(std::move(host)) {}

  // Sets translateStep on the stored project; a project that cannot be read or saved is left alone.
  void setTranslateStep(const std::string& projectId, const std::string& step);
  // Reports the server's translation progress every interval until the returned function is called
  // (exactly once; it waits for a poll in progress, so nothing is reported after it returns).
  std::function<void()> startTranslateProgressMonitor(const std::string& projectId, IAIService* ai);

  // One translation to its end, reported only through translateStep and events. `beforeOutcome`
  // (may be empty) runs once, right before the events that tell the outcome.
  void runTranslateForProject(const std::string& projectId, const std::string& provider, const std::string& source,
                              IAIService& ai, const std::function<void()>& beforeOutcome = {});

  // The children in order, at most `concurrency` at once, each holding its lease (same order as
  // children) until its run ends; then project:updated of the main project.
  void translateChildren(const std::string& mainId, const std::vector<LangChild>& children,
                         std::vector<ProjectBusyRegistry::Lease> leases, const std::string& provider,
                         const std::string& source, const std::string& mode, IAIService& ai, int concurrency);

 private:
  void failRun(const std::string& projectId, const std::string& stage, const std::string& text,
               const std::function<void()>& beforeOutcome);

  PipelineHost host_;
};

}  // namespace tarvio
