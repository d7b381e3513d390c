// The standalone lip-sync render of App against the digital-human stand-in: the states a render
// goes through, what is stored in the project, one render at a time, and the end of a render that
// never finishes when the application closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "integration/lipsync/lipsync_app_rig.h"
#include "lipsync/lipsync_service.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LipSyncAppRig;
using test::waitUntil;

std::vector<std::string> messages(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["message"].get<std::string>());
  return out;
}

json start(LipSyncAppRig& r, const std::string& id, const std::string& mode = "") {
  return r.call("StartLipSync", {r.voice, r.face, false, 0, mode, id});
}

TEST(LipSyncRender, RunsToTheResultAndStoresIt) {
  // The service may end a task as "success" or as "completed": both are the finished render.
  for (const char* finalStatus : {"success", "completed"}) {
    LipSyncAppRig r;
    r.dhKnobs({{"steps", 3}, {"progress_values", {30, 60}}, {"final_status", finalStatus}, {"fail_queries", 1}});
    const std::string id = r.store().Create(r.face).ID;
    EXPECT_EQ(r.call("GetLipSyncProjectProgress", {id}), json({{"projectId", id},
                                                               {"isRunning", false},
                                                               {"progress", 0},
                                                               {"status", "idle"},
                                                               {"message", ""},
                                                               {"resultPath", ""},
                                                               {"error", ""}}));
    EXPECT_EQ(start(r, id), json(true));
    const auto ev = r.renderUntilDone(id);
    ASSERT_GE(ev.size(), 6u) << json(ev).dump();
    EXPECT_EQ(ev[0]["message"], "正在提交任务到数字人引擎...");
    EXPECT_TRUE(ev[0]["isRunning"].get<bool>());
    EXPECT_EQ(ev[1]["message"].get<std::string>().rfind("任务已提交 (ID:", 0), 0u);
    EXPECT_EQ(ev[1]["message"].get<std::string>().size(),
              std::string("任务已提交 (ID:12345678)，等待引擎处理...").size());
    // One failed query shows the reconnect line at the best progress so far, then the replies.
    EXPECT_EQ(messages(ev)[2], "暂时无法连接数字人服务，正在重连；任务状态尚未确认，请勿重复提交");
    EXPECT_EQ(ev[3]["progress"], 30);
    EXPECT_EQ(ev[3]["message"], "rendering");
    const json done = ev.back();
    EXPECT_EQ(done["status"], "success") << finalStatus;
    EXPECT_EQ(done["progress"], 100);
    EXPECT_EQ(done["message"], "制作完成");
    EXPECT_TRUE(fs::exists(done["resultPath"].get<std::string>()));
    const LipSyncProject p = r.store().Get(id);
    EXPECT_EQ(p.Status, "completed");
    EXPECT_EQ(p.ResultVideoPath, done["resultPath"]);
    EXPECT_EQ(r.call("GetLipSyncProjectProgress", {id})["status"], "success");
    // The submission as the service saw it: the project folder as its working folder.
    const json sent = r.dh->lastRequestTo("/api/lipsync")["body"];
    EXPECT_EQ(sent["project_path"], r.store().ProjectDirectory(id).string());
    EXPECT_EQ(sent["video_path"], r.face);
    EXPECT_EQ(sent["audio_path"], r.voice);
  }
}

// The render hands the service the files the gate opened when the page asked: the voice swapped
// for a link to a private sound just before the submission never reaches the service.
TEST(LipSyncRender, AVoiceSwappedBeforeTheSubmissionIsNotHandedOn) {
  LipSyncAppRig r;
  const std::string id = r.store().Create(r.face).ID;
  const fs::path secret = test::makeToneWav(fs::path(r.voice).parent_path() / "private.wav", 1.0, 880);
  const fs::path swapped = r.voice + ".swap";
  fs::create_symlink(secret, swapped);
  std::atomic<bool> swappedIn = false;
  r.fixture->shell.onEmit = [&](const std::string& name, const json& payload) {
    if (name != "debug:log" || swappedIn) return;
    if (payload.value("message", "").find("[StartLipSync] POST /api/lipsync") == std::string::npos) return;
    fs::rename(swapped, r.voice);
    swappedIn = true;
  };
  EXPECT_EQ(start(r, id), json(true));
  const auto ev = r.renderUntilDone(id);
  ASSERT_TRUE(swappedIn);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["status"], "failed") << json(ev).dump();
  EXPECT_TRUE(r.dh->requestsTo("/api/lipsync").empty());
}

TEST(LipSyncRender, ARenderAgainReplacesTheResultAndAFailedOneKeepsIt) {
  LipSyncAppRig r;
  const std::string id = r.store().Create(r.face).ID;
  const fs::path dir = r.store().ProjectDirectory(id);
  auto results = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("dh-result-", 0) == 0) out.push_back(e.path());
    }
    return out;
  };
  // The final event of the render started now.
  auto renderAgain = [&] {
    const size_t before = r.events("lipsync:progress", id).size();
    EXPECT_EQ(start(r, id), json(true));
    EXPECT_TRUE(waitUntil([&] {
      auto ev = r.events("lipsync:progress", id);
      return ev.size() > before + 1 && !ev.back()["isRunning"].get<bool>();
    }));
    return r.events("lipsync:progress", id).back();
  };

  const std::string first = renderAgain()["resultPath"];
  ASSERT_EQ(results(), std::vector<fs::path>{first});
  const std::string second = renderAgain()["resultPath"];
  ASSERT_NE(second, first);
  EXPECT_EQ(results(), std::vector<fs::path>{second});
  EXPECT_EQ(r.store().Get(id).ResultVideoPath, second);

  // While the next render runs the finished result stays; it fails, and the project stays
  // finished with that result, the failure told in the event.
  r.dhKnobs({{"stall", true}});
  const size_t before = r.events("lipsync:progress", id).size();
  EXPECT_EQ(start(r, id), json(true));
  ASSERT_TRUE(waitUntil([&] { return r.events("lipsync:progress", id).size() >= before + 2; }));
  EXPECT_EQ(r.store().Get(id).Status, "rendering");
  EXPECT_EQ(r.store().Get(id).ResultVideoPath, second);
  r.dhKnobs({{"stall", false}, {"final_status", "failed"}, {"final_message", "显存不足"}});
  const json failed = r.renderUntilDone(id).back();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "显存不足");
  const LipSyncProject p = r.store().Get(id);
  EXPECT_EQ(p.Status, "completed");
  EXPECT_EQ(p.ResultVideoPath, second);
  const json listed = r.call("ListLipSyncProjects", json::array())[0];
  EXPECT_EQ(listed["status"], "completed");
  EXPECT_TRUE(fs::exists(second));
}

TEST(LipSyncRender, RefusalsBeforeAnythingStarts) {
  LipSyncAppRig r;
  const std::string id = r.store().Create(r.face).ID;
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{r.voice, r.face, false, 0, " local", id}, "无效的 AI 服务选项 \" local\"，请选择 local 或 remote"},
      {{r.voice, r.face, false, 0, "LOCAL", id}, "无效的 AI 服务选项 \"LOCAL\"，请选择 local 或 remote"},
      {{r.voice, r.face, false, 0, "remote", id}, "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理"},
      {{"/no/voice.wav", r.face, false, 0, "local", id}, "音频文件不存在: /no/voice.wav"},
      {{r.voice, "/no/face.mp4", false, 0, "", id}, "视频文件不存在: /no/face.mp4"},
      {{r.voice, r.face, false, 0, "", "../x"}, "failed to resolve path: 请选择有效的数字人项目"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.refusal("StartLipSync", c.args), c.want) << c.args.dump();
  EXPECT_TRUE(r.events("lipsync:progress").empty());
  EXPECT_TRUE(r.dh->requestsTo("/api/lipsync").empty());
  EXPECT_EQ(r.store().Get(id).Status, "draft");
}

TEST(LipSyncRender, OneRenderAtATime) {
  LipSyncAppRig r;
  r.dhKnobs({{"stall", true}});
  const std::string a = r.store().Create(r.face).ID;
  const std::string b = r.store().Create(r.face).ID;
  start(r, a, "local");
  ASSERT_TRUE(waitUntil([&] { return r.events("lipsync:progress", a).size() >= 2; }));
  EXPECT_EQ(r.refusal("StartLipSync", {r.voice, r.face, false, 0, "", b}), "已有对口型任务正在运行，请等待完成");
  EXPECT_TRUE(r.events("lipsync:progress", b).empty());
  EXPECT_EQ(r.store().Get(b).Status, "draft");
  EXPECT_EQ(r.store().Get(a).Status, "rendering");
  r.dhKnobs({{"stall", false}});
  EXPECT_EQ(r.renderUntilDone(a).back()["status"], "success");
  EXPECT_EQ(start(r, b), json(true));  // free again
  EXPECT_EQ(r.renderUntilDone(b).back()["status"], "success");
}

TEST(LipSyncRender, FailuresAtTheirBestProgress) {
  {
    // Replies 30, then 20, then failed: the running event showed 20, the failure shows 30.
    LipSyncAppRig r;
    r.dhKnobs({{"steps", 2},
               {"progress_values", {30, 20}},
               {"final_status", "failed"},
               {"final_progress", 10},
               {"final_message", "显存不足"}});
    const std::string id = r.store().Create(r.face).ID;
    start(r, id);
    const auto ev = r.renderUntilDone(id);
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[ev.size() - 2]["progress"], 20);
    EXPECT_EQ(ev.back(), json({{"projectId", id},
                               {"isRunning", false},
                               {"progress", 30},
                               {"status", "failed"},
                               {"message", "制作失败: 显存不足"},
                               {"resultPath", ""},
                               {"error", "显存不足"}}));
    EXPECT_EQ(r.store().Get(id).Status, "failed");
  }
  {
    // The service restarted and forgot the task: 404 ends the render.
    LipSyncAppRig r;
    r.dhKnobs({{"stall", true}, {"progress_values", {45}}});
    const std::string id = r.store().Create(r.face).ID;
    start(r, id);
    ASSERT_TRUE(waitUntil([&] {
      auto ev = r.events("lipsync:progress", id);
      return !ev.empty() && ev.back()["progress"] == 45;
    }));
    r.dhKnobs({{"restart", true}});
    const json last = r.renderUntilDone(id).back();
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["progress"], 45);
    EXPECT_EQ(last["message"], errLipSyncTaskNotFound.text);
    EXPECT_EQ(last["error"], errLipSyncTaskNotFound.text);
    EXPECT_EQ(r.store().Get(id).Status, "failed");
  }
  {
    // The result was deleted before the service reported success.
    LipSyncAppRig r;
    r.dhKnobs({{"stall", true}});
    const std::string id = r.store().Create(r.face).ID;
    start(r, id);
    const fs::path dir = r.store().ProjectDirectory(id);
    fs::path result;
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("dh-result-", 0) == 0 && e.file_size() > 0) result = e.path();
      }
      return !result.empty();
    }));
    std::this_thread::sleep_for(300ms);  // the service finishes writing
    fs::remove(result);
    r.dhKnobs({{"stall", false}});
    const json last = r.renderUntilDone(id).back();
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["progress"], 100);
    EXPECT_EQ(last["message"], "输出视频文件未找到");
    EXPECT_EQ(last["error"], "file not found: " + result.string());
  }
}

TEST(LipSyncRender, OnlyFailedOrSuccessEndsIt) {
  LipSyncAppRig r;
  // A task the service reports as "stopped" is still running for the screen.
  r.dhKnobs({{"final_status", "stopped"}, {"final_message", "已暂停"}, {"final_result_path", ""}});
  const std::string id = r.store().Create(r.face).ID;
  start(r, id);
  auto stoppedReplies = [&] {
    int n = 0;
    for (const auto& e : r.events("lipsync:progress", id)) n += e["message"] == "已暂停";
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return stoppedReplies() >= 3; }));
  for (const auto& e : r.events("lipsync:progress", id)) EXPECT_TRUE(e["isRunning"].get<bool>()) << e.dump();
  // Success without a result path is a failed render at 100.
  r.dhKnobs({{"final_status", "success"}});
  EXPECT_EQ(r.renderUntilDone(id).back(), json({{"projectId", id},
                                                {"isRunning", false},
                                                {"progress", 100},
                                                {"status", "failed"},
                                                {"message", "服务端返回成功但视频路径为空"},
                                                {"resultPath", ""},
                                                {"error", "empty result_path on success"}}));
  EXPECT_EQ(r.store().Get(id).Status, "failed");
}

TEST(LipSyncRender, AReplyWithoutTaskIDEndsTheRender) {
  LipSyncAppRig r;
  r.dhKnobs({{"lipsync_reply", {{"status", 200}, {"body", {{"code", 0}, {"status", "processing"}}}}}});
  const std::string id = r.store().Create(r.face).ID;
  start(r, id);
  const json last = r.renderUntilDone(id).back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["progress"], 0);
  EXPECT_EQ(last["message"], "任务提交失败: 数字人服务未返回任务编号");
  EXPECT_EQ(last["error"], "数字人服务未返回任务编号");
  EXPECT_EQ(r.store().Get(id).Status, "failed");
  EXPECT_TRUE(r.dh->requestsTo("/api/progress").empty());
  // Nothing is left running: the next render may start.
  r.dhKnobs({{"reset", true}});
  EXPECT_EQ(start(r, id), json(true));
  EXPECT_EQ(r.renderUntilDone(id).back()["status"], "success");
}

TEST(LipSyncRender, ClosingEndsARenderThatNeverFinishes) {
  for (const char* stuck : {"polling", "submission"}) {
    LipSyncAppRig r;
    if (std::string(stuck) == "polling") {
      r.dhKnobs({{"stall", true}});
    } else {
      r.dhKnobs({{"submit_delay", 3600}});  // past the test's own bound: a close that waited never returns
    }
    const std::string id = r.store().Create(r.face).ID;
    start(r, id);
    if (std::string(stuck) == "polling") {
      ASSERT_TRUE(waitUntil([&] { return r.dh->requestsTo("/api/progress").size() >= 2; }));
    } else {
      ASSERT_TRUE(waitUntil([&] { return !r.dh->requestsTo("/api/ready").empty(); }));
      std::this_thread::sleep_for(300ms);
    }
    r.app().stopTasks();
    // A poll answered just before the close may still report progress; nothing reports an end.
    for (const auto& e : r.events("lipsync:progress", id)) {
      EXPECT_TRUE(e["isRunning"].get<bool>()) << stuck << ": final event at close: " << e.dump();
    }
  }
}

}  // namespace
}  // namespace tarvio
