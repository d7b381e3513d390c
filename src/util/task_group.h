#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tarvio {

// Background tasks owned by one object: every task gets the group's stop token, and
// stopAndJoin() asks them all to stop and waits for each, so nothing outlives its owner.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { stopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own; returns false (and runs nothing) once the group has stopped.
  bool spawn(std::function<void(std::stop_token)> fn);
  // Raises the stop signal; no new task starts from now on.
  void requestStop();
  // Raises the stop signal and joins every task. Safe to call more than once and from any thread
  // that is not one of the group's tasks.
  void stopAndJoin();
  std::stop_token token() const { return stop_.get_token(); }
  bool stopped() const { return stop_.stop_requested(); }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::stop_source stop_;
  bool closed_ = false;
  // Finished tasks are joined by the next spawn, so a long-running owner that starts many short
  // tasks does not keep every finished thread (and its stack) until it stops.
  std::vector<Task> threads_;
};

}  // namespace tarvio
