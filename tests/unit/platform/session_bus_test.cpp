// The native window without a session bus: the bus auto-start is disabled for the process (and
// the web view's processes), never where a bus exists, and programs started for the user's desktop
// do not inherit the disabled address.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/session_bus.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) value_ = v;
  }
  ~SavedVariable() {
    if (value_) {
      ::setenv(name_, value_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

std::string busAddress() {
  const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return v ? v : "<unset>";
}

TEST(SessionBus, AutoStartIsDisabledOnlyWithoutABus) {
  SavedVariable address("DBUS_SESSION_BUS_ADDRESS");
  SavedVariable runtime("XDG_RUNTIME_DIR");
  test::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);

  // A bus given by the session stays.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", 1);
  EXPECT_FALSE(disableSessionBusAutostart());
  EXPECT_EQ(busAddress(), "unix:path=/run/user/1000/bus");
  EXPECT_TRUE(desktopChildUnsetEnv().empty());

  // The user bus of a systemd session is found without the variable.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socketPath = (dir / "bus").string();
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  socketPath.copy(addr.sun_path, socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_FALSE(disableSessionBusAutostart());
  EXPECT_EQ(busAddress(), "<unset>");
  ::close(fd);
  ::unlink(socketPath.c_str());

  // No bus at all, the variable unset or empty: disabled, and not handed to desktop programs.
  for (const char* given : {static_cast<const char*>(nullptr), ""}) {
    if (given) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", given, 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    EXPECT_TRUE(disableSessionBusAutostart());
    EXPECT_EQ(busAddress(), kDisabledSessionBus);
    EXPECT_EQ(desktopChildUnsetEnv(), std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS"});
  }
}

}  // namespace
}  // namespace tarvio
