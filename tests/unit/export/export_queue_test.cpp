// The export queue: ids counted across projects, first in first out, the record's keys, and the
// worker's wait that a stop ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "export/export_queue.h"
#include "util/errors.h"
#include "util/json_io.h"

using namespace tarvio;

// One counter serves all projects, so Q's first task is number 3 and not 1.
TEST(ExportQueue, idsCountEveryTaskAcrossProjects) {
  ExportQueue q;
  EXPECT_EQ(q.AddTask("P", {}), "export_P_1");
  EXPECT_EQ(q.AddTask("P", {}), "export_P_2");
  EXPECT_EQ(q.AddTask("Q", {}), "export_Q_3");
  EXPECT_EQ(q.workers(), 1);
  // Caught by hand because the message is checked as well as the type; FAIL() reports a lookup
  // that returns.
  try {
    q.GetTask("export_X_9");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "task not found: export_X_9");
  }
  EXPECT_THROW(q.UpdateTaskStatus("nope", "processing", 1), Error);
}

TEST(ExportQueue, firstInFirstOutAndEachTaskTakenOnce) {
  ExportQueue q;
  for (const char* p : {"A", "B", "C", "D"}) q.AddTask(p, {});
  std::vector<std::string> order;
  // The loop ends only because a taken task is no longer pending: the fifth call finds none and
  // returns an empty optional.
  while (auto t = q.GetNextPendingTask()) {
    EXPECT_EQ(t->status, "processing");
    order.push_back(t->id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"export_A_1", "export_B_2", "export_C_3", "export_D_4"}));
  // The new status is in the queue's own record too, not just in the value handed out.
  EXPECT_EQ(q.GetTask("export_B_2").status, "processing");
}

TEST(ExportQueue, finalRecordsAndTheirJSON) {
  ExportQueue q;
  ExportOptions o;
  o.format = "mp4";
  o.quality = 23;
  const std::string done = q.AddTask("P", o);
  const std::string failed = q.AddTask("P", o);
  q.UpdateTaskStatus(failed, "processing", 40);
  q.CompleteTask(done, "/out/v.mp4");
  q.FailTask(failed, "boom");
  EXPECT_EQ(q.GetTask(failed).progress, 40) << "a failure keeps the progress it had";
  const std::string text = jsonio::encode(toJson(q.GetTask(done)));
  // Everything before the options is compared whole, which pins the first two keys and their
  // order.
  EXPECT_EQ(text.substr(0, text.find("\"options\"")), R"({"id":"export_P_1","projectId":"P",)");
  EXPECT_NE(text.find(R"("status":"completed","progress":100,"resultURL":"/out/v.mp4","error":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("format":"mp4")"), std::string::npos);
  EXPECT_NE(text.find(R"("quality":23)"), std::string::npos);
}

TEST(ExportQueue, waitingWorkerWakesForATaskAndForStop) {
  ExportQueue q;
  std::optional<ExportTask> taken;
  std::jthread worker([&](std::stop_token stop) { taken = q.WaitNextPendingTask(stop); });
  // Gives the worker time to reach its wait; if it gets there later, it finds the task pending and
  // the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  q.AddTask("P", {});
  worker.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, "export_P_1");

  // Starts with a value, so an empty optional at the end can come only from the wait that the stop
  // ended.
  std::optional<ExportTask> none = ExportTask{};
  std::jthread idle([&](std::stop_token stop) { none = q.WaitNextPendingTask(stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  idle.request_stop();
  idle.join();
  EXPECT_FALSE(none);
}
