// JSON mapping of the generation records. Same rules as the project records: keys in field order,
// omit-when-empty keys left out when empty, keys matched in any letter case on reading, unknown
// keys ignored, values of the wrong kind refused with the record and key named.
#include <cmath>
#include <concepts>
#include <limits>

#include <nlohmann/json.hpp>

#include "models/generation_project.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

using OJ = nlohmann::ordered_json;

// Maps generation script lines, scenes, projects and creation inputs to and from ordered JSON, and
// a whole project to and from file text. Each record has a recordName overload and a fields
// template that hands key, member and presence to a visitor, so one list serves writing and
// reading. The included codec builds on both, which is why it comes after them and inside the
// unnamed namespace. The toJson and fromJson overloads behind it give other sources access to that
// codec, and the two file functions add the text step.
enum Presence { Always, OmitEmpty };

// The parameter only selects the overload by its type and is never read, so a null pointer will
// do. These must stand before the Record concept and the codec include: argument-dependent lookup
// does not search an unnamed namespace, so a later overload would not be found.
constexpr const char* recordName(const GenerationScriptLine*) { return "GenerationScriptLine"; }
constexpr const char* recordName(const GenerationScene*) { return "GenerationScene"; }
constexpr const char* recordName(const GenerationProject*) { return "GenerationProject"; }
constexpr const char* recordName(const CreateGenerationProjectInput*) { return "CreateGenerationProjectInput"; }

// Holds when a recordName overload accepts a pointer to R: GenerationScene satisfies it, a
// std::vector of scenes does not. The requirement is checked at compile time and never evaluated.
template <class R>
concept Record = requires {
  recordName(static_cast<const R*>(nullptr));
};

// R is deduced with its constness, so a const record offers read-only members for writing and a
// plain one offers assignable members for reading. All fields templates share one signature; the
// constraint alone tells them apart. For a const GenerationScene, remove_const_t gives
// GenerationScene and only that template remains.
template <class R, class F>
requires std::same_as<std::remove_const_t<R>, GenerationScriptLine>
void fields(R& r, F&& f) {
  f("id", r.ID, Always);
  f("orderIndex", r.OrderIndex, Always);
  f("text", r.Text, Always);
  f("estimatedDurationMs", r.EstimatedDurationMS, Always);
}

// Of the 31 keys, 16 are OmitEmpty, so a scene with all of those empty is written with 15 keys.
// The order of the calls is the order in the output.
template <class R, class F>
requires std::same_as<std::remove_const_t<R>, GenerationScene>
void fields(R& r, F&& f) {
  f("id", r.ID, Always);
  f("orderIndex", r.OrderIndex, Always);
  f("narration", r.Narration, Always);
  f("ttsText", r.TtsText, OmitEmpty);
  f("subtitleText", r.SubtitleText, OmitEmpty);
  f("visualPrompt", r.VisualPrompt, Always);
  f("dubbingModel", r.DubbingModel, OmitEmpty);
  f("referenceVoicePath", r.ReferenceVoicePath, OmitEmpty);
  f("referenceVoiceName", r.ReferenceVoiceName, OmitEmpty);
  f("durationMs", r.DurationMS, Always);
  f("startTime", r.StartTime, Always);
  f("endTime", r.EndTime, Always);
  f("htmlStatus", r.HTMLStatus, Always);
  f("sourceStatus", r.SourceStatus, Always);
  f("audioStatus", r.AudioStatus, Always);
  f("subtitleStatus", r.SubtitleStatus, Always);
  f("renderStatus", r.RenderStatus, Always);
  f("renderProgress", r.RenderProgress, OmitEmpty);
  f("htmlPath", r.HTMLPath, OmitEmpty);
  f("sourcePath", r.SourcePath, OmitEmpty);
  f("sourceHash", r.SourceHash, OmitEmpty);
  f("audioPath", r.AudioPath, OmitEmpty);
  f("audioSource", r.AudioSource, OmitEmpty);
  f("subtitlePath", r.SubtitlePath, OmitEmpty);
  f("renderPath", r.RenderPath, OmitEmpty);
  f("composedPath", r.ComposedPath, OmitEmpty);
  f("error", r.Error, OmitEmpty);
  f("rendererType", r.RendererType, Always);
  f("rendererLocked", r.RendererLocked, Always);
  f("capabilities", r.Capabilities, OmitEmpty);
  f("sourceKind", r.SourceKind, Always);
}

// The language model keys come before the id, and moving a line moves its key in the stored file.
// Renaming a key loses data silently, since the old key in existing files then counts as unknown
// and is ignored.
template <class R, class F>
requires std::same_as<std::remove_const_t<R>, GenerationProject>
void fields(R& r, F&& f) {
  f("llmProvider", r.LLMProvider, OmitEmpty);
  f("llmModelName", r.LLMModelName, OmitEmpty);
  f("llmLabel", r.LLMLabel, OmitEmpty);
  f("serviceMode", r.ServiceMode, Always);
  f("id", r.ID, Always);
  f("title", r.Title, Always);
  f("topic", r.Topic, Always);
  f("style", r.Style, Always);
  f("styleSkillIds", r.StyleSkillIDs, OmitEmpty);
  f("styleSkillPrompt", r.StyleSkillPrompt, OmitEmpty);
  f("targetDurationSec", r.TargetDurationSec, Always);
  f("language", r.Language, Always);
  f("dubbingModel", r.DubbingModel, Always);
  f("referenceVoicePath", r.ReferenceVoicePath, Always);
  f("referenceVoiceName", r.ReferenceVoiceName, Always);
  f("rendererMode", r.RendererMode, Always);
  f("status", r.Status, Always);
  f("stage", r.Stage, Always);
  f("progress", r.Progress, Always);
  f("message", r.Message, OmitEmpty);
  f("error", r.Error, OmitEmpty);
  f("scriptLines", r.ScriptLines, Always);
  f("scenes", r.Scenes, Always);
  f("finalVideoPath", r.FinalVideoPath, OmitEmpty);
  f("editorProjectId", r.EditorProjectID, OmitEmpty);
  f("createdAt", r.CreatedAt, Always);
  f("updatedAt", r.UpdatedAt, Always);
}

// All 15 keys also occur in GenerationProject, but here each is Always, while the project leaves
// out the three llm keys, styleSkillIds and styleSkillPrompt when empty.
template <class R, class F>
requires std::same_as<std::remove_const_t<R>, CreateGenerationProjectInput>
void fields(R& r, F&& f) {
  f("llmProvider", r.LLMProvider, Always);
  f("llmModelName", r.LLMModelName, Always);
  f("llmLabel", r.LLMLabel, Always);
  f("serviceMode", r.ServiceMode, Always);
  f("title", r.Title, Always);
  f("topic", r.Topic, Always);
  f("style", r.Style, Always);
  f("styleSkillIds", r.StyleSkillIDs, Always);
  f("styleSkillPrompt", r.StyleSkillPrompt, Always);
  f("targetDurationSec", r.TargetDurationSec, Always);
  f("language", r.Language, Always);
  f("dubbingModel", r.DubbingModel, Always);
  f("referenceVoicePath", r.ReferenceVoicePath, Always);
  f("referenceVoiceName", r.ReferenceVoiceName, Always);
  f("rendererMode", r.RendererMode, Always);
}

#include "models/record_codec.inc"

}  // namespace

// The codec has internal linkage, so callers elsewhere need these plain overloads. A new record
// type needs one here besides its recordName and fields.
OJ toJson(const GenerationScriptLine& v) { return enc(v); }
OJ toJson(const GenerationScene& v) { return enc(v); }
OJ toJson(const GenerationProject& v) { return enc(v); }
OJ toJson(const CreateGenerationProjectInput& v) { return enc(v); }
OJ toJson(const std::vector<GenerationScriptLine>& v) { return enc(v); }
OJ toJson(const std::vector<GenerationScene>& v) { return enc(v); }
OJ toJson(const std::vector<GenerationProject>& v) { return enc(v); }

void fromJson(const OJ& j, GenerationScriptLine& out) { decodeTop(j, out); }
void fromJson(const OJ& j, GenerationScene& out) { decodeTop(j, out); }
void fromJson(const OJ& j, GenerationProject& out) { decodeTop(j, out); }
void fromJson(const OJ& j, CreateGenerationProjectInput& out) { decodeTop(j, out); }

std::string encodeGenerationProjectFile(const GenerationProject& p) { return jsonio::encodeIndented(toJson(p)); }

GenerationProject decodeGenerationProject(std::string_view text) {
  // Starts from a default record, so members whose keys are absent keep their defaults. If parsing
  // or mapping throws, the partly filled record is discarded and the caller gets none.
  GenerationProject p;
  fromJson(jsonio::parse(text), p);
  return p;
}

}  // namespace tarvio
