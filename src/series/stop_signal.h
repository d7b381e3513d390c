#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvio {

// A one-shot stop signal of one series run: closed at most once, tested without waiting, or
// waited on for a while.
class StopSignal {
 public:
  // True when this call closed it; false when it was closed already.
  bool close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    return true;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Waits up to `d`; true when the signal is (or becomes) closed.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace tarvio
