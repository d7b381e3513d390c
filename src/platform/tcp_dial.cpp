/*
 * Probes a TCP port by resolving the host and trying its addresses in the resolver's order until
 * one connects. Each attempt uses a non-blocking socket, so the wait can be cut into short polls
 * that watch the context and one deadline. The errno of each attempt then feeds a single outcome
 * and error text.
 */
#include "platform/tcp_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvio {

namespace {

// One address: 0 connected, else the errno of the failure (ETIMEDOUT, ECANCELED for the context).
int connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point until, const Context& ctx) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return errno;
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  int result = 0;
  if (rc != 0) {
    if (errno != EINPROGRESS) {
      result = errno;
    } else {
      result = ETIMEDOUT;
      while (true) {
        if (ctx.done()) {
          result = ECANCELED;
          break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        // Waits at most 50 ms at a time so that an ended context is noticed soon: 120 ms left is
        // polled as about 50, 50 and 20.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        if (n < 0 && errno != EINTR) {
          result = errno;
          break;
        }
        // A failed connect also makes the socket writable; SO_ERROR tells the two apart, with 0
        // for connected.
        if (n > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          result = err;
          break;
        }
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

DialResult probeTCP(const std::string& host, int port, std::chrono::milliseconds timeout, const Context& ctx) {
  std::string hostPort = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  DialResult out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    out.error = "dial tcp " + hostPort + ": lookup " + host + ": " + ::gai_strerror(gai);
    return out;
  }
  // The clock starts after the lookup and all addresses share it: with 1000 ms, a first address
  // that fails after 900 leaves the second about 100.
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool allRefused = true;
  int lastErr = 0;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int err = connectOne(ai, until, ctx);
    if (err == 0) {
      ::freeaddrinfo(list);
      out.outcome = DialOutcome::Connected;
      return out;
    }
    lastErr = err;
    if (err != ECONNREFUSED) allRefused = false;
    if (err == ECANCELED || err == ETIMEDOUT) break;
  }
  ::freeaddrinfo(list);
  // The lastErr test covers an empty list, where allRefused is still true. One refusal plus one
  // unreachable address gives Failed.
  out.outcome = allRefused && lastErr == ECONNREFUSED ? DialOutcome::Refused : DialOutcome::Failed;
  if (lastErr == ETIMEDOUT) {
    out.error = "dial tcp " + hostPort + ": i/o timeout";
  } else if (lastErr == ECANCELED) {
    out.error = "dial tcp " + hostPort + ": operation was canceled";
  } else {
    std::string text = std::strerror(lastErr);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    out.error = "dial tcp " + hostPort + ": connect: " + text;
  }
  return out;
}

}  // namespace tarvio
