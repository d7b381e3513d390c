#pragma once
// Runs independent pieces of work side by side on a bounded number of threads.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvio {

// Calls work(i) for every i in [0, count) on at most `workers` threads (the caller's thread is one
// of them) and returns when all are done. The first exception thrown by any call is rethrown after
// every thread has finished; calls not yet started are then skipped.
template <typename F>
void forEachConcurrently(std::size_t count, std::size_t workers, F&& work) {
  if (count == 0) return;
  workers = std::clamp<std::size_t>(workers, 1, count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex firstMu;
  auto loop = [&] {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        work(i);
      } catch (...) {
        std::lock_guard lock(firstMu);
        if (!first) first = std::current_exception();
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    for (std::size_t t = 1; t < workers; ++t) helpers.emplace_back(loop);
    loop();
  }
  if (first) std::rethrow_exception(first);
}

// How many probes or small encodes may run at once: the machine's processors, at least two.
inline std::size_t concurrentWorkers() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace tarvio
