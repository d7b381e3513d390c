// The generation LLM against the local AI server stand-in over loopback: the relay request and its
// failures, the provider choice of App, and a project whose script, storyboard and scene sources
// are requested, validated and stored.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/local_ai_service.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "generation/generation_llm.h"
#include "generation/generation_manim_validation.h"
#include "generation/generation_project_manager.h"
#include "generation/generation_renderer_selection.h"
#include "generation/generation_source_errors.h"
#include "generation/local_generation_llm.h"
#include "models/generation_project.h"
#include "platform/file_checks.h"
#include "support/local_ai_client_rig.h"
#include "support/local_app_fixture.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::errorOf;
using test::ScopedEnv;
using test::Standin;
using test::TempDir;

// Provider settings the stand-in starts with: three ready translation LLMs.
fs::path providerSettings(const TempDir& dir) {
  // The order and the gaps matter to the provider tests. Kimi stands first, so it is the choice
  // when the default provider has no entry, and kimi and qwen carry no model_name, so the model
  // names the tests expect for them do not come from this file.
  json settings = {{"translation_llm",
                    {{{"provider", "kimi"}, {"api_key", "sk-kimi"}},
                     {{"provider", "deepseek"}, {"api_key", "sk-ds"}, {"model_name", "deepseek-chat"}},
                     {{"provider", "qwen"}, {"api_key", "sk-qwen"}}}}};
  test::writeFile(dir / "settings.json", settings.dump());
  return dir / "settings.json";
}

// Sets the stand-in's LLM knobs (unsigned control request).
void llmKnobs(const Standin& server, const json& knobs) {
  HttpClient http;
  auto r = http.postJSON(server.baseURL() + "/_standin/llm", knobs.dump());
  // A fatal assertion in a helper returns only from the helper. A refused control request marks
  // the test as failed, but the calling test runs on with the old knobs.
  ASSERT_EQ(r.status, 200) << r.body;
}

using LogEntry = test::LocalAILogEntry;

// The folder of the provider settings, made before the stand-in that reads them.
struct SettingsDir {
  TempDir seed;
};

// The stand-in with provider settings and a client signing with its key.
struct Rig : SettingsDir, test::LocalAIClientRig {
  // Bases are built in the order they are listed, so seed exists when the arguments of
  // LocalAIClientRig write the settings into it. As a plain member of Rig it would be built after
  // both bases, too late for that call.
  Rig() : LocalAIClientRig({"--config", providerSettings(seed).string()}, "/") {}

  // Builds the object that writes prompts and parses replies on top of the relay call. The lambda
  // keeps its own copies of the client pointer and the provider name, so it holds no reference to
  // the rig's members.
  std::shared_ptr<GenerationLLM> llm(const std::string& provider) {
    auto client = svc;
    return std::make_shared<OpenAICompatibleGenerationLLM>(
        [client, provider](const Context& ctx, const std::string& s, const std::string& u, bool j) {
          return ChatGeneration(*client, ctx, provider, s, u, j);
        });
  }
  // One plain-text request with fixed prompts, for the tests that care only about how the call
  // ends. The context is a parameter so that a test can cancel it.
  std::string chat(const Context& ctx = Context()) {
    return ChatGeneration(*svc, ctx, "deepseek", "system", "user prompt", false);
  }
};

TEST(GenerationRelay, RequestShapeAndLogEntries) {
  Rig rig;
  llmKnobs(*rig.server, {{"queue", {{{"response", "  answer \n"}}}}});
  // The expected value keeps the blanks and the line break around the answer, so the relay has to
  // hand the text back untrimmed.
  EXPECT_EQ(ChatGeneration(*rig.svc, Context(), "deepseek", "系统提示", "用户提示 <b>", true), "  answer \n");

  const json req = rig.server->lastRequestTo("/api/digital_human/llm");
  EXPECT_EQ(req["headers"]["Content-Type"], "application/json");
  EXPECT_TRUE(req["headers"].contains("X-Sign"));
  // The whole body is compared, so an added, missing or renamed field fails the test, as does a
  // change to the markup characters in the prompt.
  EXPECT_EQ(req["body"], json({{"model", "deepseek"},
                               {"system_prompt", "系统提示"},
                               {"prompt", "用户提示 <b>"},
                               {"json_mode", true},
                               {"translation_source", "user_config"}}));
  EXPECT_EQ(req["status"], 200);

  // The log entries are read under the rig's mutex, which stays held until the end of the test.
  std::lock_guard lock(rig.mu);
  std::vector<LogEntry> mine;
  for (const auto& e : rig.entries) {
    // Entries with other messages are skipped, so the count below covers just the request and
    // response pair of the one relay call.
    if (e.message.rfind("AI 视频生成 LLM", 0) == 0) mine.push_back(e);
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].level, "REQUEST");
  // prompt_chars counts the UTF-8 bytes of the user prompt alone: four Chinese characters of three
  // bytes each, one space and the three bytes of <b> give 12 + 1 + 3 = 16. The system prompt is
  // left out of the count, and neither prompt's text appears in the entry.
  EXPECT_EQ(mine[0].data,
            json({{"endpoint", "/api/digital_human/llm"}, {"provider", "deepseek"}, {"prompt_chars", 16}}));
  EXPECT_EQ(mine[1].level, "RESPONSE");
  EXPECT_EQ(mine[1].message, "AI 视频生成 LLM 完成");
  // Two results are logged side by side: status is the HTTP status and code is the field inside
  // the JSON body. They can differ, as a failure may arrive in a body whose code is not 200.
  EXPECT_EQ(mine[1].data, json({{"endpoint", "/api/digital_human/llm"}, {"status", 200}, {"code", 200}}));
}

TEST(GenerationRelay, FailuresReachTheCallerInTheirWords) {
  Rig rig;
  llmKnobs(*rig.server, {{"mode", "code500"}});
  EXPECT_EQ(errorOf([&] { rig.chat(); }), "大模型调用失败: 上游大模型服务商返回错误：余额不足");
  llmKnobs(*rig.server, {{"mode", "blank"}});
  EXPECT_EQ(errorOf([&] { rig.chat(); }), "大模型未返回有效内容，请重试或调整翻译服务商配置");
  llmKnobs(*rig.server, {{"mode", "huge"}});
  // Only the start of the message is compared, because what follows the prefix is the detail of
  // the particular failure.
  EXPECT_EQ(errorOf([&] { rig.chat(); }).rfind("本地 LLM 响应无法解析: ", 0), 0u);
  // Clearing drops the mode set above, then the three queued replies serve the next three calls in
  // order. The first is an HTTP failure whose JSON message has to reach the caller, the second is
  // no JSON at all, and the third has its code as the string "200", which counts as unreadable and
  // is not converted to a number.
  llmKnobs(*rig.server, {{"clear", true},
                         {"queue",
                          {{{"status", 502}, {"body", {{"code", 502}, {"message", "bad gateway"}}}},
                           {{"status", 200}, {"body", "not json"}},
                           {{"status", 200}, {"body", {{"code", "200"}, {"data", {{"response", "x"}}}}}}}}});
  EXPECT_EQ(errorOf([&] { rig.chat(); }), "大模型调用失败: bad gateway");
  EXPECT_EQ(errorOf([&] { rig.chat(); }).rfind("本地 LLM 响应无法解析: ", 0), 0u);
  EXPECT_EQ(errorOf([&] { rig.chat(); }).rfind("本地 LLM 响应无法解析: ", 0), 0u);

  // A slow reply: the caller's cancellation ends the request at once.
  llmKnobs(*rig.server, {{"delay", 5}});
  auto [ctx, cancel] = Context().withCancel();
  // The init-capture gives the thread its own copy of cancel instead of a reference to the
  // structured binding.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const std::string err = errorOf([&, ctx = ctx] { rig.chat(ctx); });
  // The thread is joined before any check, since destroying a std::thread that is still joinable
  // ends the whole program.
  canceller.join();
  EXPECT_EQ(err.rfind("本地 LLM 转发失败: ", 0), 0u) << err;
  EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
  llmKnobs(*rig.server, {{"clear", true}});

  // With no server behind the port the connection itself fails. The expected prefix is the one a
  // cancelled request gets, so both count as forwarding failures, apart from replies that arrive
  // but cannot be read.
  auto dead =
      NewLocalAIServiceWithLogDir("http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()), rig.logs.path());
  EXPECT_EQ(
      errorOf([&] { ChatGeneration(*dead, Context(), "deepseek", "s", "u", false); }).rfind("本地 LLM 转发失败: ", 0),
      0u);
  dead->Close();
}

TEST(GenerationRelay, QueuedRepliesThroughTheThreeRequests) {
  Rig rig;
  GenerationProject p;
  p.Topic = "光的折射";
  p.Title = "折射";
  p.TargetDurationSec = 30;
  p.RendererMode = "auto";
  // The first reply wraps its JSON in chatter, has a blank line of text and an estimate of only
  // 200 ms. The second covers just one of the two remaining script lines. Together they show what
  // the parsing repairs without a further request.
  llmKnobs(
      *rig.server,
      {{"queue",
        {{{"response",
           "当然可以！\n{\"lines\":[{\"text\":\"光从空气进入水中\",\"estimated_duration_ms\":4000},"
           "{\"text\":\" \",\"estimated_duration_ms\":3000},{\"text\":\"角度发生改变\",\"estimated_duration_ms\":200}]}"
           "\n如需调整请告诉我。"}},
         {{"response",
           "{\"scenes\":[{\"narration\":\"光从空气进入水中\",\"visual_prompt\":\"光线示意\","
           "\"duration_ms\":4500,\"renderer\":\"hyperframes\",\"capabilities\":[\"svg\"]}]}"}}}}});
  auto llm = rig.llm("deepseek");
  p.ScriptLines = llm->GenerateScript(Context(), p, false);
  ASSERT_EQ(p.ScriptLines.size(), 2u);
  // The blank entry is dropped before numbering, so the third entry of the reply gets index 1 and
  // the indexes stay without gaps.
  EXPECT_EQ(p.ScriptLines[1].OrderIndex, 1);
  EXPECT_EQ(p.ScriptLines[1].Text, "角度发生改变");
  // The 200 ms estimate is replaced by an even share of the target. The blank entry still counts
  // in the division: 30000 / 3 = 10000, where dividing by the two kept lines would give 15000.
  EXPECT_EQ(p.ScriptLines[1].EstimatedDurationMS, 10000);  // 30 s over three entries

  // The storyboard is built from p.ScriptLines, so the script has to be assigned first. The scene
  // missing from the reply is filled in from its script line: the same narration, a picture prompt
  // made from that text and the line's 10000 ms.
  const auto scenes = llm->GenerateStoryboard(Context(), p, false);
  ASSERT_EQ(scenes.size(), 2u);
  EXPECT_EQ(scenes[0].DurationMS, 4500);
  EXPECT_EQ(scenes[1].Narration, "角度发生改变");
  EXPECT_EQ(scenes[1].VisualPrompt, "用清晰的信息图和动态排版表现：角度发生改变");
  EXPECT_EQ(scenes[1].DurationMS, 10000);
  // Start times add up the durations before them: the first scene lasts 4500 ms by the
  // storyboard's own figure, not the 4000 ms of the script line, so the second starts at 4.5 s.
  EXPECT_DOUBLE_EQ(scenes[1].StartTime, 4.5);
}

TEST(GenerationRoad, ScriptStoryboardAndSourcesAreRequestedValidatedAndStored) {
  Rig rig;
  TempDir work;
  GenerationProjectManager store((work / "generated_videos").string());
  CreateGenerationProjectInput in;
  in.Title = "二次函数";
  in.Topic = "抛物线的性质";
  in.TargetDurationSec = 20;
  in.RendererMode = "auto";
  in.LLMProvider = "deepseek";
  const GenerationProject created = store.Create(in);
  auto llm = rig.llm(created.LLMProvider);

  // Each step reads the project back from the store, so a request works on what was saved and not
  // on a copy held in memory. No replies are queued here; the server answers by itself.
  const auto lines = llm->GenerateScript(Context(), store.Get(created.ID), false);
  ASSERT_EQ(lines.size(), 4u);
  store.Update(created.ID, [&](GenerationProject& g) { g.ScriptLines = lines; });

  const auto scenes = llm->GenerateStoryboard(Context(), store.Get(created.ID), false);
  ASSERT_EQ(scenes.size(), lines.size());
  store.Update(created.ID, [&](GenerationProject& g) { g.Scenes = scenes; });

  GenerationProject project = store.Get(created.ID);
  int manim = 0;
  // Holds the latest HTML page and is passed along with each following scene. Python scenes
  // receive it too but do not replace it, so the look carries over from one HTML scene to the next
  // across a Manim scene.
  std::string styleReference;
  for (const auto& scene : project.Scenes) {
    const GeneratedSceneSource source = llm->GenerateSceneSource(Context(), project, scene, styleReference, false);
    const bool python = source.SourceKind == kGenerationSourcePython;
    if (python) {
      ++manim;
      EXPECT_NO_THROW(validateGenerationManimSource(source.Content)) << source.Content;
    } else {
      EXPECT_EQ(source.Content.rfind("<!DOCTYPE html>", 0), 0u);
      // The last seven characters are compared because "</html>" is seven long; text or a line
      // break after the closing tag would fail here.
      EXPECT_EQ(source.Content.substr(source.Content.size() - 7), "</html>");
      EXPECT_NO_THROW(validateGenerationHTML(source.Content)) << source.Content;
      // The page has to carry the ID of its own scene, so a page made for another scene would not
      // pass.
      EXPECT_NE(source.Content.find("data-composition-id=\"" + scene.ID + "\""), std::string::npos);
      styleReference = source.Content;
    }
    // Sources are kept by renderer type and scene ID inside the project folder, which the
    // pathInside check further down relies on.
    const fs::path file =
        store.ProjectDir(created.ID) / "sources" / scene.RendererType / (scene.ID + (python ? ".py" : ".html"));
    fs::create_directories(file.parent_path());
    test::writeFile(file, source.Content);
    // The change is made on the store's own project, found by scene ID. The local project is a
    // snapshot from before the loop and does not see these updates.
    store.Update(created.ID, [&](GenerationProject& g) {
      for (auto& s : g.Scenes) {
        if (s.ID != scene.ID) continue;
        s.SourcePath = file.string();
        s.SourceStatus = kGenerationAssetReady;
        s.SourceHash = generationSourceHash(g, source.Content, "runtime-1", s);
      }
    });
  }
  EXPECT_EQ(manim, 2);

  const GenerationProject stored = store.Get(created.ID);
  ASSERT_EQ(stored.Scenes.size(), 4u);
  for (const auto& s : stored.Scenes) {
    EXPECT_EQ(s.SourceStatus, "ready");
    EXPECT_EQ(s.SourceHash.size(), 64u);
    EXPECT_TRUE(pathInside(s.SourcePath, store.ProjectDir(created.ID)));
    // Comparing the two conditions checks both directions: a Python source belongs to manimce, and
    // a manimce scene has no other kind of source.
    EXPECT_EQ(s.SourceKind == "python", s.RendererType == "manimce");
  }
  // Every request named the project's provider; sources asked for prose, script and storyboard JSON.
  const auto requests = rig.server->requestsTo("/api/digital_human/llm");
  // One script, one storyboard and four scene requests make six. Entries 2 to 5 are therefore the
  // scenes in order, and entry 4 is the third scene.
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["body"]["model"], "deepseek");
  }
  EXPECT_EQ(requests[0]["body"]["json_mode"], true);
  EXPECT_EQ(requests[2]["body"]["json_mode"], false);
  // The second HTML request carried the first scene's page as its style reference.
  EXPECT_NE(requests[4]["body"]["prompt"].get<std::string>().find("上一镜头 HTML 风格参考"), std::string::npos);
}

// ---- App: provider choice and the form check ----

struct AppRig {
  // Members are initialised in the order of their declaration: the settings folder first, then the
  // server that reads it, then the fixture that needs the server's port, and the key last.
  AppRig()
      : server(Standin::localAI({"--config", providerSettings(seed).string()})),
        f(server->port(), test::freeLoopbackPort()),
        key("SHARED_PROFILE_PATH", server->profilePath().string()) {}
  void setDefaultProvider(const std::string& provider) {
    // The whole configuration is read and saved with one field changed, so the fixture's other
    // settings, such as its ports, stay as they are.
    AppConfig c = f.app->configManager->GetConfig();
    c.DefaultTranslationProvider = provider;
    f.app->configManager->SaveConfig(c);
  }
  // The provider the relay was asked for by one script request of the project's LLM.
  std::string providerFor(const GenerationProject& p) {
    auto llm = f.app->projectGenerationLLM(p);
    // The script itself is thrown away; the request is made so that the server records which
    // provider it names.
    llm->GenerateScript(Context(), p, false);
    return server->lastRequestTo("/api/digital_human/llm")["body"]["model"].get<std::string>();
  }

  TempDir seed;
  std::unique_ptr<Standin> server;
  test::LocalAppFixture f;  // points the key file at its own folder...
  ScopedEnv key;            // ...so the stand-in's key is set after it
};

// An empty provider stands for a project without a choice of its own, and an empty model accepts
// the one configured for the provider.
GenerationProject projectFor(const std::string& provider, const std::string& model = "") {
  GenerationProject p;
  p.Topic = "主题";
  p.Title = "标题";
  p.TargetDurationSec = 10;
  p.LLMProvider = provider;
  p.LLMModelName = model;
  return p;
}

TEST(GenerationProvider, ChoiceOfTheProjectsLLM) {
  AppRig r;
  // The cases run from the weakest choice to the strongest: the default provider, the first entry
  // when the default has none, then the project's own provider. A blank name counts as no choice,
  // and blanks around a name are trimmed.
  r.setDefaultProvider("deepseek");
  EXPECT_EQ(r.providerFor(projectFor("")), "deepseek");
  r.setDefaultProvider("openai");
  EXPECT_EQ(r.providerFor(projectFor(" ")), "kimi");  // no default entry: the first one
  EXPECT_EQ(r.providerFor(projectFor(" qwen ", "qwen3.8-flash")), "qwen");
  EXPECT_EQ(r.providerFor(projectFor("deepseek", "")), "deepseek");
  // A project that names a model is refused once the settings hold another one for that provider,
  // instead of quietly running with the new model. The error comes when the LLM is made, before
  // any prompt is sent.
  EXPECT_EQ(errorOf([&] { r.f.app->projectGenerationLLM(projectFor("deepseek", "deepseek-reasoner")); }),
            "项目所选大模型配置已变更，请编辑项目重新选择大模型");
  EXPECT_EQ(errorOf([&] { r.f.app->projectGenerationLLM(projectFor("tencent")); }),
            "项目大模型不可用，请编辑项目重新选择或检查全局设置的大模型翻译配置");

  // An entry with an empty key does not count as configured, so this list is as good as empty.
  r.server->canned("GET", "/api/config/get", 200,
                   R"({"code":200,"message":"ok","data":{"translation_llm":[{"provider":"kimi","api_key":""}]}})");
  EXPECT_EQ(errorOf([&] { r.f.app->projectGenerationLLM(projectFor("")); }), "请在全局设置中配置大模型翻译服务商");
  // The HTTP status is 200 here, so the failure is recognised by the code in the body, and the
  // server's message is kept behind the prefix.
  r.server->canned("GET", "/api/config/get", 200, R"({"code":500,"message":"配置读取失败","data":null})");
  EXPECT_EQ(errorOf([&] { r.f.app->projectGenerationLLM(projectFor("")); }),
            "读取本地大模型翻译配置失败: API Error: 配置读取失败");
  r.server->clearCanned();
}

TEST(GenerationProvider, FormChoiceAndTheModelList) {
  AppRig r;
  const json models = r.f.app->bindings().call("GetDigitalHumanScriptModels", json::array());
  // The list keeps the order of the settings, and entries without a model_name are shown with a
  // concrete model.
  EXPECT_EQ(models,
            json::parse(R"([{"label":"Kimi · moonshot-v1-8k","modelName":"moonshot-v1-8k","provider":"kimi"},)"
                        R"({"label":"DeepSeek · deepseek-chat","modelName":"deepseek-chat","provider":"deepseek"},)"
                        R"({"label":"阿里云 · qwen3.8-flash","modelName":"qwen3.8-flash","provider":"qwen"}])"));

  CreateGenerationProjectInput in;
  EXPECT_EQ(errorOf([&] { r.f.app->resolveGenerationLLMSelection(in); }), "请选择大模型");
  in.LLMProvider = "deepseek";
  in.LLMModelName = "deepseek-chat";
  // A label sent by the form is not kept: the check overwrites it in place with the one belonging
  // to the configured provider and model.
  in.LLMLabel = "stale";
  r.f.app->resolveGenerationLLMSelection(in);
  EXPECT_EQ(in.LLMLabel, "DeepSeek · deepseek-chat");
  in.LLMModelName = "deepseek-reasoner";
  EXPECT_EQ(errorOf([&] { r.f.app->resolveGenerationLLMSelection(in); }),
            "所选大模型未配置或配置已变更，请刷新后重新选择");
  // The form has to match exactly. A leading blank is refused here, although the provider name of
  // a stored project is trimmed.
  in.LLMProvider = " deepseek";
  in.LLMModelName = "deepseek-chat";
  EXPECT_EQ(errorOf([&] { r.f.app->resolveGenerationLLMSelection(in); }),
            "所选大模型未配置或配置已变更，请刷新后重新选择");
}

TEST(GenerationProvider, AServerThatIsNotReadyComesFirst) {
  TempDir seed;
  auto server = Standin::localAI({"--not-ready", "--config", providerSettings(seed).string()});
  test::LocalAppFixture f(server->port(), test::freeLoopbackPort());
  ScopedEnv key("SHARED_PROFILE_PATH", server->profilePath().string());
  const std::string err = errorOf([&] { f.app->projectGenerationLLM(projectFor("")); });
  EXPECT_FALSE(err.empty());
  // The readiness error has to pass through unchanged, and the empty request list shows that the
  // settings are not asked for before the server is ready.
  EXPECT_EQ(err, errorOf([&] { f.app->getReadyLocalAIService(); }));
  EXPECT_TRUE(server->requestsTo("/api/config/get").empty());
}

}  // namespace
}  // namespace tarvio
