#pragma once
// What video generation needs of App beyond its own service: operations owned by areas that fill
// them in when they arrive (the voice library, the digital-human voice cloner and its progress,
// the folder opener). Each hook is read at the moment of use, so an
// area may install it after the generation service was built. An unset hook gives the behaviour
// documented beside it.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/editor_draft_export.h"
#include "generation/native_video_generation_service.h"

namespace tarvio {

class App;

// A voice of the user's voice library: its stored audio path and its name.
struct GenerationLibraryVoice {
  std::string path;
  std::string name;
};

struct GenerationAppHooks {
  // The voice library's voices in library order. Unset: the library is empty.
  std::function<std::vector<GenerationLibraryVoice>()> libraryVoices;
  // The digital-human voice cloner (with an empty lip-sync task id). Unset: narration outside
  // mock mode fails with the service's "not initialised" text.
  DigitalHumanVoiceCloner cloneVoice;
  // The clone progress of the digital-human service. Unset: no progress is reported.
  DigitalHumanVoiceProgress cloneProgress;
  // Shows a folder in the file manager. Unset: the desktop's file manager through the platform.
  std::function<void(const std::string&)> openFolder;

  std::mutex mu;  // guards the hooks above; copy a hook out before calling it
  template <class F>
  F get(F GenerationAppHooks::*hook) {
    std::lock_guard lock(mu);
    return this->*hook;
  }
  template <class F>
  void set(F GenerationAppHooks::*hook, F value) {
    std::lock_guard lock(mu);
    this->*hook = std::move(value);
  }
};

// The default file name of an exported video: the title without its extension, the nine
// characters Windows refuses in names replaced by "_", "AI视频成片" when nothing is left, ".mp4".
std::string generationExportFileName(const std::string& title);
// The name a Jianying draft of the video is made under: the title with the nine characters Windows
// refuses in names and control characters replaced by "_"; empty (the server names the draft after
// the folder) when no plain name is left.
std::string generationDraftName(const std::string& title);
// The draft path of a Jianying export reply, or the error "导出剪映草稿失败: <message>".
std::string generationJianyingDraftPath(const jianyingBatchResponse& reply);
// Whether two paths name the same file after lexical cleaning. Letter case counts here: the
// file systems this runs on tell "A.wav" and "a.wav" apart.
bool sameGenerationPath(const std::string& a, const std::string& b);

struct ResolvedGenerationVoice {
  std::string path;
  std::string name;
};
// The catalogue entry of a reference voice: the voice library first, then the preset tones.
ResolvedGenerationVoice resolveGenerationVoice(App& app, const std::string& path);
// The voice check of creation and voice changes: a catalogue voice and a dubbing model of the
// language.
ResolvedGenerationVoice validateGenerationVoiceSettings(App& app, const std::string& language, const std::string& model,
                                                        const std::string& path);
// Stores an uploaded or recorded narration (base64) as the scene's audio.
void saveGenerationSceneAudio(App& app, const std::string& projectID, const std::string& sceneID,
                              const std::string& payload, const std::string& extension, const std::string& label);

}  // namespace tarvio
