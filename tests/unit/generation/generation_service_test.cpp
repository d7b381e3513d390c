// The generation service without renders: progress arithmetic, the stage helpers, run control
// (one task per project, Cancel, recovery after a restart, deletion), scene addressing by
// position, the brief's rules and the dirty-marking of text edits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_manager.h"
#include "generation/builtin_generation_style_skills.h"
#include "generation/native_video_generation_service.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/uuid.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;

namespace {

// Tasks run in the background, so tests poll for their effects; false means the limit passed and
// has to be asserted.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return test::eventually(pred, limit);
}

// Audio and subtitles start dirty, so a test that needs them ready must set them itself.
GenerationScene scene(const std::string& render, const std::string& source, int64_t progress) {
  GenerationScene s;
  s.ID = newUUID();
  s.RenderStatus = render;
  s.SourceStatus = source;
  s.RenderProgress = progress;
  s.AudioStatus = kGenerationAssetDirty;
  s.SubtitleStatus = kGenerationAssetDirty;
  s.DurationMS = 2000;
  return s;
}

// Gives each test its own service on a temporary folder, with the mock setting saved before the
// service is made. Progress events are collected in one list under a lock, and scenes can be
// written straight into the store, so a test can begin at any stage without running the ones
// before it.
class GenerationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = NewConfigManagerIn(dir.path(), nullptr);
    AppConfig c = config->GetConfig();
    c.UseMock = true;
    config->SaveConfig(c);
    // The logger looks at logHook on every line, so a test can still set the hook after the
    // service exists.
    svc = NewNativeVideoGenerationService(
        config, nullptr,
        [this](const std::string& line) {
          if (logHook) logHook(line);
        },
        (dir / "generated_videos").string());
    svc->SetStyleSkillPromptBuilder(
        [](const std::vector<std::string>& ids) { return BuildBuiltInGenerationStylePrompt(ids); });
    // Events can come from a task's thread while the test reads the list, hence the lock.
    svc->SetProgressCallback([this](const GenerationProgress& p) {
      std::lock_guard lock(mu);
      events.push_back(p);
    });
  }
  // Members are destroyed in reverse order, the event list and its mutex before the service.
  // Shutting down here happens while everything the callbacks use still exists.
  void TearDown() override { svc->Shutdown(); }

  CreateGenerationProjectInput brief() {
    CreateGenerationProjectInput in;
    in.Title = "勾股定理";
    in.Topic = "用动画讲清楚勾股定理";
    in.TargetDurationSec = 8;
    return in;
  }
  // A project holding the given scenes (orderIndex set from their position).
  GenerationProject withScenes(std::vector<GenerationScene> scenes) {
    GenerationProject p = svc->Create(brief());
    return svc->store().Update(p.ID, [&](GenerationProject& stored) {
      for (size_t i = 0; i < scenes.size(); ++i) scenes[i].OrderIndex = static_cast<int64_t>(i);
      stored.Scenes = scenes;
    });
  }
  size_t eventCount() {
    std::lock_guard lock(mu);
    return events.size();
  }

  // Declared first and so destroyed last: the folder outlives the service that keeps its files
  // there.
  TempDir dir;
  std::shared_ptr<ConfigManager> config;
  LogFunc logHook;  // set before a test starts any task
  std::shared_ptr<NativeVideoGenerationService> svc;
  // Guards events.
  std::mutex mu;
  std::vector<GenerationProgress> events;
};

// The wanted values fit 20 points for a ready source and up to 80 for the render, averaged over
// the scenes. In the second case (100 + 60 + 0) / 3 is 53, and 55 + 25 * 53 / 100 is 68, rounded
// down. The last case shows that a ready render counts in full even when its source is dirty.
TEST(GenerationProgressPoints, ScenePointsRunFrom55To80) {
  struct Case {
    std::vector<GenerationScene> scenes;
    int64_t want;
  } cases[] = {
      {{}, 55},
      {{scene("ready", "ready", 0), scene("running", "ready", 50), scene("dirty", "dirty", 0)}, 68},
      {{scene("running", "ready", 99)}, 79},   // 99 points, never 100 before the render is ready
      {{scene("running", "ready", 250)}, 79},  // progress limited to 99
      {{scene("running", "dirty", 50)}, 65},   // no source points, render points still count
      {{scene("ready", "dirty", 0), scene("ready", "ready", 0)}, 80},
  };
  for (const auto& c : cases) {
    GenerationProject p;
    p.Scenes = c.scenes;
    EXPECT_EQ(generationScenePointProgress(p), c.want) << c.scenes.size() << " scenes";
  }
}

TEST_F(GenerationServiceTest, StageHelpersStoreBeforeTheyAnnounce) {
  GenerationProject p =
      withScenes({scene("ready", "ready", 0), scene("running", "ready", 50), scene("dirty", "dirty", 0)});
  // Every event carries the project exactly as stored at that moment.
  svc->SetProgressCallback([this](const GenerationProgress& e) {
    // Read back inside the callback, the stored project can equal the event's only if the change
    // was stored before the event was sent.
    const GenerationProject stored = svc->store().Get(e.ProjectID);
    EXPECT_EQ(toJson(*e.Project).dump(), toJson(stored).dump());
    std::lock_guard lock(mu);
    events.push_back(e);
  });

  // In the render stage the passed 75 is not used: the progress comes from the scenes, 68 for this
  // set as in the point table.
  EXPECT_EQ(svc->setStage(p.ID, "render", 75, "渲染中", "running").Progress, 68);
  svc->setStage(p.ID, "dubbing", 50, "配音", "running");
  EXPECT_EQ(svc->setStage(p.ID, "dubbing", 45, "配音", "running").Progress, 50);  // never moves back
  // The same call gives different review points by stage: dubbing stays where it is at 55, while
  // render moves to "review" at 80.
  svc->waitForReview(p.ID, "配音已生成，请逐段试听确认");
  EXPECT_EQ(svc->store().Get(p.ID).Progress, 55);
  EXPECT_EQ(svc->setStage(p.ID, "dubbing", 40, "配音", "running").Progress, 40);  // a new dubbing start

  svc->setStage(p.ID, "render", 0, "渲染中", "running");
  svc->waitForReview(p.ID, "分镜画面已渲染，请预览确认后继续");
  GenerationProject review = svc->store().Get(p.ID);
  EXPECT_EQ(review.Stage, "review");
  EXPECT_EQ(review.Progress, 80);
  EXPECT_EQ(review.Status, "awaiting_review");

  svc->complete(p.ID);
  GenerationProject done = svc->store().Get(p.ID);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.Stage, "idle");
  EXPECT_EQ(done.Progress, 100);
  // One event for each call above: five setStage calls, two waits for review and one completion.
  // The setStage that kept the old progress sent one too.
  EXPECT_EQ(eventCount(), 8u);

  // Without an emitter nothing is sent and nothing fails.
  svc->SetProgressCallback(nullptr);
  EXPECT_NO_THROW(svc->setStage(p.ID, "script", 1, "正在生成文稿", "running"));
}

TEST_F(GenerationServiceTest, SceneMutatorsRefuseAVanishedPosition) {
  GenerationProject p = withScenes({scene("dirty", "dirty", 0), scene("dirty", "dirty", 0)});
  const std::string first = p.Scenes[0].ID;
  // Position and id must both match: position 2 is past the end, and position 1 holds a scene with
  // another id.
  EXPECT_EQ(errorOf([&] { generationSceneAt(p, 2, first); }), "分镜已变更，请刷新后重试");
  EXPECT_EQ(errorOf([&] { generationSceneAt(p, 1, first); }), "分镜已变更，请刷新后重试");
  EXPECT_EQ(&generationSceneAt(p, 0, first), &p.Scenes[0]);

  // A failure reported for a position that now holds another scene (or none) marks nothing.
  svc->markSceneError(p.ID, 1, first, "渲染失败", "render");
  svc->markSceneError(p.ID, 7, first, "渲染失败", "render");
  const GenerationProject after = svc->store().Get(p.ID);
  for (const auto& s : after.Scenes) {
    EXPECT_EQ(s.RenderStatus, "dirty");
    EXPECT_EQ(s.Error, "");
  }
  svc->markSceneError(p.ID, 0, first, "渲染失败", "render");
  EXPECT_EQ(svc->store().Get(p.ID).Scenes[0].RenderStatus, "error");
}

TEST_F(GenerationServiceTest, OneTaskPerProjectAndCancelOutsideDubbingReturnsAtOnce) {
  GenerationProject p = svc->Create(brief());
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  // The task uses the test's locals by reference, so the test has to see it end before it returns.
  svc->launch(p.ID, [&](const Context& ctx) {
    svc->setStage(p.ID, "render", 0, "渲染中", "running");
    // From here the task goes on until it is both cancelled and released, which keeps it active
    // after Cancel so that the state in between can be checked.
    entered = true;
    while (!ctx.cancelled() || !release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Throws because the context is cancelled, so the task ends the way an interrupted step does.
    ctx.check();
  });
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));

  EXPECT_EQ(errorOf([&] { svc->launch(p.ID, [](const Context&) {}); }), "该项目正在生成");
  EXPECT_EQ(errorOf([&] { svc->Delete(p.ID); }), "生成任务运行时不能删除项目");
  // Here the refusal comes from the project's status, which is running and not waiting for a
  // review.
  EXPECT_EQ(errorOf([&] { svc->Continue(p.ID); }), "当前阶段无需确认，不能继续");

  // Counted before the cancel, so that the one event more is known to be Cancel's own and not the
  // ending task's.
  const size_t before = eventCount();
  svc->Cancel(p.ID);  // the task is still running: Cancel does not wait outside dubbing
  EXPECT_TRUE(svc->isActive(p.ID));
  GenerationProject canceled = svc->store().Get(p.ID);
  EXPECT_EQ(canceled.Status, "canceled");
  EXPECT_EQ(canceled.Message, "生成已停止，可继续生成");
  release = true;
  ASSERT_TRUE(waitUntil([&] { return !svc->isActive(p.ID); }));
  // The step's cancellation found "canceled" already stored: message kept, nothing more sent.
  EXPECT_EQ(svc->store().Get(p.ID).Message, "生成已停止，可继续生成");
  EXPECT_EQ(eventCount(), before + 1);

  EXPECT_EQ(errorOf([&] { svc->Cancel(p.ID); }), "该项目没有运行中的生成任务");
  // Deletion was refused while the task was active; now it works and takes the project's folder
  // with it.
  EXPECT_NO_THROW(svc->Delete(p.ID));
  EXPECT_FALSE(fs::exists(dir / "generated_videos" / p.ID));
}

TEST_F(GenerationServiceTest, ASecondContinuationStartsNothing) {
  // The second continuation of a double press is held right after it read the review point.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, held = false, released = false;
  };
  // The hook lives in the fixture and outlasts this test's body, so it shares ownership of the
  // state it uses.
  auto hold = std::make_shared<Hold>();
  logHook = [hold](const std::string& line) {
    // The other log lines pass straight through; only the one a continuation writes can be held.
    if (line.find(" continue stage=") == std::string::npos) return;
    std::unique_lock lock(hold->mu);
    if (!hold->armed) return;
    // Disarmed by the first continuation that arrives, so the later one on the test's own thread
    // is not held as well.
    hold->armed = false;
    hold->held = true;
    hold->cv.notify_all();
    // The wait has a limit, so a test that fails before the release does not block the service for
    // good.
    hold->cv.wait_for(lock, scaled(std::chrono::seconds(30)), [&] { return hold->released; });
  };
  GenerationProject p = withScenes({scene("dirty", "dirty", 0)});
  svc->store().Update(p.ID, [](GenerationProject& s) {
    s.Stage = "storyboard";
    s.Status = "awaiting_review";
    s.Progress = 35;
  });
  const auto stored = [&] { return svc->store().Get(p.ID); };

  // While the first continuation's task is starting (registered, the project still at its review
  // point), a second one is refused.
  std::atomic<bool> release{false};
  // This task takes the project's slot and changes nothing in the store, so the refusal below can
  // come only from the slot.
  svc->launch(p.ID, [&](const Context&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_EQ(errorOf([&] { svc->Continue(p.ID); }), "该项目正在生成");
  release = true;
  ASSERT_TRUE(waitUntil([&] { return !svc->isActive(p.ID); }));
  EXPECT_EQ(stored().Stage, "storyboard");
  EXPECT_EQ(stored().Status, "awaiting_review");

  // The second continuation read the storyboard review; the first one's task then ran to the next
  // review point and ended before the second took the project's slot: it must not continue that
  // point, which nobody confirmed.
  {
    // Armed only now, so the refused continuation above cannot use up the hold.
    std::lock_guard lock(hold->mu);
    hold->armed = true;
  }
  std::string second = "not returned";
  // On a thread of its own, because this call blocks inside the log hook until it is released.
  std::thread press([&] { second = errorOf([&] { svc->Continue(p.ID); }); });
  {
    std::unique_lock lock(hold->mu);
    // The other continuation must not start before this one is held, or the held one would read
    // the later review point and the test would prove nothing.
    ASSERT_TRUE(hold->cv.wait_for(lock, scaled(std::chrono::seconds(20)), [&] { return hold->held; }));
  }
  svc->Continue(p.ID);
  // Both conditions are needed: the project still reads as awaiting review while the new task is
  // starting, and an inactive project could have ended in a failure.
  ASSERT_TRUE(waitUntil([&] { return !svc->isActive(p.ID) && stored().Status == "awaiting_review"; }));
  const GenerationProject reached = stored();
  EXPECT_EQ(reached.Stage, "dubbing");
  {
    std::lock_guard lock(hold->mu);
    hold->released = true;
  }
  hold->cv.notify_all();
  press.join();
  // The slot is free again by now, so only a second look at the review point can refuse this call.
  EXPECT_EQ(second, "当前阶段无需确认，不能继续");
  EXPECT_FALSE(svc->isActive(p.ID));
  // Comparing the whole record also covers the update time: the refused call stored nothing.
  EXPECT_EQ(toJson(stored()).dump(), toJson(reached).dump());
}

TEST_F(GenerationServiceTest, CancelInDubbingWaitsForTheTaskAndRestoresRunningNarration) {
  GenerationProject p = withScenes({scene("dirty", "dirty", 0)});
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  svc->launch(p.ID, [&](const Context& ctx) {
    svc->updateProjectAndEmit(p.ID, [](GenerationProject& s) {
      s.Stage = "dubbing";
      s.Status = "running";
      // Stands for a narration being spoken when the cancel comes.
      s.Scenes[0].AudioStatus = "running";
    });
    entered = true;
    while (!ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The delay after the cancellation makes a Cancel that returned early visible: finished would
    // still be false.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    finished = true;
    ctx.check();
  });
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  svc->Cancel(p.ID);
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(svc->isActive(p.ID));
  const GenerationProject after = svc->store().Get(p.ID);
  EXPECT_EQ(after.Status, "canceled");
  // With the task gone nothing would move a "running" narration on, so it reads as dirty again.
  EXPECT_EQ(after.Scenes[0].AudioStatus, "dirty");
}

TEST_F(GenerationServiceTest, FailedStepIsStoredAndAnnounced) {
  GenerationProject p = svc->Create(brief());
  // The text of the thrown error becomes both the stored error and the message, without a prefix.
  svc->launch(p.ID, [&](const Context&) { throw Error("生成分镜失败: boom"); });
  ASSERT_TRUE(waitUntil([&] { return !svc->isActive(p.ID); }));
  const GenerationProject after = svc->store().Get(p.ID);
  EXPECT_EQ(after.Status, "failed");
  EXPECT_EQ(after.Error, "生成分镜失败: boom");
  EXPECT_EQ(after.Message, "生成分镜失败: boom");
  std::lock_guard lock(mu);
  // Must stop the test when it fails, since back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Status, "failed");
}

TEST_F(GenerationServiceTest, ARunCutOffByARestartReadsAsCanceled) {
  GenerationProject p = withScenes({scene("running", "ready", 40)});
  // Writes "running" into the store without launching a task, which is the state a process that
  // ended in the middle of a run leaves behind.
  svc->store().Update(p.ID, [](GenerationProject& s) {
    s.Status = "running";
    s.Stage = "render";
  });
  const std::string stamped = svc->store().Get(p.ID).UpdatedAt;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // updatedAt has whole seconds

  // Listing is what finds the running project without a task and marks it canceled.
  auto list = svc->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, "canceled");
  EXPECT_EQ(list[0].Message, "上次生成已中断，可继续生成");
  EXPECT_NE(list[0].UpdatedAt, stamped);
  EXPECT_EQ(list[0].Scenes[0].RenderStatus, "running");  // scene statuses stay as stored

  // An id of the wrong form and a well-formed id without a project give different errors.
  EXPECT_EQ(errorOf([&] { svc->ProjectDirectory("../x"); }), "invalid generation project id");
  EXPECT_EQ(errorOf([&] { svc->ProjectDirectory(newUUID()); }), "AI 视频项目文件不存在，请刷新项目列表");
}

TEST_F(GenerationServiceTest, TheBriefsRules) {
  const std::string skill = ListBuiltInGenerationStyleSkills().at(0).id;
  // An empty or unknown mode becomes "auto", and a chosen skill turns "auto" into "web". An
  // explicit "manim" is not overruled: together with a skill it is refused.
  struct Case {
    std::string mode;
    std::vector<std::string> skills;
    std::string wantMode;
    std::string wantError;
  } cases[] = {
      {"", {}, "auto", ""},
      {"bogus", {}, "auto", ""},
      {"web", {}, "web", ""},
      {"auto", {skill}, "web", ""},
      {"auto", {"__auto__", skill}, "web", ""},
      {"manim", {skill}, "", "selected style skill requires the web renderer"},
  };
  for (const auto& c : cases) {
    CreateGenerationProjectInput in = brief();
    in.RendererMode = c.mode;
    // Without skills the field keeps its default, as in a brief that does not mention them.
    if (!c.skills.empty()) in.StyleSkillIDs = c.skills;
    // A duration that is not positive is replaced by 60 s, checked in every case that succeeds.
    in.TargetDurationSec = -5;
    GenerationProject p;
    const std::string err = errorOf([&] { p = svc->Create(in); });
    EXPECT_EQ(err, c.wantError) << c.mode;
    // A refused brief leaves no project to look at.
    if (!err.empty()) continue;
    EXPECT_EQ(p.RendererMode, c.wantMode) << c.mode;
    EXPECT_EQ(p.TargetDurationSec, 60);
    EXPECT_EQ(p.Language, "zh");
    // The automatic choice takes over the list: the skill named next to it is dropped, though the
    // mode is still "web".
    if (!c.skills.empty() && c.skills[0] == "__auto__") {
      EXPECT_EQ(std::vector<std::string>(p.StyleSkillIDs.begin(), p.StyleSkillIDs.end()),
                std::vector<std::string>{"__auto__"});
    }
  }

  CreateGenerationProjectInput missingVoice = brief();
  missingVoice.ReferenceVoicePath = (dir / "nope.wav").string();
  EXPECT_EQ(errorOf([&] { svc->Create(missingVoice); }), "选择的参考音色文件不存在");
}

TEST_F(GenerationServiceTest, SettingsUpdateResetsOnlyOnAContentChange) {
  GenerationProject p = withScenes({scene("ready", "ready", 0)});
  // Gives the project a script, a review status and voice settings, so that a reset has something
  // to lose.
  svc->store().Update(p.ID, [](GenerationProject& s) {
    s.ScriptLines = {{newUUID(), 0, "第一句", 2000}};
    s.Status = "awaiting_review";
    s.DubbingModel = "model-a";
    s.ReferenceVoicePath = "/voices/a.wav";
  });
  CreateGenerationProjectInput in = brief();
  // Only the title differs. The brief names no dubbing model, and the project keeps "model-a" all
  // the same.
  in.Title = "新标题";
  GenerationProject same = svc->UpdateSettings(p.ID, in);
  EXPECT_EQ(same.Title, "新标题");
  EXPECT_EQ(same.Scenes.size(), 1u);
  EXPECT_EQ(same.Status, "awaiting_review");
  EXPECT_EQ(same.DubbingModel, "model-a");

  // The project was created with "zh", so this changes the content: script and scenes go, and the
  // voice settings are cleared with them.
  in.Language = "en";
  GenerationProject reset = svc->UpdateSettings(p.ID, in);
  EXPECT_EQ(reset.Status, "draft");
  EXPECT_EQ(reset.Stage, "idle");
  EXPECT_TRUE(reset.Scenes.empty());
  EXPECT_TRUE(reset.ScriptLines.empty());
  EXPECT_EQ(reset.DubbingModel, "");
  EXPECT_EQ(reset.ReferenceVoicePath, "");
}

TEST_F(GenerationServiceTest, TextEditsMarkExactlyTheirDependents) {
  // The edit gets the service and the stored project; the check gets the first scene as stored
  // afterwards.
  struct Case {
    const char* name;
    std::function<void(NativeVideoGenerationService&, const GenerationProject&)> edit;
    std::function<void(const GenerationScene&)> check;
  } cases[] = {
      {"narration with a following subtitle",
       [](auto& s, const auto& p) { s.UpdateSceneNarration(p.ID, p.Scenes[0].ID, " 新旁白 "); },
       [](const GenerationScene& s) {
         EXPECT_EQ(s.Narration, "新旁白");
         // The subtitle equalled the old narration, so it follows the new one.
         EXPECT_EQ(s.SubtitleText, "新旁白");
         EXPECT_EQ(s.AudioStatus, "dirty");
         EXPECT_EQ(s.SourceStatus, "dirty");
         EXPECT_EQ(s.SubtitleStatus, "dirty");
         EXPECT_EQ(s.RenderPath, "");
       }},
      {"narration with an edited subtitle",
       [](auto& s, const auto& p) {
         // The order matters: the subtitle has to differ from the narration before the narration
         // changes, or it would follow.
         s.UpdateSceneSubtitle(p.ID, p.Scenes[0].ID, "手改字幕");
         s.UpdateSceneNarration(p.ID, p.Scenes[0].ID, "新旁白");
       },
       [](const GenerationScene& s) { EXPECT_EQ(s.SubtitleText, "手改字幕"); }},
      {"blank TTS text", [](auto& s, const auto& p) { s.UpdateSceneTtsText(p.ID, p.Scenes[0].ID, "   "); },
       [](const GenerationScene& s) {
         // Spaces alone are stored as an empty text. Speech and picture must be made again, but
         // the subtitle and the scene's source do not depend on this text.
         EXPECT_EQ(s.TtsText, "");
         EXPECT_EQ(s.AudioStatus, "dirty");
         EXPECT_EQ(s.RenderStatus, "dirty");
         EXPECT_EQ(s.SubtitleStatus, "ready");
         EXPECT_EQ(s.SourceStatus, "ready");
       }},
      {"subtitle", [](auto& s, const auto& p) { s.UpdateSceneSubtitle(p.ID, p.Scenes[0].ID, "字幕"); },
       [](const GenerationScene& s) {
         EXPECT_EQ(s.SubtitleStatus, "dirty");
         // A subtitle touches only the composed video: speech and rendered picture stay ready, and
         // just the composed path is cleared.
         EXPECT_EQ(s.AudioStatus, "ready");
         EXPECT_EQ(s.RenderStatus, "ready");
         EXPECT_EQ(s.ComposedPath, "");
       }},
      {"visual prompt", [](auto& s, const auto& p) { s.UpdateSceneVisualPrompt(p.ID, p.Scenes[0].ID, "新画面"); },
       [](const GenerationScene& s) {
         // A new prompt needs new source and a new render, whose progress starts from 0; the
         // speech is unaffected.
         EXPECT_EQ(s.SourceStatus, "dirty");
         EXPECT_EQ(s.RenderStatus, "dirty");
         EXPECT_EQ(s.AudioStatus, "ready");
         EXPECT_EQ(s.RenderProgress, 0);
       }},
      {"script line of no scene", [](auto& s, const auto& p) { s.UpdateScriptLine(p.ID, p.ScriptLines[1].ID, "x"); },
       [](const GenerationScene& s) {
         // The edited line has order index 5 and the project has one scene at 0, so no scene takes
         // the text.
         EXPECT_EQ(s.Narration, "旧旁白");
         EXPECT_EQ(s.AudioStatus, "ready");
       }},
  };
  for (const auto& c : cases) {
    // Every asset starts ready and every path set, so whatever is dirty or empty in a check was
    // made so by the edit.
    GenerationScene s = scene("ready", "ready", 100);
    s.AudioStatus = s.SubtitleStatus = "ready";
    // Equal texts are what lets the subtitle follow a narration edit.
    s.Narration = s.SubtitleText = "旧旁白";
    s.RenderPath = "/r.mp4";
    s.ComposedPath = "/c.mp4";
    GenerationProject p = withScenes({s});
    p = svc->store().Update(p.ID, [](GenerationProject& st) {
      st.ScriptLines = {{newUUID(), 0, "旧旁白", 2000}, {newUUID(), 5, "孤行", 2000}};
      st.Status = "completed";
      st.FinalVideoPath = "/final.mp4";
    });
    c.edit(*svc, p);
    const GenerationProject after = svc->store().Get(p.ID);
    SCOPED_TRACE(c.name);
    c.check(after.Scenes[0]);
    // Holds for every case, even the script line without a scene: the finished video no longer
    // matches the texts, while the status is left alone.
    EXPECT_EQ(after.FinalVideoPath, "");
    EXPECT_EQ(after.Status, "completed");
  }

  GenerationProject running = withScenes({scene("ready", "ready", 0)});
  svc->store().Update(running.ID, [](GenerationProject& st) { st.Status = "running"; });
  EXPECT_EQ(errorOf([&] { svc->UpdateSceneNarration(running.ID, running.Scenes[0].ID, "x"); }),
            "cannot edit narration while generation is running");
  // The project is still running here, yet the error is about the text: a blank narration is
  // refused before the status is looked at.
  EXPECT_EQ(errorOf([&] { svc->UpdateSceneNarration(running.ID, running.Scenes[0].ID, "  "); }),
            "narration is required");
}

TEST_F(GenerationServiceTest, RegenerationChecks) {
  GenerationProject p =
      withScenes({scene("ready", "ready", 0), scene("ready", "ready", 0), scene("dirty", "ready", 0)});
  // Only the local copy changes; the checks below are static and work on the project they are
  // given, not on the store.
  for (auto& s : p.Scenes) {
    s.AudioStatus = "ready";
    s.AudioPath = (dir / (s.ID + ".wav")).string();
    writeFile(s.AudioPath, "x");
    s.RenderPath = (dir / (s.ID + ".mp4")).string();
  }
  // The third scene gets a path but no file and its render is dirty, so "final" is refused for it,
  // named by its number counted from 1.
  writeFile(p.Scenes[0].RenderPath, "x");
  writeFile(p.Scenes[1].RenderPath, "x");
  EXPECT_EQ(errorOf([&] { NativeVideoGenerationService::validateGenerationRegeneration(p, "final"); }),
            "分镜 3 的画面尚未完成，请先生成画面");
  // Making the pictures again does not need the old ones to be complete.
  EXPECT_EQ(errorOf([&] { NativeVideoGenerationService::validateGenerationRegeneration(p, "visual"); }), "");
  // Stage names are compared exactly, capitals included.
  EXPECT_EQ(errorOf([&] { NativeVideoGenerationService::validateGenerationRegeneration(p, "Visual"); }),
            "不支持重新生成该阶段");

  // A copy, because the reset changes the project it is given.
  GenerationProject visual = p;
  visual.Scenes[0].VisualPrompt = "保留";
  NativeVideoGenerationService::resetGenerationStage(visual, "visual");
  EXPECT_EQ(visual.Stage, "source");
  // 55 is where the scene points begin, with no picture done yet.
  EXPECT_EQ(visual.Progress, 55);
  // The reset drops what was rendered but keeps the prompt and the speech it can be made from
  // again.
  EXPECT_EQ(visual.Scenes[0].VisualPrompt, "保留");
  EXPECT_EQ(visual.Scenes[0].RenderPath, "");
  EXPECT_EQ(visual.Scenes[0].AudioStatus, "ready");
}

TEST(ManimSelfRepairHelpers, FeedbackAndTeXDetection) {
  TempDir dir;
  const std::string output = (dir / "renders/s1.silent.mp4").string();
  fs::create_directories(dir / "renders");
  // The log is looked for next to the output under the scene's id. Without one, or with an empty
  // one, the run's own error is the feedback.
  EXPECT_EQ(NativeVideoGenerationService::manimRenderFeedback(output, "s1", "exit status 1"), "exit status 1");
  writeFile(dir / "renders/s1.manim.log", "");
  EXPECT_EQ(NativeVideoGenerationService::manimRenderFeedback(output, "s1", "exit status 1"), "exit status 1");
  // 30000 bytes in all: the feedback keeps the last 12000 behind three dots, so all of the "a"
  // part falls away. The end of the log is the part that is kept.
  std::string log(18000, 'a');
  log += std::string(12000, 'b');
  writeFile(dir / "renders/s1.manim.log", log);
  EXPECT_EQ(NativeVideoGenerationService::manimRenderFeedback(output, "s1", "x"), "..." + std::string(12000, 'b'));

  // TeX is recognised in any mix of capitals and within longer words such as "xelatex", but only
  // for a manimce scene; an ordinary Python error does not count.
  struct Case {
    const char* type;
    const char* error;
    bool want;
  } cases[] = {
      {"manimce", "Error: LaTeX compilation failed", true},
      {"manimce", "xelatex not found", true},
      {"manimce", "tex_file_writing: cannot write", true},
      {"manimce", "NameError: name 'Foo' is not defined", false},
      {"hyperframes", "latex error", false},
  };
  for (const auto& c : cases) {
    GenerationScene s;
    s.RendererType = c.type;
    s.Error = c.error;
    EXPECT_EQ(NativeVideoGenerationService::shouldRegenerateManimSource(s), c.want) << c.error;
  }
}

}  // namespace
