#pragma once
#include <memory>

#include "platform/window_shell.h"

namespace tarvio {
// GTK3 + WebKitGTK window serving the embedded interface from the tarvio://app origin.
std::unique_ptr<WindowShell> makeNativeWindowShell();
}  // namespace tarvio
