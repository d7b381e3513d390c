#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http_server.h"
#include "support/raw_http.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
using Kind = ByteRange::Kind;

TEST(ParseByteRange, Table) {
  struct Case {
    const char* header;
    uint64_t size;
    Kind kind;
    uint64_t start = 0, end = 0;
  } cases[] = {
      {"bytes=0-99", 1000, Kind::Range, 0, 99},
      {"bytes=0-0", 1000, Kind::Range, 0, 0},
      {"bytes=500-", 1000, Kind::Range, 500, 999},
      {"bytes=999-", 1000, Kind::Range, 999, 999},
      {"bytes=900-5000", 1000, Kind::Range, 900, 999},  // last position clamped to the end
      {"bytes=-100", 1000, Kind::Range, 900, 999},      // suffix
      {"bytes=-5000", 1000, Kind::Range, 0, 999},       // suffix longer than the file
      {"Bytes= 0-1 ", 1000, Kind::Range, 0, 1},         // unit case and list spaces
      {"bytes=0-99999999999999999999999", 1000, Kind::Range, 0, 999},
      {"bytes=1000-", 1000, Kind::Unsatisfiable},  // first position at the end
      {"bytes=1000-2000", 1000, Kind::Unsatisfiable},
      {"bytes=99999999999999999999999-", 1000, Kind::Unsatisfiable},
      {"bytes=-0", 1000, Kind::Unsatisfiable},
      {"bytes=0-", 0, Kind::Unsatisfiable},  // nothing in an empty file can be served
      {"bytes=-1", 0, Kind::Unsatisfiable},
      {"", 1000, Kind::Malformed},
      {"bytes=", 1000, Kind::Malformed},
      {"bytes=-", 1000, Kind::Malformed},
      {"bytes=abc-", 1000, Kind::Malformed},
      {"bytes=5-1", 1000, Kind::Malformed},  // last before first: invalid, so ignored
      {"bytes=1-2x", 1000, Kind::Malformed},
      {"bytes=+1-2", 1000, Kind::Malformed},
      {"items=0-1", 1000, Kind::Malformed},
      {"bytes 0-1", 1000, Kind::Malformed},
      {"bytes=0-1,4-5", 1000, Kind::Malformed},  // several ranges are answered with the whole file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange r = parseByteRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Kind::Range) {
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.end, c.end);
    }
  }
}

namespace {

// A server with the routes these tests use: a plain answer, a capture, a range-aware file, a
// chunked stream and a handler that throws.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.get("/hello", [](const HttpRequest& req, HttpResponse& res) {
      res.body = "hi " + req.param("name") + " " + req.header("x-probe");
      res.setHeader("X-Answer", "1");
    });
    server.post("/items/([a-z]+)", [](const HttpRequest& req, HttpResponse& res) {
      res.contentType = "application/json";
      res.body = req.matches.at(1) + ":" + req.body;
    });
    // Serves `file` honouring Range through parseByteRange, as the media server does.
    server.get("/file", [this](const HttpRequest& req, HttpResponse& res) {
      res.contentType = "application/octet-stream";
      res.setHeader("Accept-Ranges", "bytes");
      uint64_t start = 0, end = file.size() - 1;
      if (req.hasHeader("Range")) {
        ByteRange r = parseByteRange(req.header("Range"), file.size());
        if (r.kind == ByteRange::Kind::Unsatisfiable) {
          res.status = 416;
          res.setHeader("Content-Range", "bytes */" + std::to_string(file.size()));
          res.body.clear();
          return;
        }
        if (r.kind == ByteRange::Kind::Range) {
          start = r.start;
          end = r.end;
          res.status = 206;
          res.setHeader("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                             std::to_string(file.size()));
        }
      }
      res.streamLength = end - start + 1;
      res.stream = [this, start](uint64_t offset, uint64_t length, const HttpWrite& write) {
        uint64_t n = std::min<uint64_t>(length, 7);  // small pieces, to exercise the offsets
        return write(std::string_view(file).substr(start + offset, n));
      };
    });
    server.get("/chunks", [this](const HttpRequest&, HttpResponse& res) {
      auto count = std::make_shared<int>(0);
      res.chunked = [count](HttpChunkSink& sink) {
        if (*count == 3) {
          sink.done();
          return true;
        }
        ++*count;
        return sink.write("part" + std::to_string(*count) + ";");
      };
      res.onClose = [this] { closed++; };
    });
    server.get("/throws", [](const HttpRequest&, HttpResponse&) { throw Error("secret detail"); });
    server.get("/leaks",
               [](const HttpRequest&, HttpResponse&) { throw Error("relay failed: Authorization: Bearer abc123"); });
    server.start(0);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(10, 0);
    return c;
  }

  std::string file = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::atomic<int> closed{0};
  HttpServer server;
};

}  // namespace

TEST_F(HttpServerTest, RoutesCapturesHeadersAndNotFound) {
  ASSERT_GT(server.port(), 0);
  auto c = client();
  auto r = c.Get("/hello?name=%E4%BD%A0", {{"X-Probe", "p"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi 你 p");
  EXPECT_EQ(r->get_header_value("X-Answer"), "1");

  r = c.Post("/items/abc", "payload", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc:payload");

  r = c.Get("/missing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found");

  // A failing handler gives a plain 500 without its message.
  r = c.Get("/throws");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.find("secret"), std::string::npos);
  for (const auto& [k, v] : r->headers) EXPECT_EQ(v.find("secret"), std::string::npos) << k;
}

// A failing handler's message goes only to standard error, and there with its secrets hidden.
TEST_F(HttpServerTest, AFailingHandlersMessageIsScrubbedOnStandardError) {
  auto c = client();
  testing::internal::CaptureStderr();
  auto r = c.Get("/leaks");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(err.find("relay failed: Authorization: Bearer ***"), std::string::npos) << err;
  EXPECT_EQ(err.find("abc123"), std::string::npos) << err;
}

TEST_F(HttpServerTest, RangesAreLeftToTheHandler) {
  auto c = client();
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"", 200, file, ""},
      {"bytes=2-5", 206, "2345", "bytes 2-5/36"},
      {"bytes=30-", 206, "uvwxyz", "bytes 30-35/36"},
      {"bytes=-3", 206, "xyz", "bytes 33-35/36"},
      {"bytes=10-1000", 206, file.substr(10), "bytes 10-35/36"},
      {"bytes=36-", 416, "", "bytes */36"},  // the library alone would answer 206 here
      {"bytes=0-1,5-6", 200, file, ""},      // several ranges: the whole file
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.range);
    httplib::Headers h;
    if (*cs.range) h.emplace("Range", cs.range);
    auto r = c.Get("/file", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    EXPECT_EQ(r->body, cs.body);
    EXPECT_EQ(r->get_header_value("Content-Range"), cs.contentRange);
  }
}

TEST_F(HttpServerTest, ChunkedBodiesStreamAndReportTheirEnd) {
  auto c = client();
  auto r = c.Get("/chunks");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "part1;part2;part3;");
  EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
  for (int i = 0; i < 100 && closed == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(closed, 1);
}

TEST_F(HttpServerTest, ListensOnLoopbackOnly) {
  // Find a local address other than loopback (the one a packet to the outside would leave from);
  // the server must not answer there.
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(53);
  ::inet_pton(AF_INET, "10.255.255.1", &dst.sin_addr);
  sockaddr_in self{};
  socklen_t len = sizeof(self);
  bool haveOther = ::connect(probe, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0 &&
                   ::getsockname(probe, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
                   self.sin_addr.s_addr != htonl(INADDR_LOOPBACK);
  ::close(probe);
  if (!haveOther) GTEST_SKIP() << "no non-loopback address on this machine";
  char addr[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &self.sin_addr, addr, sizeof addr);
  httplib::Client other(addr, server.port());
  other.set_connection_timeout(2, 0);
  EXPECT_FALSE(other.Get("/hello"));
}

TEST_F(HttpServerTest, StopEndsIdleKeepAliveConnectionsAtOnce) {
  // A client that keeps its connection open without sending anything more, on a server whose
  // keep-alive time outlasts the test: a stop that waited for it would never return.
  HttpServer::Options options;
  options.keepAliveTimeoutSec = 3600;
  HttpServer idle(options);
  idle.get("/hello", [](const HttpRequest&, HttpResponse& res) { res.body = "hi"; });
  idle.start(0);
  httplib::Client c("127.0.0.1", idle.port());
  c.set_keep_alive(true);
  ASSERT_TRUE(c.Get("/hello"));
  // A second connection open in the middle of a streamed answer that never ends on its own.
  HttpServer other;
  std::atomic<bool> streaming{false};
  other.get("/forever", [&](const HttpRequest&, HttpResponse& res) {
    res.chunked = [&](HttpChunkSink& sink) {
      streaming = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return sink.write(".");
    };
  });
  other.start(0);
  std::thread reader([&] {
    httplib::Client oc("127.0.0.1", other.port());
    oc.Get("/forever", [](const char*, size_t) { return true; });
  });
  while (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  idle.stop();
  other.stop();
  reader.join();
  idle.stop();  // again: nothing happens
}

TEST(HttpServer, StopRightAfterStartAndBusyPort) {
  HttpServer a;
  a.start(0);
  a.stop();

  HttpServer b;
  b.start(0);
  HttpServer c;
  EXPECT_THROW(c.start(b.port()), Error);
}

TEST(HttpServer, StopLetsAnswersInProgressFinish) {
  HttpServer server;
  std::atomic<bool> inHandler{false}, stopping{false};
  server.get("/slow", [&](const HttpRequest&, HttpResponse& res) {
    inHandler = true;
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // stop() is sweeping meanwhile
    res.body = std::string(1 << 20, 'x');
  });
  server.start(0);
  int status = 0;
  size_t size = 0;
  std::thread client([&] {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(10, 0);
    if (auto r = c.Get("/slow")) {
      status = r->status;
      size = r->body.size();
    }
  });
  while (!inHandler) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stopping = true;
  server.stop();
  client.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(size, size_t(1) << 20);
}

// Requests as they arrive on the wire: the body's framing and type, and the size limits.
TEST(HttpServer, ReadsBodiesWhateverTheirTypeWithinTheLimits) {
  HttpServer::Options options;
  options.maxHeaderBytes = 16384;
  options.maxBodyBytes = 64 * 1024;
  // Longer than the client waits: an answer that came only after a read time-out never arrives.
  options.readTimeoutSec = 3600;
  HttpServer server(options);
  // Answers with the type it saw, the length of X-Long, and the body.
  HttpServer::Handler echo = [](const HttpRequest& req, HttpResponse& res) {
    res.body = req.header("Content-Type") + "|" + std::to_string(req.header("X-Long").size()) + "|" + req.body;
  };
  server.post("/echo", echo);
  server.get("/echo", echo);
  server.start(0);

  const std::string form(20000, 'f');  // over the library's own 8 KiB limit for form bodies
  struct Case {
    const char* name;
    std::string request;  // after the request line; "Connection: close" and the end of the head follow
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"no body and no length", "", "", 200, "|0|"},
      {"form-encoded body", "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 20000\r\n", form, 200,
       "application/x-www-form-urlencoded|0|" + form},
      {"multipart type", "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 5\r\n", "[1,2]", 200,
       "multipart/form-data; boundary=x|0|[1,2]"},
      {"chunked body", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       200, "|0|hello world"},
      {"body over the limit", "Content-Length: 65537\r\n", std::string(65537, 'b'), 413,
       "request body too large: at most 65536 bytes are accepted"},
      {"chunked body over the limit", "Transfer-Encoding: chunked\r\n",
       "10001\r\n" + std::string(65537, 'b') + "\r\n0\r\n\r\n", 413,
       "request body too large: at most 65536 bytes are accepted"},
      {"long header line within the limit", "X-Long: " + std::string(15000, 'x') + "\r\n", "", 200, "|15000|"},
      {"header fields over the limit",
       "X-Long: " + std::string(9000, 'x') + "\r\nX-More: " + std::string(9000, 'y') + "\r\n", "", 431,
       "request header fields too large"},
      {"length that is not a number", "Content-Length: 5x\r\n", "hello", 400, "invalid Content-Length"},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 400, "invalid Content-Length"},
      {"other transfer coding", "Transfer-Encoding: gzip\r\n", "", 501, "unsupported transfer encoding"},
      {"folded header line", "X-A: 1\r\n  continued\r\n", "", 400, "malformed header line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request =
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.request + "Connection: close\r\n\r\n" + c.body;
    test::RawResponse r = test::parseRawResponse(
        test::rawExchange(server.port(), request, static_cast<int>(test::scaled(std::chrono::seconds(10)).count())));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body == c.answer) << r.body.substr(0, 200);
  }

  // Requests that follow each other on one connection are read apart exactly.
  const std::string two =
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcPOST /echo HTTP/1.1\r\nHost: h\r\n"
      "Transfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\nGET /echo HTTP/1.1\r\nHost: h\r\n"
      "Connection: close\r\n\r\n";
  const std::string raw = test::rawExchange(server.port(), two, 5000);
  EXPECT_NE(raw.find("\r\n\r\n|0|abcHTTP/1.1 200"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\n\r\n|0|deHTTP/1.1 200"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 7), "\r\n\r\n|0|") << raw;
}

// A connection that sends nothing is closed after the first-byte time; past the cap of one peer
// its oldest waiting connection makes room, so a request still gets its answer.
TEST(HttpServer, SilentConnectionsTimeOutAndThePeerCapMakesRoom) {
  HttpServer::Options options;
  options.firstByteTimeoutSec = 1;
  options.maxConnectionsPerPeer = 3;
  HttpServer server(options);
  server.get("/hello", [](const HttpRequest&, HttpResponse& res) { res.body = "hi"; });
  server.start(0);
  auto dial = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  auto closedByServer = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(dial());
  const std::string req = "GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  test::RawResponse r = test::parseRawResponse(test::rawExchange(server.port(), req, 10000));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi");
  EXPECT_TRUE(test::eventually([&] { return closedByServer(idle[0]); }, std::chrono::seconds(5)))
      << "the oldest waiting connection made room";
  for (int fd : idle)
    EXPECT_TRUE(test::eventually([&] { return closedByServer(fd); })) << "silent past the first-byte time";
  for (int fd : idle) ::close(fd);
}

namespace {

// A connection to 127.0.0.1:port from the loopback address `from` (0: any).
int dialFrom(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << from;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

bool closedByServer(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

bool openOnBothEnds(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Answers one request on a connection and reads its whole (Content-Length) answer.
int exchangeOn(int fd, const std::string& request) {
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\nhi") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(test::scaled(std::chrono::seconds(10)).count())) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return test::parseRawResponse(got).status;
}

HttpServer::Options quietOptions() {
  HttpServer::Options o;
  // Nothing here may end for silence while the test runs.
  o.firstByteTimeoutSec = o.keepAliveTimeoutSec = 3600;
  return o;
}

// Lowers this process's soft open-file limit for the scope (servers size the budget at start).
struct SoftFileLimit {
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

}  // namespace

// All loopback servers of the process share one budget of connections, a quarter of the open-file
// limit; past it the connection that has waited longest for a request goes first, whichever
// server holds it, so a flood of idle connections to one server leaves room for the others.
TEST(HttpServer, ServersShareOneConnectionBudgetAndTheLongestWaitingGoesFirst) {
  SoftFileLimit limit(256);
  HttpServer a(quietOptions()), b(quietOptions());
  for (HttpServer* s : {&a, &b}) s->get("/hello", [](const HttpRequest&, HttpResponse& res) { res.body = "hi"; });
  a.start(0);
  b.start(0);
  const size_t budget = loopbackConnectionBudget();
  ASSERT_EQ(budget, 64u);
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";

  std::vector<int> idle;
  for (size_t i = 0; i < budget; ++i) idle.push_back(dialFrom(a.port()));
  // Behind every idle connection, so answered once all are in; the budget is full, so the first
  // idle connection made room. It stays open, waiting for its next request.
  const int kept = dialFrom(a.port());
  EXPECT_EQ(exchangeOn(kept, hello), 200);
  EXPECT_TRUE(test::eventually([&] { return closedByServer(idle[0]); }));

  // The other server's request takes the place of the first server's longest-waiting connection.
  const int other = dialFrom(b.port());
  EXPECT_EQ(exchangeOn(other, hello), 200);
  EXPECT_TRUE(test::eventually([&] { return closedByServer(idle[1]); }));
  for (size_t i = 2; i < idle.size(); ++i) EXPECT_TRUE(openOnBothEnds(idle[i])) << i;
  EXPECT_TRUE(openOnBothEnds(kept));
  EXPECT_TRUE(openOnBothEnds(other));

  for (int fd : idle) ::close(fd);
  ::close(kept);
  ::close(other);
}

// What makes room is the connection silent longest, not the one that began waiting first: a request
// whose body trickles in to one server outlasts connections to another that never sent a byte.
TEST(HttpServer, TheBudgetEvictsTheLongestSilentNotARequestStillArriving) {
  SoftFileLimit limit(256);
  HttpServer page(quietOptions()), media(quietOptions());
  page.post("/upload", [](const HttpRequest& req, HttpResponse& res) { res.body = "hi " + req.body; });
  for (HttpServer* s : {&page, &media})
    s->get("/hello", [](const HttpRequest&, HttpResponse& res) { res.body = "hi"; });
  page.start(0);
  media.start(0);
  const size_t budget = loopbackConnectionBudget();
  ASSERT_EQ(budget, 64u);
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
  auto sendText = [](int fd, std::string_view text) {
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  };

  // The upload begins first, so it has waited longest of all.
  const int upload = dialFrom(page.port());
  sendText(upload, "POST /upload HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 6\r\n\r\nu");
  const int pageProbe = dialFrom(page.port());
  std::vector<int> idle;
  for (size_t i = 0; i < budget - 3; ++i) idle.push_back(dialFrom(media.port()));
  // Accepted behind every idle connection, so answered once all of them hold a place: the budget
  // is full now.
  const int mediaProbe = dialFrom(media.port());
  EXPECT_EQ(exchangeOn(mediaProbe, hello), 200);

  std::vector<int> newcomers;
  for (size_t round = 0; round < 2; ++round) {
    // A byte of the body, then a request to the same server: once that is answered, the server has
    // read the byte sent before it.
    sendText(upload, round == 0 ? "p" : "l");
    EXPECT_EQ(exchangeOn(pageProbe, hello), 200);
    newcomers.push_back(dialFrom(media.port()));
    EXPECT_EQ(exchangeOn(newcomers.back(), hello), 200);
    EXPECT_TRUE(test::eventually([&] { return closedByServer(idle[round]); })) << round;
    ASSERT_TRUE(openOnBothEnds(upload)) << "a request still arriving was cut in round " << round;
  }
  sendText(upload, "oad");
  std::string answer;
  char buf[4096];
  for (pollfd p{upload, POLLIN, 0};
       ::poll(&p, 1, static_cast<int>(test::scaled(std::chrono::seconds(10)).count())) > 0;) {
    const ssize_t n = ::recv(upload, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(test::parseRawResponse(answer).body, "hi upload");
  for (size_t i = 2; i < idle.size(); ++i) EXPECT_TRUE(openOnBothEnds(idle[i])) << i;

  for (int fd : idle) ::close(fd);
  for (int fd : newcomers) ::close(fd);
  for (int fd : {upload, pageProbe, mediaProbe}) ::close(fd);
}

// Connections that have sent nothing since they were accepted (or last answered) make room before a
// request that has begun to arrive, however long that request has been silent and however late the
// newcomers were accepted: a burst taken from the listen queue at once must not make a slow upload
// the oldest of the lot. The budget of the process and the cap of one peer keep the same order.
TEST(HttpServer, ConnectionsThatSentNothingMakeRoomBeforeAPartialRequest) {
  struct Case {
    const char* name;
    rlim_t softFileLimit;  // 0: as it is
    size_t peerCap;        // 0: the default
    size_t places;         // what the burst overflows
  } cases[] = {
      {"the budget of the process", 256, 0, 64},
      {"the cap of one peer", 0, 4, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<SoftFileLimit> limit;
    if (k.softFileLimit) limit.emplace(k.softFileLimit);
    HttpServer::Options options = quietOptions();
    if (k.peerCap) options.maxConnectionsPerPeer = k.peerCap;
    HttpServer server(options);
    server.post("/upload", [](const HttpRequest& req, HttpResponse& res) { res.body = "hi " + req.body; });
    server.get("/hello", [](const HttpRequest&, HttpResponse& res) { res.body = "hi"; });
    server.start(0);
    if (k.softFileLimit) {
      ASSERT_EQ(loopbackConnectionBudget(), k.places);
    }
    ASSERT_GT(loopbackConnectionBudget(), k.peerCap + 2);

    const int upload = dialFrom(server.port());
    const std::string head = "POST /upload HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 6\r\n\r\nup";
    ASSERT_EQ(::send(upload, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Answered behind the upload's bytes, so they have been read; closed by the server once answered,
    // so it holds no place when the burst comes.
    const int probe = dialFrom(server.port());
    EXPECT_EQ(exchangeOn(probe, "GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"), 200);
    ASSERT_TRUE(test::eventually([&] { return closedByServer(probe); }));
    ::close(probe);

    // Every one of them accepted after the upload's last byte: one more than the places left.
    std::vector<int> burst;
    for (size_t i = 0; i < k.places; ++i) burst.push_back(dialFrom(server.port()));
    // Accepted behind the whole burst: once it is answered, all of it has taken its place.
    const int last = dialFrom(server.port());
    EXPECT_EQ(exchangeOn(last, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"), 200);
    const bool kept = openOnBothEnds(upload);
    EXPECT_TRUE(kept) << "the request still arriving was cut";
    if (kept) {
      const std::string rest = "load";
      ASSERT_EQ(::send(upload, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
      std::string answer;
      char buf[4096];
      for (pollfd p{upload, POLLIN, 0};
           ::poll(&p, 1, static_cast<int>(test::scaled(std::chrono::seconds(10)).count())) > 0;) {
        const ssize_t n = ::recv(upload, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
      EXPECT_EQ(test::parseRawResponse(answer).body, "hi upload");
    }
    // The two the overflow took are the first of the burst; the rest keep their places.
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(test::eventually([&] { return closedByServer(burst[i]); })) << i;
    for (size_t i = 2; i < burst.size(); ++i) EXPECT_TRUE(openOnBothEnds(burst[i])) << i;

    for (int fd : burst) ::close(fd);
    ::close(last);
    ::close(upload);
  }
}

// Any source address of 127.0.0.0/8 is the same peer: picking another one does not get a local
// process past the cap of one peer.
TEST(HttpServer, EveryLoopbackAddressIsOnePeer) {
  HttpServer::Options options = quietOptions();
  options.maxConnectionsPerPeer = 3;
  HttpServer server(options);
  server.get("/hello", [](const HttpRequest&, HttpResponse& res) { res.body = "hi"; });
  server.start(0);
  std::vector<int> idle = {dialFrom(server.port(), "127.0.0.2"), dialFrom(server.port(), "127.0.0.3"),
                           dialFrom(server.port(), "127.0.0.3")};
  const int asking = dialFrom(server.port(), "127.0.0.4");
  EXPECT_EQ(exchangeOn(asking, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"), 200);
  EXPECT_TRUE(test::eventually([&] { return closedByServer(idle[0]); })) << "the peer's longest-waiting made room";
  EXPECT_TRUE(openOnBothEnds(idle[1]));
  EXPECT_TRUE(openOnBothEnds(idle[2]));
  for (int fd : idle) ::close(fd);
  ::close(asking);
}
