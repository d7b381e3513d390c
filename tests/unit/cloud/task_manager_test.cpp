// The per-project records of cloud tasks.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "cloud/task_manager.h"
#include "support/test_support.h"
#include "util/json_io.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;

TEST(TaskManager, ANewRecordFile) {
  TempDir dir;
  TaskManager m(dir.path());
  const LocalTaskRecord r = m.CreateTask("separation", "", {{"video_path", "/v.mp4"}});
  EXPECT_EQ(r.id.size(), 36u);
  // The generated id doubles as the file name, so the path below the project folder can be worked
  // out from the returned record alone.
  const fs::path file = dir / ".dubbing" / "tasks" / (r.id + ".json");
  EXPECT_EQ(fileMode(file), 0644u);
  const auto j = jsonio::parse(readFile(file));
  EXPECT_EQ(j["status"], "pending");
  EXPECT_EQ(j["inputFiles"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["outputFiles"], nlohmann::ordered_json::array());
  EXPECT_TRUE(j["outputData"].is_null());
  // A time that has not come yet is stored as the first second of year 1, not as null, while the
  // error keys are left out altogether.
  EXPECT_EQ(j["submittedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["completedAt"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("errorCode"));
  EXPECT_FALSE(j.contains("errorMessage"));
  EXPECT_EQ(j["projectPath"], dir.path().string());
}

TEST(TaskManager, Lifecycle) {
  TempDir dir;
  TaskManager m(dir.path());
  std::atomic<int> reports{0};
  // The counter is atomic and the check below waits for it, so the callback may run on another
  // thread after UpdateProgress has returned.
  m.SetProgressCallback([&](const std::string&, int, const std::string&) { ++reports; });
  const std::string id = m.CreateTask("clone_all", "", nullptr).id;
  m.SetRemoteID(id, "r-1");
  EXPECT_EQ(m.GetTask(id)->status, "submitted");
  m.UpdateProgress(id, 40, "working", "processing");
  m.UpdateProgress(id, 45, "", "submitted");  // queued again: stored as given
  EXPECT_EQ(m.GetTask(id)->status, "submitted");
  EXPECT_TRUE(eventually([&] { return reports == 2; }));
  m.FailTask(id, "PROCESS_FAILED", "boom");
  EXPECT_EQ(m.GetTask(id)->progress, 45) << "a failure keeps the last progress";
  const std::string done = m.CreateTask("translate", "", nullptr).id;
  m.CompleteTask(done, {{"k", 1}});
  EXPECT_EQ(m.GetTask(done)->progress, 100);
  // The first record has failed and the second is complete, so neither is offered for recovery.
  EXPECT_TRUE(m.CheckAndRecoverTasks().empty()) << "only finished records";

  EXPECT_EQ(errorOf([&] { m.SetRemoteID("nope", "r"); }), "task not found: nope");
  EXPECT_EQ(errorOf([&] { m.FailTask("nope", "X", "y"); }), "task not found: nope");

  m.CreateTask("transcribe", "", nullptr);
  ASSERT_TRUE(m.GetTaskByRemoteID("").has_value()) << "an empty remote id finds a record without one";
  // Two records match here, since the translate task never got a remote id either; the check asks
  // that the one found has none, not which of the two it is.
  EXPECT_TRUE(m.GetTaskByRemoteID("")->remoteId.empty());
  EXPECT_EQ(m.GetTaskByRemoteID("r-1")->id, id);

  // Everything reads back in a new manager.
  TaskManager again(dir.path());
  EXPECT_EQ(again.GetAllTasks().size(), 3u);
  EXPECT_EQ(again.GetTask(id)->errorCode, "PROCESS_FAILED");
  EXPECT_EQ(again.GetTask(done)->outputData["k"], 1);
}

TEST(TaskManager, RecoveryPlan) {
  TempDir dir;
  TaskManager m(dir.path());
  const std::string pending = m.CreateTask("a", "", nullptr).id;
  const std::string submitted = m.CreateTask("b", "", nullptr).id;
  m.SetRemoteID(submitted, "r");
  const std::string broken = m.CreateTask("c", "", nullptr).id;
  // Moves the status on without a remote id ever being set, a state that recovery must tell apart
  // from a submitted task it can sync.
  m.UpdateProgress(broken, 5, "", "processing");
  // Keyed by id, so the checks do not depend on the order in which recovery lists the tasks.
  std::map<std::string, std::string> plan;
  for (const auto& info : m.CheckAndRecoverTasks()) {
    EXPECT_TRUE(info.needsSync);
    plan[info.task.id] = info.message;
  }
  EXPECT_EQ(plan[pending], "任务未提交，需要重新提交");
  EXPECT_EQ(plan[submitted], "任务处理中，需要同步远程状态");
  EXPECT_EQ(plan[broken], "任务状态异常，缺少远程ID");
}

TEST(TaskManager, LoadingTakesTheIdInsideAndSkipsWhatCannotBeAFileName) {
  TempDir dir;
  const fs::path tasks = dir / ".dubbing" / "tasks";
  fs::create_directories(tasks / "folder.json");
  writeFile(tasks / "old-name.json", R"({"id":"inner","status":"submitted","remoteId":"r"})");
  writeFile(tasks / "UPPER.JSON", R"({"id":"upper","status":"submitted"})");
  writeFile(tasks / "broken.json", R"({"id":"b)");
  writeFile(tasks / "escape.json", R"({"id":"../../escaped","status":"submitted"})");
  writeFile(tasks / "slash.json", R"({"id":"a/b","status":"submitted"})");
  TaskManager m(dir.path());
  // Of the six entries just the old-name record is loaded; the folder, the .JSON ending, the
  // cut-off JSON and the two ids with slashes are passed over.
  ASSERT_EQ(m.GetAllTasks().size(), 1u);
  ASSERT_TRUE(m.GetTask("inner").has_value());
  m.UpdateProgress("inner", 10, "", "processing");
  // Saving builds the path from the id inside the record, so the update creates inner.json instead
  // of changing the file it was loaded from.
  EXPECT_TRUE(fs::exists(tasks / "inner.json"));
  EXPECT_TRUE(fs::exists(tasks / "old-name.json")) << "the old file stays";
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped.json"));
}
