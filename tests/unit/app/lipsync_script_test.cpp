// The pure parts of the digital-human commands: sentences and their timing, the timed-subtitle
// payload and export styles, the script prompts.
#include <gtest/gtest.h>

#include <cmath>

#include "app/app_lipsync.h"
#include "util/errors.h"

using namespace tarvio;

namespace {

// The cases fix what does not end a sentence as much as what does: the ASCII full stop leaves
// "a.b.c" whole, and the full-width comma and semicolon do not split either. A mark stays with the
// sentence it ends, text after the last mark is a sentence of its own, and a script of blanks
// gives an empty list.
TEST(LipSyncScript, SentencesEndAtTheSixMarks) {
  struct Case {
    std::string script;
    std::vector<std::string> want;
  } cases[] = {
      {"第一句。第二句！\n\nThird? last", {"第一句。", "第二句！", "Third?", "last"}},
      {"a.b.c", {"a.b.c"}},
      {"   ", {}},
      {"一，二；三？ 四!\t五\r\n", {"一，二；三？", "四!", "五"}},
      {"\u3000空格。", {"\u3000空格。"}},  // only spaces, tabs, CR and LF are trimmed
      {"bad\xff?", {"bad\xef\xbf\xbd?"}},  // an invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(splitBySentence(c.script), c.want) << c.script;
  EXPECT_EQ(trimSpaces(" \t\r\nx y\n "), "x y");
}

TEST(LipSyncScript, TimingSharesTheDurationByCharacters) {
  auto items = splitScriptToSubtitles(splitBySentence("一二三。四。"), 10);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "ls_0");
  EXPECT_EQ(items[0].startTime, 0);
  // The ending mark counts as a character: "一二三。" weighs 4 and "四。" weighs 2, so of 10 s the first
  // gets 10 * 4 / 6, about 6.67 s, and the second starts right there.
  EXPECT_NEAR(items[0].endTime, 10.0 * 4 / 6, 1e-9);
  EXPECT_NEAR(items[1].startTime, 10.0 * 4 / 6, 1e-9);
  // Compared exactly, unlike the shares: the last end is the given duration itself, not a sum that
  // could carry a rounding error.
  EXPECT_EQ(items[1].endTime, 10);
  EXPECT_EQ(items[1].textTranslated, "四。");
  EXPECT_EQ(items[1].style.x, 50);
  EXPECT_EQ(items[1].style.y, 88);
  EXPECT_EQ(items[1].style.width, 80);
  EXPECT_EQ(items[1].style.fontSize, 0);

  // Ten short sentences in 2 s: each share (0.2 s) is raised to 0.5 s; the last ends at 2 s anyway.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "一。";
  items = splitScriptToSubtitles(splitBySentence(ten), 2);
  ASSERT_EQ(items.size(), 10u);
  EXPECT_NEAR(items[8].endTime, 4.5, 1e-9);
  EXPECT_NEAR(items[9].startTime, 4.5, 1e-9);
  EXPECT_EQ(items[9].endTime, 2);

  EXPECT_TRUE(splitScriptToSubtitles({}, 10).empty());
}

TEST(LipSyncScript, TimedPayloadInBothFormsWithDefaults) {
  const TimedSubtitlePayload object = decodeTimedSubtitlePayload(
      R"({"subtitles":[{"index":3,"start":1,"end":2.5,"text":"你好"}],"style":{"x":40,"y":0,"width":60,"fontSize":48}})");
  ASSERT_EQ(object.subtitles.size(), 1u);
  // A zero counts as not given: y arrives as 0 and comes out as the default 88, while the other
  // three keep their values.
  const SubtitleStyle filled = timedExportStyle(object.style);
  EXPECT_EQ(filled.x, 40);
  EXPECT_EQ(filled.y, 88);
  EXPECT_EQ(filled.width, 60);
  EXPECT_EQ(filled.fontSize, 48);
  const auto items = timedSubtitleItems(object.subtitles, filled);
  EXPECT_EQ(items[0].id, "dh_3");
  EXPECT_EQ(items[0].startTime, 1);
  EXPECT_EQ(items[0].endTime, 2.5);
  EXPECT_EQ(items[0].textTranslated, "你好");

  // The bare array has no place for a style, so each style field checked below is a default.
  const TimedSubtitlePayload bare = decodeTimedSubtitlePayload(R"([{"index":1,"start":0,"end":1,"text":"a"}])");
  ASSERT_EQ(bare.subtitles.size(), 1u);
  const SubtitleStyle d = timedExportStyle(bare.style);
  EXPECT_EQ(d.fontFamily, "Microsoft YaHei");
  EXPECT_EQ(d.fontSize, 32);
  EXPECT_EQ(d.color, "#FFFFFF");
  EXPECT_EQ(d.backgroundColor, "#000000");
  EXPECT_EQ(d.borderWidth, 2);
  EXPECT_EQ(d.x, 50);
  EXPECT_EQ(d.y, 88);
  EXPECT_EQ(d.width, 80);

  EXPECT_TRUE(decodeTimedSubtitlePayload(R"({"subtitles":[]})").subtitles.empty());
  for (const char* bad : {"not json", R"("text")", R"({"subtitles":"x"})"}) {
    // Stays empty if nothing is thrown; the prefix is then not found at position 0 and the check
    // fails, so a payload accepted by mistake is caught too.
    std::string err;
    try {
      decodeTimedSubtitlePayload(bad);
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_EQ(err.rfind("解析字幕数据失败: ", 0), 0u) << bad << " -> " << err;
  }

  const SubtitleStyle script = scriptExportStyle();
  EXPECT_EQ(script.fontFamily, "Microsoft YaHei");
  EXPECT_EQ(script.fontSize, 32);
  EXPECT_EQ(script.color, "#FFFFFF");
  EXPECT_EQ(script.borderWidth, 2);
  // Differs from the timed default, which fills in #000000 here.
  EXPECT_EQ(script.backgroundColor, "");
}

TEST(LipSyncScript, PromptBlocksOnlyWhenGiven) {
  const std::string keep = digitalHumanScriptInstruction("rewrite_keep_meaning");
  // Unknown style names fall back to the keep-meaning text, which is why "x" below adds a sixth
  // distinct instruction to the five named ones.
  EXPECT_EQ(digitalHumanScriptInstruction("anything else"), keep);
  EXPECT_NE(digitalHumanScriptInstruction("expand"), keep);
  std::set<std::string> distinct;
  for (const char* s : {"expand", "condense", "new_topic", "rewrite_casual", "rewrite_professional", "x"}) {
    const std::string instruction = digitalHumanScriptInstruction(s);
    distinct.insert(instruction);
    EXPECT_NE(instruction.find("只输出"), std::string::npos) << s;
  }
  EXPECT_EQ(distinct.size(), 6u);

  EXPECT_EQ(digitalHumanScriptPrompt("", "expand", ""), digitalHumanScriptInstruction("expand"));
  EXPECT_EQ(digitalHumanScriptPrompt("更短", "condense", "原文"),
            digitalHumanScriptInstruction("condense") + "\n\n原始文案：\n原文\n\n额外要求：更短");
  // An empty source text drops its whole block, heading included, so the extra request follows the
  // instruction directly.
  EXPECT_EQ(digitalHumanScriptPrompt("主题", "new_topic", ""),
            digitalHumanScriptInstruction("new_topic") + "\n\n额外要求：主题");
}

}  // namespace
