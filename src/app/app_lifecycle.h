#pragma once
#include <functional>
#include <mutex>
#include <stop_token>

namespace tarvio {

class App;

// Start-up and final stop of the App, and the owner of the close state.
class appLifecycle {
 public:
  explicit appLifecycle(App& app) : app(app) {}

  // The start-up hook, run in a task of its own while the interface loads. Returns without
  // waiting for the start-up gate.
  void start();
  // The final stop, after the window's main loop has ended.
  void stop();

  // Close protocol.
  bool beforeClose();
  void registerCloseEvents();
  // Allows the close and asks the window shell to quit, without a question and without stopping
  // anything (the final stop does that).
  void quitForUpdate();
  bool isClosing();

 private:
  bool migrateLegacyExecutable();
  void runAutomaticOTA();
  void startAfterOTA(std::function<void(std::stop_token)> fn);
  void checkResources();
  void configureAILogging();

  App& app;
  std::mutex closeMu;
  bool closing = false;
  bool allowClose = false;
  // Both local services were stopped by the close protocol; the final stop skips them.
  bool servicesStopped = false;
};

}  // namespace tarvio
