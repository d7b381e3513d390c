#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "models/generation_project.h"
#include "util/context.h"

// How the video generation pipeline asks a language model for a narration script, a storyboard
// with one scene per script line, and the source of each scene (an HTML composition or a Manim
// scene). Replies are parsed, bounded and normalised here; sources are validated by the callers.
namespace tarvio {

struct GeneratedSceneSource {
  std::string RendererType;  // the scene's renderer type as passed in
  std::string SourceKind;    // "html" or "python"
  std::string Content;
};

// The implementations read only the project fields their prompts name, so callers may pass a
// modified copy (an instruction folded into topic or style). The thinking flag is passed through
// for callers; neither implementation reads it.
class GenerationLLM {
 public:
  virtual ~GenerationLLM() = default;
  // The scene by value; styleReference is the HTML of an earlier scene, or empty.
  virtual GeneratedSceneSource GenerateSceneSource(const Context& ctx, const GenerationProject& project,
                                                   GenerationScene scene, const std::string& styleReference,
                                                   bool thinking) = 0;
  virtual std::vector<GenerationScriptLine> GenerateScript(const Context& ctx, const GenerationProject& project,
                                                           bool thinking) = 0;
  virtual std::vector<GenerationScene> GenerateStoryboard(const Context& ctx, const GenerationProject& project,
                                                          bool thinking) = 0;
};

// Mock mode: pure functions of the inputs (plus fresh ids) that never fail.
class MockGenerationLLM : public GenerationLLM {
 public:
  GeneratedSceneSource GenerateSceneSource(const Context& ctx, const GenerationProject& project, GenerationScene scene,
                                           const std::string& styleReference, bool thinking) override;
  std::vector<GenerationScriptLine> GenerateScript(const Context& ctx, const GenerationProject& project,
                                                   bool thinking) override;
  std::vector<GenerationScene> GenerateStoryboard(const Context& ctx, const GenerationProject& project,
                                                  bool thinking) override;
};

// The project's style and its style-skill prompt (trimmed), joined by a blank line when both are
// set; empty for no project.
std::string generationVisualStyle(const GenerationProject* project);

// The text from the first "{" through the last "}", or the text unchanged when there is no such
// span.
std::string extractGenerationJSONObject(std::string_view text);
// The text trimmed, without a surrounding Markdown code fence.
std::string extractGenerationCode(std::string_view text);

// The reply parsers (exposed for tests): script lines with fresh ids and fallback durations; one
// scene per script line of the project, missing replies filled from the line.
std::vector<GenerationScriptLine> parseGenerationScriptReply(const GenerationProject& project, std::string_view reply);
std::vector<GenerationScene> parseGenerationStoryboardReply(const GenerationProject& project, std::string_view reply);

// The style reference as put into an HTML prompt: at most 6000 bytes, "..." when cut.
std::string generationStyleReferenceBlock(const std::string& styleReference);

}  // namespace tarvio
