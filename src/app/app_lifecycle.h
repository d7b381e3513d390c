#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvio {

class App;
class WindowShell;

// Start-up and final stop of the App, and the owner of the close state.
class appLifecycle {
 public:
  explicit appLifecycle(App& app) : app(app) {}

  // The start-up hook, run in a task of its own while the interface loads. Returns without
  // waiting for the start-up gate.
  void start();
  // The final stop, after the window's main loop has ended.
  void stop();

  // Close protocol. The window never closes directly: the before-close hook asks the interface
  // (app:close-state), and on its confirmation (app:close-response) both local services are
  // stopped in parallel before the window is asked to quit again. With no page connected to ask,
  // the close goes ahead as confirmed unless a page shows the question within
  // kTerminateAnswerWait.
  bool beforeClose();
  void registerCloseEvents();
  // Allows the close and asks the window shell to quit, without a question and without stopping
  // anything (the final stop does that).
  void quitForUpdate();
  bool isClosing();

  // A termination request from the system. With no page, a second request, or a page that does
  // not show the question within kTerminateAnswerWait, the close goes ahead as if confirmed (the
  // local services are stopped, then the window quits); otherwise the page decides.
  void onTerminate(bool pageConnected);
  static constexpr std::chrono::seconds kTerminateAnswerWait{5};

  // The interface's close events (values: the event's JSON array of values). app:close-seen
  // [requestId] says the page shows the question of that request.
  void onCloseSync();
  void onCloseResponse(const nlohmann::json& values);
  void onCloseSeen(const nlohmann::json& values);
  // The current view as the interface receives it.
  nlohmann::ordered_json closeSnapshot();

 private:
  bool migrateLegacyExecutable();
  void runAutomaticOTA();
  void startAfterOTA(std::function<void(std::stop_token)> fn);
  void checkResources();
  void configureAILogging();
  void emitCloseState();
  // The window shell to ask and to quit: the published one, or the attached one before start-up.
  WindowShell* shellWindow() const;
  void runCloseStop();
  // Starts the stop as a confirmation does, whatever the question's state.
  void closeWithoutAsking();
  // Closes without asking unless a page shows the question of request `asked` (app:close-seen)
  // within kTerminateAnswerWait, or the request is answered or replaced meanwhile.
  void closeUnlessShown(std::uint64_t asked);
  void reportServiceProgress(const std::string& name, const std::string& status);
  void stopBothLocalServices();

  App& app;
  // Held while a close-state view is taken and emitted, so views go out in the order they were
  // taken: two services reporting at once must not let an older view (an earlier revision, a
  // smaller elapsed time) reach the page after a newer one. Taken before closeMu, never after.
  std::mutex closeEmitMu;
  // Guards every field below. Never held while an event is emitted, while the services are
  // stopped or while the window shell quits.
  std::mutex closeMu;
  // A close request is open (phase "confirm" or "stopping").
  bool closePending = false;
  // The user has confirmed; the stop is running.
  bool closing = false;
  // The next close attempt goes through without a question; never cleared once set.
  bool allowClose = false;
  // Both local services were stopped by the close protocol; the final stop skips them.
  bool servicesStopped = false;
  // What the interface shows (app:close-state).
  struct closeView {
    std::uint64_t requestId = 0;
    std::uint64_t revision = 0;
    std::string phase;  // "", "confirm", "stopping", "failed"
    std::map<std::string, std::string> services;
    std::string error;
    // When the running stop began; the view reports the time since (elapsedMs) while stopping.
    std::chrono::steady_clock::time_point stoppingSince{};
  } view;
  // Termination requests so far; the request the page last said it shows.
  int terminations = 0;
  bool terminating = false;
  std::uint64_t seenRequestId = 0;
  // The last request a closeUnlessShown watch was started for.
  std::uint64_t watchedRequestId = 0;
  std::condition_variable seenCv;
  std::function<void()> unsubscribeSeen;
  std::function<void()> unsubscribeSync;
  std::function<void()> unsubscribeResponse;
};

}  // namespace tarvio
