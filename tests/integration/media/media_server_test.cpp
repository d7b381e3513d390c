// The loopback media server over real sockets: byte ranges, refusals, and files that change after
// their address was issued.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "media/media_server.h"
#include "platform/http_server.h"
#include "platform/path_grants.h"
#include "support/raw_http.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::rawRequest;
using test::RawResponse;
using test::TempDir;

constexpr const char* kInterfaceOrigin = "http://127.0.0.1:4242";

std::string patternBytes(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

std::string tokenPath(const std::string& address) {
  std::smatch m;
  std::regex re(R"(^http://127\.0\.0\.1:\d+(/media/[0-9a-f]{64})\?v=\d+-\d+$)");
  EXPECT_TRUE(std::regex_match(address, m, re)) << address;
  return m.size() > 1 ? m[1].str() : std::string();
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<MediaServer>([] { return std::string(kInterfaceOrigin); });
    server->Start();
    port = server->Port();
    host = "127.0.0.1:" + std::to_string(port);
    content = patternBytes(10000);
    clip = dir / "clip.mp4";
    test::writeFile(clip, content);
  }
  void TearDown() override { server->Close(); }

  RawResponse get(const std::string& target, const std::string& headers = "", const std::string& method = "GET") {
    return rawRequest(port, method, target, host, headers);
  }

  TempDir dir;
  std::unique_ptr<MediaServer> server;
  int port = 0;
  std::string host;
  std::string content;
  fs::path clip;
};

TEST_F(MediaServerTest, ServesExactlyTheBytesOfEachRange) {
  const std::string path = tokenPath(server->Authorize(clip.string()));
  struct Case {
    std::string range;
    size_t start, length;
  } cases[] = {
      {"bytes=0-99", 0, 100},  {"bytes=5000-5009", 5000, 10}, {"bytes=9990-", 9990, 10},
      {"bytes=-16", 9984, 16}, {"bytes=9995-20000", 9995, 5},  // a last position past the end is cut to the file
  };
  for (const auto& c : cases) {
    RawResponse r = get(path, "Range: " + c.range + "\r\n");
    SCOPED_TRACE(c.range);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, content.substr(c.start, c.length));
    EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(r.header("content-range"),
              "bytes " + std::to_string(c.start) + "-" + std::to_string(c.start + c.length - 1) + "/10000");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("content-type"), "video/mp4");
  }

  RawResponse whole = get(path);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("cache-control"), "no-store");
  EXPECT_EQ(whole.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(whole.header("content-security-policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(whole.header("referrer-policy"), "no-referrer");
  EXPECT_FALSE(whole.header("last-modified").empty());

  RawResponse head = get(path, "Range: bytes=0-99\r\n", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-length"), "100");
  EXPECT_TRUE(head.body.empty());
}

// A player drops a range it no longer needs by closing the connection: the server's sendfile()
// then meets a reset peer, whose SIGPIPE must not end the process (this test binary included).
TEST_F(MediaServerTest, APeerThatResetsMidAnswerLeavesTheServerRunning) {
  const fs::path big = dir / "big.mp4";
  test::writeFile(big, patternBytes(32 << 20));
  const std::string path = tokenPath(server->Authorize(big.string()));
  for (int round = 0; round < 20; ++round) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=0-\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[1024];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the answer has begun
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);  // RST, while most of the 32 MiB is still to send
  }
  const RawResponse after = get(tokenPath(server->Authorize(clip.string())), "Range: bytes=0-99\r\n");
  EXPECT_EQ(after.status, 206);
  EXPECT_EQ(after.body, content.substr(0, 100));
}

TEST_F(MediaServerTest, ServesSeveralRangesAsOneMultipartBody) {
  const std::string path = tokenPath(server->Authorize(clip.string()));
  RawResponse r = get(path, "Range: bytes=0-9,100-104\r\n");
  ASSERT_EQ(r.status, 206);
  const std::string type = r.header("content-type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string expected = "--" + boundary +
                               "\r\nContent-Range: bytes 0-9/10000\r\nContent-Type: video/mp4\r\n\r\n" +
                               content.substr(0, 10) + "\r\n--" + boundary +
                               "\r\nContent-Range: bytes 100-104/10000\r\nContent-Type: video/mp4\r\n\r\n" +
                               content.substr(100, 5) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));

  // Ranges that add up to more than the file are served as the whole file once.
  RawResponse over = get(path, "Range: bytes=0-9999,0-9999\r\n");
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.body, content);
}

TEST_F(MediaServerTest, UnsatisfiableRangeGets416) {
  const std::string path = tokenPath(server->Authorize(clip.string()));
  RawResponse r = get(path, "Range: bytes=10000-\r\n");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("content-range"), "bytes */10000");
  EXPECT_EQ(r.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(r.header("cache-control"), "no-store");

  // The ServeHTTP path itself answers a range it cannot read with 416, never with data.
  RawResponse bad = get(path, "Range: bytes=9-5\r\n");
  EXPECT_EQ(bad.status, 416);
  EXPECT_TRUE(bad.body.find(content.substr(0, 5)) == std::string::npos);

  // The last zero bytes select nothing; so does any suffix of an empty file.
  RawResponse none = get(path, "Range: bytes=-0\r\n");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.header("content-range"), "bytes */10000");
  test::writeFile(dir / "empty.mp4", "");
  RawResponse empty = get(tokenPath(server->Authorize((dir / "empty.mp4").string())), "Range: bytes=-5\r\n");
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.header("content-range"), "bytes */0");
}

TEST_F(MediaServerTest, AcceptsRequestHeadersUpTo16KiB) {
  const std::string path = tokenPath(server->Authorize(clip.string()));
  RawResponse big = get(path, "X-Filler: " + std::string(16000, 'a') + "\r\n");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), content.size());
  RawResponse tooBig = get(path, "X-Filler: " + std::string(16384, 'a') + "\r\n");
  EXPECT_EQ(tooBig.status, 431);
}

TEST_F(MediaServerTest, IfRangeServesTheRangeOnlyForTheCurrentFile) {
  const std::string path = tokenPath(server->Authorize(clip.string()));
  const std::string lastModified = get(path).header("last-modified");
  RawResponse same = get(path, "Range: bytes=0-9\r\nIf-Range: " + lastModified + "\r\n");
  EXPECT_EQ(same.status, 206);
  EXPECT_EQ(same.body, content.substr(0, 10));
  RawResponse stale = get(path, "Range: bytes=0-9\r\nIf-Range: Mon, 02 Jan 2006 15:04:05 GMT\r\n");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, content);
  RawResponse notModified = get(path, "If-Modified-Since: " + lastModified + "\r\n");
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());
}

TEST_F(MediaServerTest, RefusesWrongHostsOrigins) {
  const std::string path = tokenPath(server->Authorize(clip.string()));
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    int status;
  } hosts[] = {
      {"127.0.0.1:" + std::to_string(port + 1), 403},
      {"192.168.1.5:" + p, 403},
      {"127.0.0.1", 403},
      {"[::1]:" + p, 403},
      {"localhost:" + p, 200},
  };
  for (const auto& c : hosts) {
    RawResponse r = rawRequest(port, "GET", path, c.host);
    SCOPED_TRACE(c.host);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Invalid host\n");
      EXPECT_FALSE(r.has("cache-control"));
    }
  }

  RawResponse evil = get(path, "Origin: http://evil.example\r\n");
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, "Origin not allowed\n");
  EXPECT_FALSE(evil.has("access-control-allow-origin"));

  RawResponse ok = get(path, std::string("Origin: ") + kInterfaceOrigin + "\r\nRange: bytes=0-0\r\n");
  EXPECT_EQ(ok.status, 206);
  EXPECT_EQ(ok.header("access-control-allow-origin"), kInterfaceOrigin);
  EXPECT_EQ(ok.header("vary"), "Origin");
  EXPECT_EQ(ok.header("access-control-expose-headers"), "Content-Length, Content-Range, Accept-Ranges");

  RawResponse options = get(path, std::string("Origin: ") + kInterfaceOrigin + "\r\n", "OPTIONS");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.header("access-control-allow-methods"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(options.header("access-control-allow-headers"), "Range");
  EXPECT_TRUE(options.body.empty());
  EXPECT_FALSE(options.has("content-type"));

  for (const char* method : {"PUT", "POST", "DELETE"}) {
    RawResponse r = get(path, "Content-Length: 0\r\n", method);
    SCOPED_TRACE(method);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("allow"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(r.body, "Method not allowed\n");
  }
}

// The interface's development server is an origin of a development build only: in a shipped build
// whatever local program listens on that port would read every authorised file.
TEST_F(MediaServerTest, DevelopmentServerOriginsOnlyInADevelopmentBuild) {
  MediaServer development([] { return std::string(kInterfaceOrigin); }, kMaxMediaTokens, true);
  development.Start();
  const std::string shippedPath = tokenPath(server->Authorize(clip.string()));
  const std::string developmentPath = tokenPath(development.Authorize(clip.string()));
  for (const std::string origin : {"http://localhost:34115", "http://127.0.0.1:34115"}) {
    SCOPED_TRACE(origin);
    for (const char* method : {"GET", "OPTIONS"}) {
      RawResponse refused = get(shippedPath, "Origin: " + origin + "\r\nRange: bytes=0-0\r\n", method);
      EXPECT_EQ(refused.status, 403) << method;
      EXPECT_EQ(refused.body, "Origin not allowed\n") << method;
      EXPECT_FALSE(refused.has("access-control-allow-origin")) << method;
    }
    RawResponse served =
        rawRequest(development.Port(), "GET", developmentPath, "127.0.0.1:" + std::to_string(development.Port()),
                   "Origin: " + origin + "\r\nRange: bytes=0-0\r\n");
    EXPECT_EQ(served.status, 206);
    EXPECT_EQ(served.header("access-control-allow-origin"), origin);
  }
  development.Close();
}

TEST_F(MediaServerTest, OnlyRegisteredTokensReachAFile) {
  const std::string path = tokenPath(server->Authorize(clip.string()));
  const std::string unknown = "/media/" + std::string(64, 'a');
  for (const std::string& target :
       {unknown, path + "/", path + "?file=" + clip.string(), path + "?file", std::string("/media/../../etc/passwd"),
        std::string("/") + clip.string(), std::string("/media/"), std::string("/")}) {
    RawResponse r = get(target);
    SCOPED_TRACE(target);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Media access denied\n");
  }
  // The longest request line the server reads still gets a plain refusal.
  EXPECT_EQ(get("/media/" + std::string(8000, 'a')).status, 403);
  // The v part is ignored.
  EXPECT_EQ(get(path + "?v=1-2").status, 200);
}

TEST_F(MediaServerTest, RefusesFoldersPipesAndOtherPathsAtAuthorization) {
  fs::create_directories(dir / "folder.mp4");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  test::writeFile(dir / "notes.txt", "x");
  test::writeFile(dir / "LOUD.MP4", "video");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"relative/clip.mp4", "媒体路径必须为本机绝对路径"},
      {"//server/share/clip.mp4", "媒体路径必须为本机绝对路径"},
      {(dir / "a\nb.mp4").string(), "媒体路径必须为本机绝对路径"},
      {clip.string() + ":stream.mp4", "不支持设备路径或备用数据流"},
      {(dir / "notes.txt").string(), "不支持的媒体文件类型或路径"},
      {(dir / "folder.mp4").string(), "只允许读取普通媒体文件"},
      {(dir / "pipe.mp4").string(), "只允许读取普通媒体文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(errorOf([&] { server->Authorize(c.path); }), c.error);
  }
  EXPECT_NE(errorOf([&] { server->Authorize((dir / "missing.mp4").string()); }).find("no such file"),
            std::string::npos);

  RawResponse loud = get(tokenPath(server->Authorize((dir / "LOUD.MP4").string())));
  EXPECT_EQ(loud.status, 200);
  EXPECT_EQ(loud.header("content-type"), "video/mp4");
}

TEST_F(MediaServerTest, SameFileSharesOneTokenAndARewriteOnlyChangesV) {
  const std::string first = server->Authorize(clip.string());
  fs::create_symlink(clip, dir / "link.mp4");
  EXPECT_EQ(tokenPath(server->Authorize((dir / "link.mp4").string())), tokenPath(first));
  EXPECT_EQ(tokenPath(server->Authorize((dir / "." / "sub" / ".." / "clip.mp4").string())), tokenPath(first));

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  test::writeFile(clip, content + "more");
  const std::string second = server->Authorize(clip.string());
  EXPECT_EQ(tokenPath(second), tokenPath(first));
  EXPECT_NE(second, first);
  EXPECT_EQ(second.substr(0, second.find("?v=")), first.substr(0, first.find("?v=")));
}

// An address given for the file the gate opened serves that file only: another file renamed over
// it is not served until the address is asked for again.
TEST_F(MediaServerTest, AnAddressForACheckedFileServesOnlyThatFile) {
  const std::string path = tokenPath(server->Authorize(clip.string(), SourceFile(clip.string(), 1 << 20)));
  ASSERT_EQ(get(path).body, content);
  const std::string other = patternBytes(3000, 99);
  test::writeFile(dir / "next.mp4", other);
  fs::rename(dir / "next.mp4", clip);
  EXPECT_EQ(get(path).body, "Media unavailable\n");
  EXPECT_EQ(tokenPath(server->Authorize(clip.string(), SourceFile(clip.string(), 1 << 20))), path);
  EXPECT_EQ(get(path).body, other);
}

TEST_F(MediaServerTest, FileChangedAfterRegistrationIsCheckedAgain) {
  const std::string path = tokenPath(server->Authorize(clip.string()));
  ASSERT_EQ(get(path).body, content);

  // Replaced by another regular file (a new inode): the file now at the path is served.
  const std::string other = patternBytes(3000, 99);
  test::writeFile(dir / "next.mp4", other);
  fs::rename(dir / "next.mp4", clip);
  EXPECT_EQ(get(path).body, other);

  // Turned into a link, even to a good media file: not served.
  fs::rename(clip, dir / "moved.mp4");
  fs::create_symlink(dir / "moved.mp4", clip);
  RawResponse linked = get(path);
  EXPECT_EQ(linked.status, 404);
  EXPECT_EQ(linked.body, "Media unavailable\n");
  EXPECT_EQ(linked.header("cache-control"), "no-store");

  // Turned into a named pipe: refused at once, never waited on.
  fs::remove(clip);
  ASSERT_EQ(::mkfifo(clip.c_str(), 0600), 0);
  EXPECT_EQ(get(path).status, 404);

  // A folder, then nothing at all.
  fs::remove(clip);
  fs::create_directories(clip);
  EXPECT_EQ(get(path).status, 404);
  fs::remove(clip);
  EXPECT_EQ(get(path).status, 404);

  // Restored at the same path: the old address works again.
  test::writeFile(clip, content);
  EXPECT_EQ(get(path).body, content);
}

TEST(MediaServerLimits, RefusesTokensPastTheLimitAndKeepsEarlierOnes) {
  TempDir dir;
  MediaServer server({}, 2);
  server.Start();
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) test::writeFile(dir / name, "data");
  const std::string a = server.Authorize((dir / "a.mp4").string());
  server.Authorize((dir / "b.mp4").string());
  EXPECT_EQ(errorOf([&] { server.Authorize((dir / "c.mp4").string()); }), "媒体授权数量已达上限，请重新启动客户端");
  EXPECT_EQ(server.Authorize((dir / "a.mp4").string()), a);
  RawResponse r = rawRequest(server.Port(), "GET", tokenPath(a), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data");
  server.Close();
  EXPECT_THROW(rawRequest(server.Port(), "GET", "/", "x", "", 2000), std::runtime_error);
}

TEST(PlaybackDiagnostics, RedactsTokensRemovesControlsAndTruncates) {
  const std::string token(64, 'b');
  EXPECT_EQ(
      sanitizePlaybackDiagnostic("  load http://127.0.0.1:5/media/" + token + "?v=1-2 failed\tcode\r\n3\x01\x7f "),
      "load http://127.0.0.1:5/media/[redacted]?v=1-2 failed code  3");
  EXPECT_EQ(sanitizePlaybackDiagnostic("\t\n "), "");
  EXPECT_EQ(sanitizePlaybackDiagnostic("a\xc2\x85"
                                       "b"),
            "ab");  // U+0085 is a control character

  std::string longText;
  for (int i = 0; i < 20000; ++i) longText += "界";
  std::string expected;
  for (int i = 0; i < 12288; ++i) expected += "界";
  EXPECT_EQ(sanitizePlaybackDiagnostic(longText), expected + "...[truncated]");
}

}  // namespace
}  // namespace tarvio
