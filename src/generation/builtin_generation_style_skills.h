#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The built-in style skills: visual style guides shipped inside the application (embedded from
// resources/builtin_style_skills/<id>/SKILL.md). A project selects up to seven of them, or
// "__auto__" to let the model pick one per scene; the selection becomes a prompt text stored in
// the project and appended to its style in every generation request.
namespace tarvio {

inline constexpr const char* kAutoGenerationStyleSkill = "__auto__";
inline constexpr size_t kMaxGenerationStyleSkills = 7;
inline constexpr size_t kMaxGenerationStylePromptBytes = 16000;

// The fixed texts of the built prompts (exposed for tests).
extern const std::string_view kGenerationStylePromptPreface;

// What the interface lists.
struct GenerationStyleSkill {
  std::string id;
  std::string name;
  std::string description;
  std::string rendererMode;
};
nlohmann::ordered_json toJson(const GenerationStyleSkill& v);
nlohmann::ordered_json toJson(const std::vector<GenerationStyleSkill>& v);

struct builtinGenerationStyleSkill : GenerationStyleSkill {
  std::string instructions;  // the body of SKILL.md, trimmed
};

struct ParsedGenerationStyleSkill {
  std::string name;
  std::string description;
  std::string instructions;
};

// Reads a SKILL.md: "---", YAML front matter with name and description, "---", instructions.
// Throws "missing YAML front matter", "unterminated YAML front matter", the YAML error, or
// "missing skill instructions".
ParsedGenerationStyleSkill parseBuiltInGenerationStyleSkill(std::string_view file);

// The skills sorted by name, loaded once per process; later calls return the same list or throw
// the same error.
const std::vector<builtinGenerationStyleSkill>& loadBuiltInGenerationStyleSkills();

std::vector<GenerationStyleSkill> ListBuiltInGenerationStyleSkills();

// Trimmed, known, distinct ids in the given order (at most seven), or just "__auto__" when any id
// is "__auto__". Throws "invalid built-in style skill id %q", "unknown built-in style skill %q",
// "select at most 7 style skills", or the loading error.
std::vector<std::string> normalizeGenerationStyleSkillIDs(const std::vector<std::string>& ids);

// The prompt text of a selection: the auto-select prompt for "__auto__", else a preface and each
// skill's instructions and video adaptation, cut at 16000 bytes, trimmed. Empty for no skills.
std::string BuildBuiltInGenerationStylePrompt(const std::vector<std::string>& ids);

// The prompt that lets the model choose a skill per scene: every skill's name, id, description
// and adaptation, without instructions.
std::string buildAutoSelectGenerationStylePrompt();

}  // namespace tarvio
