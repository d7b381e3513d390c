// Scene sources written through the local AI server stand-in's LLM relay: a rejected answer is sent
// back with its validation error and the corrected one is kept; three rejections end the scene
// with an error; a cancelled run marks nothing; a renderer runtime that cannot be prepared is told
// in words, its tool's text kept as detail.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/local_ai_service.h"
#include "generation/generation_llm.h"
#include "generation/generation_source_errors.h"
#include "generation/local_generation_llm.h"
#include "generation/native_video_generation_service.h"
#include "platform/http_client.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/uuid.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::errorOf;
using test::ScopedEnv;
using test::Standin;
using test::TempDir;

// An HTML renderer whose runtime is always there; these tests never reach a render.
class StubRenderer : public SceneRenderer {
 public:
  RendererCapability Capability() override { return {"hyperframes", "HyperFrames", true, false, 0, "", {}}; }
  int Concurrency() override { return 1; }
  void EnsureRuntime(const Context&, const RendererInstallProgress&) override {}
  // Throws so that a test which reached rendering by mistake would fail with this text rather than
  // pass on an empty result.
  SceneRenderResult Render(const Context&, const SceneRenderRequest&) override { throw Error("no render here"); }
  std::string RuntimeVersion() override { return "stub"; }
  std::string Type() override { return "hyperframes"; }
  // Accepts everything, so the rejections seen in these tests come from the service's own HTML
  // check and not from the renderer.
  void ValidateSource(const Context&, const SceneRenderRequest&) override {}
};

// An HTML renderer whose runtime download fails the way an unreachable mirror makes it fail.
class NoRuntimeRenderer : public StubRenderer {
 public:
  // The display name differs from the type on purpose of the test below: the sentence for the user
  // has to use this name, while "hyperframes" may appear only in the detail.
  RendererCapability Capability() override { return {"hyperframes", "网页动画", true, true, 0, "", {}}; }
  void EnsureRuntime(const Context&, const RendererInstallProgress&) override {
    throw Error("download failed: 404 Not Found");
  }
};

class RelaySources : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the settings file before the server that reads it,
  // the server before its key path and address, and the client before the LLM factory that hands
  // it on.
  RelaySources() {
    test::writeFile(seed_ / "settings.json",
                    json{{"translation_llm", {{{"provider", "deepseek"}, {"api_key", "sk-ds"}}}}}.dump());
    server_ = Standin::localAI({"--config", (seed_ / "settings.json").string()});
    key_ = std::make_unique<ScopedEnv>("SHARED_PROFILE_PATH", server_->profilePath().string());
    client_ = NewLocalAIServiceWithLogDir(server_->baseURL() + "/", logs_.path());
    svc_ = NewNativeVideoGenerationService(nullptr, nullptr, noLog(), (dir_ / "generated_videos").string());
    svc_->SetSceneRendererRegistry(NewSceneRendererRegistry({std::make_shared<StubRenderer>()}));
    // Capturing a local copy keeps the client itself in the factory; naming client_ in the lambda
    // would capture the fixture's this pointer instead.
    auto client = client_;
    svc_->SetLLMFactory([client](const GenerationProject&) {
      return std::make_shared<OpenAICompatibleGenerationLLM>(
          [client](const Context& ctx, const std::string& s, const std::string& u, bool j) {
            return ChatGeneration(*client, ctx, "deepseek", s, u, j);
          });
    });
  }
  ~RelaySources() override {
    // The service is stopped before the client is closed, because its LLM calls go through that
    // client.
    svc_->Shutdown();
    client_->Close();
  }

  void queue(const std::vector<std::string>& replies) {
    json q = json::array();
    for (const auto& r : replies) q.push_back({{"response", r}});
    HttpClient http;
    // Leftover replies and knobs are cleared in the same request that fills the queue, so each LLM
    // request of the test takes the next reply from the start of the list.
    auto r = http.postJSON(server_->baseURL() + "/_standin/llm", json{{"clear", true}, {"queue", q}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A project with one HTML scene.
  GenerationProject project() {
    CreateGenerationProjectInput brief;
    brief.Title = "勾股定理";
    brief.Topic = "用动画讲清楚勾股定理";
    brief.RendererMode = "web";
    const GenerationProject p = svc_->Create(brief);
    // The scene is written straight into the store, without asking for a script or storyboard. The
    // request counts in the tests therefore contain nothing but scene sources.
    return svc_->store().Update(p.ID, [](GenerationProject& s) {
      GenerationScene scene;
      scene.ID = newUUID();
      scene.Narration = "直角三角形两条直角边的平方和等于斜边的平方。";
      scene.VisualPrompt = "三角形与三个正方形";
      scene.DurationMS = 2000;
      scene.EndTime = 2;
      scene.RendererType = "hyperframes";
      scene.SourceKind = "html";
      // The source has to be marked as outstanding, or generateSources would have no reason to
      // work on the scene.
      scene.SourceStatus = scene.AudioStatus = scene.RenderStatus = scene.SubtitleStatus = "dirty";
      s.Scenes = {scene};
    });
  }
  std::string validSource(const GenerationProject& p) {
    // The mock writes the page locally, so no relay request is counted. It is made for the
    // project's own first scene, which must already exist.
    return MockGenerationLLM().GenerateSceneSource(Context(), p, p.Scenes[0], "", false).Content;
  }

  // Members are destroyed in reverse order, so the folders outlast the service, the client and the
  // server that use them.
  TempDir seed_, logs_, dir_;
  std::unique_ptr<Standin> server_;
  std::unique_ptr<ScopedEnv> key_;
  std::shared_ptr<LocalAIService> client_;
  std::shared_ptr<NativeVideoGenerationService> svc_;
};

const std::string kRejected = "<div>没有画面根节点</div>";

TEST_F(RelaySources, ARejectedSourceIsCorrectedWithItsError) {
  const GenerationProject p = project();
  // The expected error is taken from the validator itself, so the test follows its wording instead
  // of repeating it.
  const std::string why = errorOf([] { validateGenerationHTML(kRejected); });
  ASSERT_FALSE(why.empty());
  const std::string valid = validSource(p);
  queue({kRejected, valid});

  auto llm = svc_->generationLLM(p.ID);
  const GeneratedSceneSource out = svc_->generateValidatedSceneSource(Context(), *llm, p, "", false, p.Scenes[0], {});
  EXPECT_EQ(out.SourceKind, "html");
  EXPECT_EQ(errorOf([&] { validateGenerationHTML(out.Content); }), "");

  const auto requests = server_->requestsTo("/api/digital_human/llm");
  ASSERT_EQ(requests.size(), 2u);
  const std::string correction = requests[1]["body"]["prompt"].get<std::string>();
  EXPECT_NE(correction.find(why), std::string::npos) << correction;
  // The first prompt must not contain the error; otherwise finding it in the second would not
  // prove that the rejection was sent back.
  EXPECT_EQ(requests[0]["body"]["prompt"].get<std::string>().find(why), std::string::npos);
}

TEST_F(RelaySources, ThreeRejectionsFailTheScene) {
  const GenerationProject p = project();
  // The fourth reply is valid on purpose: a further attempt would succeed and leave the scene
  // without an error, so the failure shows that the attempts stop at three.
  queue({kRejected, kRejected, kRejected, validSource(p)});
  auto llm = svc_->generationLLM(p.ID);
  const std::string err = errorOf([&] { svc_->generateSources(Context(), p.ID, llm, false, {}); });
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(server_->requestsTo("/api/digital_human/llm").size(), 3u);
  // The scene is read back from the store, so the failure has to be saved with the project as well
  // as thrown to the caller.
  const GenerationScene s = svc_->store().Get(p.ID).Scenes[0];
  EXPECT_EQ(s.SourceStatus, "error");
  EXPECT_FALSE(s.Error.empty());
}

TEST_F(RelaySources, ACancelledRequestMarksNoScene) {
  const GenerationProject p = project();
  HttpClient http;
  ASSERT_EQ(http.postJSON(server_->baseURL() + "/_standin/llm", json{{"clear", true}, {"delay", 5}}.dump()).status,
            200);
  auto llm = svc_->generationLLM(p.ID);
  auto [ctx, cancel] = Context().withCancel();
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const std::string err = errorOf([&] { svc_->generateSources(ctx, p.ID, llm, false, {}); });
  stopper.join();
  EXPECT_FALSE(err.empty());
  const GenerationScene s = svc_->store().Get(p.ID).Scenes[0];
  // Only the error state is ruled out; the test leaves open which other status the cancelled scene
  // keeps.
  EXPECT_NE(s.SourceStatus, "error");
  EXPECT_EQ(s.Error, "");
}

TEST_F(RelaySources, AMissingRendererRuntimeIsToldInWords) {
  // Replaces the working renderer set up by the fixture before any source is requested, so the
  // runtime failure is the first thing the run meets.
  svc_->SetSceneRendererRegistry(NewSceneRendererRegistry({std::make_shared<NoRuntimeRenderer>()}));
  const GenerationProject p = project();
  auto llm = svc_->generationLLM(p.ID);
  const std::string err = errorOf([&] { svc_->generateSources(Context(), p.ID, llm, false, {}); });
  // Nothing was asked of the model: the runtime comes first.
  EXPECT_EQ(server_->requestsTo("/api/digital_human/llm").size(), 0u);

  const GenerationScene s = svc_->store().Get(p.ID).Scenes[0];
  // The thrown text and the stored one share a form: a sentence for the user, the
  // kGenerationFailureDetail mark, then the tool's own words. Cutting at the mark lets the test
  // check that neither the tool's text nor the renderer type slips into the sentence.
  for (const std::string& text : {err, s.Error}) {
    const size_t cut = text.find(kGenerationFailureDetail);
    ASSERT_NE(cut, std::string::npos) << text;
    const std::string shown = text.substr(0, cut);
    EXPECT_NE(shown.find("网页动画渲染环境尚未就绪"), std::string::npos) << shown;
    EXPECT_NE(shown.find("「继续生成」"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("download failed"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hyperframes"), std::string::npos) << shown;
    EXPECT_EQ(text.substr(cut + std::string(kGenerationFailureDetail).size()),
              "hyperframes：download failed: 404 Not Found");
  }
  // The thrown error also begins with the stage and the scene, numbered from one, so Scenes[0]
  // appears as 1.
  EXPECT_EQ(err.rfind("运行时阶段，分镜 1：", 0), 0u) << err;
  EXPECT_EQ(s.SourceStatus, "error");
}

}  // namespace
}  // namespace tarvio
