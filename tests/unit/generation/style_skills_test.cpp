// The built-in style skills: the shipped files, id normalisation and the prompts built from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "generation/builtin_generation_style_skills.h"
#include "generation/generation_style_skill_profiles.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/go_strings.h"

using namespace tarvio;
using test::errorOf;

namespace {

// Checks the built-in skills from the parsed file to the finished prompt. Listing gives the
// summaries, loading gives the instruction texts, and a profile looked up by id adds the
// adaptation for video. The prompt builder joins these parts for the chosen ids, or describes the
// whole set when the automatic choice is among them. The expected long prompt is put together here
// from the same parts, so edits to a skill text need no change to it, while the size limits still
// apply.
TEST(StyleSkills, TheSevenShippedSkillsInNameOrder) {
  const auto skills = ListBuiltInGenerationStyleSkills();
  std::vector<std::string> ids;
  for (const auto& s : skills) {
    ids.push_back(s.id);
    EXPECT_EQ(s.rendererMode, "web") << s.id;
    EXPECT_FALSE(s.description.empty()) << s.id;
  }
  // The ids themselves are not in alphabetical order; dynamic-archify, for one, comes third.
  EXPECT_EQ(ids, (std::vector<std::string>{"ppt-animation", "svg-hand-drawn-preview", "dynamic-archify", "card-theater",
                                           "scholar-notes", "flowchart-animation", "network-protocol-viz"}));
  EXPECT_EQ(skills[0].name, "PPT翻页演示");
  EXPECT_EQ(skills[6].name, "网络协议可视化");
  // The first 40 bytes are enough to fix id and name as the leading keys and their order.
  EXPECT_EQ(toJson(skills[1]).dump().substr(0, 40), R"({"id":"svg-hand-drawn-preview","name":"S)");

  for (const auto& s : loadBuiltInGenerationStyleSkills()) {
    // Sizes are in bytes, so a Chinese character usually counts as three.
    EXPECT_GE(s.instructions.size(), 1400u) << s.id;
    EXPECT_LE(s.instructions.size(), 5200u) << s.id;
    const auto* profile = findGenerationStyleSkillProfile(s.id);
    // A fatal check, because the lines after it dereference the profile.
    ASSERT_NE(profile, nullptr) << s.id;
    EXPECT_EQ(profile->promptAdapter.rfind("Video adaptation: generate one self-contained HyperFrames HTML scene", 0),
              0u);
    EXPECT_GE(profile->promptAdapter.size(), 430u) << s.id;
    EXPECT_LE(profile->promptAdapter.size(), 520u) << s.id;
  }
}

TEST(StyleSkills, NormalisingIDs) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::string error;
  };
  // Ids are trimmed, blanks are dropped and the first of several equal ones keeps its place.
  // "__auto__" replaces everything else, and next to it even a malformed id is not reported. Upper
  // case is refused rather than converted, with a different error from a well-formed id that does
  // not exist. In the last row eight entries with one repeat come down to seven.
  const Case cases[] = {
      {{"flowchart-animation", " flowchart-animation ", "", "ppt-animation"},
       {"flowchart-animation", "ppt-animation"},
       ""},
      {{"ppt-animation", " __auto__ "}, {"__auto__"}, ""},
      {{"Bad-ID", "__auto__"}, {"__auto__"}, ""},
      {{}, {}, ""},
      {{" ", ""}, {}, ""},
      {{"PPT-animation"}, {}, "invalid built-in style skill id \"PPT-animation\""},
      {{"no-such-skill"}, {}, "unknown built-in style skill \"no-such-skill\""},
      {{"ppt-animation", "svg-hand-drawn-preview", "dynamic-archify", "card-theater", "scholar-notes",
        "flowchart-animation", "network-protocol-viz", "ppt-animation"},
       {"ppt-animation", "svg-hand-drawn-preview", "dynamic-archify", "card-theater", "scholar-notes",
        "flowchart-animation", "network-protocol-viz"},
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    const std::string err = errorOf([&] { got = normalizeGenerationStyleSkillIDs(c.in); });
    EXPECT_EQ(err, c.error);
    // After a throw, got was never assigned, so the list is compared only where success is
    // expected.
    if (c.error.empty()) {
      EXPECT_EQ(got, c.out);
    }
  }
}

TEST(StyleSkills, PromptOfAllSevenIsCutAtTheByteLimit) {
  // Later skills in the user's order lose their tail or are left out.
  const std::vector<std::string> order = {"network-protocol-viz", "ppt-animation", "svg-hand-drawn-preview",
                                          "dynamic-archify",      "card-theater",  "scholar-notes",
                                          "flowchart-animation"};
  std::string full(kGenerationStylePromptPreface);
  // The outer loop follows the caller's order and the inner one finds the skill by id, since the
  // order of the sections decides which of them survive the cut.
  for (const auto& id : order) {
    for (const auto& s : loadBuiltInGenerationStyleSkills()) {
      if (s.id != id) continue;
      full += "\n[Built-in style skill: " + s.name + "]\n" + s.instructions + "\n";
      full += "\n[Video adaptation]\n" + findGenerationStyleSkillProfile(id)->promptAdapter + "\n";
    }
  }
  // If the texts ever shrank below the limit, substr would return them whole and the cut would go
  // untested, so the test stops here instead.
  ASSERT_GT(full.size(), 16000u);
  const std::string prompt = BuildBuiltInGenerationStylePrompt(order);
  // The cut comes first and the trimming second, so the result can be shorter than 16000 bytes but
  // never longer.
  EXPECT_EQ(prompt, gostr::trimSpace(full.substr(0, 16000)));
  EXPECT_EQ(prompt.rfind("The selected built-in style skills are visual guidance only.", 0), 0u);
  EXPECT_NE(prompt.find("[Built-in style skill: 网络协议可视化]"), std::string::npos);
  // The last skill in the order is missing entirely, heading included, because the sections before
  // it use up the limit.
  EXPECT_EQ(prompt.find("[Built-in style skill: 流程图动画]"), std::string::npos);
  EXPECT_EQ(kGenerationStylePromptPreface.size(), 337u);

  const std::string one = BuildBuiltInGenerationStylePrompt({"card-theater"});
  // The blank line arises because the preface ends with a newline and each section starts with
  // one.
  EXPECT_NE(one.find("\n\n[Built-in style skill: 卡片剧场]\n"), std::string::npos);
  EXPECT_NE(one.find("\n\n[Video adaptation]\nVideo adaptation: generate one"), std::string::npos);
  // When nothing but blank ids is given the prompt is empty, without even the preface.
  EXPECT_EQ(BuildBuiltInGenerationStylePrompt({" ", ""}), "");
  EXPECT_EQ(errorOf([] { BuildBuiltInGenerationStylePrompt({"nope"}); }), "unknown built-in style skill \"nope\"");
}

TEST(StyleSkills, AutoSelectPromptListsEverySkillWithoutInstructions) {
  // The automatic choice wins over the named skill beside it, so the result equals the general
  // selection prompt.
  const std::string prompt = BuildBuiltInGenerationStylePrompt({"card-theater", "__auto__"});
  EXPECT_EQ(prompt, buildAutoSelectGenerationStylePrompt());
  EXPECT_NE(prompt.find("Available style skills:\n- **PPT翻页演示** (id: ppt-animation): "), std::string::npos);
  EXPECT_NE(prompt.find("[网络协议可视化 adaptation]: Video adaptation: "), std::string::npos);
  // Neither a section heading nor the title of a skill's body may appear: this prompt offers
  // summaries and adaptations, not the full instructions.
  EXPECT_EQ(prompt.find("[Built-in style skill:"), std::string::npos);
  EXPECT_EQ(prompt.find("# Card Theater"), std::string::npos);
  // The rules close the prompt, and their last heading must start exactly 196 bytes before the
  // end, so any edit to them has to update this number.
  EXPECT_EQ(prompt.rfind("General rules:"), prompt.size() - 196);
}

TEST(StyleSkills, ParsingSkillFiles) {
  // Windows line ends must give the same instructions as plain ones. The blank line after the
  // front matter and the final newline are trimmed, and the unknown key "extra" is ignored.
  const auto crlf = parseBuiltInGenerationStyleSkill(
      "---\r\nname: 卡片\r\ndescription: 一句话\r\nextra: 1\r\n---\r\n\r\n# Body\r\ntext\r\n");
  const auto lf =
      parseBuiltInGenerationStyleSkill("---\nname: 卡片\ndescription: 一句话\nextra: 1\n---\n\n# Body\ntext\n");
  EXPECT_EQ(crlf.name, "卡片");
  EXPECT_EQ(crlf.description, "一句话");
  EXPECT_EQ(crlf.instructions, "# Body\ntext");
  EXPECT_EQ(lf.instructions, crlf.instructions);

  // Valid front matter is not enough: a body of nothing but whitespace is refused.
  EXPECT_EQ(errorOf([] { parseBuiltInGenerationStyleSkill("---\nname: a\ndescription: b\n---\n \n\t\n"); }),
            "missing skill instructions");
  EXPECT_EQ(errorOf([] { parseBuiltInGenerationStyleSkill("# no front matter\n"); }), "missing YAML front matter");
  EXPECT_EQ(errorOf([] { parseBuiltInGenerationStyleSkill("---\nname: a\n"); }), "unterminated YAML front matter");
  // For malformed YAML only the presence of an error is checked, not its wording.
  EXPECT_FALSE(errorOf([] { parseBuiltInGenerationStyleSkill("---\nname: [a\n---\nbody\n"); }).empty());
  // A missing name is no parse error and comes back empty, and the last line needs no newline.
  const auto bare = parseBuiltInGenerationStyleSkill("---\nother: x\n---\nbody");
  EXPECT_EQ(bare.name, "");
  EXPECT_EQ(bare.instructions, "body");
}

}  // namespace
