// SKILL.md files users import or packages bring: every text is refused with an error or read into a
// skill whose own file form reads back to the same skill, and a leading byte-order mark changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agent_skill.h"
#include "fuzz/fuzz_support.h"
#include "util/errors.h"

using namespace tarvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AgentSkill skill;
  std::string error;
  try {
    skill = parseSkillFile("fuzz-skill", text);
  } catch (const Error& e) {
    error = e.what();
  }
  if (text.substr(0, 3) != "\xEF\xBB\xBF") {
    std::string marked = "\xEF\xBB\xBF" + std::string(text);
    std::string markedError;
    AgentSkill withMark;
    try {
      withMark = parseSkillFile("fuzz-skill", marked);
    } catch (const Error& e) {
      markedError = e.what();
    }
    FUZZ_CHECK(markedError.empty() == error.empty() && withMark.Name == skill.Name &&
                   withMark.Description == skill.Description && withMark.Content == skill.Content,
               "a byte-order mark changed how the file reads");
  }
  if (!error.empty()) return 0;
  FUZZ_CHECK(!skill.Name.empty() && skill.Content.size() <= kSkillContentMaxBytes, "an invalid skill was accepted");
  const std::string file = formatSkillFile(skill);
  AgentSkill back;
  try {
    back = parseSkillFile("fuzz-skill", file);
  } catch (const Error& e) {
    FUZZ_CHECK(false, "our own file form is refused: %s\n%s", e.what(), file.c_str());
  }
  FUZZ_CHECK(back.Name == skill.Name && back.Description == skill.Description && back.Content == skill.Content &&
                 back.Enabled == skill.Enabled,
             "the skill changed on the way back:\n%s", file.c_str());
  return 0;
}
