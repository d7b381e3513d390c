#include "util/task_group.h"

namespace tarvio {

bool TaskGroup::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  threads_.emplace_back([fn = std::move(fn), token = stop_.get_token()] { fn(token); });
  return true;
}

void TaskGroup::requestStop() {
  std::lock_guard lock(mu_);
  closed_ = true;
  stop_.request_stop();
}

void TaskGroup::stopAndJoin() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stop_.request_stop();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tarvio
