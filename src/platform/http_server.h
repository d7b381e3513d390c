#pragma once
#include <chrono>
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
  // False once the client has closed its end, so a handler that waits on something slow (an
  // upstream server) can give up when nobody waits for the answer any more. Callable from any
  // thread while the handler runs; empty for requests made up without a connection.
  std::function<bool()> clientConnected;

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

// The write end of an open event stream (text/event-stream). The server's event loop writes what
// is sent, so a stream costs no thread however long it stays open. Thread-safe.
class HttpEventStream {
 public:
  virtual ~HttpEventStream() = default;
  // Queues bytes for the client; false once the stream has ended (client gone, server stopping).
  virtual bool send(std::string_view bytes) = 0;
  // Ends the stream (the connection closes once what was queued has been written).
  virtual void close() = 0;
  virtual bool open() const = 0;
};

// A body sent straight from an open file, bytes [offset, offset + length), without copying it
// through the process. The file is closed when the answer is done.
struct HttpFileBody {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  HttpFileBody() = default;
  HttpFileBody(int f, uint64_t o, uint64_t l) : fd(f), offset(o), length(l) {}
  ~HttpFileBody();
  HttpFileBody(const HttpFileBody&) = delete;
  HttpFileBody& operator=(const HttpFileBody&) = delete;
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

  // A body from a file (see HttpFileBody); takes precedence over body and stream.
  std::shared_ptr<HttpFileBody> file;

  // An event stream: the head is sent (chunked, no end), then this is called once with the
  // stream's write end; it stays open until either side ends it. A comment line (":") goes out
  // after eventHeartbeat without anything sent, so an otherwise silent stream stays visibly alive.
  std::function<void(std::shared_ptr<HttpEventStream>)> events;
  std::chrono::milliseconds eventHeartbeat{0};

  // For streamed bodies and event streams: called once when the response has been sent or
  // abandoned (for an event stream: once it has ended).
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

// How many connections all loopback servers of the process hold together: a quarter of the
// open-file limit in force when a server last started (16 to 4,096), so descriptors stay for
// files, children and the stores. Past it, a new connection takes the place of a waiting one,
// whichever server holds it: first of those that have sent nothing since they were accepted or
// last answered (the longest silent first), and only when none is left of those with part of a
// request in hand or a refused one draining (again the longest silent first). So a slow upload
// outlasts any number of silent newcomers, however late they were accepted.
size_t loopbackConnectionBudget();

// A loopback-only HTTP server. Routes are regular expressions matched against the whole decoded
// path, first registered first; register them before start().
class HttpServer {
 public:
  struct Options {
    // Workers run handlers of complete requests (and produce streamed bodies piece by piece);
    // waiting for a peer costs none. A call to the application may take long, so there are many.
    size_t threads = 64;
    // A new connection must send its first byte within this time. Longer than a browser keeps an
    // unused pre-opened connection (Chromium: 10 s): closing it at the same moment the browser
    // finally sends on it fails that request, and the browser repeats only requests sent on a
    // connection that had answered before.
    int firstByteTimeoutSec = 30;
    // Between requests on a kept connection.
    int keepAliveTimeoutSec = 30;
    size_t keepAliveMaxCount = 100000;
    // The request line and header fields must arrive whole within this time of their first byte;
    // a body must keep arriving (no pause longer than this).
    int readTimeoutSec = 30;
    // An answer whose client reads nothing for this long is abandoned (a paused video holds its
    // connection for a while without reading).
    int writeTimeoutSec = 300;
    // Open connections from one peer (every loopback address is the same one); a new one beyond
    // this replaces one of the peer's waiting connections, in the budget's order (see
    // loopbackConnectionBudget). All servers of the process together keep within that budget besides.
    size_t maxConnectionsPerPeer = 4096;
    // Request line and header fields together; more is answered with 431.
    size_t maxHeaderBytes = 64 * 1024;
    // Any request body, whatever its type or framing; more is answered with 413 and a text saying
    // so. Room for the largest upload a call carries (64 MiB of bytes as base64 inside JSON).
    size_t maxBodyBytes = size_t(128) << 20;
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

  // Binds 127.0.0.1:port (0: any free port) and serves from an event loop of its own. Throws tarvio::Error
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
