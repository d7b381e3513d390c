/*
 * Sends HTTP requests through libcurl and streams the reply bodies on demand. HttpClient::send
 * runs the redirect loop and the time budget and hands each hop to a Transport. The libcurl
 * transport builds a CurlTransfer, drives it until the header is in, then passes it to a
 * BodyReader, whose reads drive the same transfer further. A body therefore advances only while
 * someone reads it. Closing the reader, at the latest in its destructor, frees the transfer and
 * returns its multi handle to a pool, so later requests can reuse connections.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include "platform/body_pipe.h"
#include "util/ascii.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stop_token>

namespace tarvio {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Body bytes held between the network and the reader before libcurl is paused.
constexpr std::size_t kMaxBuffered = 256 * 1024;
// Idle multi handles (each keeps its connections alive for reuse) kept per transport.
constexpr std::size_t kMaxIdleHandles = 8;
// Longest wait in one poll; libcurl's own timers and cancellation wake it earlier.
constexpr int kMaxPollMs = 1000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are stripped only at the back, because header lines arrive from libcurl with theirs
  // still attached.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of the list, so a NUL character has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// A value that would split into a second header line (or end the header) is refused rather than sent.
bool isSafeHeaderValue(std::string_view s) {
  // The explicit length of 3 makes the NUL part of the set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void initCurlOnce() {
  // curl_global_init has to be done before other libcurl work; call_once makes transports
  // constructed at the same time wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error requestError(const std::string& prefix, std::string cause) { return Error(prefix + ": " + cause); }

Error contextError(const std::string& prefix, const Sentinel& kind) { return Error(prefix + ": " + kind.text, kind); }

// Attaches both kinds, the HTTP time-out and the general deadline, to the one error.
Error timeoutError(const std::string& prefix, std::string cause) {
  Error e(prefix + ": " + cause, ErrHTTPTimeout);
  e.with(ErrDeadlineExceeded);
  return e;
}

// The end is inclusive, as HTTP has it: start 0 and end 499 give "bytes=0-499", which is 500
// bytes. Without an end, start 100 gives "bytes=100-", everything from there on.
std::string formatRange(const ByteRange& r) {
  std::string v = "bytes=" + std::to_string(r.start) + "-";
  if (r.end) v += std::to_string(*r.end);
  return v;
}

// Accepts digits only, with blanks around them; a sign, an empty text or trailing letters give no
// value.
std::optional<std::int64_t> parseInt(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before v * 10 + 9 could pass INT64_MAX. The eight largest values, from
    // 9223372036854775800 up, are refused along with the ones that would overflow.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

class StringSource : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* buf, std::size_t n) override {
    // At the end of the data k becomes 0, which is how a BodySource says there is no more.
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void close() noexcept override { data_.clear(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class FileSource : public BodySource {
 public:
  // Opening in the constructor makes a missing file fail where the body is set up, not at the
  // first read.
  explicit FileSource(const std::filesystem::path& path) : path_(path), f_(std::fopen(path.c_str(), "rb")) {
    if (!f_) throw Error("open " + path.string() + ": " + std::strerror(errno));
  }
  ~FileSource() override { close(); }
  std::size_t read(char* buf, std::size_t n) override {
    if (!f_) return 0;
    std::size_t k = std::fread(buf, 1, n, f_);
    // fread returns 0 for the end of the file and for an error alike; only ferror tells them
    // apart.
    if (k == 0 && std::ferror(f_)) throw Error("read " + path_.string() + ": " + std::strerror(errno));
    return k;
  }
  void close() noexcept override {
    if (f_) std::fclose(f_);
    f_ = nullptr;
  }

 private:
  std::filesystem::path path_;
  std::FILE* f_;
};

}  // namespace

// Turns the request's body into a stream and consumes it: a producer or an in-memory body is moved
// out of req, so req cannot be sent again with it. A body file is only opened and its path stays
// in req.
std::unique_ptr<BodySource> openRequestBody(HttpRequest& req) {
  if (!req.multipart.empty()) throw Error("http: a multipart body cannot be read as a stream");
  if (req.bodyProducer) {
    auto producer = std::move(req.bodyProducer);
    // A moved-from std::function is left in an unspecified state; clearing it makes later tests of
    // bodyProducer see none.
    req.bodyProducer = nullptr;
    return std::make_unique<ProducerBody>(std::move(producer));
  }
  if (!req.bodyFile.empty()) return std::make_unique<FileSource>(req.bodyFile);
  return std::make_unique<StringSource>(std::move(req.body));
}

// ---- headers ----

std::string HttpHeaders::get(std::string_view name) const {
  // The first match wins. A missing field and an empty one both come back as an empty string; has
  // tells them apart.
  for (const auto& [k, v] : entries_)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

std::vector<std::string> HttpHeaders::values(std::string_view name) const {
  // Keeps the stored order, for fields that may be repeated, such as Set-Cookie.
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (equalFoldASCII(k, name)) out.push_back(v);
  return out;
}

bool HttpHeaders::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return equalFoldASCII(e.first, name); });
}

// Leaves exactly one field of this name, at the place of the first. With A: 1, B: 2, a: 3, setting
// A to 4 gives A: 4, B: 2.
void HttpHeaders::set(std::string name, std::string value) {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return equalFoldASCII(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // The stored spelling of the name stays; only the value changes.
  it->second = std::move(value);
  auto from = std::next(it);
  entries_.erase(std::remove_if(from, entries_.end(), [&](const Entry& e) { return equalFoldASCII(e.first, name); }),
                 entries_.end());
}

void HttpHeaders::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::remove(std::string_view name) {
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return equalFoldASCII(e.first, name); }),
      entries_.end());
}

// ---- multipart ----

MultipartPart MultipartPart::field(std::string name, std::string value) {
  // filePath stays empty, and that is what CurlTransfer::start goes by to send the part as a value
  // instead of a file.
  MultipartPart p;
  p.name = std::move(name);
  p.value = std::move(value);
  return p;
}

MultipartPart MultipartPart::file(std::string name, std::filesystem::path path, std::string fileName,
                                  std::string contentType) {
  // An empty fileName or contentType is allowed: at sending they become the last component of the
  // path and application/octet-stream.
  MultipartPart p;
  p.name = std::move(name);
  p.filePath = std::move(path);
  p.fileName = std::move(fileName);
  p.contentType = std::move(contentType);
  return p;
}

// ---- body reader ----

BodyReader::BodyReader(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}

BodyReader BodyReader::fromString(std::string data) {
  return BodyReader(std::make_unique<StringSource>(std::move(data)));
}

BodyReader::~BodyReader() { close(); }

BodyReader::BodyReader(BodyReader&& other) noexcept
    : source_(std::move(other.source_)),
      hooks_(std::move(other.hooks_)),
      error_(std::move(other.error_)),
      closed_(other.closed_) {
  // The moved-from reader counts as closed and has no hooks, so its destructor releases nothing a
  // second time.
  other.hooks_.clear();
  other.closed_ = true;
}

BodyReader& BodyReader::operator=(BodyReader&& other) noexcept {
  if (this != &other) {
    // The body held so far is given up, hooks included, before the new one moves in.
    close();
    source_ = std::move(other.source_);
    hooks_ = std::move(other.hooks_);
    error_ = std::move(other.error_);
    closed_ = other.closed_;
    other.hooks_.clear();
    other.closed_ = true;
  }
  return *this;
}

// A failure sticks. The stored exception is tested before closed_, so every later read repeats the
// original cause instead of complaining about a closed body.
std::size_t BodyReader::read(char* buf, std::size_t n) {
  if (error_) std::rethrow_exception(error_);
  if (closed_) throw Error("http: read on closed response body");
  if (!source_ || n == 0) return 0;
  try {
    return source_->read(buf, n);
  } catch (...) {
    error_ = std::current_exception();
    // Closing at once gives the connection back without waiting for the owner to drop the reader.
    close();
    throw;
  }
}

// Stops at the end of the body or at limit bytes, whichever comes first, and leaves the rest
// unread. With a limit of 100000 the first read asks for 65536 bytes and, once that is filled, the
// next for 34464.
std::string BodyReader::readAll(std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    std::size_t k = read(buf, std::min(sizeof buf, limit - out.size()));
    if (k == 0) break;
    out.append(buf, k);
  }
  return out;
}

void BodyReader::close() noexcept {
  if (closed_) return;
  // Set before anything is released, so a hook that calls close again returns at once.
  closed_ = true;
  if (source_) {
    // The source goes before the hooks run, so a hook can count on the transfer being over.
    source_->close();
    source_.reset();
  }
  // The list is moved aside first: a hook may call addCloseHook, which must not change the vector
  // being walked.
  auto hooks = std::move(hooks_);
  hooks_.clear();
  for (auto& h : hooks) {
    try {
      if (h) h();
    } catch (...) {
      // A release hook must not stop the others from running.
    }
  }
}

// Hooks run in the order they were added. On a closed body the hook runs right here, so its
// release happens whichever comes first.
void BodyReader::addCloseHook(std::function<void()> hook) {
  if (closed_) {
    if (hook) hook();
    return;
  }
  hooks_.push_back(std::move(hook));
}

// The length the server announced, not a count of bytes read; -1 when the field is absent or not a
// plain number.
std::int64_t HttpResponse::contentLength() const {
  auto v = parseInt(headers.get("Content-Length"));
  return v ? *v : -1;
}

// ---- curl transport ----

std::string httpErrorPrefix(std::string_view method, std::string_view url) {
  // Writes the method with only its first letter untouched, so POST reads "Post"; an empty method
  // reads "Get".
  std::string op = method.empty() ? std::string("Get") : std::string(method);
  for (std::size_t i = 1; i < op.size(); ++i)
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = char(op[i] - 'A' + 'a');
  std::string u(url);
  auto scheme = u.find("://");
  if (scheme != std::string::npos) {
    auto authStart = scheme + 3;
    auto authEnd = u.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos) authEnd = u.size();
    // The last @ before the path ends the user information, since a password may contain one
    // itself: user:p@ss@host:80 becomes user:***@host:80. A colon after the @ belongs to the port
    // and is left alone.
    auto at = u.rfind('@', authEnd);
    if (at != std::string::npos && at >= authStart) {
      auto colon = u.find(':', authStart);
      if (colon != std::string::npos && colon < at) u.replace(colon + 1, at - colon - 1, "***");
    }
  }
  return op + " \"" + u + "\"";
}

// Lends each multi handle to one transfer at a time. The connections live in the multi handle, so
// handing it on is what lets a later request reuse them. The lock covers only the list; libcurl
// itself is called outside it.
class CurlHandlePool {
 public:
  std::mutex mu;
  std::vector<CURLM*> idle;

  ~CurlHandlePool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
  CURLM* take() {
    {
      std::lock_guard lock(mu);
      // The handle returned last is lent first, as its connections are the most likely to be open
      // still.
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give(CURLM* m) {
    {
      std::lock_guard lock(mu);
      // A handle beyond the limit is cleaned up below, which closes its connections.
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

namespace {

// One exchange on its own multi handle, driven by whoever waits for it: roundTrip until the
// header has arrived, then each read of the body. No thread of its own, so an unread body costs a
// paused transfer and nothing else.
class CurlTransfer : public BodySource {
 public:
  CurlTransfer(std::shared_ptr<CurlHandlePool> pool, std::string prefix, Context ctx)
      : pool_(std::move(pool)), prefix_(std::move(prefix)), ctx_(std::move(ctx)) {}
  ~CurlTransfer() override { release(); }

  void start(const HttpRequest& req, const CurlTransportOptions& opts);
  // Drives the transfer until the final response's header is in.
  void awaitHeader();

  int status() const { return status_; }
  // Moves the fields out, so a second call returns none.
  HttpHeaders takeHeaders() {
    HttpHeaders h;
    for (auto& [k, v] : fields_) h.add(std::move(k), std::move(v));
    fields_.clear();
    return h;
  }

  std::size_t read(char* buf, std::size_t n) override;
  void close() noexcept override { release(); }

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);
  static size_t onUploadRead(char* buf, size_t size, size_t count, void* self);
  static int onUploadSeek(void* self, curl_off_t offset, int origin);
  static size_t onProducerRead(char* buf, size_t size, size_t count, void* self);
  // Resumes an upload paused for its producer once the producer has bytes or has ended.
  void resumeUpload();

  // curl_easy_setopt is variadic and converts nothing: value must already have the type the option
  // reads, long for plain numbers (hence 1L) and curl_off_t for the _LARGE options.
  void set(CURLoption opt, auto value) {
    CURLcode rc = curl_easy_setopt(easy_, opt, value);
    if (rc != CURLE_OK) throw requestError(prefix_, curl_easy_strerror(rc));
  }
  bool hasPending() const { return pendingPos_ < pending_.size(); }
  void pumpUntil(const std::function<bool()>& ready);
  void checkContext() const;
  [[noreturn]] void throwResult();
  void release() noexcept;

  std::shared_ptr<CurlHandlePool> pool_;
  std::string prefix_;
  Context ctx_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  // True once the easy handle has been added to the multi handle, so release removes it only in
  // that case.
  bool attached_ = false;
  curl_slist* headerList_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::FILE* upload_ = nullptr;
  std::unique_ptr<ProducerBody> producer_;
  // Upload and download pause separately, uploadPaused_ for sending and paused_ for receiving, but
  // curl_easy_pause sets both directions in one call. Each resume therefore has to restate the
  // other side's pause.
  bool uploadPaused_ = false;
  // An exception must not pass through libcurl's C code, so the read callback parks it here and
  // throwResult raises it later.
  std::exception_ptr producerError_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> wake_;
  // libcurl holds the address of this buffer, and the callbacks hold this, so the object must not
  // move during a transfer; roundTrip keeps it behind a unique_ptr.
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  std::vector<HttpHeaders::Entry> fields_;
  bool headerDone_ = false;
  // Body bytes received but not yet read begin at pendingPos_; everything before it has been
  // handed out.
  std::string pending_;
  std::size_t pendingPos_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

// Sets up the handles and registers the transfer; no bytes move until pumpUntil runs. It may throw
// halfway through: the destructor then releases whatever had been acquired.
void CurlTransfer::start(const HttpRequest& req, const CurlTransportOptions& opts) {
  if (!isToken(req.method)) throw requestError(prefix_, "invalid method " + req.method);
  // Counts the kinds of body that are set. None is fine, but two would leave it unclear which one
  // to send.
  int bodies =
      int(!req.body.empty()) + int(!req.bodyFile.empty()) + int(!req.multipart.empty()) + int(bool(req.bodyProducer));
  if (bodies > 1) throw requestError(prefix_, "request has more than one body");

  easy_ = curl_easy_init();
  multi_ = pool_->take();
  if (!easy_ || !multi_) throw requestError(prefix_, "cannot create a libcurl handle");

  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &CurlTransfer::onWrite);
  set(CURLOPT_WRITEDATA, this);
  // The limit covers the whole exchange, reading the body included. Zero or less means no limit.
  if (req.timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, long(req.timeout.count()));
  // The request's own connect time-out goes before the transport's; with neither, libcurl's
  // default applies.
  if (req.connectTimeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, long(req.connectTimeout.count()));
  } else if (opts.connectTimeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, long(opts.connectTimeout.count()));
  }
  if (opts.keepAlive.count() > 0) {
    // libcurl takes whole seconds here. 15000 ms gives 15, and 500 ms is raised to 1 instead of
    // becoming 0.
    const long secs = std::max(1L, long(opts.keepAlive.count() / 1000));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, secs);
    set(CURLOPT_TCP_KEEPINTVL, secs);
  }
  // An empty proxy string switches proxies off, the environment variables included; leaving the
  // option unset makes libcurl read them.
  if (!opts.proxyFromEnvironment) set(CURLOPT_PROXY, "");

  // A copy, because Range and Transfer-Encoding may be added while req stays as the caller gave
  // it.
  HttpHeaders headers = req.headers;
  if (req.range) headers.set("Range", formatRange(*req.range));
  // libcurl's own additions that Go's client does not make: "Expect: 100-continue" on large
  // bodies (a round trip of delay) and a form Content-Type on plain bodies. "Name:" removes them.
  std::vector<std::string> suppress;
  if (!headers.has("Expect")) suppress.push_back("Expect:");
  bool plainBody = !req.body.empty() || !req.bodyFile.empty() || req.bodyProducer;
  // Multipart bodies are left out: their Content-Type carries the boundary that libcurl generates.
  if (plainBody && !headers.has("Content-Type")) suppress.push_back("Content-Type:");

  const std::string& m = req.method;
  if (!req.multipart.empty()) {
    mime_ = curl_mime_init(easy_);
    for (const auto& part : req.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime_);
      curl_mime_name(p, part.name.c_str());
      if (part.filePath.empty()) {
        // The explicit size lets a value contain zero bytes.
        curl_mime_data(p, part.value.data(), part.value.size());
        continue;
      }
      std::error_code ec;
      // Checked here so that a missing file or a directory is reported by its path before anything
      // is sent.
      if (!std::filesystem::is_regular_file(part.filePath, ec))
        throw requestError(prefix_, "open " + part.filePath.string() + ": not a readable file");
      if (curl_mime_filedata(p, part.filePath.c_str()) != CURLE_OK)
        throw requestError(prefix_, "open " + part.filePath.string() + ": cannot read");
      std::string fileName = part.fileName.empty() ? part.filePath.filename().string() : part.fileName;
      // Has to follow curl_mime_filedata, which sets the file name itself from the path.
      curl_mime_filename(p, fileName.c_str());
      curl_mime_type(p, part.contentType.empty() ? "application/octet-stream" : part.contentType.c_str());
    }
    set(CURLOPT_MIMEPOST, mime_);
    // The body option already implies POST; any other method replaces only the word in the request
    // line.
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (req.bodyProducer) {
    // The producer may write before the transfer runs: its first write simply waits. Each write
    // wakes the transfer's poll so a paused upload resumes at once.
    CURLM* multi = multi_;
    // The callback uses the multi handle from the producer's side, so release closes the producer
    // before that handle goes back to the pool.
    producer_ = std::make_unique<ProducerBody>(req.bodyProducer, [multi] { curl_multi_wakeup(multi); });
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &CurlTransfer::onProducerRead);
    set(CURLOPT_READDATA, this);
    // The length of a produced body is not known in advance, so it goes out in chunks unless the
    // caller chose otherwise.
    if (!headers.has("Transfer-Encoding")) headers.set("Transfer-Encoding", "chunked");
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (!req.bodyFile.empty()) {
    upload_ = std::fopen(req.bodyFile.c_str(), "rb");
    if (!upload_) throw requestError(prefix_, "open " + req.bodyFile.string() + ": " + std::strerror(errno));
    std::error_code ec;
    // Announced to the server as the length of the body, which is why the size is needed before
    // the first byte is sent.
    auto size = std::filesystem::file_size(req.bodyFile, ec);
    if (ec) throw requestError(prefix_, "stat " + req.bodyFile.string() + ": " + ec.message());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &CurlTransfer::onUploadRead);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_SEEKFUNCTION, &CurlTransfer::onUploadSeek);
    set(CURLOPT_SEEKDATA, this);
    set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    // Methods that carry a body announce an empty one as Content-Length: 0, as Go does.
    set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    set(CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    // COPYPOSTFIELDS copies as many bytes as the size option says, so the size is set first;
    // otherwise the body would end at its first zero byte.
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // All names and values are checked before the list is built. The suppressing "Name:" lines join
  // afterwards, because they are instructions to libcurl and not fields to send.
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers.entries()) {
    if (!isToken(name)) throw requestError(prefix_, "invalid header field name " + name);
    if (!isSafeHeaderValue(value)) throw requestError(prefix_, "invalid header field value for " + name);
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends it empty
  }
  lines.insert(lines.end(), suppress.begin(), suppress.end());
  for (const auto& line : lines) {
    // On failure curl_slist_append returns null and leaves the old list alone, so headerList_ is
    // replaced only on success and release can still free it.
    curl_slist* next = curl_slist_append(headerList_, line.c_str());
    if (!next) throw requestError(prefix_, "out of memory");
    headerList_ = next;
  }
  set(CURLOPT_HTTPHEADER, headerList_);

  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw requestError(prefix_, "cannot start the transfer");
  attached_ = true;
  // Cancellation may come from another thread, and curl_multi_wakeup is the call libcurl allows
  // from there. If the stop was requested already, the callback runs right here and the next poll
  // returns at once.
  if (ctx_.stopToken().stop_possible()) {
    CURLM* multi = multi_;
    wake_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx_.stopToken(), std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  }
}

// libcurl calls this once for each complete header line. Returning anything but the full length
// would abort the transfer.
size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  size_t len = size * count;
  if (t->headerDone_) return len;  // trailers
  std::string_view line(data, len);
  std::string_view text = trim(line);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim (1xx) response's fields do not carry over.
    t->fields_.clear();
    // In "HTTP/1.1 200 OK" the blank is at index 8, so the three characters from index 9 give 200.
    // An unreadable code becomes 0.
    auto sp = line.find(' ');
    t->status_ = sp == std::string_view::npos ? 0 : int(parseInt(line.substr(sp + 1, 3)).value_or(0));
  } else if (text.empty()) {
    // An empty line ends a header block. Below 200 that was an interim reply, and the final status
    // line is still to come.
    if (t->status_ >= 200) t->headerDone_ = true;
  } else if ((line[0] == ' ' || line[0] == '\t') && !t->fields_.empty()) {
    t->fields_.back().second += " " + std::string(text);  // folded continuation
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    // Split at the first colon only, so a value such as host:80 stays whole.
    t->fields_.emplace_back(std::string(trim(text.substr(0, colon))), std::string(trim(text.substr(colon + 1))));
  }
  return len;
}

size_t CurlTransfer::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  // Tested before the new bytes are added, so the buffer can exceed the limit by one chunk.
  if (t->pending_.size() - t->pendingPos_ >= kMaxBuffered) {
    // Back-pressure: the reader has not caught up; libcurl keeps this data until resumed.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Space is reclaimed only when everything has been read, which avoids shifting bytes on partial
  // reads.
  if (t->pendingPos_ > 0 && t->pendingPos_ == t->pending_.size()) {
    t->pending_.clear();
    t->pendingPos_ = 0;
  }
  t->pending_.append(data, size * count);
  return size * count;
}

size_t CurlTransfer::onUploadRead(char* buf, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  size_t k = std::fread(buf, 1, size * count, t->upload_);
  // Zero bytes without an error is the normal end of the file, which libcurl takes as the end of
  // the upload.
  if (k == 0 && std::ferror(t->upload_)) return CURL_READFUNC_ABORT;
  return k;
}

// Lets libcurl rewind the file when it must send the body again, for instance after a reused
// connection turned out to be closed.
int CurlTransfer::onUploadSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<CurlTransfer*>(self);
  return fseeko(t->upload_, off_t(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t CurlTransfer::onProducerRead(char* buf, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  try {
    // No value means no bytes at the moment and pauses the upload; a count of zero ends the body.
    std::optional<std::size_t> k = t->producer_->poll(buf, size * count);
    if (!k) {
      t->uploadPaused_ = true;
      return CURL_READFUNC_PAUSE;
    }
    return *k;
  } catch (...) {
    t->producerError_ = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// Called from pumpUntil, on the thread that drives the transfer. The producer's own callback
// merely wakes the poll, because an easy handle must not be used from two threads at once.
void CurlTransfer::resumeUpload() {
  if (!uploadPaused_ || !producer_ || !producer_->ready()) return;
  uploadPaused_ = false;
  // Receiving stays paused while the reader has not caught up.
  CURLcode rc = curl_easy_pause(easy_, paused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  if (rc != CURLE_OK) throw requestError(prefix_, curl_easy_strerror(rc));
}

void CurlTransfer::checkContext() const {
  // Cancellation goes before an expired deadline when both apply.
  if (ctx_.cancelled()) throw contextError(prefix_, ErrCanceled);
  if (ctx_.expired()) throw contextError(prefix_, ErrDeadlineExceeded);
}

// The one loop that moves bytes in either direction. It returns when ready() holds or when the
// transfer has ended, and it does not throw for a failed transfer: the caller has to look at
// finished_ and result_.
void CurlTransfer::pumpUntil(const std::function<bool()>& ready) {
  for (;;) {
    // Repeated on every turn, since a wake-up from the stop callback carries no reason with it.
    checkContext();
    resumeUpload();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) throw requestError(prefix_, curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        // libcurl reports the end of a transfer once, so the result is kept for later reads.
        result_ = msg->data.result;
      }
    }
    if (finished_ || ready()) return;
    int waitMs = kMaxPollMs;
    if (auto rem = ctx_.remaining()) {
      // Rounded up and one more, so the poll ends after the deadline instead of spinning just
      // before it: 0.4 ms left waits 2 ms, and 5 s left is cut to 1000 ms.
      auto ms = std::chrono::ceil<milliseconds>(*rem).count() + 1;
      waitMs = int(std::clamp<long long>(ms, 1, kMaxPollMs));
    }
    mc = curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) throw requestError(prefix_, curl_multi_strerror(mc));
  }
}

void CurlTransfer::throwResult() {
  // Comes first, because libcurl knows only that a callback aborted and its text would hide the
  // real cause.
  if (producerError_) {
    // The body's producer failed: its error is the request's.
    try {
      std::rethrow_exception(producerError_);
    } catch (const std::exception& e) {
      throw wrap(prefix_, e);
    } catch (...) {
      throw requestError(prefix_, "request body producer failed");
    }
  }
  // The buffer holds the more detailed message; when libcurl left it empty, the general text for
  // the code is used.
  std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
  if (result_ == CURLE_OPERATION_TIMEDOUT) throw timeoutError(prefix_, text);
  // The peer closed before the body it announced was complete.
  if (result_ == CURLE_PARTIAL_FILE) throw Error(prefix_ + ": " + text, ErrUnexpectedEOF);
  long osErrno = 0;
  // The result code covers every failed connect; the system's errno singles out a refused one.
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
  if (result_ == CURLE_COULDNT_CONNECT && osErrno == ECONNREFUSED) {
    throw Error(prefix_ + ": " + text, ErrConnectionRefused);
  }
  throw requestError(prefix_, text);
}

void CurlTransfer::awaitHeader() {
  pumpUntil([this] { return headerDone_; });
  // A reply whose header arrived is returned even when the transfer already failed: the bytes
  // that came before the failure are read first, then the body's read reports it.
  if (finished_ && result_ != CURLE_OK && !headerDone_) throwResult();
  // The transfer succeeded without onHeader seeing the end of a final header. The status then
  // comes from libcurl, which gives 0 when it received none.
  if (!headerDone_) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = int(code);
    headerDone_ = true;
  }
}

// Returns what is buffered, if anything, without waiting to fill buf: with 300 bytes pending, a
// read of 1000 returns 300. Only an empty buffer drives the transfer.
std::size_t CurlTransfer::read(char* buf, std::size_t n) {
  // Checked before buffered bytes too, so a cancelled reader stops at once.
  checkContext();
  if (!hasPending() && !finished_) {
    if (paused_) {
      // Cleared before the call, because curl_easy_pause may deliver the held data to onWrite
      // before it returns, and onWrite may set the flag again.
      paused_ = false;
      // An upload waiting for its producer stays paused.
      CURLcode rc = curl_easy_pause(easy_, uploadPaused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
      if (rc != CURLE_OK) throw requestError(prefix_, curl_easy_strerror(rc));
    }
    pumpUntil([this] { return hasPending(); });
  }
  if (hasPending()) {
    std::size_t k = std::min(n, pending_.size() - pendingPos_);
    std::memcpy(buf, pending_.data() + pendingPos_, k);
    pendingPos_ += k;
    return k;
  }
  // Reached only with the buffer empty, so every byte received before a failure is handed out
  // first. A clean end returns 0.
  if (result_ != CURLE_OK) throwResult();
  return 0;
}

// Runs from close, from the destructor and after a failed start. Each pointer is tested and then
// cleared, so it copes with a half-built transfer and a second call finds nothing left to free.
void CurlTransfer::release() noexcept {
  // The producer ends first (its writes fail once the pipe is closed): it may wake the multi
  // handle, which must not have gone to another transfer by then.
  if (producer_) producer_->close();
  wake_.reset();  // before the multi handle can go to another transfer
  // libcurl wants the easy handle detached from the multi handle before it is cleaned up.
  if (multi_ && easy_ && attached_) curl_multi_remove_handle(multi_, easy_);
  attached_ = false;
  if (easy_) curl_easy_cleanup(easy_);
  easy_ = nullptr;
  // The easy handle refers to this list and to the mime parts without copying them, so they are
  // freed only after it.
  if (headerList_) curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  if (mime_) curl_mime_free(mime_);
  mime_ = nullptr;
  if (upload_) std::fclose(upload_);
  upload_ = nullptr;
  producer_.reset();
  // Last of the handles, since another transfer may take it the moment it is back in the pool.
  if (multi_) pool_->give(multi_);
  multi_ = nullptr;
  pending_.clear();
  pending_.shrink_to_fit();
  pendingPos_ = 0;
}

}  // namespace

CurlTransport::CurlTransport(CurlTransportOptions options)
    : options_(options), pool_(std::make_shared<CurlHandlePool>()) {
  initCurlOnce();
}

CurlTransport::~CurlTransport() = default;

// Returns as soon as the final header is in, with the body still on its way. Statuses such as 404
// are ordinary replies here; only failures to get a header throw.
HttpResponse CurlTransport::roundTrip(HttpRequest req) {
  std::string prefix = httpErrorPrefix(req.method, req.url);
  // Looked at before any handle is taken, so a request that is already cancelled does not touch
  // the network.
  if (req.ctx.cancelled()) throw contextError(prefix, ErrCanceled);
  if (req.ctx.expired()) throw contextError(prefix, ErrDeadlineExceeded);
  auto transfer = std::make_unique<CurlTransfer>(pool_, prefix, req.ctx);
  transfer->start(req, options_);
  transfer->awaitHeader();
  HttpResponse resp;
  resp.status = transfer->status();
  // Taken out before the transfer itself moves into the reader, which owns it from then on.
  resp.headers = transfer->takeHeaders();
  resp.url = req.url;
  resp.body = BodyReader(std::move(transfer));
  return resp;
}

std::shared_ptr<Transport> defaultTransport() {
  // One instance for all clients built without a transport, so they share its connections.
  static const std::shared_ptr<Transport> shared = std::make_shared<CurlTransport>();
  return shared;
}

// ---- client ----

namespace {

bool isRedirect(int status) {
  // Other codes of the 3xx range, such as 300 and 304, go back to the caller as normal replies.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Resolves a Location value against the URL that answered with it.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  // Setting a second URL on a handle resolves it against the first: with a base path of /a/b, the
  // location c gives /a/c and /c gives /c.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      out = full;
      curl_free(full);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// "scheme://host:port" of an address, the port filled in from the scheme where the address leaves
// it out; empty when it cannot be parsed.
std::string originOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // Null at first, so the frees below also work when an earlier call failed and a later one
    // never ran.
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      // Lower case and an explicit port make equal origins compare equal: HTTP on Host without a
      // port matches http on host with port 80.
      out = lowerASCII(scheme) + "://" + lowerASCII(host) + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  if (u) curl_url_cleanup(u);
  return out;
}

bool isHttps(const std::string& url) { return lowerASCII(url.substr(0, 8)) == "https://"; }

}  // namespace

HttpClient::HttpClient(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout,
                       RedirectPolicy checkRedirect)
    : transport_(transport ? std::move(transport) : defaultTransport()),
      timeout_(timeout),
      checkRedirect_(std::move(checkRedirect)) {}

// The copy shares the transport and with it the pooled connections; this client keeps its own
// limit.
HttpClient HttpClient::withTimeout(std::chrono::milliseconds timeout) const {
  return HttpClient(transport_, timeout, checkRedirect_);
}

// Performs the request and follows redirects until a reply is final. The reply's body is still
// unread, and a failing status is not an error.
HttpResponse HttpClient::send(HttpRequest req) const {
  milliseconds limit = req.timeout;
  // The smaller of the two limits counts, and zero means none: 0 and 30000 give 30000, 5000 and
  // 30000 give 5000.
  if (timeout_.count() > 0 && (limit.count() <= 0 || timeout_ < limit)) limit = timeout_;
  const auto started = Clock::now();
  const RedirectPolicy& policy = req.checkRedirect ? req.checkRedirect : checkRedirect_;
  // Errors keep naming the method the caller used, even after a redirect has turned the request
  // into a GET.
  const std::string firstMethod = req.method;
  std::vector<std::string> via;

  for (;;) {
    // roundTrip consumes its request, while req is needed again to build the next hop.
    HttpRequest hop = req;
    if (limit.count() > 0) {
      // One time-out spans every hop and the final body.
      auto left = limit - std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      if (left.count() <= 0)
        throw timeoutError(httpErrorPrefix(firstMethod, req.url),
                           "timed out after " + std::to_string(limit.count()) + " milliseconds");
      // With a limit of 10000 ms and 3000 spent on earlier hops, this hop gets 7000.
      hop.timeout = left;
    }
    HttpResponse resp = transport_->roundTrip(std::move(hop));
    if (resp.url.empty()) resp.url = req.url;
    if (!req.followRedirects || !isRedirect(resp.status)) return resp;
    std::string location = resp.headers.get("Location");
    if (location.empty()) return resp;
    resp.body.close();  // before the next hop, so a layer's hold on this reply ends first

    auto nextUrl = resolveLocation(req.url, location);
    if (!nextUrl) {
      throw requestError(httpErrorPrefix(firstMethod, req.url), "failed to parse Location header \"" + location + "\"");
    }
    if ((resp.status == 307 || resp.status == 308) && req.bodyProducer) {
      // A streamed body has gone; sending another would need the producer to run again.
      throw requestError(httpErrorPrefix(firstMethod, req.url),
                         "cannot follow a " + std::to_string(resp.status) + " redirect: the request body was streamed");
    }
    HttpRequest next = req;
    next.url = *nextUrl;
    // 307 and 308 repeat the request as it was, body included. The other codes continue without a
    // body: HEAD stays HEAD, every other method becomes GET, and the fields describing the body go
    // with it.
    if (resp.status != 307 && resp.status != 308) {
      if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
      next.body.clear();
      next.bodyFile.clear();
      next.multipart.clear();
      next.bodyProducer = nullptr;
      next.headers.remove("Content-Type");
      next.headers.remove("Content-Length");
    }
    if (isHttps(req.url) && !isHttps(next.url)) {
      // The next hop would carry the request (and whatever it says) in clear text.
      throw requestError(httpErrorPrefix(firstMethod, req.url),
                         "refusing to follow a redirect from https to \"" + *nextUrl + "\"");
    }
    // An origin that cannot be parsed counts as different. The fields are removed from next, which
    // becomes req, so a later hop back to the first server does not bring them back by itself.
    const std::string nextOrigin = originOf(next.url);
    if (nextOrigin.empty() || nextOrigin != originOf(req.url)) {
      // Credentials meant for one server (scheme, host and port) are not handed to another.
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.headers.remove(h);
    }
    via.push_back(req.url);
    std::string prefix = httpErrorPrefix(firstMethod, next.url);
    if (policy) {
      try {
        // The policy objects by throwing. It sees the request as it would be sent, and via holds
        // the addresses already asked, oldest first.
        policy(next, via);
      } catch (const std::exception& e) {
        throw wrap(prefix, e);
      }
    }
    // via has one entry for each redirect so far, so a maximum of 10 follows ten and stops at the
    // eleventh.
    if (int(via.size()) > req.maxRedirects)
      throw requestError(prefix, "stopped after " + std::to_string(req.maxRedirects) + " redirects");
    req = std::move(next);
  }
}

HttpTextResponse HttpClient::get(const std::string& url, const Context& ctx) const {
  HttpRequest req;
  req.url = url;
  req.ctx = ctx;
  HttpResponse resp = send(std::move(req));
  // The whole text is read before resp goes out of scope, which closes the body.
  HttpTextResponse out{resp.status, std::move(resp.headers), resp.body.readAll()};
  return out;
}

HttpTextResponse HttpClient::postJSON(const std::string& url, std::string jsonText, const Context& ctx) const {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.ctx = ctx;
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(jsonText);
  HttpResponse resp = send(std::move(req));
  HttpTextResponse out{resp.status, std::move(resp.headers), resp.body.readAll()};
  return out;
}

// Resumes into dest when it already has bytes and otherwise fetches everything. The size of the
// file on disk is the only record of progress.
DownloadResult HttpClient::download(HttpRequest req, const std::filesystem::path& dest) const {
  const std::string prefix = httpErrorPrefix(req.method, req.url);
  std::error_code ec;
  std::int64_t have = 0;
  if (std::filesystem::is_regular_file(dest, ec)) {
    auto size = std::filesystem::file_size(dest, ec);
    if (!ec) have = std::int64_t(size);
  }
  HttpRequest whole = req;
  // A range set by the caller is dropped, since the size of dest alone decides where to start.
  whole.range.reset();
  HttpRequest first = whole;
  // A file of 1000 bytes asks for "bytes=1000-", as the offsets start at 0.
  if (have > 0) first.range = ByteRange{have, std::nullopt};

  HttpResponse resp = send(std::move(first));
  if (have > 0 && resp.status == 416) {
    // "bytes */<size>": nothing left to fetch when the file already has every byte.
    std::string cr = resp.headers.get("Content-Range");
    auto slash = cr.rfind('/');
    auto total = slash == std::string::npos ? std::nullopt : parseInt(std::string_view(cr).substr(slash + 1));
    resp.body.close();
    if (total && *total == have) return DownloadResult{416, 0, have, false};
    // From here on the reply is treated as a fresh download, so it replaces the file instead of
    // extending it.
    have = 0;
    resp = send(whole);
  }

  bool append = false;
  if (resp.status == 206 && have > 0) {
    std::string cr = resp.headers.get("Content-Range");
    std::string expect = "bytes " + std::to_string(have) + "-";
    // Appending a part that starts elsewhere would corrupt the file, so the reply must begin
    // exactly at the current size.
    if (cr.rfind(expect, 0) != 0)
      throw requestError(prefix,
                         "unexpected Content-Range \"" + cr + "\" for a download resumed at " + std::to_string(have));
    append = true;
  } else if (resp.status != 200 && resp.status != 206) {
    throw requestError(prefix, "unexpected HTTP status " + std::to_string(resp.status));
  }

  // Opened only after the status was accepted, so an error reply leaves the existing file
  // untouched. A 200 to a range request carries the whole content, so the old bytes are cut off
  // first.
  std::ofstream out(dest, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (!out) throw Error("open " + dest.string() + ": " + std::strerror(errno));
  // written counts this call's bytes and size the whole file: 400 new bytes on top of 1000 give
  // 400 and 1400.
  DownloadResult result{resp.status, 0, append ? have : 0, append};
  std::vector<char> buf(256 * 1024);
  for (;;) {
    // A transfer that breaks off throws here; what was written so far stays in dest, and the next
    // call continues from it.
    std::size_t k = resp.body.read(buf.data(), buf.size());
    if (k == 0) break;
    out.write(buf.data(), std::streamsize(k));
    if (!out) throw Error("write " + dest.string() + ": " + std::strerror(errno));
    result.written += std::int64_t(k);
    result.size += std::int64_t(k);
  }
  // Buffered bytes may fail to reach the disk only now; the destructor would swallow that error.
  out.flush();
  if (!out) throw Error("write " + dest.string() + ": " + std::strerror(errno));
  return result;
}

}  // namespace tarvio
