// Refinement in plain words: the current script, storyboard or visual plan of one scene goes back
// to the generation LLM with the user's instruction, folded into a working copy of the project
// that is never stored, and the answer is stored and reviewed like any stage result. The preview
// of a rewritten plan only shows the proposal. The model is found before the run starts: without
// one the refinement is refused at once and the project stays as it was.
#include <nlohmann/json.hpp>

#include "generation/generation_scene_state.h"
#include "generation/native_video_generation_service.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

// An unknown ID throws instead of giving back a marker, so callers index Scenes with the result
// unchecked, and no model is asked about a scene that is not there.
size_t scenePosition(const GenerationProject& p, const std::string& sceneID) {
  for (size_t k = 0; k < p.Scenes.size(); ++k) {
    if (p.Scenes[k].ID == sceneID) return k;
  }
  throw Error("未找到分镜");
}

}  // namespace

// The checks and the model lookup throw straight to the caller. The lambda copies its inputs, so
// it holds no reference to the locals of this call.
void NativeVideoGenerationService::RefineScript(const std::string& id, const std::string& instruction, bool thinking) {
  const std::string text = gostr::trimSpace(instruction);
  if (text.empty()) throw Error("adjustment instruction is required");
  const GenerationProject snapshot = projects->Get(id);
  if (snapshot.Status == kGenerationStatusRunning) throw Error("cannot adjust script while generation is running");
  checkExecutionMode(id);
  std::shared_ptr<GenerationLLM> llm = generationLLM(id);
  launch(id, [this, id, text, thinking, snapshot, llm](const Context& ctx) {
    setStage(id, kGenerationStageScript, 8, "AI 正在根据要求调整文稿", kGenerationStatusRunning);
    GenerationProject work = snapshot;
    // Topic carries the request: the plain topic, the current lines as JSON, then the instruction.
    // The stored topic stays plain, so a second refinement does not pile up on the text of the
    // first.
    work.Topic = snapshot.Topic + "\n\n当前文稿：" + jsonio::encode(toJson(snapshot.ScriptLines)) +
                 "\n\n创作者调整要求：" + text;
    std::vector<GenerationScriptLine> lines;
    try {
      lines = llm->GenerateScript(ctx, work, thinking);
    } catch (const std::exception& e) {
      throw wrap("调整文稿失败", e);
    }
    // Reached only after the model has answered, so a failed call leaves the old script in place.
    // The scenes and the final video path go too, because they belong to the replaced lines.
    projects->Update(id, [&](GenerationProject& p) {
      p.ScriptLines = lines;
      p.Scenes.clear();
      p.FinalVideoPath.clear();
    });
    waitForReview(id, "文稿已按要求调整，请确认后继续");
  });
}

void NativeVideoGenerationService::RefineStoryboard(const std::string& id, const std::string& instruction,
                                                    bool thinking) {
  const std::string text = gostr::trimSpace(instruction);
  if (text.empty()) throw Error("adjustment instruction is required");
  const GenerationProject snapshot = projects->Get(id);
  if (snapshot.Status == kGenerationStatusRunning) throw Error("cannot adjust storyboard while generation is running");
  if (snapshot.ScriptLines.empty()) throw Error("script is required before adjusting storyboard");
  checkExecutionMode(id);
  std::shared_ptr<GenerationLLM> llm = generationLLM(id);
  launch(id, [this, id, text, thinking, snapshot, llm](const Context& ctx) {
    setStage(id, kGenerationStageStoryboard, 22, "AI 正在根据要求重新设计分镜", kGenerationStatusRunning);
    GenerationProject work = snapshot;
    work.Style =
        snapshot.Style + "\n\n当前分镜：" + jsonio::encode(toJson(snapshot.Scenes)) + "\n\n创作者调整要求：" + text;
    std::vector<GenerationScene> scenes;
    try {
      scenes = llm->GenerateStoryboard(ctx, work, thinking);
    } catch (const std::exception& e) {
      throw wrap("调整分镜失败", e);
    }
    // Voice choices and locked renderers stay with the position they were made for.
    for (size_t k = 0; k < scenes.size() && k < snapshot.Scenes.size(); ++k) {
      // Old and new are paired by index, not by ID. Going from 5 scenes to 3, the first three
      // inherit and the choices of the last two are lost; going from 3 to 5, the last two keep
      // what the model returned.
      const GenerationScene& old = snapshot.Scenes[k];
      scenes[k].DubbingModel = old.DubbingModel;
      scenes[k].ReferenceVoicePath = old.ReferenceVoicePath;
      scenes[k].ReferenceVoiceName = old.ReferenceVoiceName;
      // An unlocked renderer is not carried over, so the model's new choice stands. For a locked
      // one the flag goes along with the type, or the next redesign would no longer keep it.
      if (old.RendererLocked) {
        scenes[k].RendererType = old.RendererType;
        scenes[k].RendererLocked = true;
      }
    }
    // Comes after the copying, so it works on scenes that already hold the kept voices and
    // renderers. It gets snapshot, not work, whose Style also contains the old storyboard and the
    // instruction.
    normalizeGeneratedScenes(snapshot, scenes);
    projects->Update(id, [&](GenerationProject& p) {
      p.Scenes = scenes;
      p.FinalVideoPath.clear();
    });
    waitForReview(id, "分镜已按要求重新设计，请确认后继续");
  });
}

void NativeVideoGenerationService::RefineSceneVisualPrompt(const std::string& id, const std::string& sceneID,
                                                           const std::string& instruction) {
  const std::string text = gostr::trimSpace(instruction);
  if (text.empty()) throw Error("请输入画面改写要求");
  const GenerationProject snapshot = projects->Get(id);
  if (snapshot.Status == kGenerationStatusRunning) throw Error("请等待当前任务完成");
  // Resolved before launch, so an unknown scene is reported to the caller and not as a failed run.
  const size_t k = scenePosition(snapshot, sceneID);
  checkExecutionMode(id);
  std::shared_ptr<GenerationLLM> llm = generationLLM(id);
  launch(id, [this, id, text, snapshot, k, sceneID, llm](const Context& ctx) {
    setStage(id, kGenerationStageStoryboard, 20, "正在改写分镜 " + std::to_string(k + 1) + " 的画面方案",
             kGenerationStatusRunning);
    const std::string plan = rewriteSceneVisualPrompt(ctx, *llm, snapshot, k, snapshot.Scenes[k].VisualPrompt, text);
    updateProjectAndEmit(id, [&](GenerationProject& p) {
      GenerationScene& s = generationSceneAt(p, k, sceneID);
      s.VisualPrompt = plan;
      // Done in the same update as the new plan, so that plan is not stored beside a picture state
      // made for the old one.
      resetScenePicture(s);
      p.FinalVideoPath.clear();
    });
    waitForReview(id, "当前分镜的画面方案已改写，请确认");
  });
}

// Unlike RefineSceneVisualPrompt, this launches no run and updates no project: the caller waits
// for the model and gets the proposal as the return value.
std::string NativeVideoGenerationService::PreviewSceneVisualPrompt(const Context& ctx, const std::string& id,
                                                                   const std::string& sceneID,
                                                                   const std::string& editedPrompt,
                                                                   const std::string& instruction) {
  const std::string text = gostr::trimSpace(instruction);
  if (text.empty()) throw Error("请输入画面改写要求");
  checkExecutionMode(id);
  const GenerationProject p = projects->Get(id);
  if (p.Status == kGenerationStatusRunning) throw Error("请等待当前任务完成");
  const size_t k = scenePosition(p, sceneID);
  // Trimming serves only the test: an edited text of blanks falls back to the stored plan, while "
  // a cat " is passed on with its spaces.
  const std::string base = gostr::trimSpace(editedPrompt).empty() ? p.Scenes[k].VisualPrompt : editedPrompt;
  return rewriteSceneVisualPrompt(ctx.withTimeout(std::chrono::seconds(180)), *generationLLM(id), p, k, base, text);
}

std::string NativeVideoGenerationService::rewriteSceneVisualPrompt(const Context& ctx, GenerationLLM& llm,
                                                                   const GenerationProject& project, size_t position,
                                                                   const std::string& basePrompt,
                                                                   const std::string& instruction) {
  const std::string storyboard = jsonio::encode(toJson(project.Scenes));
  const GenerationScene& scene = project.Scenes.at(position);
  GenerationProject work = project;
  // The script is cut to this scene's narration and duration, leaving the generator a single line
  // to stage, while the full storyboard sits in Style as context.
  work.ScriptLines = {GenerationScriptLine{scene.ID, 0, scene.Narration, scene.DurationMS}};
  const std::string number = std::to_string(position + 1);
  work.Style = project.Style + "\n标题：" + project.Title + "\n完整分镜（仅作上下文参考，不要改写其他分镜）：" +
               storyboard + "\n只改写第 " + number + " 个分镜的画面方案，当前方案：" + basePrompt + "\n用户要求：" +
               instruction + "\n只返回一个分镜，保持当前旁白的含义不变。";
  std::vector<GenerationScene> reply;
  try {
    reply = llm.GenerateStoryboard(ctx, work, false);
  } catch (const std::exception& e) {
    throw wrap("画面方案改写失败", e);
  }
  contextErr(ctx);
  // Zero or several scenes are refused instead of picking one. The size is tested first, as
  // front() on an empty list is undefined; a plan of blanks counts as missing.
  if (reply.size() != 1 || gostr::trimSpace(reply.front().VisualPrompt).empty()) {
    throw Error("AI 未返回有效的单镜画面方案");
  }
  return gostr::trimSpace(reply.front().VisualPrompt);
}

}  // namespace tarvio
