#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <re2/re2.h>

#include "platform/http_connection.h"
#include "platform/open_file_limit.h"
#include "platform/process.h"
#include "util/ascii.h"
#include "util/errors.h"
#include "util/secret_scrub.h"

namespace tarvio {
inline namespace httpserver {

namespace {

// Decimal digits only; saturates instead of overflowing (a huge first position is simply past
// the end of the file, a huge last position is clamped).
bool parseDigits(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
  }
  out = v;
  return true;
}

std::string bodyTooLargeText(size_t limit) {
  const size_t mib = size_t(1) << 20;
  std::string amount = limit % mib == 0 ? std::to_string(limit / mib) + " MiB" : std::to_string(limit) + " bytes";
  return "request body too large: at most " + amount + " are accepted";
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return true;
  return false;
}

std::string HttpRequest::param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

bool HttpRequest::hasParam(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return true;
  return false;
}

void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

ByteRange parseByteRange(std::string_view header, uint64_t fileSize) {
  ByteRange r;
  std::string_view h = httpconn::trimOWS(header);
  if (h.size() < 6 || !equalFoldASCII(h.substr(0, 6), "bytes=")) return r;
  std::string_view spec = httpconn::trimOWS(h.substr(6));
  if (spec.find(',') != std::string_view::npos) return r;  // several ranges: not served as such
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return r;
  std::string_view first = httpconn::trimOWS(spec.substr(0, dash));
  std::string_view last = httpconn::trimOWS(spec.substr(dash + 1));

  if (first.empty()) {
    // Suffix form: the last n bytes.
    uint64_t n = 0;
    if (!parseDigits(last, n)) return r;
    if (n == 0 || fileSize == 0) {
      r.kind = ByteRange::Kind::Unsatisfiable;
      return r;
    }
    r.kind = ByteRange::Kind::Range;
    r.start = n >= fileSize ? 0 : fileSize - n;
    r.end = fileSize - 1;
    return r;
  }

  uint64_t a = 0;
  if (!parseDigits(first, a)) return r;
  uint64_t b = std::numeric_limits<uint64_t>::max();
  if (!last.empty()) {
    if (!parseDigits(last, b)) return r;
    if (b < a) return r;  // syntactically invalid, so ignored rather than refused
  }
  if (a >= fileSize) {
    r.kind = ByteRange::Kind::Unsatisfiable;
    return r;
  }
  r.kind = ByteRange::Kind::Range;
  r.start = a;
  r.end = b >= fileSize ? fileSize - 1 : b;
  return r;
}

HttpFileBody::~HttpFileBody() {
  if (fd >= 0) ::close(fd);
}

namespace {

using Clock = std::chrono::steady_clock;

// Read off a connection per readiness event at most, so one busy peer cannot hold the loop.
constexpr size_t kMaxReadPerEvent = 1 << 20;
// Sent from a file per call, and produced by a streamed body per worker turn, at most.
constexpr size_t kFilePiece = 1 << 20;
constexpr size_t kProducedPerTurn = 1 << 20;
// A worker hands a streamed body back to the queue after this long, so long answers take turns.
constexpr auto kWorkerTurn = std::chrono::milliseconds(20);
// How often time-outs and heartbeats are looked at.
constexpr auto kTick = std::chrono::milliseconds(100);
// After a refusal the client's remaining bytes are read and dropped for at most this long (and
// until it pauses for kDrainIdle), so the close does not reset the connection before the client
// has the answer.
constexpr auto kDrainTotal = std::chrono::seconds(30);
constexpr auto kDrainIdle = std::chrono::seconds(1);
// An event stream whose client reads nothing while this much waits for it is ended.
constexpr size_t kMaxEventBacklog = size_t(16) << 20;
// While stopping, an answer still being written gets this long without progress.
constexpr auto kStopWriteGrace = std::chrono::seconds(5);

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences become bytes (others stay as they are); '+' is a space in a query.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(percentDecode(part, true), std::string());
    else
      out.emplace_back(percentDecode(part.substr(0, eq), true), percentDecode(part.substr(eq + 1), true));
  }
  return out;
}

std::string hexSize(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

void appendChunk(std::string& out, std::string_view bytes) {
  if (bytes.empty()) return;  // an empty chunk would end the body
  out += hexSize(bytes.size());
  out += "\r\n";
  out.append(bytes);
  out += "\r\n";
}

bool validHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Conn;

// What workers and event streams hand to the event loop; shared with event streams, which may
// outlive the server.
struct Mailbox {
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> returned;  // from workers
  std::vector<std::shared_ptr<Conn>> adopted;   // serveConnection
  std::vector<std::weak_ptr<Conn>> dirty;       // event streams with something to write or ending
  std::vector<std::weak_ptr<Conn>> evicted;     // gave their place to a connection of another server
  bool dead = false;
  int wakeFd = -1;

  void wakeLocked() {
    if (dead || wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
  }
};

class EventStreamImpl;

// One connection. Outside the Working state only the event loop touches it; while Working, only
// the worker that has it.
struct Conn {
  enum class St { Reading, Working, Writing, Events, Draining };
  // What the worker left for the loop.
  enum class Next { Write, Produce, Finished, Failed };

  int fd = -1;
  std::string peer;
  std::string peerKey;  // what the cap per peer counts (see peerKeyOf)
  St st = St::Reading;
  uint32_t mask = 0;
  bool registered = false;
  Clock::time_point born, deadline, lastProgress, drainEnd;
  // While it waits for a request (or drains a refused one): since when nothing has come from the
  // peer. The one silent longest goes first; bytes arriving move a connection to the back.
  Clock::time_point silentSince;
  std::promise<void>* done = nullptr;  // serveConnection waits for the close
  // Accepted connections count against the process's connection budget; the fields below are
  // the budget's, guarded by its mutex.
  bool budgeted = false;
  std::shared_ptr<Mailbox> home;  // its server's, for an eviction asked by another server
  struct {
    bool counted = false;  // holds a place
    bool waiting = false;  // in the budget's list of evictable connections
    bool evicted = false;  // gave its place away; its server closes it
    // Its place in that list: (sent part of a request, silent since, arrival).
    std::tuple<bool, Clock::time_point, uint64_t> key;
  } budget;

  // Reading.
  std::string in;
  httpconn::RequestReader reader;
  bool peerEof = false;
  bool headClock = false;
  size_t served = 0;
  httpconn::RawRequest request;

  // The answer being written.
  std::string out;
  size_t outOff = 0;
  std::shared_ptr<HttpFileBody> file;
  uint64_t fileSent = 0;
  std::function<bool(HttpChunkSink&)> chunked;
  bool chunkedDone = false;
  std::function<bool(uint64_t, uint64_t, const HttpWrite&)> stream;
  uint64_t streamLength = 0, streamSent = 0;
  std::function<void()> onClose;
  bool closeAfter = false;
  bool drainAfter = false;
  Next next = Next::Finished;

  // Event streams.
  std::shared_ptr<EventStreamImpl> events;
  std::chrono::milliseconds heartbeat{0};
  Clock::time_point lastEventWrite;

  // Waiting with part of a request in hand, or draining the rest of a refused one; a connection
  // that has sent nothing since it was accepted or last answered makes room before it, however
  // long it has been silent. When a burst comes out of the listen queue at once, every newcomer is
  // "just accepted", and by time alone the request in progress would be the oldest of the lot.
  bool sentPartOfARequest() const { return st == St::Draining || !in.empty() || reader.started(); }

  bool hasBody() const {
    return (file && fileSent < file->length) || (stream && streamSent < streamLength) || (chunked && !chunkedDone);
  }
};

class EventStreamImpl final : public HttpEventStream {
 public:
  EventStreamImpl(std::shared_ptr<Mailbox> mail, std::weak_ptr<Conn> conn)
      : mail_(std::move(mail)), conn_(std::move(conn)) {}

  bool send(std::string_view bytes) override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || ending_) return false;
      if (bytes.empty()) return true;
      appendChunk(pending_, bytes);
    }
    poke();
    return true;
  }
  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || ending_) return;
      ending_ = true;
    }
    poke();
  }
  bool open() const override {
    std::lock_guard lock(mu_);
    return !closed_ && !ending_;
  }

  // The loop's side: what is waiting, and whether the stream is to end once it is written.
  std::string take(bool& ending) {
    std::lock_guard lock(mu_);
    ending = ending_;
    return std::exchange(pending_, std::string());
  }
  void markClosed() {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending_.clear();
  }

 private:
  void poke() {
    std::lock_guard lock(mail_->mu);
    mail_->dirty.push_back(conn_);
    mail_->wakeLocked();
  }

  mutable std::mutex mu_;
  std::string pending_;
  bool closed_ = false;
  bool ending_ = false;
  std::shared_ptr<Mailbox> mail_;
  std::weak_ptr<Conn> conn_;
};

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof(buf));
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof(buf));
  return buf;
}

// Whether the peer of a connected socket has not closed its end; reads nothing.
bool peerStillThere(int fd) {
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

// A local process can send from any address of 127.0.0.0/8 (and ::1): all of them are one peer.
std::string peerKeyOf(const std::string& address) {
  if (address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.")) return "loopback";
  return address;
}

// The connections all loopback servers of the process hold together. Each costs a descriptor (and
// an answer in progress may hold a file or an upstream connection besides), so the budget stays
// well below the descriptor limit: the rest is kept for files, children's pipes and the stores.
// Over the budget, a waiting connection of any server gives its place to the new one: first those
// that have sent nothing since they were accepted or last answered, the longest silent first, and
// only when none is left one that has sent part of a request (the longest silent of those). So a
// request whose body is still arriving, however slowly, outlasts every connection that sent nothing.
class ConnectionBudget {
 public:
  static ConnectionBudget& process() {
    static ConnectionBudget* budget = new ConnectionBudget();  // outlives every server
    return *budget;
  }

  static size_t forLimit(size_t openFiles) { return std::clamp<size_t>(openFiles / 4, 16, 4096); }

  void resize(size_t limit) {
    std::lock_guard lock(mu_);
    limit_ = limit;
  }
  size_t limit() {
    std::lock_guard lock(mu_);
    return limit_;
  }

  // A new connection takes a place. With none free, the longest-silent connection gives up its
  // place and comes back in `victim` for its server to close. False when every place is held by
  // a connection at work.
  bool admit(Conn& c, std::shared_ptr<Conn>& victim) {
    std::lock_guard lock(mu_);
    if (used_ >= limit_) {
      victim = takeOldestLocked();
      if (!victim) return false;
    } else {
      ++used_;
    }
    c.budget.counted = true;
    return true;
  }

  // Frees a place by evicting the longest-silent connection (out of descriptors); null if none.
  std::shared_ptr<Conn> evictOldest() {
    std::lock_guard lock(mu_);
    auto victim = takeOldestLocked();
    if (victim) --used_;
    return victim;
  }

  // The connection waits for a request (or drains a refused one) and may be evicted; `since` is
  // when it was last heard from, `partial` whether it has sent part of a request (see
  // Conn::sentPartOfARequest). Called again as bytes arrive.
  void waiting(const std::shared_ptr<Conn>& c, Clock::time_point since, bool partial) {
    std::lock_guard lock(mu_);
    if (!c->budget.counted || c->budget.evicted) return;
    if (c->budget.waiting) idle_.erase(c->budget.key);
    c->budget.key = {partial, since, ++seq_};
    idle_.emplace(c->budget.key, c);
    c->budget.waiting = true;
  }

  // The connection goes to work and may not be evicted; false when it was evicted already.
  bool busy(Conn& c) {
    std::lock_guard lock(mu_);
    if (c.budget.evicted) return false;
    if (c.budget.waiting) idle_.erase(c.budget.key);
    c.budget.waiting = false;
    return true;
  }

  void release(Conn& c) {
    std::lock_guard lock(mu_);
    if (c.budget.waiting) idle_.erase(c.budget.key);
    if (c.budget.counted) --used_;
    c.budget.waiting = c.budget.counted = false;
  }

 private:
  std::shared_ptr<Conn> takeOldestLocked() {
    while (!idle_.empty()) {
      auto it = idle_.begin();
      std::shared_ptr<Conn> c = it->second.lock();
      idle_.erase(it);
      if (!c) continue;
      c->budget.waiting = c->budget.counted = false;
      c->budget.evicted = true;
      return c;
    }
    return nullptr;
  }

  std::mutex mu_;
  size_t limit_ = 4096;
  size_t used_ = 0;
  uint64_t seq_ = 0;
  // Those that sent nothing first, then partial requests; the longest silent first within each.
  std::map<std::tuple<bool, Clock::time_point, uint64_t>, std::weak_ptr<Conn>> idle_;
};

}  // namespace

size_t loopbackConnectionBudget() { return ConnectionBudget::process().limit(); }

struct HttpServer::Impl {
  // Routes match with RE2: linear in the path's length, never recursing, so a path of any length
  // cannot exhaust a worker's stack the way std::regex's backtracking does.
  struct Route {
    std::string method;
    std::shared_ptr<const re2::RE2> pattern;
    Handler handler;
  };

  Options opts;
  httpconn::Limits limits;
  Filter filter;
  std::vector<Route> routes;

  std::mutex mu;  // start/stop
  bool started = false;
  bool stopped = false;
  int port = 0;
  int listenFd = -1;
  int epfd = -1;
  std::shared_ptr<Mailbox> mail = std::make_shared<Mailbox>();
  std::atomic<bool> stopping{false};
  std::jthread loop;

  // Workers.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::shared_ptr<Conn>> tasks;
  bool quit = false;
  std::vector<std::jthread> workers;

  // The event loop's own.
  std::unordered_map<int, std::shared_ptr<Conn>> conns;
  std::map<std::string, size_t> perPeer;
  bool listening = false;
  Clock::time_point acceptPausedUntil{};

  // ---- event loop -------------------------------------------------------------------------------

  void setMask(Conn& c, uint32_t mask) {
    if (c.registered && c.mask == mask) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.fd = c.fd;
    if (!c.registered) {
      if (::epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev) == 0) c.registered = true;
    } else {
      ::epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
    }
    c.mask = mask;
  }

  void unregister(Conn& c) {
    if (!c.registered) return;
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.registered = false;
    c.mask = 0;
  }

  void closeConn(const std::shared_ptr<Conn>& c) {
    unregister(*c);
    ::shutdown(c->fd, SHUT_RDWR);
    ::close(c->fd);
    conns.erase(c->fd);
    if (auto it = perPeer.find(c->peerKey); it != perPeer.end() && --it->second == 0) perPeer.erase(it);
    if (c->budgeted) ConnectionBudget::process().release(*c);
    if (c->events) c->events->markClosed();
    c->file.reset();
    c->stream = nullptr;
    c->chunked = nullptr;
    if (auto f = std::exchange(c->onClose, nullptr)) {
      try {
        f();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: close hook failed: %s\n", scrubSecrets(e.what()).c_str());
      }
    }
    if (c->done) std::exchange(c->done, nullptr)->set_value();
  }

  static std::shared_ptr<Conn> makeConn(int fd, std::string peer, std::promise<void>* done) {
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->peer = std::move(peer);
    c->peerKey = peerKeyOf(c->peer);
    c->done = done;
    c->born = c->lastProgress = c->silentSince = Clock::now();
    return c;
  }

  void addConn(const std::shared_ptr<Conn>& c) {
    c->deadline = c->born + std::chrono::seconds(opts.firstByteTimeoutSec);
    c->reader = httpconn::RequestReader(limits);
    conns[c->fd] = c;
    ++perPeer[c->peerKey];
    setMask(*c, EPOLLIN | EPOLLRDHUP);
    if (c->budgeted) ConnectionBudget::process().waiting(c, c->silentSince, false);
  }

  // The connection waits (for a request, or while a refused one drains) and may make room.
  void nowWaiting(const std::shared_ptr<Conn>& c) {
    c->silentSince = Clock::now();
    if (c->budgeted) ConnectionBudget::process().waiting(c, c->silentSince, c->sentPartOfARequest());
  }

  // Bytes came from a waiting connection (a request arriving, a refused one draining): it goes to
  // the back of the eviction order, so making room never cuts a request that is making progress.
  void heardFrom(const std::shared_ptr<Conn>& c) {
    if (c->lastProgress <= c->silentSince) return;
    c->silentSince = c->lastProgress;
    if (c->budgeted) ConnectionBudget::process().waiting(c, c->silentSince, c->sentPartOfARequest());
  }

  // The connection goes to work; false (and closed) when it has given its place away meanwhile.
  bool nowBusy(const std::shared_ptr<Conn>& c) {
    if (!c->budgeted || ConnectionBudget::process().busy(*c)) return true;
    closeConn(c);
    return false;
  }

  // Closes a connection the budget took the place of: at once when it is ours, else through its
  // server's loop. True when it is closed already.
  bool evict(const std::shared_ptr<Conn>& c) {
    if (c->home == mail) {
      if (auto it = conns.find(c->fd); it != conns.end() && it->second == c) closeConn(c);
      return true;
    }
    std::lock_guard lock(c->home->mu);
    c->home->evicted.push_back(c);
    c->home->wakeLocked();
    return false;
  }

  // Closes a waiting connection of one peer on this server to make room, in the budget's order: the
  // longest silent of those that sent nothing, else of those with part of a request; false when
  // there is none.
  bool evictWaiting(const std::string& peerKey) {
    std::shared_ptr<Conn> oldest;
    auto order = [](const Conn& c) { return std::pair(c.sentPartOfARequest(), c.silentSince); };
    for (auto& [fd, c] : conns) {
      if ((c->st != Conn::St::Reading && c->st != Conn::St::Draining) || c->done) continue;
      if (c->peerKey != peerKey) continue;
      if (!oldest || order(*c) < order(*oldest)) oldest = c;
    }
    if (!oldest) return false;
    closeConn(oldest);
    return true;
  }

  void setListening(bool on) {
    if (listening == on || listenFd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd;
    ::epoll_ctl(epfd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd, &ev);
    listening = on;
  }

  void acceptAll() {
    for (int i = 0; i < 256; ++i) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the longest-silent connection of any server makes room; new
          // ones wait a moment when that is another server's (it closes it on its own loop) or
          // there is none.
          if (auto victim = ConnectionBudget::process().evictOldest(); victim && evict(victim)) continue;
          setListening(false);
          acceptPausedUntil = Clock::now() + kTick;
        }
        return;
      }
      auto c = makeConn(fd, peerAddress(fd), nullptr);
      auto count = perPeer.find(c->peerKey);
      if (count != perPeer.end() && count->second >= opts.maxConnectionsPerPeer && !evictWaiting(c->peerKey)) {
        ::close(fd);
        continue;
      }
      std::shared_ptr<Conn> victim;
      if (!ConnectionBudget::process().admit(*c, victim)) {
        ::close(fd);  // every place is held by a connection at work
        continue;
      }
      c->budgeted = true;
      c->home = mail;
      if (victim) evict(victim);
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      addConn(c);
    }
  }

  // Reads what has arrived; false when the connection failed.
  bool readSome(Conn& c) {
    char buf[64 * 1024];
    size_t total = 0;
    while (total < kMaxReadPerEvent) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        c.peerEof = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    if (total > 0) c.lastProgress = Clock::now();
    return true;
  }

  void dispatch(const std::shared_ptr<Conn>& c) {
    unregister(*c);
    c->st = Conn::St::Working;
    {
      std::lock_guard lock(qmu);
      tasks.push_back(c);
    }
    qcv.notify_one();
  }

  // A connection waiting for (more of) a request: a whole one goes to a worker.
  void advance(const std::shared_ptr<Conn>& c) {
    Conn& k = *c;
    if (k.in.empty()) {
      if (k.peerEof) closeConn(c);
      return;
    }
    const bool wasInBody = k.reader.inBody();
    auto status = k.reader.read(k.in);
    const auto now = Clock::now();
    if (status == httpconn::RequestReader::Status::Done) {
      if (!nowBusy(c)) return;
      size_t used = k.reader.consumed();
      k.request = k.reader.take();
      k.in.erase(0, used);
      k.headClock = false;
      dispatch(c);
      return;
    }
    if (status == httpconn::RequestReader::Status::Refused) {
      if (!nowBusy(c)) return;
      const auto& r = k.reader.refusal();
      k.out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) +
              "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(r.text.size()) +
              "\r\nConnection: close\r\n\r\n" + r.text;
      k.outOff = 0;
      k.in.clear();
      k.closeAfter = k.drainAfter = true;
      k.st = Conn::St::Writing;
      k.lastProgress = now;
      continueWriting(c);
      return;
    }
    if (k.peerEof) {  // the peer went before its request was whole
      closeConn(c);
      return;
    }
    if (k.reader.inBody()) {
      // A body must keep coming; the head as a whole has its own time.
      if (!wasInBody || k.lastProgress == now) k.deadline = now + std::chrono::seconds(opts.readTimeoutSec);
    } else if (k.reader.started() && !k.headClock) {
      k.headClock = true;
      k.deadline = now + std::chrono::seconds(opts.readTimeoutSec);
    }
    if (k.reader.wantsContinue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ssize_t n = ::send(k.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)n;  // a socket that cannot take 25 bytes now has a client that is not reading anyway
      k.reader.continueSent();
    }
  }

  // Writes what the answer has ready; hands it to a worker when more must be produced.
  void continueWriting(const std::shared_ptr<Conn>& c) {
    Conn::Next next = pump(*c, false);
    afterPump(c, next);
  }

  void afterPump(const std::shared_ptr<Conn>& c, Conn::Next next) {
    Conn& k = *c;
    switch (next) {
      case Conn::Next::Failed:
        closeConn(c);
        return;
      case Conn::Next::Write:
        if (k.st != Conn::St::Events) k.st = Conn::St::Writing;
        setMask(k, k.st == Conn::St::Events ? (EPOLLIN | EPOLLRDHUP | EPOLLOUT) : EPOLLOUT);
        return;
      case Conn::Next::Produce:
        if (stopping) {
          closeConn(c);
          return;
        }
        dispatch(c);
        return;
      case Conn::Next::Finished:
        break;
    }
    if (k.st == Conn::St::Events) {
      bool ending = false;
      std::string more = k.events->take(ending);
      if (!more.empty()) {
        k.out += more;
        k.lastEventWrite = Clock::now();
        continueWriting(c);
        return;
      }
      if (ending || stopping) {
        closeConn(c);
        return;
      }
      setMask(k, EPOLLIN | EPOLLRDHUP);
      return;
    }
    // The answer is complete.
    k.file.reset();
    k.stream = nullptr;
    k.chunked = nullptr;
    if (auto f = std::exchange(k.onClose, nullptr)) {
      try {
        f();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: close hook failed: %s\n", scrubSecrets(e.what()).c_str());
      }
    }
    if (k.drainAfter) {
      ::shutdown(k.fd, SHUT_WR);
      k.st = Conn::St::Draining;
      k.lastProgress = Clock::now();
      k.drainEnd = k.lastProgress + kDrainTotal;
      setMask(k, EPOLLIN | EPOLLRDHUP);
      nowWaiting(c);
      return;
    }
    if (k.closeAfter || stopping) {
      closeConn(c);
      return;
    }
    k.st = Conn::St::Reading;
    k.lastProgress = Clock::now();
    k.deadline = k.lastProgress + std::chrono::seconds(opts.keepAliveTimeoutSec);
    setMask(k, EPOLLIN | EPOLLRDHUP);
    nowWaiting(c);
    advance(c);
  }

  // Sends what is ready and, on a worker, produces more; never waits for the socket.
  Conn::Next pump(Conn& c, bool onWorker) {
    const auto turnEnd = Clock::now() + kWorkerTurn;
    size_t produced = 0;
    for (;;) {
      while (c.outOff < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.outOff += static_cast<size_t>(n);
          c.lastProgress = Clock::now();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Conn::Next::Write;
        return Conn::Next::Failed;
      }
      c.out.clear();
      c.outOff = 0;
      if (c.file && c.fileSent < c.file->length) {
        off_t off = static_cast<off_t>(c.file->offset + c.fileSent);
        size_t want = static_cast<size_t>(std::min<uint64_t>(c.file->length - c.fileSent, kFilePiece));
        ssize_t n = ::sendfile(c.fd, c.file->fd, &off, want);
        if (n > 0) {
          c.fileSent += static_cast<uint64_t>(n);
          c.lastProgress = Clock::now();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Conn::Next::Write;
        return Conn::Next::Failed;  // the file shrank or failed: the promised length cannot be met
      }
      if ((c.stream && c.streamSent < c.streamLength) || (c.chunked && !c.chunkedDone)) {
        if (!onWorker) return Conn::Next::Produce;
        if (stopping) return Conn::Next::Failed;
        if (produced >= kProducedPerTurn || Clock::now() >= turnEnd) return Conn::Next::Produce;
        if (!produce(c)) return Conn::Next::Failed;
        produced += c.out.size();
        continue;
      }
      return Conn::Next::Finished;
    }
  }

  // One piece of a streamed body into c.out; false to abandon the answer.
  bool produce(Conn& c) {
    try {
      if (c.stream && c.streamSent < c.streamLength) {
        const uint64_t left = c.streamLength - c.streamSent;
        uint64_t wrote = 0;
        HttpWrite write = [&](std::string_view b) {
          if (stopping) return false;
          size_t n = static_cast<size_t>(std::min<uint64_t>(b.size(), left - wrote));
          c.out.append(b.data(), n);
          wrote += n;
          return true;
        };
        bool ok = c.stream(c.streamSent, left, write);
        c.streamSent += wrote;
        return ok && wrote > 0;
      }
      HttpChunkSink sink;
      sink.write = [&](std::string_view b) {
        if (stopping || c.chunkedDone) return false;
        appendChunk(c.out, b);
        return true;
      };
      sink.done = [&] {
        if (c.chunkedDone) return;
        c.out += "0\r\n\r\n";
        c.chunkedDone = true;
      };
      sink.clientConnected = [fd = c.fd] { return peerStillThere(fd); };
      return c.chunked(sink);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: streamed answer failed: %s\n", scrubSecrets(e.what()).c_str());
      return false;
    }
  }

  void onReady(const std::shared_ptr<Conn>& c, uint32_t events) {
    Conn& k = *c;
    switch (k.st) {
      case Conn::St::Working:
        return;
      case Conn::St::Reading:
        if (!readSome(k)) {
          closeConn(c);
          return;
        }
        heardFrom(c);
        advance(c);
        return;
      case Conn::St::Writing:
        continueWriting(c);
        return;
      case Conn::St::Events:
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          // Nothing is expected from the page; what it sends is dropped, its close ends the stream.
          std::string dropped;
          std::swap(dropped, k.in);
          bool ok = readSome(k);
          k.in.clear();
          if (!ok || k.peerEof || (events & (EPOLLHUP | EPOLLERR))) {
            closeConn(c);
            return;
          }
        }
        if (events & EPOLLOUT) continueWriting(c);
        return;
      case Conn::St::Draining: {
        bool ok = readSome(k);
        k.in.clear();
        if (ok) heardFrom(c);
        if (!ok || k.peerEof) closeConn(c);
        return;
      }
    }
  }

  void takeMail() {
    std::vector<std::shared_ptr<Conn>> returned, adopted;
    std::vector<std::weak_ptr<Conn>> dirty, evicted;
    {
      std::lock_guard lock(mail->mu);
      returned.swap(mail->returned);
      adopted.swap(mail->adopted);
      dirty.swap(mail->dirty);
      evicted.swap(mail->evicted);
    }
    for (auto& w : evicted) {
      auto c = w.lock();
      if (!c) continue;
      if (auto it = conns.find(c->fd); it != conns.end() && it->second == c) closeConn(c);
    }
    for (auto& c : adopted) {
      if (stopping) {
        ::close(c->fd);
        if (c->done) c->done->set_value();
        continue;
      }
      addConn(c);
    }
    for (auto& c : returned) {
      if (c->events && c->st == Conn::St::Working) c->st = Conn::St::Events;
      if (c->st == Conn::St::Working) c->st = Conn::St::Writing;
      afterPump(c, c->next);
    }
    for (auto& w : dirty) {
      auto c = w.lock();
      if (!c || c->st != Conn::St::Events || !conns.count(c->fd) || conns[c->fd] != c) continue;
      if (c->out.size() - c->outOff > kMaxEventBacklog) {
        closeConn(c);
        continue;
      }
      afterPump(c, Conn::Next::Finished);
    }
  }

  void tick() {
    const auto now = Clock::now();
    if (!listening && !stopping && now >= acceptPausedUntil) setListening(true);
    std::vector<std::shared_ptr<Conn>> expired;
    std::vector<std::shared_ptr<Conn>> beat;
    for (auto& [fd, c] : conns) {
      switch (c->st) {
        case Conn::St::Working:
          break;
        case Conn::St::Reading:
          if (stopping || now >= c->deadline) expired.push_back(c);
          break;
        case Conn::St::Writing: {
          auto stall = stopping
                           ? std::chrono::duration_cast<Clock::duration>(kStopWriteGrace)
                           : std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(opts.writeTimeoutSec));
          if ((stopping && c->hasBody()) || now - c->lastProgress >= stall) expired.push_back(c);
          break;
        }
        case Conn::St::Events:
          if (stopping) {
            expired.push_back(c);
          } else if (c->heartbeat.count() > 0 && now - c->lastEventWrite >= c->heartbeat && c->out.empty()) {
            beat.push_back(c);
          }
          break;
        case Conn::St::Draining:
          if (stopping || now >= c->drainEnd || now - c->lastProgress >= kDrainIdle) expired.push_back(c);
          break;
      }
    }
    for (auto& c : expired) closeConn(c);
    for (auto& c : beat) {
      appendChunk(c->out, ":\n\n");
      c->lastEventWrite = now;
      continueWriting(c);
    }
  }

  void run() {
    std::vector<epoll_event> evs(256);
    auto nextTick = Clock::now() + kTick;
    for (;;) {
      int n = ::epoll_wait(epfd, evs.data(), static_cast<int>(evs.size()), static_cast<int>(kTick.count()));
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == mail->wakeFd) {
          uint64_t v;
          ssize_t r = ::read(fd, &v, sizeof v);
          (void)r;
        } else if (fd == listenFd) {
          if (!stopping) acceptAll();
        } else if (auto it = conns.find(fd); it != conns.end()) {
          auto c = it->second;
          onReady(c, evs[i].events);
        }
      }
      takeMail();
      const auto now = Clock::now();
      if (stopping) {
        if (listenFd >= 0) {
          setListening(false);
          ::close(listenFd);
          listenFd = -1;
        }
        tick();
        if (conns.empty()) {
          // serveConnection callers whose connection arrived too late are let go as well.
          takeMail();
          if (conns.empty()) return;
        }
      } else if (now >= nextTick) {
        tick();
        nextTick = now + kTick;
      }
    }
  }

  // ---- workers ----------------------------------------------------------------------------------

  void workerLoop() {
    for (;;) {
      std::shared_ptr<Conn> c;
      {
        std::unique_lock lock(qmu);
        qcv.wait(lock, [this] { return quit || !tasks.empty(); });
        if (tasks.empty()) return;
        c = std::move(tasks.front());
        tasks.pop_front();
      }
      if (c->out.empty() && !c->hasBody() && !c->events) handle(c);
      c->next = pump(*c, true);
      {
        std::lock_guard lock(mail->mu);
        mail->returned.push_back(std::move(c));
        mail->wakeLocked();
      }
    }
  }

  // Runs the filter or the route's handler for the request the connection holds and lays out its
  // answer.
  void handle(const std::shared_ptr<Conn>& cp) {
    Conn& c = *cp;
    httpconn::RawRequest raw = std::move(c.request);
    c.request = {};
    ++c.served;
    HttpRequest req;
    req.method = raw.method;
    std::string_view target = raw.target;
    size_t q = target.find('?');
    req.path = percentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) req.query = parseQuery(target.substr(q + 1));
    req.body = std::move(raw.body);
    req.remoteAddr = c.peer;
    // The connection stays open (and its descriptor ours) until this handler has returned.
    req.clientConnected = [fd = c.fd] { return peerStillThere(fd); };
    req.headers.reserve(raw.fields.size());
    for (auto& [k, v] : raw.fields)
      if (!equalFoldASCII(k, "Transfer-Encoding")) req.headers.emplace_back(std::move(k), std::move(v));

    HttpResponse res;
    try {
      bool handled = filter && filter(req, res);
      if (!handled) {
        const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
        const Route* route = nullptr;
        std::vector<re2::StringPiece> m;
        for (const auto& r : routes) {
          if (r.method != method) continue;
          m.assign(static_cast<size_t>(r.pattern->NumberOfCapturingGroups()) + 1, re2::StringPiece());
          if (r.pattern->Match(req.path, 0, req.path.size(), re2::RE2::ANCHOR_BOTH, m.data(),
                               static_cast<int>(m.size()))) {
            route = &r;
            break;
          }
        }
        if (!route) {
          res.status = 404;
          res.contentType = "text/plain; charset=utf-8";
          res.body = opts.notFoundText;
        } else {
          for (const auto& g : m) req.matches.emplace_back(g.data() ? std::string(g.data(), g.size()) : std::string());
          route->handler(req, res);
        }
      }
    } catch (...) {
      std::string what = scrubSecrets(errorText(std::current_exception()));
      std::fprintf(stderr, "http: handler for %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), what.c_str());
      if (res.onClose) {
        try {
          res.onClose();
        } catch (...) {
        }
      }
      res = HttpResponse();
      res.status = 500;
      res.body = "internal server error";
    }
    lay(cp, req.method == "HEAD", raw, std::move(res));
  }

  void lay(const std::shared_ptr<Conn>& cp, bool headOnly, const httpconn::RawRequest& raw, HttpResponse&& res) {
    Conn& c = *cp;
    c.closeAfter = c.drainAfter = false;
    const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
    const bool keepAlive = raw.keepAlive && !stopping && c.served < opts.keepAliveMaxCount && !res.events;
    std::string& o = c.out;
    o.clear();
    c.outOff = 0;
    o += "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
    for (const auto& [k, v] : res.headers) {
      if (k.empty() || !validHeaderText(k) || !validHeaderText(v)) continue;
      if (equalFoldASCII(k, "Content-Length") || equalFoldASCII(k, "Transfer-Encoding") ||
          equalFoldASCII(k, "Connection"))
        continue;
      o += k + ": " + v + "\r\n";
    }
    if (!res.contentType.empty() && validHeaderText(res.contentType)) o += "Content-Type: " + res.contentType + "\r\n";
    c.onClose = std::move(res.onClose);
    if (res.events) {
      o += "Transfer-Encoding: chunked\r\n\r\n";
      c.closeAfter = true;
      if (headOnly) return;
      c.heartbeat = res.eventHeartbeat;
      c.lastEventWrite = Clock::now();
      return startEvents(cp, std::move(res.events));
    }
    if (res.chunked && !bodyless) {
      o += "Transfer-Encoding: chunked\r\n";
    } else if (!bodyless) {
      uint64_t length = res.file                               ? res.file->length
                        : (res.stream && res.streamLength > 0) ? res.streamLength
                                                               : res.body.size();
      o += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (!keepAlive) {
      o += "Connection: close\r\n";
      c.closeAfter = true;
    } else if (raw.version == "HTTP/1.0") {
      o += "Connection: keep-alive\r\n";
    }
    o += "\r\n";
    if (headOnly || bodyless) return;
    if (res.file) {
      c.file = std::move(res.file);
      c.fileSent = 0;
    } else if (res.chunked) {
      c.chunked = std::move(res.chunked);
      c.chunkedDone = false;
    } else if (res.stream && res.streamLength > 0) {
      c.stream = std::move(res.stream);
      c.streamLength = res.streamLength;
      c.streamSent = 0;
    } else {
      o += res.body;
    }
  }

  void startEvents(const std::shared_ptr<Conn>& c, std::function<void(std::shared_ptr<HttpEventStream>)> open);
};

void HttpServer::Impl::startEvents(const std::shared_ptr<Conn>& c,
                                   std::function<void(std::shared_ptr<HttpEventStream>)> open) {
  c->events = std::make_shared<EventStreamImpl>(mail, c);
  try {
    open(c->events);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: opening an event stream failed: %s\n", scrubSecrets(e.what()).c_str());
    c->events->close();
  }
}

HttpServer::HttpServer() : HttpServer(Options()) {}

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  impl_->limits.maxHeaderBytes = impl_->opts.maxHeaderBytes;
  impl_->limits.maxBodyBytes = impl_->opts.maxBodyBytes;
  impl_->limits.bodyTooLargeText = bodyTooLargeText(impl_->opts.maxBodyBytes);
}

HttpServer::~HttpServer() { stop(); }

namespace {

std::shared_ptr<const re2::RE2> routePattern(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);  // a path is bytes, not always UTF-8
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) throw Error("invalid route pattern " + pattern + ": " + re->error());
  return re;
}

}  // namespace

void HttpServer::get(const std::string& pattern, Handler handler) {
  impl_->routes.push_back({"GET", routePattern(pattern), std::move(handler)});
}
void HttpServer::post(const std::string& pattern, Handler handler) {
  impl_->routes.push_back({"POST", routePattern(pattern), std::move(handler)});
}
void HttpServer::put(const std::string& pattern, Handler handler) {
  impl_->routes.push_back({"PUT", routePattern(pattern), std::move(handler)});
}
void HttpServer::del(const std::string& pattern, Handler handler) {
  impl_->routes.push_back({"DELETE", routePattern(pattern), std::move(handler)});
}

void HttpServer::setFilter(Filter filter) { impl_->filter = std::move(filter); }

void HttpServer::start(int port) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) throw Error("http server already started");
  const std::string where = "listen on 127.0.0.1:" + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(where + " failed: " + std::string(std::strerror(errno)));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A browser opens several connections at once; a short backlog would drop some (re-sent only
  // after a second).
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    throw Error(where + " failed: " + std::string(std::strerror(err)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Impl& im = *impl_;
  im.listenFd = fd;
  im.port = ntohs(addr.sin_port);
  im.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  im.mail->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (im.epfd < 0 || im.mail->wakeFd < 0) {
    int err = errno;
    ::close(fd);
    if (im.epfd >= 0) ::close(im.epfd);
    if (im.mail->wakeFd >= 0) ::close(im.mail->wakeFd);
    throw Error(where + " failed: " + std::string(std::strerror(err)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = im.mail->wakeFd;
  ::epoll_ctl(im.epfd, EPOLL_CTL_ADD, im.mail->wakeFd, &ev);
  ConnectionBudget::process().resize(ConnectionBudget::forLimit(openFileLimit()));
  im.setListening(true);
  im.started = true;
  const size_t threads = std::max<size_t>(1, im.opts.threads);
  // sendfile() has no MSG_NOSIGNAL: a peer that goes away mid-answer (a player dropping a range it
  // no longer needs) would raise SIGPIPE, whose default ends the whole process without a word.
  for (size_t i = 0; i < threads; ++i) {
    im.workers.emplace_back([&im] {
      blockBrokenPipeSignal();
      im.workerLoop();
    });
  }
  im.loop = std::jthread([&im] {
    blockBrokenPipeSignal();
    im.run();
  });
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::serveConnection(int fd) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->started || impl_->stopped) {
      ::close(fd);
      throw Error("http server is not running");
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::promise<void> done;
  auto finished = done.get_future();
  auto c = Impl::makeConn(fd, peerAddress(fd), &done);
  {
    std::lock_guard lock(impl_->mail->mu);
    impl_->mail->adopted.push_back(std::move(c));
    impl_->mail->wakeLocked();
  }
  finished.wait();
}

void HttpServer::stop() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  Impl& im = *impl_;
  im.stopping = true;
  {
    std::lock_guard mlock(im.mail->mu);
    im.mail->wakeLocked();
  }
  if (im.loop.joinable()) im.loop.join();
  {
    std::lock_guard qlock(im.qmu);
    im.quit = true;
  }
  im.qcv.notify_all();
  for (auto& w : im.workers)
    if (w.joinable()) w.join();
  {
    std::lock_guard mlock(im.mail->mu);
    im.mail->dead = true;
    ::close(im.mail->wakeFd);
    im.mail->wakeFd = -1;
  }
  ::close(im.epfd);
  im.epfd = -1;
}

}  // namespace httpserver
}  // namespace tarvio
