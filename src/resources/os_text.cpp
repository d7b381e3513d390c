/*
 * Turns failed file operations, the system clock, paths and percentages into text or numbers
 * through independent functions that keep no state.
 */
#include "resources/os_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tarvio {

// The error number is passed in, not read from errno here, so a caller can save it before its
// cleanup calls.
Error pathError(const std::string& op, const std::filesystem::path& p, int err) {
  return Error(op + " " + p.string() + ": " + errnoMessage(err));
}

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string percentText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace tarvio
