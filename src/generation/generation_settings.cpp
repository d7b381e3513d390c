// A project's brief and what depends on it: creation with its checks and defaults, the settings
// update (a change of content sends the project back to the start), the renderer mode of the
// project and the renderer lock of one scene, and the voice of the project or of one scene. Each
// edit marks exactly the assets that depend on it dirty.
#include <filesystem>

#include "generation/builtin_generation_style_skills.h"
#include "generation/generation_renderer_selection.h"
#include "generation/generation_scene_state.h"
#include "generation/generation_style_skill_profiles.h"
#include "generation/native_video_generation_service.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/quote.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// Create and UpdateSettings turn an unknown mode into auto, while UpdateRendererMode rejects it.
bool knownMode(const std::string& mode) {
  return mode == kGenerationRendererModeWeb || mode == kGenerationRendererModeManim ||
         mode == kGenerationRendererModeAuto;
}

// The renderer a project mode fixes ("" for auto).
std::string fixedRenderer(const std::string& mode) {
  if (mode == kGenerationRendererModeWeb) return kGenerationRendererHyperFrames;
  if (mode == kGenerationRendererModeManim) return kGenerationRendererManimCE;
  return "";
}

// Audio and subtitles stay. Unlike resetScenePicture, it leaves the HTML status and path and the
// render progress alone, since the visual plan itself has not changed.
void invalidatePicture(GenerationScene& s) {
  s.SourceStatus = kGenerationAssetDirty;
  s.RenderStatus = kGenerationAssetDirty;
  s.SourcePath.clear();
  s.SourceHash.clear();
  s.RenderPath.clear();
  s.ComposedPath.clear();
  s.Error.clear();
}

// The scene's source and its hash survive. The rendered and composed clips are dropped along with
// the audio and subtitles, so the scene has to be rendered again from the source it already has.
void invalidateNarration(GenerationScene& s) {
  s.AudioStatus = kGenerationAssetDirty;
  s.RenderStatus = kGenerationAssetDirty;
  s.SubtitleStatus = kGenerationAssetDirty;
  s.AudioPath.clear();
  s.SubtitlePath.clear();
  s.RenderPath.clear();
  s.ComposedPath.clear();
}

// Null and empty lists both become an empty vector, so UpdateSettings does not take a switch
// between the two for a change of content.
std::vector<std::string> plain(const NullableList<std::string>& l) {
  return std::vector<std::string>(l.begin(), l.end());
}

}  // namespace

GenerationProject NativeVideoGenerationService::UpdateProject(const std::string& id,
                                                              const GenerationProjectManager::Mutator& mutator) {
  return projects->Update(id, mutator);
}

// Rewrites the input in place: the skill ids are normalised and the skill prompt is rebuilt from
// them, so a prompt supplied by the caller never survives. RendererMode must already be a known
// mode, because any value other than auto that differs from the required one is refused.
void NativeVideoGenerationService::applyBriefRules(CreateGenerationProjectInput& input) {
  const std::vector<std::string> skills = normalizeGenerationStyleSkillIDs(plain(input.StyleSkillIDs));
  input.StyleSkillIDs = NullableList<std::string>();
  if (!skills.empty()) input.StyleSkillIDs = skills;
  input.StyleSkillPrompt.clear();
  if (!skills.empty()) input.StyleSkillPrompt = resolveStylePrompt(skills);
  std::string required;
  // The first skill that is the automatic one or has a profile decides the mode, and later skills
  // are not consulted. A skill with neither is passed over.
  for (const auto& skill : skills) {
    if (skill == kAutoGenerationStyleSkill) {
      required = kGenerationRendererModeWeb;
      break;
    }
    if (const auto* profile = findGenerationStyleSkillProfile(skill)) {
      required = profile->rendererMode;
      break;
    }
  }
  if (!required.empty()) {
    // Auto gives way to the required mode, while an explicit choice is never overridden silently:
    // manim together with a skill that needs web throws.
    if (input.RendererMode != kGenerationRendererModeAuto && input.RendererMode != required) {
      throw Error("selected style skill requires the " + required + " renderer");
    }
    input.RendererMode = required;
  }
}

GenerationProject NativeVideoGenerationService::Create(CreateGenerationProjectInput input) {
  // Must come before applyBriefRules, which would treat an unknown mode as a conflicting explicit
  // choice.
  if (!knownMode(input.RendererMode)) input.RendererMode = kGenerationRendererModeAuto;
  applyBriefRules(input);
  if (!input.ReferenceVoicePath.empty()) {
    std::error_code ec;
    const auto st = fs::status(input.ReferenceVoicePath, ec);
    // ec is tested twice because file_size sets it anew. A missing path, a directory and an empty
    // file all end in the same message.
    if (ec || !fs::is_regular_file(st) || fs::file_size(input.ReferenceVoicePath, ec) < 1 || ec) {
      throw Error("选择的参考音色文件不存在");
    }
  }
  // The result is discarded; the call is made for its exception, which stops the creation when the
  // Manim renderer cannot be had. UpdateSceneRenderer relies on the same behaviour.
  if (input.RendererMode == kGenerationRendererModeManim) rendererRegistry()->Get(kGenerationRendererManimCE);
  return projects->Create(input);
}

// Cleans and checks the input before the project is opened for update, so a bad brief throws
// without touching it. The mutator then compares old and new values, stores the new ones and
// resets the generated work if the content differs.
GenerationProject NativeVideoGenerationService::UpdateSettings(const std::string& id,
                                                               CreateGenerationProjectInput input) {
  input.Title = gostr::trimSpace(input.Title);
  input.Topic = gostr::trimSpace(input.Topic);
  input.Style = gostr::trimSpace(input.Style);
  if (input.Title.empty() || input.Topic.empty()) throw Error("title and topic are required");
  // Zero and negative durations become 60 seconds. Defaults are filled in before the comparison
  // below, so an omitted value is compared as its default.
  if (input.TargetDurationSec <= 0) input.TargetDurationSec = 60;
  if (input.Language.empty()) input.Language = "zh";
  if (!knownMode(input.RendererMode)) input.RendererMode = kGenerationRendererModeAuto;
  applyBriefRules(input);
  if (input.RendererMode == kGenerationRendererModeManim) rendererRegistry()->Get(kGenerationRendererManimCE);

  return updateProjectAndEmit(id, [&](GenerationProject& p) {
    // Tested on the project being edited and before the first assignment, so a refusal leaves no
    // field half changed.
    if (p.Status == kGenerationStatusRunning) throw Error("生成运行时不能修改项目设置");
    const bool languageChanged = input.Language != p.Language;
    // Both flags must be computed before the assignments below overwrite the old values. The title
    // and the LLM fields are left out on purpose of the comparison: renaming a project or picking
    // another model keeps its script and scenes.
    const bool contentChanged =
        input.Topic != p.Topic || input.Style != p.Style || plain(input.StyleSkillIDs) != plain(p.StyleSkillIDs) ||
        input.TargetDurationSec != p.TargetDurationSec || languageChanged || input.RendererMode != p.RendererMode;
    p.Title = input.Title;
    p.LLMProvider = gostr::trimSpace(input.LLMProvider);
    p.LLMModelName = gostr::trimSpace(input.LLMModelName);
    p.LLMLabel = gostr::trimSpace(input.LLMLabel);
    p.Topic = input.Topic;
    p.Style = input.Style;
    p.StyleSkillIDs = input.StyleSkillIDs;
    p.StyleSkillPrompt = input.StyleSkillPrompt;
    p.TargetDurationSec = input.TargetDurationSec;
    p.Language = input.Language;
    p.RendererMode = input.RendererMode;
    // Without a project voice, validateGenerationVoiceSettings refuses any scene that still needs
    // audio and has no voice of its own, so a new voice has to be chosen for the new language.
    if (languageChanged) {
      p.DubbingModel.clear();
      p.ReferenceVoicePath.clear();
      p.ReferenceVoiceName.clear();
    }
    // Script lines and scenes are removed outright, so no scene has to be marked dirty one by one.
    // The project is a draft again and restarts from the script.
    if (contentChanged) {
      p.Status = kGenerationStatusDraft;
      p.Stage = kGenerationStageIdle;
      p.Progress = 0;
      p.Message = "项目设置已更新，请重新生成文稿";
      p.Error.clear();
      p.ScriptLines.clear();
      p.Scenes.clear();
      p.FinalVideoPath.clear();
      p.EditorProjectID.clear();
    }
  });
}

void NativeVideoGenerationService::UpdateRendererMode(const std::string& id, const std::string& mode) {
  if (!knownMode(mode)) throw Error("无效的画面引擎模式 " + quoteGo(mode));
  if (mode == kGenerationRendererModeManim) rendererRegistry()->Get(kGenerationRendererManimCE);
  if (projects->Get(id).Status == kGenerationStatusRunning) throw Error("生成运行时不能修改画面引擎");
  projects->Update(id, [&](GenerationProject& p) {
    // Must precede the loop, because normalizeGenerationSceneRenderer reads the mode from the
    // project.
    p.RendererMode = mode;
    for (auto& s : p.Scenes) {
      const std::string before = s.RendererType;
      normalizeGenerationSceneRenderer(p, s);
      // Only scenes whose renderer really changed lose their picture. Going to web, a hyperframes
      // scene keeps its clip and a manimce scene is invalidated; going to auto keeps each type
      // already set.
      if (s.RendererType != before) invalidatePicture(s);
    }
    p.FinalVideoPath.clear();
  });
}

// Locking pins the given renderer to the scene, while unlocking lets the project mode or the
// visual prompt choose again. The type must be a valid one in both cases, though it is stored only
// when locking.
void NativeVideoGenerationService::UpdateSceneRenderer(const std::string& id, const std::string& sceneID,
                                                       const std::string& rendererType, bool locked) {
  if (rendererType != kGenerationRendererHyperFrames && rendererType != kGenerationRendererManimCE) {
    throw Error("无效的分镜画面引擎 " + quoteGo(rendererType));
  }
  auto registry = rendererRegistry();
  if (locked) registry->Get(rendererType);
  const GenerationProject current = projects->Get(id);
  if (current.Status == kGenerationStatusRunning) throw Error("生成运行时不能修改分镜画面引擎");
  const std::string fixed = fixedRenderer(current.RendererMode);
  // Without this check normalisation would quietly replace the locked type with the one the mode
  // dictates. In web mode a lock on manimce is refused; unlocking is always let through.
  if (locked && !fixed.empty() && rendererType != fixed) {
    throw Error("当前项目画面引擎模式固定为 " + fixed + "，请先切换项目模式为自动");
  }
  // Probed ahead of the update, and a failure is no error here: it just steers the fallback used
  // when unlocking.
  bool manimAvailable = true;
  try {
    registry->Get(kGenerationRendererManimCE);
  } catch (const std::exception&) {
    manimAvailable = false;
  }
  projects->Update(id, [&](GenerationProject& p) {
    GenerationScene* scene = sceneByID(p, sceneID);
    if (!scene) throw Error("storyboard scene not found");
    const std::string before = scene->RendererType;
    scene->RendererLocked = locked;
    // An empty type keeps the old renderer from being carried over by selectGenerationRenderer.
    scene->RendererType = locked ? rendererType : "";
    normalizeGenerationSceneRenderer(p, *scene);
    // Normalisation has already set the Python source kind and the manim capability, so all three
    // fields must be switched together. The empty list makes the capability come from the visual
    // prompt alone.
    if (!locked && scene->RendererType == kGenerationRendererManimCE && !manimAvailable) {
      scene->RendererType = kGenerationRendererHyperFrames;
      scene->SourceKind = kGenerationSourceHTML;
      scene->Capabilities = sanitizeGenerationCapabilities({}, scene->VisualPrompt);
    }
    // A lock invalidates the picture even when the type stays the same; unlocking does so only on
    // a change.
    if (scene->RendererType != before || locked) invalidatePicture(*scene);
    p.FinalVideoPath.clear();
  });
}

void NativeVideoGenerationService::UpdateVoiceSettings(const std::string& id, const std::string& sceneID,
                                                       const std::string& model, const std::string& voicePath,
                                                       const std::string& voiceName) {
  if (projects->Get(id).Status == kGenerationStatusRunning) {
    throw Error("cannot change voice settings while generation is running");
  }
  const std::string m = gostr::trimSpace(model);
  const std::string path = gostr::trimSpace(voicePath);
  const std::string name = gostr::trimSpace(voiceName);
  // A scene may be given blank values, which return it to the project's voice, but the project has
  // nothing to fall back on.
  if (sceneID.empty() && (m.empty() || path.empty()))
    throw Error("project voice model and reference voice are required");
  projects->Update(id, [&](GenerationProject& p) {
    if (!sceneID.empty()) {
      GenerationScene* scene = sceneByID(p, sceneID);
      if (!scene) throw Error("storyboard scene not found");
      scene->DubbingModel = m;
      scene->ReferenceVoicePath = path;
      scene->ReferenceVoiceName = name;
      invalidateNarration(*scene);
    } else {
      p.DubbingModel = m;
      p.ReferenceVoicePath = path;
      p.ReferenceVoiceName = name;
      for (auto& s : p.Scenes) {
        // A scene with neither a model nor a voice of its own takes both from the project, so its
        // narration is out of date now.
        if (s.DubbingModel.empty() && s.ReferenceVoicePath.empty()) invalidateNarration(s);
      }
    }
    p.FinalVideoPath.clear();
  });
}

// Throws at the first scene that could not be dubbed, naming it by its number counted from 1.
void NativeVideoGenerationService::validateGenerationVoiceSettings(const GenerationProject& project) {
  for (size_t i = 0; i < project.Scenes.size(); ++i) {
    const GenerationScene& s = project.Scenes[i];
    std::error_code ec;
    // Finished audio needs no voice any more, so such a scene passes even if its reference file
    // has gone.
    if (s.AudioStatus == kGenerationAssetReady && !s.AudioPath.empty() && fs::exists(s.AudioPath, ec)) continue;
    // Voice and model fall back to the project separately: a scene with its own voice but no model
    // uses the project's model.
    const std::string voice =
        gostr::trimSpace(s.ReferenceVoicePath.empty() ? project.ReferenceVoicePath : s.ReferenceVoicePath);
    const std::string model = gostr::trimSpace(s.DubbingModel.empty() ? project.DubbingModel : s.DubbingModel);
    const std::string number = std::to_string(i + 1);
    if (voice.empty() || model.empty()) {
      throw Error("分镜 " + number + " 尚未选择参考音色和配音模型，请在配音页面选择后重试");
    }
    // This overload returns false instead of throwing, so a path that cannot be examined is
    // reported as missing.
    if (!fs::exists(voice, ec)) throw Error("分镜 " + number + " 的参考音频不存在，请重新选择参考音色");
  }
}

}  // namespace tarvio
