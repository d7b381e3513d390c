#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/bindings.h"
#include "util/secret_scrub.h"

namespace tarvio {

struct WindowOptions {
  std::string title = "TarvioAI";
  int width = 1024;
  int height = 768;
  uint8_t bgRed = 27, bgGreen = 38, bgBlue = 54, bgAlpha = 1;
  // Bound methods of the one application object.
  Bindings* bindings = nullptr;
  // Run by the shell in a task of its own once the window and web view exist.
  std::function<void()> onStartup;
  // The interface's document is ready; the shell's show() may be called from now on.
  std::function<void()> onDomReady;
  // Asked before every close; true prevents it.
  std::function<bool()> onBeforeClose;
  // A termination request from the system (SIGTERM, SIGINT), with whether a page is there to be
  // asked. Without it a termination request is a close attempt, as quit() is.
  std::function<void(bool pageConnected)> onTerminate;
  // Once after the main loop has ended, before run() returns.
  std::function<void()> onShutdown;
};

struct FileFilter {
  std::string displayName;
  std::string pattern;  // "*.mp4;*.mov"
};

// A glob that matches letters in either case, as Windows' dialogs match filter patterns:
// "*.mp4" becomes "*.[mM][pP]4". Bracket expressions already in the pattern are kept as they are.
std::string caseInsensitiveGlob(const std::string& pattern);

// The window that hosts the web interface. Two implementations: the native GTK/WebKit window and
// the loopback HTTP shell for headless use and browser tests (chosen by TARVIO_SHELL=http).
class WindowShell : public EventSink {
 public:
  using EventHandler = std::function<void(const nlohmann::json& values)>;

  ~WindowShell() override = default;

  // Blocks until the window is gone; throws tarvio::Error when the shell cannot start.
  virtual void run(const WindowOptions& options) = 0;
  // Restores a minimised window, shows it and brings it forward with the focus.
  virtual void show() = 0;
  // Asks onBeforeClose first and does nothing more when it prevents the close.
  virtual void quit() = 0;
  // Whether a page is there to be asked: it has said it is ready and can still receive events.
  // The close hook asks, so that a close nobody can confirm goes ahead instead of waiting for
  // ever. A shell that cannot tell answers true.
  virtual bool pageConnected() const { return true; }
  // Emits an event to the interface from any thread; held until the page is ready.
  void emit(const std::string& name, const nlohmann::json& payload) override = 0;
  // Subscribes to an event the interface emits (values is the JSON array of emitted values).
  // Returns a function that removes the subscription.
  virtual std::function<void()> onEvent(const std::string& name, EventHandler handler) = 0;
  // Lines into the shell's own log, their secrets hidden on the way.
  virtual void logInfo(const std::string& message) = 0;
  // A line already scrubbed (the application's log), written as it is.
  virtual void logScrubbed(const ScrubbedText& line) { logInfo(line.str()); }
  virtual void logError(const std::string& message) = 0;
  // Dialogs; nullopt when cancelled or unavailable.
  virtual std::optional<std::string> openFileDialog(const std::string& title,
                                                    const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> openDirectoryDialog(const std::string& title) = 0;
  virtual std::optional<std::string> saveFileDialog(const std::string& title, const std::string& defaultName,
                                                    const std::vector<FileFilter>& filters) = 0;
  // The origin the interface is served from, for origin checks of loopback servers
  // ("tarvio://app" natively, "http://127.0.0.1:<port>" for the HTTP shell). Empty before run().
  virtual std::string interfaceOrigin() const = 0;
};

// TARVIO_SHELL=http gives the HTTP shell, anything else the native window.
std::unique_ptr<WindowShell> makeWindowShell();

// Settles what the shell makeWindowShell will choose needs from the process environment (the
// native window: no waiting for a session bus that is not there; the HTTP shell's secrets taken
// out of it, so no child inherits them). Changes the environment, so the process entry calls it
// first, before any thread starts.
void prepareWindowShellEnvironment();

}  // namespace tarvio
