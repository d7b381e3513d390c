#pragma once
#include <memory>

#include "platform/window_shell.h"

namespace tarvio {
// The interface over loopback HTTP (calls as POST, events as Server-Sent Events), token protected.
std::unique_ptr<WindowShell> makeHttpWindowShell();
}  // namespace tarvio
