#include "resources/resumable_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/file_writer.h"
#include "resources/os_text.h"
#include "util/errors.h"
#include "util/hex.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr milliseconds kDefaultStall{60000};
constexpr milliseconds kDefaultRetryDelay{5000};
constexpr milliseconds kMaxRetryAfter{60000};
constexpr int kAttempts = 4;
constexpr std::size_t kCopyBuffer = 128 * 1024;
constexpr milliseconds kProgressEvery{500};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Removes a file; a missing file is no failure.
void removeFile(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw pathError("remove", p, errno);
}

// Fires once when no data arrived for the stall time: records the stall and cancels the attempt.
// Re-armed by every read with data; stopped when the body is consumed.
class stallTimer {
 public:
  stallTimer(milliseconds timeout, std::function<void()> cancel) : timeout_(timeout), cancel_(std::move(cancel)) {
    deadline_ = Clock::now() + timeout_;
    thread_ = std::jthread([this](std::stop_token) { loop(); });
  }
  ~stallTimer() { stop(); }

  void rearm() {
    std::lock_guard lock(mu_);
    deadline_ = Clock::now() + timeout_;
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (Clock::now() >= deadline_) {
        fired_ = true;
        lock.unlock();
        cancel_();
        return;
      }
      cv_.wait_until(lock, deadline_);
    }
  }

  milliseconds timeout_;
  std::function<void()> cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_;
  bool stopped_ = false;
  bool fired_ = false;
  std::jthread thread_;
};

// Fails a request whose reply header has not arrived within the limit (the body may then take as
// long as it needs).
class headerTimeoutTransport : public Transport {
 public:
  headerTimeoutTransport(std::shared_ptr<Transport> next, milliseconds limit) : next_(std::move(next)), limit_(limit) {}

  HttpResponse roundTrip(HttpRequest req) override {
    auto [ctx, cancel] = req.ctx.withCancel();
    req.ctx = ctx;
    const std::string prefix = httpErrorPrefix(req.method, req.url);
    stallTimer timer(limit_, cancel);
    try {
      HttpResponse r = next_->roundTrip(std::move(req));
      timer.stop();
      return r;
    } catch (const std::exception& e) {
      timer.stop();
      if (timer.fired()) {
        Error err(prefix + ": timeout awaiting response headers", ErrHTTPTimeout);
        err.with(ErrDeadlineExceeded);
        throw err;
      }
      throw;
    }
  }

 private:
  std::shared_ptr<Transport> next_;
  milliseconds limit_;
};

const std::string* stringMember(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_string()) throw Error(std::string("checkpoint: ") + key + " is not a string");
  return it->get_ptr<const std::string*>();
}

std::optional<downloadCheckpoint> readCheckpoint(const fs::path& file) {
  try {
    downloadCheckpoint c;
    fromJson(jsonio::readFile(file), c);
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool fileExists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The context's own error, when it has ended.
void throwIfDone(const Context& ctx) { ctx.check(); }

std::string hexDigest(crypto::SHA256Stream& hash) {
  const std::string digest = hash.finish();
  return hexEncode(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// Compares a finished file's digest with the expected one (any case; empty never matches).
void checkDigest(const fs::path& path, const std::string& actual, std::int64_t hashed, const std::string& expected) {
  const std::string want = lower(expected);
  if (!want.empty() && want == actual) return;
  throw Error("SHA-256 不匹配:\n  期望: " + want + "\n  实际: " + actual + "\n  文件: " + path.string() +
                  "\n  字节: stat=" + std::to_string(downloadFileSize(path)) + " hashed=" + std::to_string(hashed),
              errDownloadDigestMismatch);
}

// Feeds bytes [from, to) of a file to the hash; returns how many were read (fewer at its end).
std::int64_t hashRange(const fs::path& path, crypto::SHA256Stream& hash, std::int64_t from, std::int64_t to) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw pathError("open", path, errno);
  std::string buf(kCopyBuffer, '\0');
  std::int64_t at = from;
  while (to < 0 || at < to) {
    const std::size_t want =
        to < 0 ? buf.size()
               : static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), to - at));
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw pathError("read", path, err);
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  return at - from;
}

}  // namespace

// The digest of a part file, kept up to date as its bytes arrive. Hashing runs on a thread of its
// own, a few buffers behind the writer, so a fast connection is not held to the speed of SHA-256 on
// one core; every method but update() first waits until the hash has seen everything queued.
class partDigest {
 public:
  partDigest() = default;
  partDigest(const partDigest&) = delete;
  partDigest& operator=(const partDigest&) = delete;
  ~partDigest() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void restart() {
    drain();
    hash_ = std::make_unique<crypto::SHA256Stream>();
    bytes_ = 0;
  }
  void update(const char* data, std::size_t n) {
    if (n == 0) return;
    std::unique_lock lock(mu_);
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    idle_.wait(lock, [this] { return queued_.size() < kQueuedBuffers; });
    std::string chunk;
    if (!spare_.empty()) {
      chunk = std::move(spare_.back());
      spare_.pop_back();
    }
    chunk.assign(data, n);
    queued_.push_back(std::move(chunk));
    bytes_ += static_cast<std::int64_t>(n);
    lock.unlock();
    wake_.notify_one();
  }
  // Makes the hash cover exactly the file's first `keep` bytes: reads only the part it has not yet
  // seen (the prefix an earlier run left), and starts over when the file was cut below it.
  void catchUp(const fs::path& path, std::int64_t keep) {
    drain();
    if (keep < bytes_) restart();
    if (keep <= bytes_) return;
    try {
      bytes_ += hashRange(path, *hash_, bytes_, keep);
    } catch (...) {
      restart();  // the hash saw part of a read that failed: it no longer matches its count
      throw;
    }
  }
  // The digest of the whole file, read from disk for what was not hashed on the way in (all of
  // it when the file is now shorter than what was hashed).
  void verify(const fs::path& path, const std::string& expected) {
    drain();
    if (downloadFileSize(path) < bytes_) restart();
    try {
      bytes_ += hashRange(path, *hash_, bytes_, -1);
    } catch (...) {
      restart();
      throw;
    }
    const std::int64_t hashed = bytes_;
    const std::string actual = hexDigest(*hash_);
    restart();
    checkDigest(path, actual, hashed, expected);
  }

 private:
  static constexpr std::size_t kQueuedBuffers = 8;

  void drain() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return queued_.empty() && !hashing_; });
  }
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [this] { return stop_ || !queued_.empty(); });
      if (queued_.empty()) return;  // stopping with nothing left
      std::string chunk = std::move(queued_.front());
      queued_.pop_front();
      hashing_ = true;
      lock.unlock();
      hash_->update(chunk.data(), chunk.size());
      lock.lock();
      hashing_ = false;
      spare_.push_back(std::move(chunk));
      idle_.notify_all();
    }
  }

  // hash_ is used by the worker only while a chunk is queued or hashing; the other methods drain
  // first, so they never touch it at the same time.
  std::unique_ptr<crypto::SHA256Stream> hash_ = std::make_unique<crypto::SHA256Stream>();
  std::int64_t bytes_ = 0;  // queued or hashed
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> queued_;
  std::vector<std::string> spare_;
  bool hashing_ = false;
  bool stop_ = false;
  std::thread worker_;
};

downloadHTTPError::downloadHTTPError(int status, std::chrono::seconds wait)
    : Error("下载失败 HTTP " + std::to_string(status), errDownloadHTTP), status(status), wait(wait) {}

nlohmann::ordered_json toJson(const downloadCheckpoint& c) {
  nlohmann::ordered_json j;
  j["identity"] = c.identity;
  j["sha256"] = c.sha256;
  j["size"] = c.size;
  if (!c.etag.empty()) j["etag"] = c.etag;
  if (!c.lastModified.empty()) j["lastModified"] = c.lastModified;
  return j;
}

void fromJson(const nlohmann::ordered_json& j, downloadCheckpoint& c) {
  if (!j.is_object()) throw Error("checkpoint: not an object");
  if (auto s = stringMember(j, "identity")) c.identity = *s;
  if (auto s = stringMember(j, "sha256")) c.sha256 = *s;
  if (auto s = stringMember(j, "etag")) c.etag = *s;
  if (auto s = stringMember(j, "lastModified")) c.lastModified = *s;
  auto it = j.find("size");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw Error("checkpoint: size is not an integer");
    c.size = it->get<std::int64_t>();
  }
}

fs::path downloadCheckpointPath(const fs::path& part) { return fs::path(part.string() + ".resume.json"); }

milliseconds downloadRetryPause(int attempt, milliseconds retryDelay, const std::exception_ptr& lastError) {
  if (retryDelay.count() <= 0) retryDelay = kDefaultRetryDelay;
  milliseconds pause = retryDelay * attempt;
  if (!lastError) return pause;
  try {
    std::rethrow_exception(lastError);
  } catch (const downloadHTTPError& e) {
    const milliseconds wait = std::chrono::duration_cast<milliseconds>(e.wait);
    if (wait > pause) pause = std::min(wait, kMaxRetryAfter);
  } catch (...) {
  }
  return pause;
}

namespace {

// Go's fmt %d: an optional sign and decimal digits, within int64.
bool scanInt(std::string_view& s, std::int64_t& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const std::size_t digits = i;
  unsigned long long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const unsigned d = static_cast<unsigned>(s[i] - '0');
    if (v > (static_cast<unsigned long long>(INT64_MAX) + 1 - d) / 10) return false;
    v = v * 10 + d;
    ++i;
  }
  if (i == digits) return false;
  if (!neg && v > static_cast<unsigned long long>(INT64_MAX)) return false;
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  s.remove_prefix(i);
  return true;
}

bool scanLiteral(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

}  // namespace

std::optional<contentRange> parseContentRange(std::string_view header) {
  contentRange r;
  std::string_view s = header;
  if (!scanLiteral(s, "bytes")) return std::nullopt;
  // As Go's scanner reads "bytes %d-%d/%d": the blank takes any run of blanks (none included) and
  // each number may follow blanks of its own.
  if (!scanInt(s, r.first) || !scanLiteral(s, "-") || !scanInt(s, r.last) || !scanLiteral(s, "/") ||
      !scanInt(s, r.complete)) {
    return std::nullopt;
  }
  return r;
}

std::chrono::seconds parseRetryAfter(std::string_view header) {
  std::string_view s = header;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::int64_t v = 0;
  std::string_view rest = s;
  if (!scanInt(rest, v) || !rest.empty()) return std::chrono::seconds(0);
  return std::chrono::seconds(v);
}

void verifySHA256(const fs::path& path, const std::string& expected) {
  crypto::SHA256Stream hash;
  const std::int64_t hashed = hashRange(path, hash, 0, -1);
  checkDigest(path, hexDigest(hash), hashed, expected);
}

std::int64_t downloadFileSize(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

void writeDownloadJSON(const fs::path& path, const nlohmann::ordered_json& value) { writeJsonFile(path, value, 0600); }

std::string sanitize(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\' || c == '/' || c == ':' || c == ' ') c = '_';
  }
  return out.empty() ? "package" : out;
}

bool isRetryableError(const std::exception& e) {
  if (isError(e, errDownloadStalled)) return true;
  if (isError(e, ErrHTTPTimeout) || isError(e, ErrDeadlineExceeded)) return true;
  if (auto http = dynamic_cast<const downloadHTTPError*>(&e)) {
    switch (http->status) {
      case 408:
      case 429:
      case 500:
      case 502:
      case 503:
      case 504:
        return true;
      default:
        return false;
    }
  }
  if (isError(e, errDownloadHTTP)) return false;
  if (isError(e, ErrUnexpectedEOF)) return true;
  static const char* const kTexts[] = {"unexpected eof",
                                       "connection reset",
                                       "forcibly closed by the remote host",
                                       "远程主机强迫关闭了一个现有的连接",
                                       "broken pipe",
                                       "i/o timeout",
                                       "use of closed network connection",
                                       "tls handshake timeout",
                                       "client.timeout exceeded"};
  const std::string text = lower(e.what());
  for (const char* t : kTexts) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

bool isRetryableError(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return isRetryableError(x);
  } catch (...) {
    return false;
  }
}

HttpClient newPackageDownloadClient() {
  CurlTransportOptions o;
  o.proxyFromEnvironment = true;
  o.connectTimeout = milliseconds(30000);
  o.keepAlive = milliseconds(30000);
  auto curl = std::make_shared<CurlTransport>(o);
  return HttpClient(std::make_shared<headerTimeoutTransport>(curl, milliseconds(60000)));
}

void resumableDownload::run(const Context& ctx, const HttpClient* client) const {
  std::optional<HttpClient> own;
  if (!client) {
    own = newPackageDownloadClient();
    client = &*own;
  }
  std::error_code ec;
  if (path.has_parent_path()) {
    makeFolders(path.parent_path(), ec);
    if (ec) throw Error("mkdir " + path.parent_path().string() + ": " + ec.message());
  }

  downloadCheckpoint cp;
  cp.identity = identity;
  cp.sha256 = lower(sha256);
  cp.size = size > 0 ? size : 0;

  const fs::path cpPath = downloadCheckpointPath(path);
  const bool cpExists = fileExists(cpPath);
  std::optional<downloadCheckpoint> stored = cpExists ? readCheckpoint(cpPath) : std::nullopt;
  const bool trusted = stored && stored->identity == cp.identity && stored->sha256 == cp.sha256 &&
                       (cp.size <= 0 || stored->size == cp.size);
  if (trusted) {
    const std::int64_t known = cp.size;
    cp = *stored;
    if (known > 0) cp.size = known;
  } else if (cpExists || cp.sha256.empty()) {
    // Bytes of another download (or of one nothing can verify) must not be continued. A part file
    // without any checkpoint is kept when a digest will judge it.
    removeFile(path);
  }
  if (cp.size > 0 && downloadFileSize(path) > cp.size) removeFile(path);
  writeDownloadJSON(cpPath, toJson(cp));

  partDigest digest;
  std::exception_ptr last;
  for (int n = 0; n < kAttempts; ++n) {
    throwIfDone(ctx);
    if (n > 0) {
      const milliseconds pause = downloadRetryPause(n, retryDelay, last);
      if (onRetry) {
        try {
          std::rethrow_exception(last);
        } catch (const std::exception& e) {
          onRetry(n, pause, e);
        }
      }
      if (!ctx.sleepFor(pause)) throwIfDone(ctx);
    }
    try {
      attempt(ctx, *client, cp, &digest);
    } catch (const std::exception& e) {
      throwIfDone(ctx);
      if (!isRetryableError(e)) throw;
      last = std::current_exception();
      continue;
    }
    throwIfDone(ctx);
    if (onVerify) onVerify();
    try {
      digest.verify(path, cp.sha256);
    } catch (const std::exception& e) {
      // Only wrong bytes are thrown away: a file that could not be read for the check (a
      // transient error) keeps its bytes and checkpoint for the next run.
      if (isError(e, errDownloadDigestMismatch)) {
        std::error_code ignored;
        fs::remove(path, ignored);
        fs::remove(cpPath, ignored);
      }
      throw;
    }
    return;
  }
  try {
    std::rethrow_exception(last);
  } catch (const std::exception& e) {
    throw wrapText(std::string("下载失败，已自动重试3次；已保留断点，可稍后继续：") + e.what(), e);
  }
}

void resumableDownload::attempt(const Context& ctx, const HttpClient& client, downloadCheckpoint& cp) const {
  attempt(ctx, client, cp, nullptr);
}

void resumableDownload::attempt(const Context& ctx, const HttpClient& client, downloadCheckpoint& cp,
                                partDigest* digest) const {
  const std::int64_t have = downloadFileSize(path);
  if (have > 0 && cp.size > 0 && cp.size == have && !sha256.empty()) {
    if (onProgress) onProgress(have, cp.size, 0);
    return;
  }

  auto [attemptCtx, cancel] = ctx.withCancel();
  stallTimer timer(stallTimeout.count() > 0 ? stallTimeout : kDefaultStall, cancel);
  // The attempt's outcome when its context ended: the stall, or the caller's own ending.
  auto throwCause = [&]() {
    if (timer.fired()) throw Error(errDownloadStalled);
    throwIfDone(ctx);
  };

  HttpRequest req;
  req.url = url;
  req.ctx = attemptCtx;
  req.followRedirects = true;
  req.headers.set("Accept-Encoding", "identity");
  if (have > 0) {
    req.headers.set("Range", "bytes=" + std::to_string(have) + "-");
    if (!cp.etag.empty() && cp.etag.rfind("W/", 0) != 0) {
      req.headers.set("If-Range", cp.etag);
    } else if (!cp.lastModified.empty()) {
      req.headers.set("If-Range", cp.lastModified);
    }
  }

  HttpResponse resp;
  try {
    resp = client.send(std::move(req));
  } catch (const std::exception& e) {
    timer.stop();
    throwCause();
    throw wrapText(std::string("下载连接失败: ") + e.what(), e);
  }
  timer.rearm();

  if (resp.status == 416 && have > 0) {
    timer.stop();
    removeFile(path);
    cp.etag.clear();
    cp.lastModified.clear();
    throw Error(ErrUnexpectedEOF);
  }
  if (resp.status != 200 && resp.status != 206) {
    timer.stop();
    throw downloadHTTPError(resp.status, parseRetryAfter(resp.headers.get("Retry-After")));
  }
  const std::string contentType = lower(resp.headers.get("Content-Type"));
  if (contentType.find("json") != std::string::npos || contentType.rfind("text/", 0) == 0) {
    timer.stop();
    throw Error("下载内容异常：服务器返回 " + contentType + " 而不是资源包");
  }

  std::int64_t total = 0;
  std::int64_t start = 0;
  if (resp.status == 206) {
    const auto range = parseContentRange(resp.headers.get("Content-Range"));
    if (!range || range->first != have || range->last < range->first || range->last >= range->complete ||
        (cp.size > 0 && range->complete != cp.size)) {
      timer.stop();
      throw Error("断点响应范围不匹配，已停止下载以防止文件损坏");
    }
    total = range->complete;
    start = have;
  } else {
    const std::int64_t length = resp.contentLength();
    if (length >= 0) {
      if (cp.size <= 0) {
        cp.size = length;
      } else if (cp.size != length) {
        timer.stop();
        throw Error("下载大小与资源元数据不符：期望" + std::to_string(cp.size) + "，服务器返回" +
                    std::to_string(length));
      }
    }
    total = cp.size;
    start = 0;
  }

  cp.etag = resp.headers.get("ETag");
  cp.lastModified = resp.headers.get("Last-Modified");
  cp.size = total;
  try {
    writeDownloadJSON(downloadCheckpointPath(path), toJson(cp));
  } catch (...) {
    timer.stop();
    throw;
  }

  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (start == 0 ? O_TRUNC : O_APPEND);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    const int err = errno;
    timer.stop();
    throw pathError("open", path, err);
  }
  // The hash follows the bytes written: a resumed file's kept prefix is read once, here.
  if (digest) {
    try {
      if (start == 0) {
        digest->restart();
      } else {
        digest->catchUp(path, start);
      }
    } catch (...) {
      ::close(fd);
      timer.stop();
      throw;
    }
  }
  if (onProgress) onProgress(start, total, 0);

  // The count of bytes the part file holds, so a resumed attempt reports from its offset and is
  // complete when it reaches the total.
  std::int64_t count = start;
  std::exception_ptr copyError;
  std::string buf(kCopyBuffer, '\0');
  auto lastReport = Clock::now();
  std::int64_t sinceReport = 0;
  while (true) {
    std::size_t n = 0;
    try {
      n = resp.body.read(buf.data(), buf.size());
    } catch (...) {
      copyError = std::current_exception();
      break;
    }
    if (n == 0) break;
    timer.rearm();
    std::size_t done = 0;
    int writeErr = 0;
    while (done < n) {
      ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        writeErr = errno;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (digest) digest->update(buf.data(), done);
    count += static_cast<std::int64_t>(done);
    sinceReport += static_cast<std::int64_t>(done);
    if (writeErr) {
      copyError = std::make_exception_ptr(pathError("write", path, writeErr));
      break;
    }
    if (total > 0 && count > total) {
      copyError = std::make_exception_ptr(Error("下载内容超过预期大小"));
      break;
    }
    const auto now = Clock::now();
    if (now - lastReport >= kProgressEvery) {
      const double secs = std::chrono::duration<double>(now - lastReport).count();
      const auto speed = static_cast<std::int64_t>(static_cast<double>(sinceReport) / secs);
      if (onProgress) onProgress(count, total, speed);
      lastReport = now;
      sinceReport = 0;
    }
  }
  timer.stop();
  resp.body.close();
  const int closeErr = ::close(fd) != 0 ? errno : 0;
  if (onProgress) onProgress(count, total, 0);

  if (attemptCtx.done()) throwCause();
  if (copyError) std::rethrow_exception(copyError);
  if (closeErr) throw pathError("close", path, closeErr);
  if (total <= 0 || count >= total) return;
  throw Error(ErrUnexpectedEOF);
}

}  // namespace tarvio
