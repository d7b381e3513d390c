// Generation LLM replies and prompts without a server: reply parsing, extraction, the requests the
// real implementation makes through its chat function, and the mock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "generation/generation_llm.h"
#include "generation/generation_manim_validation.h"
#include "generation/generation_source_errors.h"
#include "generation/local_generation_llm.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
using test::errorOf;

namespace {

// Line ids are "l" plus the position, so the tests can predict them inside a prompt; the order
// index is the position too.
GenerationProject projectWithLines(int64_t target, const std::vector<std::pair<std::string, int64_t>>& lines) {
  GenerationProject p;
  p.Title = "勾股定理";
  p.Topic = "直角三角形";
  p.TargetDurationSec = target;
  p.RendererMode = "auto";
  for (size_t i = 0; i < lines.size(); ++i) {
    p.ScriptLines.push_back({"l" + std::to_string(i), static_cast<int64_t>(i), lines[i].first, lines[i].second});
  }
  return p;
}

TEST(ScriptReply, ProseAroundTheObjectBlankEntriesAndFallbackDurations) {
  // The braces in the note and the prose on both sides must not mislead the search for the object.
  // The four entries cover a duration below the floor, a blank text, a usable duration and a
  // missing one.
  const std::string reply =
      "好的，脚本如下：\n{\"lines\":[{\"text\":\" 第一句 \",\"estimated_duration_ms\":500},"
      "{\"text\":\"  \",\"estimated_duration_ms\":4000},{\"text\":\"第三句\",\"estimated_duration_ms\":3500},"
      "{\"text\":\"第四句\"}],\"note\":\"{x}\"}\n祝顺利！";
  const auto lines = parseGenerationScriptReply(projectWithLines(60, {}), reply);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Text, "第一句");
  // The order counts the kept lines, not the entries: the blank second entry leaves no gap, so
  // entries three and four become 1 and 2.
  EXPECT_EQ(lines[0].OrderIndex, 0);
  EXPECT_EQ(lines[1].OrderIndex, 1);
  EXPECT_EQ(lines[2].OrderIndex, 2);
  EXPECT_EQ(lines[0].EstimatedDurationMS, 15000);  // 60 s over four entries, the blank one counted
  EXPECT_EQ(lines[1].EstimatedDurationMS, 3500);
  EXPECT_EQ(lines[2].EstimatedDurationMS, 15000);
  EXPECT_NE(lines[0].ID, lines[1].ID);
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(lines[0].ID.size(), 36u);

  // 2000 ms over three entries would be 666 ms each, so the floor of 1000 ms is used instead.
  const auto three = parseGenerationScriptReply(
      projectWithLines(2, {}), R"({"lines":[{"text":"a","estimated_duration_ms":500},{"text":""},{"text":"c"}]})");
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].EstimatedDurationMS, 1000);  // 2 s over 3 entries is below the 1 s floor
  EXPECT_EQ(three[1].OrderIndex, 1);

  // Entries that are all blank give an empty result without an error, while a reply with no
  // entries at all is refused.
  EXPECT_TRUE(parseGenerationScriptReply(projectWithLines(60, {}), R"({"lines":[{"text":" "}]})").empty());
  EXPECT_EQ(errorOf([] { parseGenerationScriptReply(projectWithLines(60, {}), R"({"lines":[]})"); }),
            "LLM returned an empty script");
  // rfind with position 0 is a starts-with test: only the prefix is pinned, because the rest is
  // the JSON parser's own wording.
  EXPECT_EQ(errorOf([] {
              parseGenerationScriptReply(projectWithLines(60, {}), "sorry, no script");
            }).rfind("parse script JSON: ", 0),
            0u);
  // A text of the wrong JSON type counts as a parse failure and is not turned into a string.
  EXPECT_EQ(errorOf([] {
              parseGenerationScriptReply(projectWithLines(60, {}), R"({"lines":[{"text":3}]})");
            }).rfind("parse script JSON: ", 0),
            0u);
}

TEST(StoryboardReply, OneScenePerScriptLine) {
  // Three script lines meet a reply with two scenes, so the last scene has to be built from its
  // line alone.
  const GenerationProject p = projectWithLines(60, {{"勾股定理的公式", 4000}, {"生活中的例子", 5000}, {"总结", 3000}});
  const std::string reply =
      "```json\n{\"scenes\":[{\"narration\":\" 旁白一 \",\"visual_prompt\":\"推导公式\",\"duration_ms\":999,"
      "\"renderer\":\" ManimCE \",\"capabilities\":[\"manim\"]},"
      "{\"narration\":\"\",\"visual_prompt\":\" \",\"duration_ms\":6000,\"renderer\":\"hyperframes\","
      "\"capabilities\":[\"SVG\",\"webgl\"]}]}\n```";
  const auto scenes = parseGenerationStoryboardReply(p, reply);
  ASSERT_EQ(scenes.size(), 3u);
  EXPECT_EQ(scenes[0].Narration, "旁白一");
  EXPECT_EQ(scenes[0].DurationMS, 4000);  // 999 is below the floor: the line's duration
  EXPECT_EQ(scenes[0].RendererType, "manimce");
  EXPECT_EQ(scenes[0].SourceKind, "python");
  EXPECT_EQ(scenes[1].Narration, "生活中的例子");
  // A blank prompt is replaced by a stock sentence around the line's text.
  EXPECT_EQ(scenes[1].VisualPrompt, "用清晰的信息图和动态排版表现：生活中的例子");
  EXPECT_EQ(scenes[1].DurationMS, 6000);
  // Capabilities are lower-cased and the unknown "webgl" is dropped.
  EXPECT_EQ(std::vector<std::string>(scenes[1].Capabilities), std::vector<std::string>{"svg"});
  EXPECT_EQ(scenes[2].Narration, "总结");  // no reply entry: everything from the line
  EXPECT_EQ(scenes[2].DurationMS, 3000);
  EXPECT_EQ(scenes[2].RendererType, "hyperframes");
  // Times add up from the chosen durations, not from the script: 4000 ms, then 6000 ms from the
  // reply where the line said 5000, then 3000 ms, which gives starts at 4 and 10 and an end at 13.
  EXPECT_DOUBLE_EQ(scenes[1].StartTime, 4.0);
  EXPECT_DOUBLE_EQ(scenes[2].StartTime, 10.0);
  EXPECT_DOUBLE_EQ(scenes[2].EndTime, 13.0);
  for (size_t i = 0; i < scenes.size(); ++i) EXPECT_EQ(scenes[i].OrderIndex, static_cast<int64_t>(i));

  // The script sets the number of scenes: three reply entries for one line give one scene, and one
  // entry for no lines gives none.
  const auto extra = parseGenerationStoryboardReply(
      projectWithLines(60, {{"一", 2000}}), R"({"scenes":[{"narration":"a"},{"narration":"b"},{"narration":"c"}]})");
  EXPECT_EQ(extra.size(), 1u);
  EXPECT_TRUE(parseGenerationStoryboardReply(projectWithLines(60, {}), R"({"scenes":[{"narration":"a"}]})").empty());
  EXPECT_EQ(errorOf([&] { parseGenerationStoryboardReply(p, "[1,2]"); }).rfind("parse storyboard JSON: ", 0), 0u);
}

TEST(Extraction, JSONObjectsCodeFencesAndTheStyleText) {
  // The inner closing brace must not end the object early.
  EXPECT_EQ(extractGenerationJSONObject("x {\"a\":{}} y"), "{\"a\":{}}");
  // Without an opening brace followed by a closing one, the text comes back unchanged and the
  // failure is left to the parser.
  EXPECT_EQ(extractGenerationJSONObject("} nothing {"), "} nothing {");
  EXPECT_EQ(extractGenerationJSONObject("none"), "none");

  EXPECT_EQ(extractGenerationCode("```python\nfrom manim import Scene\n```\n"), "from manim import Scene");
  EXPECT_EQ(extractGenerationCode("  plain code  "), "plain code");
  EXPECT_EQ(extractGenerationCode("```"), "");

  GenerationProject p;
  EXPECT_EQ(generationVisualStyle(nullptr), "");
  p.Style = " 明亮 ";
  EXPECT_EQ(generationVisualStyle(&p), "明亮");
  p.StyleSkillPrompt = " skills \n";
  // The two style texts are trimmed and joined by an empty line; with only one of them set, no
  // separator is left over.
  EXPECT_EQ(generationVisualStyle(&p), "明亮\n\nskills");
  p.Style = "";
  EXPECT_EQ(generationVisualStyle(&p), "skills");

  EXPECT_EQ(generationStyleReferenceBlock(""), "");
  // The limit is 6000 bytes: 5999 letters and the first byte of the three-byte character stay,
  // then the dots follow.
  const std::string cut = generationStyleReferenceBlock(std::string(5999, 'a') + "中");  // 6002 bytes
  EXPECT_EQ(cut, "\n上一镜头 HTML 风格参考（只参考配色和排版）：\n" + std::string(5999, 'a') + "\xe4...");
}

// A chat function that records the requests and answers from a script of replies.
struct RecordingChat {
  struct Call {
    std::string system, user;
    bool json = false;
  };
  std::vector<Call> calls;
  std::vector<std::string> replies;
  GenerationChatFunc func() {
    // The function holds a pointer to this object, so the recorder must outlive the LLM that is
    // given it.
    return [this](const Context&, const std::string& system, const std::string& user, bool json) {
      calls.push_back({system, user, json});
      // Replies are used up in order; once they run out, each further request gets an empty answer
      // but is still recorded.
      std::string r = replies.empty() ? "" : replies.front();
      if (!replies.empty()) replies.erase(replies.begin());
      return r;
    };
  }
};

TEST(RealLLMRequests, PromptsCarryTheFieldsInOrder) {
  RecordingChat chat;
  OpenAICompatibleGenerationLLM llm(chat.func());
  GenerationProject p = projectWithLines(45, {{"第一句 <b>", 3000}});
  p.Style = "蓝色";
  p.Language = "zh";
  // One reply for each request, in call order: script, storyboard, HTML source, Python source.
  chat.replies = {R"({"lines":[{"text":"x","estimated_duration_ms":2000}]})",
                  R"({"scenes":[{"narration":"n","visual_prompt":"v","duration_ms":3000,"renderer":"hyperframes"}]})",
                  "```html\n<!doctype html><html><body></body></html>\n```\nnotes", "```python\nprint(1)\n```"};
  llm.GenerateScript(Context(), p, false);
  llm.GenerateStoryboard(Context(), p, true);
  GenerationScene scene;
  scene.ID = "scene-1";
  scene.OrderIndex = 2;
  scene.DurationMS = 4250;
  scene.RendererType = "ManimCE";  // not exactly manimce: an HTML request
  scene.Capabilities = NullableList<std::string>{"svg", "canvas"};
  const auto html = llm.GenerateSceneSource(Context(), p, scene, "<style>a{}</style>", false);
  EXPECT_EQ(html.SourceKind, "html");
  EXPECT_EQ(html.RendererType, "ManimCE");
  // Text after the closing fence is left out of the source.
  EXPECT_EQ(html.Content, "<!doctype html><html><body></body></html>");
  scene.RendererType = "manimce";
  // The style reference is passed here as well, and the last checks show that the Manim prompt
  // carries none.
  const auto py = llm.GenerateSceneSource(Context(), p, scene, "ignored", false);
  EXPECT_EQ(py.SourceKind, "python");
  EXPECT_EQ(py.Content, "print(1)");

  ASSERT_EQ(chat.calls.size(), 4u);
  EXPECT_TRUE(chat.calls[0].json);
  EXPECT_NE(chat.calls[0].user.find("主题：直角三角形\n标题：勾股定理\n视觉风格：蓝色\n目标时长：45 秒\n语言：zh\n"),
            std::string::npos);
  EXPECT_TRUE(chat.calls[1].json);
  EXPECT_NE(chat.calls[1].user.find(
                "渲染引擎偏好：auto\n逐句脚本：[{\"id\":\"l0\",\"orderIndex\":0,\"text\":\"第一句 \\u003cb\\u003e\","
                "\"estimatedDurationMs\":3000}]\n"),
            std::string::npos)
      << chat.calls[1].user;
  EXPECT_FALSE(chat.calls[2].json);
  EXPECT_NE(chat.calls[2].system.find("\n\nLocal validation policy (all rules are mandatory):"), std::string::npos);
  // The prompt counts scenes from 1, so order index 2 reads as 3.
  EXPECT_NE(chat.calls[2].user.find("分镜序号：3\n"), std::string::npos);
  // 4250 ms is written in seconds with three decimals.
  EXPECT_NE(chat.calls[2].user.find(
                "画面能力：svg,canvas\n时长（秒）：4.250\ncomposition id：scene-1\n上一镜头 HTML 风格参考"),
            std::string::npos);
  EXPECT_FALSE(chat.calls[3].json);
  EXPECT_EQ(chat.calls[3].system.rfind("You are a Manim Community Edition", 0), 0u);
  EXPECT_EQ(chat.calls[3].user.find("风格参考"), std::string::npos);
  EXPECT_NE(chat.calls[3].user.find("目标时长（秒）：4.250"), std::string::npos);
}

TEST(MockLLM, OutputsPassTheSourceChecks) {
  MockGenerationLLM mock;
  GenerationProject p;
  p.Title = "标题 <&>";
  p.Topic = "函数";
  p.TargetDurationSec = 13;
  p.RendererMode = "auto";
  p.ScriptLines = mock.GenerateScript(Context(), p, false);
  ASSERT_EQ(p.ScriptLines.size(), 3u);
  EXPECT_EQ(p.ScriptLines[2].Text, "函数：这是第 3 个关键内容。");
  EXPECT_EQ(p.ScriptLines[2].EstimatedDurationMS, 4000);
  // 13 s gave three lines of 4 s; 2 s is less than one such line and still gives one.
  p.TargetDurationSec = 2;
  EXPECT_EQ(mock.GenerateScript(Context(), p, false).size(), 1u);

  // The project still holds the three lines made for 13 s, since the shorter script was not
  // stored. That is why there are three scenes, starting at 0, 4 and 8 s.
  auto scenes = mock.GenerateStoryboard(Context(), p, false);
  ASSERT_EQ(scenes.size(), 3u);
  EXPECT_EQ(scenes[1].VisualPrompt, "简洁的信息图动画：函数：这是第 2 个关键内容。");
  EXPECT_DOUBLE_EQ(scenes[2].StartTime, 8.0);

  // Quotes, angle brackets and an ampersand each have to be escaped before they stand in the page.
  scenes[0].VisualPrompt = "a \"quoted\" <title> & more";
  const auto html = mock.GenerateSceneSource(Context(), p, scenes[0], "", false);
  EXPECT_EQ(html.SourceKind, "html");
  EXPECT_NO_THROW(validateGenerationHTML(html.Content)) << html.Content;
  EXPECT_NE(html.Content.find("data-duration=\"4.000\""), std::string::npos);
  EXPECT_NE(html.Content.find("<h1>a &#34;quoted&#34; &lt;title&gt; &amp; more</h1>"), std::string::npos);

  scenes[0].RendererType = "manimce";
  // Inside the Python string literal each quote and each backslash needs a backslash of its own,
  // or the source would not parse as meant.
  scenes[0].VisualPrompt = "勾股 \"a\\b\"";
  const auto py = mock.GenerateSceneSource(Context(), p, scenes[0], "", false);
  EXPECT_EQ(py.SourceKind, "python");
  EXPECT_NO_THROW(validateGenerationManimSource(py.Content)) << py.Content;
  EXPECT_NE(py.Content.find("Text(\"勾股 \\\"a\\\\b\\\"\")"), std::string::npos) << py.Content;
}

}  // namespace
