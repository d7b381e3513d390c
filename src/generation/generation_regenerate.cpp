// Making parts of a video again without starting over: one scene's picture from a new visual plan,
// every scene's picture, or only the finished video from the pictures and narration there are.
// The checks run on the caller's thread and again inside the store change that resets, since the
// project may have changed in between.
#include <algorithm>
#include <set>

#include "generation/generation_renderer_selection.h"
#include "generation/generation_scene_state.h"
#include "generation/generation_source_errors.h"
#include "generation/native_video_generation_service.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

std::shared_ptr<GenerationLLM> NativeVideoGenerationService::picturesRunNeeds(
    const GenerationProject& project, const std::vector<std::string>& sceneIDs) {
  checkExecutionMode(project.ID);
  std::set<std::string> checked;
  for (size_t n = 0; n < project.Scenes.size(); ++n) {
    GenerationScene scene = project.Scenes[n];
    if (!sceneIDs.empty() && std::find(sceneIDs.begin(), sceneIDs.end(), scene.ID) == sceneIDs.end()) continue;
    normalizeGenerationSceneRenderer(project, scene);
    if (!checked.insert(scene.RendererType).second) continue;
    try {
      rendererRegistry()->Get(scene.RendererType);
    } catch (const std::exception& e) {
      // Worded as the source step words it, which would otherwise meet it first.
      throw sceneRendererRefusal(static_cast<int>(n + 1), e, rendererRegistry()->OthersAvailable(scene.RendererType));
    }
  }
  return generationLLM(project.ID);
}

void NativeVideoGenerationService::validateGenerationRegeneration(const GenerationProject& project,
                                                                  const std::string& stage) {
  if (stage != "visual" && stage != "final") throw Error("不支持重新生成该阶段");
  if (project.Status == kGenerationStatusRunning) throw Error("请等待当前生成任务结束");
  if (project.Scenes.empty()) throw Error("请先生成分镜");
  for (size_t n = 0; n < project.Scenes.size(); ++n) {
    const GenerationScene& s = project.Scenes[n];
    const std::string number = std::to_string(n + 1);
    if (!sceneAudioReady(s)) throw Error("分镜 " + number + " 的配音尚未完成，请先生成配音");
    if (stage == "final" && !sceneRenderReady(s)) throw Error("分镜 " + number + " 的画面尚未完成，请先生成画面");
  }
}

void NativeVideoGenerationService::resetGenerationStage(GenerationProject& project, const std::string& stage) {
  project.FinalVideoPath.clear();
  project.Status = kGenerationStatusRunning;
  project.Error.clear();
  project.Stage = kGenerationStageSubtitle;
  project.Progress = 80;
  project.Message = "正在重新生成成片";
  for (auto& s : project.Scenes) s.ComposedPath.clear();
  if (stage == "visual") {
    for (auto& s : project.Scenes) resetScenePicture(s);
    project.Stage = kGenerationStageSource;
    project.Progress = 55;
    project.Message = "正在重新生成全部画面";
  }
}

void NativeVideoGenerationService::RegenerateScene(const std::string& id, const std::string& sceneID,
                                                   const std::string& visualPrompt, bool thinking) {
  const std::string prompt = gostr::trimSpace(visualPrompt);
  if (prompt.empty()) throw Error("visual prompt is required");
  const GenerationProject p = projects->Get(id);
  if (p.Status != kGenerationStatusAwaitingReview && p.Status != kGenerationStatusCompleted &&
      p.Status != kGenerationStatusFailed && p.Status != kGenerationStatusCanceled) {
    throw Error("storyboard clips can only be changed after rendering has stopped");
  }
  size_t k = 0;
  while (k < p.Scenes.size() && p.Scenes[k].ID != sceneID) ++k;
  if (k == p.Scenes.size()) throw Error("storyboard scene not found");
  if (!sceneAudioReady(p.Scenes[k])) throw Error("请先生成当前分镜的配音，再重新生成画面");
  // A regeneration that cannot start (no model, no usable renderer) changes nothing. Once it has
  // started, the reset comes before anything else that may fail, so a failed regeneration leaves
  // the project at the picture stage the user confirmed, and continuing picks it up there.
  GenerationProject planned = p;
  planned.Scenes[k].VisualPrompt = prompt;
  std::shared_ptr<GenerationLLM> llm = picturesRunNeeds(planned, {sceneID});
  launch(id, [this, id, sceneID, prompt, thinking, k, llm](const Context& ctx) {
    contextErr(ctx);
    updateProjectAndEmit(id, [&](GenerationProject& stored) {
      GenerationScene& s = generationSceneAt(stored, k, sceneID);
      resetScenePicture(s);
      s.VisualPrompt = prompt;
      stored.FinalVideoPath.clear();
      stored.Status = kGenerationStatusRunning;
      stored.Stage = kGenerationStageSource;
      stored.Message = "正在重新生成当前画面";
      stored.Error.clear();
    });
    generateSources(ctx, id, llm, thinking, {sceneID});
    renderScenesWithLLM(ctx, id, nullptr, {sceneID});
    waitForReview(id, "分镜已重新生成，请确认后继续");
  });
}

void NativeVideoGenerationService::RegenerateStage(const std::string& id, const std::string& stage) {
  const GenerationProject project = projects->Get(id);
  validateGenerationRegeneration(project, stage);
  // As for one scene: what the pictures need is looked at before anything changes, then the reset
  // comes first, so a failure after it (the model's answer, a render) leaves the project at the
  // stage the confirmation named, with the script and the narration kept.
  std::shared_ptr<GenerationLLM> llm = stage == "visual" ? picturesRunNeeds(project, {}) : nullptr;
  launch(id, [this, id, stage, llm](const Context& ctx) {
    updateProjectAndEmit(id, [&](GenerationProject& p) {
      validateGenerationRegeneration(p, stage);
      resetGenerationStage(p, stage);
    });
    if (stage == "visual") {
      generateSources(ctx, id, llm, false, {});
      renderScenesWithLLM(ctx, id, nullptr, {});
      waitForReview(id, "全部画面已重新生成，请预览确认后继续");
    } else {
      generateSubtitles(ctx, id);
      compose(ctx, id);
      complete(id);
    }
  });
}

}  // namespace tarvio
