#include "util/ticker.h"

#include <condition_variable>
#include <mutex>

namespace tarvio {

Ticker::Ticker(std::chrono::milliseconds interval, std::function<void()> fn, bool runAtStart)
    : thread_([interval, fn = std::move(fn), runAtStart](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        if (runAtStart && !st.stop_requested()) fn();
        auto next = std::chrono::steady_clock::now() + interval;
        while (!st.stop_requested()) {
          {
            std::unique_lock lock(m);
            if (cv.wait_until(lock, st, next, [] { return false; }) || st.stop_requested()) return;
          }
          fn();
          next += interval;
          auto now = std::chrono::steady_clock::now();
          if (next < now) next = now + interval;  // drop ticks missed by a slow call
        }
      }) {}

Ticker::~Ticker() { stop(); }

void Ticker::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
}

void Ticker::requestStop() { thread_.request_stop(); }

}  // namespace tarvio
