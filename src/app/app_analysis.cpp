// Bound analysis commands: the single-language analysis (with the automatic dubbing start that can
// follow it) and the three multi-language analyses, which recognise speech (optionally fused with
// OCR of burnt-in subtitles), may erase those subtitles, and then make one language child per
// target language. Each command checks synchronously, takes its project in the busy registry and
// runs the work in one background task whose outcome arrives by events.
#include <condition_variable>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ai/ai_service.h"
#include "ai/local_ai_auth.h"
#include "analysis/analysis_service.h"
#include "analysis/multi_lang_service.h"
#include "app/app.h"
#include "app/app_project.h"
#include "media/ffmpeg_wrapper.h"
#include "media/media_handover.h"
#include "media/media_preparation.h"
#include "models/project.h"
#include "models/service_mode.h"
#include "platform/bind.h"
#include "projects/busy_registry.h"
#include "projects/project_manager.h"
#include "subtitles/subtitle_processing.h"
#include "util/errors.h"

namespace tarvio {

namespace {

constexpr const char* kAnalysisJob = "分析";
constexpr const char* kNoTargetLanguage = "请至少选择一个目标语种";
constexpr const char* kOCRNeedsAreas = "启用OCR融合前，请先在视频画面中框选字幕区域";

ProjectManager& store(App& app) {
  if (!app.projectManager) throw Error("project store not available");
  return *app.projectManager;
}

// Holds the project for the task; moved into it once it starts.
using SharedLease = std::shared_ptr<ProjectBusyRegistry::Lease>;

// The end of a failed analysis task. A refusal that never reached the AI server (the GPU busy with
// another job, a local task that could not be submitted) is not a failure of this project: its
// status goes back to what it was and the event carries the reason. Anything else is reported as a
// processing error (status "failed").
void endFailedAnalysis(App& app, ProjectBusyRegistry::Lease& lease, const std::string& projectId,
                       const std::string& previousStatus, const std::exception& cause, const std::string& text) {
  lease.release();
  if (isError(cause, ErrLocalGPUBusy) || isError(cause, ErrLocalTaskNotSubmitted)) {
    app.log("[Analysis] Project " + projectId + " not analysed, nothing was submitted: " + text);
    try {
      store(app).UpdateProjectStatus(projectId, previousStatus);
    } catch (const std::exception& e) {
      app.log("[Analysis] Could not restore the status of project " + projectId + ": " + e.what());
    }
    app.emit("project:status", {{"status", previousStatus}, {"projectId", projectId}, {"error", text}});
    return;
  }
  app.handleProcessingError(projectId, text);
}

void spawnOrRefuse(App& app, std::function<void(std::stop_token)> task) {
  if (!app.tasks.spawn(std::move(task))) throw Error("application is shutting down");
}

// Waits up to `delay`; false when the application is stopping.
bool pause(std::stop_token stop, std::chrono::milliseconds delay) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

std::string statusOf(App& app, const std::string& projectId) {
  try {
    return store(app).GetProject(projectId).status;
  } catch (const std::exception&) {
    return "";
  }
}

// Refuses speech analysis of a video without sound before anything starts. Projects imported before
// preparation recorded it are probed once and the answer is stored. A video the confined probe
// cannot read as real media with sound (a list posing as a video among them) is refused as well,
// with the reason, before anything is handed to the AI server.
void refuseSilentVideo(App& app, const std::string& projectId) {
  const Project p = store(app).GetProject(projectId);
  bool silent = p.noAudioStream;
  if (!silent && !p.videoPath.empty()) {
    try {
      NewFFmpegWrapper().ValidateAudioStream(localMediaInput(p.videoPath));
    } catch (const std::exception& e) {
      silent = isError(e, ErrNoAudioStream);
      if (!silent) app.log("[Analysis] Sound of project " + projectId + " not probed: " + e.what());
    }
    if (silent) {
      try {
        store(app).UpdateProjectFields(projectId, [](Project& f) { f.noAudioStream = true; });
        app.emit("project:updated", projectId);
      } catch (const std::exception& e) {
        app.log("[Analysis] Could not record the missing sound of project " + projectId + ": " + e.what());
      }
    }
  }
  if (silent) {
    app.log("[Analysis] Project " + projectId + " not analysed: its video has no audio stream");
    throw Error(kNoAudioForSpeech);
  }
  if (p.videoPath.empty()) return;
  try {
    checkMediaHandOver(localMediaInput(p.videoPath), MediaNeed::Audio);
  } catch (const std::exception& e) {
    app.log("[Analysis] Project " + projectId + " not analysed: " + e.what());
    throw;
  }
}

// ---- single language -----------------------------------------------------------------------------

void AnalyzeVideo(App& app, const std::string& projectId, const std::string& srcLang, const std::string& tgtLang,
                  const std::string& dubbingModel, const std::string& serviceMode, const std::string& asrProvider,
                  const std::string& separationModel, int speakerNum) {
  checkProjectExecutionMode(store(app), projectId, serviceMode);
  refuseSilentVideo(app, projectId);
  std::string mode = serviceMode.empty() ? std::string(kModeLocal) : serviceMode;
  std::shared_ptr<IAIService> ai = app.getAIServiceForMode(mode);
  auto lease = std::make_shared<ProjectBusyRegistry::Lease>(projectBusyRegistry().acquire(projectId, kAnalysisJob));

  AnalysisOptions options;
  options.ASRProvider = asrProvider;
  options.SeparationModel = separationModel;
  options.SpeakerNum = speakerNum;
  spawnOrRefuse(app, [&app, lease, ai, projectId, srcLang, tgtLang, dubbingModel, options](std::stop_token stop) {
    ProjectBusyRegistry::Lease held = std::move(*lease);
    const std::string previous = statusOf(app, projectId);
    try {
      store(app).UpdateProjectStatus(projectId, kStatusAnalyzing);
    } catch (const std::exception& e) {
      endFailedAnalysis(app, held, projectId, previous, e, e.what());
      return;
    }
    app.emit("project:status", {{"status", kStatusAnalyzing}, {"projectId", projectId}});

    AnalysisService service = NewAnalysisService(app.projectManager.get(), app.logFunc());
    service.monitorInterval = app.analysisMonitorInterval;
    AnalyzeResult result;
    try {
      result = service.RunAnalysis(projectId, srcLang, tgtLang, dubbingModel, *ai, options);
    } catch (const std::exception& e) {
      endFailedAnalysis(app, held, projectId, previous, e, e.what());
      return;
    }
    held.release();
    app.emit("project:updated", projectId);
    app.emit("project:status", {{"status", kStatusAnalyzed}, {"projectId", projectId}});

    if (result.ModelID.empty()) return;
    app.log("[AnalyzeVideo] Auto-triggering dubbing with model: " + result.ModelID + ", mode: " + result.DubbingMode);
    if (!pause(stop, app.autoDubbingDelay)) return;
    if (!app.generateDubbingWithMode) {
      app.log("[AnalyzeVideo] Dubbing is not available in this build; project " + projectId + " stays analysed");
      return;
    }
    // The dubbing reports its own outcome by event.
    app.generateDubbingWithMode(projectId, result.ModelID, {}, result.DubbingMode, false, false);
  });
}

// ---- multi-language -----------------------------------------------------------------------------

struct MultiLangRequest {
  std::string projectId;
  std::string srcLang;
  std::vector<std::string> tgtLangs;
  std::string serviceMode;
  std::string asrProvider;
  std::string separationModel;
  int speakerNum = 0;
  std::vector<SubtitleArea> areas;
  bool ocr = false;
  bool removal = false;
};

void runMultiLangAnalysis(App& app, ProjectBusyRegistry::Lease& lease, const MultiLangRequest& r,
                          const std::string& previous, IAIService& ai, IAIService* removalAI) {
  AnalysisService service = NewAnalysisService(app.projectManager.get(), app.logFunc());
  service.monitorInterval = app.analysisMonitorInterval;
  AnalysisOptions options;
  options.ASRProvider = r.asrProvider;
  options.SeparationModel = r.separationModel;
  options.SpeakerNum = r.speakerNum;
  options.UseOCR = r.ocr;
  options.SubtitleAreas = r.areas;
  options.OCRConfig.set(nlohmann::json{{"language", r.srcLang}, {"sample_step", 1}, {"use_gpu", true}});
  // The project reads analyzed only once its language children exist: whoever waits on the status
  // (the agent's workflow, a page) would otherwise find an analysed project without the child it
  // asked for. The last step below sets it.
  options.KeepStatus = true;
  try {
    service.RunAnalysis(r.projectId, r.srcLang, "", "", ai, options);
  } catch (const std::exception& e) {
    endFailedAnalysis(app, lease, r.projectId, previous, e, e.what());
    return;
  }

  if (r.removal && removalAI) {
    app.log("[SubtitleProcess] projectId=" + r.projectId + " stage=removal status=started");
    try {
      SubtitleProcessingService removal(store(app), app.logFunc());
      removal.monitorInterval = app.analysisMonitorInterval;
      removal.runRemoval(r.projectId, r.srcLang, r.areas, *removalAI, kRemoveScopeAuto);
    } catch (const std::exception& e) {
      try {
        store(app).UpdateProjectAnalysisStep(r.projectId, kStepSubtitleRemove, "failed", e.what());
      } catch (const std::exception& again) {
        app.log("[SubtitleProcess] persist subtitle_remove failed: " + std::string(again.what()));
      }
      endFailedAnalysis(app, lease, r.projectId, previous, e, std::string("识别已完成，字幕擦除失败: ") + e.what());
      return;
    }
    app.log("[SubtitleProcess] projectId=" + r.projectId + " stage=removal status=completed");
  }

  Project main;
  try {
    main = store(app).GetProject(r.projectId);
  } catch (const std::exception& e) {
    endFailedAnalysis(app, lease, r.projectId, previous, e, e.what());
    return;
  }
  try {
    NewMultiLangService(app.projectManager.get(), app.logFunc()).CreateLangSubProjects(&main, r.tgtLangs);
  } catch (const std::exception& e) {
    endFailedAnalysis(app, lease, r.projectId, previous, e, std::string("创建多语种子项目失败: ") + e.what());
    return;
  }
  try {
    store(app).UpdateProjectStatus(r.projectId, kStatusAnalyzed);
  } catch (const std::exception& e) {
    endFailedAnalysis(app, lease, r.projectId, previous, e, e.what());
    return;
  }
  lease.release();
  app.emit("project:updated", r.projectId);
  app.emit("project:status", {{"status", kStatusAnalyzed}, {"projectId", r.projectId}});
}

void AnalyzeVideoMultiLang(App& app, MultiLangRequest r) {
  checkProjectExecutionMode(store(app), r.projectId, r.serviceMode);
  if (r.tgtLangs.empty()) throw Error(kNoTargetLanguage);
  if (r.ocr && r.areas.empty()) throw Error(kOCRNeedsAreas);
  refuseSilentVideo(app, r.projectId);
  if (r.serviceMode.empty()) r.serviceMode = kModeLocal;
  std::shared_ptr<IAIService> ai = app.getAIServiceForMode(r.serviceMode);
  std::shared_ptr<IAIService> removalAI;
  if (r.removal) {
    try {
      removalAI = app.getAIServiceForMode(kModeLocal);
    } catch (const std::exception& e) {
      throw wrap("字幕擦除需要本地 AI 服务", e);
    }
    // A removal that is still running is in progress, not done: say so.
    if (subtitleStepRunning(store(app).GetProject(r.projectId), kStepSubtitleRemove)) throw Error(kSubtitleJobRunning);
  }
  auto lease = std::make_shared<ProjectBusyRegistry::Lease>(projectBusyRegistry().acquire(r.projectId, kAnalysisJob));
  const std::string previous = statusOf(app, r.projectId);
  store(app).UpdateProjectStatus(r.projectId, kStatusAnalyzing);
  app.emit("project:status", {{"status", kStatusAnalyzing}, {"projectId", r.projectId}});
  try {
    spawnOrRefuse(app, [&app, lease, r, previous, ai, removalAI](std::stop_token) {
      ProjectBusyRegistry::Lease held = std::move(*lease);
      runMultiLangAnalysis(app, held, r, previous, *ai, removalAI.get());
    });
  } catch (const std::exception& e) {
    lease->release();
    try {
      store(app).UpdateProjectStatus(r.projectId, previous);
    } catch (const std::exception&) {
    }
    throw;
  }
}

}  // namespace

void registerAnalysisBindings(App& app) {
  Bindings& b = app.bindings();

  bindMethod(b, "AnalyzeVideo",
             {"projectId", "srcLang", "tgtLang", "dubbingModel", "serviceMode", "asrProvider", "separationModel",
              "speakerNum"},
             [&app](const std::string& projectId, const std::string& srcLang, const std::string& tgtLang,
                    const std::string& dubbingModel, const std::string& serviceMode, const std::string& asrProvider,
                    const std::string& separationModel, int speakerNum) {
               AnalyzeVideo(app, projectId, srcLang, tgtLang, dubbingModel, serviceMode, asrProvider, separationModel,
                            speakerNum);
             });

  bindMethod(
      b, "AnalyzeVideoMultiLang",
      {"projectId", "srcLang", "tgtLangs", "serviceMode", "asrProvider", "separationModel", "speakerNum"},
      [&app](const std::string& projectId, const std::string& srcLang, const std::vector<std::string>& tgtLangs,
             const std::string& serviceMode, const std::string& asrProvider, const std::string& separationModel,
             int speakerNum) {
        AnalyzeVideoMultiLang(
            app,
            {projectId, srcLang, tgtLangs, serviceMode, asrProvider, separationModel, speakerNum, {}, false, false});
      });

  bindMethod(
      b, "AnalyzeVideoMultiLangWithOCR",
      {"projectId", "srcLang", "tgtLangs", "serviceMode", "asrProvider", "separationModel", "speakerNum", "areas"},
      [&app](const std::string& projectId, const std::string& srcLang, const std::vector<std::string>& tgtLangs,
             const std::string& serviceMode, const std::string& asrProvider, const std::string& separationModel,
             int speakerNum, const std::vector<SubtitleArea>& areas) {
        AnalyzeVideoMultiLang(app, {projectId, srcLang, tgtLangs, serviceMode, asrProvider, separationModel, speakerNum,
                                    areas, true, false});
      });
  bindMethod(
      b, "AnalyzeVideoMultiLangWithOCRAndRemoval",
      {"projectId", "srcLang", "tgtLangs", "serviceMode", "asrProvider", "separationModel", "speakerNum", "areas"},
      [&app](const std::string& projectId, const std::string& srcLang, const std::vector<std::string>& tgtLangs,
             const std::string& serviceMode, const std::string& asrProvider, const std::string& separationModel,
             int speakerNum, const std::vector<SubtitleArea>& areas) {
        AnalyzeVideoMultiLang(app, {projectId, srcLang, tgtLangs, serviceMode, asrProvider, separationModel, speakerNum,
                                    areas, true, true});
      });
}

}  // namespace tarvio
