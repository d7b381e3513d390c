#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "models/generation_project.h"

// Which renderer each scene of a generation project uses, the capability list of HTML scenes, the
// fingerprint under which a scene's source and render inputs are recorded, and the containment
// test of paths shared by the renderers and the pipeline.
namespace tarvio {

// Mode "web" gives hyperframes, "manim" manimce; otherwise a current type of either stays, a
// visual prompt about formulas, derivations, function graphs, geometric proofs or coordinate
// transforms gives manimce, and anything else hyperframes.
std::string selectGenerationRenderer(const std::string& mode, const std::string& currentType,
                                     const std::string& visualPrompt);

// Settles the scene's renderer type, source kind and capabilities from the project's renderer
// mode, the scene's lock and its visual prompt. A lock holds only in mode "auto".
void normalizeGenerationSceneRenderer(const GenerationProject& project, GenerationScene& scene);

// The known HTML techniques among the capabilities (trimmed, lower-cased, first seen order), or
// one derived from the visual prompt when none is known.
std::vector<std::string> sanitizeGenerationCapabilities(const std::vector<std::string>& capabilities,
                                                        const std::string& visualPrompt);

// SHA-256 (64 lower-case hex digits) of the compact JSON of the source and every input that
// changes the rendered picture: renderer, runtime version, frame size and rate, duration, the
// project's style and style skills, the scene's visual prompt, narration and capabilities.
std::string generationSourceHash(const GenerationProject& project, std::string_view source,
                                 const std::string& runtimeVersion, const GenerationScene& scene);

}  // namespace tarvio
