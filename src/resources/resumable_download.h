#pragma once
// The one resumable, verified download of packages and releases: a part file with a checkpoint
// beside it, so an interrupted download continues where it stopped (also after a restart), stall
// detection, retries of transient failures with growing pauses, progress, and the final SHA-256
// check. The caller renames and unpacks the result.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/http_client.h"
#include "util/context.h"
#include "util/errors.h"

namespace tarvio {

// The cause with which an attempt is cancelled when no data arrived for the stall time.
inline const Sentinel errDownloadStalled{"下载连续60秒未收到数据，将尝试断点重连"};
// Carried by the error of a finished file whose SHA-256 is not the expected one (as opposed to a
// file that could not be read for the check).
inline const Sentinel errDownloadDigestMismatch{"SHA-256 mismatch"};
// Carried by every downloadHTTPError, so the kind survives wrapping (the status does not).
inline const Sentinel errDownloadHTTP{"download HTTP error"};

// A reply whose status is neither 200 nor 206: "下载失败 HTTP %d".
class downloadHTTPError : public Error {
 public:
  downloadHTTPError(int status, std::chrono::seconds wait);
  int status = 0;
  // Retry-After as whole seconds; zero when missing, not a number, or a date.
  std::chrono::seconds wait{0};
};

// <part>.resume.json: what the part file holds bytes of, and the validators of the last reply.
struct downloadCheckpoint {
  std::string identity;
  std::string sha256;  // lower case
  std::int64_t size = 0;
  std::string etag;          // left out when empty
  std::string lastModified;  // left out when empty
};
nlohmann::ordered_json toJson(const downloadCheckpoint& c);
void fromJson(const nlohmann::ordered_json& j, downloadCheckpoint& c);

// The SHA-256 of a part file's first bytes, carried from attempt to attempt of one run so the
// finished file is not read again for its check.
class partDigest;

using DownloadProgressFunc = std::function<void(std::int64_t downloaded, std::int64_t total, std::int64_t speedBps)>;
using DownloadRetryFunc =
    std::function<void(int attempt, std::chrono::milliseconds pause, const std::exception& lastError)>;

// One download, built by the caller. Two downloads to the same path must never run at once.
struct resumableDownload {
  std::string url;
  std::filesystem::path path;  // as a rule <name>.part; its folder is created when missing
  // Names what is downloaded (component:version:build); a checkpoint of another identity is not trusted.
  std::string identity;
  std::string sha256;                         // hexadecimal, any case
  std::int64_t size = 0;                      // 0 or less: unknown
  std::chrono::milliseconds stallTimeout{0};  // 0 or less: 60 s
  std::chrono::milliseconds retryDelay{0};    // 0 or less: 5 s
  DownloadProgressFunc onProgress;
  DownloadRetryFunc onRetry;
  std::function<void()> onVerify;

  // Blocks until the file is complete and verified (the part and its checkpoint stay for the
  // caller), the context ends (its error), a permanent failure, or four failed attempts
  // ("下载失败，已自动重试3次；已保留断点，可稍后继续：<last error>"). No client: the package client.
  void run(const Context& ctx, const HttpClient* client = nullptr) const;
  // One HTTP exchange into the part file; cp is updated with the reply's validators and total.
  void attempt(const Context& ctx, const HttpClient& client, downloadCheckpoint& cp) const;
  // The same, hashing what it writes into digest (which it first brings up to the bytes it keeps).
  void attempt(const Context& ctx, const HttpClient& client, downloadCheckpoint& cp, partDigest* digest) const;
};

// The checkpoint file of a part file: <path>.resume.json.
std::filesystem::path downloadCheckpointPath(const std::filesystem::path& part);

// The pause before attempt n (1..3): retryDelay × n, or a longer Retry-After of the last failure
// (at most 60 s).
std::chrono::milliseconds downloadRetryPause(int attempt, std::chrono::milliseconds retryDelay,
                                             const std::exception_ptr& lastError);

// Content-Range of a 206 reply, "bytes <first>-<last>/<complete>"; nullopt unless three numbers
// are read. Text after the third number is ignored.
struct contentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t complete = 0;
};
std::optional<contentRange> parseContentRange(std::string_view header);

// Retry-After as whole seconds (0 when missing, not a number, or a date).
std::chrono::seconds parseRetryAfter(std::string_view header);

// Hashes the file as a stream and compares with expected (any case). An empty expected never
// matches. The mismatch (errDownloadDigestMismatch) names both digests, the path and both byte
// counts; a file that cannot be read gives its read error.
void verifySHA256(const std::filesystem::path& path, const std::string& expected);
// Size in bytes; 0 when missing, unreadable or a folder.
std::int64_t downloadFileSize(const std::filesystem::path& path);
// Writes the value as two-space indented JSON through the writer (writeJsonFile): a new record is
// owner-only (0600 less the umask), and a temporary a kill leaves behind carries the writer's mark,
// so its sweep takes it.
void writeDownloadJSON(const std::filesystem::path& path, const nlohmann::ordered_json& value);
// Backslash, slash, colon and space become "_"; an empty result is "package".
std::string sanitize(std::string_view name);
// Whether a failed attempt is worth repeating.
bool isRetryableError(const std::exception_ptr& e);
bool isRetryableError(const std::exception& e);

// The client of package downloads: no overall time-out, proxies from the environment, 30 s to
// connect (TLS included), 30 s keep-alive, 60 s for the reply's header, no transparent decompression.
HttpClient newPackageDownloadClient();

}  // namespace tarvio
