#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/process.h"
#include "platform/single_instance.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/uuid.h"

using namespace tarvio;
using namespace std::chrono_literals;

namespace {

std::string uniqueId() { return "tarvio-test-" + randomHex(8); }

// Waits until pred holds or the time is up.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
  return test::eventually(pred, limit);
}

// Runs fn in a child process and returns its exit status (fn's return value), or -1 when it died.
int inChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = fn();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ClientWindowActivation, RequestsBeforeReadyAreReplayedOnceAndIgnoredAfterClose) {
  ClientWindowActivation a;
  int shows = 0;
  a.request();
  a.request();  // several early requests still make one show
  EXPECT_EQ(shows, 0);
  a.ready([&] { ++shows; });
  EXPECT_EQ(shows, 1);
  a.request();
  EXPECT_EQ(shows, 2);

  // A later DOM-ready replaces the show function.
  int second = 0;
  a.ready([&] { ++second; });
  EXPECT_EQ(second, 0);
  a.request();
  EXPECT_EQ(shows, 2);
  EXPECT_EQ(second, 1);

  a.close();
  a.request();
  a.ready([&] { ++shows; });
  a.request();
  EXPECT_EQ(shows, 2);
  EXPECT_EQ(second, 1);
}

TEST(ClientWindowActivation, ReadyWithoutEarlierRequestDoesNotShow) {
  ClientWindowActivation a;
  int shows = 0;
  a.ready([&] { ++shows; });
  EXPECT_EQ(shows, 0);
  // A request that came before close and a close before ready: nothing is replayed.
  ClientWindowActivation b;
  b.request();
  b.close();
  b.ready([&] { ++shows; });
  EXPECT_EQ(shows, 0);
}

TEST(EarlyInstance, SecondProcessSignalsOneActivationAndIsTurnedAway) {
  const std::string id = uniqueId();
  std::atomic<int> activations{0};
  EarlyInstance first = acquireEarlyClientInstance(id, [&] { ++activations; });
  ASSERT_TRUE(first.acquired);

  int code = inChild([&] {
    EarlyInstance second = acquireEarlyClientInstance(id, [] {});
    return second.acquired ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(eventually([&] { return activations.load() == 1; }));
  std::this_thread::sleep_for(400ms);  // more than one watch slice: no second activation follows
  EXPECT_EQ(activations.load(), 1);

  first.release();
  first.release();  // only the first call acts
  // The lock is gone with the release: the next copy acquires it.
  EarlyInstance again = acquireEarlyClientInstance(id, [] {});
  EXPECT_TRUE(again.acquired);
  again.release();
}

TEST(EarlyInstance, NoActivationAfterRelease) {
  const std::string id = uniqueId();
  std::atomic<int> activations{0};
  EarlyInstance g = acquireEarlyClientInstance(id, [&] { ++activations; });
  ASSERT_TRUE(g.acquired);
  // Release waits for the watcher, which waits at most one 250 ms slice.
  g.release();
  EXPECT_EQ(inChild([&] { return acquireEarlyClientInstance(id, [] {}).acquired ? 0 : 1; }), 0);
  EXPECT_EQ(activations.load(), 0);
}

TEST(EarlyInstance, ReleaseFromInsideTheActivationDoesNotHang) {
  const std::string id = uniqueId();
  std::atomic<bool> done{false};
  EarlyInstance g;
  g = acquireEarlyClientInstance(id, [&] {
    g.release();
    done = true;
  });
  ASSERT_TRUE(g.acquired);
  EXPECT_EQ(inChild([&] { return acquireEarlyClientInstance(id, [] {}).acquired ? 1 : 0; }), 0);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(
      eventually([&] { return inChild([&] { return acquireEarlyClientInstance(id, [] {}).acquired ? 0 : 1; }) == 0; }));
}

// Abstract sockets have no file permissions, so the guard itself checks who is on the other end.
TEST(EarlyInstance, OtherUsersCannotActivateOrSilentlyBlockUs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t nobody = 65534;
  const std::string id = uniqueId();
  std::atomic<int> activations{0};
  EarlyInstance g = acquireEarlyClientInstance(id, [&] { ++activations; });
  ASSERT_TRUE(g.acquired);
  // Another user connecting to our name is not an activation.
  int code = inChild([&] {
    if (::setuid(nobody) != 0) return 2;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = id + "-0";
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
    ::close(fd);
    return rc == 0 ? 0 : 3;
  });
  ASSERT_EQ(code, 0);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(activations.load(), 0);
  g.release();

  // Another user holding our name makes start-up fail loudly instead of exiting without a window.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t squatter = ::fork();
  if (squatter == 0) {
    ::close(pipeFds[0]);
    if (::setuid(nobody) != 0) ::_exit(2);
    // As uid 65534 the name would end in "-65534"; bind root's name by hand.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = id + "-0";
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(3);
    }
    char ok = 'k';
    if (::write(pipeFds[1], &ok, 1) != 1) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char c = 0;
  ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
  ::close(pipeFds[0]);
  try {
    acquireEarlyClientInstance(id, [] {});
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("create client mutex: "), std::string::npos) << e.what();
  }
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
}

// The real program started while a copy runs: exit status 0, no output, one activation, and it
// ends before touching the working folder (no crash file, no window).
TEST(EarlyInstance, SecondLaunchOfTheProgramEndsQuietly) {
  const std::string suffix = randomHex(8);
  std::atomic<int> activations{0};
  EarlyInstance g = acquireEarlyClientInstance(std::string(kSingleInstanceId) + "-" + suffix, [&] { ++activations; });
  ASSERT_TRUE(g.acquired);
  test::TempDir dir;
  ProcessOptions o;
  o.argv = {TARVIO_EXE};
  o.workingDir = dir.path();
  o.setEnv = {{"TARVIO_INSTANCE_SUFFIX", suffix}};
  o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "TARVIO_SHELL"};
  o.captureStdout = true;
  o.captureStderr = true;
  ProcessResult r = runProcess(std::move(o), Context().withTimeout(60s));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_EQ(r.stderrText, "");
  EXPECT_TRUE(eventually([&] { return activations.load() == 1; }));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
  g.release();
}
