// Speaker-role suggestions without the network: the payload built from a project's lines, the
// reading of the model's reply, the text helpers and where the API key comes from.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "analysis/speaker_roles.h"
#include "support/standin_launcher.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;

namespace {

// Feeds hand-made subtitle lines, literal model replies and temporary settings files to free
// functions, then compares what they return or the error text they raise. The tests follow a
// suggestion through its stages: lines become a numbered payload, the reply is cut down to its
// JSON object, and the entries are cleaned and clamped. They share no state and can run in any
// order. The last one alone writes files and changes the environment, through guards that hold for
// one scope.
SubtitleItem item(double start, const std::string& speaker, const std::string& text, const std::string& name = "",
                  bool bgm = false) {
  SubtitleItem s;
  s.startTime = start;
  s.speakerId = speaker;
  s.textOriginal = text;
  s.speakerName = name;
  s.isBgm = bgm;
  return s;
}

}  // namespace

// Positions are given after sorting by start time and before anything is skipped, so the kept
// lines are numbered 1, 4 and 5 rather than 1, 2 and 3. A number therefore still points at the
// line's place in the whole sorted list.
TEST(SpeakerRoles, PayloadSkipsButCountsPositionsAndKeepsTheLastName) {
  const std::vector<SubtitleItem> items = {
      item(3, "S2", "  第三句 ", "张医生"),  // position 4 once sorted
      item(0, "S1", "开场", "顾总"),         // position 1
      item(1, "", "没有说话人"),             // position 2: no speaker, skipped
      item(2, "S1", "   "),                  // position 3: no text, skipped
      item(4, "S1", "再说一句", "顾总2"),    // position 5
      item(5, "S3", "音乐", "", true),       // position 6: background, skipped
  };
  const speakerAnalysisPayload p = buildSpeakerAnalysisPayload(items);
  ASSERT_EQ(p.dialogue.size(), 3u);
  EXPECT_EQ(p.dialogue[0].index, 1);
  EXPECT_EQ(p.dialogue[1].index, 4);
  EXPECT_EQ(p.dialogue[1].text, "第三句");
  EXPECT_EQ(p.dialogue[2].index, 5);
  ASSERT_EQ(p.speakers.size(), 2u);
  EXPECT_EQ(p.speakers[0].speakerId, "S1");
  // Skipped lines do not count as utterances: S1 owns three lines, but the one holding only spaces
  // is left out.
  EXPECT_EQ(p.speakers[0].utteranceCount, 2);
  EXPECT_EQ(p.speakers[0].currentName, "顾总2");
  EXPECT_EQ(nlohmann::json::parse(toJson(p).dump())["dialogue"][0].begin().key(), "index") << "keys in order";
}

TEST(SpeakerRoles, LongDialoguesAreSampledEvenly) {
  std::vector<SubtitleItem> items;
  for (int i = 0; i < 250; ++i) items.push_back(item(i, "S1", "句子" + std::to_string(i)));
  const speakerAnalysisPayload p = buildSpeakerAnalysisPayload(items);
  ASSERT_EQ(p.dialogue.size(), 200u);
  const std::vector<int> first = {1, 2, 3, 4, 6, 7, 8, 9, 11};
  for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(p.dialogue[k].index, first[k]) << k;
  EXPECT_EQ(p.dialogue.back().index, 249);
}

TEST(SpeakerRoles, JSONObjectIsFoundInFencesAndProse) {
  const std::string bare = R"({"speakers":[]})";
  EXPECT_EQ(extractJSONObject(bare), bare);
  EXPECT_EQ(extractJSONObject("```json\n" + bare + "\n```"), bare);
  EXPECT_EQ(extractJSONObject("```JSON\n" + bare + "```"), bare);
  EXPECT_EQ(extractJSONObject("结果如下：" + bare + " 以上"), bare);
  // With no object to cut out, the trimmed text itself comes back instead of an error; turning it
  // down is left to the JSON parsing.
  EXPECT_EQ(extractJSONObject("  没有对象  "), "没有对象");
  EXPECT_EQ(extractJSONObject("} backwards {"), "} backwards {");
}

TEST(SpeakerRoles, TextsAreCutByCodePoints) {
  EXPECT_EQ(truncateText("  短  ", 5), "短");
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so a byte
  // limit of 3 would keep just one. The ellipsis is added on top of the limit, and text of exactly
  // the limit stays as it is.
  EXPECT_EQ(truncateText("一二三四五六", 3), "一二三…");
  EXPECT_EQ(truncateText("abc", 3), "abc");
  const std::vector<std::string> evidence = {"一", " ", "二", "三", "四"};
  // Blank entries are dropped before the count is taken, so the space does not use up one of the
  // three places.
  EXPECT_EQ(trimStringSlice(evidence, 3, 80), (std::vector<std::string>{"一", "二", "三"}));
  EXPECT_EQ(trimStringSlice({std::string(100, 'x')}, 3, 80)[0], std::string(80, 'x') + "…");
}

TEST(SpeakerRoles, ReplyEntriesAreCheckedAndClamped) {
  const std::string reply = R"(```json
{"speakers":[
 {"speaker_id":" S1 ","suggested_name":"","name":" 顾总 ","role":" 老板 ","confidence":1.7,
  "evidence":["一","","二","三","四","五"],"reason":"  因为  ","extra":1},
 {"speaker_id":"S2","suggested_name":"","name":"","confidence":0.5},
 {"speaker_id":"","suggested_name":"无名"},
 {"speaker_id":"S3","suggested_name":"旁白","confidence":-0.2}
]}
```)";
  const auto out = parseSpeakerRoleReply(reply, noLog());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].speakerId, "S1");
  EXPECT_EQ(out[0].name, "顾总");
  EXPECT_EQ(out[0].role, "老板");
  EXPECT_EQ(out[0].confidence, 1);
  EXPECT_EQ(out[0].evidence, (std::vector<std::string>{"一", "二", "三"}));
  EXPECT_EQ(out[0].reason, "因为");
  EXPECT_EQ(out[1].confidence, 0);
  const nlohmann::json j = nlohmann::json::parse(toJson(out[1]).dump());
  EXPECT_FALSE(j.contains("role"));
  EXPECT_FALSE(j.contains("evidence"));
  EXPECT_FALSE(j.contains("reason"));

  // Finding the prefix at position 0 leaves the rest of the message free, since it carries the
  // parser's own detail. A reply that parses but lists no speakers is a valid empty result, not an
  // error.
  EXPECT_EQ(errorOf([] { parseSpeakerRoleReply("不是 JSON", noLog()); }).rfind("DeepSeek 返回内容解析失败: ", 0), 0u);
  EXPECT_TRUE(parseSpeakerRoleReply(R"({"speakers":[]})", noLog()).empty());
}

TEST(SpeakerRoles, KeyFromEnvironmentElseTheFirstUsableSettingsFile) {
  TempDir dir;
  const fs::path exe = dir / "exe";
  const auto candidates = deepSeekConfigCandidates(dir.path(), exe);
  ASSERT_EQ(candidates.size(), 6u);
  EXPECT_EQ(candidates[0], dir / "ai-server" / ".config");
  EXPECT_EQ(candidates[5], exe / ".config");
  // When both folders are the same, two of the six paths coincide with others and are removed,
  // leaving four.
  EXPECT_EQ(deepSeekConfigCandidates(dir.path(), dir.path()).size(), 4u) << "a file named twice is tried once";

  fs::create_directories(dir / "ai-server");
  // This file comes first and parses, yet its deepseek key is masked with asterisks and its other
  // key belongs to another provider, so the search has to go on to the next file.
  writeFile(
      dir / "ai-server" / ".config",
      R"({"translation_llm":[{"provider":"deepseek","api_key":"sk-***abcd"},{"provider":"kimi","api_key":"k"}]})");
  fs::create_directories(dir / "server");
  // The provider matches despite its spaces and capitals, the key is trimmed, both trailing
  // slashes leave the base address, and the empty model name gives way to the default.
  writeFile(
      dir / "server" / ".config",
      R"({"translation_llm":[{"provider":" DeepSeek ","api_key":" sk-file ","api_base":"http://h/v1//","model_name":""}]})");

  std::vector<std::string> logged;
  const LogFunc log = [&](const std::string& m) { logged.push_back(m); };
  {
    ScopedEnv key("DEEPSEEK_API_KEY", "   ");
    const deepSeekConfig cfg = resolveDeepSeekConfig(candidates, log);
    EXPECT_EQ(cfg.apiKey, "sk-file") << "a key of blanks counts as none; the masked entry is passed over";
    EXPECT_EQ(cfg.apiBase, "http://h/v1");
    EXPECT_EQ(cfg.model, kDeepSeekDefaultModel);
  }
  {
    ScopedEnv key("DEEPSEEK_API_KEY", " sk-env ");
    ScopedEnv base("DEEPSEEK_API_BASE", std::nullopt);
    ScopedEnv model("DEEPSEEK_MODEL_NAME", "m1");
    const deepSeekConfig cfg = resolveDeepSeekConfig(candidates, log);
    EXPECT_EQ(cfg.apiKey, "sk-env");
    // A key from the environment keeps the settings files out altogether: the base is the built-in
    // default, not the address in the server file.
    EXPECT_EQ(cfg.apiBase, kDeepSeekDefaultBase);
    EXPECT_EQ(cfg.model, "m1");
  }
  for (const std::string& m : logged) {
    EXPECT_EQ(m.find("sk-file"), std::string::npos) << m;
    EXPECT_EQ(m.find("sk-env"), std::string::npos) << m;
  }
  ScopedEnv none("DEEPSEEK_API_KEY", std::nullopt);
  // A candidate that does not exist is passed over, so the error is the one about the missing key
  // and not one about a file.
  EXPECT_EQ(errorOf([&] { resolveDeepSeekConfig({dir / "missing"}, noLog()); }), kDeepSeekKeyMissing);
}
