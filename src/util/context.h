#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

namespace tarvio {

// Cancellation plus an optional deadline, handed down to HTTP calls, child processes and polling
// loops. Copies share state; a derived context is cancelled when its parent is.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();  // never cancelled, no deadline
  static Context background() { return Context(); }

  // A child that stops when the token is triggered (e.g. a jthread's own token).
  Context withStopToken(std::stop_token token) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  Context withDeadline(Clock::time_point deadline) const;
  // A child with its own cancel function.
  std::pair<Context, std::function<void()>> withCancel() const;

  // Receives the output of a child process line by line (see the process runners that honour it).
  using OutputLineFunc = std::function<void(std::string_view line)>;
  // A child that carries this output-line callback; it replaces one set further up.
  Context withOutputLine(OutputLineFunc fn) const;
  // The callback of the nearest context up the chain that set one; null when none did.
  const OutputLineFunc* outputLine() const;

  bool cancelled() const;  // stop requested (not the deadline)
  bool expired() const;    // deadline passed
  bool done() const { return cancelled() || expired(); }
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (nullopt without one; zero once passed).
  std::optional<Clock::duration> remaining() const;
  std::stop_token stopToken() const;

  // Throws Error(ErrCanceled) or Error(ErrDeadlineExceeded) when done.
  void check() const;
  // Sleeps for d or until done; returns false when the context ended first.
  bool sleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tarvio
