// The pure rules of the resumable download: the pause between attempts, which failures are worth
// repeating, the reply's Content-Range, file names made safe, the digest check and the atomic
// record writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "resources/resumable_download.h"
#include "support/test_support.h"
#include "util/hex.h"
#include "util/json_io.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string sha256Hex(const std::string& data) {
  // The digest arrives as raw bytes in a string. Passing pointer and size keeps a zero byte in the
  // middle from cutting it short.
  const std::string d = crypto::sha256(data);
  return hexEncode(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

TEST(DownloadRules, PauseGrowsWithTheAttemptAndFollowsALongerRetryAfterUpToAMinute) {
  struct Case {
    int attempt;
    std::chrono::milliseconds delay;
    int retryAfter;  // -1: no HTTP failure
    std::chrono::milliseconds want;
  };
  // With no delay set, the step is 5 seconds per attempt, so attempt 3 waits 15. With a delay of
  // 30 ms, attempt 2 waits 60 ms. Retry-After replaces the pause only when it is longer: 20
  // seconds beats 5, 12 loses to 15, and 300 is cut to 60.
  const Case cases[] = {
      {1, 0ms, -1, 5000ms}, {2, 0ms, -1, 10000ms}, {3, 0ms, -1, 15000ms}, {1, 0ms, 20, 20000ms}, {1, 0ms, 300, 60000ms},
      {1, 0ms, 2, 5000ms},  {3, 0ms, 12, 15000ms}, {2, 30ms, -1, 60ms},   {1, 30ms, 0, 30ms},
  };
  for (const Case& c : cases) {
    std::exception_ptr last;
    // For -1 the pointer stays null. That differs from a retryAfter of 0, where there is an HTTP
    // failure that asks for no particular wait.
    if (c.retryAfter >= 0) last = std::make_exception_ptr(downloadHTTPError(503, std::chrono::seconds(c.retryAfter)));
    EXPECT_EQ(downloadRetryPause(c.attempt, c.delay, last), c.want) << c.attempt << " " << c.retryAfter;
  }
}

TEST(DownloadRules, RetryAfterIsReadAsWholeSeconds) {
  EXPECT_EQ(parseRetryAfter("20"), 20s);
  EXPECT_EQ(parseRetryAfter(" 7 "), 7s);
  EXPECT_EQ(parseRetryAfter(""), 0s);
  EXPECT_EQ(parseRetryAfter("soon"), 0s);
  // A fraction is refused as a whole and not cut down to 1. The date form that HTTP also permits
  // gives 0 as well, and a 0 leaves the normal growing pause in force.
  EXPECT_EQ(parseRetryAfter("1.5"), 0s);
  EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), 0s);
}

TEST(DownloadRules, OnlyTransientFailuresAreRepeated) {
  struct Case {
    std::exception_ptr error;
    bool retryable;
    const char* what;
  };
  Error timeout("Get \"http://x\": Operation timed out", ErrHTTPTimeout);
  // Failures are recognised by a known error value, even inside a wrapping message, by HTTP
  // status, or by nothing more than the system's text, in English or Chinese. Statuses 503, 429
  // and 408 may pass with time, while 404 and 403 will not improve by asking again. A range
  // mismatch must end the download because going on could damage the file. A null pointer means no
  // error and is not retryable.
  const Case cases[] = {
      {std::make_exception_ptr(Error(errDownloadStalled)), true, "stall"},
      {std::make_exception_ptr(wrap("下载连接失败", Error(errDownloadStalled))), true, "wrapped stall"},
      {std::make_exception_ptr(timeout), true, "client time-out"},
      {std::make_exception_ptr(Error(ErrUnexpectedEOF)), true, "unexpected EOF"},
      {std::make_exception_ptr(Error("read tcp: Connection reset by peer")), true, "reset"},
      {std::make_exception_ptr(Error("write: broken pipe")), true, "broken pipe"},
      {std::make_exception_ptr(Error("远程主机强迫关闭了一个现有的连接。")), true, "Windows reset"},
      {std::make_exception_ptr(Error("net/http: TLS handshake timeout")), true, "TLS"},
      {std::make_exception_ptr(downloadHTTPError(503, 0s)), true, "503"},
      {std::make_exception_ptr(downloadHTTPError(429, 0s)), true, "429"},
      {std::make_exception_ptr(downloadHTTPError(408, 0s)), true, "408"},
      {std::make_exception_ptr(downloadHTTPError(404, 0s)), false, "404"},
      {std::make_exception_ptr(downloadHTTPError(403, 0s)), false, "403"},
      {std::make_exception_ptr(Error("断点响应范围不匹配，已停止下载以防止文件损坏")), false, "range"},
      {std::make_exception_ptr(Error("connection refused", ErrConnectionRefused)), false, "refused"},
      {nullptr, false, "no error"},
  };
  for (const Case& c : cases) EXPECT_EQ(isRetryableError(c.error), c.retryable) << c.what;
}

TEST(DownloadRules, ContentRangeNeedsThreeNumbers) {
  struct Case {
    const char* header;
    bool ok;
    std::int64_t first, last, complete;
  };
  // A star or a missing number refuses the header, and so does a number too large for 64 bits.
  // Text after the third number is ignored. A result only means that the form was right: -5 is
  // passed on as first, so the caller still has to judge the range.
  const Case cases[] = {
      {"bytes 100-199/200", true, 100, 199, 200},
      {"bytes 0-0/1", true, 0, 0, 1},
      {"bytes  5-9/10", true, 5, 9, 10},
      {"bytes 5-9/10 trailing", true, 5, 9, 10},
      {"bytes 5-9/*", false, 0, 0, 0},
      {"bytes */10", false, 0, 0, 0},
      {"bytes 5-/10", false, 0, 0, 0},
      {"items 5-9/10", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
      {"bytes -5-9/10", true, -5, 9, 10},
  };
  for (const Case& c : cases) {
    auto r = parseContentRange(c.header);
    ASSERT_EQ(r.has_value(), c.ok) << c.header;
    // A refused header has no numbers to compare, and reading through an empty optional would be
    // undefined.
    if (!r) continue;
    EXPECT_EQ(r->first, c.first) << c.header;
    EXPECT_EQ(r->last, c.last) << c.header;
    EXPECT_EQ(r->complete, c.complete) << c.header;
  }
}

TEST(DownloadRules, SanitizeReplacesSeparatorsAndBlanks) {
  EXPECT_EQ(sanitize("a b/c\\d:e"), "a_b_c_d_e");
  EXPECT_EQ(sanitize(""), "package");
  // Dots are kept because version numbers such as 1.2.20 need them. With the separators replaced,
  // the dots are only part of one file name and no longer lead to a parent folder.
  EXPECT_EQ(sanitize("../../etc"), ".._.._etc");
  EXPECT_EQ(sanitize("1.2.20"), "1.2.20");
  EXPECT_EQ(sanitize("setup-1.2.exe"), "setup-1.2.exe");
}

TEST(DownloadRules, DigestComparisonIgnoresCaseAndNamesBothSidesOnMismatch) {
  TempDir dir;
  const fs::path f = dir / "pkg.part";
  writeFile(f, "hello package");
  const std::string digest = sha256Hex("hello package");
  std::string upper = digest;
  // std::toupper is undefined for negative values, and a plain char may be negative, hence the
  // cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NO_THROW(verifySHA256(f, digest));
  EXPECT_NO_THROW(verifySHA256(f, upper));

  try {
    verifySHA256(f, std::string(64, 'A'));
    FAIL() << "a wrong digest matched";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // The digest was passed as capital A but the message shows small letters, so the expected
    // value is lowercased before it is compared and printed.
    EXPECT_NE(text.find("SHA-256 不匹配:\n  期望: " + std::string(64, 'a')), std::string::npos) << text;
    EXPECT_NE(text.find("实际: " + digest), std::string::npos) << text;
    // "hello package" has 13 bytes. The size from the file system and the number of bytes hashed
    // are printed separately, so a file that changed while being read would show two different
    // figures.
    EXPECT_NE(text.find("字节: stat=13 hashed=13"), std::string::npos) << text;
  }
  EXPECT_THROW(verifySHA256(f, ""), Error) << "no digest must never pass";
  EXPECT_THROW(verifySHA256(dir / "missing", digest), Error);
}

TEST(DownloadRules, FileSizeOfMissingFilesAndFoldersIsZero) {
  TempDir dir;
  writeFile(dir / "f", "12345");
  EXPECT_EQ(downloadFileSize(dir / "f"), 5);
  // A missing file gives 0 and no exception, so a caller cannot tell it from an empty file by this
  // value.
  EXPECT_EQ(downloadFileSize(dir / "missing"), 0);
  EXPECT_EQ(downloadFileSize(dir.path()), 0);
}

TEST(DownloadRules, CheckpointRecordKeepsValidatorsOnlyWhenSet) {
  downloadCheckpoint c{"app:1.2:7", "abc", 42, "", ""};
  // Validators that are not set leave no key behind, and the others are written in a fixed order
  // without spaces.
  EXPECT_EQ(jsonio::encode(toJson(c)), R"({"identity":"app:1.2:7","sha256":"abc","size":42})");
  c.etag = "\"e1\"";
  c.lastModified = "Mon, 01 Jan 2024 00:00:00 GMT";
  downloadCheckpoint back;
  fromJson(toJson(c), back);
  EXPECT_EQ(back.etag, c.etag);
  EXPECT_EQ(back.lastModified, c.lastModified);
  EXPECT_EQ(back.size, 42);
  downloadCheckpoint bad;
  // A size stored as text is refused and not converted, so a record with wrong types raises an
  // error where it is read.
  EXPECT_THROW(fromJson(nlohmann::ordered_json::parse(R"({"size":"42"})"), bad), Error);
}

TEST(DownloadRules, RecordWriterIsOwnerOnlyAndReadersSeeOldOrNew) {
  TempDir dir;
  const fs::path target = dir / "pkg.download";
  writeDownloadJSON(target, nlohmann::ordered_json{{"n", 0}});
  EXPECT_EQ(readFile(target), "{\n  \"n\": 0\n}");

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // The reader parses the file over and over while the loop below replaces it, so it would catch a
  // moment in which the target is empty or half written.
  std::thread reader([&] {
    while (!stop) {
      try {
        auto j = nlohmann::json::parse(readFile(target));
        if (!j.contains("n")) torn++;
      } catch (...) {
        // A failed read or parse counts as torn. The catch is also needed because an exception
        // leaving a thread's function would end the whole program.
        torn++;
      }
    }
  });
  for (int i = 1; i <= 100; ++i) {
    // The padding grows by 37 characters a round, up to 3700, so successive versions differ in
    // length and a partly written one would be broken JSON.
    nlohmann::ordered_json v{{"n", i}, {"pad", std::string(static_cast<std::size_t>(i) * 37, 'x')}};
    writeDownloadJSON(target, v);
  }
  stop = true;
  // The thread uses target, stop and torn by reference, so it must have ended before the result is
  // judged and before any of them go out of scope.
  reader.join();
  EXPECT_EQ(torn, 0);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "pkg.download") << "a temporary file was left behind";
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that cannot take the temporary file fails before anything is replaced.
  EXPECT_THROW(writeDownloadJSON(dir / "missing" / "x.json", nlohmann::ordered_json{{"n", 1}}), Error);
}

}  // namespace
