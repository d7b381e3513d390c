#pragma once
#include <filesystem>
#include <optional>

namespace tarvio {

// The running program's own file, with symbolic links resolved where possible (the unresolved
// path when resolving fails); nullopt when the system cannot tell.
std::optional<std::filesystem::path> runningExecutablePath();

// Logical processors this process may run on, read once at the first call (at least 1).
int availableProcessorCount();

}  // namespace tarvio
