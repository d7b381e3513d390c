// The digital-human voice cloner of App: its checks, its working folder and the dhclone:progress
// events around the request, with nothing after the final one.
#include <gtest/gtest.h>

#include <atomic>

#include "integration/lipsync/lipsync_app_rig.h"
#include "util/json_io.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LipSyncAppRig;

std::vector<std::string> statuses(const std::vector<json>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) out.push_back(e["status"].get<std::string>());
  return out;
}

TEST(DigitalHumanClone, RefusalsEmitNothing) {
  LipSyncAppRig r;
  // The project exists, so none of the refusals below can be blamed on an unknown id.
  const std::string id = r.store().Create(r.face).ID;
  EXPECT_EQ(r.refusal("CloneDigitalHumanVoice", {"你好", "/no/ref.wav", "", "zh", "", id}),
            "参考音频文件不存在: /no/ref.wav");
  // The service option is matched by its exact letters: "Local" is refused although "local" is
  // valid.
  EXPECT_EQ(r.refusal("CloneDigitalHumanVoice", {"你好", r.voice, "", "zh", "Local", id}),
            "无效的 AI 服务选项 \"Local\"，请选择 local 或 remote");
  // "remote" is a known option, so it gets past the check above and is turned away for a different
  // reason; "cloud" below is no known way of processing and gets a third message.
  EXPECT_EQ(r.refusal("CloneDigitalHumanVoice", {"你好", r.voice, "", "zh", "remote", id}),
            "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理");
  EXPECT_EQ(r.refusal("CloneDigitalHumanVoice", {"你好", r.voice, "", "zh", "cloud", id}),
            "无效的项目处理方式: \"cloud\"");
  // Refusals come before the first progress event and before the request, so the page never sees a
  // clone begin that cannot run.
  EXPECT_TRUE(r.events("dhclone:progress").empty());
  EXPECT_TRUE(r.ai->requestsTo("/api/digital_human/clone").empty());
}

// The voice the page named is handed on as the gate opened it: swapped for a link to a private
// sound once the call is under way, it reaches no service (the clone's reference, the subtitles'
// narration).
TEST(DigitalHumanClone, ASoundSwappedDuringTheCallReachesNoService) {
  // Both methods take a voice path from the page, so each is run through the same swap with the
  // service path that must stay unused.
  const struct {
    const char* method;
    const char* path;
  } rows[] = {{"CloneDigitalHumanVoice", "/api/digital_human/clone"},
              {"GenerateDigitalHumanSubtitles", "/api/digital_human/subtitles"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    LipSyncAppRig r;
    const std::string id = r.store().Create(r.face).ID;
    const fs::path secret = test::makeToneWav(r.fixture->dir / "private.wav", 1.0, 880);
    // The link is prepared next to the voice, so the rename in the hook stays on one file system
    // and replaces the file in a single step.
    const fs::path swapped = r.voice + ".swap";
    fs::create_symlink(secret, swapped);
    std::atomic<bool> swappedIn = false;
    // This log line marks the start of the call, which makes it the cue for swapping the file
    // while the call is already running.
    const std::string step = std::string("[") + row.method + "] ===== CALLED FROM FRONTEND =====";
    r.fixture->shell.onEmit = [&](const std::string& name, const json& payload) {
      // The flag lets the swap happen once: after the rename the prepared link is gone, and a
      // second rename would throw.
      if (name != "debug:log" || swappedIn) return;
      if (payload.value("message", "") != step) return;
      fs::rename(swapped, r.voice);
      swappedIn = true;
    };
    // The two methods order their arguments differently: the language is the fourth for the clone
    // and the third for the subtitles.
    const json args = std::string(row.method) == "CloneDigitalHumanVoice" ? json{"你好", r.voice, "", "zh", "", id}
                                                                          : json{"你好", r.voice, "zh", "", "", id};
    EXPECT_FALSE(r.refusal(row.method, args).empty());
    // Guards against an empty success: if the log line changed its wording, the swap would not
    // happen and the other checks would prove nothing.
    EXPECT_TRUE(swappedIn);
    EXPECT_TRUE(r.ai->requestsTo(row.path).empty());
  }
}

TEST(DigitalHumanClone, AFastCloneEmitsExactlyTwoEvents) {
  LipSyncAppRig r;
  // One second between readings is far longer than the canned answer takes, so no reading can slip
  // in between the first and the final event.
  r.app().cloneProgressInterval = 1000ms;
  // The server answers at once with a file it wrote.
  const std::string out = (r.fixture->dir / "cloned.wav").string();
  test::makeToneWav(out, 0.5);
  // The canned reply names a file that already exists, so the clone ends at once and its path can
  // be compared with the returned one.
  r.ai->controlPost("/_standin/canned",
                    {{"method", "POST"},
                     {"path", "/api/digital_human/clone"},
                     {"status", 200},
                     {"body", json({{"code", 200}, {"data", {{"output_audio_path", out}}}}).dump()}});
  const std::string id = r.store().Create(r.face).ID;
  EXPECT_EQ(r.call("CloneDigitalHumanVoice", {"你好", r.voice, "", "zh", "", id}), json(out));
  const auto ev = r.events("dhclone:progress");
  // Asserted first because the next checks index both events.
  ASSERT_EQ(ev.size(), 2u) << json(ev).dump();
  EXPECT_EQ(
      ev[0],
      json({{"isRunning", true}, {"progress", 0}, {"status", "loading_model"}, {"message", "正在加载克隆模型..."}}));
  EXPECT_EQ(ev[1],
            json({{"isRunning", false}, {"progress", 100}, {"status", "completed"}, {"message", "声音克隆完成"}}));
  // The working folder is a new "audio" task folder of the project.
  const fs::path folder = r.ai->lastRequestTo("/api/digital_human/clone")["body"]["project_path"].get<std::string>();
  // The task folder has a new name for each call, so only its parent is compared.
  EXPECT_EQ(folder.parent_path(), r.store().ProjectDirectory(id) / "audio");
}

TEST(DigitalHumanClone, ServerReadingsWhileTheRequestRunsThenNothingAfterTheEnd) {
  // The slowed server keeps the request open long enough for progress readings to arrive while it
  // runs.
  LipSyncAppRig r({"--slow", "1.5"});
  const std::string wav = r.call("CloneDigitalHumanVoice", {"hello there", r.voice, "qk-v01", "en", "local", ""});
  EXPECT_TRUE(fs::exists(wav));
  // Without a project the clone works in a new folder under the scratch folder.
  const fs::path folder = r.ai->lastRequestTo("/api/digital_human/clone")["body"]["project_path"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), fs::absolute(r.fixture->dir / "projects" / "_lipsync_tts"));
  EXPECT_EQ(folder.filename().string().rfind("task-", 0), 0u);

  // Counts the events once the call has returned and again 400 ms later; a reader still at work
  // after the end would raise the number.
  const size_t count = r.events("dhclone:progress").size();
  std::this_thread::sleep_for(400ms);
  const auto ev = r.events("dhclone:progress");
  EXPECT_EQ(ev.size(), count) << "an event came after the final one";
  // At least three events are needed so that the loop below has one between the first and the
  // last.
  ASSERT_GE(ev.size(), 3u) << json(ev).dump();
  EXPECT_EQ(ev.front()["status"], "loading_model");
  EXPECT_EQ(ev.back()["status"], "completed");
  bool sawRunning = false;
  // Skips the first and the last event, which were checked above. With four events it looks at
  // those with index 1 and 2.
  for (size_t i = 1; i + 1 < ev.size(); ++i) {
    const std::string s = ev[i]["status"];
    // The running flag has to agree with the status in each reading: false for "completed" and
    // "failed", true for the rest.
    EXPECT_EQ(ev[i]["isRunning"].get<bool>(), s != "completed" && s != "failed") << ev[i].dump();
    sawRunning = sawRunning || s == "processing";
  }
  EXPECT_TRUE(sawRunning) << json(ev).dump();
}

TEST(DigitalHumanClone, AFailureIsAnnouncedAndReturned) {
  LipSyncAppRig r;
  r.aiKnobs({{"clone_output", "empty"}});
  const std::string err = r.refusal("CloneDigitalHumanVoice", {"你好", r.voice, "", "zh", "", ""});
  EXPECT_EQ(err.rfind("声音克隆失败: ", 0), 0u) << err;
  const auto ev = r.events("dhclone:progress");
  ASSERT_FALSE(ev.empty());
  // The event wraps the returned error in its own prefix, so the page's message holds both
  // prefixes, and progress falls back to 0.
  EXPECT_EQ(ev.back(),
            json({{"isRunning", false}, {"progress", 0}, {"status", "failed"}, {"message", "克隆失败: " + err}}));
}

TEST(DigitalHumanClone, TheGenerationCallerCancelsThroughItsContext) {
  LipSyncAppRig r({"--slow", "600"});  // only the cancellation can end the clone within the test
  auto [ctx, cancel] = Context().withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  // Calls the C++ method directly and not through the page's entry, because only this form takes a
  // context that the test can cancel.
  const std::string err =
      test::errorOf([&] { r.app().cloneDigitalHumanVoice(ctx, "你好", r.voice, "", "zh", "", ""); });
  canceller.join();
  EXPECT_EQ(err.rfind("声音克隆失败: ", 0), 0u) << err;
  // A cancelled clone ends with the same "failed" status as any other failure, so a listener needs
  // no extra case for it.
  EXPECT_EQ(r.events("dhclone:progress").back()["status"], "failed");
}

}  // namespace
}  // namespace tarvio
