#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/ai_service.h"
#include "models/free_json.h"
#include "models/project.h"
#include "util/log_func.h"

// Separation and speech recognition of one project on an AI service, each step resumable: a step
// that already completed is skipped on the next run. While a step's AI call runs, a monitor copies
// the server's progress into the project's analysis steps once a second.
namespace tarvio {

class ProjectManager;

// Step messages.
inline constexpr const char* kSeparationRunningMessage = "正在进行音源分离";
inline constexpr const char* kSeparationDoneMessage = "音源分离完成";
inline constexpr const char* kTranscriptionRunningMessage = "正在进行说话人识别";
inline constexpr const char* kTranscriptionDoneMessage = "说话人识别完成";
// The separation engine used when none is asked for.
inline constexpr const char* kDefaultSeparationEngine = "qk-s01";
// Speech analysis of a video without a sound track can only fail at the AI server.
inline constexpr const char* kNoAudioForSpeech =
    "这个视频没有音轨，无法进行语音识别：语音分析需要带声音的视频。画面中的字幕仍可用「只输出字幕」识别。";

// The options of one analysis run; every field may be left empty.
struct AnalysisOptions {
  std::string ASRProvider;                  // engine code or alias; empty: the AI service's default
  std::string SeparationModel;              // engine code or alias; empty: qk-s01
  int SpeakerNum = 0;                       // 0: automatic
  bool UseOCR = false;                      // fuse subtitle OCR into recognition; recognition always runs again
  std::vector<SubtitleArea> SubtitleAreas;  // when not empty they replace the project's areas
  FreeJson OCRConfig;                       // passed to the recogniser unchanged
  bool KeepStatus = false;                  // recognition leaves the project status alone
};

struct AnalyzeResult {
  std::string ModelID;
  std::string DubbingMode;
  bool TranscribePerformed = false;  // false when recognition was skipped
};

// "model:mode" (further pieces ignored); no colon: the whole text is the model, mode "local".
// An empty text gives an empty model and "local"; "m:" gives "m" with an empty mode.
std::pair<std::string, std::string> ParseDubbingModel(const std::string& text);

// The canonical separation engine for a requested one (blank: qk-s01).
std::string wantedSeparationEngine(const std::string& requested);

class AnalysisService {
 public:
  AnalysisService(ProjectManager* store, LogFunc log);

  // Separation then recognition; returns the first error.
  AnalyzeResult RunAnalysis(const std::string& projectId, const std::string& srcLang, const std::string& tgtLang,
                            const std::string& dubbingModel, IAIService& ai, AnalysisOptions options = {});
  void RunSeparation(const std::string& projectId, const std::string& srcLang, const std::string& tgtLang,
                     IAIService& ai, const AnalysisOptions& options = {});
  AnalyzeResult RunTranscription(const std::string& projectId, const std::string& srcLang, const std::string& tgtLang,
                                 const std::string& dubbingModel, IAIService& ai, const AnalysisOptions& options = {});

  // Starts the progress monitor of a step; the returned function stops it (and waits for a poll in
  // progress, so no progress lands after it returns). Call it exactly once, as soon as the step's
  // AI call has returned.
  std::function<void()> startAnalysisStepProgressMonitor(const std::string& projectId, const std::string& step,
                                                         IAIService& ai);
  // One poll: asks the server and records an active reply in the step.
  void pollAnalysisStepProgress(const std::string& projectId, const std::string& step, IAIService& ai);

  // The monitor's interval (1 s; tests shorten it).
  std::chrono::milliseconds monitorInterval{1000};

 private:
  void setStep(const std::string& projectId, const std::string& step, const std::string& status,
               const std::string& message);
  void saveIgnoringError(const std::string& projectId, const std::function<void(Project&)>& change, const char* what);

  ProjectManager* store_;
  LogFunc log_;
};

AnalysisService NewAnalysisService(ProjectManager* store, LogFunc log);

// The progress reply the monitor records for a step, asked under the step's keys (for
// transcription also "transcribe" and "separation"): the first active reply ("processing" or
// "loading_model"), replaced by a later active one whose message mentions OCR; without an active
// reply the last reply. Throws the last query error only when no key answered.
ProgressResponse getAnalysisStepProgress(IAIService& ai, const std::string& step);

}  // namespace tarvio
