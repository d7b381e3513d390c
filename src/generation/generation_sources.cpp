// The source step of a run: every selected scene gets a source from the generation LLM (HTML for
// the HyperFrames renderer, Manim Python for ManimCE) that is checked before it is stored, and is
// rendered as soon as it stands. Scenes go one after the other; the first failure ends the step.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "generation/generation_files.h"
#include "generation/generation_html_namespaces.h"
#include "generation/generation_manim_validation.h"
#include "generation/generation_renderer_selection.h"
#include "generation/generation_source_errors.h"
#include "generation/native_video_generation_service.h"
#include "platform/file_checks.h"
#include "platform/file_writer.h"
#include "util/errors.h"
#include "util/quote.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// Counts the first generation too: one original request and at most two corrections. It must stay
// at least 1, because the code after the retry loop dereferences the failure that the loop
// recorded.
constexpr int kSourceAttempts = 3;
// Counted in bytes. A rejected source of exactly 16000 bytes is quoted whole in the correction
// prompt; one of 16001 is cut to its first 16000 and ends in "...".
constexpr size_t kRejectedSourceLimit = 16000;

// Decides whether a stored source can be reused. It must be marked ready, have a path, lie inside
// the project folder and be readable. An unreadable file counts as no source rather than as an
// error, so a selected scene is generated again. The text is meaningful only when the result is
// true.
bool usableSource(const fs::path& projectDir, const GenerationScene& s, std::string& text) {
  if (s.SourceStatus != kGenerationAssetReady || s.SourcePath.empty()) return false;
  if (!pathInside(s.SourcePath, projectDir)) return false;
  try {
    text = readGenerationFile(s.SourcePath);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// An empty id list selects every scene, which is how visualStep asks for the whole project.
bool selected(const std::vector<std::string>& ids, const std::string& id) {
  return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Builds the visual prompt for a retry: the scene's own prompt, the validation error, the rules
// again and the rejected source at the end. After the first failure nextAttempt is 2, so the
// heading reads "CORRECTION ATTEMPT 2/3".
std::string correctionPrompt(const GenerationScene& scene, int nextAttempt, const std::string& validationError,
                             const std::string& rejected) {
  std::string out = scene.VisualPrompt;
  out += "\n\nCORRECTION ATTEMPT " + std::to_string(nextAttempt) + "/" + std::to_string(kSourceAttempts) +
         ". The previous source failed validation.\n";
  out += "Validation error: " + validationError + "\n";
  out +=
      "Return one complete replacement source, not an explanation and not a patch. It must run fully offline and "
      "must not contain the rejected construct. GSAP and Three.js are already available as globals: do not add "
      "script sources, link references, CDN imports, remote assets, network APIs or real-time APIs. Inline SVG needs "
      "no namespace declaration. If a W3C namespace identifier was rejected, keep the SVG graphics but drop the "
      "namespace alias declaration, and pass the exact SVG namespace text directly as the first argument of the "
      "namespaced element- and attribute-creation calls (a small wrapper function that does so is fine); never use "
      "the rejected variable form, never an obfuscated URL, and never turn a real remote resource into a namespace "
      "call.\n";
  out += generationHTMLValidationPolicyPrompt() + "\n";
  out += "Rejected source:\n";
  if (rejected.size() > kRejectedSourceLimit) {
    out += rejected.substr(0, kRejectedSourceLimit) + "...";
  } else {
    out += rejected;
  }
  return out;
}

}  // namespace

void NativeVideoGenerationService::validateGeneratedSceneSource(const std::string& rendererType,
                                                                const std::string& sourceKind,
                                                                const std::string& content,
                                                                const GenerationScene& scene) {
  // The comparison is with the approved scene, so a reply cannot switch engine or language even
  // when its content would pass the other validator. The caller also relies on it: the file
  // extension is later taken from the scene's kind, not from the reply's.
  if (rendererType != scene.RendererType || sourceKind != scene.SourceKind) {
    throw Error("LLM 返回的引擎或源码类型与已批准的分镜不一致");
  }
  if (sourceKind == kGenerationSourceHTML) {
    validateGenerationHTML(content);
  } else if (sourceKind == kGenerationSourcePython) {
    validateGenerationManimSource(content);
  } else {
    throw Error("不支持的分镜源码类型 " + quoteGo(sourceKind));
  }
}

// Asks the model up to kSourceAttempts times and returns the first source that passes validation,
// feeding each rejection into the next request. Callbacks get the attempt number, starting at 1,
// before each request.
GeneratedSceneSource NativeVideoGenerationService::generateValidatedSceneSource(
    const Context& ctx, GenerationLLM& llm, const GenerationProject& project, const std::string& previousSource,
    bool thinking, const GenerationScene& scene, const std::vector<std::function<void(int)>>& onAttempt) {
  GenerationScene attemptScene = scene;
  std::string lastError;
  std::optional<Error> lastFailure;
  for (int attempt = 1; attempt <= kSourceAttempts; ++attempt) {
    contextErr(ctx);
    for (const auto& cb : onAttempt) {
      if (cb) cb(attempt);
    }
    // This call is outside the try block, so a failed request leaves the method at once. Only
    // validation failures lead to a correction attempt.
    GeneratedSceneSource out = llm.GenerateSceneSource(ctx, project, attemptScene, previousSource, thinking);
    // Done before validation so that the checked text is the very text returned, hashed and
    // stored. A rejected source is also quoted to the model in this normalised form.
    if (out.SourceKind == kGenerationSourceHTML) out.Content = normalizeGenerationHTMLNamespaces(out.Content).document;
    try {
      validateGeneratedSceneSource(out.RendererType, out.SourceKind, out.Content, scene);
      return out;
    } catch (const Error& e) {
      lastFailure = e;
    }
    if (attempt < kSourceAttempts) {
      // Starts again from the approved scene, so the third request carries only the second failure
      // instead of a prompt that grows with each correction.
      attemptScene = scene;
      attemptScene.VisualPrompt = correctionPrompt(scene, attempt + 1, lastFailure->what(), out.Content);
    }
  }
  // Reached only when the last attempt was rejected, so lastFailure is set. Wrapping it keeps its
  // sentinels, and callers can still recognise a validation failure.
  throw wrapText("源码自动修正 " + std::to_string(kSourceAttempts) + " 次后仍未通过校验: " + lastFailure->what(),
                 *lastFailure);
}

// Stores a failure on one scene. Any kind other than "render" blames the source. A problem while
// storing it is only logged, so failScene can still throw the failure that matters.
void NativeVideoGenerationService::markSceneError(const std::string& id, size_t index, const std::string& sceneID,
                                                  const std::string& failure, const std::string& kind) {
  try {
    updateProjectAndEmit(id, [&](GenerationProject& p) {
      GenerationScene& s = generationSceneAt(p, index, sceneID);
      s.Error = failure;
      if (kind == "render") {
        s.RenderStatus = kGenerationAssetError;
        // Normally a render failure leaves the source ready, and the next run only renders again.
        // When the Manim source itself has to be replaced, its status, path and hash are reset
        // together: usableSource then refuses it, and the source stage makes continueRun enter
        // visualStep.
        if (shouldRegenerateManimSource(s)) {
          s.SourceStatus = kGenerationAssetDirty;
          s.SourcePath.clear();
          s.SourceHash.clear();
          p.Stage = kGenerationStageSource;
        }
      } else {
        s.SourceStatus = kGenerationAssetError;
      }
    });
  } catch (const std::exception& e) {
    log("[Generation] project=" + id + " could not mark scene " + sceneID + ": " + e.what());
  }
}

// Takes the scenes in order through runtime, generation, checks, storage and rendering. Scenes
// with a usable source skip to rendering, so a repeated run resumes where the last one failed.
void NativeVideoGenerationService::generateSources(const Context& ctx, const std::string& id,
                                                   const std::shared_ptr<GenerationLLM>& llm, bool thinking,
                                                   const std::vector<std::string>& sceneIDs) {
  GenerationProject project = projects->Get(id);
  const fs::path dir = projects->ProjectDir(id);
  std::map<std::string, std::string> previous;  // renderer type -> latest source met
  const size_t n = project.Scenes.size();
  const std::string total = std::to_string(n);
  // The project is replaced by the stored version after each new source, and that version may hold
  // fewer scenes. The second bound keeps the index valid, while n keeps the total shown to the
  // user constant.
  for (size_t i = 0; i < n && i < project.Scenes.size(); ++i) {
    contextErr(ctx);
    GenerationScene scene = project.Scenes[i];
    const std::string number = std::to_string(i + 1);
    if (!selected(sceneIDs, scene.ID)) {
      std::string text;
      // Scenes that are not selected are left alone, but their source still serves as the previous
      // source for later scenes of the same renderer.
      if (usableSource(dir, scene, text)) previous[scene.RendererType] = text;
      continue;
    }
    // The id becomes a file name under the sources folder further down, so it is checked before
    // any path is built from it.
    if (!generationIDValid(scene.ID)) throw Error("源码阶段，分镜 " + number + "：场景标识无效");

    // A failure that comes from the run being stopped is no failure of the scene: it keeps what it
    // had and the next run redoes it.
    auto failScene = [&](const Error& failure, const std::exception& cause, const char* kind) {
      contextErr(ctx);
      markSceneError(id, i, scene.ID, cause.what(), kind);
      throw failure;
    };

    // Changes only the local copy. The chosen renderer, kind and capabilities reach the stored
    // project in the updates below.
    normalizeGenerationSceneRenderer(project, scene);
    std::shared_ptr<SceneRenderer> renderer;
    try {
      renderer = rendererRegistry()->Get(scene.RendererType);
    } catch (const std::exception& e) {
      // failScene always leaves by throwing, so the renderer is set on every path that continues
      // past this block.
      failScene(
          sceneRendererRefusal(static_cast<int>(i + 1), e, rendererRegistry()->OthersAvailable(scene.RendererType)), e,
          "source");
    }

    std::string stored;
    if (usableSource(dir, scene, stored) && fileExists(scene.SourcePath)) {
      previous[scene.RendererType] = stored;
      // The source is good but its picture is missing or out of date, so only the rendering is
      // repeated and no new source is requested.
      if (scene.RenderStatus != kGenerationAssetReady || !fileExists(scene.RenderPath)) {
        renderScenesWithLLM(ctx, id, llm, {scene.ID});
      }
      continue;
    }

    updateProjectAndEmit(id, [&](GenerationProject& p) {
      p.Stage = kGenerationStageRuntime;
      p.Status = kGenerationStatusRunning;
      p.Message = "正在准备画面 " + number + "/" + total + " 的运行环境";
      GenerationScene& s = generationSceneAt(p, i, scene.ID);
      s.SourceStatus = kGenerationAssetRunning;
      s.Error.clear();
    });
    setStage(id, kGenerationStageRuntime, 55, "正在准备" + renderer->Capability().name + "运行环境",
             kGenerationStatusRunning);
    try {
      renderer->EnsureRuntime(ctx, [&](int, const std::string& message) {
        // A progress message that cannot be stored must not abort the preparation of the runtime,
        // so its exception stops here.
        try {
          setStage(id, kGenerationStageRuntime, 55, message, kGenerationStatusRunning);
        } catch (const std::exception&) {
        }
      });
    } catch (const std::exception& e) {
      // The scene and the run say what is missing in words; the tool's text follows as detail.
      const Error missing = generationRuntimeFailure(renderer->Capability().name, scene.RendererType, e);
      failScene(wrapText("运行时阶段，分镜 " + number + "：" + missing.message(), e), missing, "source");
    }

    setStage(id, kGenerationStageSource, 55, "正在生成分镜源码 " + number + "/" + total, kGenerationStatusRunning);
    try {
      updateProjectAndEmit(id, [&](GenerationProject& p) {
        GenerationScene& s = generationSceneAt(p, i, scene.ID);
        s.RendererType = scene.RendererType;
        s.SourceKind = scene.SourceKind;
        s.Capabilities = scene.Capabilities;
        s.SourceStatus = kGenerationAssetRunning;
      });
    } catch (const std::exception&) {
    }

    GeneratedSceneSource source;
    try {
      // For the first scene of a renderer the map lookup creates an empty entry, so the previous
      // source is then an empty string.
      source = generateValidatedSceneSource(
          ctx, *llm, project, previous[scene.RendererType], thinking, scene, {[&](int attempt) {
            const std::string message =
                attempt == 1 ? "正在生成画面 " + number + "/" + total + " 的源码，等待大模型响应"
                             : "画面 " + number + "/" + total + " 正在自动修正源码（第 " + std::to_string(attempt) +
                                   "/" + std::to_string(kSourceAttempts) + " 次）";
            setStage(id, kGenerationStageSource, 55, message, kGenerationStatusRunning);
          }});
    } catch (const std::exception& e) {
      failScene(generationSceneFailure("源码阶段", static_cast<int>(i + 1), scene.RendererType, e), e, "source");
    }

    const std::string ext = scene.SourceKind == kGenerationSourcePython ? ".py" : ".html";
    const fs::path folder = dir / "sources" / scene.RendererType;
    const fs::path finalPath = folder / (scene.ID + ext);
    makeFolders(folder);
    // The renderer checks the candidate file with the same frame size, rate and duration that the
    // scene is meant to have. A refusal marks the scene and throws out of the callback, so the
    // update to ready below is not reached.
    replaceCheckedGenerationFile(finalPath.string(), source.Content, [&](const std::string& candidate) {
      SceneRenderRequest check;
      check.ProjectID = id;
      check.SceneID = scene.ID;
      check.SourcePath = candidate;
      check.DurationMS = scene.DurationMS;
      check.Width = kGenerationWidth;
      check.Height = kGenerationHeight;
      check.FPS = kGenerationFPS;
      try {
        renderer->ValidateSource(ctx, check);
      } catch (const std::exception& e) {
        failScene(generationSceneFailure("源码校验阶段", static_cast<int>(i + 1), scene.RendererType, e), e, "source");
      }
    });

    const std::string hash = generationSourceHash(project, source.Content, renderer->RuntimeVersion(), scene);
    previous[scene.RendererType] = source.Content;
    // Path, hash and ready status are stored in one update after the file is in place. The render
    // becomes dirty because any earlier picture belongs to another source. Keeping the returned
    // project lets the next scene's request see this state.
    project = updateProjectAndEmit(id, [&](GenerationProject& p) {
      GenerationScene& s = generationSceneAt(p, i, scene.ID);
      s.RendererType = scene.RendererType;
      s.SourceKind = scene.SourceKind;
      s.Capabilities = scene.Capabilities;
      s.SourceStatus = kGenerationAssetReady;
      s.SourcePath = finalPath.string();
      s.SourceHash = hash;
      s.RenderStatus = kGenerationAssetDirty;
      s.RenderProgress = 0;
      s.Error.clear();
    });
    renderScenesWithLLM(ctx, id, llm, {scene.ID});
  }
}

}  // namespace tarvio
