#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace tarvio {

// Calls fn every interval on its own thread until stopped (or destroyed). The first call comes one
// interval after start, like Go's time.Ticker. stop() waits for a call in progress to finish.
class Ticker {
 public:
  Ticker(std::chrono::milliseconds interval, std::function<void()> fn);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace tarvio
