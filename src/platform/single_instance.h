#pragma once
#include <functional>
#include <mutex>
#include <string>

namespace tarvio {

// One copy of the application per user. On Linux the lock is an abstract Unix socket named from
// the id and the user's uid: its existence is the lock, and a connection to it is one activation.
struct EarlyInstance {
  bool acquired = false;
  // Stops the watcher and drops the lock; safe to call more than once (only the first acts).
  std::function<void()> release;
};

// Throws tarvio::Error ("create client mutex: ...") when the guard cannot be set up. When another
// copy holds it, signals one activation to that copy and returns acquired=false.
EarlyInstance acquireEarlyClientInstance(const std::string& id, std::function<void()> activate);

// Hands activation requests to the window once the interface's document is ready.
class ClientWindowActivation {
 public:
  void request();
  void ready(std::function<void()> show);
  void close();

 private:
  std::mutex mu_;
  std::function<void()> show_;
  bool pending_ = false;
  bool closed_ = false;
};

inline constexpr const char* kSingleInstanceId = "tarvio-ai-desktop-5a82ee7f-45e2-4bdd-a792-a52d41c3b4d8";

}  // namespace tarvio
