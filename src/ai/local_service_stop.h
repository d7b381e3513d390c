#pragma once
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/context.h"

// Stopping the two local servers when the application closes: each is asked to stop over its API
// and watched until nothing listens and its known process has gone.
namespace tarvio {

class Process;

// Nothing listened at the address (a refused connection), whatever context was wrapped around it.
bool isConnectionRefused(const std::exception& e);

struct LocalServiceStopTarget {
  std::string Name;                          // "视频翻译服务" or "数字人对口型服务"
  std::string URL;                           // the server's base address
  std::shared_ptr<tarvio::Process> Process;  // the process this application knows for it, if any
};

// (name, status text); called from several tasks at once.
using LocalServiceProgress = std::function<void(const std::string& name, const std::string& message)>;

// Timing of the wait (the defaults are the product's; tests shorten them).
struct LocalServiceStopTiming {
  std::chrono::milliseconds interval{500};  // between two checks
  std::chrono::milliseconds dialTimeout{1000};
  std::chrono::milliseconds requestTimeout{5000};
  std::chrono::milliseconds resendAfter{2000};  // between two unanswered stop requests
};

// Stops every target in parallel. Throws when any did not stop: the failures joined in target
// order, one per line, each as "<name>：<cause>".
void StopLocalServices(const Context& ctx, const std::vector<LocalServiceStopTarget>& targets,
                       const LocalServiceProgress& progress, const LocalServiceStopTiming& timing = {});

// exited() -> whether the process is gone; throws when that cannot be told.
using ExitedFunc = std::function<bool()>;

// Stops one server and waits until it is gone; throws the reason it is not.
void waitLocalServiceStopped(const Context& ctx, const std::string& url, const ExitedFunc& exited,
                             const std::function<void(const std::string& message)>& progress,
                             const LocalServiceStopTiming& timing = {});

// The exit watch of a process: no process counts as exited.
std::pair<ExitedFunc, std::function<void()>> observeLocalProcessExit(const std::shared_ptr<Process>& process);

// Waits up to `limit` for the process to end by itself; true when it has. Safe from any thread.
bool waitProcessExit(Process& process, std::chrono::milliseconds limit);
// Waits for the end without a limit.
void waitProcessExit(Process& process);

}  // namespace tarvio
