/*
 * Takes and tests the install lock as a shared file lock. AcquireResourceUse and
 * ReadResourceInstallStatus find the file through resourceLockPath, so the same folder leads both
 * to the same lock. The status is read by taking shared use and releasing it at once; what the
 * first function throws, the second turns into a locked status with the message.
 */
#include "ai/resource_install_lock.h"

#include <atomic>
#include <memory>

#include "platform/file_lock.h"
#include "platform/self_info.h"

namespace tarvio {

namespace {

// The flag is shared by all copies of the returned function, and the atomic exchange lets one call
// through even when copies are called from several threads.
std::function<void()> onceOnly(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

}  // namespace

std::filesystem::path resourceLockPath(const std::filesystem::path& folder) {
  std::filesystem::path dir = folder;
  if (dir.empty()) {
    auto exe = runningExecutablePath();
    if (!exe) throw Error("cannot locate the executable");
    dir = exe->parent_path();
  }
  return dir / ".resource-install.lock";
}

std::function<void()> AcquireResourceUse(const std::filesystem::path& folder) {
  const std::filesystem::path path = resourceLockPath(folder);
  try {
    return onceOnly(lockFileShared(path));
  } catch (const Error& e) {
    throw Error(std::string(ErrResourceInstallLocked.text) + "（" + e.message() + "）", ErrResourceInstallLocked);
  }
}

ResourceInstallStatus ReadResourceInstallStatus(const std::filesystem::path& folder) {
  std::filesystem::path path;
  try {
    path = resourceLockPath(folder);
  } catch (const std::exception& e) {
    return {true, e.what()};
  }
  std::error_code ec;
  // Checked first because taking the lock would create the file, and a status query must leave the
  // folder as it is.
  if (!std::filesystem::exists(path, ec)) return {};
  try {
    AcquireResourceUse(folder)();
  } catch (const std::exception& e) {
    return {true, e.what()};
  }
  return {};
}

}  // namespace tarvio
