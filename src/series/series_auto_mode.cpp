// The auto-mode run: every episode of a series through media preparation, separation,
// recognition, translation (in parallel), dubbing and, with local dubbing, the central alignment,
// one stage for all episodes before the next.
#include <condition_variable>
#include <thread>

#include "ai/gpu_guard.h"
#include "analysis/analysis_service.h"
#include "analysis/dubbing_run.h"
#include "analysis/translation_run.h"
#include "dubbing/dubbing_series_checks.h"
#include "models/service_mode.h"
#include "projects/project_manager.h"
#include "series/series_automation.h"
#include "series/series_execution.h"
#include "util/errors.h"

namespace tarvio {

namespace {

// Starts a series run and drives it on a background task. StartSeriesAutoMode claims the runner
// slot and the episodes, then hands runAutoModePipeline over as the run's body. That method walks
// the stages and calls processEpisodeStage per episode, which decides from the freshly loaded
// project whether there is work, does it, and waits on the stored status through pollUntil. Errors
// travel up as exceptions; the pipeline turns them into a stop, an offline pause or a failed
// episode that later stages skip. The stop signal is shared by all these steps, and the failure
// set is shared with the translation threads.
bool isResume(const std::string& runStatus) {
  return runStatus == "stopped" || runStatus == "paused" || runStatus == "running";
}

std::string orLocal(const std::string& mode) { return mode.empty() ? std::string(kModeLocal) : mode; }

// A counting semaphore whose acquire also ends on the run's stop signal.
class Slots {
 public:
  // n must be at least 1: with no free slot and nobody to release one, acquire would wait until
  // the run is stopped.
  explicit Slots(int n) : free_(n) {}
  // False when the stop signal closed before a slot was free (nothing is taken then).
  bool acquire(const StopSignal& stop) {
    std::unique_lock lock(mu_);
    while (true) {
      // Stop is tested before the free count, so a stopped run starts no further work even when
      // slots are free.
      if (stop.closed()) return false;
      if (free_ > 0) {
        --free_;
        return true;
      }
      // Closing the stop signal does not notify cv_, so the wait is cut into 20 ms pieces to look
      // at the signal again. A release wakes a waiter sooner.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  void release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace

// Holds mu_ from the running check to the end, as startRunLocked requires, so two starts cannot
// both find the slot free. The requested mode and the stored mode of the series must both pass the
// local check before the lock is taken.
void SeriesAutomation::StartSeriesAutoMode(const std::string& seriesId, const std::string& srcLang,
                                           const std::string& tgtLang, const std::string& dubbingModel,
                                           const std::string& serviceMode, const std::string& asrProvider,
                                           const std::string& llmProvider) {
  RequireLocalProjectMode(serviceMode);
  RequireLocalProjectMode(store().GetSeries(seriesId).serviceMode);
  std::lock_guard lock(mu_);
  if (running_) {
    if (seriesID_ == seriesId) throw Error("该剧集的自动模式已在运行中");
    throw Error("另一个剧集正在自动处理中，请先停止后再启动");
  }
  Series series;
  try {
    series = store().GetSeries(seriesId);
  } catch (const std::exception& e) {
    throw wrap("获取剧集失败", e);
  }
  const std::vector<Project> episodes = GetSeriesProjects(seriesId);
  const auto [model, dubMode] = ParseDubbingModel(dubbingModel);
  const std::string mode = orLocal(serviceMode);
  // The GPU guard is told the run is local when either the service mode or the dubbing part is. A
  // dubbing mode counts only together with a model name.
  const bool local = mode == kModeLocal || (!model.empty() && dubMode == kModeLocal);

  // Every episode (and its language children) is the run's while it lasts.
  std::vector<std::string> held;
  for (const Project& p : episodes) {
    held.push_back(p.id);
    for (const LangChild& c : p.langChildren) held.push_back(c.projectId);
  }
  // Taken before the GPU guard is told of the run, so an exception here leaves nothing to undo.
  // The leases then move into startRunLocked, which releases them when the run's body is over.
  std::vector<ProjectBusyRegistry::Lease> leases = projectBusyRegistry().acquireAll(held, kSeriesRunJob);

  processGPUGuard()->BeginSeriesGPU(seriesId, local, episodes);
  RunParams run{seriesId, srcLang, tgtLang, dubbingModel, serviceMode, asrProvider, llmProvider, nullptr};
  auto markRunning = [&] {
    return store().UpdateSeriesExecution(seriesId, [&](Series& s) {
      s.autoMode = true;
      // Resuming keeps the step, episode index and counts of the interrupted run. After another
      // status, such as "completed" or "failed", they start from zero. The old error is cleared in
      // both cases.
      if (isResume(s.autoModeStatus)) {
        s.autoModeError.clear();
      } else {
        s.autoModeStep.clear();
        s.currentEpisodeIndex = 0;
        s.autoModeError.clear();
        s.completedCount = 0;
        s.failedCount = 0;
      }
      s.autoModeStatus = "running";
      s.srcLang = srcLang;
      s.tgtLang = tgtLang;
      s.tgtLangs = {tgtLang};
      s.dubbingModel = dubbingModel;
      // The store keeps the mode it first recorded for the series (always local by now).
      s.serviceMode = NormalizeProjectMode(s.serviceMode.empty() ? mode : s.serviceMode);
      s.asrProvider = asrProvider;
      s.llmProvider = llmProvider;
      s.status = "processing";
    });
  };
  try {
    startRunLocked(seriesId, std::move(leases), markRunning,
                   [this, run](const std::shared_ptr<StopSignal>& stop) mutable {
                     run.stop = stop;
                     runAutoModePipeline(run);
                   });
  } catch (...) {
    // Pairs with BeginSeriesGPU above when the start fails, before the error goes on to the
    // caller.
    processGPUGuard()->EndSeriesGPU(seriesId);
    throw;
  }
}

// Runs on the task started by startRunLocked. Failing to list the episodes ends the run as
// "failed", while a series without episodes ends as "completed", so the stage loop has at least
// one episode.
void SeriesAutomation::runAutoModePipeline(const RunParams& run) {
  const std::string& id = run.seriesId;
  const StopSignal& stop = *run.stop;
  std::vector<Project> episodes;
  try {
    episodes = GetSeriesProjects(id);
  } catch (const std::exception& e) {
    finishAutoMode(id, "failed", std::string("获取剧集项目列表失败: ") + e.what());
    return;
  }
  if (episodes.empty()) {
    finishAutoMode(id, "completed", "");
    return;
  }
  const int n = static_cast<int>(episodes.size());
  const auto [model, dubMode] = ParseDubbingModel(run.dubbingModel);
  std::vector<std::string> stages = {"media_prep", "separation", "transcription", "translation", "dubbing"};
  // The mode inside the dubbing model wins, then the service mode, then local. With a model given
  // and both modes empty the result is local, so alignment becomes the sixth stage; without a
  // model there are five.
  const std::string effectiveDubMode = dubMode.empty() ? orLocal(run.serviceMode) : dubMode;
  if (!run.dubbingModel.empty() && effectiveDubMode == kModeLocal) stages.push_back("dubbing_alignment");
  // An episode counts as completed only after this stage, which is "dubbing" or
  // "dubbing_alignment" depending on the list above.
  const std::string lastStage = stages.back();
  log("[AutoMode] Starting stage-based processing for " + std::to_string(n) + " episodes in series " + id);

  // Guards failedSet and failed, which the translation threads write at the same time. Both counts
  // begin at zero on a resumed run too: episodes finished earlier are skipped by
  // processEpisodeStage without an error and counted again at the last stage.
  std::mutex failedMu;
  std::set<std::string> failedSet;
  int failed = 0;
  int completed = 0;
  auto isFailed = [&](const std::string& pid) {
    std::lock_guard lock(failedMu);
    return failedSet.count(pid) > 0;
  };

  for (const std::string& stage : stages) {
    if (stop.closed()) return;
    if (stage == "translation") {
      updateAutoStep(id, "translation");
      const int limit = TranslationTaskConcurrency(run.serviceMode, run.llmProvider, kTranslationSourceUserConfig);
      log("[AutoMode] Starting translation for " + std::to_string(n) + " episodes (max " + std::to_string(limit) +
          " concurrent)");
      Slots slots(limit);
      std::vector<std::jthread> items;
      for (int p = 0; p < n; ++p) {
        const Project& ep = episodes[p];
        if (isFailed(ep.id)) continue;
        // Leaves the loop instead of returning, so that the threads already started are joined and
        // the stopped state is written below.
        if (stop.closed() || !slots.acquire(stop)) break;
        // p is copied because the loop changes it. Everything else is taken by reference, so the
        // threads must be joined before slots, episodes or the failure set go away.
        items.emplace_back([&, p] {
          const Project& e = episodes[p];
          log("[AutoMode] Parallel translation " + std::to_string(p + 1) + "/" + std::to_string(n) + ": " + e.name);
          // An exception leaving a thread's function would end the process, so the failure is
          // recorded here and the slot is released afterwards.
          try {
            processEpisodeStage(e.id, "translation", run);
          } catch (const std::exception& err) {
            // An error that arrives after a stop is not held against the episode.
            if (!stop.closed()) {
              log("[AutoMode] Episode " + std::to_string(p + 1) + "/" + std::to_string(n) +
                  " translation failed: " + err.what());
              std::lock_guard lock(failedMu);
              if (failedSet.insert(e.id).second) ++failed;
            }
          }
          slots.release();
        });
      }
      for (auto& t : items) t.join();
      if (stop.closed()) {
        // Index 0 is reported because parallel work has no single current episode.
        updateAutoModeProgress(id, 0, "stopped", "translation", completed, "", failed);
        return;
      }
      log("[AutoMode] Parallel translation completed for series " + id);
      continue;
    }
    for (int p = 0; p < n; ++p) {
      const Project& ep = episodes[p];
      // An episode that failed in an earlier stage takes no part in the later ones, which build on
      // its results.
      if (isFailed(ep.id)) continue;
      const std::string pos = std::to_string(p + 1) + "/" + std::to_string(n);
      if (stop.closed()) {
        log("[AutoMode] Stopped by user at episode " + pos);
        // The stored index is zero-based and the log position one-based: with ten episodes, p = 2
        // is logged as "3/10".
        updateAutoModeProgress(id, p, "stopped", stage, completed, "", failed);
        return;
      }
      log("[AutoMode] Stage " + stage + ", episode " + pos + ": " + ep.name);
      updateAutoModeProgress(id, p, "running", stage, completed, "", failed);
      try {
        processEpisodeStage(ep.id, stage, run);
      } catch (const std::exception& e) {
        // Checked first, because a stop surfaces as an ordinary exception from the waits and may
        // be wrapped in another text. Only the signal tells it apart from a real failure.
        if (stop.closed()) {
          log("[AutoMode] Stopped by user after stage " + stage + " for episode " + pos);
          updateAutoModeProgress(id, p, "stopped", stage, completed, "", failed);
          return;
        }
        log("[AutoMode] Episode " + pos + " failed: " + e.what());
        // When this pauses the series the run ends here, and the episode is not marked as failed.
        if (pauseSeriesIfOffline(id, run.serviceMode, stage, p, completed, failed)) return;
        {
          std::lock_guard lock(failedMu);
          failedSet.insert(ep.id);
          ++failed;
        }
        updateAutoModeProgress(id, p, "running", stage, completed, "第" + std::to_string(p + 1) + "集失败: " + e.what(),
                               failed);
        continue;
      }
      if (stage == lastStage) {
        log("[AutoMode] Episode " + pos + " completed successfully");
        ++completed;
      }
    }
  }
  // The run is "failed" only when something failed and nothing completed: 3 failures with 7
  // completed give "completed", 10 failures with none completed give "failed". Index n lies one
  // past the last episode.
  updateAutoModeProgress(id, n, failed > 0 && completed == 0 ? "failed" : "completed", "", completed, "", failed);
  log("[AutoMode] Series " + id + " auto-mode finished: " + std::to_string(completed) + " completed, " +
      std::to_string(failed) + " failed");
}

// Returns normally both when the stage was done and when it does not apply to the episode; an
// exception means it failed or was stopped. The project is a copy, so it is reloaded after each
// wait whose outcome is needed.
void SeriesAutomation::processEpisodeStage(const std::string& projectId, const std::string& stage,
                                           const RunParams& run) {
  const StopSignal& stop = *run.stop;
  auto reload = [&] {
    try {
      return store().GetProject(projectId);
    } catch (const std::exception& e) {
      throw wrap("获取项目失败", e);
    }
  };
  Project project = reload();
  const auto [model, dubModePart] = ParseDubbingModel(run.dubbingModel);
  const bool withDubbing = !run.dubbingModel.empty();
  if (SeriesProjectFinished(project, withDubbing)) {
    log("[AutoMode] Episode " + projectId + " already completed, skipping");
    return;
  }
  // Must come before the checkpoint test below, which returns for just those episodes that still
  // await alignment.
  if (stage == "dubbing_alignment") {
    alignSeriesDubbing(projectId, project.seriesId, model);
    return;
  }
  // The dubbing has been generated for this same project state and model and only alignment is
  // open, so the earlier stages have nothing to redo. If the fingerprint differs, they are
  // considered again.
  if (auto it = project.analysisSteps.find("dubbing_alignment");
      it != project.analysisSteps.end() && it->second.status != "completed" && it->second.status != "degraded" &&
      !project.dubbingCheckpoint.empty() && project.dubbingCheckpoint == DubbingFingerprint(project, model)) {
    return;
  }
  const std::string mode = orLocal(run.serviceMode);
  if (stage == "media_prep") {
    if (project.status == kStatusUploaded) {
      updateAutoStep(run.seriesId, "media_prep");
      log("[AutoMode] Waiting for media preparation: " + project.name);
      // After a restart nothing may be preparing this episode any more: start it unless it runs.
      if (host_.startMediaPreparation) host_.startMediaPreparation(projectId, project.videoPath);
      try {
        waitForMediaReady(projectId, &stop);
      } catch (const std::exception& e) {
        throw wrap("媒体准备失败", e);
      }
      project = reload();
    }
    // Work already under way on the episode is waited out. "Failed" ends this wait too and is not
    // an error here; the later stages accept an episode in that status.
    if (project.status == kStatusAnalyzing || project.status == kStatusDubbing) {
      try {
        waitForStatus(projectId, {kStatusAnalyzed, kStatusDubbed, kStatusFailed}, &stop);
      } catch (const std::exception& e) {
        throw wrap("等待处理完成超时", e);
      }
      project = reload();
    }
    return;
  }
  if (stage == "separation" || stage == "transcription") {
    // Throws instead of returning, so that the pipeline sees the stop in its handler and does not
    // take the stage as done.
    if (stop.closed()) throw Error("已停止");
    updateAutoStep(run.seriesId, stage);
    std::shared_ptr<IAIService> ai;
    try {
      ai = host_.pipeline.serviceForMode(mode);
    } catch (const std::exception& e) {
      throw wrap("获取AI服务失败", e);
    }
    // Set only once the AI service is available, so a failure to obtain it leaves the episode's
    // status as it was.
    store().UpdateProjectStatus(projectId, kStatusAnalyzing);
    emit("project:status", {{"status", kStatusAnalyzing}, {"projectId", projectId}});
    AnalysisService analysis = NewAnalysisService(&store(), host_.pipeline.log);
    AnalysisOptions options;
    options.ASRProvider = run.asrProvider;
    try {
      if (stage == "separation") {
        analysis.RunSeparation(projectId, run.srcLang, run.tgtLang, *ai, options);
      } else {
        analysis.RunTranscription(projectId, run.srcLang, run.tgtLang, "", *ai, options);
      }
    } catch (const std::exception& e) {
      if (host_.pipeline.processingError) host_.pipeline.processingError(projectId, e.what());
      throw wrap("分析失败", e);
    }
    emit("project:updated", projectId);
    // Separation alone does not make an episode analyzed, so that status is announced only after
    // transcription.
    if (stage == "transcription") emit("project:status", {{"status", kStatusAnalyzed}, {"projectId", projectId}});
    reload();
    return;
  }
  auto transcribed = [&] {
    auto it = project.analysisSteps.find("transcription");
    return it != project.analysisSteps.end() && it->second.status == "completed";
  };
  if (stage == "translation") {
    // An episode without a completed transcription, with a finished translation, or in any status
    // but analyzed or failed is passed over without counting as a failure.
    if (!transcribed() || project.translateStep == "completed" ||
        (project.status != kStatusAnalyzed && project.status != kStatusFailed)) {
      return;
    }
    if (stop.closed()) throw Error("已停止");
    // waitForTranslateComplete throws on "failed", so a value left from an earlier attempt must
    // not be there when the wait begins.
    if (project.translateStep == "failed") {
      store().UpdateProjectFields(projectId, [](Project& p) { p.translateStep = "pending"; });
    }
    updateAutoStep(run.seriesId, "translation");
    log("[AutoMode] Starting translation for episode: " + project.name);
    std::shared_ptr<IAIService> ai;
    try {
      ai = host_.pipeline.serviceForMode(mode);
    } catch (const std::exception& e) {
      throw wrap("获取AI服务失败", e);
    }
    TranslationPipeline(host_.pipeline)
        .runTranslateForProject(projectId, run.llmProvider, kTranslationSourceUserConfig, *ai);
    try {
      // No stop signal is passed: a translation under way is waited for until it completes, fails
      // or times out, even after a stop.
      waitForTranslateComplete(projectId, nullptr);
    } catch (const std::exception& e) {
      throw wrap("翻译失败", e);
    }
    reload();
    return;
  }
  if (stage == "dubbing") {
    if (!withDubbing || !transcribed() || (project.status != kStatusAnalyzed && project.status != kStatusFailed)) {
      return;
    }
    if (stop.closed()) throw Error("已停止");
    // The wait below also ends on "failed", so the status of an earlier failure is cleared before
    // dubbing starts.
    if (project.status == kStatusFailed) store().UpdateProjectStatus(projectId, kStatusAnalyzed);
    updateAutoStep(run.seriesId, "dubbing");
    log("[AutoMode] Starting dubbing for episode: " + project.name);
    store().UpdateProjectAnalysisStep(projectId, "dubbing", "processing", "克隆中");
    const std::string dubMode = dubModePart.empty() ? mode : dubModePart;
    try {
      if (dubMode == kModeLocal) {
        generateSeriesDubbing(projectId, model);
      } else {
        const std::string err = DubbingPipeline(host_.pipeline).GenerateDubbingWithMode({projectId, model}, dubMode);
        // This path reports errors as text; throwing it lets both dubbing paths share the handler
        // that records the failed step.
        if (!err.empty()) throw Error(err);
      }
    } catch (const std::exception& e) {
      store().UpdateProjectAnalysisStep(projectId, "dubbing", "failed", e.what());
      if (host_.pipeline.processingError) host_.pipeline.processingError(projectId, e.what());
      throw wrap("配音失败", e);
    }
    try {
      // As with translation, a stop does not cut this wait short; only a final status, an error or
      // the time limit ends it.
      waitForStatus(projectId, {kStatusDubbed, kStatusFailed}, nullptr);
    } catch (const std::exception& e) {
      store().UpdateProjectAnalysisStep(projectId, "dubbing", "failed", e.what());
      throw wrap("等待配音完成超时", e);
    }
    project = reload();
    if (project.status == kStatusFailed) {
      store().UpdateProjectAnalysisStep(projectId, "dubbing", "failed", "克隆失败");
      throw Error("配音失败");
    }
    store().UpdateProjectAnalysisStep(projectId, "dubbing", "completed", "克隆完成");
  }
}

namespace {

// Polls `check` every tick (the first check one tick after the start) until it returns true,
// throws, the limit passes or the stop signal closes.
void pollUntil(std::chrono::milliseconds tick, std::chrono::milliseconds limit, const StopSignal* stop,
               const std::function<bool()>& check, const char* timeoutText) {
  // The steady clock keeps the limit unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (stop) {
      // The signal's own wait serves as the pause, so a stop ends it at once instead of after the
      // full tick.
      if (stop->waitFor(tick)) throw Error("已停止");
    } else {
      std::this_thread::sleep_for(tick);
    }
    // Checked before the deadline, so a result that arrives during the last tick still counts as
    // success. With a 2 s tick and a 30 min limit, the final check falls at or just after the 30
    // minutes.
    if (check()) return;
    if (std::chrono::steady_clock::now() >= deadline) throw Error(timeoutText);
  }
}

}  // namespace

// Analyzed and dubbed count as ready because they lie beyond media preparation. The minutes in the
// timeout text are fixed, so they must be changed along with timings.mediaLimit.
void SeriesAutomation::waitForMediaReady(const std::string& projectId, const StopSignal* stop) {
  pollUntil(
      timings.mediaTick, timings.mediaLimit, stop,
      [&] {
        const Project p = store().GetProject(projectId);
        if (p.status == kStatusMediaReady || p.status == kStatusAnalyzed || p.status == kStatusDubbed) return true;
        if (p.status == kStatusFailed) throw Error("媒体准备失败");
        return false;
      },
      "媒体准备超时（30分钟）");
}

// Ends on whichever listed status is seen first, without telling the caller which. A failed
// project ends the wait only if the caller lists that status; otherwise it runs on to the limit.
void SeriesAutomation::waitForStatus(const std::string& projectId, const std::vector<std::string>& statuses,
                                     const StopSignal* stop) {
  pollUntil(
      timings.statusTick, timings.statusLimit, stop,
      [&] {
        const Project p = store().GetProject(projectId);
        for (const std::string& s : statuses) {
          if (p.status == s) return true;
        }
        return false;
      },
      "等待超时（60分钟）");
}

// Watches translateStep, not the project status, so the outcome is that of the translation alone.
void SeriesAutomation::waitForTranslateComplete(const std::string& projectId, const StopSignal* stop) {
  pollUntil(
      timings.translateTick, timings.translateLimit, stop,
      [&] {
        const Project p = store().GetProject(projectId);
        if (p.translateStep == "completed") return true;
        if (p.translateStep == "failed") throw Error("翻译步骤失败");
        return false;
      },
      "翻译超时（30分钟）");
}

}  // namespace tarvio
