// The remote client's project context: replacing it while the old task manager still reports
// progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cloud/remote_ai_service.h"
#include "cloud/task_manager.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;

TEST(RemoteContext, ReplacingTheContextRightAfterAProgressUpdateReturns) {
  TempDir dir;
  CloudClientOptions options;
  options.logDir = dir / "logs";
  auto service = NewRemoteAIService("http://127.0.0.1:1/api/v1", "tok", std::nullopt, options);
  RemoteAIService* const raw = service.get();
  service->SetProjectContext("p-1", (dir / "a").string());
  auto manager = service->GetTaskManager();
  const TaskManager* const old = manager.get();

  // The log receiver reads the service while the old manager's progress report is delivered, until
  // the replacement has taken the old manager's place.
  std::atomic<bool> delivering{false};
  service->SetLogCallback([raw, old, &delivering](const std::string& level, const std::string&, const nlohmann::json&) {
    if (level != "PROGRESS") return;
    delivering = true;
    eventually([&] { return raw->GetTaskManager().get() != old; }, std::chrono::seconds(20));
  });
  const LocalTaskRecord record = manager->CreateTask("separation", "p-1", nullptr);
  manager->UpdateProgress(record.id, 10, "上传中", "processing");
  manager.reset();
  ASSERT_TRUE(eventually([&] { return delivering.load(); }));

  struct Replace {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto replace = std::make_shared<Replace>();
  std::thread replacing([raw, replace, next = (dir / "b").string()] {
    raw->SetProjectContext("p-1", next);
    std::lock_guard lock(replace->mu);
    replace->done = true;
    replace->cv.notify_all();
  });
  bool returned;
  {
    std::unique_lock lock(replace->mu);
    returned = replace->cv.wait_for(lock, scaled(std::chrono::seconds(20)), [&] { return replace->done; });
  }
  if (!returned) {
    // Deadlocked: the threads stay blocked on the service, so it is left alive and the test ends.
    replacing.detach();
    new std::shared_ptr<RemoteAIService>(std::move(service));
    FAIL() << "SetProjectContext did not return";
  }
  replacing.join();
  EXPECT_EQ(service->state().projectPath, (dir / "b").string());
  EXPECT_NE(service->GetTaskManager().get(), old);
}
