#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/window_shell.h"

namespace tarvio {
// The interface over loopback HTTP (calls as POST, events as Server-Sent Events), token protected.
std::unique_ptr<WindowShell> makeHttpWindowShell();

// Takes TARVIO_HTTP_TOKEN and TARVIO_DIALOG_TOKEN out of the process environment, keeping their
// values for the shell, so no child the application starts (FFmpeg, the local servers, the file
// manager) inherits the secrets that drive it. Changes the environment: the process entry calls it
// (through prepareWindowShellEnvironment) before any thread or child starts. A shell made without
// it (tests) reads the variables as they are.
void takeHttpShellSecretsFromEnvironment();

// The HTTP shell's request handling without a window's lifetime, for fuzz targets and tests: the
// routes, the Host, token (and dialog token) and Origin checks and the call dispatch of a running
// shell, served one connected socket at a time. Host and Origin must name `port` (nothing is announced there; the
// shell's server listens on a port of its own choosing); calls go to options.bindings. Event
// streams are answered as during shutdown, since an open one lasts as long as its page; addresses
// the page asks to open go to openUrl instead of the desktop.
class HttpShellRequests {
 public:
  HttpShellRequests(const WindowOptions& options, std::string token, std::string dialogToken, int port,
                    std::function<void(const std::string& url)> openUrl);
  ~HttpShellRequests();
  HttpShellRequests(const HttpShellRequests&) = delete;
  HttpShellRequests& operator=(const HttpShellRequests&) = delete;

  // Serves the requests arriving on fd until the peer closes it or stops sending; closes fd.
  void serveConnection(int fd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace tarvio
