#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "util/errors.h"

namespace tarvio {

// The install lock: ".resource-install.lock" beside the executable. Every user of the local
// runtimes (downloads and installs, the resource check, server starts, local processing requests,
// the dubbing GPU workflow) holds it shared while it works; an outside install script holds it
// exclusively, and meanwhile all of them are refused with this error.
inline const Sentinel ErrResourceInstallLocked{
    "正在通过安装脚本安装环境和模型，请等待脚本完成后重新检测；期间不能下载资源、启动本地服务或提交本地任务"};

struct ResourceInstallStatus {
  bool locked = false;
  std::string message;
};

// The lock file for `folder`; an empty folder means the executable's folder (throws when that
// cannot be located).
std::filesystem::path resourceLockPath(const std::filesystem::path& folder);

// Takes shared use of the install lock (creating the empty file when missing). The returned
// release closes the file on its first call and does nothing afterwards. A refusal throws an
// error carrying ErrResourceInstallLocked: "<lock text>（<system error>）".
std::function<void()> AcquireResourceUse(const std::filesystem::path& folder);

// Whether an outside install holds the lock now. A missing lock file is unlocked and is not created.
ResourceInstallStatus ReadResourceInstallStatus(const std::filesystem::path& folder);

}  // namespace tarvio
