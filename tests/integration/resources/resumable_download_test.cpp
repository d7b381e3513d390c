// The resumable download against the backend stand-in's package server on loopback: what it asks
// for when it resumes, how each kind of reply and failure is handled, and a download killed with
// SIGKILL that a new run finishes from the bytes already on disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/process.h"
#include "resources/resumable_download.h"
#include "support/backend_standin_suite.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/hex.h"
#include "util/json_io.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The digest comes back as raw bytes held in a string, so it is turned into hex before use: 32
// bytes become 64 characters. That is the form the download's `sha256` and the checkpoint hold.
std::string hexSHA(const std::string& data) {
  const std::string d = crypto::sha256(data);
  return hexEncode(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

// A linear congruential generator fills the string, so the same length and seed give the same
// bytes in every run. The data has no simple repetition, so a resume that joins at a wrong offset
// shows up as a content mismatch. The arithmetic is unsigned and may wrap freely.
std::string content(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The strong tag the stand-in gives a file.
std::string standinTag(const std::string& data) { return "\"" + hexSHA(data).substr(0, 16) + "\""; }

// One stand-in for the whole suite; every test registers packages of its own names.
class Downloads : public BackendStandinSuite {
 protected:
  // Built from the running test's name, so tests sharing the one server neither replace each
  // other's packages nor count each other's requests.
  std::string name() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->name()) + ".bin";
  }
  // Writes the bytes to a fresh source file and registers it under the test's name or `as`;
  // `extra` carries faults, validators or a throttle. Registering a name again replaces what the
  // server sends but keeps its request log, which the changed-file and kill tests count on. The
  // parsed reply includes the file's `sha256`.
  json registerPackage(const std::string& data, json extra = json::object(), const std::string& as = "") {
    const fs::path file = dir / ("src-" + std::to_string(++sources_));
    writeFile(file, data);
    extra["name"] = as.empty() ? name() : as;
    extra["path"] = file.string();
    HttpTextResponse r = HttpClient().postJSON(server_->baseURL() + "/_standin/package", extra.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  std::vector<json> packageRequests() const { return server_->requestsTo("/packages/" + name()); }

  // Size and digest come from the caller's bytes, not from the server, so a test can make the two
  // disagree. The callbacks capture the fixture, so the returned object must not outlive the test.
  resumableDownload download(const std::string& data) {
    resumableDownload d;
    d.url = server_->baseURL() + "/packages/" + name();
    d.path = dir / "cache" / (name() + ".part");
    d.identity = "app:1.3.0:72";
    d.sha256 = hexSHA(data);
    d.size = static_cast<std::int64_t>(data.size());
    // Long enough that a loaded machine never reads as a stalled server; the stall case stalls longer.
    d.stallTimeout = 2s;
    // The base of the growing pause between attempts: with 20 ms the retries wait 20, 40 and 60
    // ms.
    d.retryDelay = 20ms;
    d.onProgress = [this](std::int64_t got, std::int64_t total, std::int64_t) { progress.emplace_back(got, total); };
    // Each retry is packed into one string of attempt, pause in milliseconds and message, for
    // example "1:20:下载失败 HTTP 503", so a whole retry history can be compared at once.
    d.onRetry = [this](int attempt, std::chrono::milliseconds pause, const std::exception& e) {
      retries.push_back(std::to_string(attempt) + ":" + std::to_string(pause.count()) + ":" + e.what());
    };
    return d;
  }
  // A part file with the first `have` bytes and a checkpoint as an earlier run would leave them.
  void leavePart(const resumableDownload& d, const std::string& data, std::size_t have, const std::string& etag,
                 const std::string& lastModified = "") {
    // The cache directory may not exist yet, because a test can call this before any download has
    // run.
    fs::create_directories(d.path.parent_path());
    writeFile(d.path, data.substr(0, have));
    // Identity is taken from `d`, but digest and size are computed from `data`. A caller passing
    // bytes other than the release's gets a checkpoint that disagrees with `d` and has to write
    // its own.
    downloadCheckpoint cp{d.identity, hexSHA(data), static_cast<std::int64_t>(data.size()), etag, lastModified};
    writeDownloadJSON(downloadCheckpointPath(d.path), toJson(cp));
  }

  TempDir dir;
  int sources_ = 0;
  // Pairs of bytes present and total, added to by each download of the test. A test that loops
  // over cases clears it first, or `front()` would still show an earlier case.
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::vector<std::string> retries;
};

TEST_F(Downloads, AFreshDownloadIsVerifiedAndRemembersTheStrongValidator) {
  const std::string data = content(300000);
  json reg = registerPackage(data);
  resumableDownload d = download(data);
  bool verified = false;
  // This replaces no fixture callback, so the flag proves only that the verify step was announced.
  d.onVerify = [&] { verified = true; };
  d.run(Context());
  EXPECT_TRUE(verified);
  EXPECT_EQ(readFile(d.path), data);
  ASSERT_FALSE(progress.empty());
  // The first report comes with nothing received and the total already known.
  EXPECT_EQ(progress.front(), (std::pair<std::int64_t, std::int64_t>{0, 300000}));
  EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{300000, 300000}));
  const json cp = json::parse(readFile(downloadCheckpointPath(d.path)));
  EXPECT_EQ(cp["etag"], "\"" + reg["sha256"].get<std::string>().substr(0, 16) + "\"");
  EXPECT_TRUE(cp.contains("lastModified"));
  const auto reqs = packageRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // A compressed body would make byte offsets and the expected size refer to something other than
  // the file, so no encoding is accepted.
  EXPECT_EQ(reqs[0]["headers"]["Accept-Encoding"], "identity");
  EXPECT_FALSE(reqs[0]["headers"].contains("Range"));
}

// Each case leaves 70000 of 200000 bytes on disk with the validators the server really gave, then
// looks at the one resumed request. HTTP allows only a strong tag in If-Range, so a weak one must
// give way to the date, and without a date no If-Range is sent.
TEST_F(Downloads, AResumedDownloadAsksForTheRestWithTheRightValidator) {
  struct Case {
    const char* etagMode;
    bool lastModified;
    const char* storedEtag;  // "strong": the server's own tag
    bool withStoredDate;
    const char* wantIfRange;  // "etag", "date" or "" (none sent)
  };
  const Case cases[] = {
      {"strong", true, "strong", true, "etag"},
      {"weak", true, "weak", true, "date"},
      {"weak", false, "weak", false, ""},
      {"none", true, "", true, "date"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A seed per case gives each package its own bytes, and so its own digest and tag.
    const std::string data = content(200000, 10 + i);
    const std::string pkg = name() + std::to_string(i++);
    json reg = registerPackage(data, {{"etag", c.etagMode}, {"lastModified", c.lastModified}}, pkg);
    // Ask once without a range to learn the server's validators.
    HttpRequest head;
    head.url = server_->baseURL() + "/packages/" + pkg;
    HttpResponse first = HttpClient().send(head);
    const std::string etag = first.headers.get("ETag");
    const std::string date = first.headers.get("Last-Modified");
    // Only the headers are needed, so the body is closed without being read.
    first.body.close();

    resumableDownload d = download(data);
    // `download` filled in the URL and path for the test's own name; each case has its own
    // package, so both are replaced.
    d.url = head.url;
    d.path = dir / "cache" / (pkg + ".part");
    // `storedEtag` is never stored literally. An empty value stores no tag, and another value
    // stores whatever tag the first request returned.
    leavePart(d, data, 70000, std::string(c.storedEtag).empty() ? "" : etag, c.withStoredDate ? date : "");
    progress.clear();
    d.run(Context());
    EXPECT_EQ(readFile(d.path), data) << pkg;
    const auto reqs = server_->requestsTo("/packages/" + pkg);
    // One request was the test's own look at the validators, so the resumed one is at index 1.
    ASSERT_EQ(reqs.size(), 2u) << pkg;
    const json& h = reqs[1]["headers"];
    // The part holds bytes 0 to 69999, so the next one wanted is at index 70000, with an open end.
    EXPECT_EQ(h["Range"], "bytes=70000-") << pkg;
    const std::string want = c.wantIfRange;
    if (want == "etag") {
      EXPECT_EQ(h["If-Range"], etag) << pkg;
    } else if (want == "date") {
      EXPECT_EQ(h["If-Range"], date) << pkg;
    } else {
      EXPECT_FALSE(h.contains("If-Range")) << pkg;
    }
    EXPECT_EQ(reqs[1]["status"], 206);
    // The count of a resumed attempt starts at its offset.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().first, 70000) << pkg;
    for (const auto& p : progress) EXPECT_GE(p.first, 70000) << pkg;
  }
}

// One table drives successes and refusals alike. A fault entry is used up by one request, so a
// case with one retryable fault succeeds on its second request, while a final error must stop
// after the first.
TEST_F(Downloads, RepliesThatRestartOrRefuse) {
  struct Case {
    // More than a label: the checks at the end of the loop look for "refused before" and "resumes"
    // in this text, so rewording a row can switch its extra checks on or off.
    const char* what;
    json reg;
    std::size_t have;   // bytes left by an earlier run
    const char* error;  // nullptr: succeeds
    std::size_t requests;
    std::int64_t firstProgress;  // -1: not checked
  };
  const Case cases[] = {
      {"a server ignoring the range restarts at byte 0", {{"ignoreRange", true}}, 50000, nullptr, 1, 0},
      {"416 deletes the part and the next attempt takes everything",
       {{"faults", json::array({{{"kind", "range416"}}})}},
       50000,
       nullptr,
       2,
       -1},
      {"404 is final",
       {{"faults", json::array({{{"kind", "status"}, {"status", 404}}})}},
       0,
       "下载失败 HTTP 404",
       1,
       -1},
      {"403 is final",
       {{"faults", json::array({{{"kind", "status"}, {"status", 403}}})}},
       0,
       "下载失败 HTTP 403",
       1,
       -1},
      {"an HTML page is refused before a byte is written",
       {{"faults", json::array({{{"kind", "html"}}})}},
       0,
       "下载内容异常：服务器返回 text/html; charset=utf-8 而不是资源包",
       1,
       -1},
      {"a JSON page too",
       {{"faults", json::array({{{"kind", "json"}}})}},
       0,
       "下载内容异常：服务器返回 application/json 而不是资源包",
       1,
       -1},
      {"a range that does not start at the part's end",
       {{"faults", json::array({{{"kind", "badRange"}}})}},
       50000,
       "断点响应范围不匹配，已停止下载以防止文件损坏",
       1,
       -1},
      {"a length other than the release's",
       {{"faults", json::array({{{"kind", "declaredLength"}, {"length", 1234}}})}},
       0,
       "下载大小与资源元数据不符：期望120000，服务器返回1234",
       1,
       -1},
      {"a cut connection resumes from what arrived",
       {{"faults", json::array({{{"kind", "cut"}, {"after", 30000}}})}},
       0,
       nullptr,
       2,
       -1},
      {"a stall resumes from what arrived",
       {{"faults", json::array({{{"kind", "stall"}, {"after", 40000}, {"seconds", 5}}})}},
       0,
       nullptr,
       2,
       -1},
      {"503 then success", {{"faults", json::array({{{"kind", "status"}, {"status", 503}}})}}, 0, nullptr, 2, -1},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string data = content(120000, 100 + i);
    const std::string pkg = name() + std::to_string(i++);
    registerPackage(data, c.reg, pkg);
    resumableDownload d = download(data);
    d.url = server_->baseURL() + "/packages/" + pkg;
    d.path = dir / "cache" / (pkg + ".part");
    // With `have` at 0 the case starts with no part and no checkpoint. Otherwise the tag is
    // computed locally, so no extra request disturbs the count.
    if (c.have) leavePart(d, data, c.have, standinTag(data));
    progress.clear();
    retries.clear();
    const std::string got = errorOf([&] { d.run(Context()); });
    // `errorOf` yields an empty string when nothing was thrown, which is why a null `error` is
    // compared as "".
    EXPECT_EQ(got, c.error ? c.error : "") << c.what;
    auto reqs = server_->requestsTo("/packages/" + pkg);
    EXPECT_EQ(reqs.size(), c.requests) << c.what;
    if (!c.error) {
      EXPECT_EQ(readFile(d.path), data) << c.what;
    }
    if (c.firstProgress >= 0 && !progress.empty()) {
      EXPECT_EQ(progress.front().first, c.firstProgress) << c.what;
    }
    if (std::string(c.what).find("refused before") != std::string::npos) {
      EXPECT_EQ(downloadFileSize(d.path), 0) << c.what;
    }
    if (std::string(c.what).find("resumes") != std::string::npos) {
      // An assertion that stops the test, because the next line reads the second request.
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_TRUE(reqs[1]["headers"].contains("Range")) << c.what;
      ASSERT_EQ(retries.size(), 1u);
    }
  }
}

// Both contents have the same length, so size cannot reveal the change; only the tag sent in
// If-Range can. The server then answers 200 with the whole file instead of 206, and the 40000 old
// bytes must be dropped rather than extended.
TEST_F(Downloads, AFileChangedOnTheServerIsDownloadedWhole) {
  const std::string before = content(100000, 1);
  const std::string after = content(100000, 2);
  registerPackage(before);
  HttpRequest head;
  head.url = server_->baseURL() + "/packages/" + name();
  HttpResponse r = HttpClient().send(head);
  const std::string oldTag = r.headers.get("ETag");
  r.body.close();
  // Same name, new bytes: from here the server's tag no longer matches `oldTag`.
  registerPackage(after);

  resumableDownload d = download(after);
  leavePart(d, before, 40000, oldTag);
  // The checkpoint belongs to this release; only the bytes on the server changed.
  downloadCheckpoint cp{d.identity, d.sha256, d.size, oldTag, ""};
  // Overwrites the checkpoint from `leavePart`, which carries the digest of the old content.
  writeDownloadJSON(downloadCheckpointPath(d.path), toJson(cp));
  d.run(Context());
  EXPECT_EQ(readFile(d.path), after);
  const auto reqs = packageRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["headers"]["If-Range"], oldTag);
  EXPECT_EQ(reqs[1]["status"], 200);
  // Counting starts at 0 although 40000 bytes were on disk, because the reply began the file
  // again.
  EXPECT_EQ(progress.front().first, 0);
}

// Five faults are queued but one attempt and three retries use only four, so the run ends by its
// own limit and not because the server ran out of failures.
TEST_F(Downloads, AServerThatKeepsFailingGetsFourAttempts) {
  const std::string data = content(5000);
  json fault = {{"kind", "status"}, {"status", 503}};
  registerPackage(data, {{"faults", json::array({fault, fault, fault, fault, fault})}});
  resumableDownload d = download(data);
  const std::string got = errorOf([&] { d.run(Context()); });
  EXPECT_EQ(got, "下载失败，已自动重试3次；已保留断点，可稍后继续：下载失败 HTTP 503");
  EXPECT_EQ(packageRequests().size(), 4u);
  // The pause grows by the base delay each time: 1 x 20, 2 x 20 and 3 x 20 ms.
  EXPECT_EQ(retries,
            (std::vector<std::string>{"1:20:下载失败 HTTP 503", "2:40:下载失败 HTTP 503", "3:60:下载失败 HTTP 503"}));
  EXPECT_TRUE(fs::exists(downloadCheckpointPath(d.path))) << "the checkpoint stays for a later run";
}

TEST_F(Downloads, ACancelDuringThePauseEndsAtOnce) {
  const std::string data = content(5000);
  // The server's Retry-After of 60 seconds takes the place of the 20 ms base delay.
  registerPackage(data, {{"faults", json::array({{{"kind", "status"}, {"status", 503}, {"retryAfter", "60"}}})}});
  resumableDownload d = download(data);
  auto [ctx, cancel] = Context().withCancel();
  // Called with the chosen pause before the waiting starts, so cancelling here means the wait has
  // to notice it.
  d.onRetry = [&](int, std::chrono::milliseconds pause, const std::exception&) {
    EXPECT_EQ(pause, 60000ms);
    cancel();
  };
  // Run on another thread so the wait for it can be bounded. If the assertion below fails, the
  // future's destructor still blocks until the run returns.
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return errorOf([&] { d.run(ctx); }); });
  // The run must end before the 60 s pause it was asked for could have passed, however slow the machine.
  ASSERT_EQ(run.wait_for(std::min<std::chrono::milliseconds>(test::scaled(30s), 50s)), std::future_status::ready);
  EXPECT_EQ(run.get(), "context canceled");
  EXPECT_EQ(packageRequests().size(), 1u);
}

// The bytes arrive complete and only the expected digest is wrong. The message must show 8000
// bytes both on disk and hashed, which sets this apart from a short file. Part and checkpoint both
// go, so a later run cannot resume from rejected bytes.
TEST_F(Downloads, ADigestMismatchDeletesBothFiles) {
  const std::string data = content(8000);
  registerPackage(data);
  resumableDownload d = download(data);
  d.sha256 = hexSHA("something else");
  const std::string got = errorOf([&] { d.run(Context()); });
  // Finding the text at position 0 means the message starts with it; the digests that follow are
  // not compared.
  EXPECT_EQ(got.rfind("SHA-256 不匹配:", 0), 0u) << got;
  EXPECT_NE(got.find("stat=8000 hashed=8000"), std::string::npos) << got;
  EXPECT_FALSE(fs::exists(d.path));
  EXPECT_FALSE(fs::exists(downloadCheckpointPath(d.path)));
}

// The blocks share one package, one path and one request log, so their order matters: the first
// expects an empty log, and the later ones read only the newest request.
TEST_F(Downloads, WhatAnEarlierRunLeftIsKeptOnlyWhenItCanBeTrusted) {
  const std::string data = content(90000);
  registerPackage(data);
  {
    // All bytes present and a digest known: no request at all.
    resumableDownload d = download(data);
    // The tag is not one the server would give, which does not matter because no request is sent.
    leavePart(d, data, data.size(), "\"x\"");
    d.run(Context());
    EXPECT_TRUE(packageRequests().empty());
    EXPECT_EQ(progress.front(), (std::pair<std::int64_t, std::int64_t>{90000, 90000}));
  }
  {
    // A part without a checkpoint survives when a digest will judge it.
    resumableDownload d = download(data);
    fs::remove(downloadCheckpointPath(d.path));
    // Replaces the complete file left by the block above with its first 1000 bytes.
    writeFile(d.path, data.substr(0, 1000));
    d.run(Context());
    EXPECT_EQ(packageRequests().back()["headers"]["Range"], "bytes=1000-");
  }
  {
    // A checkpoint of another version: the part goes and the download starts over.
    resumableDownload d = download(data);
    leavePart(d, data, 3000, "");
    // Changed only after `leavePart` has stored the old identity; setting it earlier would make
    // the checkpoint match and the part would be resumed.
    d.identity = "app:1.4.0:80";
    d.run(Context());
    EXPECT_FALSE(packageRequests().back()["headers"].contains("Range"));
    EXPECT_EQ(readFile(d.path), data);
  }
  {
    // No digest: nothing can verify the old bytes, so they go (and the end fails the check).
    resumableDownload d = download(data);
    fs::remove(downloadCheckpointPath(d.path));
    writeFile(d.path, data.substr(0, 2000));
    d.sha256.clear();
    EXPECT_EQ(errorOf([&] { d.run(Context()); }).rfind("SHA-256 不匹配", 0), 0u);
    EXPECT_FALSE(packageRequests().back()["headers"].contains("Range"));
  }
}

// ---- killed and resumed ----

// Runs only inside the child that the test below starts and kills.
TEST(DownloadChild, Run) {
  // The parent passes the whole download as JSON in this variable. An ordinary run of the binary
  // has no such variable and skips. The test uses no fixture, so the child talks to the parent's
  // server through the URL it was given.
  const char* spec = std::getenv("TARVIO_DOWNLOAD_CHILD");
  if (!spec) GTEST_SKIP() << "runs only as the child of KilledMidwayAndResumed";
  const json s = json::parse(spec);
  resumableDownload d;
  d.url = s["url"];
  d.path = s["path"].get<std::string>();
  d.identity = s["identity"];
  d.sha256 = s["sha256"];
  d.size = s["size"];
  d.run(Context());
}

// A second process downloads a throttled 64 MiB package and is killed without any chance to clean
// up. The parent's own download object then has to finish from what lies on disk, using the
// checkpoint the child wrote while it was still running.
TEST_F(Downloads, KilledMidwayAndResumed) {
  const std::size_t size = 64u << 20;
  const std::string data = content(size, 7);
  // The file is 256 chunks of 256 KiB. At 10 ms a chunk it takes about 2.5 seconds, and a quarter
  // of it about 0.6, which leaves time to kill the child midway.
  json reg = registerPackage(data, {{"throttle", {{"chunk", 256 * 1024}, {"delayMs", 10}}}});
  resumableDownload d = download(data);
  const json spec = {
      {"url", d.url}, {"path", d.path.string()}, {"identity", d.identity}, {"sha256", d.sha256}, {"size", d.size}};
  ProcessOptions o;
  o.argv = {"/proc/self/exe", "--gtest_filter=DownloadChild.Run"};
  // Resolved here because /proc/self means whichever process reads it; the child gets the real
  // path of this test binary.
  o.argv[0] = fs::read_symlink("/proc/self/exe").string();
  o.setEnv = {{"TARVIO_DOWNLOAD_CHILD", spec.dump()}};
  o.stdoutFile = dir / "child.log";
  o.stderrFile = dir / "child.log";
  Process child(std::move(o));
  const auto deadline = test::deadlineIn(60s);
  // Waits for 16 MiB on disk. The deadline only ends the loop; the assertion on `have` decides
  // whether enough had arrived.
  while (downloadFileSize(d.path) < std::int64_t(size / 4) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ::kill(child.pid(), SIGKILL);
  // The size is read only after the child is gone, so it can no longer grow.
  child.wait();
  const std::int64_t have = downloadFileSize(d.path);
  ASSERT_GE(have, std::int64_t(size / 4)) << readFile(dir / "child.log");
  ASSERT_LT(have, std::int64_t(size)) << "the child finished before it was killed";

  registerPackage(data);  // the same file, without the throttle
  d.run(Context());
  EXPECT_EQ(downloadFileSize(d.path), std::int64_t(size));
  const auto reqs = packageRequests();
  // One request came from the child and one from this process, so the resume needed no retry.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["headers"]["Range"], "bytes=" + std::to_string(have) + "-");
  // The tag can only have come from the child's checkpoint, so it must have reached the disk
  // before the kill.
  EXPECT_EQ(reqs[1]["headers"]["If-Range"], "\"" + reg["sha256"].get<std::string>().substr(0, 16) + "\"");
  EXPECT_EQ(reqs[1]["status"], 206);
  EXPECT_EQ(progress.front().first, have);
}

}  // namespace
