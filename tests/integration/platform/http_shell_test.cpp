// The HTTP shell in-process, driven by a plain HTTP client the way the page drives it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/embedded_files.h"
#include "platform/http_shell.h"
#include "support/raw_http.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
using namespace std::chrono_literals;
using nlohmann::json;

using tarvio::test::eventually;

namespace {

// The two tokens must differ. The shell refuses to start when they are equal, as
// RefusesADialogTokenEqualToThePagesToken checks, so equal values here would stop RunningShell
// from starting. Both are 32 characters long, which leaves room for the cases that send the first
// 8 or add a 33rd.
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kDialogToken = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Runs the shell's run() on a thread of its own, with test bindings and recording hooks.
class RunningShell {
 public:
  // The environment is filled in before the shell is made, so the values hold whether the shell
  // reads them on creation or in run(). Port 0 lets the system pick a free port, so the real
  // number is known only from the origin once the shell listens.
  explicit RunningShell(std::function<void(WindowOptions&)> configure = {}) {
    ::setenv("TARVIO_HTTP_TOKEN", kToken.c_str(), 1);
    ::setenv("TARVIO_DIALOG_TOKEN", kDialogToken.c_str(), 1);
    ::setenv("TARVIO_HTTP_PORT", "0", 1);
    shell = makeHttpWindowShell();
    bindings.add("Echo", [](const json& args) { return args; });
    bindings.add("Fail", [](const json& args) -> json { throw Error(args.at(0).get<std::string>()); });
    options.bindings = &bindings;
    // The thread id is stored before the atomic counter goes up. A test that waits for startups to
    // reach 1, as QuitAsksFirstThenStopsAndRunsTheHooks does, can then read startupThread without
    // a lock.
    options.onStartup = [this] {
      startupThread = std::this_thread::get_id();
      startups++;
    };
    options.onDomReady = [this] { domReady++; };
    // Returning true keeps the shell open. The explicit load() gives the lambda a plain bool as
    // its return type; std::atomic cannot be copied, so returning the member itself would not
    // compile.
    options.onBeforeClose = [this] {
      closeAsks++;
      return preventClose.load();
    };
    options.onShutdown = [this] { shutdowns++; };
    // Runs after the default hooks are set and before the thread starts, so a test can add or
    // replace a hook while nothing else is using the options.
    if (configure) configure(options);
    // An exception that leaves a thread's function ends the whole process, so a failing run() is
    // caught here and its text kept in runError.
    runner = std::thread([this] {
      runThread = std::this_thread::get_id();
      try {
        shell->run(options);
      } catch (const std::exception& e) {
        runError = e.what();
      }
      // Set last, after runError has been written. Reading runError is therefore sound once
      // returned has been seen true, and runError needs no lock of its own.
      returned = true;
    });
    if (!eventually([this] { return !shell->interfaceOrigin().empty() || returned; }))
      throw Error("shell did not start");
    origin = shell->interfaceOrigin();
    port = std::stoi(origin.substr(origin.rfind(':') + 1));
  }

  // preventClose is cleared first, so a test that ends with it still true does not leave the close
  // hook holding the shell open while join() waits. The join has to finish before the members go,
  // because run() works on options and bindings. A shell that has already returned gets quit()
  // too.
  ~RunningShell() {
    preventClose = false;
    shell->quit();
    runner.join();
  }

  // Builds a new client for each request, so calls posted from several threads have a connection
  // each and do not queue behind one another. If no answer comes within 10 seconds the result is
  // empty, which the ASSERT_TRUE(r) checks turn into a failure.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }

  // Host is spelled out with its port because the shell compares both: the "host without port"
  // case below gets 403 for a bare 127.0.0.1.
  httplib::Headers auth() const { return {{"X-Tarvio-Token", kToken}, {"Host", host()}}; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  httplib::Result post(const std::string& path, const std::string& body) const {
    return client().Post(path, auth(), body, "application/json");
  }
  // Queues a dialog answer as the driver does, with the dialog token.
  httplib::Result answer(const std::string& body) const {
    return client().Post("/__tarvio/dialog-answer", {{"X-Tarvio-Dialog-Token", kDialogToken}, {"Host", host()}}, body,
                         "application/json");
  }

  // bindings and options come before shell, so they are destroyed after it; options holds a
  // pointer to bindings. The thread is started in the constructor's body, when the members
  // declared below runner are already initialised.
  Bindings bindings;
  WindowOptions options;
  std::unique_ptr<WindowShell> shell;
  std::thread runner;
  std::thread::id runThread, startupThread;
  // Atomic because the shell's threads change these while the test thread polls them.
  std::atomic<int> startups{0}, domReady{0}, shutdowns{0}, closeAsks{0};
  std::atomic<bool> preventClose{false}, returned{false};
  std::string runError;
  std::string origin;
  int port = 0;
};

// An open event stream, collecting what arrives.
class EventStream {
 public:
  // Get() blocks for as long as the stream is open, hence the thread. Port and host are taken from
  // the shell on the caller's thread, so the reader keeps no reference to it. The constructor
  // returns before the request has necessarily reached the server; a test that needs a live stream
  // must wait for an event on it.
  EventStream(const RunningShell& s, const std::string& page) : client_("127.0.0.1", s.port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, page, host = s.host()] {
      client_.Get("/__tarvio/events?page=" + page + "&token=" + kToken, {{"Host", host}},
                  [this](const char* d, size_t n) {
                    std::lock_guard lock(mu_);
                    data_.append(d, n);
                    // Returning false here would make the client abandon the stream.
                    return true;
                  });
    });
  }
  // stop() closes the connection and so releases the blocked Get(). Joining first would wait until
  // the server ended the stream or the 60 second read time-out passed.
  ~EventStream() {
    client_.stop();
    thread_.join();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return data_;
  }
  // Searches everything received since the stream was opened, so text from an earlier event
  // matches at once. Wait for a word that no earlier event contained.
  bool waitFor(const std::string& s) {
    return eventually([&] { return text().find(s) != std::string::npos; });
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::string data_;
  std::thread thread_;
};

}  // namespace

// A method that throws, or does not exist, is still an HTTP 200 with "ok":false and the text in
// "error". Status 400 is for a body that is not a JSON array: an object and a cut-off array both
// get it, while an empty body counts as an empty argument list.
TEST(HttpShell, CallsAnswerWithTheResultOrTheExactErrorText) {
  RunningShell s;
  EXPECT_EQ(s.origin, "http://127.0.0.1:" + std::to_string(s.port));

  auto r = s.post("/__tarvio/call/Echo", R"(["a",1,{"k":null}])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true,"result":["a",1,{"k":null}]})");

  const std::string text = "失败：<x>\n\"q\"";
  r = s.post("/__tarvio/call/Fail", json::array({text}).dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Parsed before comparing, since the line break and quotes are escaped in the raw body and the
  // shell may choose how to escape the rest.
  json answer = json::parse(r->body);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], text);

  // A provider's signed address and key relayed in a method's error reach the page hidden.
  r = s.post("/__tarvio/call/Fail",
             json::array({"下载失败: GET https://h/o.wav?X-Amz-Signature=9f2c&X-Amz-Security-Token=FwoG "
                          "(Authorization: Bearer sk-live-123)"})
                 .dump());
  ASSERT_TRUE(r);
  // Only the secret values are replaced. Parameter names, the Bearer scheme and the text around
  // them stay, so the message still tells what failed: "X-Amz-Signature=9f2c" becomes
  // "X-Amz-Signature=***".
  EXPECT_EQ(json::parse(r->body)["error"],
            "下载失败: GET https://h/o.wav?X-Amz-Signature=***&X-Amz-Security-Token=*** (Authorization: Bearer ***)");

  r = s.post("/__tarvio/call/Nope", "[]");
  EXPECT_EQ(json::parse(r->body)["error"], "unknown method Nope");

  r = s.post("/__tarvio/call/Echo", "");
  EXPECT_EQ(r->body, R"({"ok":true,"result":[]})");
  EXPECT_EQ(s.post("/__tarvio/call/Echo", R"({"not":"an array"})")->status, 400);
  EXPECT_EQ(s.post("/__tarvio/call/Echo", "[1,")->status, 400);
}

// A call body is JSON whatever the Content-Type it came with; a missing body is an empty one at once.
TEST(HttpShell, CallBodiesAreJSONWhateverTheirFraming) {
  RunningShell s;
  // The dumped array is 20,004 bytes: 20,000 letters, two quotes and two brackets. It contains no
  // form fields and no multipart boundary, so a server that parsed it by its declared type could
  // not echo it.
  const std::string big = json::array({std::string(20000, 'x')}).dump();
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=b", "text/plain"}) {
    SCOPED_TRACE(type);
    auto r = s.client().Post("/__tarvio/call/Echo", s.auth(), big, type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // EXPECT_TRUE with a 200-character excerpt keeps a failure readable; EXPECT_EQ would print
    // both 20 KB strings.
    EXPECT_TRUE(r->body == R"({"ok":true,"result":)" + big + "}") << r->body.substr(0, 200);
  }

  // No body and no Content-Length (what `curl -X POST` sends): answered at once, not after the
  // read time-out. The close request of the README is such a request.
  const std::string token = "X-Tarvio-Token: " + kToken + "\r\n";
  // The client gives up just short of the server's 30 s read time-out: an answer that came only
  // after waiting for a body would arrive too late to count.
  const int beforeReadTimeout = static_cast<int>(std::min<long long>(test::scaled(10s).count(), 29000));
  test::RawResponse call = test::rawRequest(s.port, "POST", "/__tarvio/call/Echo", s.host(), token, beforeReadTimeout);
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.body, R"({"ok":true,"result":[]})");
  // The request that ends the shell must still get its own answer, so the 200 is checked before
  // the wait for run() to return.
  test::RawResponse close = test::rawRequest(s.port, "POST", "/__tarvio/close", s.host(), token, beforeReadTimeout);
  EXPECT_EQ(close.status, 200);
  EXPECT_TRUE(eventually([&] { return s.returned.load(); }));
}

TEST(HttpShell, CallBodiesOverTheCapAreRefusedWithAText) {
  RunningShell s;
  // 128 MiB holds the largest upload the interface sends (64 MiB as base64 inside JSON).
  const std::string tooBig((size_t(128) << 20) + 1, ' ');
  // The body is 134,217,729 bytes, one more than the 134,217,728 of 128 MiB, so it tests the exact
  // edge. The 64 MiB upload grows by a third in base64, to about 85.3 MiB, and stays well below
  // the cap.
  auto r = s.post("/__tarvio/call/Echo", tooBig);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "request body too large: at most 128 MiB are accepted");
  // The connection and the shell go on serving.
  EXPECT_EQ(s.post("/__tarvio/call/Echo", "[1]")->body, R"({"ok":true,"result":[1]})");
}

TEST(HttpShell, EventsWaitForTheReadyPageThenFlowInOrder) {
  RunningShell s;
  s.shell->emit("early", json("one"));
  s.shell->emit("early", json({{"text", "<two>"}}));

  EventStream page(s, "page-1");
  // Nothing signals that an event was held back, so the test can only give a premature delivery
  // time to show up. Opening the stream must not release the queue; the ready request does.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(page.text().find("data:"), std::string::npos) << "delivered before the page was ready";
  EXPECT_EQ(s.domReady, 0);

  ASSERT_EQ(s.post("/__tarvio/ready", R"({"page":"page-1"})")->status, 200);
  ASSERT_TRUE(page.waitFor("two"));
  EXPECT_EQ(page.text(),
            "data: {\"name\":\"early\",\"payload\":\"one\"}\n\n"
            "data: {\"name\":\"early\",\"payload\":{\"text\":\"\\u003ctwo\\u003e\"}}\n\n");
  EXPECT_EQ(s.domReady, 1);

  s.shell->emit("later", json(3));
  EXPECT_TRUE(page.waitFor(R"({"name":"later","payload":3})"));

  // The same page again (a reconnected stream, a repeated ready): no second DOM-ready; the new
  // stream is live at once.
  EventStream again(s, "page-1");
  ASSERT_EQ(s.post("/__tarvio/ready", R"({"page":"page-1"})")->status, 200);
  // Gives the second stream time to connect. The page is already live, so an event sent too early
  // would go to the first stream and the second could miss it.
  std::this_thread::sleep_for(100ms);
  s.shell->emit("both", json(4));
  EXPECT_TRUE(again.waitFor(R"("both")"));
  EXPECT_TRUE(page.waitFor(R"("both")"));
  EXPECT_EQ(s.domReady, 1);

  // A new page load is a new DOM-ready.
  ASSERT_EQ(s.post("/__tarvio/ready", R"({"page":"page-2"})")->status, 200);
  // Read straight after the answer, without polling: the DOM-ready hook has to have run before the
  // ready request is answered.
  EXPECT_EQ(s.domReady, 2);
}

TEST(HttpShell, PageEventsReachSubscribersInOrder) {
  RunningShell s;
  std::mutex mu;
  std::vector<json> got;
  // The handler runs on a thread of the shell's, not the test's, so got is shared and guarded by
  // mu.
  auto off = s.shell->onEvent("app:close-response", [&](const json& values) {
    std::lock_guard lock(mu);
    got.push_back(values);
  });
  // A second subscriber that throws must neither keep the event from the first one nor turn the
  // page's request into an error.
  auto offThrowing = s.shell->onEvent("app:close-response", [](const json&) -> void { throw Error("handler broke"); });
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(s.post("/__tarvio/emit/app:close-response", json::array({i, "confirm"}).dump())->status, 200);
  // The encoded colon, %3A, must name the same event as the plain one, and an empty body must
  // arrive as an empty array. With the 20 numbered events this makes the 21 awaited below.
  ASSERT_EQ(s.post("/__tarvio/emit/app%3Aclose-response", "")->status, 200);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 21;
  }));
  {
    std::lock_guard lock(mu);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], json::array({i, "confirm"}));
    EXPECT_EQ(got[20], json::array());
  }

  off();
  // The repeated call checks that unsubscribing twice does no harm.
  off();
  offThrowing();
  // An event nobody subscribes to is still accepted with 200. The pause after it gives a wrong
  // delivery time to arrive before the count is checked.
  ASSERT_EQ(s.post("/__tarvio/emit/app:close-response", "[99]")->status, 200);
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(got.size(), 21u);
}

TEST(HttpShell, ASlowCallBlocksNeitherOtherCallsNorEvents) {
  RunningShell s;
  // Holds all the Block calls until the test counts it down, so the other requests are sure to
  // overlap with them.
  std::latch release(1);
  s.bindings.add("Block", [&](const json&) {
    release.wait();
    return json("done");
  });
  EventStream page(s, "p");
  ASSERT_EQ(s.post("/__tarvio/ready", R"({"page":"p"})")->status, 200);

  std::vector<std::thread> slow;
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&] {
      auto r = s.post("/__tarvio/call/Block", "[]");
      if (r && r->body == R"({"ok":true,"result":"done"})") finished++;
    });
  }
  std::this_thread::sleep_for(100ms);
  auto r = s.post("/__tarvio/call/Echo", "[1]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":true,"result":[1]})");
  s.shell->emit("tick", json(1));
  EXPECT_TRUE(page.waitFor("tick"));
  // Still zero after Echo has answered and the event has arrived, which shows that neither had to
  // wait for a Block call to finish.
  EXPECT_EQ(finished, 0);
  // One count opens the latch for good: the waiting calls go on together, and one that reached
  // wait() later would pass straight through.
  release.count_down();
  for (auto& t : slow) t.join();
  EXPECT_EQ(finished, 8);
}

// Connections that send nothing, or hold an event stream open, cost the server no thread: a call
// still gets its answer while many of them are held.
TEST(HttpShell, CallsAreAnsweredWhileIdleConnectionsAndEventStreamsAreHeld) {
  RunningShell s;
  auto dial = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns
    // the descriptor.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  std::vector<int> held;
  // With the 80 event streams below, 280 connections are open at once. They stay in held until the
  // call has been answered; closing them sooner would remove the load being tested.
  for (int i = 0; i < 200; ++i) held.push_back(dial());
  const std::string open = "GET /__tarvio/events?page=p" + std::to_string(0) + "&token=" + kToken +
                           " HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n";
  for (int i = 0; i < 80; ++i) {
    int fd = dial();
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
    // could end the whole test program.
    ASSERT_EQ(::send(fd, open.data(), open.size(), MSG_NOSIGNAL), static_cast<ssize_t>(open.size()));
    held.push_back(fd);
  }

  std::atomic<bool> answered{false};
  std::string body;
  // The call has a thread of its own so that the 20 second wait below sets the limit, not the
  // client's time-out. That wait uses EXPECT, so join() is reached even when it fails. body is
  // written before answered and read after the join, so it needs no lock.
  std::thread call([&] {
    auto c = s.client();
    c.set_read_timeout(120, 0);  // the bound is the wait below
    if (auto r = c.Post("/__tarvio/call/Echo", s.auth(), "[7]", "application/json")) body = r->body;
    answered = true;
  });
  EXPECT_TRUE(eventually([&] { return answered.load(); }, 20000ms));
  call.join();
  EXPECT_EQ(body, R"({"ok":true,"result":[7]})");
  for (int fd : held) ::close(fd);
}

TEST(HttpShell, QuitAsksFirstThenStopsAndRunsTheHooks) {
  RunningShell s;
  ASSERT_TRUE(eventually([&] { return s.startups == 1; }));
  EXPECT_NE(s.startupThread, s.runThread);
  EventStream page(s, "p");

  s.preventClose = true;
  // The 200 means that the request was taken, not that the shell will close: here the hook refuses
  // and run() must go on.
  ASSERT_EQ(s.post("/__tarvio/close", "{}")->status, 200);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(s.returned);

  s.preventClose = false;
  ASSERT_EQ(s.post("/__tarvio/close", "{}")->status, 200);
  // The page's event stream stays open to the end of the test: a run that waited for it never returns.
  ASSERT_TRUE(eventually([&] { return s.returned.load(); }, 10000ms));
  EXPECT_EQ(s.shutdowns, 1);
  EXPECT_EQ(s.runError, "");
}

TEST(HttpShell, TermAndIntSignalsAreCloseAttemptsThroughTheHook) {
  // The word struct is needed because sigaction is also the name of a function.
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  {
    RunningShell s;
    s.preventClose = true;
    ASSERT_EQ(::raise(SIGTERM), 0);
    // Each attempt is awaited before the next signal is raised, so two signals cannot merge and
    // every count belongs to a known one. The shell's handling must be in place by then, since the
    // default action of SIGTERM and SIGINT ends the process.
    ASSERT_TRUE(eventually([&] { return s.closeAsks == 1; }));
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_TRUE(eventually([&] { return s.closeAsks == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(s.returned);  // the hook kept it open both times

    s.preventClose = false;
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return s.returned.load(); }, 10000ms));
    EXPECT_EQ(s.shutdowns, 1);
  }
  // Once the shell has returned, the signals have their earlier handling again.
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// With a termination hook, a signal goes to it with whether a ready page is connected.
TEST(HttpShell, TerminationRequestsSayWhetherAPageIsConnected) {
  // Declared before the shell, so they outlive it: the termination hook refers to both and may run
  // until the shell's thread has been joined.
  std::mutex mu;
  std::vector<bool> calls;
  RunningShell s([&](WindowOptions& o) {
    o.onTerminate = [&](bool page) {
      std::lock_guard lock(mu);
      calls.push_back(page);
    };
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return calls.size();
  };
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  {
    EventStream page(s, "p");
    ASSERT_EQ(s.post("/__tarvio/ready", R"({"page":"p"})")->status, 200);
    s.shell->emit("ping", json(1));
    ASSERT_TRUE(page.waitFor("ping"));  // the stream is open and live
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return count() == 2; }));
  }
  std::lock_guard lock(mu);
  // The first signal came before any page had connected, the second while the stream was live,
  // hence false and then true.
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(s.closeAsks, 0) << "the hook decides; the close question is not asked by the shell";
}

TEST(HttpShell, FileDialogsTakeTheAnswersTheDialogTokenHolderQueued) {
  RunningShell s;
  EXPECT_FALSE(s.shell->openFileDialog("Select Video File", {}).has_value());  // nothing queued: cancelled

  // Answers are taken in the order they were queued. The third is refused for its missing path and
  // must leave nothing behind, so the three dialogs below get the file, a cancel from the empty
  // path, and a cancel from the empty queue.
  EXPECT_EQ(s.answer(R"({"path":"/videos/a.mp4"})")->status, 200);
  EXPECT_EQ(s.answer(R"({"path":""})")->status, 200);
  EXPECT_EQ(s.answer(R"({"file":"x"})")->status, 400);

  EXPECT_EQ(s.shell->openFileDialog("Select Video File", {}).value_or("(none)"), "/videos/a.mp4");
  EXPECT_FALSE(s.shell->openFileDialog("Select Video File", {}).has_value());  // the empty answer cancels
  EXPECT_FALSE(s.shell->openFileDialog("Select Video File", {}).has_value());
}

// The page holds its token (the address) and sends its cookie with everything: neither answers a
// dialog, so a script in the page cannot grant itself a file. Only the dialog token, in its header.
TEST(HttpShell, DialogAnswersRefuseThePagesCredentials) {
  RunningShell s;
  const std::string body = R"({"path":"/etc/passwd"})";
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", "/__tarvio/dialog-answer", {{"Host", s.host()}}, 403},
      {"the page's token in its header",
       "/__tarvio/dialog-answer",
       {{"Host", s.host()}, {"X-Tarvio-Token", kToken}},
       403},
      {"the page's token in the address", "/__tarvio/dialog-answer?token=" + kToken, {{"Host", s.host()}}, 403},
      {"the page's cookie", "/__tarvio/dialog-answer", {{"Host", s.host()}, {"Cookie", "tarvio_token=" + kToken}}, 403},
      {"the page's token as the dialog token",
       "/__tarvio/dialog-answer",
       {{"Host", s.host()}, {"X-Tarvio-Dialog-Token", kToken}},
       403},
      {"the dialog token in the address", "/__tarvio/dialog-answer?token=" + kDialogToken, {{"Host", s.host()}}, 403},
      {"the dialog token as a cookie",
       "/__tarvio/dialog-answer",
       {{"Host", s.host()}, {"Cookie", "tarvio_token=" + kDialogToken}},
       403},
      {"a wrong dialog token",
       "/__tarvio/dialog-answer",
       {{"Host", s.host()}, {"X-Tarvio-Dialog-Token", kDialogToken + "0"}},
       403},
      {"a prefix of the dialog token",
       "/__tarvio/dialog-answer",
       {{"Host", s.host()}, {"X-Tarvio-Dialog-Token", kDialogToken.substr(0, 8)}},
       403},
      {"the dialog token from a foreign origin",
       "/__tarvio/dialog-answer",
       {{"Host", s.host()}, {"X-Tarvio-Dialog-Token", kDialogToken}, {"Origin", "http://attacker.example"}},
       403},
      {"the dialog token at a foreign host",
       "/__tarvio/dialog-answer",
       {{"Host", "attacker.example:" + std::to_string(s.port)}, {"X-Tarvio-Dialog-Token", kDialogToken}},
       403},
      {"the dialog token calls nothing",
       "/__tarvio/call/Echo",
       {{"Host", s.host()}, {"X-Tarvio-Dialog-Token", kDialogToken}},
       403},
  };
  // All cases send the same valid body, so a refusal can only come from the address or headers.
  // Had one been queued despite its status, the dialog opened after the loop would return its
  // path.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.client().Post(c.path, c.headers, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  EXPECT_FALSE(s.shell->openFileDialog("Select Video File", {}).has_value()) << "a refused answer was queued";
  // The accepted counterpart: the right token in its header, with the shell's own origin. It shows
  // that an Origin header as such is no reason for refusal.
  auto taken = s.client().Post("/__tarvio/dialog-answer",
                               {{"Host", s.host()}, {"X-Tarvio-Dialog-Token", kDialogToken}, {"Origin", s.origin}},
                               R"({"path":"/videos/b.mp4"})", "application/json");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200);
  EXPECT_EQ(s.shell->openFileDialog("Select Video File", {}).value_or("(none)"), "/videos/b.mp4");
}

// A dialog token equal to the page's would hand it to the page: the shell does not start.
TEST(HttpShell, RefusesADialogTokenEqualToThePagesToken) {
  test::ScopedEnv same("TARVIO_DIALOG_TOKEN", kToken);
  ::setenv("TARVIO_HTTP_TOKEN", kToken.c_str(), 1);
  ::setenv("TARVIO_HTTP_PORT", "0", 1);
  auto shell = makeHttpWindowShell();
  WindowOptions options;
  options.onBeforeClose = [] { return false; };
  // Looks just for the variable's name, so the message may be reworded as long as it says which
  // setting is at fault.
  EXPECT_NE(test::errorOf([&] { shell->run(options); }).find("TARVIO_DIALOG_TOKEN"), std::string::npos);
}

TEST(HttpShell, RefusesForeignHostsMissingTokensAndForeignOrigins) {
  RunningShell s;
  const std::string p = std::to_string(s.port);
  // Some cases fix an order of precedence. An empty token header falls back to the cookie, but a
  // wrong token in the address is refused even beside a good header. The "query token" case
  // expects 405, not 403: the token was accepted and the request failed on what it asked for.
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", "POST", "/__tarvio/call/Echo", {{"Host", s.host()}}, 403},
      {"wrong token", "POST", "/__tarvio/call/Echo", {{"Host", s.host()}, {"X-Tarvio-Token", kToken + "0"}}, 403},
      {"token prefix",
       "POST",
       "/__tarvio/call/Echo",
       {{"Host", s.host()}, {"X-Tarvio-Token", kToken.substr(0, 8)}},
       403},
      {"header token", "POST", "/__tarvio/call/Echo", {{"Host", s.host()}, {"X-Tarvio-Token", kToken}}, 200},
      {"cookie token",
       "POST",
       "/__tarvio/call/Echo",
       {{"Host", s.host()}, {"Cookie", "a=b; tarvio_token=" + kToken}},
       200},
      {"empty header, cookie",
       "POST",
       "/__tarvio/call/Echo",
       {{"Host", s.host()}, {"X-Tarvio-Token", ""}, {"Cookie", "tarvio_token=" + kToken}},
       200},
      {"wrong cookie", "POST", "/__tarvio/call/Echo", {{"Host", s.host()}, {"Cookie", "tarvio_token=x"}}, 403},
      {"query token", "GET", "/__tarvio/nothing?token=" + kToken, {{"Host", s.host()}}, 405},
      {"wrong query beats good header",
       "POST",
       "/__tarvio/call/Echo?token=bad",
       {{"Host", s.host()}, {"X-Tarvio-Token", kToken}},
       403},
      {"localhost host", "POST", "/__tarvio/call/Echo", {{"Host", "LOCALHOST:" + p}, {"X-Tarvio-Token", kToken}}, 200},
      {"foreign host",
       "POST",
       "/__tarvio/call/Echo",
       {{"Host", "attacker.example:" + p}, {"X-Tarvio-Token", kToken}},
       403},
      {"host without port", "POST", "/__tarvio/call/Echo", {{"Host", "127.0.0.1"}, {"X-Tarvio-Token", kToken}}, 403},
      {"other port",
       "POST",
       "/__tarvio/call/Echo",
       {{"Host", "127.0.0.1:" + std::to_string(s.port + 1)}, {"X-Tarvio-Token", kToken}},
       403},
      {"our origin",
       "POST",
       "/__tarvio/call/Echo",
       {{"Host", s.host()}, {"X-Tarvio-Token", kToken}, {"Origin", s.origin}},
       200},
      {"foreign origin",
       "POST",
       "/__tarvio/emit/x",
       {{"Host", s.host()}, {"X-Tarvio-Token", kToken}, {"Origin", "http://attacker.example"}},
       403},
      {"null origin",
       "POST",
       "/__tarvio/close",
       {{"Host", s.host()}, {"X-Tarvio-Token", kToken}, {"Origin", "null"}},
       403},
      {"call by GET", "GET", "/__tarvio/call/Echo", {{"Host", s.host()}, {"X-Tarvio-Token", kToken}}, 405},
      {"events without token", "GET", "/__tarvio/events", {{"Host", s.host()}}, 403},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client cl("127.0.0.1", s.port);
    cl.set_read_timeout(10, 0);
    auto r = c.method == "GET" ? cl.Get(c.path, c.headers) : cl.Post(c.path, c.headers, "[]", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  EXPECT_FALSE(s.returned) << "a refused close request must not close";
}

TEST(HttpShell, ServesTheEmbeddedInterfaceAndSetsTheCookieOnLoad) {
  ASSERT_TRUE(embedded::find("frontend/index.html")) << "the interface bundle is missing from this binary";
  RunningShell s;
  auto c = s.client();
  // The extra selftest parameter checks that the token is found among others and that a query does
  // not change which file is served.
  auto r = c.Get("/?token=" + kToken + "&selftest=1", {{"Host", s.host()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body, std::string(*embedded::find("frontend/index.html")));
  EXPECT_EQ(r->get_header_value("Set-Cookie"), "tarvio_token=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");

  // The script is fetched with nothing but the cookie, as a browser would after the first load.
  // The cookie is not set again; get_header_value gives an empty string for a header that is
  // absent.
  r = c.Get("/assets/index.js", {{"Host", s.host()}, {"Cookie", "tarvio_token=" + kToken}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Set-Cookie"), "");

  // A folder, a path below a file and an unknown name all give 404; none falls back to the index
  // page.
  for (const char* path : {"/nothing-here", "/assets/", "/index.html/x"}) {
    r = c.Get(path, s.auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found") << path;
  }
}

TEST(HttpShell, OpensOnlyWebAddressesAndTakesLogLines) {
  RunningShell s;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/relative", "", "httpx://x"}) {
    auto r = s.post("/__tarvio/open-url", json({{"url", url}}).dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << url;
  }
  // Capturing has to start before the request, since the line is written while it is handled.
  // GetCapturedStderr() ends the capture, so the next request logs normally.
  testing::internal::CaptureStderr();
  EXPECT_EQ(s.post("/__tarvio/log", R"({"level":"error","message":"from the page password=hunter2"})")->status, 200);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[shell] ERROR from the page password=***\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hunter2"), std::string::npos) << "the shell's log holds no secret";
  EXPECT_EQ(s.post("/__tarvio/log", "not json")->status, 400);
}

// The page learns whether the address could be opened, so it can show it when no browser starts.
TEST(HttpShell, OpenURLAnswersWhetherTheBrowserStarted) {
  tarvio::test::TempDir bin;
  const auto opener = bin / "xdg-open";
  // The script takes the place of the system's opener: it exits with 3 when the address contains
  // "fail" and with 0 otherwise, so the test chooses the outcome through the address and no
  // browser starts.
  tarvio::test::writeFile(opener, "#!/bin/sh\ncase \"$1\" in *fail*) exit 3;; esac\nexit 0\n");
  ::chmod(opener.c_str(), 0755);
  // The temporary folder comes first so that its xdg-open is found before an installed one. The
  // system folders stay on the path for whatever else needs them.
  tarvio::test::ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  RunningShell s;
  auto ok = s.post("/__tarvio/open-url", json({{"url", "https://docs.example.com/ok"}}).dump());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto failed = s.post("/__tarvio/open-url", json({{"url", "https://docs.example.com/fail"}}).dump());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  EXPECT_EQ(failed->body, "cannot open address: xdg-open exited with status 3");
}

TEST(HttpShell, EventsAfterAPageWentAwayWaitForTheNextPage) {
  RunningShell s;
  // Held by pointer so that the stream can be closed in the middle of the test.
  auto first = std::make_unique<EventStream>(s, "old-page");
  ASSERT_EQ(s.post("/__tarvio/ready", R"({"page":"old-page"})")->status, 200);
  s.shell->emit("seen", json(1));
  ASSERT_TRUE(first->waitFor("seen"));

  first.reset();  // the page reloads: its stream goes away
  // The server needs time to notice that the connection has gone. An event sent sooner could still
  // be written to the old stream instead of being kept for the next page.
  std::this_thread::sleep_for(1000ms);
  s.shell->emit("during-reload", json(2));

  EventStream second(s, "new-page");
  ASSERT_EQ(s.post("/__tarvio/ready", R"({"page":"new-page"})")->status, 200);
  EXPECT_TRUE(second.waitFor("during-reload"));
}
