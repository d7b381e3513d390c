#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace tarvio {

// Calls fn every interval on its own thread until stopped (or destroyed). The first call comes one
// interval after start, like Go's time.Ticker, unless runAtStart asks for one right away (a loop
// that checks at once and then on every tick). stop() waits for a call in progress to finish.
class Ticker {
 public:
  Ticker(std::chrono::milliseconds interval, std::function<void()> fn, bool runAtStart = false);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  void stop();
  // Raises the stop signal without waiting: no further call starts; one in progress runs on.
  void requestStop();

 private:
  std::jthread thread_;
};

}  // namespace tarvio
