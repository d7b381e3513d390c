// One copy per user, held by an abstract-namespace Unix socket. The kernel drops the name when the
// holder dies, so a crashed copy never leaves a stale lock behind, and a connection to the socket is
// the activation signal of a second launch.
#include "platform/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>

#include "util/errors.h"

namespace tarvio {

namespace {

constexpr int kWatchSliceMs = 250;

std::string errnoText(int err) { return std::strerror(err); }

// Abstract address "\0<id>-<uid>": the leading NUL keeps it out of the file system.
sockaddr_un instanceAddress(const std::string& id, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = id + "-" + std::to_string(static_cast<unsigned long>(::getuid()));
  if (name.size() > sizeof(addr.sun_path) - 1) name.resize(sizeof(addr.sun_path) - 1);
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// Anyone on the machine can reach an abstract socket, so only our own user counts.
bool peerIsSameUser(int fd, uid_t* peer = nullptr) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (peer) *peer = cred.uid;
  return cred.uid == ::getuid();
}

// The second launch: one connection is one activation of the running copy.
void signalRunningCopy(const sockaddr_un& addr, socklen_t len) {
  // The holder binds before it listens; a connection in that instant is refused, so retry briefly.
  int lastErr = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Error("signal client activation: " + errnoText(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      uid_t peer = 0;
      bool same = peerIsSameUser(fd, &peer);
      ::close(fd);
      if (!same) {
        throw Error("create client mutex: instance name held by another user (uid " + std::to_string(peer) + ")");
      }
      return;
    }
    lastErr = errno;
    ::close(fd);
    if (lastErr != ECONNREFUSED && lastErr != EAGAIN) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw Error("signal client activation: " + errnoText(lastErr));
}

struct WatchState {
  int fd = -1;
  std::atomic<bool> stop{false};
  bool closeOnExit = false;  // set on the watcher's own thread only
};

struct Guard {
  std::shared_ptr<WatchState> state;
  std::once_flag released;
  std::jthread watcher;

  void release() {
    std::call_once(released, [this] {
      state->stop.store(true);
      if (watcher.joinable()) {
        if (watcher.get_id() == std::this_thread::get_id()) {
          // An activation handler that releases the guard cannot wait for itself; the watcher
          // ends by itself after the handler returns.
          state->closeOnExit = true;
          watcher.detach();
          return;
        }
        watcher.join();
      }
      ::close(state->fd);
    });
  }
  ~Guard() { release(); }
};

void watch(const std::shared_ptr<WatchState>& g, const std::function<void()>& activate) {
  while (!g->stop.load()) {
    pollfd p{g->fd, POLLIN, 0};
    int n = ::poll(&p, 1, kWatchSliceMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the wait itself failed: no more activations
    }
    if (n == 0) continue;
    if (p.revents & (POLLERR | POLLNVAL)) return;
    int conn = ::accept4(g->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;  // the peer gave up before we took it
    bool same = peerIsSameUser(conn);
    ::close(conn);
    if (same && activate) activate();
  }
  if (g->closeOnExit) ::close(g->fd);
}

}  // namespace

EarlyInstance acquireEarlyClientInstance(const std::string& id, std::function<void()> activate) {
  socklen_t len = 0;
  sockaddr_un addr = instanceAddress(id, len);

  // Close-on-exec: child processes (FFmpeg, local servers) must never inherit the lock.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Error("create client mutex: " + errnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) throw Error("create client mutex: " + errnoText(err));
    signalRunningCopy(addr, len);
    return EarlyInstance{false, {}};
  }
  if (::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    throw Error("create client activation event: " + errnoText(err));
  }

  auto guard = std::make_shared<Guard>();
  guard->state = std::make_shared<WatchState>();
  guard->state->fd = fd;
  guard->watcher = std::jthread([state = guard->state, activate = std::move(activate)] { watch(state, activate); });
  return EarlyInstance{true, [guard] { guard->release(); }};
}

void ClientWindowActivation::request() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (show_) {
    show_();
  } else {
    pending_ = true;
  }
}

void ClientWindowActivation::ready(std::function<void()> show) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  show_ = std::move(show);
  if (pending_) {
    pending_ = false;
    if (show_) show_();
  }
}

void ClientWindowActivation::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  show_ = nullptr;
  pending_ = false;
}

}  // namespace tarvio
