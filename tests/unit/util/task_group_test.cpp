#include "util/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tarvio;

// Tasks started from several threads while the group stops: every task that started sees the stop
// and has ended when stopAndJoin returns, and nothing starts afterwards. (The sanitizer run of this
// suite checks the group's own bookkeeping for races.)
TEST(TaskGroup, SpawnsFromManyThreadsAndStopJoinsEveryTask) {
  TaskGroup group;
  std::atomic<int> started{0}, ended{0}, refused{0};
  std::vector<std::thread> spawners;
  for (int s = 0; s < 4; ++s) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const bool ok = group.spawn([&](std::stop_token stop) {
          ++started;
          // Short tasks end by themselves (and are joined by later spawns), long ones wait for the stop.
          if (started % 2 == 0) {
            while (!stop.stop_requested()) std::this_thread::yield();
          }
          ++ended;
        });
        if (!ok) ++refused;
      }
    });
  }
  while (started < 20) std::this_thread::yield();
  group.stopAndJoin();
  const int startedAtStop = started;
  EXPECT_EQ(ended.load(), startedAtStop);
  for (auto& t : spawners) t.join();
  EXPECT_EQ(started.load(), startedAtStop) << "a task started after the group stopped";
  EXPECT_EQ(started + refused, 200);
  EXPECT_FALSE(group.spawn([](std::stop_token) {}));
  group.stopAndJoin();  // again: nothing left to do
}
