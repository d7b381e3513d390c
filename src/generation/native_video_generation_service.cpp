// The generation service object: construction, the renderer registry, the hooks, reading with the
// repair of interrupted runs, and the run control (Start, Continue, the launcher of background
// tasks, Cancel).
#include "generation/native_video_generation_service.h"

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "config/config_manager.h"
#include "generation/hyperframes_runtime_manager.h"
#include "generation/hyperframes_wrapper.h"
#include "generation/manim_renderer.h"
#include "generation/manim_runtime_manager.h"
#include "models/service_mode.h"
#include "platform/http_client.h"
#include "util/errors.h"

namespace tarvio {

namespace fs = std::filesystem;

// Raised once, when the task that registered it has left the table.
struct NativeVideoGenerationService::doneSignal {
  // Guards raised; the flag is never lowered again, so a wait that begins after raise() returns at
  // once.
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  void raise() {
    {
      std::lock_guard lock(mu);
      raised = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    // The predicate covers both spurious wakeups and a signal raised before the wait began.
    cv.wait(lock, [this] { return raised; });
  }
};

nlohmann::ordered_json toJson(const GenerationProgress& v) {
  nlohmann::ordered_json j;
  j["projectId"] = v.ProjectID;
  j["stage"] = v.Stage;
  j["progress"] = v.Progress;
  j["message"] = v.Message;
  j["status"] = v.Status;
  if (v.Project) j["project"] = toJson(*v.Project);
  return j;
}

// The range is tested first, so the index access is valid. If a caller saw scene b at index 1 of
// a, b, c and a has since been removed, index 1 now holds c and the call throws instead of
// changing the wrong scene. The returned reference points into project.Scenes and lasts only until
// that list is resized.
GenerationScene& generationSceneAt(GenerationProject& project, size_t index, const std::string& sceneID) {
  if (index >= project.Scenes.size() || project.Scenes[index].ID != sceneID) {
    throw Error("分镜已变更，请刷新后重试");
  }
  return project.Scenes[index];
}

NativeVideoGenerationService::NativeVideoGenerationService(std::shared_ptr<ConfigManager> configManager,
                                                           std::shared_ptr<ProjectManager> store, LogFunc logFunc,
                                                           const std::string& root)
    : projects(NewGenerationProjectManager(root)),
      config(std::move(configManager)),
      projectManager(std::move(store)),
      ffmpeg(NewFFmpegWrapper()),
      hyperframes(NewHyperframesWrapper()),
      runtimeManager(std::make_shared<HyperframesRuntimeManager>(
          ManagedHyperframesRuntimeDir(), std::make_shared<HttpClient>(nullptr, std::chrono::minutes(30)))),
      manimRuntime(NewManimRuntimeManager()),
      logFn_(logFunc ? std::move(logFunc) : noLog()) {
  // Built in the body because the renderers share the tool and runtime objects that the
  // initialisers above create.
  renderers_ = NewSceneRendererRegistry({std::make_shared<HyperFramesSceneRenderer>(hyperframes, runtimeManager),
                                         std::make_shared<ManimCESceneRenderer>(manimRuntime)});
}

std::shared_ptr<NativeVideoGenerationService> NewNativeVideoGenerationService(
    std::shared_ptr<ConfigManager> config, std::shared_ptr<ProjectManager> projectManager, LogFunc log,
    const std::string& root) {
  return std::make_shared<NativeVideoGenerationService>(std::move(config), std::move(projectManager), std::move(log),
                                                        root);
}

// Task closures hold a plain this pointer, so they must have ended before the members are
// destroyed.
NativeVideoGenerationService::~NativeVideoGenerationService() { Shutdown(); }

void NativeVideoGenerationService::Shutdown() {
  // The group's stop signal reaches every task context (they descend from it); the re-dubs on
  // callers' threads hold registered contexts as well, so cancel those too.
  tasks_.requestStop();
  // The cancel functions are copied so they run with activeMu_ free; finishing tasks need that
  // mutex to remove their entries. A copy stays callable even if its task ends in between.
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(activeMu_);
    for (const auto& [id, cancel] : active_) cancels.push_back(cancel);
  }
  for (auto& cancel : cancels) cancel();
  // Joining comes after the cancels, so the wait is for tasks that have already been told to stop.
  tasks_.stopAndJoin();
}

void NativeVideoGenerationService::log(const std::string& message) const { logFn_(message); }

// Without a configuration the service is not in mock mode.
bool NativeVideoGenerationService::mockMode() const { return config && config->IsMockMode(); }

// ---- renderers ----

std::shared_ptr<SceneRendererRegistry> NativeVideoGenerationService::rendererRegistry() {
  std::lock_guard lock(registryMu_);
  if (fixedRegistry_) return renderers_;
  if (!renderers_) {
    if (!manimRuntime) manimRuntime = NewManimRuntimeManager();
    renderers_ = NewSceneRendererRegistry({std::make_shared<ManimCESceneRenderer>(manimRuntime)});
  }
  // The HTML tool may have been replaced since the last call.
  renderers_->Register(std::make_shared<HyperFramesSceneRenderer>(hyperframes, runtimeManager));
  return renderers_;
}

std::vector<RendererCapability> NativeVideoGenerationService::ListRenderers() { return rendererRegistry()->List(); }

void NativeVideoGenerationService::SetSceneRendererRegistry(std::shared_ptr<SceneRendererRegistry> registry) {
  std::lock_guard lock(registryMu_);
  renderers_ = std::move(registry);
  // Without this flag the next rendererRegistry() call would register its own HTML renderer in the
  // registry given here.
  fixedRegistry_ = true;
}

// ---- hooks ----

void NativeVideoGenerationService::SetProgressCallback(GenerationProgressEmitter e) {
  std::lock_guard lock(hooksMu_);
  emitFn_ = std::move(e);
}
void NativeVideoGenerationService::SetLLMFactory(GenerationLLMFactory factory) {
  std::lock_guard lock(hooksMu_);
  llmFactory_ = std::move(factory);
}
void NativeVideoGenerationService::SetStyleSkillPromptBuilder(GenerationStylePromptBuilder builder) {
  std::lock_guard lock(hooksMu_);
  styleSkillPromptBuilder_ = std::move(builder);
}
void NativeVideoGenerationService::SetDigitalHumanVoiceCloner(DigitalHumanVoiceCloner c, DigitalHumanVoiceProgress p) {
  std::lock_guard lock(hooksMu_);
  cloneVoice_ = std::move(c);
  cloneProgress_ = std::move(p);
}
// Returns a copy, so the caller runs the hook without hooksMu_ and a hook may itself call a setter
// without deadlock. The other getters below work the same way.
GenerationProgressEmitter NativeVideoGenerationService::emitter() {
  std::lock_guard lock(hooksMu_);
  return emitFn_;
}
DigitalHumanVoiceCloner NativeVideoGenerationService::cloner() {
  std::lock_guard lock(hooksMu_);
  return cloneVoice_;
}
DigitalHumanVoiceProgress NativeVideoGenerationService::cloneProgressReader() {
  std::lock_guard lock(hooksMu_);
  return cloneProgress_;
}

std::string NativeVideoGenerationService::resolveStylePrompt(const std::vector<std::string>& skills) {
  GenerationStylePromptBuilder builder;
  {
    std::lock_guard lock(hooksMu_);
    builder = styleSkillPromptBuilder_;
  }
  if (!builder) throw Error("internal style skills are unavailable");
  try {
    return builder(skills);
  } catch (const std::exception& e) {
    throw wrap("resolve style skills", e);
  }
}

// ---- reading ----

void NativeVideoGenerationService::checkExecutionMode(const std::string& id) {
  RequireLocalProjectMode(projects->Get(id).ServiceMode);
}

bool NativeVideoGenerationService::isActive(const std::string& id) {
  std::lock_guard lock(activeMu_);
  return active_.count(id) > 0;
}

// A project stored as running with no registered task is left over from an earlier process. It
// becomes canceled rather than failed, a state from which Start can resume.
void NativeVideoGenerationService::recoverInterruptedProject(const GenerationProject& project) {
  if (project.Status != kGenerationStatusRunning || isActive(project.ID)) return;
  projects->Update(project.ID, [](GenerationProject& p) {
    // The caller's project is a snapshot, so the stored status is checked again inside the update;
    // a run that has ended since then keeps its own outcome.
    if (p.Status != kGenerationStatusRunning) return;
    p.Status = kGenerationStatusCanceled;
    p.Message = "上次生成已中断，可继续生成";
    p.Error.clear();
  });
}

std::vector<GenerationProject> NativeVideoGenerationService::List() {
  // The first listing only drives the repair; the second returns the projects as they stand
  // afterwards.
  for (const auto& p : projects->List()) recoverInterruptedProject(p);
  return projects->List();
}

GenerationProject NativeVideoGenerationService::Get(const std::string& id) {
  recoverInterruptedProject(projects->Get(id));
  return projects->Get(id);
}

fs::path NativeVideoGenerationService::ProjectDirectory(const std::string& id) {
  const fs::path dir = projects->ProjectDir(id);
  std::error_code ec;
  // The folder alone is not enough: generation.json must exist and must not be a directory.
  const auto st = fs::status(dir / "generation.json", ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) throw Error("AI 视频项目文件不存在，请刷新项目列表");
  return dir;
}

// ---- run control ----

void NativeVideoGenerationService::contextErr(const Context& ctx) { ctx.check(); }

std::shared_ptr<GenerationLLM> NativeVideoGenerationService::generationLLM(const std::string& id) {
  // Mock mode comes first, so it needs neither an installed factory nor a configured provider.
  if (mockMode()) return std::make_shared<MockGenerationLLM>();
  GenerationLLMFactory factory;
  {
    std::lock_guard lock(hooksMu_);
    factory = llmFactory_;
  }
  if (!factory) throw Error("请启动本地服务并配置大模型翻译服务商");
  return factory(projects->Get(id));
}

std::pair<Context, std::function<void()>> NativeVideoGenerationService::registerTask(const std::string& id,
                                                                                     const char* busyText) {
  auto done = std::make_shared<doneSignal>();
  // The context stops on either signal: the task group's stop token at shutdown, or this task's
  // own cancel function.
  auto [ctx, cancel] = Context().withStopToken(tasks_.token()).withCancel();
  {
    std::lock_guard lock(activeMu_);
    // The check and the insertion share one lock, so two callers cannot both take the project's
    // slot. The text is the caller's, since a refused run and a refused deletion read differently.
    if (active_.count(id)) throw Error(busyText);
    active_[id] = cancel;
    activeDone_[id] = done;
  }
  auto finish = [this, id, done, cancel = cancel] {
    cancel();
    {
      std::lock_guard lock(activeMu_);
      // Only our own entry: a finished task never removes a later one.
      auto it = activeDone_.find(id);
      // Identity of the signal, not the id, decides ownership. This also makes a second call of
      // finish harmless, even when a new task has taken the slot by then.
      if (it != activeDone_.end() && it->second == done) {
        activeDone_.erase(it);
        active_.erase(id);
      }
    }
    // Raised after the entry is gone, so whoever was waiting finds the slot free again.
    done->raise();
  };
  return {ctx, finish};
}

void NativeVideoGenerationService::launch(const std::string& id, GenerationStep step,
                                          const std::function<void()>& underSlot) {
  // Checked before the slot is taken, so a refusal here leaves nothing to release.
  checkExecutionMode(id);
  auto [ctx, finish] = registerTask(id, "该项目正在生成");
  if (underSlot) {
    try {
      underSlot();
    } catch (...) {
      // Without this release the project would stay busy until the service ends, as no task exists
      // yet to free it.
      finish();
      throw;
    }
  }
  const bool started = tasks_.spawn([this, id, ctx = ctx, finish = finish, step = std::move(step)](std::stop_token) {
    // The destructor calls finish on every way out of the task, and only after runTask has stored
    // the outcome. A waiter on the signal therefore sees the final state.
    struct Finally {
      std::function<void()> f;
      ~Finally() { f(); }
    } always{finish};
    runTask(id, ctx, step);
  });
  // A refused task never ran its closure, so the slot has to be freed here.
  if (!started) {
    finish();
    throw Error("生成服务已停止");
  }
}

// Turns whatever the step throws into a stored status. A step that returns normally has already
// stored its own result, so nothing is written for it.
void NativeVideoGenerationService::runTask(const std::string& id, const Context& ctx, const GenerationStep& step) {
  std::string errorText;
  bool canceled = false;
  try {
    step(ctx);
    return;
  } catch (const std::exception& e) {
    errorText = e.what();
    // Both conditions are needed: a genuine failure that happens during a cancel stays a failure,
    // and a cancellation error without a cancelled context counts as one too.
    canceled = ctx.cancelled() && isError(e, ErrCanceled);
  } catch (...) {
    errorText = "unknown error";
  }
  const std::string outcome = canceled ? kGenerationStatusCanceled : kGenerationStatusFailed;
  const std::string text = canceled ? "生成已取消" : errorText;
  try {
    bool alreadyCanceled = false;
    GenerationProject saved = projects->Update(id, [&](GenerationProject& p) {
      // Cancel stores its status and message before it cancels the context. Leaving them untouched
      // keeps its text, and skipping the event below avoids announcing the stop twice.
      if (p.Status == kGenerationStatusCanceled) {
        alreadyCanceled = true;
        return;
      }
      p.Status = outcome;
      p.Error = text;
      p.Message = text;
    });
    if (!alreadyCanceled) emit(saved);
  } catch (const std::exception& e) {
    // Storing can fail as well; the error is logged here because nobody is left on this thread to
    // receive it.
    log(std::string("[Generation] project=") + id + " failed to store the outcome: " + e.what());
  }
  log("[Generation] project=" + id + " status=" + outcome + " error=" + errorText);
}

void NativeVideoGenerationService::Start(const std::string& id, bool thinking) {
  // Get repairs an interrupted run first, so a project left as running by a restart arrives here
  // as canceled and can be resumed.
  const GenerationProject p = Get(id);
  static const std::vector<std::string> resumable = {
      kGenerationStageStoryboard, kGenerationStageDubbing, kGenerationStageRuntime,  kGenerationStageSource,
      kGenerationStageRender,     kGenerationStageReview,  kGenerationStageSubtitle, kGenerationStageCompose};
  const bool stopped = p.Status == kGenerationStatusCanceled || p.Status == kGenerationStatusFailed;
  // Resuming needs a stopped run, existing scenes and a stage from the storyboard on. A run that
  // failed while rendering five scenes continues there; one that failed before any scene existed
  // starts over through run().
  if (stopped && !p.Scenes.empty() && std::find(resumable.begin(), resumable.end(), p.Stage) != resumable.end()) {
    launch(id, [this, id](const Context& ctx) { continueRun(ctx, id); });
    return;
  }
  launch(id, [this, id, thinking](const Context& ctx) { run(ctx, id, thinking); });
}

namespace {

// What tells one review point from the next: the narration review comes back to stage "dubbing"
// with new narration, every other review point has a stage of its own.
std::string reviewPoint(const GenerationProject& p) {
  std::string point = p.Status + "|" + p.Stage + "|" + std::to_string(p.Progress);
  // Including each scene's audio status and path makes the string differ once narration has been
  // replaced, even if stage and progress are the same.
  for (const auto& s : p.Scenes) point += "|" + s.ID + ":" + s.AudioStatus + ":" + s.AudioPath;
  return point;
}

}  // namespace

void NativeVideoGenerationService::Continue(const std::string& id) {
  const GenerationProject p = projects->Get(id);
  if (p.Status != kGenerationStatusAwaitingReview) throw Error("当前阶段无需确认，不能继续");
  // Checked before launching, so the caller gets the error directly and the project stays at its
  // review point instead of turning failed.
  if (p.Stage == kGenerationStageDubbing && !mockMode()) validateGenerationVoiceSettings(p);
  log("[Generation] project=" + id + " continue stage=" + p.Stage);
  // The review point is read again once the project's slot is ours. A second continuation that read
  // it while the first one's task was still starting would otherwise, after that task has ended,
  // continue the next review point, which nobody confirmed.
  launch(
      id, [this, id](const Context& ctx) { continueRun(ctx, id); },
      [this, id, seen = reviewPoint(p)] {
        // Throwing here makes launch release the slot before any step starts, and the stored
        // project stays as it was.
        if (reviewPoint(projects->Get(id)) != seen) throw Error("当前阶段无需确认，不能继续");
      });
}

// Must not be called from the project's own task: during dubbing it waits for that task to end and
// would wait for itself.
void NativeVideoGenerationService::Cancel(const std::string& id) {
  std::function<void()> cancel;
  // Shared ownership keeps the signal alive after finish has erased its table entry, which happens
  // before the signal is raised.
  std::shared_ptr<doneSignal> done;
  {
    std::lock_guard lock(activeMu_);
    auto it = active_.find(id);
    if (it != active_.end()) cancel = it->second;
    auto d = activeDone_.find(id);
    if (d != activeDone_.end()) done = d->second;
  }
  if (!cancel) throw Error("该项目没有运行中的生成任务");
  // Stored before the context is cancelled, so runTask finds the canceled status and does not
  // overwrite it.
  GenerationProject updated = projects->Update(id, [](GenerationProject& p) {
    p.Status = kGenerationStatusCanceled;
    p.Message = "生成已停止，可继续生成";
    p.Error.clear();
    for (auto& s : p.Scenes) {
      // Narration under way will not be delivered, so the scene is marked dirty instead of staying
      // running with no task behind it.
      if (s.AudioStatus == kGenerationAssetRunning) s.AudioStatus = kGenerationAssetDirty;
    }
  });
  cancel();
  // A narration result that arrives after the stop must not land; wait for the task to end.
  if (updated.Stage == kGenerationStageDubbing && done) done->wait();
  emit(updated);
}

void NativeVideoGenerationService::Delete(const std::string& id) {
  // The project's slot stays taken while its folder is removed, so no run or re-dub can start
  // working in a folder that is going away.
  auto [ctx, finish] = registerTask(id, "生成任务运行时不能删除项目");
  // Frees the slot even when the removal throws. It is declared before the preview lock, so that
  // lock is released first and previewMu_ is never held while finish takes activeMu_.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } always{finish};
  projects->Delete(id);
  std::lock_guard lock(previewMu_);
  // Reached only after a successful removal. The map holds shared pointers, so a preview that
  // still owns its mutex keeps it alive.
  previewLocks_.erase(id);
}

}  // namespace tarvio
