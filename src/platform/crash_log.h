#pragma once
#include <filesystem>

namespace tarvio {

// Absolute "./logs" under the working directory, created (0755) when missing; errors ignored.
std::filesystem::path LogDir();

// Cleans old crash files, then routes fatal signals and std::terminate to
// logs/client_crash_<YYYY-MM-DD_HHMMSS>_<pid>.log (0600, made only when a crash is reported) as
// well as standard error. A report holds
// the backtraces of all threads, the crashing one first; a stack overflow is reported too, on any
// thread (each thread starts with an alternate signal stack of its own).
// Throws tarvio::Error when the logs folder cannot take the file or routing fails.
void configureCrashLogging();
// Stops routing and removes the crash file when it is empty.
void cleanupCrashLogging();

}  // namespace tarvio
