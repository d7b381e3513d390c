/*
 * Talks HTTP/1.1 to a local server over a bare socket, so a test sees the bytes as they were sent.
 * rawRequest builds the request text, rawExchange dials, sends it and gathers the answer until the
 * server closes, and parseRawResponse splits that text into status, headers and body. No state is
 * kept between exchanges.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "support/test_support.h"

namespace tarvio::test {

int dialLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string rawExchange(int port, const std::string& request, int timeoutMs) {
  const int fd = dialLoopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  // send may take only part of the text, so the loop goes on from the first unsent byte.
  for (size_t off = 0; off < request.size();) {
    // Without MSG_NOSIGNAL a server that has already closed would end the test process with
    // SIGPIPE.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("send failed");
    }
    off += static_cast<size_t>(n);
  }
  std::string raw;
  // One deadline covers the whole answer, so a server that trickles bytes cannot stretch the wait.
  const auto deadline = test::deadlineIn(std::chrono::milliseconds(timeoutMs));
  char buf[65536];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::close(fd);
      throw std::runtime_error("no complete answer in time");
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("recv failed");
    }
    // Only the server's close ends the answer; Content-Length is not looked at, so a kept-alive
    // connection runs into the deadline.
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return raw;
}

RawResponse parseRawResponse(const std::string& raw) {
  RawResponse r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no header end in: " + raw);
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 206 Partial Content" the first space is at 8, so the three characters from 9 give
  // 206.
  r.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    pos = next == std::string::npos ? head.size() : next + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps its last value.
    r.headers[name] = value;
  }
  return r;
}

RawResponse rawRequest(int port, const std::string& method, const std::string& target, const std::string& hostHeader,
                       const std::string& extraHeaders, int timeoutMs) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!hostHeader.empty()) req += "Host: " + hostHeader + "\r\n";
  req += extraHeaders + "Connection: close\r\n\r\n";
  return parseRawResponse(rawExchange(port, req, timeoutMs));
}

}  // namespace tarvio::test
