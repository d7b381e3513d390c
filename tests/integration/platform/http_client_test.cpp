#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "platform/http_client.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback server on a free port, run on its own thread for the length of a test.
class LoopServer {
 public:
  LoopServer() {
    svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Clients keep connections for reuse; a short keep-alive lets stop() return quickly.
    svr.set_keep_alive_timeout(1);
  }
  ~LoopServer() { stop(); }
  void start() {
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    stopping = true;
    if (thread.joinable()) {
      svr.stop();
      thread.join();
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // For handlers that stall: true once the test is over, so teardown does not wait for them.
  bool sleepUnlessStopping(std::chrono::milliseconds d) {
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (stopping) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  httplib::Server svr;
  int port = 0;
  std::atomic<bool> stopping{false};

 private:
  std::thread thread;
};

std::string pattern(std::size_t offset, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((offset + i) % 251);
  return s;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

template <class F>
std::string expectThrows(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no tarvio::Error thrown";
  return {};
}

// A layer as later code will write them: adds a header, and holds something until the caller
// closes the reply body.
class TaggingTransport : public Transport {
 public:
  explicit TaggingTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  HttpResponse roundTrip(HttpRequest req) override {
    ++roundTrips;
    req.headers.set("X-Layer", "tagged");
    ++held;
    HttpResponse resp;
    try {
      resp = inner_->roundTrip(std::move(req));
    } catch (...) {
      --held;  // nothing to hand back: released at once
      throw;
    }
    resp.body.addCloseHook([this] {
      --held;
      ++released;
    });
    return resp;
  }
  std::atomic<int> roundTrips{0}, held{0}, released{0};

 private:
  std::shared_ptr<Transport> inner_;
};

}  // namespace

TEST(HttpClient, TimeOutsEndTheRequest) {
  LoopServer s;
  s.svr.Get("/slow-header", [&](const httplib::Request&, httplib::Response& res) {
    s.sleepUnlessStopping(600s);  // far past any test bound: only the time-out can end the wait
    res.set_content("late", "text/plain");
  });
  s.svr.Get("/slow-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      s.sleepUnlessStopping(600s);
      sink.done();
      return true;
    });
  });
  s.start();

  struct Case {
    const char* name;
    std::chrono::milliseconds requestTimeout, clientTimeout, ctxTimeout;
    bool httpTimeout;  // ErrHTTPTimeout (own time-out) rather than the context's deadline
  } cases[] = {
      {"request time-out", 300ms, 0ms, 0ms, true},
      {"client time-out", 0ms, 300ms, 0ms, true},
      {"shorter of both", 300ms, 60000ms, 0ms, true},
      {"context deadline", 0ms, 0ms, 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(nullptr, c.clientTimeout);
    HttpRequest req;
    req.url = s.url("/slow-header");
    req.timeout = c.requestTimeout;
    if (c.ctxTimeout.count() > 0) req.ctx = Context().withTimeout(c.ctxTimeout);
    try {
      client.send(req);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(ErrDeadlineExceeded)) << e.what();
      EXPECT_EQ(e.is(ErrHTTPTimeout), c.httpTimeout) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Get \"" + req.url + "\": ", 0), 0u) << e.what();
    }
  }

  // The time-out also covers the body: the header arrives in time, the rest does not.
  HttpRequest req;
  req.url = s.url("/slow-body");
  req.timeout = 500ms;
  HttpResponse resp = HttpClient().send(req);
  EXPECT_EQ(resp.status, 200);
  char buf[16];
  EXPECT_EQ(resp.body.read(buf, sizeof buf), 5u);
  try {
    resp.body.read(buf, sizeof buf);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrHTTPTimeout)) << e.what();
  }
}

TEST(HttpClient, CancellationMidBodyStopsTheTransfer) {
  LoopServer s;
  std::atomic<std::int64_t> sent{0};
  std::atomic<bool> writeFailed{false};
  s.svr.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      std::string chunk(1024, 'c');
      for (int i = 0; i < 200; ++i) {  // about ten seconds unless the client goes away
        if (!sink.write(chunk.data(), chunk.size())) {
          writeFailed = true;
          return false;
        }
        sent += std::int64_t(chunk.size());
        if (!s.sleepUnlessStopping(50ms)) return false;
      }
      sink.done();
      return true;
    });
  });
  s.start();

  // Already cancelled: nothing is sent.
  auto [done, cancelDone] = Context().withCancel();
  cancelDone();
  HttpRequest early;
  early.url = s.url("/trickle");
  early.ctx = done;
  std::string msg = expectThrows([&] { HttpClient().send(early); });
  EXPECT_EQ(msg, "Get \"" + early.url + "\": context canceled");

  auto [ctx, cancel] = Context().withCancel();
  HttpRequest req;
  req.url = s.url("/trickle");
  req.ctx = ctx;
  HttpResponse resp = HttpClient().send(req);
  char buf[4096];
  ASSERT_GT(resp.body.read(buf, sizeof buf), 0u);

  // Cancelled from another thread while the reader waits for more.
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  std::int64_t got = 0;
  try {
    for (;;) {
      std::size_t k = resp.body.read(buf, sizeof buf);
      ASSERT_GT(k, 0u) << "body ended instead of being cancelled";
      got += std::int64_t(k);
    }
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled)) << e.what();
    EXPECT_EQ(std::string(e.what()), "Get \"" + req.url + "\": context canceled");
  }
  canceller.join();
  EXPECT_LT(got, 100 * 1024);
  // Later reads give the same error, and the server sees the connection go.
  EXPECT_THROW(resp.body.read(buf, sizeof buf), Error);
  EXPECT_TRUE(test::eventually([&] { return writeFailed.load(); }, 3s));
  EXPECT_LT(sent.load(), 100 * 1024);
}

TEST(HttpClient, ByteRangesReturnExactlyTheAskedBytes) {
  LoopServer s;
  const std::string content = pattern(0, 1000);
  std::mutex mu;
  std::vector<std::string> seen;
  s.svr.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req.get_header_value("Range"));
    }
    res.set_content(content, "application/octet-stream");  // the server slices per Range
  });
  s.start();

  struct Case {
    ByteRange range;
    std::string header;
    std::size_t from, count;
  } cases[] = {
      {{10, 19}, "bytes=10-19", 10, 10},
      {{990, std::nullopt}, "bytes=990-", 990, 10},
      {{0, 0}, "bytes=0-0", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    HttpRequest req;
    req.url = s.url("/file");
    req.range = c.range;
    HttpResponse resp = HttpClient().send(req);
    EXPECT_EQ(resp.status, 206);
    EXPECT_EQ(resp.contentLength(), std::int64_t(c.count));
    EXPECT_EQ(resp.body.readAll(), content.substr(c.from, c.count));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.back(), c.header);
  }
}

TEST(HttpClient, RequestBodiesArriveIntact) {
  test::TempDir dir;
  const std::string fileData = randomBytes(3 * 1024 * 1024 + 17, 1);
  const std::string rawData = randomBytes(2 * 1024 * 1024, 2);
  test::writeFile(dir / "voice.wav", fileData);
  test::writeFile(dir / "raw.bin", rawData);

  LoopServer s;
  std::mutex mu;
  httplib::MultipartFormDataMap parts;
  s.svr.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    parts = req.files;
    res.set_content("ok", "text/plain");
  });
  // Echo of what a plain body looked like on arrival.
  s.svr.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
    res.set_header("X-Expect", req.get_header_value("Expect"));
    res.set_content(req.body, "application/octet-stream");
  });
  s.start();
  HttpClient client;

  HttpRequest up;
  up.method = "POST";
  up.url = s.url("/upload");
  up.multipart = {MultipartPart::field("title", "中文 标题"), MultipartPart::field("empty", ""),
                  MultipartPart::file("audio", dir / "voice.wav", "voice sample.wav", "audio/wav"),
                  MultipartPart::file("raw", dir / "raw.bin")};
  HttpResponse resp = client.send(up);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body.readAll(), "ok");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts.find("title")->second.content, "中文 标题");
    EXPECT_EQ(parts.find("empty")->second.content, "");
    const auto& audio = parts.find("audio")->second;
    EXPECT_EQ(audio.filename, "voice sample.wav");
    EXPECT_EQ(audio.content_type, "audio/wav");
    EXPECT_TRUE(audio.content == fileData);
    const auto& raw = parts.find("raw")->second;
    EXPECT_EQ(raw.filename, "raw.bin");
    EXPECT_EQ(raw.content_type, "application/octet-stream");
    EXPECT_TRUE(raw.content == rawData);
  }

  // A file body, streamed, with no form Content-Type or Expect added by libcurl.
  HttpRequest file;
  file.method = "POST";
  file.url = s.url("/echo");
  file.bodyFile = dir / "raw.bin";
  resp = client.send(file);
  EXPECT_EQ(resp.headers.get("x-content-type"), "");
  EXPECT_EQ(resp.headers.get("X-Expect"), "");
  EXPECT_TRUE(resp.body.readAll() == rawData);

  HttpTextResponse json = client.postJSON(s.url("/echo"), R"({"a":"中"})");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.headers.get("X-Content-Type"), "application/json");
  EXPECT_EQ(json.body, R"({"a":"中"})");

  // A missing file or a header value that would split the header fails before anything is sent.
  HttpRequest missing = file;
  missing.bodyFile = dir / "nope.bin";
  EXPECT_NE(expectThrows([&] { client.send(missing); }).find("nope.bin"), std::string::npos);
  HttpRequest injected;
  injected.url = s.url("/echo");
  injected.headers.set("X-Name", "a\r\nX-Evil: 1");
  EXPECT_NE(expectThrows([&] { client.send(injected); }).find("invalid header field value"), std::string::npos);
}

TEST(HttpClient, LargeBodyIsStreamedNotBuffered) {
  constexpr std::size_t kTotal = 64 * 1024 * 1024;
  LoopServer s;
  std::atomic<std::size_t> sent{0};
  s.svr.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kTotal, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                               std::string piece = pattern(offset, n);
                               if (!sink.write(piece.data(), piece.size())) return false;
                               sent += n;
                               return true;
                             });
  });
  s.start();

  HttpRequest req;
  req.url = s.url("/big");
  HttpResponse resp = HttpClient().send(req);
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.contentLength(), std::int64_t(kTotal));
  std::vector<char> buf(64 * 1024);
  std::size_t got = resp.body.read(buf.data(), buf.size());
  ASSERT_GT(got, 0u);
  // While nobody reads, the sender is held back by the socket buffers and the client's bounded
  // buffer: nowhere near the whole body has left the server.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(sent.load(), kTotal / 4);

  bool intact = std::string(buf.data(), got) == pattern(0, got);
  std::size_t pieces = 1;
  for (;;) {
    std::size_t k = resp.body.read(buf.data(), buf.size());
    if (k == 0) break;
    if (intact && std::string(buf.data(), k) != pattern(got, k)) intact = false;
    got += k;
    ++pieces;
  }
  EXPECT_TRUE(intact);
  EXPECT_EQ(got, kTotal);
  EXPECT_GT(pieces, 100u);
}

TEST(HttpClient, CloseHookRunsExactlyOnce) {
  LoopServer s;
  std::atomic<int> tagged{0};
  s.svr.Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Layer") == "tagged") ++tagged;
    res.set_content("hello world", "text/plain");
  });
  s.svr.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      s.sleepUnlessStopping(5s);
      return false;
    });
  });
  s.start();
  auto layer = std::make_shared<TaggingTransport>(std::make_shared<CurlTransport>());
  HttpClient client(layer);
  HttpRequest req;
  req.url = s.url("/hello");

  {  // explicit close, then the destructor
    HttpResponse resp = client.send(req);
    EXPECT_EQ(layer->held, 1);
    EXPECT_EQ(resp.body.readAll(), "hello world");
    resp.body.close();
    EXPECT_EQ(layer->released, 1);
    resp.body.close();
  }
  EXPECT_EQ(layer->released, 1);

  {  // destructor only, after the body was moved twice, unread
    HttpResponse resp = client.send(req);
    BodyReader moved = std::move(resp.body);
    HttpResponse other;
    other.body = std::move(moved);
    EXPECT_EQ(layer->released, 1);
  }
  EXPECT_EQ(layer->released, 2);

  {  // a failed read releases at once
    auto [ctx, cancel] = Context().withCancel();
    HttpRequest stall;
    stall.url = s.url("/stall");
    stall.ctx = ctx;
    HttpResponse resp = client.send(stall);
    char c;
    EXPECT_EQ(resp.body.read(&c, 1), 1u);
    cancel();
    EXPECT_THROW(resp.body.read(&c, 1), Error);
    EXPECT_EQ(layer->released, 3);
    EXPECT_TRUE(resp.body.closed());
  }
  EXPECT_EQ(layer->released, 3);
  EXPECT_EQ(layer->held, 0);

  // The layer worked on its own copy: the server saw the header, the caller's request has none.
  EXPECT_EQ(tagged, 2);
  EXPECT_FALSE(req.headers.has("X-Layer"));

  // A hook added to a closed body runs at once, once.
  int late = 0;
  BodyReader closedBody = BodyReader::fromString("x");
  closedBody.close();
  closedBody.addCloseHook([&] { ++late; });
  closedBody.close();
  EXPECT_EQ(late, 1);
  char c;
  EXPECT_THROW(closedBody.read(&c, 1), Error);
}

TEST(HttpClient, RedirectsFollowThePolicy) {
  LoopServer other;
  std::atomic<int> otherHits{0};
  other.svr.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++otherHits;
    res.set_content("elsewhere", "text/plain");
  });
  other.start();

  LoopServer s;
  s.svr.Get("/a", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/b?q=1", 302); });
  s.svr.Get("/b", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("at b " + req.get_param_value("q"), "text/plain");
  });
  s.svr.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  s.svr.Get("/cross", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/x"), 302); });
  s.svr.Post("/post307", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
  s.svr.Post("/post303", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body, "text/plain");
  };
  s.svr.Get("/echo", echo);
  s.svr.Post("/echo", echo);
  s.start();

  // A relative Location; every hop passes the whole transport chain, and each hop's reply is
  // closed before the next hop starts.
  auto layer = std::make_shared<TaggingTransport>(std::make_shared<CurlTransport>());
  HttpClient client(layer);
  HttpRequest req;
  req.url = s.url("/a");
  HttpResponse resp = client.send(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.url, s.url("/b?q=1"));
  EXPECT_EQ(layer->roundTrips, 2);
  EXPECT_EQ(layer->held, 1);
  EXPECT_EQ(resp.body.readAll(), "at b 1");

  struct Case {
    const char* path;
    std::string expect;
  } posts[] = {{"/post307", "POST payload"}, {"/post303", "GET "}};
  for (const auto& c : posts) {
    HttpRequest post;
    post.method = "POST";
    post.url = s.url(c.path);
    post.body = "payload";
    EXPECT_EQ(client.send(post).body.readAll(), c.expect) << c.path;
  }

  HttpRequest noFollow;
  noFollow.url = s.url("/a");
  noFollow.followRedirects = false;
  resp = client.send(noFollow);
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.headers.get("location"), "/b?q=1");
  resp.body.close();

  HttpRequest loop;
  loop.url = s.url("/loop");
  loop.maxRedirects = 3;
  EXPECT_EQ(expectThrows([&] { client.send(loop); }), "Get \"" + s.url("/loop") + "\": stopped after 3 redirects");
  EXPECT_EQ(layer->held, 0);

  // A policy that keeps requests on their first origin; the refused hop is never sent.
  std::vector<std::string> seenVia;
  RedirectPolicy sameOrigin = [&](const HttpRequest& next, const std::vector<std::string>& via) {
    seenVia = via;
    auto origin = [](const std::string& u) { return u.substr(0, u.find('/', u.find("://") + 3)); };
    if (origin(next.url) != origin(via.front())) throw Error("refusing cross-origin redirect");
  };
  HttpClient guarded(layer, 0ms, sameOrigin);
  HttpRequest cross;
  cross.url = s.url("/cross");
  EXPECT_EQ(expectThrows([&] { guarded.send(cross); }),
            "Get \"" + other.url("/x") + "\": refusing cross-origin redirect");
  EXPECT_EQ(otherHits, 0);
  EXPECT_EQ(seenVia, std::vector<std::string>{s.url("/cross")});
  EXPECT_EQ(guarded.get(s.url("/a")).body, "at b 1");  // same origin still followed
  EXPECT_EQ(layer->held, 0);
}

TEST(HttpClient, ConnectionFailuresAndConcurrentRequests) {
  // A port nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/process/separate";
  try {
    HttpClient().postJSON(dead, "{}");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrConnectionRefused)) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("Post \"" + dead + "\": ", 0), 0u) << e.what();
  }
  EXPECT_EQ(httpErrorPrefix("GET", "http://user:secret@host:1/p?x=1"), "Get \"http://user:***@host:1/p?x=1\"");

  LoopServer s;
  s.svr.Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("n=" + req.get_param_value("i"), "text/plain");
  });
  s.start();
  HttpClient client;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          std::string id = std::to_string(t * 100 + i);
          auto r = client.get(s.url("/n?i=" + id));
          if (r.status == 200 && r.body == "n=" + id) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok, 160);
}

TEST(HttpClient, DownloadResumesWithRange) {
  test::TempDir dir;
  const std::string content = randomBytes(300 * 1024, 3);
  LoopServer s;
  std::mutex mu;
  std::vector<std::string> ranges;
  s.svr.Get("/dl", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      ranges.push_back(req.get_header_value("Range"));
    }
    res.set_content(content, "application/octet-stream");
  });
  // A server that ignores Range and always sends everything.
  s.svr.Get("/whole", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write(content.data(), content.size());
      sink.done();
      return true;
    });
  });
  s.start();
  HttpClient client;
  auto dest = dir / "model.bin";

  test::writeFile(dest, content.substr(0, 100 * 1024));
  HttpRequest req;
  req.url = s.url("/dl");
  DownloadResult r = client.download(req, dest);
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.written, 200 * 1024);
  EXPECT_EQ(r.size, 300 * 1024);
  EXPECT_TRUE(test::readFile(dest) == content);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ranges.back(), "bytes=102400-");
  }

  r = client.download(req, dest);  // complete already
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.written, 0);
  EXPECT_TRUE(test::readFile(dest) == content);

  test::writeFile(dest, "stale partial");
  req.url = s.url("/whole");
  r = client.download(req, dest);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.resumed);
  EXPECT_TRUE(test::readFile(dest) == content);

  test::writeFile(dest, "keep");
  req.url = s.url("/missing");
  EXPECT_NE(expectThrows([&] { client.download(req, dest); }).find("unexpected HTTP status 404"), std::string::npos);
  EXPECT_EQ(test::readFile(dest), "keep");
}

// A body of open length: written by a producer on a thread the transfer owns, sent chunked, and
// never sent twice.
TEST(HttpClient, OpenLengthBodiesGoOutChunkedOnce) {
  LoopServer s;
  s.svr.Put("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Transfer-Encoding", req.get_header_value("Transfer-Encoding"));
    res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
    res.set_header("X-Content-Length", req.get_header_value("Content-Length"));
    res.set_content(req.body, "application/octet-stream");
  });
  s.svr.Post("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/echo");
  });
  s.svr.Post("/see-other", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/plain");
  });
  s.svr.Get("/plain", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + std::to_string(req.body.size()), "text/plain");
  });
  s.start();
  HttpClient client;

  const std::string data = randomBytes(3 * 1024 * 1024 + 5, 9);
  std::atomic<std::thread::id> producerThread{};
  HttpRequest put;
  put.method = "PUT";
  put.url = s.url("/echo");
  put.bodyProducer = [&](BodyWriter& out) {
    producerThread = std::this_thread::get_id();
    // Writes of every size, an empty one among them.
    std::size_t at = 0, step = 1;
    while (at < data.size()) {
      std::size_t n = std::min(step, data.size() - at);
      if (!out.write(data.data() + at, n)) return;
      at += n;
      step = step * 3 + 7;
      out.write(nullptr, 0);
    }
  };
  HttpResponse resp = client.send(put);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.get("X-Transfer-Encoding"), "chunked");
  EXPECT_EQ(resp.headers.get("X-Content-Type"), "") << "libcurl added a form content type";
  EXPECT_EQ(resp.headers.get("X-Content-Length"), "");
  EXPECT_TRUE(resp.body.readAll() == data);
  EXPECT_NE(producerThread.load(), std::this_thread::get_id());

  // The producer's failure is the request's.
  HttpRequest failing = put;
  failing.bodyProducer = [](BodyWriter& out) {
    out.write("abc", 3);
    throw Error("disk went away");
  };
  EXPECT_NE(expectThrows([&] { client.send(failing); }).find("disk went away"), std::string::npos);

  // A redirect that keeps the body cannot have it again; one that drops it is followed.
  std::atomic<int> runs{0};
  HttpRequest moved;
  moved.method = "POST";
  moved.url = s.url("/moved");
  moved.bodyProducer = [&](BodyWriter& out) {
    ++runs;
    out.write("payload", 7);
  };
  EXPECT_NE(
      expectThrows([&] { client.send(moved); }).find("cannot follow a 307 redirect: the request body was streamed"),
      std::string::npos);
  EXPECT_EQ(runs, 1);
  HttpRequest seeOther = moved;
  seeOther.url = s.url("/see-other");
  EXPECT_EQ(client.send(seeOther).body.readAll(), "got 0");
  EXPECT_EQ(runs, 2);
}

TEST(HttpClient, CancellingAStreamedUploadEndsItsProducer) {
  LoopServer s;
  s.svr.Post("/sink", [&](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.start();
  auto [ctx, cancel] = Context().withCancel();
  std::atomic<int> writes{0};
  std::atomic<bool> ended{false};
  HttpRequest r;
  r.method = "POST";
  r.url = s.url("/sink");
  r.ctx = ctx;
  r.bodyProducer = [&](BodyWriter& out) {
    const std::string chunk(8192, 'x');
    while (out.write(chunk.data(), chunk.size())) {
      ++writes;
      std::this_thread::sleep_for(2ms);
    }
    ended = true;
  };
  std::thread canceller([&, cancel = cancel] {
    while (writes < 10) std::this_thread::sleep_for(1ms);
    cancel();
  });
  EXPECT_NE(expectThrows([&] { HttpClient().send(r); }).find("context canceled"), std::string::npos);
  canceller.join();
  EXPECT_TRUE(ended) << "the producer outlived its request";
}
