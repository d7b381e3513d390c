// The agent LLM proxy over real sockets, with the chat stand-in as the provider.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "support/raw_http.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

namespace tarvio {
using ClientRequest = HttpRequest;
using ClientResponse = HttpResponse;
}  // namespace tarvio

#include "agent/agent_llm_proxy.h"

using namespace tarvio;
using namespace tarvio::test;
using json = nlohmann::json;

namespace {

constexpr const char* kKey = "sk-proxy-secret-1234";
constexpr const char* kOrigin = "http://127.0.0.1:5999";

// The chunked framing taken off a raw body.
std::string dechunk(const std::string& raw) {
  // Each round reads a hexadecimal size line, copies that many bytes and steps over the line end
  // after them. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, "hello" is taken from 3,
  // and pos moves to 10, where the size 0 ends the loop. A body cut off early gives what had
  // arrived, but a size line that does not start with a hexadecimal number makes stoul throw.
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const size_t n = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out += raw.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// One request with the given header lines and body, answered and closed.
RawResponse exchange(int port, const std::string& method, const std::string& target, const std::string& host,
                     const std::string& headers, const std::string& body = "") {
  // The caller's header lines must each end in their own line break, because Content-Length is
  // joined straight onto them. An empty host leaves the Host line out altogether.
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) req += "Host: " + host + "\r\n";
  req += headers + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return parseRawResponse(rawExchange(port, req, 20000));
}

// The order of the members matters. provider is built from the address of chat, so chat comes
// first, and proxy comes last so that it is destroyed while the settings it calls back into still
// exist. The lambdas hold this, so a rig must stay where it was constructed.
struct ProxyRig {
  std::unique_ptr<Standin> chat = Standin::chat({"--key", kKey});
  std::optional<AgentLLMProvider> provider = AgentLLMProvider{"openai", kKey, chat->baseURL() + "/v1"};
  std::function<std::optional<AgentLLMProvider>()> settings = [this] { return provider; };
  std::unique_ptr<AgentLLMProxy> proxy;

  explicit ProxyRig(bool dev = false) {
    AgentLLMProxy::Options o;
    // The option calls through the member instead of copying it. A test can therefore replace
    // settings, or just edit provider, between two requests, and the next request sees the change
    // without a restart of the proxy.
    o.settings = [this] { return settings(); };
    o.interfaceOrigin = [] { return std::string(kOrigin); };
    o.allowDevelopmentOrigins = dev;
    proxy = std::make_unique<AgentLLMProxy>(std::move(o));
    proxy->start();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(proxy->port()); }
  std::string auth() const { return "Authorization: Bearer " + proxy->token() + "\r\n"; }
  // The Content-Type line is added after the caller's headers, so those must be empty or end in a
  // line break.
  RawResponse post(const std::string& target, const std::string& headers, const std::string& body = "{}") {
    return exchange(proxy->port(), "POST", target, host(), headers + "Content-Type: application/json\r\n", body);
  }
  size_t upstreamCalls() const {
    size_t n = 0;
    for (const auto& r : chat->requests())
      if (r.contains("allHeaders")) ++n;
    return n;
  }
  // A streamed call through the HTTP client, returning the open response.
  ClientResponse open(const std::string& body, const Context& ctx = Context()) {
    // The response is returned with its body unread, which lets a test time the arrival of events
    // or drop the connection halfway.
    ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(proxy->port()) + "/agent/llm/chat/completions";
    req.headers.set("Authorization", "Bearer " + proxy->token());
    req.headers.set("Origin", kOrigin);
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    req.ctx = ctx;
    // Proxy settings from the environment are ignored, as they could divert this loopback call.
    // The transport is a temporary, so the response has to remain readable after it is gone.
    return CurlTransport(CurlTransportOptions{.proxyFromEnvironment = false}).roundTrip(std::move(req));
  }
};

// A provider that takes the request and never sends its headers; it notes when the caller closes
// the connection. Closing it lets a caller still waiting go.
class SilentProvider {
 public:
  // The port is left at 0 for the system to choose, and getsockname then reads back the one it
  // gave. The socket is already listening before the thread starts, so a caller that connects
  // early waits in the queue and is not refused.
  SilentProvider() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_, 8), 0);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The flag is seen within one poll interval, about a tenth of a second. The listening socket is
  // closed only after the join, so the thread cannot be polling a descriptor that is already
  // closed.
  ~SilentProvider() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  bool received() const { return received_; }
  bool callerClosed() const { return callerClosed_; }

 private:
  // Waits for fd to be readable, a tenth of a second at a time; false once stopping.
  bool waitReadable(int fd) {
    // A hang-up or an error also makes poll return a positive count, so true means only that recv
    // will not block. A timeout or an interrupted poll goes round again and looks at the flag.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  // One connection is served and the rest are left in the queue. Leaving the loop closes that
  // connection, which is what releases a caller still waiting for headers when the object is
  // destroyed.
  void run() {
    if (!waitReadable(listenFd_)) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    while (waitReadable(fd)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value a broken connection, and both count as the
      // caller leaving. When the loop ends because of stop_ instead, callerClosed_ stays false.
      if (n <= 0) {
        callerClosed_ = true;
        break;
      }
      received_ = true;
    }
    ::close(fd);
  }
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, received_{false}, callerClosed_{false};
  std::thread thread_;
};

}  // namespace

// Every refusal ends before the provider is called: the stand-in records no request at all.
TEST(AgentLLMProxy, RefusalsNeverReachTheProvider) {
  // Most rows are right in everything but one thing, so the status shows which check refused them.
  // The host and origin rows carry the valid token and still get 403, and the path rows carry both
  // token and origin and get 404.
  ProxyRig rig;
  const std::string ok = rig.auth() + "Origin: " + kOrigin + "\r\n";
  struct Case {
    std::string name;
    std::function<RawResponse()> send;
    int status;
    std::string body;
  } cases[] = {
      {"foreign host",
       [&] {
         // The port is the proxy's own, so only the foreign name can be at fault. The next row
         // turns this round with localhost and a wrong port.
         return exchange(rig.proxy->port(), "POST", "/agent/llm", "evil.example:" + std::to_string(rig.proxy->port()),
                         rig.auth());
       },
       403, "Invalid host\n"},
      {"other port", [&] { return exchange(rig.proxy->port(), "POST", "/agent/llm", "localhost:1", rig.auth()); }, 403,
       "Invalid host\n"},
      {"foreign origin",
       [&] { return rig.post("/agent/llm/chat/completions", rig.auth() + "Origin: https://evil.example\r\n"); }, 403,
       "Origin not allowed\n"},
      {"dev origin in a shipped build",
       [&] { return rig.post("/agent/llm/chat/completions", rig.auth() + "Origin: http://localhost:34115\r\n"); }, 403,
       "Origin not allowed\n"},
      {"no token (an image tag)",
       [&] { return exchange(rig.proxy->port(), "GET", "/agent/llm/chat/completions", rig.host(), ""); }, 401,
       "agent proxy token required\n"},
      {"the old fixed key",
       [&] { return rig.post("/agent/llm/chat/completions", "Authorization: Bearer agent-proxy\r\n"); }, 401,
       "agent proxy token required\n"},
      {"token prefix",
       [&] {
         // The first ten characters of the real token must not be enough: the comparison has to
         // cover its whole length.
         return rig.post("/agent/llm/chat/completions",
                         "Authorization: Bearer " + rig.proxy->token().substr(0, 10) + "\r\n");
       },
       401, "agent proxy token required\n"},
      {"other path", [&] { return rig.post("/v1/chat/completions", ok); }, 404, "404 page not found\n"},
      {"prefix without slash", [&] { return rig.post("/agent/llmx", ok); }, 404, "404 page not found\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = c.send();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
  }

  // These requests are valid in themselves, so the answer depends on what the settings callback
  // does. The error for an unavailable local service gets a fixed text, while the message of any
  // other exception is passed on to the page.
  struct SettingsCase {
    std::string name;
    std::function<std::optional<AgentLLMProvider>()> settings;
    int status;
    std::string body;
  } settingsCases[] = {
      {"mock service", []() -> std::optional<AgentLLMProvider> { throw Error(ErrAgentLocalAIUnavailable); }, 503,
       "local AI service unavailable\n"},
      {"config read fails", []() -> std::optional<AgentLLMProvider> { throw Error("HTTP 500: boom"); }, 503,
       "failed to read translation LLM config: HTTP 500: boom\n"},
      {"no entry", [] { return std::nullopt; }, 400, "translation LLM not configured\n"},
      {"unknown provider",
       [] {
         // No default address exists for this name and the entry gives none, so there is nowhere
         // to send the request. The row after it does give an address, so that only the missing
         // key can be the reason.
         return AgentLLMProvider{"mystery", kKey, ""};
       },
       400, "agent LLM baseURL not configured\n"},
      {"no key",
       [&] {
         return AgentLLMProvider{"openai", "", rig.chat->baseURL()};
       },
       401, "agent LLM API key not configured\n"},
      {"not http",
       [] {
         return AgentLLMProvider{"openai", kKey, "ftp://127.0.0.1/v1"};
       },
       400, "target URL must be http(s)\n"},
  };
  for (auto& c : settingsCases) {
    SCOPED_TRACE(c.name);
    rig.settings = c.settings;
    RawResponse r = rig.post("/agent/llm/chat/completions", ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
  }
  // Nothing listens there: the transport's error, never the key.
  rig.settings = [] { return AgentLLMProvider{"openai", kKey, "http://127.0.0.1:1/v1"}; };
  RawResponse down = rig.post("/agent/llm/chat/completions", ok);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body.rfind("upstream request failed: ", 0), 0u) << down.body;
  EXPECT_EQ(down.body.find(kKey), std::string::npos);

  // 8 MiB and one byte: refused before anything is read into a request.
  rig.settings = [&] { return rig.provider; };
  RawResponse big = rig.post("/agent/llm/chat/completions", ok, std::string(kAgentProxyMaxBodyBytes + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  // A single count at the end covers the header, path and settings rows as well as the oversized
  // body.
  EXPECT_EQ(rig.upstreamCalls(), 0u);
}

TEST(AgentLLMProxy, PreflightAndDevelopmentOrigins) {
  ProxyRig rig;
  // A preflight is answered on any path and without a token, because browsers send it without
  // credentials. Demanding one would block the real request before it was made.
  RawResponse pre =
      exchange(rig.proxy->port(), "OPTIONS", "/anything/else", rig.host(),
               std::string("Origin: ") + kOrigin + "\r\nAccess-Control-Request-Headers: authorization\r\n");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-origin"), kOrigin);
  // The allowed origin in the answer depends on the request, so a cache must not give one origin's
  // answer to another.
  EXPECT_EQ(pre.header("vary"), "Origin");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "POST, OPTIONS");
  EXPECT_NE(pre.header("access-control-allow-headers").find("Authorization"), std::string::npos);

  // This is the same origin that the refusal test sees turned away with 403. Only the development
  // option differs.
  ProxyRig dev(true);
  RawResponse r = dev.post("/agent/llm/models", dev.auth() + "Origin: http://localhost:34115\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:34115");
  EXPECT_EQ(defaultAgentLLMBaseURL("DeepSeek"), defaultAgentLLMBaseURL("deepseek"));
  // Two empty strings would satisfy the comparison above, so the address must also be shown to
  // exist.
  EXPECT_NE(defaultAgentLLMBaseURL("DeepSeek"), "");
  EXPECT_EQ(defaultAgentLLMBaseURL("Qwen").substr(defaultAgentLLMBaseURL("Qwen").find('/', 8)), "/compatible-mode/v1");
}

// What reaches the provider: POST whatever the page's method, the base's path extended by the
// sub-path, no query, the key as the only credential, and only the three allowed headers.
TEST(AgentLLMProxy, ForwardsAsPostWithTheKeyOnly) {
  ProxyRig rig;
  // The extra slashes at the end of the base must go before the sub-path is added, so that the
  // request arrives at /v1/models.
  rig.provider->apiBase = rig.chat->baseURL() + "/v1///";
  RawResponse models = exchange(rig.proxy->port(), "GET", "/agent/llm/models?debug=1", rig.host(),
                                rig.auth() + "X-Secret-Cookie: page\r\nAccept: application/json\r\n");
  EXPECT_EQ(models.status, 200);
  EXPECT_NE(dechunk(models.body).find("standin-model"), std::string::npos);
  const json sent = rig.chat->lastRequestTo("/v1/models");
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["allHeaders"]["Authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(sent["allHeaders"]["Accept"], "application/json");
  EXPECT_FALSE(sent["allHeaders"].contains("X-Secret-Cookie"));
  // The token is meant for the proxy alone. The whole header object is searched, since it could
  // have been carried along under any name.
  EXPECT_EQ(sent["allHeaders"].dump().find(rig.proxy->token()), std::string::npos);

  // This base already names the full endpoint. The page's path has nothing after /agent/llm, so
  // the base is used as it stands and not extended a second time.
  rig.provider->apiBase = rig.chat->baseURL() + "/v1/chat/completions";
  RawResponse whole = rig.post("/agent/llm", rig.auth(), R"({"model":"m","messages":[],"stream":true})");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(rig.chat->requestsTo("/v1/chat/completions").size(), 1u);
  EXPECT_EQ(rig.chat->lastRequestTo("/v1/chat/completions")["allHeaders"]["Content-Type"], "application/json");

  // The provider's refusals pass through unchanged.
  rig.provider->apiBase = rig.chat->baseURL() + "/v1";
  for (int status : {401, 429}) {
    SCOPED_TRACE(status);
    rig.chat->controlPost("/_standin/chat", {{"status", status}});
    RawResponse r = rig.post("/agent/llm/chat/completions", rig.auth(), R"({"model":"m","messages":[],"stream":true})");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(dechunk(r.body))["error"]["code"], status);
  }
  rig.chat->controlPost("/_standin/chat", {{"clear", true}});
  rig.provider->apiKey = "sk-wrong";
  RawResponse wrongKey =
      rig.post("/agent/llm/chat/completions", rig.auth(), R"({"model":"m","messages":[],"stream":true})");
  EXPECT_EQ(wrongKey.status, 401);
  EXPECT_EQ(json::parse(dechunk(wrongKey.body))["error"]["code"], "invalid_api_key");
}

// Events reach the page as the provider sends them: the first arrives before the provider has
// sent the last one.
TEST(AgentLLMProxy, StreamsAtTheProvidersPace) {
  ProxyRig rig;
  // The delay spreads the four pieces out in time, and the stamp records in each event when it was
  // sent. Without the delay, the first arrival and the last sending could lie too close together
  // to tell streaming from buffering.
  rig.chat->controlPost(
      "/_standin/chat",
      {{"scripts", json::array({{{"text", {"a", "b", "c", "d"}}}})}, {"chunk_delay", 0.4}, {"stamp", true}});
  ClientResponse resp = rig.open(R"({"model":"m","messages":[],"stream":true})");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.get("Content-Type"), "text/event-stream");
  std::string got;
  char buf[4096];
  int64_t firstArrival = 0;
  while (size_t n = resp.body.read(buf, sizeof buf)) {
    got.append(buf, n);
    // An event is complete at its blank line. The time is taken once, from the system clock in
    // nanoseconds, because it is compared with stamps made by another process.
    if (!firstArrival && got.find("\n\n") != std::string::npos)
      firstArrival =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
  }
  EXPECT_NE(got.find("data: [DONE]"), std::string::npos);
  // The stamp of the last content event: when the stand-in sent it.
  int64_t lastStamp = 0;
  size_t pos = 0;
  // Searching for the opening brace passes over the closing [DONE] line, which is not JSON. The
  // prefix "data: " is 6 characters long, so the JSON text starts at pos + 6 and runs up to the
  // blank line. Each round overwrites the stamp, leaving that of the last event.
  while ((pos = got.find("data: {", pos)) != std::string::npos) {
    const size_t end = got.find("\n\n", pos);
    const json event = json::parse(got.substr(pos + 6, end - pos - 6));
    lastStamp = event["stamp"].get<int64_t>();
    pos = end;
  }
  // Had the proxy collected the answer before passing it on, the first event would have arrived
  // only after the last one was sent.
  EXPECT_LT(firstArrival, lastStamp);
}

// A page that goes away ends the provider's transfer too, even while the provider is silent.
TEST(AgentLLMProxy, DroppedPageClosesTheUpstream) {
  ProxyRig rig;
  rig.chat->controlPost("/_standin/chat", {{"stall_after", 2}});
  {
    ClientResponse resp = rig.open(R"({"model":"m","messages":[],"stream":true})");
    ASSERT_EQ(resp.status, 200);
    char buf[4096];
    std::string got;
    // The text may be split over several reads, so the search runs over all that has been
    // gathered. A read of 0 means the answer ended early and fails the test, where the loop would
    // otherwise go on forever.
    while (got.find("你好") == std::string::npos) {
      const size_t n = resp.body.read(buf, sizeof buf);
      ASSERT_GT(n, 0u);
      got.append(buf, n);
    }
    resp.body.close();  // the page aborts
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : rig.chat->requests())
      if (r.value("event", "") == "client_gone") return true;
    return false;
  })) << "the provider's connection stayed open";

  // A provider that drops its end mid-answer just ends the page's answer.
  rig.chat->controlPost("/_standin/chat", {{"clear", true}});
  rig.chat->controlPost("/_standin/chat", {{"disconnect_after", 1}});
  ClientResponse cut = rig.open(R"({"model":"m","messages":[],"stream":true})");
  ASSERT_EQ(cut.status, 200);
  std::string rest;
  // The cut may show up as a short body or as an exception, and either is accepted. What must not
  // happen is an answer that looks properly finished.
  try {
    rest = cut.body.readAll();
  } catch (const std::exception&) {
  }
  EXPECT_EQ(rest.find("[DONE]"), std::string::npos);
}

// Dot segments, percent-encoded or not, never take the key outside the base's path: a path that
// leaves /agent/llm once they are resolved is not found and nothing goes upstream; one that stays
// inside is sent resolved, and a decoded "?" stays part of the path.
TEST(AgentLLMProxy, DotSegmentsStayUnderTheBase) {
  ProxyRig rig;
  for (const char* target :
       {"/agent/llm/../../x", "/agent/llm/%2e%2e/%2e%2e/x", "/agent/llm/..%2fx", "/agent/llm/..%2F..%2Fx",
        "/agent/llm/chat/../../../v1/x", "/agent/llm/%2E%2E", "/agent/llm/./../x", "/agent/llm/.%2e/x"}) {
    SCOPED_TRACE(target);
    RawResponse r = rig.post(target, rig.auth());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(rig.upstreamCalls(), 0u);

  // Here the dots cancel out inside the prefix: chat/%2e%2e/./models becomes models, which goes to
  // /v1/models.
  RawResponse inside = rig.post("/agent/llm/chat/%2e%2e/./models", rig.auth());
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(rig.chat->requestsTo("/v1/models").size(), 1u);
  rig.post("/agent/llm/models%3Fx=1%23y", rig.auth());
  EXPECT_EQ(rig.chat->requestsTo("/v1/models%3Fx=1%23y").size(), 1u);
  // The count is still 1, which shows that the encoded question mark did not turn the second
  // request into /v1/models with a query.
  EXPECT_EQ(rig.chat->requestsTo("/v1/models").size(), 1u);

  // An empty sub-path means the base itself, while no value means the path is outside the prefix
  // and gets a 404. Double slashes are kept, a space is encoded again, and a ".." at the root has
  // nothing to remove, so "/../agent/llm/x" still counts as inside.
  struct Case {
    std::string path;
    std::optional<std::string> sub;
  } cases[] = {
      {"/agent/llm", ""},
      {"/agent/llm/", "/"},
      {"/agent/llm/chat/..", "/"},
      {"/agent/llm//chat", "//chat"},
      {"/agent/llm/a b/c:d", "/a%20b/c:d"},
      {"/../agent/llm/x", "/x"},
      {"/agent/llm/..", std::nullopt},
      {"/agent/llmx", std::nullopt},
      {"agent/llm", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agentLLMSubPath(c.path), c.sub) << c.path;
}

// A page that goes away while the provider has not even sent its headers ends the upstream
// request then, not when the provider finally answers.
TEST(AgentLLMProxy, DroppedPageCancelsBeforeTheHeaders) {
  ProxyRig rig;
  SilentProvider silent;  // declared after the rig: it goes first and lets a waiting proxy go
  rig.provider->apiBase = silent.baseURL();
  // The request goes over a bare socket because the HTTP client's call would not return before
  // headers arrive, and this test has to hang up before that.
  const int fd = dialLoopback(rig.proxy->port());
  ASSERT_GE(fd, 0);
  const std::string body = R"({"model":"m","messages":[],"stream":true})";
  const std::string request = "POST /agent/llm/chat/completions HTTP/1.1\r\nHost: " + rig.host() + "\r\n" + rig.auth() +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection that is already closed into a failed send. The default signal
  // would end the whole test program.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Waiting for the provider to have received data places the hang-up in the phase under test,
  // with the upstream request sent and its headers still outstanding.
  ASSERT_TRUE(eventually([&] { return silent.received(); })) << "the request never reached the provider";
  ::close(fd);  // the page aborts
  // The provider is still silent and still running at this point, so the only thing that can set
  // this flag is the proxy giving up its own connection.
  EXPECT_TRUE(eventually([&] { return silent.callerClosed(); })) << "the provider's request stayed open";
}
