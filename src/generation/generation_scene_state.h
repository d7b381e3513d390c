#pragma once
#include <string>

#include "models/generation_project.h"

// Small facts and changes about one scene of a generation project that several steps share.
namespace tarvio {

// The scene's narration audio / rendered clip is marked ready and its file is there.
bool sceneAudioReady(const GenerationScene& s);
bool sceneRenderReady(const GenerationScene& s);
// A new visual plan: the HTML, source, render and composed clip are made again and the scene's
// error and render progress start over.
void resetScenePicture(GenerationScene& s);
// The scene with that id, or null.
GenerationScene* sceneByID(GenerationProject& p, const std::string& sceneID);

}  // namespace tarvio
