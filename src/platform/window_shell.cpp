#include "platform/window_shell.h"

#include <cstdlib>
#include <string>

#include "platform/http_shell.h"
#include "platform/native_shell.h"
#include "platform/session_bus.h"

namespace tarvio {

namespace {

bool httpShellChosen() {
  const char* which = std::getenv("TARVIO_SHELL");
  return which && std::string(which) == "http";
}

}  // namespace

std::unique_ptr<WindowShell> makeWindowShell() {
  if (httpShellChosen()) return makeHttpWindowShell();
  return makeNativeWindowShell();
}

void prepareWindowShellEnvironment() {
  if (!httpShellChosen()) disableSessionBusAutostart();
}

}  // namespace tarvio
