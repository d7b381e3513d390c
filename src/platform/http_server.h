#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvio {
// The server's request, response and range records have names the HTTP client uses too; their own
// inline namespace keeps the two definitions apart in one program.
inline namespace httpserver {

// One request as a handler sees it. The path is already percent-decoded.
struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string remoteAddr;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::vector<std::pair<std::string, std::string>> query;    // decoded
  std::vector<std::string> matches;  // the route pattern's capture groups; [0] is the whole path

  // First value of a header (case-insensitive name), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // First value of a query parameter, or empty.
  std::string param(std::string_view name) const;
  bool hasParam(std::string_view name) const;
};

// Writes part of a streamed body; false once the client has gone.
using HttpWrite = std::function<bool(std::string_view bytes)>;

// What a chunked body is written through.
struct HttpChunkSink {
  HttpWrite write;
  std::function<void()> done;  // ends the body
  // False once the client has closed its end; lets an idle stream notice a vanished client
  // without writing anything.
  std::function<bool()> clientConnected;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // A body of unknown length, sent chunked. Called again and again until it returns false (stop,
  // the client is gone or the server stops) or calls done(). Must not block for long: the server
  // can only stop once it returns.
  std::function<bool(HttpChunkSink& sink)> chunked;

  // A body of known length, streamed: produce bytes [offset, offset + length) of the body through
  // write; called until streamLength bytes have been written. Return false to abort.
  uint64_t streamLength = 0;
  std::function<bool(uint64_t offset, uint64_t length, const HttpWrite& write)> stream;

  // For streamed bodies: called once when the response has been sent or abandoned.
  std::function<void()> onClose;

  void setHeader(std::string name, std::string value);
};

// A single "bytes=" range resolved against a file size. The library's own range handling answers
// an unsatisfiable range with 206 and is bypassed: handlers see the Range header untouched and
// call this instead.
struct ByteRange {
  enum class Kind {
    Range,          // serve [start, end] (inclusive) with 206
    Unsatisfiable,  // answer 416 with "Content-Range: bytes */<size>"
    Malformed,      // not understood (also several ranges at once): ignore it and send the whole file
  };
  Kind kind = Kind::Malformed;
  uint64_t start = 0;
  uint64_t end = 0;
};
ByteRange parseByteRange(std::string_view header, uint64_t fileSize);

// A loopback-only HTTP server. Routes are regular expressions matched against the whole decoded
// path, first registered first; register them before start().
class HttpServer {
 public:
  struct Options {
    // Each open event stream or long call holds one thread for as long as it lasts, so the pool is
    // generous; idle threads cost only address space.
    size_t threads = 64;
    // The library closes a connection after 5 requests or 5 idle seconds by default, and gives up on
    // a client that does not read for 5 s (a paused video does exactly that).
    int keepAliveTimeoutSec = 30;
    size_t keepAliveMaxCount = 100000;
    int readTimeoutSec = 30;
    int writeTimeoutSec = 300;
    // Request line and header fields together; more is answered with 431.
    size_t maxHeaderBytes = 64 * 1024;
    // Any request body, whatever its type or framing; more is answered with 413 and a text saying
    // so. Room for the largest upload a call carries (64 MiB of bytes as base64 inside JSON).
    size_t maxBodyBytes = size_t(128) << 20;
    // Send small writes at once instead of waiting for the peer's acknowledgement of the last one
    // (Nagle's algorithm): for streams of small events whose latency matters.
    bool tcpNoDelay = false;
    // Body of the 404 answer for a path no route takes.
    std::string notFoundText = "404 page not found";
  };
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  // Runs before routing (and before the body is read); returning true means it answered.
  using Filter = std::function<bool(const HttpRequest&, HttpResponse&)>;

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void get(const std::string& pattern, Handler handler);  // also answers HEAD
  void post(const std::string& pattern, Handler handler);
  void put(const std::string& pattern, Handler handler);
  void del(const std::string& pattern, Handler handler);
  void setFilter(Filter filter);

  // Binds 127.0.0.1:port (0: any free port) and serves on a thread of its own. Throws tarvio::Error
  // when the port cannot be bound.
  void start(int port = 0);
  int port() const;
  // Serves one already connected socket on the calling thread, exactly as an accepted connection
  // (requests, answers, keep-alive), until the peer closes it or stops sending; then closes it.
  // Needs a started server. For fuzz targets and tests that hand requests in without a network.
  void serveConnection(int fd);
  // Stops accepting, ends open connections (idle ones included) and waits for running handlers.
  // Safe to call more than once, but never from inside a handler.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
}  // namespace tarvio
