// The install lock: the application's holders share it; an outside install script holding it
// exclusively refuses all of them with one message.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "ai/resource_install_lock.h"
#include "platform/file_lock.h"
#include "support/test_support.h"

using namespace tarvio;

namespace {

const std::string kLockText =
    "正在通过安装脚本安装环境和模型，请等待脚本完成后重新检测；期间不能下载资源、启动本地服务或提交本地任务";

TEST(InstallLock, SharedHoldersCoexistAndExcludeTheScript) {
  test::TempDir dir;
  auto a = AcquireResourceUse(dir.path());
  auto b = AcquireResourceUse(dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir / ".resource-install.lock")) << "acquiring creates the file";
  // While the application holds it, the script's exclusive open fails.
  EXPECT_THROW(lockFileExclusive(dir / ".resource-install.lock"), Error);
  a();
  EXPECT_THROW(lockFileExclusive(dir / ".resource-install.lock"), Error) << "the second holder still counts";
  b();
  auto script = lockFileExclusive(dir / ".resource-install.lock");
  script();
}

TEST(InstallLock, ScriptHolderRefusesEveryUserWithTheLockText) {
  test::TempDir dir;
  auto script = lockFileExclusive(dir / ".resource-install.lock");
  const std::string expected = kLockText + "（" + std::strerror(EWOULDBLOCK) + "）";
  try {
    AcquireResourceUse(dir.path());
    FAIL() << "acquired while the script holds the lock";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), expected);
    EXPECT_TRUE(isError(e, ErrResourceInstallLocked));
  }
  ResourceInstallStatus st = ReadResourceInstallStatus(dir.path());
  EXPECT_TRUE(st.locked);
  EXPECT_EQ(st.message, expected);

  script();  // the script ends
  EXPECT_FALSE(ReadResourceInstallStatus(dir.path()).locked);
  EXPECT_NO_THROW(AcquireResourceUse(dir.path())());
}

TEST(InstallLock, StatusOfAMissingFileDoesNotCreateIt) {
  test::TempDir dir;
  ResourceInstallStatus st = ReadResourceInstallStatus(dir.path());
  EXPECT_FALSE(st.locked);
  EXPECT_EQ(st.message, "");
  EXPECT_FALSE(std::filesystem::exists(dir / ".resource-install.lock"));
}

TEST(InstallLock, ReleaseClosesOnceOnly) {
  test::TempDir dir;
  auto release = AcquireResourceUse(dir.path());
  release();
  // Another holder may now own the same descriptor number; a second release must leave it alone.
  auto other = AcquireResourceUse(dir.path());
  release();
  EXPECT_THROW(lockFileExclusive(dir / ".resource-install.lock"), Error) << "the other holder's lock survived";
  other();
}

}  // namespace
