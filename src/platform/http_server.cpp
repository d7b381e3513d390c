#include "platform/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "platform/http_connection.h"
#include "util/ascii.h"
#include "util/errors.h"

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

HttpRequest convertRequest(const httplib::Request& req) {
  HttpRequest r;
  r.method = req.method;
  r.path = req.path;
  r.body = req.body;
  r.remoteAddr = req.remote_addr;
  r.headers.reserve(req.headers.size());
  for (const auto& [k, v] : req.headers) {
    r.headers.emplace_back(equalFoldASCII(k, httpconn::kHeldContentType) ? std::string("Content-Type") : k, v);
  }
  for (const auto& [k, v] : req.params) r.query.emplace_back(k, v);
  for (const auto& m : req.matches) r.matches.push_back(m.str());
  return r;
}

void applyResponse(HttpResponse&& out, httplib::Response& res) {
  res.status = out.status;
  for (auto& [k, v] : out.headers) res.set_header(k, v);
  httplib::ContentProviderResourceReleaser released;
  if (out.onClose) released = [fn = std::move(out.onClose)](bool) { fn(); };
  if (out.chunked) {
    auto fn = std::move(out.chunked);
    res.set_chunked_content_provider(
        out.contentType,
        [fn](size_t, httplib::DataSink& sink) {
          HttpChunkSink s;
          // The library takes an empty write as the end of the body, so empty writes are dropped.
          s.write = [&sink](std::string_view b) { return b.empty() ? true : sink.write(b.data(), b.size()); };
          s.done = [&sink] { sink.done(); };
          s.clientConnected = [&sink] { return sink.is_writable(); };
          return fn(s);
        },
        released);
  } else if (out.stream && out.streamLength > 0) {
    auto fn = std::move(out.stream);
    res.set_content_provider(
        static_cast<size_t>(out.streamLength), out.contentType,
        [fn](size_t offset, size_t length, httplib::DataSink& sink) {
          HttpWrite write = [&sink](std::string_view b) { return b.empty() ? true : sink.write(b.data(), b.size()); };
          return fn(offset, length, write);
        },
        released);
  } else {
    // No body and no type (204, 304, 412): no empty Content-Type line either.
    if (!out.body.empty() || !out.contentType.empty()) res.set_content(out.body, out.contentType);
    if (released) released(true);
  }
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

struct HttpServer::Impl {
  Options opts;
  httpconn::LoopbackServer svr;
  Filter filter;
  std::mutex mu;
  std::jthread listener;
  std::atomic<bool> listenerDone{false};
  std::atomic<int> listenFd{-1};
  int port = 0;
  bool started = false;
  bool stopped = false;
  // Connections (by client port; every client is on loopback) between the start of a request
  // and the end of writing its answer. Stopping leaves them alone so their answers arrive whole.
  std::mutex busyMu;
  std::map<int, int> busy;

  void markBusy(int remotePort, int delta) {
    std::lock_guard lock(busyMu);
    int& n = busy[remotePort];
    n += delta;
    if (n <= 0) busy.erase(remotePort);
  }
  bool isBusy(int remotePort) {
    std::lock_guard lock(busyMu);
    return busy.count(remotePort) != 0;
  }

  httplib::Server::Handler wrap(Handler h) {
    return [h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      // The library would slice the body by the Range header itself (and answer 206 where 416 is
      // due); ranges are the handlers' business, through parseByteRange.
      auto& mutableReq = const_cast<httplib::Request&>(req);
      mutableReq.ranges.clear();
      // Compression only costs time towards a loopback peer: brotli at the library's quality takes
      // more than half a second for the interface script.
      mutableReq.headers.erase("Accept-Encoding");
      HttpRequest r = convertRequest(req);
      HttpResponse out;
      h(r, out);
      applyResponse(std::move(out), res);
    };
  }

  // Connections waiting for their next request only look at the stopped server when the client
  // sends something or the keep-alive time runs out; shutting down their reading side wakes them
  // at once. Only sockets accepted by this server have our address as their local end. Busy ones
  // are skipped: the library stops writing to a socket that reads end-of-file.
  void wakeConnections() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
      sockaddr_in local{}, peer{};
      socklen_t len = sizeof(local);
      if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
      if (local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
          local.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        continue;
      len = sizeof(peer);
      if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      if (isBusy(ntohs(peer.sin_port))) continue;
      ::shutdown(static_cast<int>(fd), SHUT_RD);
    }
    ::closedir(dir);
  }
};

HttpServer::HttpServer() : HttpServer(Options()) {}

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  auto& svr = impl_->svr;
  const size_t threads = impl_->opts.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_keep_alive_timeout(impl_->opts.keepAliveTimeoutSec);
  svr.set_keep_alive_max_count(impl_->opts.keepAliveMaxCount);
  svr.set_read_timeout(impl_->opts.readTimeoutSec, 0);
  svr.set_write_timeout(impl_->opts.writeTimeoutSec, 0);
  svr.set_payload_max_length(impl_->opts.maxBodyBytes);
  httpconn::Limits limits;
  limits.maxHeaderBytes = impl_->opts.maxHeaderBytes;
  limits.maxBodyBytes = impl_->opts.maxBodyBytes;
  limits.bodyTooLargeText = bodyTooLargeText(impl_->opts.maxBodyBytes);
  svr.setLimits(limits);
  Impl* impl = impl_.get();
  svr.set_socket_options([impl](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Accepted connections inherit it: small streamed writes go out at once.
    if (impl->opts.tcpNoDelay) ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    impl->listenFd = sock;
  });
  svr.set_error_handler(httplib::Server::HandlerWithResponse([impl](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty() && !res.content_provider_) {
      res.set_content(impl->opts.notFoundText, "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (res.status == 413 && res.body.empty() && !res.content_provider_) {
      res.set_content(impl->svr.limits().bodyTooLargeText, "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    impl->markBusy(req.remote_port, 1);
    if (!impl->filter) return httplib::Server::HandlerResponse::Unhandled;
    HttpRequest r = convertRequest(req);
    HttpResponse out;
    if (!impl->filter(r, out)) return httplib::Server::HandlerResponse::Unhandled;
    applyResponse(std::move(out), res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Called once an answer has been written completely.
  svr.set_logger(
      [impl](const httplib::Request& req, const httplib::Response&) { impl->markBusy(req.remote_port, -1); });
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = errorText(ep);
    std::fprintf(stderr, "http: handler for %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), what.c_str());
    res.status = 500;
    res.set_content("internal server error", "text/plain; charset=utf-8");
  });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(const std::string& pattern, Handler handler) {
  impl_->svr.Get(pattern, impl_->wrap(std::move(handler)));
}
void HttpServer::post(const std::string& pattern, Handler handler) {
  impl_->svr.Post(pattern, impl_->wrap(std::move(handler)));
}
void HttpServer::put(const std::string& pattern, Handler handler) {
  impl_->svr.Put(pattern, impl_->wrap(std::move(handler)));
}
void HttpServer::del(const std::string& pattern, Handler handler) {
  impl_->svr.Delete(pattern, impl_->wrap(std::move(handler)));
}

void HttpServer::setFilter(Filter filter) { impl_->filter = std::move(filter); }

void HttpServer::start(int port) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) throw Error("http server already started");
  auto& svr = impl_->svr;
  int bound = -1;
  if (port == 0) {
    bound = svr.bind_to_any_port("127.0.0.1");
  } else if (svr.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) throw Error("listen on 127.0.0.1:" + std::to_string(port) + " failed");
  // The library's listen backlog is tiny; a browser opening its six connections at once would
  // otherwise see dropped connection attempts (re-sent only after a second).
  if (int fd = impl_->listenFd.load(); fd >= 0) ::listen(fd, 128);
  impl_->port = bound;
  impl_->started = true;
  Impl* impl = impl_.get();
  impl_->listener = std::jthread([impl] {
    impl->svr.listen_after_bind();
    impl->listenerDone = true;
  });
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::serveConnection(int fd) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->started || impl_->stopped) throw Error("http server is not running");
  }
  impl_->svr.serveConnection(fd);
}

void HttpServer::stop() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  auto& svr = impl_->svr;
  // stop() only acts once the listening loop runs; a stop right after start must wait for it.
  while (!impl_->listenerDone) {
    if (svr.is_running()) {
      svr.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (!impl_->listenerDone) {
    impl_->wakeConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace httpserver
}  // namespace tarvio
