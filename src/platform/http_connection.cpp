#include "platform/http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ascii.h"

namespace tarvio::httpconn {

namespace {

using Clock = std::chrono::steady_clock;

// Longest chunk-size line, and all trailer fields together, of a chunked body.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerBytes = 16 * 1024;
// A body nobody read is skipped when it is this small; a larger one ends the connection instead.
constexpr uint64_t kMaxSkippedBody = 256 * 1024;
// After a refusal the client's remaining bytes are read and dropped for at most this long, so the
// close does not reset the connection before the client has the answer.
constexpr auto kDrainTotal = std::chrono::seconds(30);
constexpr int kDrainIdleMs = 1000;

int toMillis(time_t sec, time_t usec) {
  long long ms = static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000;
  if (ms <= 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// poll() for one descriptor; >0 ready, 0 timed out, <0 failed.
int waitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void addressText(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// Decimal digits only, as a Content-Length must be.
bool parseLength(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

bool parseChunkSize(std::string_view line, uint64_t& out) {
  line = trimOWS(line.substr(0, line.find(';')));
  if (line.empty() || line.size() > 15) return false;
  uint64_t v = 0;
  for (char c : line) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

struct Refusal {
  int status = 0;
  const char* reason = "";
  std::string text;
};

// Ok, the peer went away (or timed out), or the request was refused (its answer is filled in).
enum class Got { Ok, Closed, Refused };
enum class Line { Ok, Closed, OverBudget };

// One accepted connection. To the library it is the stream a request is read from: first the
// prepared head (and a chunked body already decoded), then exactly the body's bytes off the
// socket, then end-of-file, so the library can never read into the next request.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, int readMs, int writeMs) : fd_(fd), readMs_(readMs), writeMs_(writeMs) {}

  bool is_readable() const override {
    if (presentedOff_ < presented_.size()) return true;
    if (bodyLeft_ == 0) return false;
    if (off_ < buf_.size()) return true;
    return waitFd(fd_, POLLIN, readMs_) > 0;
  }

  // Writable and not closed by the client: an idle event stream notices a vanished page this way.
  bool is_writable() const override {
    if (waitFd(fd_, POLLOUT, writeMs_) <= 0) return false;
    if (waitFd(fd_, POLLIN, 0) == 0) return true;
    char c;
    ssize_t n;
    do {
      n = ::recv(fd_, &c, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (presentedOff_ < presented_.size()) {
      size_t n = std::min(size, presented_.size() - presentedOff_);
      std::memcpy(ptr, presented_.data() + presentedOff_, n);
      presentedOff_ += n;
      return static_cast<ssize_t>(n);
    }
    if (bodyLeft_ == 0 || size == 0) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, bodyLeft_));
    if (off_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      off_ += n;
      bodyLeft_ -= n;
      return static_cast<ssize_t>(n);
    }
    if (waitFd(fd_, POLLIN, readMs_) <= 0) return -1;
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) bodyLeft_ -= static_cast<uint64_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressText(ss, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressText(ss, ip, port);
  }

  socket_t socket() const override { return fd_; }

  // ---- the connection loop's side ----

  // True once the next request has begun to arrive within the idle time.
  bool waitForRequest(int idleMs) {
    if (off_ < buf_.size()) return true;
    return waitFd(fd_, POLLIN, idleMs) > 0;
  }

  // Reads the request line and header fields (the empty line that ends them included) within the
  // read time and the size limit.
  Got readHead(size_t limit, std::string& requestLine, std::vector<std::pair<std::string, std::string>>& fields,
               Refusal& refusal) {
    const Clock::time_point deadline =
        readMs_ > 0 ? Clock::now() + std::chrono::milliseconds(readMs_) : Clock::time_point::max();
    size_t budget = limit;
    std::string line;
    auto next = [&]() -> Got {
      Line l = readLine(line, budget, deadline);
      if (l == Line::Closed) return Got::Closed;
      if (l == Line::OverBudget) {
        refusal = {431, "Request Header Fields Too Large", "request header fields too large"};
        return Got::Refused;
      }
      return Got::Ok;
    };
    // Empty lines before a request line are tolerated (they count towards the limit).
    do {
      if (Got g = next(); g != Got::Ok) return g;
    } while (line.empty());
    requestLine = line;
    for (;;) {
      if (Got g = next(); g != Got::Ok) return g;
      if (line.empty()) return Got::Ok;
      size_t colon = line.find(':');
      std::string_view name = std::string_view(line).substr(0, colon == std::string::npos ? 0 : colon);
      if (line.front() == ' ' || line.front() == '\t' || name.empty() ||
          name.find_first_of(" \t") != std::string_view::npos) {
        refusal = {400, "Bad Request", "malformed header line"};
        return Got::Refused;
      }
      fields.emplace_back(std::string(name), std::string(trimOWS(std::string_view(line).substr(colon + 1))));
    }
  }

  // Decodes a chunked body into out.
  Got readChunked(size_t cap, std::string& out, Refusal& refusal, const std::string& tooLargeText) {
    const Refusal malformed{400, "Bad Request", "malformed chunked body"};
    std::string line;
    for (;;) {
      size_t budget = kMaxChunkLine;
      Line l = readLine(line, budget, nextReadDeadline());
      if (l == Line::Closed) return Got::Closed;
      uint64_t size = 0;
      if (l == Line::OverBudget || !parseChunkSize(line, size)) {
        refusal = malformed;
        return Got::Refused;
      }
      if (size == 0) break;
      if (size > cap || out.size() > cap - size) {
        refusal = {413, "Payload Too Large", tooLargeText};
        return Got::Refused;
      }
      while (size > 0) {
        if (off_ == buf_.size() && !fill(nextReadDeadline())) return Got::Closed;
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, buf_.size() - off_));
        out.append(buf_, off_, n);
        off_ += n;
        size -= n;
      }
      budget = 2;
      l = readLine(line, budget, nextReadDeadline());
      if (l == Line::Closed) return Got::Closed;
      if (l == Line::OverBudget || !line.empty()) {
        refusal = malformed;
        return Got::Refused;
      }
    }
    // Trailer fields are read and dropped.
    size_t budget = kMaxTrailerBytes;
    for (;;) {
      Line l = readLine(line, budget, nextReadDeadline());
      if (l == Line::Closed) return Got::Closed;
      if (l == Line::OverBudget) {
        refusal = malformed;
        return Got::Refused;
      }
      if (line.empty()) return Got::Ok;
    }
  }

  // What the library reads next: the prepared head (and body), then `body` bytes off the socket.
  void present(std::string prepared, uint64_t body) {
    presented_ = std::move(prepared);
    presentedOff_ = 0;
    bodyLeft_ = body;
  }

  // Skips what the handler left of a small body; false when the connection cannot be reused.
  bool finishRequest() {
    presented_.clear();
    presentedOff_ = 0;
    if (bodyLeft_ == 0) return true;
    if (bodyLeft_ > kMaxSkippedBody) return false;
    char scratch[16 * 1024];
    while (bodyLeft_ > 0) {
      if (read(scratch, sizeof(scratch)) <= 0) return false;
    }
    return true;
  }

  void writeInterim(std::string_view text) { writeAll(text); }

  // Answers with a plain-text error and ends the connection.
  void refuse(const Refusal& r) {
    std::string out =
        "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(r.text.size()) +
        "\r\nConnection: close\r\n\r\n" + r.text;
    writeAll(out);
    ::shutdown(fd_, SHUT_WR);
    // Closing with unread bytes would reset the connection, and the reset can destroy the answer
    // before the client has read it; so what the client still sends is read and dropped first.
    const Clock::time_point end = Clock::now() + kDrainTotal;
    char scratch[16 * 1024];
    while (Clock::now() < end) {
      if (waitFd(fd_, POLLIN, std::min(kDrainIdleMs, millisUntil(end))) <= 0) break;
      ssize_t n = ::recv(fd_, scratch, sizeof(scratch), 0);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  }

 private:
  Clock::time_point nextReadDeadline() const {
    return readMs_ > 0 ? Clock::now() + std::chrono::milliseconds(readMs_) : Clock::time_point::max();
  }

  // One line without its end (LF or CRLF), taking its bytes from budget.
  Line readLine(std::string& line, size_t& budget, Clock::time_point deadline) {
    size_t scanned = off_;
    for (;;) {
      size_t nl = buf_.find('\n', scanned);
      if (nl != std::string::npos) {
        size_t used = nl + 1 - off_;
        if (used > budget) return Line::OverBudget;
        budget -= used;
        size_t end = nl;
        if (end > off_ && buf_[end - 1] == '\r') --end;
        line.assign(buf_, off_, end - off_);
        off_ = nl + 1;
        return Line::Ok;
      }
      if (buf_.size() - off_ > budget) return Line::OverBudget;
      scanned = buf_.size();
      size_t before = off_;
      if (!fill(deadline)) return Line::Closed;
      scanned -= before - off_;  // fill may move the unread bytes to the front
    }
  }

  // Appends what the socket has (waiting until deadline); false at end-of-file, error or time-out.
  bool fill(Clock::time_point deadline) {
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    } else if (off_ > 64 * 1024) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    int ms = deadline == Clock::time_point::max() ? -1 : millisUntil(deadline);
    if (waitFd(fd_, POLLIN, ms) <= 0) return false;
    char chunk[64 * 1024];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof(chunk), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void writeAll(std::string_view data) {
    while (!data.empty()) {
      if (waitFd(fd_, POLLOUT, writeMs_) <= 0) return;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  const int fd_;
  const int readMs_;
  const int writeMs_;
  std::string buf_;  // read off the socket, not yet used from off_ on
  size_t off_ = 0;
  std::string presented_;
  size_t presentedOff_ = 0;
  uint64_t bodyLeft_ = 0;
};

}  // namespace

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool LoopbackServer::process_and_close_socket(socket_t sock) {
  Connection conn(sock, toMillis(read_timeout_sec_, read_timeout_usec_),
                  toMillis(write_timeout_sec_, write_timeout_usec_));
  const int idleMs = toMillis(keep_alive_timeout_sec_, 0);
  bool ret = false;
  for (size_t count = keep_alive_max_count_; svr_sock_ != INVALID_SOCKET && count > 0; --count) {
    if (!conn.waitForRequest(idleMs)) break;

    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> fields;
    Refusal refusal;
    Got got = conn.readHead(limits_.maxHeaderBytes, requestLine, fields, refusal);
    if (got == Got::Refused) conn.refuse(refusal);
    if (got != Got::Ok) break;

    // The body's framing. A request with neither Content-Length nor Transfer-Encoding has no body.
    std::vector<std::string_view> lengths;
    bool chunked = false;
    bool otherCoding = false;
    bool expectContinue = false;
    for (const auto& [name, value] : fields) {
      if (equalFoldASCII(name, "Content-Length")) {
        lengths.push_back(value);
      } else if (equalFoldASCII(name, "Transfer-Encoding")) {
        if (equalFoldASCII(value, "chunked") && !chunked) {
          chunked = true;
        } else {
          otherCoding = true;
        }
      } else if (equalFoldASCII(name, "Expect")) {
        expectContinue = equalFoldASCII(value, "100-continue");
      }
    }
    uint64_t length = 0;
    if (otherCoding) {
      conn.refuse({501, "Not Implemented", "unsupported transfer encoding"});
      break;
    }
    if (chunked && !lengths.empty()) {
      conn.refuse({400, "Bad Request", "both Content-Length and Transfer-Encoding"});
      break;
    }
    bool badLength = false;
    for (size_t i = 0; i < lengths.size(); ++i) {
      uint64_t v = 0;
      if (!parseLength(lengths[i], v) || (i > 0 && v != length)) badLength = true;
      length = v;
    }
    if (badLength) {
      conn.refuse({400, "Bad Request", "invalid Content-Length"});
      break;
    }

    // The library sees the request line, Connection and the body's length; the rest is put back
    // before routing exactly as it arrived.
    std::string prepared = requestLine + "\r\n";
    std::vector<std::pair<std::string, std::string>> restored;
    for (auto& [name, value] : fields) {
      if (equalFoldASCII(name, "Connection")) {
        prepared += name + ": " + value + "\r\n";
      } else if (equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding") ||
                 (chunked && equalFoldASCII(name, "Expect")) || equalFoldASCII(name, kHeldContentType)) {
        continue;
      } else if (equalFoldASCII(name, "Content-Type")) {
        restored.emplace_back(kHeldContentType, std::move(value));
      } else {
        restored.emplace_back(std::move(name), std::move(value));
      }
    }
    if (chunked) {
      if (expectContinue) conn.writeInterim("HTTP/1.1 100 Continue\r\n\r\n");
      std::string body;
      got = conn.readChunked(limits_.maxBodyBytes, body, refusal, limits_.bodyTooLargeText);
      if (got == Got::Refused) conn.refuse(refusal);
      if (got != Got::Ok) break;
      prepared += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      conn.present(std::move(prepared), 0);
    } else {
      if (!lengths.empty()) prepared += "Content-Length: " + std::to_string(length) + "\r\n";
      prepared += "\r\n";
      conn.present(std::move(prepared), length);
    }

    bool closed = false;
    ret = process_request(conn, count == 1, closed, [&restored](httplib::Request& req) {
      for (auto& [name, value] : restored) req.headers.emplace(std::move(name), std::move(value));
    });
    if (!conn.finishRequest() || !ret || closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace tarvio::httpconn
