#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/errors.h"

namespace tarvio {

// A request that ran out of its own time-out (the request's or the client's). Such errors also
// carry ErrDeadlineExceeded, as Go's client time-outs do.
inline const Sentinel ErrHTTPTimeout{"request timed out"};
// Nothing listened at the address (the peer actively refused the connection).
inline const Sentinel ErrConnectionRefused{"connection refused"};
// The reply's body ended before the length it announced (Go's io.ErrUnexpectedEOF).
inline const Sentinel ErrUnexpectedEOF{"unexpected EOF"};

// Header fields in the order they were set; names compare case-insensitively.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the field, or "" when it is absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field with one (at the place of its first occurrence).
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// One part of a multipart/form-data body: a plain field, or a file streamed from disk.
struct MultipartPart {
  std::string name;
  std::string value;               // field text (when filePath is empty)
  std::filesystem::path filePath;  // set for a file part
  std::string fileName;            // the filename the server sees; default: filePath's last element
  std::string contentType;         // file parts: default "application/octet-stream"

  static MultipartPart field(std::string name, std::string value);
  static MultipartPart file(std::string name, std::filesystem::path path, std::string fileName = {},
                            std::string contentType = {});
};

// Inclusive byte range; no end means "to the end of the resource".
struct ByteRange {
  std::int64_t start = 0;
  std::optional<std::int64_t> end;
};

// The writing end of a request body of open length, handed to its producer.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Hands the bytes to the sender and blocks until it has taken them all. False once the sender
  // has stopped reading (the request ended, failed or was cancelled): the producer should return.
  virtual bool write(const char* data, std::size_t n) = 0;
};

// Writes a request body whose length is open until the end. It runs on a thread of its own that
// the sending transfer starts and owns (and joins when the transfer ends); returning ends the body,
// throwing fails the request with that error. The body is sent in chunks, and only once: a
// redirect that would send it again (307, 308) fails instead.
using BodyProducer = std::function<void(BodyWriter& out)>;

struct HttpRequest;
// Decides on each redirect before it is followed. `via` lists the URLs already requested, oldest
// first (via.front() is the original). Throwing refuses the redirect: the error's text becomes
// the cause of the request's error.
using RedirectPolicy = std::function<void(const HttpRequest& next, const std::vector<std::string>& via)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;

  // The body: at most one of these four.
  std::string body;
  std::filesystem::path bodyFile;        // streamed from disk
  std::vector<MultipartPart> multipart;  // sent as multipart/form-data
  BodyProducer bodyProducer;             // open length, sent chunked

  std::optional<ByteRange> range;  // sent as "Range: bytes=start-[end]"

  // Whole exchange including reading the body; zero means none. The client's own time-out, when
  // shorter, applies as well.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};  // zero: libcurl's default
  // Cancellation and deadline; either ends the request (also mid-body) with ErrCanceled or
  // ErrDeadlineExceeded.
  Context ctx;

  // Redirects are followed by HttpClient, one transport round trip per hop, so every layer of the
  // transport chain sees every hop. A transport alone never follows them.
  bool followRedirects = true;
  RedirectPolicy checkRedirect;  // empty: the client's policy, else follow
  int maxRedirects = 10;         // more than this fails with "stopped after N redirects"

  bool hasBody() const { return !body.empty() || !bodyFile.empty() || !multipart.empty() || bodyProducer; }
};

// The source a BodyReader pulls from. Transports make their own; tests and layers may substitute
// an in-memory one.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes; 0 only at the end of the body. Throws on failure.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  // Stops the transfer and frees its resources; called once.
  virtual void close() noexcept = 0;
};

// A response body read incrementally. Move-only; closing (explicitly or by destruction) stops the
// transfer and then runs the close hooks, each exactly once. A failed read closes the body too
// and every later read throws the same error.
class BodyReader {
 public:
  BodyReader() = default;  // an empty body
  explicit BodyReader(std::unique_ptr<BodySource> source);
  static BodyReader fromString(std::string data);
  ~BodyReader();
  BodyReader(BodyReader&& other) noexcept;
  BodyReader& operator=(BodyReader&& other) noexcept;
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Up to n bytes; 0 at the end of the body. Throws the transfer's error (context errors included).
  std::size_t read(char* buf, std::size_t n);
  // Reads to the end, or until `limit` bytes were read.
  std::string readAll(std::size_t limit = SIZE_MAX);
  void close() noexcept;
  bool closed() const { return closed_; }
  // Runs once when the body is closed or destroyed (immediately when it already is), after the
  // transfer has stopped. For layers that hold a resource until the caller is done with the reply.
  void addCloseHook(std::function<void()> hook);

 private:
  std::unique_ptr<BodySource> source_;
  std::vector<std::function<void()>> hooks_;
  std::exception_ptr error_;
  bool closed_ = false;
};

// The body of a request as a stream, for a layer that sends it on in another form: the text
// (moved out of req), the file, or the producer (started now, on a thread the source owns). A
// multipart body is not offered this way (throws). Without a body, an empty stream.
std::unique_ptr<BodySource> openRequestBody(HttpRequest& req);

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string url;  // the URL that gave this response (after redirects)
  BodyReader body;

  // Content-Length, or -1 when unknown.
  std::int64_t contentLength() const;
};

// One step of the transport chain. A layer is a Transport holding the next one and calling its
// roundTrip; it gets its own copy of the request, so the caller's request never changes.
// Transport failures throw tarvio::Error; HTTP status codes are results, not errors.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual HttpResponse roundTrip(HttpRequest req) = 0;
};

struct CurlTransportOptions {
  // Honour http_proxy / https_proxy / no_proxy from the environment (libcurl's default). Off for
  // loopback services that must never go through a proxy.
  bool proxyFromEnvironment = true;
  // Limit of connecting (TCP and the TLS handshake) for requests that set none; zero: libcurl's.
  std::chrono::milliseconds connectTimeout{0};
  // TCP keep-alive probes after this much idle time (and between probes); zero: none.
  std::chrono::milliseconds keepAlive{0};
};

class CurlHandlePool;

// Sends one request with libcurl: no redirects followed, TLS peers verified. The reply is
// returned as soon as its header has arrived; the body is pulled from the network as it is read,
// with a bounded buffer, so nothing is held whole. Any number of requests may run at once.
class CurlTransport : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions options = {});
  ~CurlTransport() override;
  HttpResponse roundTrip(HttpRequest req) override;

 private:
  CurlTransportOptions options_;
  std::shared_ptr<CurlHandlePool> pool_;
};

// The process's shared transport (a CurlTransport with default options).
std::shared_ptr<Transport> defaultTransport();

struct HttpTextResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

struct DownloadResult {
  int status = 0;            // 200, 206, or 416 when the file was already complete
  std::int64_t written = 0;  // bytes written by this call
  std::int64_t size = 0;     // size of the file afterwards
  bool resumed = false;      // appended to an existing partial file
};

class HttpClient {
 public:
  // No transport: defaultTransport(). timeout: limit of every request (zero: none).
  explicit HttpClient(std::shared_ptr<Transport> transport = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds{0},
                      RedirectPolicy checkRedirect = {});

  // Sends through the transport chain, following redirects as the request and the policy allow.
  HttpResponse send(HttpRequest req) const;

  // Whole-body conveniences.
  HttpTextResponse get(const std::string& url, const Context& ctx = Context()) const;
  HttpTextResponse postJSON(const std::string& url, std::string jsonText, const Context& ctx = Context()) const;

  // Writes the resource at req.url to `dest`. When `dest` already holds bytes, asks only for the
  // rest (Range) and appends them; a server that answers with the whole resource restarts the
  // file. A status other than 200/206 (or 416 for a complete file) throws and leaves `dest` as it
  // was. A failed transfer leaves what arrived in `dest`, so a later call resumes.
  DownloadResult download(HttpRequest req, const std::filesystem::path& dest) const;

  // A copy with another time-out (same transport and policy).
  HttpClient withTimeout(std::chrono::milliseconds timeout) const;
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_;
  RedirectPolicy checkRedirect_;
};

// `Get "url"` style prefix of request errors: the method as Go's net/http writes it and the URL
// with any password masked.
std::string httpErrorPrefix(std::string_view method, std::string_view url);

}  // namespace tarvio
