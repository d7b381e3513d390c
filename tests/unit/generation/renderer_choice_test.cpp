// Renderer choice per scene, the capability list of HTML scenes, the registry, the source
// fingerprint and the containment test of paths.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "generation/generation_renderer_selection.h"
#include "generation/scene_renderer.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
using test::errorOf;

namespace {

// Pins the engine choice, registry and source fingerprint through small hand-built values. The
// registry test uses a fake engine that renders nothing. The choice test runs scenes from sceneOf
// through the normaliser, and the fingerprint test starts from hashProject and hashScene and
// varies one input at a time. These builders return a fresh value on each call, so a test can edit
// its copy without disturbing another comparison.
class FakeRenderer : public SceneRenderer {
 public:
  FakeRenderer(std::string type, std::string name, bool available, std::string reason = "")
      : type_(std::move(type)), name_(std::move(name)), available_(available), reason_(std::move(reason)) {}
  RendererCapability Capability() override {
    ++capabilityCalls;
    // The download fields follow from available_: an available engine reports no download and size
    // 0, an unavailable one reports a download of 1234. The registry test relies on this when it
    // compares the JSON.
    return {type_, name_, available_, !available_, available_ ? 0 : 1234, reason_, {"html"}};
  }
  int Concurrency() override { return 1; }
  void EnsureRuntime(const Context&, const RendererInstallProgress&) override {}
  SceneRenderResult Render(const Context&, const SceneRenderRequest& req) override {
    // Hands back the requested output path without creating a file there.
    return {req.OutputPath, 0, false};
  }
  std::string RuntimeVersion() override { return "v1"; }
  std::string Type() override { return type_; }
  void ValidateSource(const Context&, const SceneRenderRequest&) override {}
  std::atomic<int> capabilityCalls{0};

 private:
  std::string type_, name_;
  bool available_;
  std::string reason_;
};

TEST(RendererRegistry, GetListAndReplacement) {
  auto empty = NewSceneRendererRegistry({});
  EXPECT_TRUE(empty->List().empty());
  // An empty list must serialise as an array, not as null.
  EXPECT_EQ(toJson(empty->List()).dump(), "[]");

  auto manim = std::make_shared<FakeRenderer>("manimce", "Manim", false, "运行环境未安装");
  auto html1 = std::make_shared<FakeRenderer>("hyperframes", "HyperFrames", true);
  // The null entry is dropped rather than stored; otherwise the size of 2 checked further down
  // would not hold.
  auto registry = NewSceneRendererRegistry({manim, nullptr, html1});
  EXPECT_EQ(registry->Get("hyperframes"), html1);
  // A registered but unavailable engine also makes Get throw. Its message is built from the
  // display name and the reason, while an unregistered type is quoted as it was given, even when
  // it is empty.
  EXPECT_EQ(errorOf([&] { registry->Get("manimce"); }), "画面引擎 Manim 当前不可用：运行环境未安装");
  EXPECT_EQ(errorOf([&] { registry->Get(""); }), "不支持的画面引擎 \"\"，请在分镜中选择可用引擎");
  EXPECT_EQ(errorOf([&] { registry->Get("remotion"); }), "不支持的画面引擎 \"remotion\"，请在分镜中选择可用引擎");

  auto html2 = std::make_shared<FakeRenderer>("hyperframes", "HyperFrames 2", true);
  // Registering a type that is already present replaces the earlier entry: the list stays at two,
  // and Get returns html2 instead of html1. Registering null changes nothing.
  registry->Register(html2);
  registry->Register(nullptr);
  const auto list = registry->List();
  ASSERT_EQ(list.size(), 2u);
  // The manimce engine was registered first yet comes second here, so the list does not follow
  // registration order.
  EXPECT_EQ(list[0].name, "HyperFrames 2");
  EXPECT_EQ(list[1].type, "manimce");
  // An available engine has no unavailableReason key at all, rather than an empty one.
  EXPECT_EQ(toJson(list[0]).dump(),
            R"({"type":"hyperframes","name":"HyperFrames 2","available":true,"requiresDownload":false,)"
            R"("estimatedDownloadSize":0,"capabilities":["html"]})");
  EXPECT_EQ(toJson(list[1]).dump().find(R"("unavailableReason":"运行环境未安装")") != std::string::npos, true);
  EXPECT_EQ(registry->Get("hyperframes"), html2);
}

GenerationScene sceneOf(const std::string& type, bool locked, const std::string& prompt,
                        NullableList<std::string> caps = {}) {
  GenerationScene s;
  s.RendererType = type;
  s.RendererLocked = locked;
  s.VisualPrompt = prompt;
  s.Capabilities = std::move(caps);
  return s;
}

TEST(RendererChoice, SceneRendererFollowsModeLockAndPrompt) {
  struct Case {
    std::string mode;
    GenerationScene scene;
    std::string type;
    std::string kind;
    std::vector<std::string> caps;
  };
  // A project mode of web or manim overrides even a locked scene. In auto mode a known engine on
  // the scene is kept, locked or not: the unlocked hyperframes scene stays HTML although its
  // prompt mentions a theorem. An empty or unknown type such as remotion is decided by the prompt,
  // lock or no lock. For HTML scenes the capability list is trimmed, lowercased, stripped of
  // unsupported names and deduplicated in order, so " SVG ", "svg", "manim", "webgl" leaves just
  // "svg".
  const Case cases[] = {
      {"web", sceneOf("manimce", true, "几何证明"), "hyperframes", "html", {"html"}},
      {"auto", sceneOf("manimce", true, "x"), "manimce", "python", {"manim"}},
      {"manim", sceneOf("hyperframes", true, "svg 路径"), "manimce", "python", {"manim"}},
      {"auto", sceneOf("hyperframes", false, "prove the Theorem"), "hyperframes", "html", {"html"}},
      {"auto", sceneOf("", false, "一段几何证明"), "manimce", "python", {"manim"}},
      {"auto", sceneOf("remotion", true, "Coordinate Transform of a plane"), "manimce", "python", {"manim"}},
      {"auto", sceneOf("", false, "一张流程图", {" SVG ", "svg", "manim", "webgl"}), "hyperframes", "html", {"svg"}},
      {"auto", sceneOf("", false, "A 3D globe", {}), "hyperframes", "html", {"threejs"}},
      {"auto", sceneOf("", false, "bar 图表", {}), "hyperframes", "html", {"canvas"}},
      {"web",
       sceneOf("", false, "title card", {"Canvas", "html", "canvas", "threejs"}),
       "hyperframes",
       "html",
       {"canvas", "html", "threejs"}},
  };
  for (const auto& c : cases) {
    GenerationProject p;
    p.RendererMode = c.mode;
    // The normaliser edits the scene in place, so it works on a copy and the table row stays
    // intact for the messages.
    GenerationScene s = c.scene;
    normalizeGenerationSceneRenderer(p, s);
    EXPECT_EQ(s.RendererType, c.type) << c.scene.VisualPrompt;
    EXPECT_EQ(s.SourceKind, c.kind) << c.scene.VisualPrompt;
    EXPECT_EQ(std::vector<std::string>(s.Capabilities), c.caps) << c.scene.VisualPrompt;
  }
  // With no capabilities given and no keyword in the prompt, the fallback is plain html.
  EXPECT_EQ(sanitizeGenerationCapabilities({}, "nothing special"), std::vector<std::string>{"html"});
}

GenerationProject hashProject() {
  GenerationProject p;
  // Markup characters, quotes, line separators and control characters tie the digest to the exact
  // way strings are encoded before hashing.
  p.Style = "科技 <蓝> & \"亮\"";
  p.StyleSkillIDs = NullableList<std::string>{"ppt-animation"};
  p.StyleSkillPrompt = "P\u2028Q\u2029\b\f";
  return p;
}

GenerationScene hashScene() {
  GenerationScene s;
  s.RendererType = "hyperframes";
  s.DurationMS = 4200;
  s.VisualPrompt = "画面\tline\x01";
  // The byte 0xff is not valid UTF-8, so the golden digest also fixes how malformed text is
  // treated.
  s.Narration = "旁白\xff";
  return s;
}

TEST(SourceFingerprint, GoldenDigestAndEveryInput) {
  const std::string source = "<!doctype html>\n<html>\r\n</html>";
  const std::string runtime = "hyperframes-0.7.71/node-22.14.0";
  const std::string base = generationSourceHash(hashProject(), source, runtime, hashScene());
  // From tests/unit/generation/golden/source_hash_golden.py.
  EXPECT_EQ(base, "253c70629b9c59043bdb2ee29bead7de7e029732225cd3d1a6771d540c4421b2");
  EXPECT_EQ(generationSourceHash(hashProject(), source, runtime, hashScene()), base);

  // Each entry changes one input, some as little as possible: one trailing space, one millisecond.
  // If an input dropped out of the hash, its entry would fail, and the index in the message tells
  // which.
  std::vector<std::function<void(GenerationProject&, GenerationScene&, std::string&, std::string&)>> changes = {
      [](auto&, auto&, auto& src, auto&) { src += " "; },
      [](auto&, auto& s, auto&, auto&) { s.RendererType = "manimce"; },
      [](auto&, auto&, auto&, auto& rt) { rt = "hyperframes-0.7.72"; },
      [](auto&, auto& s, auto&, auto&) { s.DurationMS = 4201; },
      [](auto& p, auto&, auto&, auto&) { p.Style = "科技"; },
      [](auto& p, auto&, auto&, auto&) { p.StyleSkillIDs = NullableList<std::string>{"card-theater"}; },
      [](auto& p, auto&, auto&, auto&) { p.StyleSkillPrompt = ""; },
      [](auto&, auto& s, auto&, auto&) { s.VisualPrompt = "画面"; },
      [](auto&, auto& s, auto&, auto&) { s.Narration = "旁白"; },
      [](auto&, auto& s, auto&, auto&) { s.Capabilities = NullableList<std::string>{"svg"}; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Fresh copies in each round keep an earlier change from hiding that a later one has no
    // effect.
    GenerationProject p = hashProject();
    GenerationScene s = hashScene();
    std::string src = source, rt = runtime;
    changes[i](p, s, src, rt);
    EXPECT_NE(generationSourceHash(p, src, rt, s), base) << "member " << i;
  }

  // A null skill list and an empty one must hash differently, so code that turns one into the
  // other changes the fingerprint.
  GenerationProject absent = hashProject(), empty = hashProject();
  absent.StyleSkillIDs.setNull();
  empty.StyleSkillIDs = NullableList<std::string>::emptyList();
  EXPECT_NE(generationSourceHash(absent, source, runtime, hashScene()),
            generationSourceHash(empty, source, runtime, hashScene()));
  // Fields outside the fingerprint change nothing.
  GenerationScene other = hashScene();
  other.AudioPath = "/x.wav";
  other.ID = "another";
  EXPECT_EQ(generationSourceHash(hashProject(), source, runtime, other), base);
}

}  // namespace
