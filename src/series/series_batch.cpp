// The multi-language batch run: separation, recognition, translation into every target language
// (one language child per language when there are two or more), dubbing and the central
// alignment, stage by stage over the pending episodes.
#include <condition_variable>
#include <thread>

#include "ai/gpu_guard.h"
#include "analysis/analysis_service.h"
#include "analysis/dubbing_run.h"
#include "analysis/multi_lang_service.h"
#include "analysis/translation_run.h"
#include "dubbing/dubbing_series_checks.h"
#include "models/service_mode.h"
#include "projects/project_manager.h"
#include "series/series_automation.h"
#include "series/series_execution.h"
#include "util/errors.h"

namespace tarvio {

namespace {

// Runs fn and drops a std::exception; anything of another type still propagates. It wraps step and
// status writes that must not end the batch when the store refuses them.
template <class F>
void unchecked(F&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
  }
}

// Late states such as "dubbed" and "completed" count as pending because the caller has already
// taken out the episodes that are finished for the requested targets. An episode dubbed for one
// language, for instance, becomes pending again when a second language without a child project is
// asked for.
bool pendingStatus(const std::string& s) {
  return s == "media_ready" || s == "failed" || s == "analyzing" || s == "analyzed" || s == "dubbing" ||
         s == "dubbed" || s == "completed" || s == "exported";
}

// True only when the alignment step exists and has not reached one of its two end states,
// "completed" or "degraded"; a project without the step has nothing open. This lets in an episode
// whose status alone would not make it pending.
bool openAlignment(const Project& p) {
  auto it = p.analysisSteps.find("dubbing_alignment");
  return it != p.analysisSteps.end() && it->second.status != "completed" && it->second.status != "degraded";
}

}  // namespace

// Checks the request, claims the projects and the GPU, sorts out the pending episodes and hands
// the work to startRunLocked. Whatever is thrown here reaches the caller directly, whereas errors
// of single episodes are handled inside runBatch.
void SeriesAutomation::StartSeriesAIProcess(const std::string& seriesId, const std::string& srcLang,
                                            const std::vector<std::string>& tgtLangs, const std::string& dubbingModel,
                                            const std::string& serviceMode, const std::string& asrProvider,
                                            const std::string& llmProvider, int speakerNum) {
  // 1.
  RequireLocalProjectMode(store().GetSeries(seriesId).serviceMode);
  // 2.
  const std::string mode = serviceMode.empty() ? std::string(kModeLocal) : serviceMode;
  // Needed before markRunning, which calls tgtLangs.front(); that is undefined on an empty list.
  if (tgtLangs.empty()) throw Error("请至少选择一个目标语种");
  // 3.
  std::shared_ptr<IAIService> ai = host_.pipeline.serviceForMode(mode);
  // 4.
  const std::vector<Project> episodes = GetSeriesProjects(seriesId);
  // 5.
  std::lock_guard lock(mu_);
  // mu_ stays locked until this function returns, so no other holder of mu_ can start a run
  // between this check and startRunLocked.
  if (running_) {
    if (seriesID_ == seriesId) throw Error("该剧集的批量处理已在运行中");
    throw Error("另一个剧集正在自动处理中，请先停止后再启动");
  }
  // Covers the episodes and the language children they already have. Children that first appear
  // during the translation stage are added later through addRunLease.
  std::vector<std::string> held;
  for (const Project& p : episodes) {
    held.push_back(p.id);
    for (const LangChild& c : p.langChildren) held.push_back(c.projectId);
  }
  std::vector<ProjectBusyRegistry::Lease> leases = projectBusyRegistry().acquireAll(held, kSeriesRunJob);
  // 6.
  const auto [model, dubPart] = ParseDubbingModel(dubbingModel);
  // The mode part inside the dubbing model wins over the run's mode. The run therefore counts as
  // local when either analysis or dubbing is local; with no model at all, only the run's own mode
  // decides.
  const std::string dubMode = dubPart.empty() ? mode : dubPart;
  const bool local = mode == kModeLocal || (!dubbingModel.empty() && dubMode == kModeLocal);
  // From here on a failure has to be paired with EndSeriesGPU, which is why everything up to the
  // start of the run sits inside the try block.
  processGPUGuard()->BeginSeriesGPU(seriesId, local, episodes);
  try {
    // 8 first, on the stored records: a start with nothing pending must leave the series alone.
    auto run = std::make_shared<BatchParams>();
    // The run works on its own copies, since the caller's references are only good for the length
    // of this call. The shared pointer keeps them alive inside the callback.
    run->seriesId = seriesId;
    run->srcLang = srcLang;
    run->tgtLangs = tgtLangs;
    run->dubbingModel = dubbingModel;
    run->serviceMode = mode;
    run->asrProvider = asrProvider;
    run->llmProvider = llmProvider;
    run->speakerNum = speakerNum;
    run->total = static_cast<int>(episodes.size());
    run->ai = ai;
    // Sorts each episode into finished, pending or neither. With five episodes, two finished, two
    // pending and one in a state that is not listed, total is 5, initialCompleted is 2 and pending
    // holds 2. The index map keeps the place in the whole series, so progress for a pending
    // episode shows its real number rather than its place in the pending list.
    for (int i = 0; i < run->total; ++i) {
      const Project& p = episodes[i];
      if (seriesEpisodeFinished(p.id, tgtLangs, !dubbingModel.empty())) {
        ++run->initialCompleted;
        continue;
      }
      if (pendingStatus(p.status) || openAlignment(p)) {
        run->pending.push_back(p.id);
        run->index[p.id] = i;
      }
    }
    // 9.
    if (run->pending.empty()) {
      // Thrown before markRunning has been handed over, so the stored series keeps its former
      // status and counters; the catch below gives the GPU registration back.
      throw Error("没有待处理的分集（所有分集需要处于「媒体就绪」或「失败」状态）");
    }
    // 7.
    auto markRunning = [&] {
      // Only defined here and passed to startRunLocked, which decides when the series record
      // changes.
      return store().UpdateSeriesExecution(seriesId, [&](Series& s) {
        // A stored "running" counts as a resume too: the running_ check above has already ruled
        // out a live run in this object, so the record was left by an earlier one.
        const bool resume =
            s.autoModeStatus == "stopped" || s.autoModeStatus == "paused" || s.autoModeStatus == "running";
        s.autoMode = true;
        s.autoModeStatus = "running";
        s.autoModeError.clear();
        // A resumed series keeps its step and counters until the run reports new ones; a start
        // from any other state, such as "completed" or "failed", begins at zero.
        if (!resume) {
          s.autoModeStep.clear();
          s.currentEpisodeIndex = 0;
          s.completedCount = 0;
          s.failedCount = 0;
        }
        s.status = "processing";
        s.srcLang = srcLang;
        s.tgtLangs = tgtLangs;
        s.tgtLang = tgtLangs.front();
        s.speakerNum = speakerNum;
        s.dubbingModel = dubbingModel;
        // The store keeps the mode it first recorded for the series (always local by now).
        s.serviceMode = NormalizeProjectMode(s.serviceMode.empty() ? mode : s.serviceMode);
        s.asrProvider = asrProvider;
        s.llmProvider = llmProvider;
      });
    };
    // 10.
    startRunLocked(seriesId, std::move(leases), markRunning, [this, run](const std::shared_ptr<StopSignal>& stop) {
      // The stop signal arrives only with the callback and has to be set first, because runBatch
      // dereferences it at once.
      run->stop = stop;
      runBatch(*run);
    });
  } catch (...) {
    // Catches every type of exception, so no failed start leaves the series registered with the
    // GPU guard.
    processGPUGuard()->EndSeriesGPU(seriesId);
    throw;
  }
}

// Takes all pending episodes through one stage before the next begins. An episode that fails is
// put in failedSet and skipped by later stages while the others go on. A stop or an offline pause
// returns early and leaves out the final accounting, so unfinished episodes are not turned into
// failures.
void SeriesAutomation::runBatch(BatchParams& run) {
  const std::string& id = run.seriesId;
  const StopSignal& stop = *run.stop;
  AnalysisService analysis = NewAnalysisService(&store(), host_.pipeline.log);
  MultiLangService multi = NewMultiLangService(&store(), host_.pipeline.log);
  const auto [model, dubPart] = ParseDubbingModel(run.dubbingModel);
  const std::string dubMode = dubPart.empty() ? run.serviceMode : dubPart;
  AnalysisOptions options;
  options.ASRProvider = run.asrProvider;
  options.SpeakerNum = run.speakerNum;

  // Guards failedSet, the one set that translation threads write to. The reusable and targets
  // containers are touched only by the thread running this method.
  std::mutex setMu;
  std::set<std::string> failedSet;
  std::set<std::string> reusable;
  // Maps an episode to the projects that carry its translations: the episode itself for one
  // language, its language children for two or more.
  std::map<std::string, std::vector<std::string>> targets;
  // Starts from the episodes that were finished before the run, so progress counts them as well.
  int completed = run.initialCompleted;
  int failed = 0;
  auto isFailed = [&](const std::string& e) {
    std::lock_guard lock(setMu);
    return failedSet.count(e) > 0;
  };
  auto markFailed = [&](const std::string& e) {
    std::lock_guard lock(setMu);
    failedSet.insert(e);
  };
  auto failedSize = [&] {
    std::lock_guard lock(setMu);
    return static_cast<int>(failedSet.size());
  };
  const std::string totalText = std::to_string(run.total);

  // Resume scan.
  if (dubMode == kModeLocal) {
    // Checkpoints only matter to local dubbing. The targets must be filled in here because the
    // translation stage, which normally does it, passes over reusable episodes.
    for (const std::string& e : run.pending) {
      std::vector<std::string> t = reusableSeriesEpisodeTargets(e, run.tgtLangs, model);
      if (t.empty()) continue;
      reusable.insert(e);
      targets[e] = t;
      log("[SeriesResume] episode=" + e + " 配音检查点完整，直接进入集中字幕对齐");
    }
  }

  const std::vector<std::string> stages = {"separation", "transcription", "translation", "dubbing",
                                           "dubbing_alignment"};
  for (const std::string& stage : stages) {
    if (stop.closed()) {
      updateAutoModeProgress(id, 0, "stopped", stage, completed, "", failed);
      return;
    }
    // The reusable set is drawn from pending, so equal sizes mean that each pending episode
    // already has valid dubbing and only alignment is left. In a mixed batch the stages run and
    // skip the reusable episodes one by one.
    if (stage != "dubbing_alignment" && reusable.size() == run.pending.size()) continue;
    updateAutoStep(id, stage);

    if (stage == "translation") {
      const int limit = TranslationTaskConcurrency(run.serviceMode, run.llmProvider, kTranslationSourceUserConfig);
      log("[BatchProcess] Starting translation phase (max " + std::to_string(limit) + " concurrent)");
      TranslationPipeline translation(host_.pipeline);
      for (const std::string& e : run.pending) {
        if (stop.closed()) return;
        if (isFailed(e) || reusable.count(e)) continue;
        // With a single language no child is created: the episode is its own target and only needs
        // the language written on it.
        if (run.tgtLangs.size() == 1) {
          unchecked([&] { store().UpdateProjectFields(e, [&](Project& p) { p.tgtLang = run.tgtLangs.front(); }); });
          targets[e] = {e};
          continue;
        }
        // The children do the translating, so the episode's own step is set by hand: "processing"
        // here, and the joint outcome once the threads have been joined.
        translation.setTranslateStep(e, "processing");
        Project episode;
        try {
          episode = store().GetProject(e);
        } catch (const std::exception& err) {
          log("[BatchProcess] Episode " + e + ": reload failed: " + err.what());
          if (host_.pipeline.processingError) host_.pipeline.processingError(e, err.what());
          markFailed(e);
          continue;
        }
        std::vector<LangChild> children;
        try {
          children = multi.CreateLangSubProjects(&episode, run.tgtLangs);
        } catch (const std::exception& err) {
          log("[BatchProcess] Episode " + e + ": create sub-projects failed: " + err.what());
          markFailed(e);
          if (host_.pipeline.processingError) {
            host_.pipeline.processingError(e, std::string("创建多语种子项目失败: ") + err.what());
          }
          continue;
        }
        std::vector<std::string> ids;
        for (const LangChild& c : children) {
          // Children created just now were unknown when the run took its leases and registered its
          // projects, so both are caught up here before any work starts on them.
          processGPUGuard()->RegisterSeriesGPUProject(id, c.projectId);
          addRunLease(c.projectId);
          ids.push_back(c.projectId);
        }
        emit("project:updated", e);
        targets[e] = ids;
      }
      // (episode, target) pairs, at most `limit` at once.
      std::vector<std::pair<std::string, std::string>> tasks;
      // Reusable episodes are listed too; a worker leaves their targets alone when the translate
      // step is already "completed". Three episodes with two languages each give six tasks.
      for (const std::string& e : run.pending) {
        if (isFailed(e)) continue;
        for (const std::string& t : targets[e]) tasks.emplace_back(e, t);
      }
      std::mutex slotMu;
      std::condition_variable slotCv;
      int freeSlots = limit;
      std::vector<std::jthread> threads;
      for (const auto& [e, t] : tasks) {
        if (stop.closed()) break;
        {
          // The slot is taken before the thread is created, which keeps the number of working
          // translations within the limit. The timed wait is there because a stop does not notify
          // slotCv; it is noticed within about 20 ms instead.
          std::unique_lock lock(slotMu);
          while (freeSlots == 0 && !stop.closed()) slotCv.wait_for(lock, std::chrono::milliseconds(20));
          if (stop.closed()) break;
          --freeSlots;
        }
        // Each thread gets its own copies of e and t. The other captures are references to locals,
        // which stay valid because the threads are joined before this block ends.
        threads.emplace_back([&, e = e, t = t] {
          // Has to run on each way out of the worker, or the slot stays taken and the launching
          // loop has one fewer to give out.
          auto done = [&] {
            std::lock_guard lock(slotMu);
            ++freeSlots;
            slotCv.notify_one();
          };
          try {
            if (stop.closed()) return done();
            // Lets a resumed run keep the translations that were stored before it was interrupted.
            if (store().GetProject(t).translateStep == "completed") {
              log("[BatchProcess] Skip translated project " + t + "; resuming from later stages");
              return done();
            }
            log("[BatchProcess] Parallel translate: episode " + e + " → target " + t);
            TranslationPipeline(host_.pipeline)
                .runTranslateForProject(t, run.llmProvider, kTranslationSourceUserConfig, *run.ai);
            // After a stop the result is not judged, so an interrupted translation is not marked
            // as failed.
            if (stop.closed()) return done();
            std::string reason;
            try {
              // A normal return is not taken as success; the step stored on the target decides.
              const Project p = store().GetProject(t);
              if (p.translateStep == "completed") {
                log("[BatchProcess] Translate " + e + " → " + t + " completed");
                return done();
              }
              reason = "翻译步骤状态: " + p.translateStep;
            } catch (const std::exception& err) {
              reason = err.what();
            }
            log("[BatchProcess] Translate " + e + " → " + t + " failed: " + reason);
            if (host_.pipeline.processingError) host_.pipeline.processingError(t, reason);
            // One failed target fails the whole episode, although its other targets are still
            // translated. The episode then takes no part in dubbing or alignment.
            markFailed(e);
          } catch (const std::exception& err) {
            log("[BatchProcess] Translate " + e + " → " + t + " failed: " + err.what());
            markFailed(e);
          }
          done();
        });
      }
      for (auto& th : threads) th.join();
      if (stop.closed()) return;
      for (const std::string& e : run.pending) translation.setTranslateStep(e, isFailed(e) ? "failed" : "completed");
      // Taken from the set rather than counted up, since several targets can fail the same
      // episode: two failed languages of one episode give 1, not 2.
      failed = failedSize();
      log("[BatchProcess] Parallel translation phase completed");
      continue;
    }

    if (stage == "dubbing_alignment") {
      // Only local dubbing with a model has a separate alignment phase. In the other cases the
      // dubbing stage has already counted its episodes.
      if (dubMode != kModeLocal || model.empty()) continue;
      for (const std::string& e : run.pending) {
        if (isFailed(e)) continue;
        const int idx = run.index[e];
        auto found = targets.find(e);
        if (found == targets.end()) {
          markFailed(e);
          recordSeriesDubbingFailure(e, "dubbing_alignment", "未找到待对齐的目标语种项目");
          failed = failedSize();
          continue;
        }
        std::string resultStatus = "completed";
        std::string resultMessage = "集中字幕对齐处理完成";
        bool episodeFailed = false;
        for (const std::string& t : found->second) {
          if (stop.closed()) return;
          updateAutoModeProgress(id, idx, "running", "dubbing_alignment", completed, "", failed);
          try {
            // The series id serves as the session id, so all targets of the run share one
            // alignment session. On error the failure is already recorded on the target when the
            // exception arrives here.
            alignSeriesDubbing(t, id, model);
          } catch (const std::exception& err) {
            // Stop and offline are checked before the episode is marked, because neither means
            // that the episode itself went wrong; both leave it out of the failed count.
            if (stop.closed()) return;
            if (pauseSeriesIfOffline(id, dubMode, "dubbing_alignment", idx, completed, failed)) return;
            markFailed(e);
            episodeFailed = true;
            unchecked([&] { store().UpdateProjectAnalysisStep(e, "dubbing_alignment", "failed", err.what()); });
            failed = failedSize();
            updateAutoModeProgress(id, idx, "running", "dubbing_alignment", completed, err.what(), failed);
            // The remaining targets of this episode are not aligned in this run; the loop goes on
            // with the next episode.
            break;
          }
          bool finished = false;
          std::string alignStatus;
          try {
            // alignSeriesDubbing also returns quietly when the target has no alignment step, so
            // the stored project is read again to prove that it really is finished.
            const Project p = store().GetProject(t);
            finished = SeriesProjectFinished(p, true);
            auto it = p.analysisSteps.find("dubbing_alignment");
            if (it != p.analysisSteps.end()) alignStatus = it->second.status;
          } catch (const std::exception&) {
            finished = false;
          }
          if (!finished) {
            markFailed(e);
            episodeFailed = true;
            recordSeriesDubbingFailure(e, "dubbing_alignment", "目标语种项目 " + t + " 未保存有效的字幕对齐终态");
            failed = failedSize();
            break;
          }
          // One degraded target is enough to make the episode degraded: "completed" and "degraded"
          // together give "degraded", whatever their order.
          if (alignStatus == "degraded") {
            resultStatus = "degraded";
            resultMessage = "配音完成，部分字幕使用估算时间";
          }
        }
        if (episodeFailed) continue;
        try {
          // With several languages the work was stored on the children, so the episode gets its
          // own end states here. These writes are not wrapped in unchecked: if one throws, the
          // episode counts as failed and completed is not raised.
          store().UpdateProjectAnalysisStep(e, "dubbing", "completed", "配音完成");
          store().UpdateProjectAnalysisStep(e, "dubbing_alignment", resultStatus, resultMessage);
          store().UpdateProjectStatus(e, kStatusDubbed);
        } catch (const std::exception& err) {
          markFailed(e);
          recordSeriesDubbingFailure(e, "dubbing_alignment", err.what());
          failed = failedSize();
          continue;
        }
        ++completed;
        updateAutoModeProgress(id, idx, "running", "dubbing_alignment", completed, "", failed);
      }
      continue;
    }

    // Per-episode stages.
    for (const std::string& e : run.pending) {
      if (isFailed(e) || reusable.count(e)) continue;
      const int idx = run.index[e];
      if (stop.closed()) {
        updateAutoModeProgress(id, idx, "stopped", stage, completed, "", failed);
        return;
      }
      updateAutoModeProgress(id, idx, "running", stage, completed, "", failed);
      log("[BatchProcess] Stage " + stage + ", episode " + std::to_string(idx + 1) + "/" + totalText + ": " + e);
      if (stage == "separation") {
        unchecked([&] { store().UpdateProjectStatus(e, kStatusAnalyzing); });
        emit("project:status", {{"projectId", e}, {"status", kStatusAnalyzing}});
        try {
          analysis.RunSeparation(e, run.srcLang, "", *run.ai, options);
        } catch (const std::exception& err) {
          // Asked before the failure is recorded. When the local service is down, the whole series
          // pauses instead of failing one episode after another.
          if (pauseSeriesIfOffline(id, run.serviceMode, "separation", idx, completed, failed)) return;
          log("[BatchProcess] Episode " + e + ": separation failed: " + err.what());
          if (host_.pipeline.processingError) host_.pipeline.processingError(e, err.what());
          markFailed(e);
          // Adds at most one per episode, since a failed episode is skipped by the check at the
          // top of this loop from then on.
          ++failed;
        }
        emit("project:updated", e);
      } else if (stage == "transcription") {
        try {
          analysis.RunTranscription(e, run.srcLang, "", "", *run.ai, options);
        } catch (const std::exception& err) {
          log("[BatchProcess] Episode " + e + ": analysis failed: " + err.what());
          if (pauseSeriesIfOffline(id, run.serviceMode, "transcription", idx, completed, failed)) return;
          if (host_.pipeline.processingError) host_.pipeline.processingError(e, err.what());
          markFailed(e);
          ++failed;
          // Skips the "analyzed" event below, which would be untrue for this episode.
          continue;
        }
        emit("project:updated", e);
        emit("project:status", {{"projectId", e}, {"status", kStatusAnalyzed}});
        log("[BatchProcess] Episode " + e + ": separation+recognition done");
      } else if (stage == "dubbing") {
        if (!model.empty()) {
          unchecked([&] { store().UpdateProjectAnalysisStep(e, "dubbing", "processing", "克隆中"); });
        }
        const std::vector<std::string> list = targets.count(e) ? targets[e] : std::vector<std::string>{};
        bool failure = false;
        bool allDone = true;
        for (const std::string& t : list) {
          if (stop.closed()) return;
          bool done = false;
          try {
            const Project p = store().GetProject(t);
            // For local dubbing, done means that the cloned lines still match the checkpoint, with
            // alignment to follow. In other modes nothing follows, so the target must be finished
            // altogether.
            done = dubMode == kModeLocal
                       ? !p.dubbingCheckpoint.empty() && p.dubbingCheckpoint == DubbingFingerprint(p, model)
                       : SeriesProjectFinished(p, true);
          } catch (const std::exception&) {
            done = false;
          }
          if (done) continue;
          // A run without a dubbing model ends at translation; the target is passed over and does
          // not count as a failure.
          if (model.empty()) {
            allDone = false;
            continue;
          }
          log("[BatchProcess] Episode " + e + " → sub-project " + t + ": starting dubbing with model " + model);
          try {
            if (dubMode == kModeLocal) {
              generateSeriesDubbing(t, model);
            } else {
              // This call reports trouble as text, so it is turned into an exception to share the
              // handling below with the local path.
              const std::string err = DubbingPipeline(host_.pipeline).GenerateDubbingWithMode({t, model}, dubMode);
              if (!err.empty()) throw Error(err);
            }
          } catch (const std::exception& err) {
            if (stop.closed()) return;
            if (pauseSeriesIfOffline(id, dubMode, "dubbing", idx, completed, failed)) return;
            markFailed(e);
            log("[BatchProcess] Episode " + e + " → sub-project " + t + ": dubbing trigger failed: " + err.what());
            failure = true;
            allDone = false;
            continue;
          }
          // The dubbing has returned; its result is usually stored already, so look first.
          bool dubbed = false;
          // The first look comes without a wait. With dubbingRounds at 3 there are up to four
          // reads and three sleeps; a "dubbed" or "failed" status or an unreadable project ends
          // the loop sooner.
          for (int round = 0; round <= timings.dubbingRounds; ++round) {
            if (round > 0) std::this_thread::sleep_for(timings.dubbingTick);
            std::string status;
            try {
              status = store().GetProject(t).status;
            } catch (const std::exception&) {
              break;
            }
            if (status == kStatusDubbed) {
              dubbed = true;
              break;
            }
            if (status == kStatusFailed) break;
          }
          if (!dubbed) {
            markFailed(e);
            failure = true;
            allDone = false;
          }
        }
        if (!list.empty() && !failure) {
          // Local dubbing leaves the episode at "analyzed" with alignment pending; it becomes
          // "dubbed" only in the alignment stage. Other modes reach "dubbed" here once all targets
          // are done.
          std::string status = kStatusAnalyzed;
          if (allDone && !model.empty()) {
            if (dubMode == kModeLocal) {
              unchecked([&] {
                store().UpdateProjectAnalysisStep(e, "dubbing_alignment", "pending", "配音完成，等待集中字幕对齐");
              });
            } else {
              status = kStatusDubbed;
            }
          }
          try {
            const Project p = store().GetProject(e);
            // Writes and announces only a real change, so a resumed episode causes no needless
            // event.
            if (p.status != status) {
              store().UpdateProjectStatus(e, status);
              emit("project:status", {{"projectId", e}, {"status", status}});
            }
          } catch (const std::exception&) {
          }
        }
        if (failure) {
          unchecked([&] {
            store().UpdateProjectAnalysisStep(e, "dubbing", "failed", "克隆失败，请查看对应语种的状态和日志");
          });
          ++failed;
        } else {
          if (!model.empty())
            unchecked([&] { store().UpdateProjectAnalysisStep(e, "dubbing", "completed", "克隆完成"); });
          // Locally dubbed episodes are counted by the alignment stage; adding them here as well
          // would count them twice.
          if (!(dubMode == kModeLocal && !model.empty())) ++completed;
        }
        log("[BatchProcess] Episode " + e + " completed (success=" + std::to_string(completed) +
            ", fail=" + std::to_string(failed) + ")");
      }
    }
  }

  // Final accounting.
  if (stop.closed()) return;
  // The counters so far served progress only. The final figures are rebuilt from failedSet and the
  // stored projects, which also catches an episode that raised no error but lacks a finished
  // target.
  failed = 0;
  completed = run.initialCompleted;
  for (const std::string& e : run.pending) {
    if (!isFailed(e) && !seriesEpisodeFinished(e, run.tgtLangs, !run.dubbingModel.empty())) {
      markFailed(e);
      log("[BatchProcess] episode=" + e + " 未完成全部目标语种步骤，不计入完成");
    }
    if (isFailed(e)) {
      ++failed;
      try {
        const Project p = store().GetProject(e);
        if (p.status != kStatusFailed) {
          store().UpdateProjectStatus(e, kStatusFailed);
          emit("project:status", {{"projectId", e}, {"status", kStatusFailed}});
        }
      } catch (const std::exception&) {
      }
    } else {
      ++completed;
    }
  }
  // The series fails only if nothing at all is complete. Two episodes finished earlier plus one
  // success and one failure give 3 completed and 1 failed, hence "completed"; 0 completed and 3
  // failed give "failed".
  const std::string status = failed > 0 && completed == 0 ? "failed" : "completed";
  updateAutoModeProgress(id, run.total, status, "", completed, "", failed);
  log("[BatchProcess] Series " + id + " finished: " + std::to_string(completed) + " success, " +
      std::to_string(failed) + " failed");
}

}  // namespace tarvio
