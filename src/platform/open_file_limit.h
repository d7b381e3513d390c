#pragma once
#include <cstddef>

namespace tarvio {

// The application keeps descriptors for its loopback connections, its files, its children's pipes
// and its stores. A desktop session usually hands it a soft limit of 1,024 with a far higher hard
// limit, so the process raises its soft limit to the hard one at start. Children get the soft limit
// the process was started with back before they run (see Process): programs that size tables by
// the limit, or use select(), expect the usual one.

// Raises the soft limit on open descriptors to the hard limit and remembers the inherited soft
// limit for children. Returns the soft limit now in force. Call once, early in main.
size_t raiseOpenFileLimit();

// The soft limit on open descriptors in force now.
size_t openFileLimit();

// In a forked child before exec: puts back the soft limit the process inherited, if it raised it.
// Only async-signal-safe calls.
void restoreInheritedOpenFileLimit() noexcept;

}  // namespace tarvio
