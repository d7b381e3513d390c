/*
 * Shared checks, reset and lookup for a single scene, working directly on the project's data.
 */
#include "generation/generation_scene_state.h"

#include "platform/file_checks.h"

namespace tarvio {

bool sceneAudioReady(const GenerationScene& s) {
  return s.AudioStatus == kGenerationAssetReady && fileExists(s.AudioPath);
}

bool sceneRenderReady(const GenerationScene& s) {
  return s.RenderStatus == kGenerationAssetReady && fileExists(s.RenderPath);
}

// Narration audio, subtitles and the chosen renderer stay as they are.
void resetScenePicture(GenerationScene& s) {
  s.SourceStatus = kGenerationAssetDirty;
  s.RenderStatus = kGenerationAssetDirty;
  s.HTMLStatus = kGenerationAssetDirty;
  s.RenderProgress = 0;
  s.HTMLPath.clear();
  s.SourcePath.clear();
  s.SourceHash.clear();
  s.RenderPath.clear();
  s.ComposedPath.clear();
  s.Error.clear();
}

// The pointer refers into p.Scenes and is invalid once that list is cleared or reallocated.
GenerationScene* sceneByID(GenerationProject& p, const std::string& sceneID) {
  for (auto& s : p.Scenes) {
    if (s.ID == sceneID) return &s;
  }
  return nullptr;
}

}  // namespace tarvio
