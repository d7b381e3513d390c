#pragma once
#include <filesystem>
#include <functional>

namespace tarvio {

// Advisory whole-file locks shared between processes (flock on Linux). Holders of the shared
// lock coexist; one exclusive holder excludes every shared one and is excluded by them.

// Opens `path` for reading and writing (creating the empty file when missing) and takes the
// shared lock without waiting. Returns a function that closes the file (and so drops the lock).
// Throws tarvio::Error whose text is the system's own description of the failure; a lock held
// exclusively elsewhere fails with the description of "would block".
std::function<void()> lockFileShared(const std::filesystem::path& path);

// The same with the exclusive lock: what an outside installer does.
std::function<void()> lockFileExclusive(const std::filesystem::path& path);

}  // namespace tarvio
