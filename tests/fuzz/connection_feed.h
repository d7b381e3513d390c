#pragma once
// Hands bytes to a loopback server as one client connection, without a network: one end of a
// socket pair goes to HttpServer::serveConnection, the other sends the bytes, closes its sending
// side and reads every answer to its end. The server sees the end of the client's bytes at once,
// so nothing waits for a time-out; it answers every whole request it got, then closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace tarvio::fuzz {

// Serves `bytes` as one connection through serve(fd) (HttpServer::serveConnection or the like,
// which must close fd); returns what the server wrote back.
template <class Serve>
std::string feedConnection(Serve&& serve, std::string_view bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const int client = fds[0];
  std::string answers;
  std::thread peer([client, bytes, &answers] {
    std::string_view left = bytes;
    while (!left.empty()) {
      ssize_t n = ::send(client, left.data(), left.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the server closed the connection early (a refusal)
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(client, SHUT_WR);
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answers.append(buf, static_cast<size_t>(n));
    }
  });
  serve(fds[1]);
  peer.join();
  ::close(client);
  return answers;
}

}  // namespace tarvio::fuzz
