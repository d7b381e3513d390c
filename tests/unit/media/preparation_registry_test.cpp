// The process-wide record of running media preparations: one per project, claimed before the
// start returns, released when the run ends (also when it never starts).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "media/preparation_registry.h"
#include "util/task_group.h"

namespace tarvio {
namespace {

TEST(PreparationRegistry, OnePreparationPerProjectUntilItReturns) {
  PreparationRegistry registry;
  TaskGroup tasks;
  std::latch started(1);
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  std::atomic<int> runs{0};
  auto run = [&](std::stop_token) {
    runs++;
    started.count_down();
    finished.wait();
  };

  ASSERT_TRUE(registry.startIfIdle("p1", tasks, run));
  // Claimed before startIfIdle returned, whether or not the task has begun.
  EXPECT_TRUE(registry.running("p1"));
  EXPECT_FALSE(registry.startIfIdle("p1", tasks, run));
  EXPECT_FALSE(registry.tryClaim("p1").has_value());
  started.wait();

  // Another project is independent; a caller-run claim ends with its holder.
  {
    auto claim = registry.tryClaim("p2");
    ASSERT_TRUE(claim.has_value());
    EXPECT_TRUE(registry.running("p2"));
    PreparationRegistry::Claim moved = std::move(*claim);
    EXPECT_TRUE(registry.running("p2"));
  }
  EXPECT_FALSE(registry.running("p2"));

  finish.set_value();
  tasks.stopAndJoin();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(registry.running("p1"));

  // A group that has stopped starts nothing, and the refused start leaves no claim behind.
  EXPECT_FALSE(registry.startIfIdle("p1", tasks, run));
  EXPECT_FALSE(registry.running("p1"));
  EXPECT_EQ(runs.load(), 1);
}

TEST(PreparationRegistry, StoppingTheOwnerStopsAndJoinsTheRun) {
  PreparationRegistry registry;
  std::atomic<bool> sawStop{false};
  {
    TaskGroup tasks;
    ASSERT_TRUE(registry.startIfIdle("p", tasks, [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      sawStop = true;
    }));
    tasks.stopAndJoin();
    EXPECT_TRUE(sawStop.load());
  }
  EXPECT_FALSE(registry.running("p"));
}

}  // namespace
}  // namespace tarvio
