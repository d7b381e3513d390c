#pragma once
// One agent skill and its file form, SKILL.md: a YAML header (name, description, enabled) between
// two "---" lines, an empty line and the instructions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvio {

inline constexpr size_t kSkillNameMaxChars = 80;
inline constexpr size_t kSkillDescriptionMaxChars = 240;
inline constexpr size_t kSkillContentMaxBytes = 24000;
// Instructions plus room for the header: a larger file is refused before it is read.
inline constexpr int64_t kSkillFileMaxBytes = kSkillContentMaxBytes + 1024;

struct AgentSkill {
  std::string ID;           // id: the folder name, never stored in the file
  std::string Name;         // name
  std::string Description;  // description
  std::string Content;      // content
  bool Enabled = false;     // enabled
  int64_t UpdatedAt = 0;    // updatedAt: SKILL.md's modification time in ms; 0 when unreadable
};

nlohmann::ordered_json toJson(const AgentSkill& skill);
// Reads the page's record; updatedAt is ignored (it always comes from the file).
void fromJson(const nlohmann::ordered_json& j, AgentSkill& out);

// True for 1..64 of [a-z0-9-], not starting with a hyphen.
bool isValidSkillID(std::string_view id);

// Trims name, description and instructions in place, then checks id, name, description and
// instructions in that order; throws tarvio::Error with the first failure.
void validateAgentSkill(AgentSkill& skill);

// Parses a skill file read from the folder `id`; the result is validated. Throws tarvio::Error.
AgentSkill parseSkillFile(const std::string& id, std::string_view text);

// The canonical file text of a (validated) skill.
std::string formatSkillFile(const AgentSkill& skill);

// A one-line text as a YAML scalar: plain when that reads back as the same text, else
// double-quoted with escapes.
std::string yamlScalar(std::string_view text);

}  // namespace tarvio
