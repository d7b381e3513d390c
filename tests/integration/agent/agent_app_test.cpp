// The agent bindings and the LLM proxy as the application starts and binds them, with the local AI
// stand-in holding the translation settings and the chat stand-in as the provider.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "support/local_app_fixture.h"
#include "support/raw_http.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using json = nlohmann::json;

namespace {
constexpr const char* kKey = "sk-app-proxy-key-9876";

// Starts the local AI stand-in on aiPort with `chat` as its translation provider under kKey.
bool launchWithProvider(LocalAppFixture& f, int aiPort, const Standin& chat) {
  const json settings = {{"translation_llm",
                          {{{"provider", "openai"},
                            {"api_key", kKey},
                            {"api_base", chat.baseURL() + "/v1"},
                            {"model_name", "standin-model"}}}}};
  writeFile(f.dir / "llm.json", settings.dump());
  f.installAIServer(aiPort, {"--config", (f.dir / "llm.json").string()});
  return f.app->LaunchAIServer();
}
}  // namespace

TEST(AgentApp, ProxyCarriesTheSettingsKeyAndSkillsAreBound) {
  auto chat = Standin::chat({"--key", kKey});
  const int aiPort = freeLoopbackPort();
  LocalAppFixture f(aiPort, freeLoopbackPort());
  ASSERT_TRUE(launchWithProvider(f, aiPort, *chat));

  Bindings& b = f.app->bindings();
  EXPECT_EQ(b.call("GetAgentProxyPort", json::array()), 0);
  EXPECT_EQ(b.call("GetAgentProxyToken", json::array()), "");
  f.app->startAgentProxyServer();
  const int port = b.call("GetAgentProxyPort", json::array()).get<int>();
  const std::string token = b.call("GetAgentProxyToken", json::array()).get<std::string>();
  ASSERT_GT(port, 0);
  ASSERT_EQ(token.size(), 64u);

  const std::string body = R"({"model":"standin-model","messages":[{"role":"user","content":"hi"}],"stream":true})";
  const std::string request =
      "POST /agent/llm/chat/completions HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const RawResponse r = parseRawResponse(rawExchange(port, request, 30000));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos);
  EXPECT_EQ(r.body.find(kKey), std::string::npos);
  EXPECT_EQ(chat->lastRequestTo("/v1/chat/completions")["allHeaders"]["Authorization"], std::string("Bearer ") + kKey);
  // The key is in no log of ours.
  EXPECT_EQ(f.appLog().find(kKey), std::string::npos);

  // The store lives in agent_skills under the working directory.
  const json saved = b.call("SaveAgentSkill", json::array({{{"id", "helper"},
                                                            {"name", "助手"},
                                                            {"description", "说明"},
                                                            {"content", "步骤"},
                                                            {"enabled", true},
                                                            {"updatedAt", 1}}}));
  EXPECT_NE(saved["updatedAt"], 1);
  EXPECT_TRUE(std::filesystem::exists(f.dir / "agent_skills" / "helper" / "SKILL.md"));
  EXPECT_EQ(b.call("ListEnabledAgentSkills", json::array()).size(), 1u);
  EXPECT_EQ(b.call("ReadEnabledAgentSkill", json::array({"helper"}))["content"], "步骤");
  EXPECT_EQ(b.call("ListEnabledAgentSkillResources", json::array({"helper"})), json::array());
  EXPECT_THROW(b.call("ReadEnabledAgentSkillResource", json::array({"helper", "../x"})), std::exception);
  b.call("DeleteAgentSkill", json::array({"helper"}));
  EXPECT_EQ(b.call("ListAgentSkills", json::array()), json::array());
}

// The settings page shows the key masked. Sending that masked key back with another provider
// address must not move the real key there: the proxy keeps calling the address the key was typed
// for, and the other host hears nothing until the user types a key for it.
TEST(AgentApp, MaskedKeyNeverReachesAnotherHost) {
  auto chat = Standin::chat({"--key", kKey});
  auto other = Standin::chat({"--key", kKey});
  const int aiPort = freeLoopbackPort();
  LocalAppFixture f(aiPort, freeLoopbackPort());
  ASSERT_TRUE(launchWithProvider(f, aiPort, *chat));
  f.app->startAgentProxyServer();
  Bindings& b = f.app->bindings();
  const int port = b.call("GetAgentProxyPort", json::array()).get<int>();
  const std::string token = b.call("GetAgentProxyToken", json::array()).get<std::string>();

  const json shown = b.call("GetAIServiceConfigList", json::array());
  const std::string masked = shown["translation_llm"][0]["api_key"];
  ASSERT_NE(masked, kKey);
  const json moved = {{"api_key", masked}, {"api_base", other->baseURL() + "/v1"}, {"model_name", "standin-model"}};
  EXPECT_EQ(errorOf([&] {
              b.call("ValidateProviderConfig", json::array({"translation_llm", "openai", moved}));
            }),
            "服务地址已更改，请重新输入 API 密钥");

  const std::string body = R"({"model":"standin-model","messages":[{"role":"user","content":"hi"}],"stream":true})";
  auto ask = [&] {
    return parseRawResponse(rawExchange(
        port,
        "POST /agent/llm/chat/completions HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
            "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        30000));
  };
  EXPECT_EQ(ask().status, 200);
  EXPECT_EQ(chat->requestsTo("/v1/chat/completions").size(), 1u);
  EXPECT_TRUE(other->requests().empty());

  // Typed again for the new address, the key goes there.
  json typed = moved;
  typed["api_key"] = kKey;
  b.call("ValidateProviderConfig", json::array({"translation_llm", "openai", typed}));
  EXPECT_EQ(ask().status, 200);
  EXPECT_EQ(other->requestsTo("/v1/chat/completions").size(), 1u);
  EXPECT_EQ(chat->requestsTo("/v1/chat/completions").size(), 1u);
}
