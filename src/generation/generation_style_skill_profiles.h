#pragma once
#include <map>
#include <string>

namespace tarvio {

// What a built-in style skill needs of a project: the renderer mode its scenes must use and the
// text that adapts the skill (written for interactive pages) to one video scene.
struct generationStyleSkillProfile {
  std::string rendererMode;
  std::string promptAdapter;
};

// The table of the built-in skills, keyed by skill id; built once and read-only afterwards.
const std::map<std::string, generationStyleSkillProfile>& generationStyleSkillProfiles();
// The profile of a skill, or nullptr when the table has no row for it.
const generationStyleSkillProfile* findGenerationStyleSkillProfile(const std::string& id);

}  // namespace tarvio
