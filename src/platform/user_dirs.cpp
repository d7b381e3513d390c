/*
 * Finds the cache, home and temporary folders from environment variables, read anew on each call,
 * with unset and empty treated alike.
 */
#include "platform/user_dirs.h"

#include <cstdlib>
#include <string>

namespace tarvio {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

std::optional<std::filesystem::path> userCacheDir() {
  std::string xdg = env("XDG_CACHE_HOME");
  // A relative value such as "cache" is passed over as if unset, and the home folder decides
  // instead.
  if (!xdg.empty() && xdg.front() == '/') return std::filesystem::path(xdg);
  auto home = userHomeDir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

std::optional<std::filesystem::path> userHomeDir() {
  std::string home = env("HOME");
  if (blank(home)) return std::nullopt;
  return std::filesystem::path(home);
}

std::filesystem::path systemTempDir() {
  std::string tmp = env("TMPDIR");
  return tmp.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(tmp);
}

}  // namespace tarvio
