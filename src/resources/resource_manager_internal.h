#pragma once
// The resource manager's task records, shared by its queue and its recovery.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "resources/resource_manager.h"

namespace tarvio {

// Closed once, when a package's worker has ended.
struct ResourceManager::doneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return closed; });
  }
};

// One package in the task table. `mu` guards every field but `info`; it is held only for short
// reads and writes, never across file or network access or a callback.
struct ResourceManager::downloadTask {
  ResourcePackageInfo info;
  std::mutex mu;
  std::string status;
  std::int64_t downloaded = 0;
  std::string lastError;  // empty: none
  std::function<void()> cancel;
  std::string cancelReason;  // "", "pause" or "cancel"
  std::shared_ptr<doneSignal> done;
  // Orders the worker's writes of the download record against a pause's own write, so the last
  // record on disk always carries the pause.
  std::mutex recordMu;
};

}  // namespace tarvio
