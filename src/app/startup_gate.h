#pragma once
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tarvio {

// A one-shot signal: raised once and never lowered; every waiter, present or future, then passes.
class StartupGate {
 public:
  void raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  // Blocks until raised (true) or until the stop token fires first (false).
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [this] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;
};

}  // namespace tarvio
