/*
 * Decides which renderer draws a scene, makes the scene's source kind and capability list agree
 * with that choice, and fingerprints the inputs of a render. normalizeGenerationSceneRenderer ties
 * the parts together: it settles the type first, through selectGenerationRenderer unless the scene
 * is locked, and derives the other fields from the result. The fingerprint reads the scene's type
 * and capabilities as they stand, so it should be taken after normalising.
 */
#include "generation/generation_renderer_selection.h"

#include <openssl/sha.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/shared_values.h"
#include "util/go_strings.h"
#include "util/hex.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

// A plain substring test that respects case, so callers pass lower-cased text and lower-case
// needles.
bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

bool isRendererType(const std::string& t) {
  return t == kGenerationRendererHyperFrames || t == kGenerationRendererManimCE;
}

// Null becomes JSON null and an empty list becomes [], so the two give different source hashes.
nlohmann::ordered_json nullableStrings(const NullableList<std::string>& list) {
  if (list.isNull()) return nullptr;
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace

std::string selectGenerationRenderer(const std::string& mode, const std::string& currentType,
                                     const std::string& visualPrompt) {
  if (mode == kGenerationRendererModeWeb) return kGenerationRendererHyperFrames;
  if (mode == kGenerationRendererModeManim) return kGenerationRendererManimCE;
  // A type chosen earlier wins over the prompt. To have the prompt decide again, the caller must
  // clear the type first, as UpdateSceneRenderer does when unlocking.
  if (isRendererType(currentType)) return currentType;
  const std::string prompt = gostr::toLower(visualPrompt);
  if (containsAny(prompt, {"公式", "推导", "函数图", "几何证明", "坐标变换", "equation", "theorem", "geometry proof",
                           "coordinate transform"})) {
    return kGenerationRendererManimCE;
  }
  return kGenerationRendererHyperFrames;
}

void normalizeGenerationSceneRenderer(const GenerationProject& project, GenerationScene& scene) {
  // A lock without a recognised type counts as no lock, and the scene is settled like an unlocked
  // one.
  if (scene.RendererLocked && isRendererType(scene.RendererType)) {
    if (project.RendererMode == kGenerationRendererModeWeb) {
      scene.RendererType = kGenerationRendererHyperFrames;
    } else if (project.RendererMode == kGenerationRendererModeManim) {
      scene.RendererType = kGenerationRendererManimCE;
    }
  } else {
    scene.RendererType = selectGenerationRenderer(project.RendererMode, scene.RendererType, scene.VisualPrompt);
  }
  // Tests the type settled above, so these fields cannot be derived earlier without describing the
  // old renderer.
  if (scene.RendererType == kGenerationRendererManimCE) {
    scene.SourceKind = kGenerationSourcePython;
    scene.Capabilities = NullableList<std::string>{"manim"};
  } else {
    scene.SourceKind = kGenerationSourceHTML;
    scene.Capabilities = sanitizeGenerationCapabilities(scene.Capabilities, scene.VisualPrompt);
  }
}

std::vector<std::string> sanitizeGenerationCapabilities(const std::vector<std::string>& capabilities,
                                                        const std::string& visualPrompt) {
  const auto& known = rendererCapabilityNames();
  std::vector<std::string> out;
  for (const auto& c : capabilities) {
    const std::string name = gostr::toLower(gostr::trimSpace(c));
    // Manim is the technique of Manim scenes, never of an HTML one.
    if (name == "manim" || !known.count(name)) continue;
    // Compares the cleaned name, so " SVG " and "svg" yield one entry when that name is known.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  if (!out.empty()) return out;
  const std::string prompt = gostr::toLower(visualPrompt);
  // The first matching group wins: a prompt with both "3d" and "canvas" gives threejs. The last
  // return makes sure the result is never empty.
  if (containsAny(prompt, {"three.js", "threejs", "3d", "三维"})) return {"threejs"};
  if (containsAny(prompt, {"svg", "路径", "流程图"})) return {"svg"};
  if (containsAny(prompt, {"canvas", "图表"})) return {"canvas"};
  return {"html"};
}

std::string generationSourceHash(const GenerationProject& project, std::string_view source,
                                 const std::string& runtimeVersion, const GenerationScene& scene) {
  // The ordered type keeps insertion order, so the order of these assignments is part of the
  // digest. Moving, renaming or adding a key changes the hash of unchanged scenes.
  nlohmann::ordered_json j;
  j["Source"] = std::string(source);
  j["Renderer"] = scene.RendererType;
  j["RuntimeVersion"] = runtimeVersion;
  // The same frame size that validateGenerationHTML demands; a change here must be matched there.
  j["Width"] = 1920;
  j["Height"] = 1080;
  j["FPS"] = 24;
  j["DurationMS"] = scene.DurationMS;
  j["Style"] = project.Style;
  j["StyleSkillIDs"] = nullableStrings(project.StyleSkillIDs);
  j["StyleSkillPrompt"] = project.StyleSkillPrompt;
  j["VisualPrompt"] = scene.VisualPrompt;
  j["Narration"] = scene.Narration;
  j["Capabilities"] = nullableStrings(scene.Capabilities);
  // The shared encoder writes invalid UTF-8 as \ufffd and escapes < > & U+2028 U+2029, so the
  // digest never depends on how a text happened to be broken.
  const std::string bytes = jsonio::encode(j);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexEncode(digest, sizeof(digest));
}

}  // namespace tarvio
