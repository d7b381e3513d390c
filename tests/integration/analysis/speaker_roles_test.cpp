// Speaker-role suggestions end to end: App's bound call against a stand-in chat completions API,
// with the key taken from the environment; the key never reaches a log line or an error text.
#include <gtest/gtest.h>

#include "analysis/speaker_roles.h"
#include "dubbing_world.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;

namespace {

const std::string kKey = "sk-standin-secret-7f3a9c";

}  // namespace

// The good replies come first, then each kind of failure, then the empty project; the log is read
// last so that it covers all of these calls.
TEST(SpeakerRoles, SuggestionsFromTheChatAPIAndItsFailures) {
  auto chat = Standin::chat({"--key", kKey});
  DubbingWorld w;
  const std::string id = w.seedProject("Roles");
  // The spaces around the key and the slash ending the base address are deliberate: the request
  // must still be authorized and arrive at the plain path checked below.
  ScopedEnv key("DEEPSEEK_API_KEY", " " + kKey + " ");
  ScopedEnv base("DEEPSEEK_API_BASE", chat->baseURL() + "/v1/");
  // With the variable unset, the request must carry the default model.
  ScopedEnv model("DEEPSEEK_MODEL_NAME", std::nullopt);
  const std::string before = jsonio::encode(toJson(w.project(id)));

  const json want = json::parse(R"([
    {"speakerId":"SPEAKER_00","name":"角色1","role":"配角","confidence":0.9,"evidence":["大家好，欢迎收看。"],"reason":"说话 1 次"},
    {"speakerId":"SPEAKER_01","name":"角色2","role":"配角","confidence":0.9,"evidence":["今天我们聊聊天气。"],"reason":"说话 1 次"}])");
  // However the model wraps its JSON, the suggestions read the same.
  for (const char* mode : {"fenced", "bare", "prose", "reasoning"}) {
    SCOPED_TRACE(mode);
    chat->controlPost("/_standin/chat", {{"mode", mode}});
    json got = w.call("AnalyzeSpeakerRolesWithDeepSeek", {id});
    // Equal counts come in no fixed order.
    std::sort(got.begin(), got.end(), [](const json& a, const json& b) { return a["speakerId"] < b["speakerId"]; });
    EXPECT_EQ(got, want);
  }
  const json sent = chat->lastRequestTo("/v1/chat/completions");
  EXPECT_EQ(sent["headers"]["authorized"], true);
  EXPECT_EQ(sent["body"]["model"], kDeepSeekDefaultModel);
  const std::string user = sent["body"]["messages"][1]["content"];
  // The user message has text ahead of its JSON, so parsing starts at the first brace.
  const json payload = json::parse(user.substr(user.find('{')));
  // Positions count from 1 over all three lines: the background piece is 2 and is left out, so the
  // second spoken line keeps 3.
  EXPECT_EQ(payload["dialogue"].size(), 2u);
  EXPECT_EQ(payload["dialogue"][1]["index"], 3) << "the background piece uses up a position";

  struct Row {
    std::string mode, error;
  };
  for (const Row& r : std::vector<Row>{{"error", "DeepSeek 错误: Insufficient Balance"},
                                       {"empty", "DeepSeek 未返回内容"},
                                       {"http500", "DeepSeek HTTP 500: "},
                                       {"garbage", "DeepSeek 响应解析失败: "},
                                       {"echo-auth", "DeepSeek HTTP 401: "}}) {
    SCOPED_TRACE(r.mode);
    chat->controlPost("/_standin/chat", {{"mode", r.mode}});
    const std::string error = w.refusal("AnalyzeSpeakerRolesWithDeepSeek", {id});
    // Only the start is compared, because some messages go on with details of the reply.
    EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
    EXPECT_EQ(error.find(kKey), std::string::npos) << error;
  }
  chat->controlPost("/_standin/chat",
                    {{"mode", "fenced"}, {"reply", R"({"speakers":[{"speaker_id":"","name":"x"}]})"}});
  // This reply is valid JSON, but its one speaker has a blank id, which gives a different error
  // from an unreadable reply.
  EXPECT_EQ(w.refusal("AnalyzeSpeakerRolesWithDeepSeek", {id}), "DeepSeek 未返回有效的说话人建议");
  // Clears the set reply, so that the 401 below comes from the wrong key.
  chat->controlPost("/_standin/chat", {{"clear", true}});

  {
    // The good key returns at the end of the block, and the same holds for the unset key in the
    // next one.
    ScopedEnv wrong("DEEPSEEK_API_KEY", "sk-wrong-key-1234");
    const std::string error = w.refusal("AnalyzeSpeakerRolesWithDeepSeek", {id});
    EXPECT_EQ(error.rfind("DeepSeek HTTP 401: ", 0), 0u) << error;
  }
  {
    ScopedEnv none("DEEPSEEK_API_KEY", std::nullopt);
    EXPECT_EQ(w.refusal("AnalyzeSpeakerRolesWithDeepSeek", {id}), kDeepSeekKeyMissing);
  }
  Project p = w.project(id);
  EXPECT_EQ(jsonio::encode(toJson(p)), before) << "suggestions change nothing";
  // Done after the comparison, since it changes the record.
  p.subtitles = NullableList<SubtitleItem>(std::vector<SubtitleItem>{});
  w.store().UpdateProject(p);
  EXPECT_EQ(w.refusal("AnalyzeSpeakerRolesWithDeepSeek", {id}), "项目还没有字幕，无法分析说话人");

  const std::string log = w.fixture->appLog();
  // Shows that the log does hold lines of this feature; otherwise the searches for the keys would
  // also pass on an empty log.
  EXPECT_NE(log.find("[SpeakerAI] AnalyzeSpeakerRolesWithDeepSeek start"), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos) << "the key is never logged";
  EXPECT_EQ(log.find("sk-wrong-key-1234"), std::string::npos);
  for (const auto& e : w.fixture->shell.eventsNamed("debug:log")) {
    EXPECT_EQ(e.payload.dump().find("[SpeakerAI]"), std::string::npos) << "these lines stay in the file";
  }
}
