/*
 * Analyses a project in two steps, source separation and then transcription, with the project
 * store as the place where the steps meet. Each step reads the stored record to decide whether
 * earlier results still serve, calls the AI service, and writes its results and status back.
 * During the AI call a ticker polls the progress and stores it; it is stopped before the step's
 * outcome is written. A failed AI call ends the analysis, while failures to record a status or
 * save a step's results are only logged.
 */
#include "analysis/analysis_service.h"

#include <memory>
#include <optional>

#include "config/engine_table.h"
#include "dubbing/dubbing_timeline.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/ticker.h"

namespace tarvio {

namespace {

constexpr const char* kCompleted = "completed";
constexpr const char* kProcessing = "processing";
constexpr const char* kFailed = "failed";

// Changes ASCII letters only, so the bytes of Chinese text in UTF-8 messages pass through
// untouched.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool isActive(const std::string& status) {
  const std::string s = gostr::toLower(status);
  return s == "processing" || s == "loading_model";
}

std::string stepStatus(const Project& p, const std::string& step) {
  auto it = p.analysisSteps.find(step);
  return it == p.analysisSteps.end() ? std::string() : it->second.status;
}

// The languages are overwritten on each call, but empty areas mean "not given" and leave the
// stored ones in place.
void applyLanguagesAndAreas(Project& p, const std::string& srcLang, const std::string& tgtLang,
                            const AnalysisOptions& options) {
  p.srcLang = srcLang;
  p.tgtLang = tgtLang;
  if (!options.SubtitleAreas.empty()) p.subtitleAreas = options.SubtitleAreas;
}

}  // namespace

std::pair<std::string, std::string> ParseDubbingModel(const std::string& text) {
  if (text.empty()) return {"", "local"};
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, "local"};
  // Text after a second colon is dropped: "m:cloud:x" gives {"m", "cloud"}, while a plain "m" has
  // already returned {"m", "local"}.
  const size_t next = text.find(':', colon + 1);
  return {text.substr(0, colon),
          text.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1)};
}

// Reduces the request to an engine code, with blank meaning the default. RunSeparation compares
// this code with the stored one, so both sides have to go through CanonicalEngineCode.
std::string wantedSeparationEngine(const std::string& requested) {
  std::string engine = gostr::trimSpace(requested).empty() ? std::string(kDefaultSeparationEngine) : requested;
  return CanonicalEngineCode(engine, "separation");
}

// The store is not owned and has to outlive the service and its copies. With null refused and an
// empty log replaced here, the methods use both without checking.
AnalysisService::AnalysisService(ProjectManager* store, LogFunc log) : store_(store), log_(std::move(log)) {
  if (!store_) throw Error("analysis service needs a project store");
  if (!log_) log_ = noLog();
}

AnalysisService NewAnalysisService(ProjectManager* store, LogFunc log) {
  return AnalysisService(store, std::move(log));
}

void AnalysisService::setStep(const std::string& projectId, const std::string& step, const std::string& status,
                              const std::string& message) {
  try {
    store_->UpdateProjectAnalysisStep(projectId, step, status, message);
  } catch (const std::exception& e) {
    // The step is a report; the work and its results go on without it.
    log_("[Analysis] Failed to record step " + step + "=" + status + " for project " + projectId + ": " + e.what());
  }
}

void AnalysisService::saveIgnoringError(const std::string& projectId, const std::function<void(Project&)>& change,
                                        const char* what) {
  try {
    store_->UpdateProjectFields(projectId, change);
  } catch (const std::exception& e) {
    // The stored record stays as it was; the analysis goes on with what it has.
    log_(std::string("[Analysis] Failed to save ") + what + " of project " + projectId + ": " + e.what());
  }
}

// An exception from separation leaves before transcription starts. Each step decides for itself
// whether it can be skipped, so calling this again after a failure can reuse a finished
// separation.
AnalyzeResult AnalysisService::RunAnalysis(const std::string& projectId, const std::string& srcLang,
                                           const std::string& tgtLang, const std::string& dubbingModel, IAIService& ai,
                                           AnalysisOptions options) {
  options.SeparationModel = wantedSeparationEngine(options.SeparationModel);
  RunSeparation(projectId, srcLang, tgtLang, ai, options);
  return RunTranscription(projectId, srcLang, tgtLang, dubbingModel, ai, options);
}

void AnalysisService::RunSeparation(const std::string& projectId, const std::string& srcLang,
                                    const std::string& tgtLang, IAIService& ai, const AnalysisOptions& options) {
  const std::string wanted = wantedSeparationEngine(options.SeparationModel);

  Project p;
  try {
    p = store_->GetProject(projectId);
  } catch (const std::exception& e) {
    throw wrap("failed to get project", e);
  }
  // Refused before the languages are saved or a step status is touched.
  if (p.noAudioStream) throw Error(kNoAudioForSpeech);
  applyLanguagesAndAreas(p, srcLang, tgtLang, options);
  saveIgnoringError(
      projectId, [&](Project& f) { applyLanguagesAndAreas(f, srcLang, tgtLang, options); }, "languages");
  const std::string folder = store_->EnsureProjectDirectory(projectId).string();

  // A record that names no backend is taken as the default engine's work. A finished separation of
  // that kind is reused when the default is wanted and redone when another engine is.
  const std::string stored = p.separationBackend.empty() ? std::string(kDefaultSeparationEngine) : p.separationBackend;
  if (stepStatus(p, kStepSeparation) == kCompleted && !p.vocalAudioPath.empty() &&
      CanonicalEngineCode(stored, "separation") == wanted) {
    log_("[Analysis] Step 1: Separation already completed, skipping for project " + projectId);
    return;
  }

  setStep(projectId, kStepSeparation, kProcessing, kSeparationRunningMessage);
  log_("[Analysis] Step 1: Separation started for project " + projectId);
  SourceSeparationResponse reply;
  {
    auto stop = startAnalysisStepProgressMonitor(projectId, kStepSeparation, ai);
    try {
      reply = ai.SeparateAudio(folder, p.videoPath, wanted);
    } catch (const std::exception& e) {
      // Stopped before the failure is recorded, as a later tick could otherwise write "processing"
      // over it. The same holds for the stop on the successful path.
      stop();
      setStep(projectId, kStepSeparation, kFailed, std::string("AI separation failed: ") + e.what());
      throw wrap("AI separation failed", e);
    }
    stop();
  }
  log_("[Analysis] Separation finished: vocal=" + reply.VocalPath + ", bgm=" + reply.BgmPath);

  try {
    // The result is dropped: this checks that the project can still be read after the long call,
    // so one deleted meanwhile ends in an error and not in a save.
    store_->GetProject(projectId);
  } catch (const std::exception& e) {
    throw wrap("failed to reload project", e);
  }
  // Sets just the result fields, on the record the store passes in. Writing back p, which was read
  // before the separation, could undo changes made to the project in the meantime.
  saveIgnoringError(
      projectId,
      [&](Project& f) {
        f.vocalAudioPath = reply.VocalPath;
        f.bgmAudioPath = reply.BgmPath;
        // The engine the server reports wins over the requested one; without a report the wanted
        // code is stored. The next run compares this value when it decides whether to skip.
        f.separationBackend =
            reply.SeparationBackend.empty() ? wanted : CanonicalEngineCode(reply.SeparationBackend, "separation");
      },
      "separation result");
  setStep(projectId, kStepSeparation, kCompleted, kSeparationDoneMessage);
}

AnalyzeResult AnalysisService::RunTranscription(const std::string& projectId, const std::string& srcLang,
                                                const std::string& tgtLang, const std::string& dubbingModel,
                                                IAIService& ai, const AnalysisOptions& options) {
  auto [model, mode] = ParseDubbingModel(dubbingModel);
  AnalyzeResult result{model, mode, false};

  // Two of the three calls ignore the returned project and serve as a check that it can still be
  // read.
  auto reload = [&] {
    try {
      return store_->GetProject(projectId);
    } catch (const std::exception& e) {
      throw wrap("failed to reload project", e);
    }
  };

  reload();
  Project p;
  try {
    // A failed save ends the step here, unlike in RunSeparation, because the record returned by
    // the update is the one the rest of the step works from.
    p = store_->UpdateProjectFields(projectId,
                                    [&](Project& f) { applyLanguagesAndAreas(f, srcLang, tgtLang, options); });
  } catch (const std::exception& e) {
    throw wrap("failed to update project", e);
  }
  if (p.vocalAudioPath.empty()) throw Error("transcription requires completed source separation");
  const std::string folder = store_->EnsureProjectDirectory(projectId).string();

  // Recognition by OCR is run again whenever it is asked for. A completed status alone is not
  // enough to skip either: without stored subtitles the step is repeated.
  if (!options.UseOCR && stepStatus(p, kStepTranscription) == kCompleted && !p.subtitles.empty()) {
    log_("[Analysis] Step 2: Transcription already completed, skipping for project " + projectId);
  } else {
    setStep(projectId, kStepTranscription, kProcessing, kTranscriptionRunningMessage);
    log_("[Analysis] Step 2: Transcribe started");
    TranscribeOptions recognition;
    recognition.ASRProvider = options.ASRProvider;
    recognition.SpeakerNum = options.SpeakerNum;
    recognition.UseOCR = options.UseOCR;
    recognition.VideoPath = p.videoPath;
    recognition.Areas = options.SubtitleAreas;
    recognition.OCRConfig = options.OCRConfig;
    std::vector<SubtitleItem> lines;
    {
      auto stop = startAnalysisStepProgressMonitor(projectId, kStepTranscription, ai);
      try {
        lines = ai.Transcribe(folder, p.vocalAudioPath, srcLang, recognition);
      } catch (const std::exception& e) {
        stop();
        setStep(projectId, kStepTranscription, kFailed, std::string("transcription failed: ") + e.what());
        throw wrap("transcription failed", e);
      }
      stop();
    }
    log_("[Analysis] Transcription finished with " + std::to_string(lines.size()) + " subtitles");

    p = reload();
    // Has to come before the save below, since the tracks and the subtitles are both made from
    // these lines.
    InitializeOriginalBaseline(lines);
    saveIgnoringError(
        projectId,
        [&](Project& f) {
          f.tracks = BuildInitialTracks(f, lines);
          f.subtitles = lines;
          f.subtitleOnly = false;
        },
        "recognised lines");
    setStep(projectId, kStepTranscription, kCompleted, kTranscriptionDoneMessage);
    // Stays false when stored lines were reused, which lets the caller tell the two cases apart.
    result.TranscribePerformed = true;
  }

  reload();
  if (!options.KeepStatus)
    saveIgnoringError(
        projectId, [](Project& f) { f.status = kStatusAnalyzed; }, "status");
  return result;
}

// ---- progress ------------------------------------------------------------------------------------

ProgressResponse getAnalysisStepProgress(IAIService& ai, const std::string& step) {
  std::vector<std::string> keys = {step};
  // Transcription is asked for under three keys, in this order; another step only under its own.
  if (step == kStepTranscription) keys = {kStepTranscription, "transcribe", kStepSeparation};

  std::optional<ProgressResponse> active;
  std::optional<ProgressResponse> last;
  std::exception_ptr lastError;
  for (const std::string& key : keys) {
    ProgressResponse reply;
    try {
      reply = ai.GetProgress(key);
    } catch (...) {
      lastError = std::current_exception();
      continue;
    }
    if (isActive(reply.Status)) {
      // The first active reply is kept unless a later active one mentions OCR in any letter case.
      // If "transcribe" is loading a model and the separation key reports "ocr 3/10", the latter
      // is returned; among several OCR replies the last wins.
      if (!active || upper(reply.Message).find("OCR") != std::string::npos) active = reply;
    }
    last = reply;
  }
  // An active reply comes before the last one received, and an error is rethrown only when no key
  // answered. One failing key is thus hidden as long as another replies.
  if (active) return *active;
  if (last) return *last;
  if (lastError) std::rethrow_exception(lastError);
  throw Error("no progress reply");
}

// Makes one poll and logs its failures, since a missed report must not disturb the analysis
// running beside it.
void AnalysisService::pollAnalysisStepProgress(const std::string& projectId, const std::string& step, IAIService& ai) {
  ProgressResponse reply;
  try {
    reply = getAnalysisStepProgress(ai, step);
  } catch (const std::exception& e) {
    log_("[Analysis] Progress polling failed for " + step + ": " + e.what());
    return;
  }
  const std::string status = gostr::toLower(reply.Status);
  // An idle reply without progress or text says nothing about the step and would replace the
  // running message already stored.
  if (status == "idle" && reply.Progress <= 0 && reply.Message.empty()) return;
  // The end is not taken from a poll: the step itself records completion after saving its results.
  // A finished report under one of the other keys therefore cannot close the transcription early.
  if (status == "completed" || reply.Progress >= 100) return;
  try {
    store_->UpdateProjectAnalysisStepProgress(projectId, step, status, reply.Message, reply.Progress);
  } catch (const std::exception& e) {
    log_("[Analysis] Failed to persist progress for " + step + ": " + e.what());
  }
}

// The caller has to call the returned function on each way out of the AI call, the failing one
// included, because the ticker refers to ai by reference.
std::function<void()> AnalysisService::startAnalysisStepProgressMonitor(const std::string& projectId,
                                                                        const std::string& step, IAIService& ai) {
  // The monitor runs on a copy of the service, so it outlives nothing it points at but the store
  // and the AI service, which the caller keeps until the stop function has returned.
  auto ticker = std::make_shared<Ticker>(
      monitorInterval,
      [self = *this, projectId, step, &ai]() mutable { self.pollAnalysisStepProgress(projectId, step, ai); }, true);
  // Copies of this function share the one ticker, and holding the function keeps it alive.
  return [ticker] { ticker->stop(); };
}

}  // namespace tarvio
