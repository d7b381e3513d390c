#include "util/task_group.h"

namespace tarvio {

bool TaskGroup::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  std::erase_if(threads_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();  // already past its function: returns at once
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Task{std::thread([fn = std::move(fn), token = stop_.get_token(), done] {
                            fn(token);
                            done->store(true);
                          }),
                          done});
  return true;
}

void TaskGroup::requestStop() {
  std::lock_guard lock(mu_);
  closed_ = true;
  stop_.request_stop();
}

void TaskGroup::stopAndJoin() {
  std::vector<Task> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stop_.request_stop();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace tarvio
