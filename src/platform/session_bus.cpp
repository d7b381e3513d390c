#include "platform/session_bus.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tarvio {

namespace {

constexpr const char* kBusVariable = "DBUS_SESSION_BUS_ADDRESS";

std::atomic<bool> disabledByUs{false};

// The per-user bus of systemd sessions, which GLib finds on its own when the variable is unset.
bool userBusSocketExists() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool disableSessionBusAutostart() {
  const char* address = std::getenv(kBusVariable);
  if ((address && *address) || userBusSocketExists()) return false;
  ::setenv(kBusVariable, kDisabledSessionBus, 1);
  disabledByUs = true;
  return true;
}

std::vector<std::string> desktopChildUnsetEnv() {
  if (!disabledByUs) return {};
  const char* address = std::getenv(kBusVariable);
  if (!address || std::string(address) != kDisabledSessionBus) return {};
  return {kBusVariable};
}

}  // namespace tarvio
