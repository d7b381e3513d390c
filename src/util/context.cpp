/*
 * Implements cancellation as a chain of shared states. Each derived context makes a new State that
 * holds its parent, copies or tightens the deadline, and registers a callback passing the parent's
 * stop on to its own source; stops travel down the chain, never up. The deadline is only compared
 * with the clock when asked, so its passing doesn't trigger the stop token, and code waiting on
 * the token alone must watch the deadline itself.
 */
#include "util/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "util/errors.h"

namespace tarvio {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;                     // keeps the parent's source alive
  std::vector<std::shared_ptr<void>> links;          // stop callbacks that forward stops into `source`
  std::shared_ptr<const OutputLineFunc> outputLine;  // set only on the context that carries it
};

namespace {

using Callback = std::stop_callback<std::function<void()>>;

std::shared_ptr<void> forward(std::stop_token from, std::stop_source to) {
  // A stop_callback runs at once if its token has already been stopped, so a child of a cancelled
  // context starts out cancelled. The lambda captures the stop_source, not the State, so the State
  // that holds the callback isn't kept alive by it.
  return std::make_shared<Callback>(std::move(from), std::function<void()>([to]() mutable { to.request_stop(); }));
}

}  // namespace

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::withStopToken(std::stop_token token) const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = s_->deadline;
  child->links.push_back(forward(s_->source.get_token(), child->source));
  child->links.push_back(forward(std::move(token), child->source));
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  // A child can only shorten the deadline: with 5 s left above, asking for 10 s still gives 5 s.
  child->deadline = s_->deadline ? std::min(*s_->deadline, deadline) : deadline;
  child->links.push_back(forward(s_->source.get_token(), child->source));
  return Context(child);
}

std::pair<Context, std::function<void()>> Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = s_->deadline;
  child->links.push_back(forward(s_->source.get_token(), child->source));
  std::stop_source src = child->source;
  return {Context(child), [src]() mutable { src.request_stop(); }};
}

Context Context::withOutputLine(OutputLineFunc fn) const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = s_->deadline;
  child->links.push_back(forward(s_->source.get_token(), child->source));
  child->outputLine = std::make_shared<const OutputLineFunc>(std::move(fn));
  return Context(child);
}

const Context::OutputLineFunc* Context::outputLine() const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    // The nearest context that set a callback decides, even when the function is empty: that
    // returns null and hides one further up.
    if (s->outputLine) return *s->outputLine ? s->outputLine.get() : nullptr;
  }
  return nullptr;
}

bool Context::cancelled() const { return s_->source.stop_requested(); }

bool Context::expired() const { return s_->deadline && Clock::now() >= *s_->deadline; }

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::stop_token Context::stopToken() const { return s_->source.get_token(); }

void Context::check() const {
  if (cancelled()) throw Error(ErrCanceled);
  if (expired()) throw Error(ErrDeadlineExceeded);
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool byDeadline = false;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    byDeadline = true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false and nothing notifies cv, so a spurious wake-up just waits
  // again; a stop request or reaching until ends the wait.
  bool stopped = cv.wait_until(lock, s_->source.get_token(), until, [] { return false; });
  (void)stopped;
  if (cancelled()) return false;
  if (byDeadline && expired()) return false;
  return true;
}

}  // namespace tarvio
