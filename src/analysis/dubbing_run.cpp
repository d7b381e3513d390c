/*
 * Dubs one project on the local AI service and, when asked, renders lip sync afterwards.
 * GenerateDubbingWithMode is the outer layer: it turns exceptions into a returned text and a
 * closing event. GenerateDubbing does the work: it prepares and validates the request, reserves
 * the GPU for a lip-sync run, clones under a progress monitor, stores the results and then
 * renders. Order matters throughout: a final status is stored first, then the caller's
 * beforeOutcome callback runs, and only then is the outcome announced. The monitor and the render
 * report through the same progress scale, so that one bar covers both stages.
 */
#include "analysis/dubbing_run.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "ai/ai_service.h"
#include "ai/gpu_guard.h"
#include "ai/local_ai_auth.h"
#include "ai/local_ai_service.h"
#include "ai/resource_install_lock.h"
#include "config/engine_table.h"
#include "dubbing/dubbing_service.h"
#include "dubbing/dubbing_validation.h"
#include "dubbing/duration_review.h"
#include "dubbing/project_lipsync_hook.h"
#include "projects/project_manager.h"
#include "util/go_strings.h"
#include "util/ticker.h"
#include "util/time_util.h"

namespace tarvio {

using json = nlohmann::json;

namespace {

// Calls its function once, on the first call or at the end of the scope.
class Once {
 public:
  explicit Once(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Covers the exits that never reach an explicit call, such as exceptions. A destructor must not
  // throw, so neither may the function when it runs from here.
  ~Once() { (*this)(); }
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  void operator()() {
    // The member is emptied before the call, so a later or nested call finds nothing to run. An
    // empty function is accepted and does nothing.
    if (fn_) std::exchange(fn_, nullptr)();
  }

 private:
  std::function<void()> fn_;
};

ProjectManager& storeOf(const PipelineHost& host) {
  if (!host.store) throw Error("project store not available");
  return *host.store;
}

}  // namespace

// Takes the resource use first and the GPU reservation second, and gives them back in reverse
// order. The caller must call release in the returned value; nothing else ends the reservation.
DubbingGPUWorkflow BeginDubbingGPUWorkflow(const std::filesystem::path& appDir) {
  std::function<void()> releaseUse = AcquireResourceUse(appDir);
  std::string token;
  try {
    token = processGPUGuard()->reserveWorkflow();
  } catch (...) {
    // Without this a failed reservation would keep the resource use held, as no release function
    // has been handed out yet.
    releaseUse();
    throw;
  }
  // Shared because std::function is copied while a once_flag cannot be: all copies of the release
  // function use one flag, so the release happens once.
  auto done = std::make_shared<std::once_flag>();
  return {token, [done, token, releaseUse] {
            std::call_once(*done, [&] {
              processGPUGuard()->releaseWorkflow(token);
              releaseUse();
            });
          }};
}

void DubbingPipeline::emitCloning(const std::string& projectId, const DubbingProgressScale& scale,
                                  const std::string& status, double local, const std::string& message) {
  // The caller's extra fields go in first, so the fixed keys below win when names collide.
  json payload = scale.extra.is_object() ? scale.extra : json::object();
  payload["projectId"] = projectId;
  payload["status"] = status;
  payload["progress"] = scale.map(local);
  payload["message"] = message;
  host_.emit("project:cloningStatus", payload);
}

// Polls the "cloning" progress on a ticker and forwards it as events. The returned function stops
// the ticker and may be called more than once. Without a progress source it does nothing.
std::function<void()> DubbingPipeline::startCloneProgressMonitor(const std::string& projectId,
                                                                 const DubbingProgressScale& scale, double localScale) {
  std::shared_ptr<IAIService> source = host_.progressSource ? host_.progressSource() : nullptr;
  if (!source) return [] {};
  struct State {
    std::mutex mu;
    bool sawActive = false;  // a processing or loading_model status of this run
    bool ended = false;
  };
  auto state = std::make_shared<State>();
  PipelineHost host = host_;
  // The callback needs the ticker that is only created with it, so it gets a holder that is filled
  // in afterwards. The pointer inside is weak, because a ticker owning a callback that owns the
  // ticker would never be freed.
  auto self = std::make_shared<std::weak_ptr<Ticker>>();
  auto ticker =
      std::make_shared<Ticker>(host_.cloneMonitorInterval, [host, projectId, scale, localScale, source, state, self] {
        std::lock_guard lock(state->mu);
        // Once a review has ended the monitor, a tick that still arrives sends nothing.
        if (state->ended) return;
        ProgressResponse r;
        try {
          r = source->GetProgress("cloning");
        } catch (const std::exception&) {
          return;  // a failed query is skipped
        }
        // A reply with no status, message or progress carries no news, and sending it would reset
        // the shown progress to 0.
        if (r.Status.empty() && r.Message.empty() && r.Progress == 0) return;
        // Other server statuses, including a finished or failed one, are forwarded as
        // "processing": the closing event belongs to GenerateDubbingWithMode, after the results
        // are stored.
        std::string status = "processing";
        if (r.Status == "processing" || r.Status == "loading_model") state->sawActive = true;
        if (r.Status == "needs_review") {
          // A review status left over from an earlier run says nothing about this one.
          if (!state->sawActive) return;
          if (scale.reviewEndsMonitor) {
            status = "needs_review";
            state->ended = true;
            if (auto t = self->lock()) t->requestStop();
          }
        }
        json payload = scale.extra.is_object() ? scale.extra : json::object();
        payload["projectId"] = projectId;
        payload["status"] = status;
        // With localScale 0.7 a server progress of 50 becomes 35 before the caller's scale is
        // applied.
        payload["progress"] = scale.map(r.Progress * localScale);
        payload["message"] = r.Message;
        host.emit("project:cloningStatus", payload);
      });
  {
    // The first tick may already be running and reads the holder under this same mutex, so the
    // assignment needs it too.
    std::lock_guard lock(state->mu);
    *self = ticker;
  }
  auto once = std::make_shared<std::once_flag>();
  return [ticker, once] { std::call_once(*once, [&] { ticker->stop(); }); };
}

// Returns the project with the chosen models set in memory, together with the clone request built
// from it. When read is given, it receives the project as it was before these changes, which
// GenerateDubbing later passes along when the results are stored.
std::pair<Project, CloneAllRequest> DubbingPipeline::prepareDubbingRequest(const DubbingArgs& args, Project* read) {
  ProjectManager& store = storeOf(host_);
  if (host_.checkExecutionMode) host_.checkExecutionMode(args.projectId, "");
  Project working = store.GetProject(args.projectId);
  if (read) *read = working;
  const std::string model = gostr::trimSpace(args.model);
  working.defaultCloneModel = CanonicalEngineCode(args.model, "clone");
  for (SubtitleItem& line : working.subtitles) {
    if (line.isBgm) continue;
    std::string chosen;
    if (auto it = args.speakerModels.find(line.speakerId); it != args.speakerModels.end()) {
      chosen = gostr::trimSpace(it->second);
    }
    // A speaker without an entry, or with a blank one, falls back to the run's model: an entry "
    // m2 " gives "m2", an entry " " gives the default.
    line.cloneModel = chosen.empty() ? model : chosen;
  }

  std::filesystem::path folder;
  try {
    folder = store.EnsureProjectDirectory(args.projectId);
  } catch (const std::exception& e) {
    throw wrap("无法准备项目目录", e);
  }

  CloneAllRequest req;
  req.DeferSubtitleAlignment = false;
  req.ResumeExisting = false;
  req.ProjectPath = folder.string();
  req.Segments.assign(working.subtitles.begin(), working.subtitles.end());
  req.SrcLang = working.srcLang;
  req.TgtLang = working.tgtLang;
  req.Model = model;
  req.EnableFineDubbing = args.enableFineDubbing;
  req.EnableLipsync = args.enableLipSync;
  try {
    // Runs before the store is updated, so a rejected request does not change the saved default
    // model.
    ValidateCloneAllRequest(req);
  } catch (const std::exception& e) {
    host_.logLine("[Dubbing][Validate] projectId=" + args.projectId + " stage=dubbing.validate " +
                  DubbingValidationDebugSummary(e));
    throw;
  }

  // Only the new default model reaches the store now; the per-line models travel with the results.
  try {
    store.UpdateProjectFields(args.projectId, [&](Project& p) { p.defaultCloneModel = working.defaultCloneModel; });
  } catch (const std::exception& e) {
    throw wrap("保存配音设置失败", e);
  }
  return {std::move(working), std::move(req)};
}

void DubbingPipeline::GenerateDubbing(const DubbingArgs& args, const DubbingRunOptions& options) {
  // Declared before the GPU release, so it is destroyed after it: when an exception leaves this
  // method, the GPU is freed first and the callback runs last.
  Once beforeOutcome(options.beforeOutcome);
  const DubbingProgressScale& scale = options.progress;
  const std::string& id = args.projectId;
  ProjectManager& store = storeOf(host_);

  Project read;
  auto [working, req] = prepareDubbingRequest(args, &read);

  std::shared_ptr<IAIService> ai;
  try {
    // Thrown inside the try, so a missing factory and a missing service take the same failure
    // path.
    if (!host_.serviceForMode) throw Error("AI service not available");
    ai = host_.serviceForMode("local");
    if (!ai) throw Error("AI service not available");
  } catch (const std::exception& e) {
    // The project stays busy until its final status is stored: a job started in between would
    // have its status overwritten.
    if (host_.processingError) host_.processingError(id, e.what());
    beforeOutcome();
    throw;
  }

  const ProjectLipSyncHook lipSync = projectLipSyncHook();
  // Checked before the GPU is reserved and before the status changes, so there is nothing to undo
  // here.
  if (args.enableLipSync && (!lipSync.run || !lipSync.setEnabled)) throw Error(kLipSyncNotAvailable);

  DubbingGPUWorkflow gpu;
  // One reservation spans both the cloning call and the render, which receive the same token.
  // Without lip sync the release function stays empty and releaseGPU does nothing.
  if (args.enableLipSync) gpu = BeginDubbingGPUWorkflow(host_.appDir);
  Once releaseGPU(gpu.release);

  const std::filesystem::path folder = req.ProjectPath;
  if (lipSync.setEnabled) {
    // Also called with false, so a run without lip sync switches off the setting of an earlier
    // run.
    lipSync.setEnabled(folder, args.enableLipSync);
  }

  AnalysisStepState lipStep;
  lipStep.status = args.enableLipSync ? "pending" : "disabled";
  lipStep.updatedAt = timeutil::rfc3339Nano();
  working.analysisSteps["lipsync"] = lipStep;

  // The request was validated with the caller's choice, but the clone call itself must not do lip
  // sync: the render is a separate step further down.
  req.EnableLipsync = false;
  std::string previousStatus;
  try {
    // Has to be read before the next update overwrites it; the branch for a busy GPU puts it back.
    previousStatus = store.GetProject(id).status;
  } catch (const std::exception&) {
  }
  store.UpdateProjectStatus(id, kStatusDubbing);
  host_.emit("project:status", {{"status", kStatusDubbing}, {"projectId", id}});
  emitCloning(id, scale, "processing", 0, kPreparingLocalDubbing);
  host_.logLine("[Dubbing][Local] projectId=" + id +
                " stage=dubbing.process segments=" + std::to_string(req.Segments.size()) + " model=" + req.Model);

  std::vector<SubtitleItem> results;
  bool reused = false;
  // When the hook accepts the existing dubbing, the current lines serve as results, and neither
  // the AI call nor the monitor starts.
  if (args.enableLipSync && lipSync.canReuseDubbing && lipSync.canReuseDubbing(working, folder)) {
    results.assign(working.subtitles.begin(), working.subtitles.end());
    reused = true;
    host_.logLine("[Dubbing][Local] projectId=" + id + " stage=dubbing.reuse status=reused");
  }
  if (!reused) {
    // With lip sync, cloning fills 0 to 70 and leaves 70 to 100 to the render; without it, cloning
    // fills the whole range.
    std::function<void()> stopMonitor = startCloneProgressMonitor(id, scale, args.enableLipSync ? 0.7 : 1.0);
    try {
      if (!args.enableLipSync) {
        results = ai->CloneAll(req);
      } else if (auto local = std::dynamic_pointer_cast<LocalAIService>(ai)) {
        results = local->CloneAllWithGPUWorkflow(gpu.token, req);
      } else {
        throw Error(kLipSyncNeedsLocalService);
      }
    } catch (const std::exception& e) {
      // Stopped first, so that the monitor does not go on reporting progress after the failure.
      stopMonitor();
      releaseGPU();
      host_.logLine("[Dubbing][Local] projectId=" + id + " stage=dubbing.process status=failed error=" + e.what());
      // The busy lease goes only once the final status is stored.
      if (isError(e, ErrLocalGPUBusy) || isError(e, ErrLocalTaskNotSubmitted)) {
        // Nothing reached the server: the project is as it was before this run, not failed.
        try {
          store.UpdateProjectStatus(id, previousStatus);
        } catch (const std::exception& again) {
          // A failed restore is only logged, so the caller still gets the original error.
          host_.logLine("[Dubbing] Could not restore the status of project " + id + ": " + again.what());
        }
        beforeOutcome();
        host_.emit("project:status", {{"status", previousStatus}, {"projectId", id}, {"error", e.what()}});
      } else {
        if (host_.processingError) host_.processingError(id, std::string("配音生成失败: ") + e.what());
        beforeOutcome();
      }
      throw;
    }
    stopMonitor();
    host_.logLine("[Dubbing][Local] projectId=" + id +
                  " stage=dubbing.process status=completed resultSegments=" + std::to_string(results.size()));
  }

  Project saved;
  try {
    DubbingService service = NewDubbingService(&store, host_.log);
    // A structured binding named in a lambda is C++20 that clang 14 still refuses.
    const std::string& cloneModel = working.defaultCloneModel;
    // The working copy is not saved as a whole: the results, the default model and the lip-sync
    // step are what is handed over for the stored project.
    saved = service.ApplyDubbingResultsToStored(read, std::move(results), [&](Project& fresh) {
      fresh.defaultCloneModel = cloneModel;
      fresh.analysisSteps["lipsync"] = lipStep;
    });
  } catch (const std::exception& e) {
    throw wrap("配音已生成，但保存工程失败", e);
  }

  if (args.enableLipSync) {
    // Lines that await a duration review may still change, so nothing is rendered yet. The
    // lip-sync step keeps the "pending" state stored above.
    if (auto review = ValidateDurationReview(saved)) {
      host_.logLine("[Dubbing] projectId=" + id + " stage=lipsync status=skipped reason=duration_review");
    } else {
      // On failure it has already stored the failed status before it throws; the two Once objects
      // then do the remaining clean-up.
      renderDubbingLipSync(saved, folder, gpu.token, options);
    }
  }

  // Both releases come before the events, since a listener may start the next job as soon as it
  // hears of the outcome.
  releaseGPU();
  beforeOutcome();
  host_.emit("project:updated", id);
  host_.emit("project:status", {{"status", kStatusDubbed}, {"projectId", id}});
}

// Marks the step as processing, runs the hook and stores the outcome. A render error is held back
// until the failed state is stored, and then rethrown.
void DubbingPipeline::renderDubbingLipSync(const Project& project, const std::filesystem::path& folder,
                                           const std::string& token, const DubbingRunOptions& options) {
  ProjectManager& store = storeOf(host_);
  const std::string id = project.id;
  Project current;
  {
    AnalysisStepState step;
    step.status = "processing";
    step.message = kLipSyncPreparing;
    step.updatedAt = timeutil::rfc3339Nano();
    // The updated project is what the hook receives, so it sees the new status and step.
    current = store.UpdateProjectFields(id, [&](Project& p) {
      p.status = kStatusDubbing;
      p.analysisSteps["lipsync"] = step;
    });
  }
  host_.emit("project:updated", id);

  int port = host_.digitalHumanPort ? host_.digitalHumanPort() : 0;
  // Applies when there is no port callback or when it returns zero or less.
  if (port <= 0) port = 11224;
  const std::string address = "http://127.0.0.1:" + std::to_string(port);

  const ProjectLipSyncHook lipSync = projectLipSyncHook();
  std::exception_ptr failure;
  try {
    // Thrown inside the try, so a missing hook is stored as a failed step like any other render
    // error.
    if (!lipSync.run) throw Error(kLipSyncNotAvailable);
    const DubbingProgressScale scale = options.progress;
    lipSync.run(
        host_.context, current, folder, address, token,
        [this, id, scale](const std::string& message, double percent) {
          // Continues where cloning stopped: 0 percent gives 70, 50 gives 85 and 100 gives 100,
          // before the caller's scale is applied.
          emitCloning(id, scale, "processing", 70 + percent * 0.3, message);
        },
        host_.log ? host_.log : noLog());
  } catch (...) {
    failure = std::current_exception();
  }

  AnalysisStepState outcome;
  // Set for a failure too: the step is over either way, and its status tells the two apart.
  outcome.progress = 100;
  outcome.updatedAt = timeutil::rfc3339Nano();
  if (!failure) {
    outcome.status = "completed";
    outcome.message = kLipSyncDone;
  } else {
    outcome.status = "failed";
    outcome.error = errorText(failure);
    outcome.message = kLipSyncRetry;
  }
  try {
    // Step and project status change in one update, so that they are stored together.
    store.UpdateProjectFields(id, [&](Project& p) {
      p.analysisSteps["lipsync"] = outcome;
      p.status = failure ? kStatusFailed : kStatusDubbed;
    });
  } catch (const std::exception& e) {
    // If this save fails, its error is thrown in place of a render error.
    throw wrap("保存对口型状态失败", e);
  }
  host_.emit("project:updated", id);
  if (failure) std::rethrow_exception(failure);
}

// Returns an empty text for success and the error text otherwise. A run that ends in a review also
// returns an empty text; only the event tells the difference.
std::string DubbingPipeline::GenerateDubbingWithMode(const DubbingArgs& args, const std::string& mode,
                                                     const DubbingRunOptions& options) {
  const std::string& id = args.projectId;
  try {
    if (host_.checkExecutionMode) host_.checkExecutionMode(id, mode);
  } catch (const std::exception& e) {
    host_.logLine("[Dubbing] projectId=" + id + " stage=dubbing.precheck status=failed error=" + e.what());
    // Called directly, because GenerateDubbing and its guard have not started. This return sends
    // no cloning event.
    if (options.beforeOutcome) options.beforeOutcome();
    return e.what();
  }
  host_.logLine("[Dubbing] projectId=" + id + " stage=dubbing.request mode=local");
  try {
    GenerateDubbing(args, options);
  } catch (const std::exception& e) {
    json payload = options.progress.extra.is_object() ? options.progress.extra : json::object();
    payload["projectId"] = id;
    payload["status"] = "failed";
    payload["error"] = e.what();
    host_.emit("project:cloningStatus", payload);
    return e.what();
  }
  std::optional<Error> review;
  try {
    // Read again from the store, because the stored result decides. By now the dubbing is saved,
    // so a failed read does not turn the run into a failure.
    review = ValidateDurationReview(storeOf(host_).GetProject(id));
  } catch (const std::exception&) {
  }
  json payload = options.progress.extra.is_object() ? options.progress.extra : json::object();
  payload["projectId"] = id;
  if (review) {
    payload["status"] = "needs_review";
    payload["message"] = review->message();
    // Stays just below 100 to show that the run still waits for the user. These closing values do
    // not go through the progress scale.
    payload["progress"] = 99;
  } else {
    payload["status"] = "completed";
    payload["message"] = "";
    payload["progress"] = 100;
  }
  host_.emit("project:cloningStatus", payload);
  return "";
}

}  // namespace tarvio
