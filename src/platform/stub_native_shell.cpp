// Placeholder until the native shell, single-instance guard and crash log land.
#include "platform/crash_log.h"
#include "platform/native_shell.h"
#include "platform/single_instance.h"
#include "util/errors.h"
namespace tarvio {
std::unique_ptr<WindowShell> makeNativeWindowShell() { throw Error("native shell not built yet"); }
// Reports the lock as acquired to every caller and drops the activation callback. The release is
// an empty function, not a null one, so it can be called without a check.
EarlyInstance acquireEarlyClientInstance(const std::string&, std::function<void()>) { return {true, [] {}}; }
void ClientWindowActivation::request() {}
void ClientWindowActivation::ready(std::function<void()>) {}
void ClientWindowActivation::close() {}
// Resolved against the working directory at the time of the call.
std::filesystem::path LogDir() { return std::filesystem::absolute("logs"); }
void configureCrashLogging() {}
void cleanupCrashLogging() {}
}  // namespace tarvio
