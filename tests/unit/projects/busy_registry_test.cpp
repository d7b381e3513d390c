/*
 * Checks that one job at a time can hold a project. When the project is taken, acquire throws and
 * tryAcquire gives back an empty optional; otherwise the returned Lease keeps the hold until it is
 * released or destroyed. Moved leases, groups and racing threads are held to the same rule.
 */
#include "projects/busy_registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvio {
namespace {

TEST(ProjectBusyRegistry, SecondStartIsRefusedWithTheRunningJob) {
  ProjectBusyRegistry r;
  auto lease = r.acquire("p1", "分析");
  try {
    r.acquire("p1", "配音");
    FAIL() << "second start accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(isError(e, ErrProjectBusy));
    EXPECT_EQ(std::string(e.what()), "项目正在分析，请等待当前任务完成后再试");
  }
  EXPECT_FALSE(r.tryAcquire("p1", "导出").has_value());
  EXPECT_TRUE(r.tryAcquire("p2", "导出").has_value());  // released again at once
  lease.release();
  EXPECT_FALSE(r.busy("p1"));
  EXPECT_TRUE(r.tryAcquire("p1", "配音").has_value());
}

TEST(ProjectBusyRegistry, StaleLeaseNeverFreesALaterHolder) {
  ProjectBusyRegistry r;
  auto first = r.acquire("p", "a");
  ProjectBusyRegistry::Lease moved = std::move(first);
  EXPECT_FALSE(first.held());
  first.release();  // the moved-from lease owns nothing
  EXPECT_EQ(r.jobOf("p"), "a");
  moved.release();
  auto second = r.acquire("p", "b");
  moved.release();  // already released: must not drop "b"
  EXPECT_EQ(r.jobOf("p"), "b");
}

TEST(ProjectBusyRegistry, AcquireAllTakesEveryProjectOrNone) {
  ProjectBusyRegistry r;
  auto held = r.acquire("b", "翻译");
  EXPECT_THROW(r.acquireAll({"a", "b", "c"}, "系列"), Error);
  EXPECT_FALSE(r.busy("a"));
  EXPECT_FALSE(r.busy("c"));
  held.release();
  // "a" is listed twice but gets one lease, so four names give 3; a second try for it would run
  // into the group's own hold.
  auto all = r.acquireAll({"a", "b", "a", "c"}, "系列");
  EXPECT_EQ(all.size(), 3u);
  all.clear();
  EXPECT_FALSE(r.busy("a") || r.busy("b") || r.busy("c"));
}

TEST(ProjectBusyRegistry, OneWinnerAmongRacingStarts) {
  ProjectBusyRegistry r;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // One slot per thread, so no lock is needed. The leases stay here past the join, since one
  // dropped early would let a later thread win too.
  std::vector<std::optional<ProjectBusyRegistry::Lease>> leases(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      leases[i] = r.tryAcquire("p", "job");
      if (leases[i]) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace tarvio
