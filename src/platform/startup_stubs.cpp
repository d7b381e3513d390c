// Placeholder implementations until the real single-instance guard, crash log and window shells land.
#include <stdexcept>

#include "platform/crash_log.h"
#include "platform/single_instance.h"
#include "platform/window_shell.h"
#include "util/errors.h"

namespace tarvio {
EarlyInstance acquireEarlyClientInstance(const std::string&, std::function<void()>) { return {true, [] {}}; }
void ClientWindowActivation::request() {}
void ClientWindowActivation::ready(std::function<void()>) {}
void ClientWindowActivation::close() {}
std::filesystem::path LogDir() { return std::filesystem::absolute("logs"); }
void configureCrashLogging() {}
void cleanupCrashLogging() {}
std::unique_ptr<WindowShell> makeWindowShell() { throw Error("no window shell yet"); }
}  // namespace tarvio
