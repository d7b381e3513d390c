// Hand corrections between review points: the text of a script line, a scene's narration, the text
// its speech is made from, its visual prompt and its subtitle, and the narration audio itself.
// Each edit changes one field and marks exactly the assets that depend on it dirty; none is
// allowed while a run works on the project.
#include <cmath>
#include <filesystem>

#include "generation/generation_scene_state.h"
#include "generation/native_video_generation_service.h"
#include "platform/file_writer.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/uuid.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// Applies one user correction at a time to a stored project. Edits are checked against a snapshot
// first, for a running generation and for a known target, and then made inside Update, where the
// target is looked up again. Dependent assets are marked dirty and their paths cleared, and the
// final video path is cleared with them, so that later stages make them anew. Script line and
// narration edits share applyNarration; an audio import also writes and measures a file before the
// project is touched, and recalculates the timeline afterwards.
bool hasScene(const GenerationProject& p, const std::string& sceneID) {
  for (const auto& s : p.Scenes) {
    if (s.ID == sceneID) return true;
  }
  return false;
}

// A new narration: audio, source, render and subtitle are made again; the subtitle follows the
// narration unless the user had changed it.
void applyNarration(GenerationScene& s, const std::string& text) {
  const std::string old = s.Narration;
  // Compared with the old narration before that is overwritten. If both read "A" and the new text
  // is "B", the subtitle becomes "B"; a subtitle the user had set to "C" stays. A blank one is
  // filled too.
  if (gostr::trimSpace(s.SubtitleText).empty() || s.SubtitleText == old) s.SubtitleText = text;
  s.Narration = text;
  s.AudioStatus = kGenerationAssetDirty;
  s.SourceStatus = kGenerationAssetDirty;
  s.RenderStatus = kGenerationAssetDirty;
  s.SubtitleStatus = kGenerationAssetDirty;
  s.AudioPath.clear();
  s.SourcePath.clear();
  // The hash goes together with the source it belongs to, so that the discarded source is not
  // taken for a current one.
  s.SourceHash.clear();
  s.SubtitlePath.clear();
  s.RenderPath.clear();
  s.ComposedPath.clear();
}

}  // namespace

// Unlike the other text edits this one accepts an empty text: dubbingText then falls back to the
// narration. The subtitle stays valid, because its text comes from SubtitleText or the narration
// and not from here.
void NativeVideoGenerationService::UpdateSceneTtsText(const std::string& id, const std::string& sceneID,
                                                      const std::string& text) {
  const std::string t = gostr::trimSpace(text);
  const GenerationProject current = projects->Get(id);
  if (current.Status == kGenerationStatusRunning) throw Error("cannot edit TTS text while generation is running");
  if (!hasScene(current, sceneID)) throw Error("scene not found");
  projects->Update(id, [&](GenerationProject& p) {
    GenerationScene* s = sceneByID(p, sceneID);
    // Looked up again because the project may have changed since the snapshot was read. Throwing
    // here comes before any field is assigned.
    if (!s) throw Error("scene not found");
    s->TtsText = t;
    s->AudioStatus = kGenerationAssetDirty;
    s->RenderStatus = kGenerationAssetDirty;
    s->AudioPath.clear();
    s->RenderPath.clear();
    s->ComposedPath.clear();
    p.FinalVideoPath.clear();
  });
}

// Changes a script line and carries its text over to the storyboard, where it becomes the
// narration of the matching scenes.
void NativeVideoGenerationService::UpdateScriptLine(const std::string& id, const std::string& lineID,
                                                    const std::string& text) {
  const std::string t = gostr::trimSpace(text);
  if (t.empty()) throw Error("text is required");
  const GenerationProject current = projects->Get(id);
  if (current.Status == kGenerationStatusRunning) throw Error("cannot edit script while generation is running");
  bool found = false;
  for (const auto& l : current.ScriptLines) found = found || l.ID == lineID;
  if (!found) throw Error("script line not found");
  projects->Update(id, [&](GenerationProject& p) {
    GenerationScriptLine* line = nullptr;
    for (auto& l : p.ScriptLines) {
      if (l.ID == lineID) {
        line = &l;
        break;
      }
    }
    if (!line) throw Error("script line not found");
    line->Text = t;
    for (auto& s : p.Scenes) {
      // Lines and scenes are tied by OrderIndex, not by ID. Each scene with the line's index takes
      // the text, and with no match only the line itself changes.
      if (s.OrderIndex == line->OrderIndex) applyNarration(s, t);
    }
    p.FinalVideoPath.clear();
  });
}

void NativeVideoGenerationService::UpdateSceneNarration(const std::string& id, const std::string& sceneID,
                                                        const std::string& text) {
  const std::string t = gostr::trimSpace(text);
  if (t.empty()) throw Error("narration is required");
  const GenerationProject current = projects->Get(id);
  if (current.Status == kGenerationStatusRunning) throw Error("cannot edit narration while generation is running");
  if (!hasScene(current, sceneID)) throw Error("storyboard scene not found");
  projects->Update(id, [&](GenerationProject& p) {
    GenerationScene* s = sceneByID(p, sceneID);
    if (!s) throw Error("storyboard scene not found");
    applyNarration(*s, t);
    p.FinalVideoPath.clear();
  });
}

// Discards the page, source and render made from the old prompt. Narration and subtitle do not
// depend on the picture, so their files and states are kept.
void NativeVideoGenerationService::UpdateSceneVisualPrompt(const std::string& id, const std::string& sceneID,
                                                           const std::string& text) {
  const std::string t = gostr::trimSpace(text);
  if (t.empty()) throw Error("visual prompt is required");
  const GenerationProject current = projects->Get(id);
  if (current.Status == kGenerationStatusRunning) throw Error("cannot edit storyboard while generation is running");
  if (!hasScene(current, sceneID)) throw Error("storyboard scene not found");
  projects->Update(id, [&](GenerationProject& p) {
    GenerationScene* s = sceneByID(p, sceneID);
    if (!s) throw Error("storyboard scene not found");
    s->VisualPrompt = t;
    // Reset along with the render status, so that the progress of the discarded render is not
    // shown for the new one.
    s->RenderProgress = 0;
    s->HTMLStatus = kGenerationAssetDirty;
    s->SourceStatus = kGenerationAssetDirty;
    s->RenderStatus = kGenerationAssetDirty;
    s->HTMLPath.clear();
    s->SourcePath.clear();
    s->SourceHash.clear();
    s->RenderPath.clear();
    s->ComposedPath.clear();
    p.FinalVideoPath.clear();
  });
}

// The render is kept, since subtitles are burnt in only when the scene is composed. Just the
// subtitle file, the composed scene and the final video have to be made again.
void NativeVideoGenerationService::UpdateSceneSubtitle(const std::string& id, const std::string& sceneID,
                                                       const std::string& text) {
  const std::string t = gostr::trimSpace(text);
  if (t.empty()) throw Error("subtitle text is required");
  const GenerationProject current = projects->Get(id);
  if (current.Status == kGenerationStatusRunning) throw Error("cannot edit subtitles while generation is running");
  if (!hasScene(current, sceneID)) throw Error("storyboard scene not found");
  projects->Update(id, [&](GenerationProject& p) {
    GenerationScene* s = sceneByID(p, sceneID);
    if (!s) throw Error("storyboard scene not found");
    s->SubtitleText = t;
    s->SubtitleStatus = kGenerationAssetDirty;
    s->SubtitlePath.clear();
    s->ComposedPath.clear();
    p.FinalVideoPath.clear();
  });
}

void NativeVideoGenerationService::ImportSceneAudio(const std::string& id, const std::string& sceneID,
                                                    const std::string& audioPath, const std::string& label) {
  std::error_code ec;
  // The overload with an error code does not throw, so a path that cannot be examined is reported
  // as a file that does not exist.
  if (audioPath.empty() || !fs::exists(audioPath, ec)) throw Error("audio file does not exist");
  importSceneAudioFrom(id, sceneID, audioPath, label);
}

void NativeVideoGenerationService::ImportSceneAudio(const std::string& id, const std::string& sceneID,
                                                    const SourceFile& audio, const std::string& label) {
  importSceneAudioFrom(id, sceneID, audio.readerPath(), label);
}

// The order protects the current narration: extract to a new file, measure it, store it in the
// project, and only then keep it. A failure before that point leaves the scene with its earlier
// audio.
void NativeVideoGenerationService::importSceneAudioFrom(const std::string& id, const std::string& sceneID,
                                                        const std::string& input, const std::string& label) {
  const GenerationProject current = projects->Get(id);
  if (current.Status == kGenerationStatusRunning) throw Error("cannot replace audio while generation is running");
  if (!hasScene(current, sceneID)) throw Error("storyboard scene not found");
  const fs::path folder = projects->ProjectDir(id) / "audio";
  makeFolders(folder);
  // A fresh name for each import, so the file the scene refers to now is not overwritten while the
  // new one may still be rejected.
  const std::string name = sceneID + "_" + newUUID() + ".wav";
  const std::string dest = (folder / name).string();
  bool keep = false;
  // Removes the extracted file on any exit before keep is set. It holds references, so it sees the
  // final value of keep, and both variables must be declared before it.
  struct RemoveUnlessKept {
    const std::string& path;
    const bool& keep;
    ~RemoveUnlessKept() {
      if (keep) return;
      // A failed removal is ignored, because an exception leaving a destructor would end the
      // program.
      std::error_code ignored;
      removeMadeFile(path, ignored);
    }
  } cleanup{dest, keep};
  // The format is set from the final name, since the extraction writes to the path that
  // replaceWith hands it.
  const FFmpegWrapper extractor = ffmpeg.withOutputFormatFor(name);
  WriteFolder(folder).replaceWith(
      name, [&](const std::string& extracted) { extractor.ExtractAudioWithProgress(input, extracted, nullptr, 0); });
  double seconds = 0;
  try {
    seconds = ffmpeg.GetAudioDuration(dest);
  } catch (const std::exception& e) {
    throw wrap("invalid audio file", e);
  }
  // Also catches NaN. An import without a usable length is refused, whereas a re-dub in that case
  // keeps the scene's previous length.
  if (!(seconds > 0) || !std::isfinite(seconds)) throw Error("invalid audio file duration");
  const int64_t durationMS = static_cast<int64_t>(seconds * 1000);
  projects->Update(id, [&](GenerationProject& p) {
    GenerationScene* s = sceneByID(p, sceneID);
    if (!s) throw Error("storyboard scene not found");
    s->AudioPath = dest;
    s->AudioSource = label;
    s->AudioStatus = kGenerationAssetReady;
    s->DurationMS = durationMS;
    s->SourceStatus = kGenerationAssetDirty;
    s->RenderStatus = kGenerationAssetDirty;
    // The subtitle cue spans the whole scene, so a new length makes the subtitle file out of date
    // even though its text is unchanged.
    s->SubtitleStatus = kGenerationAssetDirty;
    s->SourcePath.clear();
    s->SourceHash.clear();
    s->SubtitlePath.clear();
    s->RenderPath.clear();
    s->ComposedPath.clear();
    p.FinalVideoPath.clear();
  });
  // Set once the project refers to the file and before the times are recalculated, so a failure in
  // that last step does not delete audio that is already in use.
  keep = true;
  recalculateSceneTimes(id);
}

}  // namespace tarvio
