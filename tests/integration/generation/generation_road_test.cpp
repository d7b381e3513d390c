// The stage machine end to end in mock mode with real HTML renders and FFmpeg, and the render pass
// with counting renderers: worker counts, the one-at-a-time Manim semaphore, the first failure
// stopping the pass, and the render check on FFmpeg-made clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_manager.h"
#include "generation/builtin_generation_style_skills.h"
#include "generation/generation_llm.h"
#include "generation/native_video_generation_service.h"
#include "integration/generation/renderer_support.h"
#include "platform/process.h"
#include "platform/self_info.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace tarvio {
namespace {

using test::errorOf;
using test::ScopedEnv;
using test::TempDir;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return test::eventually(pred, limit);
}

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
  ProcessResult r = runProcess({.argv = args, .captureStdout = true, .captureStderr = true});
  ASSERT_TRUE(r.ok()) << r.stderrText;
}

// A 1920x1080 clip of the given rate and length.
void makeClip(const fs::path& out, const std::string& rate, const std::string& seconds) {
  fs::create_directories(out.parent_path());
  ffmpeg({"-f", "lavfi", "-i", "color=c=navy:s=1920x1080:r=" + rate + ":d=" + seconds, "-c:v", "libx264", "-preset",
          "ultrafast", "-pix_fmt", "yuv420p", out.string()});
}

std::string probe(const fs::path& file, const std::string& entries, const std::string& stream) {
  ProcessResult r = runProcess({.argv = {"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries,
                                         "-of", "default=noprint_wrappers=1:nokey=1", file.string()},
                                .captureStdout = true,
                                .captureStderr = true});
  std::string out = r.stdoutText;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::shared_ptr<ConfigManager> mockConfig(const fs::path& dir) {
  auto config = NewConfigManagerIn(dir, nullptr);
  AppConfig c = config->GetConfig();
  c.UseMock = true;
  config->SaveConfig(c);
  return config;
}

// ---- the whole road ----

class MockRoad : public ::testing::Test {
 protected:
  void SetUp() override { test::requireProvisionedRenderer(); }

  TempDir dir_;
  test::ProvisionedRendererEnv env_{dir_.path()};
  ScopedEnv workers_{"HYPERFRAMES_RENDER_CONCURRENCY", std::nullopt};
};

TEST_F(MockRoad, ABriefBecomesAFinalVideoThroughEveryReviewPoint) {
  auto svc =
      NewNativeVideoGenerationService(mockConfig(dir_.path()), nullptr, noLog(), (dir_ / "generated_videos").string());
  std::mutex mu;
  std::vector<GenerationProgress> events;
  svc->SetProgressCallback([&](const GenerationProgress& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });

  CreateGenerationProjectInput brief;
  brief.Title = "勾股定理";
  brief.Topic = "用动画讲清楚勾股定理";
  brief.TargetDurationSec = 8;  // two script lines
  brief.RendererMode = "web";
  const GenerationProject created = svc->Create(brief);
  const std::string id = created.ID;
  const fs::path file = dir_ / "generated_videos" / id / "generation.json";

  // Waits for the run to rest and checks the last event against the stored file.
  auto rest = [&](const std::string& status, const std::string& stage, int64_t progress) {
    ASSERT_TRUE(waitFor([&] { return !svc->isActive(id); }, std::chrono::minutes(3)));
    const GenerationProject p = svc->store().Get(id);
    ASSERT_EQ(p.Status, status) << p.Error;
    EXPECT_EQ(p.Stage, stage);
    EXPECT_EQ(p.Progress, progress);
    std::lock_guard lock(mu);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back().Project);
    EXPECT_EQ(events.back().Status, status);
    EXPECT_EQ(nlohmann::json::parse(toJson(*events.back().Project).dump()),
              nlohmann::json::parse(test::readFile(file)));
  };

  svc->Start(id, false);
  EXPECT_EQ(errorOf([&] { svc->Start(id, false); }), "该项目正在生成");
  rest("awaiting_review", "script", 15);
  ASSERT_EQ(svc->store().Get(id).ScriptLines.size(), 2u);

  svc->Continue(id);
  rest("awaiting_review", "storyboard", 30);
  // Shorter scenes keep the renders quick; the user may edit between review points.
  svc->store().Update(id, [](GenerationProject& p) {
    double start = 0;
    for (auto& s : p.Scenes) {
      s.DurationMS = 1500;
      s.StartTime = start;
      s.EndTime = start += 1.5;
    }
  });

  svc->Continue(id);
  rest("awaiting_review", "dubbing", 55);
  EXPECT_EQ(svc->store().Get(id).Message, "请设置配音模型和参考音色，确认后生成配音");

  svc->Continue(id);  // mock mode: no voice check, test tones
  rest("awaiting_review", "dubbing", 55);
  EXPECT_EQ(svc->store().Get(id).Message, "配音已生成，请逐段试听确认");

  svc->Continue(id);
  rest("awaiting_review", "review", 80);
  GenerationProject visual = svc->store().Get(id);
  for (const auto& s : visual.Scenes) {
    EXPECT_EQ(s.RenderStatus, "ready");
    EXPECT_TRUE(fs::exists(s.RenderPath));
  }

  // Two previews at once: one build, both answers the same playable file.
  auto a = std::async(std::launch::async, [&] { return svc->ReviewPreviewPath(id); });
  auto b = std::async(std::launch::async, [&] { return svc->ReviewPreviewPath(id); });
  const std::string previewA = a.get();
  const std::string previewB = b.get();
  EXPECT_EQ(previewA, previewB);
  EXPECT_NEAR(test::probeVideo(previewA).frames, 72, 1);

  svc->Continue(id);
  rest("awaiting_review", "subtitle", 90);

  // A link at the final video's name (a downloaded project may bring one) is replaced by the
  // composition, never written through.
  const fs::path outside = dir_ / "outside.txt";
  test::writeFile(outside, "kept");
  fs::create_directories(dir_ / "generated_videos" / id / "final");
  fs::create_symlink(outside, dir_ / "generated_videos" / id / "final/video.mp4");

  svc->Continue(id);
  rest("completed", "idle", 100);
  EXPECT_TRUE(test::readFile(outside) == "kept") << "the final video was written through the link";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "generated_videos" / id / "final/video.mp4")));

  const std::string finalVideo = svc->FinalVideoPath(id);
  EXPECT_EQ(finalVideo, (dir_ / "generated_videos" / id / "final/video.mp4").string());
  test::VideoFacts v = test::probeVideo(finalVideo);
  EXPECT_EQ(v.width, 1920);
  EXPECT_EQ(v.height, 1080);
  EXPECT_EQ(v.frameRate, "24/1");
  EXPECT_NEAR(v.frames, 72, 1);
  EXPECT_EQ(probe(finalVideo, "stream=codec_type", "a:0"), "audio");
  EXPECT_EQ(svc->ReviewPreviewPath(id), finalVideo);  // the finished video is the preview now

  // The ways out.
  const fs::path exported = dir_ / "out/成片.mp4";
  fs::create_directories(exported.parent_path());
  svc->ExportFinalVideo(id, exported.string());
  EXPECT_EQ(fs::file_size(exported), fs::file_size(finalVideo));

  const auto jianying = svc->PrepareJianyingExport(id);
  EXPECT_EQ(jianying.title, "勾股定理");
  const auto segments = nlohmann::json::parse(test::readFile(fs::path(jianying.folder) / "translation.json"));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_DOUBLE_EQ(segments[0]["clone_audio_duration"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(segments[1]["start"].get<double>(), 1.5);
  const auto info = nlohmann::json::parse(test::readFile(fs::path(jianying.folder) / "project_info.json"));
  EXPECT_EQ(info["video_path"], finalVideo);

  const std::vector<SubtitleItem> subtitles = svc->EditorSubtitles(id);
  ASSERT_EQ(subtitles.size(), 2u);
  EXPECT_DOUBLE_EQ(subtitles[1].startTime, 1.5);
  EXPECT_DOUBLE_EQ(subtitles[1].endTime, 3.0);
  EXPECT_FALSE(subtitles[0].textTranslated.empty());
}

// ---- the render pass ----

// Renders by copying a prepared clip; counts what runs at once and can fail one scene.
class CountingRenderer : public SceneRenderer {
 public:
  CountingRenderer(std::string type, int concurrency, fs::path clip)
      : type_(std::move(type)), concurrency_(concurrency), clip_(std::move(clip)) {}

  RendererCapability Capability() override {
    return {type_, type_, !unusable, false, 0, unusable ? "运行环境缺失" : "", {}};
  }
  int Concurrency() override { return concurrency_; }
  void EnsureRuntime(const Context&, const RendererInstallProgress&) override {}
  std::string RuntimeVersion() override { return "counting-1"; }
  std::string Type() override { return type_; }
  void ValidateSource(const Context&, const SceneRenderRequest&) override {}
  SceneRenderResult Render(const Context& ctx, const SceneRenderRequest& req) override {
    {
      std::unique_lock lock(mu);
      calls.push_back(req.SceneID);
      peak = std::max(peak, ++running);
      arrived.notify_all();
      // Renders that should overlap wait for each other, so a busy machine that starts one worker a
      // little late still shows how many run at once; the bound only ends a wait for workers that
      // never come.
      arrived.wait_until(lock, std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10)),
                         [&] { return running >= gather || ctx.cancelled(); });
    }
    struct Leave {
      CountingRenderer* r;
      ~Leave() {
        std::lock_guard lock(r->mu);
        --r->running;
      }
    } leave{this};
    for (int i = 0; i < 30 && !ctx.cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.check();
    if (req.SceneID == failScene) throw Error("boom");
    {
      std::lock_guard lock(mu);
      if (failuresLeft > 0) {
        --failuresLeft;
        throw Error(failureText);
      }
    }
    fs::create_directories(fs::path(req.OutputPath).parent_path());
    fs::copy_file(clip_, req.OutputPath, fs::copy_options::overwrite_existing);
    return {req.OutputPath, req.DurationMS, false};
  }

  std::mutex mu;
  std::condition_variable arrived;
  int gather = 1;  // renders that wait until this many run at once
  std::vector<std::string> calls;
  int running = 0;
  int peak = 0;
  std::string failScene;
  int failuresLeft = 0;  // the next renders that fail with failureText
  std::string failureText;
  std::atomic<bool> unusable{false};  // the capability says it cannot render

 private:
  std::string type_;
  int concurrency_;
  fs::path clip_;
};

class RenderPass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new TempDir();
    makeClip(shared_->path() / "clip.mp4", "24", "0.5");
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "pcm_s16le", "-ar", "44100", "-ac", "2",
            (shared_->path() / "tone.wav").string()});
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    svc_ = NewNativeVideoGenerationService(mockConfig(dir_.path()), nullptr, noLog(),
                                           (dir_ / "generated_videos").string());
    html_ = std::make_shared<CountingRenderer>("hyperframes", 8, shared_->path() / "clip.mp4");
    manim_ = std::make_shared<CountingRenderer>("manimce", 1, shared_->path() / "clip.mp4");
    svc_->SetSceneRendererRegistry(NewSceneRendererRegistry({html_, manim_}));
  }
  void TearDown() override { svc_->Shutdown(); }

  // A project of scenes with ready sources and narration, one per renderer type given.
  GenerationProject project(const std::vector<std::string>& types) {
    CreateGenerationProjectInput brief;
    brief.Title = "渲染";
    brief.Topic = "渲染测试";
    const GenerationProject p = svc_->Create(brief);
    const fs::path folder = dir_ / "generated_videos" / p.ID;
    return svc_->store().Update(p.ID, [&](GenerationProject& stored) {
      stored.Scenes.clear();
      for (size_t i = 0; i < types.size(); ++i) {
        GenerationScene s;
        s.ID = newUUID();
        s.OrderIndex = static_cast<int64_t>(i);
        s.Narration = "第 " + std::to_string(i + 1) + " 段";
        s.VisualPrompt = "画面";
        s.DurationMS = 500;
        s.StartTime = 0.5 * static_cast<double>(i);
        s.EndTime = 0.5 * static_cast<double>(i + 1);
        s.RendererType = types[i];
        s.SourceKind = types[i] == "manimce" ? "python" : "html";
        s.SourceStatus = s.AudioStatus = "ready";
        s.RenderStatus = s.SubtitleStatus = "dirty";
        s.SourcePath = (folder / "sources" / types[i] / (s.ID + (types[i] == "manimce" ? ".py" : ".html"))).string();
        fs::create_directories(fs::path(s.SourcePath).parent_path());
        test::writeFile(s.SourcePath, "source");
        s.AudioPath = (shared_->path() / "tone.wav").string();
        stored.Scenes.push_back(s);
      }
      stored.Status = "running";
      stored.Stage = "render";
    });
  }

  static TempDir* shared_;
  TempDir dir_;
  std::shared_ptr<NativeVideoGenerationService> svc_;
  std::shared_ptr<CountingRenderer> html_;
  std::shared_ptr<CountingRenderer> manim_;
};
TempDir* RenderPass::shared_ = nullptr;

TEST_F(RenderPass, WorkerCountFollowsTheConcurrencySetting) {
  // The processors this process may run on, as the renderer counts them (an affinity mask counts).
  const int cores = availableProcessorCount();
  // Two jobs show a single worker; more workers than jobs never run.
  struct Case {
    std::optional<std::string> value;
    size_t jobs;
    int want;
  } cases[] = {{std::nullopt, 2, 1},        {"0", 2, 1}, {"-3", 2, 1}, {"abc", 2, 1}, {" 2 ", 2, std::min(2, cores)},
               {"8", 3, std::min(3, cores)}};
  for (const auto& c : cases) {
    ScopedEnv env("HYPERFRAMES_RENDER_CONCURRENCY", c.value);
    html_->peak = 0;
    html_->gather = c.want;
    const GenerationProject p = project(std::vector<std::string>(c.jobs, "hyperframes"));
    svc_->renderScenesWithLLM(Context(), p.ID, nullptr, {});
    EXPECT_EQ(html_->peak, c.want) << c.value.value_or("unset");
    const GenerationProject after = svc_->store().Get(p.ID);
    for (const auto& s : after.Scenes) {
      EXPECT_EQ(s.RenderStatus, "ready");
      EXPECT_EQ(s.RenderProgress, 100);
      EXPECT_TRUE(fs::exists(s.RenderPath));
      EXPECT_FALSE(fs::exists(fs::path(s.RenderPath).replace_extension(".silent.mp4")));
    }
    EXPECT_EQ(after.Progress, 80);
  }
}

TEST_F(RenderPass, ManimRendersNeverOverlapAndReadyClipsAreKept) {
  ScopedEnv env("HYPERFRAMES_RENDER_CONCURRENCY", "4");
  const GenerationProject p = project({"manimce", "manimce", "hyperframes"});
  svc_->renderScenesWithLLM(Context(), p.ID, nullptr, {});
  EXPECT_EQ(manim_->peak, 1);
  EXPECT_EQ(manim_->calls.size(), 2u);

  // A ready scene with its clip is not rendered again; one whose clip was deleted is.
  const GenerationProject rendered = svc_->store().Get(p.ID);
  fs::remove(rendered.Scenes[2].RenderPath);
  svc_->renderScenesWithLLM(Context(), p.ID, nullptr, {});
  EXPECT_EQ(manim_->calls.size(), 2u);
  EXPECT_EQ(html_->calls.size(), 2u);
}

TEST_F(RenderPass, TheFirstFailureStopsThePass) {
  ScopedEnv env("HYPERFRAMES_RENDER_CONCURRENCY", "1");
  const GenerationProject p = project({"hyperframes", "hyperframes", "hyperframes"});
  html_->failScene = p.Scenes[1].ID;
  const std::string err = errorOf([&] { svc_->renderScenesWithLLM(Context(), p.ID, nullptr, {}); });
  EXPECT_NE(err.find("分镜 2"), std::string::npos) << err;
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
  EXPECT_EQ(html_->calls.size(), 2u);  // the third job never started
  const GenerationProject after = svc_->store().Get(p.ID);
  EXPECT_EQ(after.Scenes[0].RenderStatus, "ready");
  EXPECT_EQ(after.Scenes[1].RenderStatus, "error");
  EXPECT_NE(after.Scenes[2].RenderStatus, "error");
}

TEST_F(RenderPass, ACancelledPassMarksNoScene) {
  ScopedEnv env("HYPERFRAMES_RENDER_CONCURRENCY", "2");
  const GenerationProject p = project({"hyperframes", "hyperframes", "hyperframes"});
  auto [ctx, cancel] = Context().withCancel();
  std::thread stopper([&, cancel = cancel] {
    waitFor([&] {
      std::lock_guard lock(html_->mu);
      return !html_->calls.empty();
    });
    cancel();
  });
  const std::string err = errorOf([&] { svc_->renderScenesWithLLM(ctx, p.ID, nullptr, {}); });
  stopper.join();
  EXPECT_FALSE(err.empty());
  for (const auto& s : svc_->store().Get(p.ID).Scenes) {
    EXPECT_NE(s.RenderStatus, "error");
    EXPECT_EQ(s.Error, "");
  }
}

TEST_F(RenderPass, NarrationMustBeReadyAfterTheRender) {
  const GenerationProject p = project({"hyperframes"});
  svc_->store().Update(p.ID, [](GenerationProject& s) { s.Scenes[0].AudioPath = "/missing.wav"; });
  EXPECT_EQ(errorOf([&] { svc_->renderScenesWithLLM(Context(), p.ID, nullptr, {}); }),
            "scene 1 narration is not ready");
  EXPECT_EQ(html_->calls.size(), 1u);
  const fs::path renders = dir_ / "generated_videos" / p.ID / "renders";
  EXPECT_FALSE(fs::exists(renders / (p.Scenes[0].ID + ".silent.mp4")));
}

// A re-rendered scene whose merge fails keeps its earlier render untouched and is marked failed.
TEST_F(RenderPass, AFailedMergeKeepsTheEarlierRender) {
  const GenerationProject p = project({"hyperframes"});
  svc_->renderScenesWithLLM(Context(), p.ID, nullptr, {});
  const fs::path good = svc_->store().Get(p.ID).Scenes[0].RenderPath;
  const std::string before = test::readFile(good);
  ASSERT_FALSE(before.empty());
  // An FFmpeg that starts writing its output, then fails.
  const fs::path fake = dir_ / "bin" / "ffmpeg";
  test::writeFileMakingFolders(fake, "#!/bin/sh\nfor a; do last=\"$a\"; done\nprintf partial > \"$last\"\nexit 1\n");
  fs::permissions(fake, fs::perms(0755), fs::perm_options::replace);
  svc_->ffmpeg = FFmpegWrapper(fake.string());
  svc_->store().Update(p.ID, [](GenerationProject& s) { s.Scenes[0].RenderStatus = "dirty"; });
  EXPECT_FALSE(errorOf([&] { svc_->renderScenesWithLLM(Context(), p.ID, nullptr, {}); }).empty());
  EXPECT_EQ(test::readFile(good), before);
  EXPECT_EQ(svc_->store().Get(p.ID).Scenes[0].RenderStatus, "error");
  for (const auto& e : fs::directory_iterator(good.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".merging"), std::string::npos) << e.path();
  }
}

// Answers every source request with the mock's plain scene and keeps the prompts it was given.
class RepairLLM : public MockGenerationLLM {
 public:
  GeneratedSceneSource GenerateSceneSource(const Context& ctx, const GenerationProject& project, GenerationScene scene,
                                           const std::string& style, bool thinking) override {
    prompts.push_back(scene.VisualPrompt);
    scene.VisualPrompt = "修复后的画面";
    return MockGenerationLLM::GenerateSceneSource(ctx, project, scene, style, thinking);
  }
  std::vector<std::string> prompts;
};

TEST_F(RenderPass, ManimSelfRepairKeepsTheFailedSources) {
  auto llm = std::make_shared<RepairLLM>();
  const GenerationProject p = project({"manimce"});
  const fs::path source = p.Scenes[0].SourcePath;
  auto backup = [&](int n) {
    return source.parent_path() / (p.Scenes[0].ID + ".failed-attempt-" + std::to_string(n) + ".py");
  };
  manim_->failuresLeft = 1;
  manim_->failureText = "NameError: name 'Foo' is not defined";
  svc_->renderScenesWithLLM(Context(), p.ID, llm, {});
  EXPECT_EQ(manim_->calls.size(), 2u);
  ASSERT_EQ(llm->prompts.size(), 1u);
  EXPECT_NE(llm->prompts[0].find("Runtime error:\nNameError: name 'Foo' is not defined\n\nPrevious source:\nsource"),
            std::string::npos)
      << llm->prompts[0];
  EXPECT_EQ(test::readFile(backup(1)), "source");
  EXPECT_NE(test::readFile(source).find("class"), std::string::npos);  // the repaired source took its place
  EXPECT_FALSE(fs::exists(source.string() + ".self-repair-1.tmp"));
  GenerationScene s = svc_->store().Get(p.ID).Scenes[0];
  EXPECT_EQ(s.RenderStatus, "ready");
  EXPECT_EQ(s.SourceStatus, "ready");

  // Three failed repairs on a TeX failure: the numbered failure, all backups, and the source sent back.
  const GenerationProject q = project({"manimce"});
  const fs::path qSource = q.Scenes[0].SourcePath;
  manim_->failuresLeft = 4;
  manim_->failureText = "LaTeX Error: xelatex exited";
  const std::string err = errorOf([&] { svc_->renderScenesWithLLM(Context(), q.ID, llm, {}); });
  EXPECT_NE(err.find("Manim 自动修复已尝试 3 次仍未成功: LaTeX Error"), std::string::npos) << err;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(fs::exists(qSource.parent_path() / (q.Scenes[0].ID + ".failed-attempt-" + std::to_string(n) + ".py")))
        << n;
  }
  const GenerationProject after = svc_->store().Get(q.ID);
  EXPECT_EQ(after.Scenes[0].SourceStatus, "dirty");
  EXPECT_EQ(after.Scenes[0].SourcePath, "");
  EXPECT_EQ(after.Stage, "source");
}

// ---- continuing from a stored point ----

class StoredPoints : public RenderPass {
 protected:
  // What tells one review point from the next, as the page and the service read it.
  static std::string point(const GenerationProject& p) {
    std::string out = p.Status + "|" + p.Stage + "|" + std::to_string(p.Progress);
    for (const auto& s : p.Scenes) out += "|" + s.ID + ":" + s.AudioStatus + ":" + s.AudioPath;
    return out;
  }

  // A project as a finished road leaves it (script, sources, renders, narration and subtitles all
  // there), stored at the given stage and status with the progress that point has and the picture
  // review's message.
  GenerationProject storedAt(const std::string& stage, const std::string& status) {
    const std::string id = project({"hyperframes"}).ID;
    const fs::path renders = dir_ / "generated_videos" / id / "renders";
    fs::create_directories(renders);
    svc_->store().Update(id, [&](GenerationProject& p) {
      p.ScriptLines.clear();
      for (auto& s : p.Scenes) {
        p.ScriptLines.push_back({newUUID(), s.OrderIndex, s.Narration, s.DurationMS});
        s.RenderPath = (renders / (s.ID + ".mp4")).string();
        fs::copy_file(shared_->path() / "clip.mp4", s.RenderPath);
        s.RenderStatus = "ready";
      }
    });
    svc_->generateSubtitles(Context(), id);
    const std::map<std::string, int64_t> progress = {
        {"script", 15}, {"storyboard", 30}, {"dubbing", 55}, {"subtitle", 90}, {"idle", 100}};
    return svc_->store().Update(id, [&](GenerationProject& p) {
      p.Stage = stage;
      p.Status = status;
      p.Progress = progress.count(stage) ? progress.at(stage) : 80;
      p.Message = "分镜画面已渲染，请预览确认后继续";
      p.Error = status == "failed" ? "上次的失败" : "";
    });
  }

  void waitForRest(const std::string& id) {
    ASSERT_TRUE(waitFor([&] { return !svc_->isActive(id); }, std::chrono::minutes(2)));
  }
};

// Whatever stage and status a project was stored with, continuing it (the confirmation at a review
// point, "继续生成" after a stop or a failure) either moves it on or fails with a reason, again and
// again up to the subtitle review (and from a stored subtitle or compose point to the finished
// video): it never comes back to the point it was continued from.
TEST_F(StoredPoints, ContinuingFromAnyStoredPointMovesOnOrSaysWhyNot) {
  const std::vector<std::string> stages = {"idle",   "script", "storyboard", "dubbing",  "runtime",
                                           "source", "render", "review",     "subtitle", "compose"};
  for (const std::string status : {"awaiting_review", "failed", "canceled"}) {
    for (const std::string& stage : stages) {
      SCOPED_TRACE(status + " at " + stage);
      const std::string id = storedAt(stage, status).ID;
      std::string road = status + "/" + stage;
      for (int step = 0; step < 8; ++step) {
        const GenerationProject before = svc_->store().Get(id);
        if (before.Status == "completed" || (step > 0 && before.Status == "failed")) break;
        if (before.Status == "awaiting_review") {
          svc_->Continue(id);
        } else {
          svc_->Start(id, false);
        }
        waitForRest(id);
        const GenerationProject after = svc_->store().Get(id);
        road += " -> " + after.Status + "/" + after.Stage;
        if (after.Status == "failed") {
          EXPECT_NE(after.Error, "") << road;
          EXPECT_NE(after.Error, before.Error) << road;
          break;
        }
        ASSERT_NE(point(after), point(before)) << road << ": " << after.Message;
        // What follows the subtitle review is the composition the stored subtitle and compose
        // points go through.
        if (after.Status == "awaiting_review" && after.Stage == "subtitle") break;
      }
      const GenerationProject end = svc_->store().Get(id);
      EXPECT_TRUE(end.Status == "completed" || end.Status == "failed" ||
                  (end.Status == "awaiting_review" && end.Stage == "subtitle"))
          << road;
    }
  }
}

// The generation model of a live configuration: none until configured, then one whose scene
// sources fail while failing is set.
class ModelSwitch : public MockGenerationLLM {
 public:
  GeneratedSceneSource GenerateSceneSource(const Context& ctx, const GenerationProject& project, GenerationScene scene,
                                           const std::string& styleReference, bool thinking) override {
    if (failing) throw Error("模型服务暂时不可用");
    return MockGenerationLLM::GenerateSceneSource(ctx, project, std::move(scene), styleReference, thinking);
  }
  std::atomic<bool> configured{false};
  std::atomic<bool> failing{false};
};

class Regeneration : public StoredPoints {
 protected:
  void SetUp() override {
    StoredPoints::SetUp();
    svc_->Shutdown();
    const fs::path live = dir_ / "live";
    fs::create_directories(live);
    svc_ = NewNativeVideoGenerationService(NewConfigManagerIn(live, nullptr), nullptr, noLog(),
                                           (dir_ / "generated_videos").string());
    svc_->SetSceneRendererRegistry(NewSceneRendererRegistry({html_, manim_}));
    svc_->SetLLMFactory([model = model_](const GenerationProject&) -> std::shared_ptr<GenerationLLM> {
      if (!model->configured) throw Error("请在全局设置中配置大模型翻译服务商");
      return model;
    });
  }

  // A finished project: its pictures, narration, subtitles and final video all there.
  GenerationProject finished() {
    const std::string id = storedAt("idle", "completed").ID;
    const fs::path final = dir_ / "generated_videos" / id / "final.mp4";
    fs::copy_file(shared_->path() / "clip.mp4", final);
    return svc_->store().Update(id, [&](GenerationProject& p) {
      p.FinalVideoPath = final.string();
      p.Progress = 100;
      p.Message = "视频生成完成";
    });
  }

  void regenerate(const std::string& which, const GenerationProject& p) {
    if (which == "all") {
      svc_->RegenerateStage(p.ID, "visual");
    } else {
      svc_->RegenerateScene(p.ID, p.Scenes[0].ID, "新的画面方案", false);
    }
  }

  std::shared_ptr<ModelSwitch> model_ = std::make_shared<ModelSwitch>();
};

// "重新生成画面" (all pictures, or one scene's) that cannot start, for want of a model or of a
// renderer that can work, says why at once and changes nothing: the final video, every render
// and the finished state stay as they were.
TEST_F(Regeneration, ARunThatCannotStartChangesNothing) {
  struct Case {
    std::string which;
    std::string missing;
    std::string error;
  };
  // The renderer's refusal names the scene, not the engine's inner name, and suggests another
  // engine only while one would render.
  const std::string refused = "源码阶段，分镜 1：画面引擎 hyperframes 当前不可用：运行环境缺失";
  const std::vector<Case> cases = {
      {"all", "model", "请在全局设置中配置大模型翻译服务商"},
      {"one", "model", "请在全局设置中配置大模型翻译服务商"},
      {"all", "renderer", refused + "；也可以把该分镜的画面引擎改为「manimce」后重试"},
      {"one", "renderer", refused + "；也可以把该分镜的画面引擎改为「manimce」后重试"},
      {"all", "every renderer", refused},
      {"one", "every renderer", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which + " without a " + c.missing);
    model_->configured = c.missing != "model";
    html_->unusable = c.missing != "model";
    manim_->unusable = c.missing == "every renderer";
    const GenerationProject done = finished();
    const std::string before = toJson(done).dump();
    const size_t rendersBefore = html_->calls.size();

    const std::string err = errorOf([&] { regenerate(c.which, done); });
    EXPECT_EQ(err, c.error);
    EXPECT_FALSE(svc_->isActive(done.ID));
    const GenerationProject after = svc_->store().Get(done.ID);
    EXPECT_EQ(toJson(after).dump(), before);
    EXPECT_EQ(after.Status, "completed");
    EXPECT_FALSE(after.FinalVideoPath.empty());
    for (const auto& s : after.Scenes) {
      EXPECT_EQ(s.RenderStatus, "ready");
      EXPECT_FALSE(s.RenderPath.empty());
      EXPECT_EQ(s.SourceStatus, "ready");
    }
    EXPECT_EQ(html_->calls.size(), rendersBefore);
  }
}

// The adjustments in plain words need the model as well: without it they are refused at once and
// the finished project stays finished (a failed one would offer "继续生成" from the script).
TEST_F(Regeneration, AnAdjustmentWithoutAModelChangesNothing) {
  const GenerationProject done = finished();
  const std::string before = toJson(done).dump();
  const std::vector<std::pair<std::string, std::function<void()>>> adjustments = {
      {"script", [&] { svc_->RefineScript(done.ID, "更口语化", false); }},
      {"storyboard", [&] { svc_->RefineStoryboard(done.ID, "更多镜头", false); }},
      {"scene", [&] { svc_->RefineSceneVisualPrompt(done.ID, done.Scenes[0].ID, "换成蓝色"); }},
  };
  for (const auto& [name, adjust] : adjustments) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errorOf(adjust), "请在全局设置中配置大模型翻译服务商");
    EXPECT_FALSE(svc_->isActive(done.ID));
    EXPECT_EQ(toJson(svc_->store().Get(done.ID)).dump(), before);
  }
}

// A regeneration that started and then failed (the model's answers fail) leaves the project where
// the confirmation said: continuing afterwards makes the pictures, keeping the script and the
// narration, instead of starting over from the script.
TEST_F(Regeneration, AFailureAfterTheStartContinuesAtThePictures) {
  model_->configured = true;
  for (const std::string which : {"all", "one"}) {
    SCOPED_TRACE(which);
    model_->failing = true;
    const GenerationProject done = finished();
    regenerate(which, done);
    waitForRest(done.ID);
    const GenerationProject failed = svc_->store().Get(done.ID);
    ASSERT_EQ(failed.Status, "failed");
    EXPECT_NE(failed.Error.find("模型服务暂时不可用"), std::string::npos) << failed.Error;
    EXPECT_EQ(failed.FinalVideoPath, "");

    model_->failing = false;
    const size_t rendersBefore = html_->calls.size();
    svc_->Start(done.ID, false);
    waitForRest(done.ID);
    const GenerationProject after = svc_->store().Get(done.ID);
    EXPECT_EQ(after.Status, "awaiting_review") << after.Error;
    EXPECT_EQ(after.Stage, "review");
    EXPECT_EQ(toJson(after.ScriptLines).dump(), toJson(done.ScriptLines).dump());
    ASSERT_EQ(after.Scenes.size(), done.Scenes.size());
    for (size_t i = 0; i < after.Scenes.size(); ++i) {
      EXPECT_EQ(after.Scenes[i].AudioStatus, "ready");
      EXPECT_EQ(after.Scenes[i].AudioPath, done.Scenes[i].AudioPath);
      EXPECT_EQ(after.Scenes[i].RenderStatus, "ready");
    }
    EXPECT_EQ(html_->calls.size() - rendersBefore, 1u);
    if (which == "one") {
      EXPECT_EQ(after.Scenes[0].VisualPrompt, "新的画面方案");
    }
  }
}

TEST(RenderCheck, SizeRateAndLength) {
  TempDir dir;
  struct Case {
    std::string rate;
    std::string seconds;
    int64_t durationMS;
    std::string want;
  } cases[] = {
      {"23.95", "2", 2000, ""},  {"25", "2", 2000, "输出帧率为 25.00，需要 24 FPS"},
      {"24", "2.45", 2000, ""},  {"24", "2.6", 2000, "输出时长 2.62 秒与目标 2.00 秒不一致"} /* 63 whole frames */,
      {"24", "11.9", 10000, ""},
  };
  for (const auto& c : cases) {
    const fs::path clip = dir / (c.rate + "-" + c.seconds + ".mp4");
    makeClip(clip, c.rate, c.seconds);
    EXPECT_EQ(errorOf([&] { validateGenerationRender(NewFFmpegWrapper(), clip.string(), c.durationMS); }), c.want)
        << c.rate << " fps, " << c.seconds << " s";
  }
  const fs::path small = dir / "small.mp4";
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=1280x720:r=24:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          small.string()});
  EXPECT_EQ(errorOf([&] { validateGenerationRender(NewFFmpegWrapper(), small.string(), 1000); }),
            "输出尺寸为 1280x720，需要 1920x1080");
}

}  // namespace
}  // namespace tarvio
