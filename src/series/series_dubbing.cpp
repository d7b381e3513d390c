// Series dubbing in two phases (clone every line, then align all subtitles centrally in one
// session per series run), the checkpoint that lets a resumed run skip finished targets, and the
// runners' shared helpers.
#include <atomic>
#include <thread>

#include "ai/local_ai_service.h"
#include "analysis/dubbing_run.h"
#include "dubbing/dubbing_series_checks.h"
#include "dubbing/dubbing_service.h"
#include "models/service_mode.h"
#include "projects/project_manager.h"
#include "series/series_automation.h"
#include "series/series_execution.h"
#include "util/errors.h"

namespace tarvio {

namespace {
constexpr const char* kOfflinePauseMessage = "本地服务中断，已暂停；已生成配音保留，请启动服务后继续";

// Runs fn; an error is dropped (intermediate step states are best effort).
template <class F>
void unchecked(F&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
  }
}
}  // namespace

// Called from catch blocks that rethrow afterwards, so store errors are swallowed here; one that
// escaped would replace the error that really stopped the dubbing.
void SeriesAutomation::recordSeriesDubbingFailure(const std::string& projectId, const std::string& step,
                                                  const std::string& error) {
  log("[SeriesDubbing] project=" + projectId + " step=" + step + " failed: " + error);
  try {
    store().UpdateProjectAnalysisStep(projectId, step, "failed", error);
  } catch (const std::exception& e) {
    log("[SeriesDubbing] 保存失败状态失败: project=" + projectId + " error=" + e.what());
  }
  // Without complete dubbing there is nothing to align, so the later step is blocked. A failed
  // alignment leaves the dubbing step as it is.
  if (step == "dubbing") {
    unchecked([&] {
      store().UpdateProjectAnalysisStep(projectId, "dubbing_alignment", "blocked",
                                        "配音尚未完整生成，补配后再对齐字幕");
    });
  }
  unchecked([&] { store().UpdateProjectStatus(projectId, kStatusFailed); });
  emit("project:updated", projectId);
}

// Clones all lines of one target and leaves a checkpoint that alignSeriesDubbing demands later. A
// failure is recorded on the project and then rethrown, so the batch can decide between pausing
// and failing the episode.
void SeriesAutomation::generateSeriesDubbing(const std::string& projectId, const std::string& model) {
  std::function<void()> stopPoller;
  // Clears the function after use, so the inner and outer catch blocks can both call it and the
  // second call does nothing.
  auto stopProgress = [&] {
    if (stopPoller) {
      stopPoller();
      stopPoller = nullptr;
    }
  };
  try {
    const Project project = store().GetProject(projectId);
    // The check for empty matters: the fingerprint can itself be empty, as handled further down,
    // and two empty strings would otherwise pass as a match.
    if (!project.dubbingCheckpoint.empty() && project.dubbingCheckpoint == DubbingFingerprint(project, model)) {
      log("[SeriesResume] project=" + projectId + " 配音检查点有效，跳过克隆，仅处理未完成字幕对齐");
      store().UpdateProjectAnalysisStep(projectId, "dubbing", "completed", "已复用有效配音");
      store().UpdateProjectStatus(projectId, kStatusDubbed);
      return;
    }
    Project read;
    // The project handed back in read goes into ApplyDubbingResultsToStored together with the
    // cloned lines.
    auto [working, request] = DubbingPipeline(host_.pipeline).prepareDubbingRequest({projectId, model}, &read);
    host_.pipeline.serviceForMode(kModeLocal);
    unchecked([&] {
      store().UpdateProjectAnalysisStep(projectId, "dubbing_alignment", "pending", "配音完成后等待集中字幕对齐");
    });
    unchecked([&] { store().UpdateProjectAnalysisStep(projectId, "dubbing", "processing", "克隆中"); });
    stopPoller = startSeriesDubbingProgress(projectId, "dubbing");
    unchecked([&] { store().UpdateProjectStatus(projectId, kStatusDubbing); });
    // Leaves subtitle alignment out of the clone request, since the batch does it for all targets
    // in its last stage.
    request.DeferSubtitleAlignment = true;
    request.ResumeExisting = true;
    std::shared_ptr<IAIService> ai = host_.appService ? host_.appService() : nullptr;
    if (!ai) throw Error("AI service not available");
    std::vector<SubtitleItem> lines;
    try {
      lines = ai->CloneAll(request);
    } catch (...) {
      stopProgress();
      throw;
    }
    // Stopping waits for the poller thread to end. Were it still running, a late "processing"
    // write could land on top of the final step state.
    stopProgress();
    // The clone may have run for hours: the lines land on the project as it is stored now.
    DubbingService dubbing = NewDubbingService(&store(), host_.pipeline.log);
    const Project applied = dubbing.ApplyDubbingResultsToStored(read, std::move(lines));
    const std::string fingerprint = DubbingFingerprint(applied, model);
    // An empty fingerprint means the output is incomplete. The validation gets the first chance to
    // throw a more exact error; the general one follows if it finds nothing.
    if (fingerprint.empty()) {
      ValidateSeriesDubbingMedia(applied);
      throw Error("配音产物不完整，不能进入字幕对齐");
    }
    // Not wrapped in unchecked, unlike the step writes after it: without a stored checkpoint
    // alignment would refuse the target, so failing to save it fails the dubbing.
    store().UpdateProjectFields(projectId, [&](Project& p) { p.dubbingCheckpoint = fingerprint; });
    unchecked([&] { store().UpdateProjectAnalysisStep(projectId, "dubbing", "completed", "配音完成，等待字幕对齐"); });
    unchecked([&] {
      store().UpdateProjectAnalysisStep(projectId, "dubbing_alignment", "pending", "配音完成，等待字幕对齐");
    });
    emit("project:updated", projectId);
  } catch (const std::exception& e) {
    stopProgress();
    recordSeriesDubbingFailure(projectId, "dubbing", e.what());
    throw;
  }
}

// Aligns the subtitles of one target that has a valid checkpoint, with the same pattern of
// recording and rethrowing as the clone phase.
void SeriesAutomation::alignSeriesDubbing(const std::string& projectId, const std::string& sessionId,
                                          const std::string& model) {
  std::function<void()> stopPoller;
  auto stopProgress = [&] {
    if (stopPoller) {
      stopPoller();
      stopPoller = nullptr;
    }
  };
  try {
    const Project project = store().GetProject(projectId);
    auto it = project.analysisSteps.find("dubbing_alignment");
    // Nothing to do when the step is missing or already ended, which makes a repeated call
    // harmless. The caller cannot tell this from a fresh success and reads the project again.
    if (it == project.analysisSteps.end() || it->second.status == "completed" || it->second.status == "degraded") {
      return;
    }
    // The lines or their inputs changed after cloning, so the target has to go through dubbing
    // again before its subtitles can be timed.
    if (project.dubbingCheckpoint.empty() || project.dubbingCheckpoint != DubbingFingerprint(project, model)) {
      throw Error("配音输入或产物已变更，请继续配音阶段后再对齐字幕");
    }
    store().UpdateProjectAnalysisStep(projectId, "dubbing", "completed", "配音检查点有效，复用已有配音");
    unchecked(
        [&] { store().UpdateProjectAnalysisStep(projectId, "dubbing_alignment", "processing", "正在集中对齐字幕"); });
    stopPoller = startSeriesDubbingProgress(projectId, "dubbing_alignment");
    std::shared_ptr<LocalAIService> client = localClient();
    if (!client) throw Error("当前服务不支持集中字幕对齐");
    std::pair<std::vector<SubtitleItem>, std::string> result;
    // Read again after the step writes above, so that alignment and the later merge start from the
    // project as it is stored now.
    const Project read = store().GetProject(projectId);
    try {
      result = client->AlignDubbing(store(), read, sessionId);
    } catch (...) {
      stopProgress();
      throw;
    }
    stopProgress();
    DubbingService dubbing = NewDubbingService(&store(), host_.pipeline.log);
    const Project applied = dubbing.ApplyDubbingResultsToStored(read, std::move(result.first));
    // Computed anew from the project with the alignment applied. If alignment changed anything the
    // fingerprint covers, the old checkpoint would no longer match and a resumed run would clone
    // again.
    const std::string fingerprint = DubbingFingerprint(applied, model);
    store().UpdateProjectFields(projectId, [&](Project& p) { p.dubbingCheckpoint = fingerprint; });
    const std::string& status = result.second;
    const std::string message = status == "degraded" ? "配音完成，部分字幕使用估算时间" : "字幕对齐完成";
    store().UpdateProjectAnalysisStep(projectId, "dubbing_alignment", status, message);
    log("[SeriesAlignment] project=" + projectId + " status=" + status + " " + message);
    emit("project:updated", projectId);
  } catch (const std::exception& e) {
    stopProgress();
    recordSeriesDubbingFailure(projectId, "dubbing_alignment", e.what());
    throw;
  }
}

// Gives all targets or none. For two languages of which only one has a child, the result is empty,
// not a list of one. With fewer than two languages the episode is its own target, provided it can
// be read.
std::vector<std::string> SeriesAutomation::seriesEpisodeTargets(const std::string& episodeId,
                                                                const std::vector<std::string>& langs) {
  Project episode;
  try {
    episode = store().GetProject(episodeId);
  } catch (const std::exception&) {
    return {};
  }
  if (langs.size() < 2) return {episodeId};
  std::vector<std::string> out;
  for (const std::string& lang : langs) {
    std::string id;
    for (const LangChild& c : episode.langChildren) {
      if (c.lang == lang) {
        id = c.projectId;
        break;
      }
    }
    if (id.empty()) return {};
    out.push_back(id);
  }
  return out;
}

bool SeriesAutomation::seriesEpisodeFinished(const std::string& episodeId, const std::vector<std::string>& langs,
                                             bool dubbing) {
  const std::vector<std::string> targets = seriesEpisodeTargets(episodeId, langs);
  // An empty list means that the targets could not be determined; without this check the loop
  // would be skipped and the episode reported as finished.
  if (targets.empty()) return false;
  for (const std::string& id : targets) {
    try {
      if (!SeriesProjectFinished(store().GetProject(id), dubbing)) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

// One stale or unreadable target makes the whole episode not reusable. It then passes through the
// normal stages, where targets that are still valid are skipped singly.
std::vector<std::string> SeriesAutomation::reusableSeriesEpisodeTargets(const std::string& episodeId,
                                                                        const std::vector<std::string>& langs,
                                                                        const std::string& model) {
  if (model.empty()) return {};
  const std::vector<std::string> targets = seriesEpisodeTargets(episodeId, langs);
  if (targets.empty()) return {};
  for (const std::string& id : targets) {
    try {
      const Project p = store().GetProject(id);
      if (p.dubbingCheckpoint.empty() || p.dubbingCheckpoint != DubbingFingerprint(p, model)) return {};
    } catch (const std::exception&) {
      return {};
    }
  }
  return targets;
}

// Called after a step has thrown, to tell an outage from a fault of the episode. True means the
// series is now stopped and the caller must return; false means the error should be handled as an
// ordinary failure. Modes other than local always give false.
bool SeriesAutomation::pauseSeriesIfOffline(const std::string& seriesId, const std::string& serviceMode,
                                            const std::string& stage, int index, int completed, int failed) {
  const std::string mode = serviceMode.empty() ? std::string(kModeLocal) : serviceMode;
  if (mode != kModeLocal) return false;
  std::shared_ptr<LocalAIService> client = localClient();
  if (!client) return false;
  bool ready = false;
  try {
    ready = client->CheckReady();
  } catch (const std::exception&) {
    // A readiness check that throws counts as offline.
    ready = false;
  }
  if (ready) return false;
  updateAutoModeProgress(seriesId, index, "stopped", stage, completed, kOfflinePauseMessage, failed);
  try {
    // If this fails it is only logged; the run still pauses, as the stopped state has been
    // reported already.
    RecoverSeriesExecution(store(), seriesId, true);
  } catch (const std::exception& e) {
    log("[AutoMode] Failed to reset interrupted steps for " + seriesId + ": " + e.what());
  }
  log("[BatchProcess] paused because local service is offline: series=" + seriesId + " stage=" + stage);
  return true;
}

// Expects the id under which runBatch had its targets aligned, which is the series id. Errors are
// only logged.
void SeriesAutomation::closeSeriesAlignment(const std::string& seriesId) {
  std::shared_ptr<LocalAIService> client = localClient();
  if (!client) return;
  try {
    client->CloseDubbingAlignment(seriesId);
  } catch (const std::exception& e) {
    log("[BatchProcess] close alignment session=" + seriesId + " error=" + e.what());
  }
}

// Starts a thread that copies the service's progress to the given step and returns the function
// that ends it. That function must be called: the loop watches only signal, so the thread's
// destructor alone would wait for it without end.
std::function<void()> SeriesAutomation::startSeriesDubbingProgress(const std::string& projectId,
                                                                   const std::string& step) {
  auto signal = std::make_shared<StopSignal>();
  std::shared_ptr<IAIService> ai = host_.appService ? host_.appService() : nullptr;
  const auto tick = timings.progressTick;
  auto thread = std::make_shared<std::jthread>([this, signal, ai, projectId, step, tick] {
    // A value outside the normal range, so the first report is written even if it has progress 0
    // and no message.
    double lastProgress = -1;
    std::string lastMessage;
    while (!signal->waitFor(tick)) {
      if (!ai) continue;
      ProgressResponse r;
      try {
        r = ai->GetProgress("cloning");
      } catch (const std::exception&) {
        continue;
      }
      // Passes on only states of work in progress; the end states are written by the method that
      // started the poller.
      if (r.Status != "processing" && r.Status != "loading_model") continue;
      // Spares the store a write on each tick while nothing has changed.
      if (r.Progress == lastProgress && r.Message == lastMessage) continue;
      lastProgress = r.Progress;
      lastMessage = r.Message;
      unchecked(
          [&] { store().UpdateProjectAnalysisStepProgress(projectId, step, "processing", r.Message, r.Progress); });
    }
  });
  auto once = std::make_shared<std::once_flag>();
  return [signal, thread, once] {
    // Copies of the returned function share one flag, so closing and joining happen once however
    // often they are called.
    std::call_once(*once, [&] {
      signal->close();
      if (thread->joinable()) thread->join();
    });
  };
}

}  // namespace tarvio
