#include "platform/window_shell.h"

#include <cstdlib>
#include <string>

#include "platform/http_shell.h"
#include "platform/native_shell.h"

namespace tarvio {

std::unique_ptr<WindowShell> makeWindowShell() {
  const char* which = std::getenv("TARVIO_SHELL");
  if (which && std::string(which) == "http") return makeHttpWindowShell();
  return makeNativeWindowShell();
}

}  // namespace tarvio
