// Self-repair of Manim scenes that pass the static checks but fail when Manim runs them: the
// runtime error from the scene's debug log goes back to the generation LLM with the failed source,
// the validated answer replaces the source (the failed one stays beside it) and the scene renders
// again, up to three times. Failures caused by TeX send the scene back to the source step.
#include <filesystem>

#include "generation/generation_files.h"
#include "generation/generation_renderer_selection.h"
#include "generation/native_video_generation_service.h"
#include "platform/file_checks.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// Bounds the model answers used and the renders made here; the render that failed before the
// repair began isn't counted.
constexpr int kRepairAttempts = 3;
// In bytes, applied separately to the runtime error and to the failed source, so the two together
// add at most about 24000 bytes to a repair prompt.
constexpr size_t kFeedbackLimit = 12000;

}  // namespace

// The log beside the output wins over the failure text, which is used when the log is empty or
// can't be read, so a missing log doesn't stop a repair. The end is kept when cutting, because a
// Python traceback names the exception last: a 15000-byte log loses its first 3000 bytes and gains
// a leading "...".
std::string NativeVideoGenerationService::manimRenderFeedback(const std::string& outputPath, const std::string& sceneID,
                                                              const std::string& failure) {
  std::string text = failure;
  try {
    std::string logText = readGenerationFile((fs::path(outputPath).parent_path() / (sceneID + ".manim.log")).string());
    if (!logText.empty()) text = std::move(logText);
  } catch (const std::exception&) {
  }
  if (text.size() > kFeedbackLimit) text = "..." + text.substr(text.size() - kFeedbackLimit);
  return text;
}

// The stored error is compared in lower case, so "LaTeX" and "latex" both match. A scene of
// another renderer doesn't qualify, whatever its error says.
bool NativeVideoGenerationService::shouldRegenerateManimSource(const GenerationScene& scene) {
  if (scene.RendererType != kGenerationRendererManimCE) return false;
  const std::string lower = gostr::toLower(scene.Error);
  return lower.find("tex_file_writing") != std::string::npos || lower.find("latex") != std::string::npos;
}

// Only matching scenes lose their source, and the stage goes back only if there was at least one,
// so a project without TeX failures keeps its stage.
void NativeVideoGenerationService::invalidateManimTeXSources(const std::string& id) {
  projects->Update(id, [](GenerationProject& p) {
    bool changed = false;
    for (auto& s : p.Scenes) {
      if (!shouldRegenerateManimSource(s)) continue;
      s.SourceStatus = kGenerationAssetDirty;
      s.SourcePath.clear();
      s.SourceHash.clear();
      changed = true;
    }
    if (changed) p.Stage = kGenerationStageSource;
  });
}

void NativeVideoGenerationService::replaceManimSceneSource(const Context& ctx, const std::string& id, size_t index,
                                                           const GenerationProject& project, SceneRenderer& renderer,
                                                           const GenerationScene& scene,
                                                           const SceneRenderRequest& request,
                                                           const std::string& newSource,
                                                           const std::string& failedSource, int attempt) {
  const fs::path dir = projects->ProjectDir(id);
  // The path comes from the project record and the file there is about to be replaced, so a path
  // outside the project folder is refused before anything is written.
  if (!pathInside(scene.SourcePath, dir)) throw Error("Manim 源码路径超出项目目录");
  // The failed source stays beside the repaired one; the source is never missing, not even after a
  // crash.
  replaceCheckedGenerationFile(scene.SourcePath, newSource, [&](const std::string& candidate) {
    // The check runs on the candidate file, through a copy of the request. It comes before the
    // backup, so a rejected candidate throws without leaving one behind.
    SceneRenderRequest check = request;
    check.SourcePath = candidate;
    renderer.ValidateSource(ctx, check);
    // For scene.py and attempt 2 this gives scene.failed-attempt-2.py; the number keeps the
    // sources of one repair run apart.
    const std::string backup = fs::path(scene.SourcePath).replace_extension("").string() + ".failed-attempt-" +
                               std::to_string(attempt) + ".py";
    writeGenerationFile(backup, failedSource, 0644);
  });

  // The caller passes the stored scene, not its copy with the repair prompt, so the hash is
  // computed from the scene as the project keeps it.
  const std::string hash = generationSourceHash(project, newSource, renderer.RuntimeVersion(), scene);
  projects->Update(id, [&](GenerationProject& p) {
    GenerationScene& s = generationSceneAt(p, index, scene.ID);
    s.SourceStatus = kGenerationAssetReady;
    s.SourceHash = hash;
    s.RenderStatus = kGenerationAssetRunning;
    s.Error.clear();
  });
}

// Each round gives the newest failure to the model, swaps the source and renders. Only an Error
// from the render leads to another round; failing to read, generate or save a source ends the
// repair at once.
SceneRenderResult NativeVideoGenerationService::repairAndRenderManimScene(
    const Context& ctx, const std::string& id, size_t index, const std::string& sceneID, SceneRenderer& renderer,
    const SceneRenderRequest& request, const Error& renderFailure, GenerationLLM& llm) {
  Error last = renderFailure;
  for (int attempt = 1; attempt <= kRepairAttempts; ++attempt) {
    contextErr(ctx);
    // Read again in each round, because the previous one updated the scene's state and source
    // hash.
    const GenerationProject project = projects->Get(id);
    if (index >= project.Scenes.size()) throw Error("Manim 自动修复失败：分镜不存在");
    const GenerationScene& stored = project.Scenes[index];
    if (stored.ID != sceneID) throw Error("Manim 自动修复失败：分镜不存在");
    // With another renderer or no source file there is nothing to repair, so the caller gets the
    // latest render failure itself.
    if (stored.RendererType != kGenerationRendererManimCE || !fileExists(stored.SourcePath)) throw last;
    std::string failedSource;
    try {
      failedSource = readGenerationFile(stored.SourcePath);
    } catch (const std::exception& e) {
      throw wrap("读取 Manim 失败源码", e);
    }
    setStage(id, kGenerationStageRender, 55,
             "Manim 分镜 " + std::to_string(index + 1) + " 渲染失败，正在自动修正（" + std::to_string(attempt) + "/" +
                 std::to_string(kRepairAttempts) + "）",
             kGenerationStatusRunning);
    const std::string feedback = manimRenderFeedback(request.OutputPath, sceneID, last.what());
    GenerationScene asked = stored;
    std::string previous = failedSource;
    // The source keeps its beginning, unlike the log. Only this prompt copy is cut; failedSource
    // stays whole for the backup.
    if (previous.size() > kFeedbackLimit) previous = previous.substr(0, kFeedbackLimit) + "...";
    asked.VisualPrompt = stored.VisualPrompt +
                         "\n\nThe previous Manim source failed at runtime. Return one complete replacement source "
                         "that fixes the error and keeps the requested visual; do not explain the fix.\n"
                         "Runtime error:\n" +
                         feedback + "\n\nPrevious source:\n" + previous;
    GeneratedSceneSource source;
    try {
      source = generateValidatedSceneSource(ctx, llm, project, "", false, asked, {});
    } catch (const std::exception& e) {
      throw wrapText("Manim 自动修复第 " + std::to_string(attempt) + " 次生成源码失败: " + e.what(), e);
    }
    try {
      replaceManimSceneSource(ctx, id, index, project, renderer, stored, request, source.Content, failedSource,
                              attempt);
    } catch (const std::exception& e) {
      throw wrapText("Manim 自动修复第 " + std::to_string(attempt) + " 次保存源码失败: " + e.what(), e);
    }
    try {
      return renderer.Render(ctx, request);
    } catch (const Error& e) {
      last = e;
    }
  }
  throw wrapText("Manim 自动修复已尝试 " + std::to_string(kRepairAttempts) + " 次仍未成功: " + last.what(), last);
}

}  // namespace tarvio
