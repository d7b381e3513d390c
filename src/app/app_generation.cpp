// The bound methods of AI video generation and the App operations behind them: the service built
// once with its hooks, the voice check of the brief and of voice changes, uploaded narration, the
// media addresses, and the three ways out of a finished video (a file the user chooses, a Jianying
// draft, an editing project).
#include "app/app_generation.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ai/ai_service.h"
#include "analysis/voice_library.h"
#include "app/app.h"
#include "app/app_export.h"
#include "app/user_media.h"
#include "config/config_manager.h"
#include "dubbing/dubbing_service.h"
#include "generation/builtin_generation_style_skills.h"
#include "lipsync/digital_human_service.h"
#include "media/media_handover.h"
#include "models/generation_project.h"
#include "models/project.h"
#include "platform/bind.h"
#include "platform/desktop_open.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "platform/window_shell.h"
#include "projects/project_manager.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/lexical_path.h"

namespace tarvio {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The extension of a path as the export names read it: from the last dot after the last slash or
// backslash.
size_t extensionStart(const std::string& path) {
  // A title such as "day/one.mov" gives 7, the index of the dot. In "v1.2/cut" the last dot (2)
  // lies before the slash (4), so it belongs to a folder-like part and the result is npos. A
  // leading dot counts too: ".mp4" gives 0.
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return std::string::npos;
  const size_t sep = path.find_last_of("/\\");
  if (sep != std::string::npos && sep > dot) return std::string::npos;
  return dot;
}

}  // namespace

std::string generationExportFileName(const std::string& title) {
  std::string name = title;
  // The extension is cut before the characters are replaced, because extensionStart needs the
  // slashes still in place. "v1.2/cut" keeps its dot and ends as "v1.2_cut.mp4"; with the slash
  // already turned into "_", the dot would pass for an extension and only "v1" would remain.
  if (const size_t dot = extensionStart(name); dot != std::string::npos) name.erase(dot);
  for (char& c : name) {
    // Working byte by byte leaves UTF-8 text whole: the bytes of a multi-byte character are all
    // 0x80 or above, so none can equal one of these ASCII characters.
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  if (name.empty()) name = "AI视频成片";
  return name + ".mp4";
}

// Unlike the export file name, a draft name keeps whatever follows the last dot, and nothing is
// appended: "clip.mp4" stays "clip.mp4".
std::string generationDraftName(const std::string& title) {
  std::string name = title;
  for (char& c : name) {
    // The cast matters where plain char is signed: the bytes of a Chinese title would then be
    // negative, compare below 0x20 and all turn into "_".
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 ||
        c == 0x7f) {
      c = '_';
    }
  }
  // The check runs on the replaced name, so only what replacement could not mend falls back to the
  // empty name.
  return isPlainName(name) ? name : "";
}

// The caller posts a single item, so only the first entry is read. Without entries the message of
// the whole reply explains the failure; with one, the message of the entry does.
std::string generationJianyingDraftPath(const jianyingBatchResponse& reply) {
  if (reply.data.empty()) throw Error("导出剪映草稿失败: " + reply.message);
  const jianyingResultEntry& first = reply.data.front();
  // Both conditions are needed: an entry with code 200 but no data has no path to return and is
  // reported as a failure.
  if (first.code == 200 && first.data) return first.data->draft_path;
  throw Error("导出剪映草稿失败: " + first.message);
}

bool sameGenerationPath(const std::string& a, const std::string& b) {
  // The comparison is purely textual: "/a/./b/../c.wav" equals "/a/c.wav", but nothing is looked
  // up on disk, so a symbolic link and its target differ, as do a relative and an absolute
  // spelling of one file.
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// ---- the service and its hooks ----

GenerationAppHooks& App::generationHooks() {
  // The lock covers only the creation. The returned reference is used after it is released, and
  // the service's callbacks keep it, so the hooks object must not be replaced once it has been
  // handed out; its own mutex guards the fields.
  std::lock_guard lock(videoGenerationMu);
  if (!videoGenerationHooks) videoGenerationHooks = std::make_shared<GenerationAppHooks>();
  return *videoGenerationHooks;
}

std::shared_ptr<NativeVideoGenerationService> App::nativeVideoGenerationService() {
  // Fetched before the lock below because generationHooks takes videoGenerationMu itself; calling
  // it under that lock would lock the same mutex twice on one thread.
  GenerationAppHooks& hooks = generationHooks();
  std::lock_guard lock(videoGenerationMu);
  // The lock is held from this test to the assignment at the end, so two first callers at once
  // still share one service.
  if (videoGenerationService) return videoGenerationService;
  auto service = NewNativeVideoGenerationService(configManager, projectManager, logFunc());
  // Generation records live in the application's own folder: no opened folder widens the rule.
  service->store().SetPathCheck(storedPathCheck(*this));
  // projectGenerationLLM reads the AI configuration at each call, so the service, though built
  // once, follows later changes of provider or model.
  service->SetLLMFactory([this](const GenerationProject& p) { return projectGenerationLLM(p); });
  // The hooks are read per call: the areas that own them may install them later.
  service->SetDigitalHumanVoiceCloner(
      [&hooks](const Context& ctx, const std::string& text, const std::string& voice, const std::string& model,
               const std::string& language, const std::string& mode) {
        // get copies the hook under the hooks' mutex and the copy is called outside it, so a long
        // cloning call does not block another area from installing a hook.
        DigitalHumanVoiceCloner clone = hooks.get(&GenerationAppHooks::cloneVoice);
        if (!clone) throw Error("数字人配音服务未初始化");
        return clone(ctx, text, voice, model, language, mode);
      },
      [&hooks]() {
        DigitalHumanVoiceProgress progress = hooks.get(&GenerationAppHooks::cloneProgress);
        return progress ? progress() : DigitalHumanVoiceProgressReport{};
      });
  service->SetProgressCallback([this](const GenerationProgress& progress) {
    // Before the window exists nobody listens; the stored project carries the state.
    if (!ctx.load()) return;
    emit("generation:progress", json(toJson(progress)));
  });
  service->SetStyleSkillPromptBuilder(
      [](const std::vector<std::string>& ids) { return BuildBuiltInGenerationStylePrompt(ids); });
  // Published only when fully wired: no caller can receive a service that lacks its path check or
  // callbacks, and if a step above throws, the member stays empty and the next call builds afresh.
  videoGenerationService = service;
  return service;
}

void App::stopVideoGeneration() {
  std::shared_ptr<NativeVideoGenerationService> service;
  {
    // Only the pointer is copied under the lock. Shutdown runs after its release, so a thread that
    // needs videoGenerationMu meanwhile is not held up. A service that was never built is not
    // created just to be stopped.
    std::lock_guard lock(videoGenerationMu);
    service = videoGenerationService;
  }
  // The member keeps the service after this, so later calls to nativeVideoGenerationService return
  // the same, shut down one and do not start another.
  if (service) service->Shutdown();
}

// ---- voice ----

ResolvedGenerationVoice resolveGenerationVoice(App& app, const std::string& path) {
  // Trimming comes first, so a path of blanks counts as no choice and surrounding spaces do not
  // spoil the comparison with the catalogue.
  const std::string wanted = gostr::trimSpace(path);
  if (wanted.empty()) throw Error("请选择参考音色");
  if (auto voices = app.generationHooks().get(&GenerationAppHooks::libraryVoices)) {
    for (const auto& v : voices()) {
      // The catalogue's own spelling of the path is returned, not the caller's, so the callers
      // store one form however the path was written.
      if (sameGenerationPath(v.path, wanted)) return {v.path, v.name};
    }
  }
  // Stays null if the call below throws; the array test then skips the search and the voice is
  // refused with the last error of this function. Voices of the user's library have returned by
  // then and do not depend on the tone list.
  json tones;
  try {
    tones = app.bindings().call("GetToneList", json::array());
  } catch (const std::exception& e) {
    app.log(std::string("[Generation] tone list unavailable: ") + e.what());
  }
  if (tones.is_array()) {
    for (const auto& category : tones) {
      // Each key is tested before it is read, since operator[] on a const json object requires the
      // key to exist. An entry of another shape is skipped and the rest of the list is still
      // searched.
      if (!category.is_object() || !category.contains("voices") || !category["voices"].is_array()) continue;
      for (const auto& voice : category["voices"]) {
        if (!voice.is_object() || !voice.contains("path") || !voice["path"].is_string()) continue;
        // The listed path may differ from the one the interface sends, so each tone is resolved
        // before comparing. Unlike a failed GetToneList, an exception here is not caught and ends
        // the whole check.
        const std::string resolved =
            app.bindings().call("ResolveTonePath", json::array({voice["path"]})).get<std::string>();
        if (!resolved.empty() && sameGenerationPath(resolved, wanted)) {
          // A tone without a name still matches and gets an empty one.
          return {resolved, voice.value("name", std::string())};
        }
      }
    }
  }
  throw Error("参考音色必须来自客户端音色库或预置音色库");
}

ResolvedGenerationVoice validateGenerationVoiceSettings(App& app, const std::string& language, const std::string& model,
                                                        const std::string& path) {
  // The voice is checked before the model, so when both are wrong the user is told about the voice
  // first.
  ResolvedGenerationVoice voice = resolveGenerationVoice(app, path);
  json models;
  try {
    models = app.bindings().call("GetModels", json::array({language}));
  } catch (const std::exception& e) {
    // Without the list no model can be confirmed, so this failure is passed on with its cause,
    // whereas an unreadable tone list is merely logged.
    throw wrap("读取配音模型失败", e);
  }
  // Stays false for an empty list or a reply that is not an array, so the model is refused unless
  // one of the language's ids equals it exactly, letter case included.
  bool known = false;
  if (models.is_array()) {
    for (const auto& m : models) {
      if (m.is_object() && m.contains("id") && m["id"].is_string() && m["id"].get<std::string>() == model) known = true;
    }
  }
  if (!known) throw Error("请选择当前语言可用的配音模型");
  return voice;
}

void saveGenerationSceneAudio(App& app, const std::string& projectID, const std::string& sceneID,
                              const std::string& payload, const std::string& extension, const std::string& label) {
  std::string bytes;
  try {
    // Whatever the decoder objects to is reported with the same text as an empty recording.
    bytes = base64::decode(payload);
  } catch (const std::exception&) {
    throw Error("invalid recorded audio");
  }
  if (bytes.empty()) throw Error("invalid recorded audio");
  std::string ext = lowerASCII(extension);
  // "WAV" and ".wav" both end as ".wav". An empty extension gets no dot and is refused by the list
  // below.
  if (!ext.empty() && ext[0] != '.') ext = "." + ext;
  static const std::vector<std::string> allowed = {".aac", ".m4a", ".wav", ".mp3", ".mp4", ".ogg", ".flac", ".webm"};
  // This must come before the temporary is made, because the extension becomes part of its file
  // name.
  if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end()) throw Error("不支持的音频格式");

  // The writer's temporary in the system's temporary folder: gone when this call ends, and swept
  // after a kill.
  const fs::path temp = fs::temp_directory_path();
  // Declared before the file so that it is destroyed after it: the temporary is made through this
  // folder's descriptor.
  const WriteFolder folder(temp);
  removeStaleTemporariesAt(folder.fd());
  const TemporaryFile file(folder.fd(), temp / ("kestrivo-audio" + ext), ext);
  const std::string pattern = (temp / file.name()).string();
  size_t written = 0;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped: if 4096 of
  // 10000 bytes are taken, the next call starts at offset 4096 with 5904 left.
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // A signal interrupted the call before anything was written; the same part is offered again.
      if (errno == EINTR) continue;
      throw Error("write " + pattern + ": " + std::strerror(errno));
    }
    written += static_cast<size_t>(n);
  }
  // The import has to be done with the path before this function returns, as the temporary goes
  // then. The descriptor is still open here, but write keeps no buffer in the process, so opening
  // the file by name already shows all the bytes.
  app.nativeVideoGenerationService()->ImportSceneAudio(projectID, sceneID, pattern, label);
}

// ---- bound methods ----

void registerGenerationBindings(App& app) {
  // The hooks and many of the methods below capture app by reference, so App must outlive its
  // bindings and the generation service.
  Bindings& b = app.bindings();
  // Narration voices may come from the user's voice library; it is read at each use, so a voice
  // saved after start-up is found.
  app.generationHooks().set(&GenerationAppHooks::libraryVoices,
                            std::function<std::vector<GenerationLibraryVoice>()>([&app] {
                              std::vector<GenerationLibraryVoice> out;
                              // With no library the list is empty, and resolveGenerationVoice goes
                              // on to the preset tones.
                              if (auto library = app.voiceLibrary) {
                                for (const auto& v : library->List()) out.push_back({v.path, v.name});
                              }
                              return out;
                            }));
  // Narration is voiced by the digital-human cloner (no lip-sync project of its own), its progress
  // read from the same service, and folders shown as the lip-sync screens show them.
  app.generationHooks().set(
      &GenerationAppHooks::cloneVoice,
      DigitalHumanVoiceCloner([&app](const Context& ctx, const std::string& text, const std::string& reference,
                                     const std::string& model, const std::string& language, const std::string& mode) {
        return app.cloneDigitalHumanVoice(ctx, text, reference, model, language, mode, "");
      }));
  app.generationHooks().set(&GenerationAppHooks::cloneProgress, DigitalHumanVoiceProgress([&app] {
    const CloneProgressResponse p = app.dhService().GetCloneProgress();
    return DigitalHumanVoiceProgressReport{p.Progress, p.Message};
  }));
  app.generationHooks().set(
      &GenerationAppHooks::openFolder,
      std::function<void(const std::string&)>([&app](const std::string& folder) { app.OpenFolder(folder); }));
  // The service is fetched at each call, so registration builds nothing; the first bound method
  // that needs it does.
  auto service = [&app] { return app.nativeVideoGenerationService(); };

  bindMethod(b, "ListVideoGenerationProjects", [service] { return service()->List(); });
  bindMethod(b, "GetVideoGenerationProject", {"projectId"},
             [service](const std::string& id) { return service()->Get(id); });
  bindMethod(b, "CreateVideoGenerationProject", {"input"}, [&app, service](CreateGenerationProjectInput input) {
    // Fills in the model's label, or throws when the chosen model is no longer configured, before
    // anything is created.
    app.resolveGenerationLLMSelection(input);
    // Either field alone triggers the check, so half a choice fails: a path without a model is
    // refused for the model, a model without a path for the voice. With both empty the project is
    // created with no voice checked.
    if (!input.ReferenceVoicePath.empty() || !input.DubbingModel.empty()) {
      const ResolvedGenerationVoice voice =
          validateGenerationVoiceSettings(app, input.Language, input.DubbingModel, input.ReferenceVoicePath);
      // Path and name both come from the catalogue entry and replace what the form sent, so the
      // two belong together.
      input.ReferenceVoicePath = voice.path;
      input.ReferenceVoiceName = voice.name;
    }
    return service()->Create(std::move(input));
  });
  bindMethod(b, "UpdateVideoGenerationProject", {"projectId", "input"},
             [&app, service](const std::string& id, CreateGenerationProjectInput input) {
               app.resolveGenerationLLMSelection(input);
               return service()->UpdateSettings(id, std::move(input));
             });
  bindMethod(b, "UpdateVideoGenerationRendererMode", {"projectId", "mode"},
             [service](const std::string& id, const std::string& mode) { service()->UpdateRendererMode(id, mode); });
  bindMethod(b, "UpdateVideoGenerationSceneRenderer", {"projectId", "sceneId", "rendererType", "locked"},
             [service](const std::string& id, const std::string& sceneID, const std::string& type, bool locked) {
               service()->UpdateSceneRenderer(id, sceneID, type, locked);
             });
  bindMethod(b, "ListVideoGenerationRenderers", [service] { return service()->ListRenderers(); });
  bindMethod(b, "ListBuiltInVideoGenerationStyleSkills", [] { return ListBuiltInGenerationStyleSkills(); });
  bindMethod(b, "OpenVideoGenerationProjectFolder", {"projectId"}, [&app, service](const std::string& id) {
    const std::string folder = service()->ProjectDirectory(id).string();
    if (auto open = app.generationHooks().get(&GenerationAppHooks::openFolder)) {
      open(folder);
    } else {
      openFolderInFileManager(folder);
    }
  });
  bindMethod(b, "DeleteVideoGenerationProject", {"projectId"},
             [service](const std::string& id) { service()->Delete(id); });
  bindMethod(b, "StartVideoGeneration", {"projectId", "options"},
             [service](const std::string& id, const json& options) {
               // Only a JSON true turns thinking on. Missing or null options, the text "true" and
               // the number 1 all count as off, and none of them raises an error.
               const bool thinking = options.is_object() && options.contains("thinkingMode") &&
                                     options["thinkingMode"].is_boolean() && options["thinkingMode"].get<bool>();
               service()->Start(id, thinking);
             });
  bindMethod(b, "CancelVideoGeneration", {"projectId"}, [service](const std::string& id) { service()->Cancel(id); });
  bindMethod(b, "ContinueVideoGeneration", {"projectId"},
             [service](const std::string& id) { service()->Continue(id); });
  bindMethod(b, "RegenerateVideoGenerationStage", {"projectId", "stage"},
             [service](const std::string& id, const std::string& stage) { service()->RegenerateStage(id, stage); });
  bindMethod(b, "RegenerateVideoGenerationScene", {"projectId", "sceneId", "visualPrompt", "thinkingMode"},
             [service](const std::string& id, const std::string& sceneID, const std::string& prompt, bool thinking) {
               service()->RegenerateScene(id, sceneID, prompt, thinking);
             });
  bindMethod(b, "RefineVideoGenerationScript", {"projectId", "instruction", "thinkingMode"},
             [service](const std::string& id, const std::string& instruction, bool thinking) {
               service()->RefineScript(id, instruction, thinking);
             });
  bindMethod(b, "RefineVideoGenerationStoryboard", {"projectId", "instruction", "thinkingMode"},
             [service](const std::string& id, const std::string& instruction, bool thinking) {
               service()->RefineStoryboard(id, instruction, thinking);
             });
  bindMethod(b, "RefineVideoGenerationScene", {"projectId", "sceneId", "instruction"},
             [service](const std::string& id, const std::string& sceneID, const std::string& instruction) {
               service()->RefineSceneVisualPrompt(id, sceneID, instruction);
             });
  bindMethod(b, "PreviewVideoGenerationSceneVisualPrompt", {"projectId", "sceneId", "visualPrompt", "instruction"},
             [&app, service](const std::string& id, const std::string& sceneID, const std::string& prompt,
                             const std::string& instruction) {
               // The application's context: the preview ends when the application closes.
               return service()->PreviewSceneVisualPrompt(Context().withStopToken(app.tasks.token()), id, sceneID,
                                                          prompt, instruction);
             });
  bindMethod(b, "UpdateVideoGenerationVoiceSettings",
             {"projectId", "sceneId", "language", "dubbingModel", "referenceVoicePath"},
             [&app, service](const std::string& id, const std::string& sceneID, const std::string& language,
                             const std::string& model, const std::string& path) {
               // For a single scene, an empty model and path are passed on as empty settings
               // without a check. Without a scene id the same empty values reach the check below
               // and are refused for the missing voice.
               if (!sceneID.empty() && model.empty() && path.empty()) {
                 service()->UpdateVoiceSettings(id, sceneID, "", "", "");
                 return;
               }
               const ResolvedGenerationVoice voice = validateGenerationVoiceSettings(app, language, model, path);
               // The language serves only to check the model and is not passed on.
               service()->UpdateVoiceSettings(id, sceneID, model, voice.path, voice.name);
             });
  bindMethod(
      b, "RegenerateVideoGenerationSceneDubbing", {"projectId", "sceneId"},
      [service](const std::string& id, const std::string& sceneID) { service()->RegenerateSceneDubbing(id, sceneID); });
  bindMethod(b, "RegenerateAllVideoGenerationDubbing", {"projectId"},
             [service](const std::string& id) { service()->RegenerateAllSceneDubbing(id); });
  bindMethod(b, "UpdateVideoGenerationScriptLine", {"projectId", "lineId", "text"},
             [service](const std::string& id, const std::string& lineID, const std::string& text) {
               service()->UpdateScriptLine(id, lineID, text);
             });
  bindMethod(b, "UpdateVideoGenerationSceneNarration", {"projectId", "sceneId", "text"},
             [service](const std::string& id, const std::string& sceneID, const std::string& text) {
               service()->UpdateSceneNarration(id, sceneID, text);
             });
  bindMethod(b, "UpdateVideoGenerationSceneTtsText", {"projectId", "sceneId", "text"},
             [service](const std::string& id, const std::string& sceneID, const std::string& text) {
               service()->UpdateSceneTtsText(id, sceneID, text);
             });
  bindMethod(b, "UpdateVideoGenerationSceneVisualPrompt", {"projectId", "sceneId", "text"},
             [service](const std::string& id, const std::string& sceneID, const std::string& text) {
               service()->UpdateSceneVisualPrompt(id, sceneID, text);
             });
  bindMethod(b, "UpdateVideoGenerationSceneSubtitle", {"projectId", "sceneId", "text"},
             [service](const std::string& id, const std::string& sceneID, const std::string& text) {
               service()->UpdateSceneSubtitle(id, sceneID, text);
             });
  bindMethod(b, "ImportVideoGenerationSceneAudio", {"projectId", "sceneId", "audioPath"},
             [&app, service](const std::string& id, const std::string& sceneID, const std::string& path) {
               // FFmpeg reads the file the gate opened, never the name again.
               const SourceFile audio = openGrantedSource(app, path, kMaxAudioSourceBytes);
               // The result is not used; the probe can stop the import only by throwing, so it has
               // to come first. It reads the same opened source that is then imported.
               probeMediaFile(audio, MediaNeed::Audio);
               service()->ImportSceneAudio(id, sceneID, audio, "imported");
             });
  // This method and the recorded one below share saveGenerationSceneAudio, with its format list
  // and errors, and differ only in the label given to the scene's audio.
  bindMethod(b, "SaveImportedVideoGenerationSceneAudio", {"projectId", "sceneId", "payload", "extension"},
             [&app](const std::string& id, const std::string& sceneID, const std::string& payload,
                    const std::string& ext) { saveGenerationSceneAudio(app, id, sceneID, payload, ext, "imported"); });
  bindMethod(b, "SaveRecordedVideoGenerationSceneAudio", {"projectId", "sceneId", "payload", "extension"},
             [&app](const std::string& id, const std::string& sceneID, const std::string& payload,
                    const std::string& ext) { saveGenerationSceneAudio(app, id, sceneID, payload, ext, "recorded"); });
  // Here and in the three methods below the interface sends only ids; the service turns them into
  // a path, and GetMediaURL into an address.
  bindMethod(b, "GetVideoGenerationMediaURL", {"projectId"},
             [&app, service](const std::string& id) { return app.GetMediaURL(service()->FinalVideoPath(id)); });
  bindMethod(b, "GetVideoGenerationPreviewURL", {"projectId"},
             [&app, service](const std::string& id) { return app.GetMediaURL(service()->ReviewPreviewPath(id)); });
  bindMethod(b, "GetVideoGenerationSceneMediaURL", {"projectId", "sceneId"},
             [&app, service](const std::string& id, const std::string& sceneID) {
               return app.GetMediaURL(service()->SceneRenderPath(id, sceneID));
             });
  bindMethod(b, "GetVideoGenerationSceneAudioURL", {"projectId", "sceneId"},
             [&app, service](const std::string& id, const std::string& sceneID) {
               return app.GetMediaURL(service()->SceneAudioPath(id, sceneID));
             });
  bindMethod(b, "ExportGeneratedVideo", {"projectId"}, [&app, service](const std::string& id) -> std::string {
    const GenerationProject project = service()->Get(id);
    // The shell is missing until the window exists, and without it there is no dialog to ask for a
    // target.
    WindowShell* shell = app.shell();
    if (!shell) throw Error("窗口尚未就绪");
    const std::optional<std::string> chosen =
        shell->saveFileDialog("导出 AI 视频成片", generationExportFileName(project.Title), {{"MP4 视频", "*.mp4"}});
    // Closing the dialog is not an error: the empty result tells the interface that nothing was
    // exported.
    if (!chosen || chosen->empty()) return "";
    // Exactly the file the dialog returned, the one whose replacing the user agreed to: with an
    // extension added, another file of the user's would be replaced unasked.
    app.pathGrants.grantSaveTarget(*chosen);
    service()->ExportFinalVideo(id, *chosen);
    return *chosen;
  });
  bindMethod(b, "ExportGeneratedVideoToJianying", {"projectId"}, [&app, service](const std::string& id) {
    const auto prepared = service()->PrepareJianyingExport(id);
    // Exactly one item is posted, which is why generationJianyingDraftPath may read the first
    // entry alone.
    return generationJianyingDraftPath(
        postJianyingBatch(app, {jianyingExportItem{prepared.folder, generationDraftName(prepared.title)}}));
  });
  bindMethod(b, "ImportGeneratedVideo", {"projectId"}, [&app, service](const std::string& id) {
    // The final video has the subtitles burnt in; the editor draws them over the picture and burns
    // them in at export, so it gets the same video without them (else they would show twice).
    const std::string video = service()->EditorVideoPath(id);
    const GenerationProject generated = service()->Get(id);
    // Tested before CreateProject, which is called through this pointer.
    if (!app.projectManager) throw Error("project store not available");
    Project project = app.projectManager->CreateProject(generated.Title, video);
    DubbingService dubbing = NewDubbingService(app.projectManager.get(), app.logFunc());
    dubbing.ApplyGeneratedSubtitles(project, service()->EditorSubtitles(id));
    // If the application closes before the preparation ends, the start sequence in appLifecycle
    // takes it up again.
    app.startProjectMediaPreparation(project.id, video);
    // The editing project already exists at this point, so a failure to store the link is only
    // logged; passing it on would report a failed import and withhold a project that was made.
    try {
      service()->SetEditorProjectID(id, project.id);
    } catch (const std::exception& e) {
      app.log(std::string("[Generation] failed to persist editor project link: ") + e.what());
    }
    return project;
  });
}

}  // namespace tarvio
