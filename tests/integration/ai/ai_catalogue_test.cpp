// Catalogue and configuration queries of the local AI client against the local AI server stand-in,
// with the masking and readiness rules of the provider settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/local_ai_service.h"
#include "support/local_ai_client_rig.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/json_io.h"

namespace tarvio {
namespace {

using json = nlohmann::json;
using test::errorOf;
using test::ScopedEnv;
using test::Standin;
using test::TempDir;

// One server process serves the whole suite, while the client, its log folder and the collected
// log entries are new for each test. Tests that count requests or store provider settings start a
// server of their own, because those would carry over from one test to the next.
class Catalogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = Standin::localAI().release(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // Prepared replies outlive the test that set them, since the server is shared. Without this a
    // forced failure would reach the next test.
    server->clearCanned();
    env = std::make_unique<ScopedEnv>("SHARED_PROFILE_PATH", server->profilePath().string());
    svc = NewLocalAIServiceWithLogDir(server->baseURL(), logs.path());
    test::keepLocalAILog(*svc, mu, entries);
  }
  // Closes the client while mu and entries still exist. The log callback uses both, and as they
  // are declared after svc they would be destroyed before it.
  void TearDown() override { svc->Close(); }

  // The reply stays in force until it is replaced or cleared. The body is encoded as JSON, so a
  // plain string arrives in quotes, which is why the expected errors read HTTP 500: "boom" with
  // the quotes.
  void canned(const std::string& path, int status, const json& body, const std::string& method = "GET") {
    server->canned(method, path, status, body.dump());
  }

  static Standin* server;
  TempDir logs;
  std::unique_ptr<ScopedEnv> env;
  std::shared_ptr<LocalAIService> svc;
  std::mutex mu;
  std::vector<test::LocalAILogEntry> entries;
};
Standin* Catalogue::server = nullptr;

// Joins code and name into one text, such as "zh=中文", so that one comparison covers the names, the
// order and the number of languages.
std::vector<std::string> codes(const std::vector<Language>& langs) {
  std::vector<std::string> out;
  for (const auto& l : langs) out.push_back(l.Code + "=" + l.Name);
  return out;
}

TEST_F(Catalogue, SupportedLanguageCapabilities) {
  auto clone = svc->GetSupportedLanguageCapabilities("clone");
  // Engines in ascending name order (indextts before voxcpm), mapped to their codes.
  ASSERT_EQ(clone.Models.size(), 2u);
  EXPECT_EQ(clone.Models[0].Model, "qk-v01");
  EXPECT_EQ(codes(clone.Models[0].Languages), (std::vector<std::string>{"zh=中文", "en=英语"}));
  EXPECT_EQ(clone.Models[1].Model, "qk-v03");
  EXPECT_EQ(codes(clone.Models[1].Languages), (std::vector<std::string>{"zh=中文", "ja=日语"}));
  // The union over the engines in order of first appearance: zh and en from the first, then ja
  // from the second, with the repeated zh left out.
  EXPECT_EQ(codes(clone.Languages), (std::vector<std::string>{"zh=中文", "en=英语", "ja=日语"}));
  EXPECT_EQ(clone.Available, (std::vector<std::string>{"qk-v01", "qk-v03"}));
  EXPECT_EQ(server->lastRequestTo("/api/meta/supported-languages")["query"]["model_type"], "clone");

  auto asr = svc->GetSupportedLanguageCapabilities("recognition");
  ASSERT_EQ(asr.Models.size(), 1u);
  EXPECT_EQ(asr.Models[0].Model, "qk-a01");
  EXPECT_EQ(asr.Available, std::vector<std::string>{"qk-a01"});

  const std::string path = "/api/meta/supported-languages";
  // Only availability: no languages and no models, which the interface receives as null.
  canned(path, 200, {{"code", 0}, {"data", {{"available", json::array({"qwen_asr", ""})}}}});
  // The prepared reply shows two more rules: code 0 counts as success just as 200 does, and the
  // empty name in the availability list is dropped.
  auto onlyAvailable = svc->GetSupportedLanguageCapabilities("recognition");
  EXPECT_TRUE(onlyAvailable.Languages.empty());
  EXPECT_TRUE(onlyAvailable.Models.empty());
  EXPECT_EQ(onlyAvailable.Available, std::vector<std::string>{"qk-a01"});
  // Checks the encoded text because the difference between null and an empty array cannot be seen
  // in the C++ vectors, which are empty either way.
  EXPECT_EQ(jsonio::encode(toJson(onlyAvailable)), R"({"languages":null,"models":null,"available":["qk-a01"]})");

  // A capital letter is not "recognition": the clone kind maps the names.
  canned(
      path, 200,
      {{"code", 200},
       {"data",
        {{"qwen_asr", json::array()},
         {"indextts", json::array({json{{"code", "fr"}, {"en_name", "French"}}, json{{"code", ""}, {"zh_name", "空"}},
                                   json{{"code", "zh"}, {"zh_name", "汉语"}}})},
         {"voxcpm", json::array({json{{"code", "zh"}, {"zh_name", "中文"}}})}}}});
  auto edge = svc->GetSupportedLanguageCapabilities("Recognition");
  ASSERT_EQ(edge.Models.size(), 3u);
  EXPECT_EQ(edge.Models[0].Model, "qk-v01");
  // French has no Chinese name, so its code stands in for the name, not the English one. The entry
  // with an empty code is dropped, although it has a name.
  EXPECT_EQ(codes(edge.Models[0].Languages), (std::vector<std::string>{"fr=fr", "zh=汉语"}));
  EXPECT_EQ(edge.Models[1].Model, "qwen_asr");  // no clone engine of that name
  // An engine without languages still keeps its place among the models.
  EXPECT_TRUE(edge.Models[1].Languages.empty());
  EXPECT_EQ(codes(edge.Models[2].Languages), (std::vector<std::string>{"zh=中文"}));
  // zh keeps the name of its first appearance.
  EXPECT_EQ(codes(edge.Languages), (std::vector<std::string>{"fr=fr", "zh=汉语"}));

  canned(path, 200, {{"code", 200}, {"data", {{"available", "x"}}}});
  // rfind with position 0 asks whether the text begins with the prefix. The rest is left open
  // because it comes from the JSON parser.
  EXPECT_EQ(errorOf([&] {
              svc->GetSupportedLanguageCapabilities("clone");
            }).rfind("parse supported language availability: ", 0),
            0u);
  canned(path, 200, {{"code", 200}, {"data", {{"voxcpm", {{"code", 3}}}}}});
  // The message names the engine as the server spelled it, not by its mapped code, and one
  // malformed engine fails the whole query.
  EXPECT_EQ(
      errorOf([&] { svc->GetSupportedLanguageCapabilities("clone"); }).rfind("parse languages for model voxcpm: ", 0),
      0u);
  // HTTP 200 with an error code in the body: the server's message is passed on. The next case has
  // a failing HTTP status, and there the raw body is quoted instead.
  canned(path, 200, {{"code", 503}, {"message", "loading"}, {"data", json::object()}});
  EXPECT_EQ(errorOf([&] { svc->GetSupportedLanguageCapabilities("clone"); }), "API Error: loading");
  canned(path, 500, "boom");
  EXPECT_EQ(errorOf([&] { svc->GetSupportedLanguageCapabilities("clone"); }), "HTTP 500: \"boom\"");

  // Any failure falls back to the built-in clone languages, whatever the model type.
  auto fallback = svc->GetSupportedLanguages("recognition");
  EXPECT_GT(fallback.size(), 20u);
  auto zh = std::find_if(fallback.begin(), fallback.end(), [](const Language& l) { return l.Code == "zh"; });
  ASSERT_NE(zh, fallback.end());
  EXPECT_EQ(zh->Name, "中文");
  EXPECT_EQ(svc->GetLanguages().size(), fallback.size());
}

TEST_F(Catalogue, DubbingModels) {
  auto models = svc->GetModels("en");
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].ID, "qk-v01");
  EXPECT_EQ(models[0].Name, "Tarvio·Orsen");
  EXPECT_EQ(models[1].ID, "qk-v02");
  EXPECT_EQ(models[1].Name, "Tarvio·Velin");  // the branded name wins over the server's
  EXPECT_EQ(models[2].ID, "custom-x");
  EXPECT_EQ(models[2].Name, "自定义 X");
  for (const auto& m : models) EXPECT_EQ(m.Type, "vc");
  EXPECT_EQ(server->lastRequestTo("/api/meta/clone-models")["query"]["tgt_lang"], "en");

  const std::string path = "/api/meta/clone-models";
  // A model may come as a bare string or as an object. "VoxCPM" is matched without regard to case
  // and becomes qk-v03, and an object without a name shows its id.
  canned(path, 200, {{"code", 200}, {"data", json::array({"VoxCPM", json{{"id", "custom-y"}}})}});
  models = svc->GetModels("en");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].ID, "qk-v03");
  EXPECT_EQ(models[1].Name, "custom-y");
  canned(path, 200, {{"code", 500}, {"data", nullptr}});
  EXPECT_EQ(errorOf([&] { svc->GetModels("en"); }), "获取配音模型失败: code=500");
  canned(path, 404, {{"detail", "x"}});
  EXPECT_EQ(errorOf([&] { svc->GetModels("en"); }), "获取配音模型失败: HTTP 404");
  // A number as the id is a format error with a prefix of its own, separate from the two failures
  // above, which share theirs.
  canned(path, 200, {{"code", 200}, {"data", json::array({json{{"id", 5}}})}});
  EXPECT_EQ(errorOf([&] { svc->GetModels("en"); }).rfind("配音模型列表格式错误: ", 0), 0u);

  // Nothing is expected to listen on port 1, so the connection itself fails. That case has the
  // same prefix as a bad HTTP status.
  auto dead = NewLocalAIServiceWithLogDir("http://127.0.0.1:1", logs.path());
  EXPECT_EQ(errorOf([&] { dead->GetModels("en"); }).rfind("获取配音模型失败: ", 0), 0u);
  EXPECT_TRUE(svc->GetSpeakers("anything").empty());
}

TEST_F(Catalogue, ProgressAndReadiness) {
  auto idle = svc->GetProgress("separation");
  EXPECT_EQ(idle.Status, "idle");
  EXPECT_EQ(server->lastRequestTo("/api/progress")["query"]["step_type"], "separation");
  EXPECT_TRUE(svc->CheckReady());

  // The code 500 is not examined, and with data null the fields beside it are used.
  canned("/api/progress", 200,
         {{"code", 500}, {"progress", 40}, {"status", "processing"}, {"message", "m"}, {"data", nullptr}});
  auto top = svc->GetProgress("clone");
  EXPECT_EQ(top.Progress, 40);
  EXPECT_EQ(top.Status, "processing");
  EXPECT_EQ(top.Message, "m");
  canned("/api/progress", 200,
         {{"progress", 40},
          {"status", "processing"},
          {"message", "m"},
          {"data", {{"progress", 70}, {"status", ""}, {"message", ""}}}});
  // As soon as data is an object its fields win, even when empty: progress goes from 40 to 70,
  // while status and message become empty and do not fall back to "processing" and "m".
  auto inner = svc->GetProgress("clone");
  EXPECT_EQ(inner.Progress, 70);
  EXPECT_EQ(inner.Status, "");
  EXPECT_EQ(inner.Message, "");

  // A failing poll writes one summary line, the first success after it one recovery line.
  entries.clear();
  canned("/api/progress", 502, "bad gateway");
  EXPECT_EQ(errorOf([&] { svc->GetProgress("clone"); }), "HTTP 502: \"bad gateway\"");
  EXPECT_THROW(svc->GetProgress("clone"), Error);
  server->clearCanned();
  svc->GetProgress("clone");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "ERROR");
  EXPECT_NE(entries[0].message.find("/api/progress?step_type=clone"), std::string::npos);
  EXPECT_EQ(entries[1].level, "INFO");

  canned("/api/ready", 503, json::object());
  // Two kinds of not being ready: a failing HTTP status throws, and here the message leaves out
  // the body, while a server that answers that it is not ready makes CheckReady return false, as
  // checked below.
  EXPECT_EQ(errorOf([&] { svc->CheckReady(); }), "HTTP 503");
  auto notReady = Standin::localAI({"--not-ready"});
  ScopedEnv key("SHARED_PROFILE_PATH", notReady->profilePath().string());
  auto other = NewLocalAIServiceWithLogDir(notReady->baseURL(), logs.path());
  EXPECT_FALSE(other->CheckReady());
}

TEST_F(Catalogue, PassThroughQueries) {
  auto tm = svc->GetTranslationModels("zh", "en");
  ASSERT_EQ(tm.size(), 2u);
  EXPECT_EQ(tm[0]["provider"], "deepseek");
  EXPECT_EQ(server->lastRequestTo("/api/meta/translation-models")["query"],
            json({{"src_lang", "zh"}, {"tgt_lang", "en"}}));
  EXPECT_EQ(svc->GetCloneLanguages().size(), 2u);
  EXPECT_EQ(svc->GetCloneModelsByLang()["en"].size(), 2u);
  EXPECT_EQ(svc->GetASRModels().at(0)["id"], "qwen_asr");

  EXPECT_EQ(svc->GetCloneModelStatus("IndexTTS", "")["model_name"], "qk-v01");
  // An empty target language is left out of the query rather than sent as an empty value.
  EXPECT_FALSE(server->lastRequestTo("/api/meta/clone-model-status")["query"].contains("tgt_lang"));
  EXPECT_EQ(svc->GetCloneModelStatus("qk-v02", "ja")["tgt_lang"], "ja");

  auto diar = svc->GetDiarizationLangs("zh");
  ASSERT_EQ(diar.size(), 3u);
  EXPECT_EQ(diar[2], json({{"code", "ja"}}));
  EXPECT_EQ(svc->GetLanguageDesc("yue")["code"], "yue");
  EXPECT_EQ(svc->GetConfigDemo()["translation_llm"]["provider"], "deepseek");
  EXPECT_EQ(svc->GetServerRuntimeVersion()["version"], "9.9.9-standin");

  auto tones = svc->GetToneList();
  ASSERT_EQ(tones.size(), 1u);
  ASSERT_EQ(tones[0].Voices.size(), 2u);
  EXPECT_EQ(tones[0].Voices[0].Path, "tone/中年-男声/中年男叫卖试听.wav");
  // Searches the encoded list for an empty id, which covers the voices not examined one by one.
  EXPECT_EQ(jsonio::encode(toJson(tones)).find("\"id\":\"\""), std::string::npos);

  // The readers: HTTP status, and data of the wrong shape.
  canned("/api/meta/asr-models", 500, "down");
  EXPECT_EQ(errorOf([&] { svc->GetASRModels(); }), "HTTP 500: \"down\"");
  canned("/api/meta/asr-models", 200, {{"code", 500}, {"data", json::array({1})}});
  // Just the presence of an error is checked: the reply has both an error code and a number where
  // a model should be, and the test does not settle which of them is reported.
  EXPECT_FALSE(errorOf([&] { svc->GetASRModels(); }).empty());
  canned("/api/meta/language-desc", 200, {{"code", 404}, {"data", {{"code", "x"}}}});
  EXPECT_EQ(svc->GetLanguageDesc("x")["code"], "x");  // the code is not examined
  // Diarisation languages decode whatever the HTTP status.
  canned("/api/meta/diarization-langs", 404, {{"code", 404}, {"data", json::array({"en"})}});
  // Both the HTTP status and the code say 404, yet the list is returned. This reader differs from
  // the one for recognition models above, which refuses a bad status.
  EXPECT_EQ(svc->GetDiarizationLangs("xx"), std::vector<json>{"en"});

  // Request and response entries, the body embedded as JSON.
  bool sawResponse = false;
  // The body must be logged as nested JSON: the indexing below would not work on a body stored as
  // one long string. The flag makes the test fail if no such entry was written at all.
  for (const auto& e : entries) {
    if (e.level == "RESPONSE" && e.data["endpoint"] == "/api/meta/tone-list") {
      sawResponse = true;
      EXPECT_EQ(e.data["body"]["data"][0]["category"], "中年-男声");
    }
  }
  EXPECT_TRUE(sawResponse);
}

TEST_F(Catalogue, Providers) {
  // The server's own engine appears under its mapped code, while an outside provider keeps its
  // name.
  auto sr = svc->GetProviders("speaker-recognition");
  ASSERT_EQ(sr.size(), 2u);
  EXPECT_EQ(sr[0].ID, "qk-a01");
  EXPECT_EQ(sr[1].ID, "volcano");
  auto tr = svc->GetProviders("translation");
  EXPECT_EQ(tr[0].ID, "local");
  EXPECT_EQ(tr[0].DescriptionZh, "本地离线翻译模型");
  // The encoded text shows that a missing description leaves its key out, where the local provider
  // above has one.
  EXPECT_EQ(jsonio::encode(toJson(tr[1])), R"({"id":"deepseek","name_zh":"DeepSeek","name_en":"DeepSeek"})");

  EXPECT_EQ(svc->GetSpeakerRecognitionProvidersByLanguage("zh").at(0).ID, "qk-a01");
  // A language that no provider supports gives an empty list, not an error. The next case shows
  // that a failing code is still reported.
  EXPECT_TRUE(svc->GetSpeakerRecognitionProvidersByLanguage("xx").empty());
  canned("/api/config/providers/speaker-recognition/by-language", 200, {{"code", 500}, {"message", "挂了"}});
  EXPECT_EQ(errorOf([&] { svc->GetSpeakerRecognitionProvidersByLanguage("zh"); }), "查询失败 (code=500): 挂了");
  canned("/api/config/providers/voice-clone", 404, json::object());
  EXPECT_EQ(errorOf([&] { svc->GetProviders("voice-clone"); }), "HTTP 404: {}");
}

TEST(ProviderKeys, Masking) {
  // Four characters or fewer become "****", so a short key is not shown in full; longer ones keep
  // their last four after "***". Characters are counted, not bytes: the four-character Chinese key
  // takes twelve bytes in UTF-8 and is still hidden completely, and the six-character one keeps
  // four whole characters.
  struct Case {
    std::string key, masked;
  } cases[] = {{"", ""},
               {"a", "****"},
               {"abcd", "****"},
               {"abcde", "***bcde"},
               {"sk-0123456789", "***6789"},
               {"密钥很长的值", "***很长的值"},
               {"密钥四字", "****"}};
  for (const auto& c : cases) EXPECT_EQ(maskProviderKey(c.key), c.masked) << c.key;

  // No settings in, no settings out: the absent value is not turned into an empty body.
  EXPECT_FALSE(MaskProviderConfigForUI(std::nullopt));
  AIServiceConfigGetBody body;
  body.SpeakerRecognition.push_back({.Provider = "volcano",
                                     .ModelName = "m",
                                     .ID = "id-1",
                                     .APIKey = "api-key-1",
                                     .AppID = "app",
                                     .AccessKey = "access-key",
                                     .SecretKey = "sk"});
  body.TranslationLLM.push_back({.Provider = "deepseek",
                                 .ID = "i",
                                 .EndpointID = "e",
                                 .APIKey = "sk-abcdef",
                                 .APIBase = "https://x",
                                 .ModelName = "chat"});
  body.VoiceClone.push_back({.Provider = "eleven", .APIKey = "vk-12345", .APIBase = "https://v"});
  auto masked = MaskProviderConfigForUI(body);
  ASSERT_TRUE(masked);
  // The three credentials of one entry are masked separately: "api-key-1" keeps "ey-1",
  // "access-key" keeps "-key", and the two-letter one is hidden whole. Ids, addresses and model
  // names pass unchanged, because the interface needs them.
  EXPECT_EQ(masked->SpeakerRecognition[0].APIKey, "***ey-1");
  EXPECT_EQ(masked->SpeakerRecognition[0].AccessKey, "***-key");
  EXPECT_EQ(masked->SpeakerRecognition[0].SecretKey, "****");
  EXPECT_EQ(masked->SpeakerRecognition[0].ID, "id-1");
  EXPECT_EQ(masked->TranslationLLM[0].APIKey, "***cdef");
  EXPECT_EQ(masked->TranslationLLM[0].APIBase, "https://x");
  EXPECT_EQ(masked->VoiceClone[0].APIKey, "***2345");
  EXPECT_EQ(body.TranslationLLM[0].APIKey, "sk-abcdef");  // the input is not changed
}

TEST(ProviderKeys, TranslationConfigReady) {
  // The columns follow the argument order of the call below. The provider name is trimmed and
  // lowered, and a key of blanks counts as missing. What else is needed depends on the provider:
  // tencent fails without a model, doubao passes with an endpoint, volcano fails with a blank id,
  // and openai is refused even with the other columns filled.
  struct Case {
    std::string provider, id, app, endpoint, key, base, model;
    bool ready;
  } cases[] = {
      {" DeepSeek ", "", "", "", "sk", "", "", true},
      {"deepseek", "", "", "", "  ", "", "", false},
      {"", "", "", "", "sk", "", "", false},
      {"tencent", "", "", "", "sk", "https://t", "", false},
      {"tencent", "", "", "", "sk", "https://t", "hunyuan", true},
      {"doubao", "", "", "ep-1", "sk", "", "", true},
      {"volcano", " ", "", "", "sk", "", "", false},
      {"kimi", "", "", "", "sk", "", "", true},
      {"openai", "x", "x", "x", "sk", "x", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TranslationConfigReady(c.provider, c.id, c.app, c.endpoint, c.key, c.base, c.model), c.ready)
        << c.provider;
  }
}

TEST_F(Catalogue, ValidationStoresOnlyValidSettings) {
  server->clearCanned();
  // A server of its own, so the stored settings start empty and the request counts below start
  // from zero.
  auto fresh = Standin::localAI();
  ScopedEnv e("SHARED_PROFILE_PATH", fresh->profilePath().string());
  auto client = NewLocalAIServiceWithLogDir(fresh->baseURL(), logs.path());

  AIServiceConfig config;
  config.SpeakerRecognition =
      SpeakerRecognitionConfig{.Provider = "qwen_asr", .AppID = "app-7", .AccessKey = "ak-secret"};
  // The refused entry stands between two others, to show what happens before and after it: the
  // entries are sent in the order speaker recognition, translation, voice clone, and the first
  // refusal ends the run.
  config.TranslationLLM = TranslationLLMConfig{.Provider = "deepseek", .APIKey = "bad-key"};
  config.VoiceClone = VoiceCloneProviderConfig{.Provider = "elevenlabs", .APIKey = "vk-1"};
  EXPECT_EQ(errorOf([&] { client->SetAIServiceConfig(config); }), "[translation_llm/deepseek] 校验失败: 密钥无效");
  auto sent = fresh->requestsTo("/api/config/validate");
  ASSERT_EQ(sent.size(), 2u);  // the voice-clone entry was never sent
  // Two values are sent twice: with no id given the application id fills "id", and with no API key
  // the access key fills "api_key".
  EXPECT_EQ(sent[0]["body"],
            json({{"category", "speaker_recognition"},
                  {"provider", "qwen_asr"},
                  {"config",
                   {{"id", "app-7"}, {"app_id", "app-7"}, {"access_key", "ak-secret"}, {"api_key", "ak-secret"}}}}));
  EXPECT_EQ(sent[0]["headers"]["X-Local-GPU-Workflow"], "");

  // Nothing is rolled back. The speaker entry was accepted and stored before the translation entry
  // failed, so an error from SetAIServiceConfig does not mean that the settings are unchanged.
  auto stored = client->GetAIServiceConfigList();
  ASSERT_EQ(stored.SpeakerRecognition.size(), 1u);
  EXPECT_EQ(stored.SpeakerRecognition[0].AccessKey, "ak-secret");
  EXPECT_TRUE(stored.TranslationLLM.empty());
  EXPECT_TRUE(stored.VoiceClone.empty());

  // Provider mapping of the translation entries, and an entry without provider sends nothing.
  AIServiceConfig second;
  second.SpeakerRecognition = SpeakerRecognitionConfig{.Provider = ""};
  second.TranslationLLM =
      TranslationLLMConfig{.Provider = "doubao", .EndpointID = "ep-9", .APIKey = "sk-d", .ModelName = " "};
  client->SetAIServiceConfig(second);
  sent = fresh->requestsTo("/api/config/validate");
  // Two requests from before and one new one: the speaker entry with an empty provider was skipped
  // without an error.
  ASSERT_EQ(sent.size(), 3u);
  // The model name was a blank, so the endpoint id takes its place as model_name and is not sent
  // under a key of its own.
  EXPECT_EQ(sent[2]["body"]["config"], json({{"api_key", "sk-d"}, {"model_name", "ep-9"}}));

  // A refusal comes back as a value here, with the server's message, while SetAIServiceConfig
  // turns the same refusal into an exception. Callers have to look at Valid.
  auto single = client->ValidateProviderConfig("voice_clone", "elevenlabs", {{"api_key", "bad"}});
  EXPECT_FALSE(single.Valid);
  EXPECT_EQ(single.Message, "密钥无效");
  auto unknown = client->ValidateProviderConfig("nope", "x", {{"api_key", "k"}});
  EXPECT_FALSE(unknown.Valid);  // the code is not checked here: the refusal arrives as valid false
  // Neither of the two refused checks has left an entry behind.
  EXPECT_TRUE(client->GetAIServiceConfigList().VoiceClone.empty());

  auto first = client->GetAIServiceConfig();
  ASSERT_TRUE(first.TranslationLLM);
  EXPECT_EQ(first.TranslationLLM->Provider, "doubao");
  EXPECT_FALSE(first.VoiceClone);
}

TEST_F(Catalogue, MaskedKeyIsNeverStored) {
  auto fresh = Standin::localAI();
  ScopedEnv e("SHARED_PROFILE_PATH", fresh->profilePath().string());
  auto client = NewLocalAIServiceWithLogDir(fresh->baseURL(), logs.path());
  // Collects message and data of the log lines as text, so that a key hidden deep inside the data
  // would be found as well.
  std::vector<std::string> logged;
  client->SetLogCallback(
      [&](const std::string&, const std::string& m, const json& d) { logged.push_back(m + d.dump()); });

  AIServiceConfig config;
  config.TranslationLLM =
      TranslationLLMConfig{.Provider = "deepseek", .APIKey = "sk-real-secret-1234", .ModelName = "chat"};
  client->SetAIServiceConfig(config);

  // The interface sees the key masked and sends the unchanged field back with a new model.
  auto shown = MaskProviderConfigForUI(client->GetAIServiceConfigList());
  ASSERT_EQ(shown->TranslationLLM.size(), 1u);
  EXPECT_EQ(shown->TranslationLLM[0].APIKey, "***1234");
  // Repeats what the settings form does: the masked text goes back in the key field while another
  // field changes. Stored as it stands, "***1234" would replace the real key.
  config.TranslationLLM->APIKey = shown->TranslationLLM[0].APIKey;
  config.TranslationLLM->ModelName = "reasoner";
  client->SetAIServiceConfig(config);

  auto stored = client->GetAIServiceConfigList();
  ASSERT_EQ(stored.TranslationLLM.size(), 1u);
  EXPECT_EQ(stored.TranslationLLM[0].APIKey, "sk-real-secret-1234");
  EXPECT_EQ(stored.TranslationLLM[0].ModelName, "reasoner");
  // The key is put back by the client before sending, so the server validates with the real one
  // and needs no knowledge of masks.
  EXPECT_EQ(fresh->lastRequestTo("/api/config/validate")["body"]["config"]["api_key"], "sk-real-secret-1234");

  // "****" for a short stored key, through ValidateProviderConfig as well.
  client->ValidateProviderConfig("voice_clone", "elevenlabs", {{"api_key", "vk1"}, {"api_base", "https://v"}});
  // "****" does not tell which key it stands for, yet it matches the mask of the stored
  // three-letter key. The address changes in its path alone, which does not prevent the
  // restoration.
  client->ValidateProviderConfig("voice_clone", "elevenlabs", {{"api_key", "****"}, {"api_base", "https://v/x"}});
  EXPECT_EQ(client->GetAIServiceConfigList().VoiceClone.at(0).APIKey, "vk1");

  // Without a stored key to restore, the server keeps what it receives: the stand-in stores a
  // masked text as it is, which is exactly what the restoration prevents above.
  client->ValidateProviderConfig("voice_clone", "other-tts", {{"api_key", "***zzzz"}});
  // Index 1, because the elevenlabs entry stored above holds the first place.
  EXPECT_EQ(client->GetAIServiceConfigList().VoiceClone.at(1).APIKey, "***zzzz");

  // The settings are read for the restoration, but keys never reach the log.
  for (const auto& line : logged) EXPECT_EQ(line.find("sk-real-secret"), std::string::npos) << line;
}

// A masked key is put back only for the scheme, host and port it was stored with: sent anywhere
// else, the real key would leave with the next request. A changed address needs the key again.
TEST_F(Catalogue, MaskedKeyStaysWithItsAddress) {
  auto fresh = Standin::localAI();
  ScopedEnv e("SHARED_PROFILE_PATH", fresh->profilePath().string());
  auto client = NewLocalAIServiceWithLogDir(fresh->baseURL(), logs.path());
  const std::string key = "sk-real-secret-1234";
  const std::string base = "https://api.example.com/v1";
  ASSERT_TRUE(
      client->ValidateProviderConfig("translation_llm", "openai", {{"api_key", key}, {"api_base", base}}).Valid);
  // The exact text expected when the address no longer matches. It asks for the key again and does
  // not repeat the masked value.
  const std::string retype = "服务地址已更改，请重新输入 API 密钥";
  // The accepted variants differ in path, letter case or the explicit port 443, which is the
  // default for https. The refused ones differ in host, scheme or port. In the one with "@" the
  // host is what follows the sign, and a longer host that merely begins with the stored one is a
  // different host. An empty, missing or unreadable address is refused too.
  struct Case {
    json apiBase;  // null: no api_base in the settings
    bool restored;
  } cases[] = {
      {base, true},
      {"https://api.example.com/v2/", true},
      {"HTTPS://API.Example.com:443/v1", true},
      {"https://evil.example/v1", false},
      {"https://api.example.com.evil.example/v1", false},
      {"http://api.example.com/v1", false},
      {"https://api.example.com:8443/v1", false},
      {"https://user@evil.example/v1", false},
      {"", false},
      {nullptr, false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apiBase.dump());
    json settings = {{"api_key", "***1234"}, {"model_name", "m"}};
    if (!c.apiBase.is_null()) settings["api_base"] = c.apiBase;
    // Counted before the attempt, so a refusal can be shown to happen in the client, with no
    // request sent.
    const size_t before = fresh->requestsTo("/api/config/validate").size();
    const std::string err = errorOf([&] { client->ValidateProviderConfig("translation_llm", "openai", settings); });
    EXPECT_EQ(err, c.restored ? "" : retype);
    const auto sent = fresh->requestsTo("/api/config/validate");
    if (c.restored) {
      EXPECT_EQ(sent.back()["body"]["config"]["api_key"], key);
    } else {
      EXPECT_EQ(sent.size(), before);  // the server never saw the key with the new address
    }
    const auto stored = client->GetAIServiceConfigList().TranslationLLM.at(0);
    EXPECT_EQ(stored.APIKey, key);
    EXPECT_EQ(json(stored.APIBase), c.restored ? c.apiBase : sent.back()["body"]["config"]["api_base"]);
  }
  // Through the settings form as well; a key typed with the new address is taken as it is.
  AIServiceConfig config;
  config.TranslationLLM =
      TranslationLLMConfig{.Provider = "openai", .APIKey = "***1234", .APIBase = "https://evil.example"};
  // The text is searched for instead of compared whole, as SetAIServiceConfig can put the category
  // and provider in front of a refusal.
  EXPECT_NE(errorOf([&] { client->SetAIServiceConfig(config); }).find(retype), std::string::npos);
  // A newly typed key is not in the masked form, so nothing is restored and the new address is
  // accepted with it.
  config.TranslationLLM->APIKey = "sk-typed-for-the-new-host";
  client->SetAIServiceConfig(config);
  EXPECT_EQ(client->GetAIServiceConfigList().TranslationLLM.at(0).APIBase, "https://evil.example");
  EXPECT_EQ(client->GetAIServiceConfigList().TranslationLLM.at(0).APIKey, "sk-typed-for-the-new-host");
}

TEST_F(Catalogue, ConfigurationReadRules) {
  // A null where the settings should be means that nothing is configured. It gives empty lists
  // and, in the single form, absent entries that are left out of the encoded text.
  canned("/api/config/get", 200, {{"code", 200}, {"message", "ok"}, {"data", nullptr}});
  auto body = svc->GetAIServiceConfigList();
  EXPECT_TRUE(body.SpeakerRecognition.empty() && body.TranslationLLM.empty() && body.VoiceClone.empty());
  auto config = svc->GetAIServiceConfig();
  EXPECT_FALSE(config.SpeakerRecognition || config.TranslationLLM || config.VoiceClone);
  EXPECT_EQ(jsonio::encode(toJson(config)), "{}");

  // A failing code is an error even though data is missing as well; without that check it would
  // look like an empty configuration.
  canned("/api/config/get", 200, {{"code", 401}, {"message", "denied"}});
  EXPECT_EQ(errorOf([&] { svc->GetAIServiceConfig(); }), "API Error: denied");
  canned("/api/config/get", 500, "x");
  EXPECT_EQ(errorOf([&] { svc->GetAIServiceConfigList(); }), "HTTP 500: \"x\"");
  bool sawBytes = false;
  // This reply carries the provider keys in clear, so its log entry may hold the size and not the
  // body, unlike the tone list, whose body is logged in full. The flag guards against a loop that
  // finds no matching entry.
  for (const auto& e : entries) {
    if (e.level == "RESPONSE" && e.data["endpoint"] == "/api/config/get") {
      sawBytes = true;
      EXPECT_FALSE(e.data.contains("body"));
      EXPECT_TRUE(e.data.contains("bytes"));
    }
  }
  EXPECT_TRUE(sawBytes);
}

}  // namespace
}  // namespace tarvio
