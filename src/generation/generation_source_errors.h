#pragma once
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.h"

// Checks of the HTML scene sources a language model writes: one complete 1920x1080 HyperFrames
// document of bounded size that reaches neither the network nor real-time clocks. Also the policy
// text handed to the model beforehand, the cutting of the document out of a reply, and the text a
// user sees for a failed scene.
namespace tarvio {

// Every source validation failure carries ErrGenerationSourceValidation; a policy failure (network
// or real-time API) also ErrGenerationSourcePolicy. Both survive wrapping, so callers recognise a
// validation failure anywhere in an error's chain.
inline const Sentinel ErrGenerationSourceValidation{"generation source validation"};
inline const Sentinel ErrGenerationSourcePolicy{"generation source policy"};

inline constexpr const char* kGenerationSourceStructure = "structure";
inline constexpr const char* kGenerationSourcePolicy = "policy";

// The validation error: "离线安全规则拦截：<detail>" for kind "policy", "源码格式或结构不符合要求：<detail>"
// for any other kind.
class generationSourceValidationError : public Error {
 public:
  generationSourceValidationError(std::string kind, std::string detail);
  const std::string& kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string kind_;
  std::string detail_;
};

// The kind of the validation error in e's chain ("policy" or "structure"), or nullopt.
std::optional<std::string> generationSourceValidationKind(const std::exception& e);

// Throws generationSourceValidationError when the document is not acceptable.
void validateGenerationHTML(std::string_view html);

// The lower-cased text the offline policy searches: tags written back in their standard form
// (attribute values decoded and re-encoded, namespace declarations dropped), script text both as
// written (with namespace-call literals masked) and compacted, everything else as written.
std::string generationHTMLNetworkScan(std::string_view html);

// Offsets of the document in a text: the first doctype or html start tag, and just after the
// first html end tag after it; -1 where missing.
std::pair<long long, long long> generationHTMLBounds(std::string_view text);

// The document cut out of a reply: the trimmed text from the start through the end of the
// document, from the start when it has no end, or the trimmed text when there is no start.
std::string extractGenerationHTML(std::string_view text);

// The rules given to the model with every HTML request.
std::string generationHTMLValidationPolicyPrompt();

// "<stage>，分镜 <n>，<renderer>：<cause>；<hint>", wrapping the cause; the hint tells the user what to
// do about the kind of failure.
Error generationSceneFailure(const std::string& stageLabel, int sceneNumber, const std::string& rendererType,
                             const std::exception& cause);

// The registry's refusal of a scene's engine, for the source step: "源码阶段，分镜 <n>：<refusal>", and
// the advice to change the scene's engine only when another engine would render now (`others`: their
// names, as the capability gives them).
Error sceneRendererRefusal(int sceneNumber, const std::exception& refusal, const std::vector<std::string>& others);

// A renderer runtime that could not be prepared, for the scene: what is missing and what to do,
// then the tool's own text on a line of its own after kGenerationFailureDetail (the interface
// keeps that line behind "详情"; the run's log gets the whole text). Wraps the cause. A cause
// already told in words (below) keeps its own words and detail.
inline constexpr const char* kGenerationFailureDetail = "\n详情：";
Error generationRuntimeFailure(const std::string& rendererName, const std::string& rendererType,
                               const std::exception& cause);

// A renderer failure already told for the user: what went wrong and what to do, then the tool's
// own text after kGenerationFailureDetail. The stage wrappers put the place in front of it and
// add no hint of their own. The sentinel survives wrapping; with a cause, the cause's sentinels
// are kept too.
inline const Sentinel ErrGenerationToldFailure{"generation failure told in words"};
Error generationToldFailure(const std::string& sentence, const std::string& detail);
Error generationToldFailure(const std::string& sentence, const std::string& detail, const std::exception& cause);
// The words of a told failure's text (everything before kGenerationFailureDetail).
std::string generationFailureSentence(std::string_view text);

// A console tool's output as plain text: terminal control sequences (colours, cursor moves,
// links) removed, a CR that rewrote a line made a line end, other control characters dropped.
std::string generationPlainConsoleText(std::string_view text);

}  // namespace tarvio
