// The stage machine of a generation run: the first step (script), the resumption from the stored
// stage, the review points, completion and the helpers through which every stage changes a
// project's stage, status and progress. Each change is stored first and announced after.
#include <algorithm>
#include <filesystem>
#include <optional>

#include "generation/generation_renderer_selection.h"
#include "generation/native_video_generation_service.h"
#include "platform/file_checks.h"
#include "util/errors.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// The stages whose progress is computed from the scenes. For these, setStage overwrites the number
// its caller passes, such as the 55 given throughout generateSources.
bool scenePointStage(const std::string& stage) {
  return stage == kGenerationStageRuntime || stage == kGenerationStageSource || stage == kGenerationStageRender;
}

// Checks the files as well as the statuses, so a deleted recording sends the dubbing stage back to
// generating audio. A project without scenes is not ready.
bool allNarrationReady(const GenerationProject& p) {
  if (p.Scenes.empty()) return false;
  for (const auto& s : p.Scenes) {
    if (s.AudioStatus != kGenerationAssetReady || !fileExists(s.AudioPath)) return false;
  }
  return true;
}

}  // namespace

// Maps scene work onto the range 55 to 80. Example with four scenes: one rendered gives 100
// points, one with a ready source and rendering at 50 gives 20 + 40, the others 0; 25 * 160 / 400
// is 10, so the result is 65. The early return also avoids dividing by zero.
int64_t generationScenePointProgress(const GenerationProject& project) {
  if (project.Scenes.empty()) return 55;
  int64_t points = 0;
  for (const auto& s : project.Scenes) {
    if (s.RenderStatus == kGenerationAssetReady) {
      points += 100;
      continue;
    }
    if (s.SourceStatus == kGenerationAssetReady) points += 20;
    if (s.RenderStatus == kGenerationAssetRunning) {
      // Capped at 99, so a running render adds at most 79 points. With the 20 for its source the
      // scene stays at 99, and only a finished render reaches 100.
      const int64_t r = std::clamp<int64_t>(s.RenderProgress, 0, 99);
      points += 80 * r / 100;
    }
  }
  return 55 + 25 * points / (100 * static_cast<int64_t>(project.Scenes.size()));
}

// Sends listeners a cloned project and fills the event's own fields from that clone, so both
// describe the same moment. Without an emitter nothing happens, and the stored state is
// unaffected.
void NativeVideoGenerationService::emit(const GenerationProject& project) {
  auto fn = emitter();
  if (!fn) return;
  GenerationProgress ev;
  ev.Project = cloneGenerationProject(project);
  ev.ProjectID = ev.Project->ID;
  ev.Stage = ev.Project->Stage;
  ev.Progress = ev.Project->Progress;
  ev.Message = ev.Project->Message;
  ev.Status = ev.Project->Status;
  fn(ev);
}

// Stores stage, progress, message and status together and clears the run's error, then announces
// the saved result.
GenerationProject NativeVideoGenerationService::setStage(const std::string& id, const std::string& stage,
                                                         int64_t progress, const std::string& message,
                                                         const std::string& status) {
  GenerationProject saved = projects->Update(id, [&](GenerationProject& p) {
    int64_t value = progress;
    // A running narration stage never moves back, whichever order its reporters arrive in.
    if (stage == kGenerationStageDubbing && p.Stage == kGenerationStageDubbing &&
        p.Status == kGenerationStatusRunning && status == kGenerationStatusRunning) {
      value = std::max(value, p.Progress);
    }
    // The stage is overwritten only after the dubbing check above has read the old one, and before
    // the scene progress below is computed.
    p.Stage = stage;
    p.Progress = value;
    if (scenePointStage(stage)) p.Progress = generationScenePointProgress(p);
    p.Message = message;
    p.Status = status;
    p.Error.clear();
  });
  emit(saved);
  return saved;
}

GenerationProject NativeVideoGenerationService::updateProjectAndEmit(const std::string& id,
                                                                     const GenerationProjectManager::Mutator& mutator) {
  GenerationProject saved = projects->Update(id, [&](GenerationProject& p) {
    // The mutator runs first, so a change it makes to the stage or to a scene's status already
    // counts in the progress stored by the same update.
    mutator(p);
    if (scenePointStage(p.Stage)) p.Progress = generationScenePointProgress(p);
  });
  emit(saved);
  return saved;
}

// Parks the run until the user continues. The stored stage decides where: script, dubbing,
// subtitle and storyboard keep their stage, and anything else, such as source or render, becomes
// the review stage at 80. A step must therefore have set its own stage before this is called.
void NativeVideoGenerationService::waitForReview(const std::string& id, const std::string& message) {
  GenerationProject saved = projects->Update(id, [&](GenerationProject& p) {
    p.Status = kGenerationStatusAwaitingReview;
    p.Message = message;
    p.Error.clear();
    if (p.Stage == kGenerationStageScript) {
      p.Progress = 15;
    } else if (p.Stage == kGenerationStageDubbing) {
      p.Progress = 55;
    } else if (p.Stage == kGenerationStageSubtitle) {
      p.Progress = 90;
    } else if (p.Stage == kGenerationStageStoryboard) {
      p.Progress = 30;
    } else {
      p.Stage = kGenerationStageReview;
      p.Progress = 80;
    }
  });
  emit(saved);
}

void NativeVideoGenerationService::complete(const std::string& id) {
  GenerationProject saved = projects->Update(id, [](GenerationProject& p) {
    p.Status = kGenerationStatusCompleted;
    // The idle stage has no branch in continueRun, so continuing a finished project ends in its
    // error.
    p.Stage = kGenerationStageIdle;
    p.Progress = 100;
    p.Message = "视频生成完成";
    p.Error.clear();
  });
  emit(saved);
}

void NativeVideoGenerationService::normalizeGeneratedScenes(const GenerationProject& project,
                                                            std::vector<GenerationScene>& scenes) {
  // Filled at the first Manim scene of an automatic project, so the registry is asked at most once
  // per call and not at all when no scene needs the answer.
  std::optional<bool> manimAvailable;
  for (auto& scene : scenes) {
    normalizeGenerationSceneRenderer(project, scene);
    // Only automatic mode may swap the engine. In other modes a Manim scene stays as it is, and
    // generateSources reports the refusal if the renderer is unavailable.
    if (project.RendererMode != kGenerationRendererModeAuto || scene.RendererType != kGenerationRendererManimCE) {
      continue;
    }
    if (!manimAvailable) {
      try {
        rendererRegistry()->Get(kGenerationRendererManimCE);
        manimAvailable = true;
      } catch (const std::exception&) {
        manimAvailable = false;
      }
    }
    if (*manimAvailable) continue;
    scene.RendererType = kGenerationRendererHyperFrames;
    scene.SourceKind = kGenerationSourceHTML;
    // Renderer, kind and capabilities have to change together, since validation compares the first
    // two with the reply. The capabilities start from an empty list and the visual prompt, so
    // those chosen for Manim are not carried over.
    scene.Capabilities = sanitizeGenerationCapabilities({}, scene.VisualPrompt);
  }
}

void NativeVideoGenerationService::run(const Context& ctx, const std::string& id, bool thinking) {
  setStage(id, kGenerationStageScript, 1, "正在生成文稿", kGenerationStatusRunning);
  const GenerationProject p = projects->Get(id);
  auto llm = generationLLM(id);
  // Existing script lines are kept, so starting again does not replace them with a new script.
  if (p.ScriptLines.empty()) {
    std::vector<GenerationScriptLine> lines;
    try {
      lines = llm->GenerateScript(ctx, p, thinking);
    } catch (const std::exception& e) {
      throw wrap("生成文稿失败", e);
    }
    projects->Update(id, [&](GenerationProject& stored) { stored.ScriptLines = lines; });
  }
  // A stopped run must not go on to announce that the script is ready for review.
  contextErr(ctx);
  waitForReview(id, "文稿已生成，请确认后继续");
}

void NativeVideoGenerationService::visualStep(const Context& ctx, const std::string& id,
                                              const std::shared_ptr<GenerationLLM>& llm) {
  // The pictures are a stage of their own, whichever stage the run comes from: entered from the
  // narration review with every picture already made, the run would otherwise come back to that
  // same review point and the page would wait for a change that never comes.
  setStage(id, kGenerationStageSource, 55, "正在检查分镜画面", kGenerationStatusRunning);
  generateSources(ctx, id, llm, false, {});
  // Reached only when every scene got through generateSources, because the first failure there
  // throws.
  renderScenesWithLLM(ctx, id, nullptr, {});
  waitForReview(id, "分镜画面已渲染，请预览确认后继续");
}

// Carries out the step that follows the stored stage. Most branches end at a review point; the
// subtitle and compose branches run through to completion.
void NativeVideoGenerationService::continueRun(const Context& ctx, const std::string& id) {
  const GenerationProject p = projects->Get(id);
  auto llm = generationLLM(id);
  // Refers to the snapshot taken on entry, so the setStage calls below do not change which branch
  // was chosen.
  const std::string& stage = p.Stage;
  if (stage == kGenerationStageScript) {
    setStage(id, kGenerationStageStoryboard, 12, "正在设计分镜", kGenerationStatusRunning);
    GenerationProject current = projects->Get(id);
    // A storyboard that is already stored is reused; only an empty one is requested from the
    // model.
    if (current.Scenes.empty()) {
      std::vector<GenerationScene> scenes;
      try {
        scenes = llm->GenerateStoryboard(ctx, current, false);
      } catch (const std::exception& e) {
        throw wrap("生成分镜失败", e);
      }
      normalizeGeneratedScenes(current, scenes);
      current = projects->Update(id, [&](GenerationProject& stored) { stored.Scenes = scenes; });
    }
    if (current.Scenes.empty()) throw Error("没有可生成的分镜");
    waitForReview(id, "分镜已生成，请确认后继续");
  } else if (stage == kGenerationStageStoryboard) {
    // Nothing is generated here. The stage moves to dubbing and waits for the voice settings, so
    // the next continuation enters the dubbing branch, makes the audio and waits again; the one
    // after that goes on to the pictures.
    setStage(id, kGenerationStageDubbing, 40, "请设置统一声音或逐段声音", kGenerationStatusRunning);
    waitForReview(id, "请设置配音模型和参考音色，确认后生成配音");
  } else if (stage == kGenerationStageDubbing) {
    if (allNarrationReady(p)) {
      visualStep(ctx, id, llm);
    } else {
      generateAudio(ctx, id);
      waitForReview(id, "配音已生成，请逐段试听确认");
    }
  } else if (stage == kGenerationStageSource || stage == kGenerationStageRuntime) {
    visualStep(ctx, id, llm);
  } else if (stage == kGenerationStageRender) {
    // Has to come before visualStep, whose generateSources decides from the stored scene state
    // which sources can be reused.
    invalidateManimTeXSources(id);
    visualStep(ctx, id, llm);
  } else if (stage == kGenerationStageReview) {
    generateAudio(ctx, id);
    generateSubtitles(ctx, id);
    waitForReview(id, "字幕已生成，请逐段校对后合成成片");
  } else if (stage == kGenerationStageSubtitle) {
    generateSubtitles(ctx, id);
    compose(ctx, id);
    complete(id);
  } else if (stage == kGenerationStageCompose) {
    // Resuming at this stage repeats the composition only, without generating the subtitles again.
    compose(ctx, id);
    complete(id);
  } else {
    throw Error("当前阶段无法继续生成");
  }
}

}  // namespace tarvio
