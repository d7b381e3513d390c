// The HTTP client's request and response records share their names with the server's; the
// client's are named here before the server's are declared.
#include "platform/http_client.h"

namespace tarvio {
using UpstreamRequest = HttpRequest;
using UpstreamResponse = HttpResponse;
}  // namespace tarvio

#include "agent/agent_llm_proxy.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/http_server.h"
#include "platform/url.h"
#include "util/context.h"
#include "util/uuid.h"

namespace tarvio {

namespace {

// The interface's development server (vite) listens here in development builds.
constexpr int kDevServerPort = 34115;
constexpr size_t kUpstreamChunk = 4096;
constexpr const char* kAllowHeaders = "Authorization, Content-Type, *";
// How often the page's connection is looked at while the provider has not answered yet.
constexpr std::chrono::milliseconds kClientWatchInterval{100};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void refuse(httpserver::HttpResponse& res, int status, const std::string& text) {
  res.status = status;
  res.contentType = "text/plain; charset=utf-8";
  res.body = text + "\n";
}

// host and port of a Host header, as net.SplitHostPort splits them.
bool splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') return false;
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
    return true;
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos || hostport.find(':') != colon) return false;
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  return true;
}

// What the upstream reader hands the page, through a bounded queue so a slow page slows the
// upstream read instead of filling memory.
struct Relay {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool eof = false;
  bool stopped = false;
  std::function<void()> cancel;
  BodyReader body;
  std::thread reader;

  void run(size_t maxChunks) {
    std::string buf(kUpstreamChunk, '\0');
    while (true) {
      size_t n = 0;
      try {
        n = body.read(buf.data(), buf.size());
      } catch (const std::exception&) {
        n = 0;  // Once the status has gone out a failure simply ends the answer.
      }
      std::unique_lock lock(mu);
      if (n == 0 || stopped) {
        eof = true;
        cv.notify_all();
        return;
      }
      chunks.emplace_back(buf.data(), n);
      cv.notify_all();
      cv.wait(lock, [&] { return stopped || chunks.size() < maxChunks; });
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
    if (cancel) cancel();
    if (reader.joinable()) reader.join();
    body.close();
  }
};

}  // namespace

std::string defaultAgentLLMBaseURL(std::string_view provider) {
  static const std::map<std::string, std::string> roots = {
      {"openai", "https://api.openai.com/v1"},
      {"deepseek", "https://api.deepseek.com"},
      {"kimi", "https://api.moonshot.cn/v1"},
      {"moonshot", "https://api.moonshot.cn/v1"},
      {"moonshotai", "https://api.moonshot.cn/v1"},
      {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
      {"aliyun", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
      {"doubao", "https://ark.cn-beijing.volces.com/api/v3"},
      {"volcano", "https://ark.cn-beijing.volces.com/api/v3"},
      {"tencent", "https://api.hunyuan.cloud.tencent.com/v1"},
      {"anthropic", "https://api.anthropic.com/v1"},
      {"groq", "https://api.groq.com/openai/v1"},
      {"openrouter", "https://openrouter.ai/api/v1"},
  };
  auto it = roots.find(lowerASCII(provider));
  return it == roots.end() ? std::string() : it->second;
}

std::optional<std::string> agentLLMSubPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Dot segments resolved as RFC 3986 does (a ".." at the top stays there); a last "." or ".."
  // leaves the folder it names, so a trailing slash.
  std::vector<std::string_view> out;
  bool trailingSlash = false;
  size_t start = 1;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool last = slash == std::string_view::npos;
    trailingSlash = false;
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  if (trailingSlash) out.emplace_back();
  if (out.size() < 2 || out[0] != "agent" || out[1] != "llm") return std::nullopt;
  std::string sub;
  for (size_t i = 2; i < out.size(); ++i) sub += "/" + pathEscape(out[i]);
  return sub;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

AgentLLMProxy::AgentLLMProxy(Options options)
    : options_(std::move(options)),
      transport_(options_.transport ? options_.transport : defaultTransport()),
      token_(randomHex(32)) {}

AgentLLMProxy::~AgentLLMProxy() { stop(); }

void AgentLLMProxy::start() {
  HttpServer::Options opts;
  opts.maxBodyBytes = options_.maxBodyBytes;
  // A streamed answer lasts as long as the model writes; a quiet stretch must not end it.
  opts.readTimeoutSec = 300;
  auto server = std::make_unique<HttpServer>(opts);
  server->setFilter(
      [this](const httpserver::HttpRequest& req, httpserver::HttpResponse& res) { return precheck(req, res); });
  auto handler = [this](const httpserver::HttpRequest& req, httpserver::HttpResponse& res) { handle(req, res); };
  server->get(".*", handler);
  server->post(".*", handler);
  server->put(".*", handler);
  server->del(".*", handler);
  server->start(0);
  port_.store(server->port());
  server_ = std::move(server);
}

void AgentLLMProxy::stop() {
  if (server_) server_->stop();
}

void AgentLLMProxy::serveConnection(int fd) {
  if (!server_) throw Error("agent proxy not started");
  server_->serveConnection(fd);
}

bool AgentLLMProxy::originAllowed(const std::string& origin) const {
  if (options_.allowDevelopmentOrigins) {
    const std::string dev = ":" + std::to_string(kDevServerPort);
    if (origin == "http://127.0.0.1" + dev || origin == "http://localhost" + dev) return true;
  }
  if (!options_.interfaceOrigin) return false;
  const std::string own = options_.interfaceOrigin();
  return !own.empty() && origin == own;
}

bool AgentLLMProxy::precheck(const httpserver::HttpRequest& req, httpserver::HttpResponse& res) const {
  // 1. The loopback names on our own port only: a page elsewhere that rebinds its name to
  //    127.0.0.1 still sends its own name.
  std::string host, portText;
  if (!splitHostPort(req.header("Host"), host, portText) || (host != "127.0.0.1" && host != "localhost") ||
      portText != std::to_string(port())) {
    refuse(res, 403, "Invalid host");
    return true;
  }
  const std::string origin = req.header("Origin");
  if (!origin.empty() && !originAllowed(origin)) {
    refuse(res, 403, "Origin not allowed");
    return true;
  }
  if (!origin.empty()) {
    res.setHeader("Access-Control-Allow-Origin", origin);
    res.setHeader("Vary", "Origin");
  }
  res.setHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
  // The wildcard alone does not cover Authorization.
  res.setHeader("Access-Control-Allow-Headers", kAllowHeaders);
  // 2.
  if (req.method == "OPTIONS") {
    res.status = 200;
    res.contentType.clear();
    res.body.clear();
    return true;
  }
  // Any local process or any page's image tag could otherwise spend the user's key: only a
  // caller that read this run's token from the application gets through.
  const std::string auth = req.header("Authorization");
  static constexpr std::string_view kBearer = "Bearer ";
  const bool bearer = auth.size() > kBearer.size() && lowerASCII(auth.substr(0, kBearer.size())) == "bearer ";
  if (!bearer || !constantTimeEqual(std::string_view(auth).substr(kBearer.size()), token_)) {
    refuse(res, 401, "agent proxy token required");
    return true;
  }
  return false;
}

void AgentLLMProxy::handle(const httpserver::HttpRequest& req, httpserver::HttpResponse& res) const {
  if (precheck(req, res)) return;
  // 3.
  // The decoded path, dot segments resolved: what leaves /agent/llm would leave the base's path
  // upstream too, with the key.
  const std::optional<std::string> sub = agentLLMSubPath(req.path);
  if (!sub) {
    refuse(res, 404, "404 page not found");
    return;
  }
  const std::string& subPath = *sub;
  // 4.-5.
  std::optional<AgentLLMProvider> entry;
  try {
    if (!options_.settings) throw Error(ErrAgentLocalAIUnavailable);
    entry = options_.settings();
  } catch (const Error& e) {
    if (e.is(ErrAgentLocalAIUnavailable)) {
      refuse(res, 503, "local AI service unavailable");
      return;
    }
    refuse(res, 503, "failed to read translation LLM config: " + e.message());
    return;
  } catch (const std::exception& e) {
    refuse(res, 503, std::string("failed to read translation LLM config: ") + e.what());
    return;
  }
  // 6.
  if (!entry) {
    refuse(res, 400, "translation LLM not configured");
    return;
  }
  // 7.
  std::string base = entry->apiBase.empty() ? defaultAgentLLMBaseURL(entry->provider) : entry->apiBase;
  if (base.empty()) {
    refuse(res, 400, "agent LLM baseURL not configured");
    return;
  }
  // 8.
  if (entry->apiKey.empty()) {
    refuse(res, 401, "agent LLM API key not configured");
    return;
  }
  // 9. The sub-path only extends the base's path: scheme and host are always the base's.
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string target = base + subPath;
  if (target.rfind("http://", 0) != 0 && target.rfind("https://", 0) != 0) {
    refuse(res, 400, "target URL must be http(s)");
    return;
  }
  // 10.-12. The body was read by the server, within the size limit.
  auto relay = std::make_shared<Relay>();
  auto [ctx, cancel] = Context().withCancel();
  relay->cancel = cancel;
  UpstreamRequest up;
  up.method = "POST";
  up.url = target;
  up.body = req.body;
  up.ctx = ctx;
  up.followRedirects = false;
  if (const std::string ct = req.header("Content-Type"); !ct.empty()) up.headers.set("Content-Type", ct);
  up.headers.set("Authorization", "Bearer " + entry->apiKey);
  if (const std::string accept = req.header("Accept"); !accept.empty()) up.headers.set("Accept", accept);
  // 13. The provider may take long before its headers; a page that gives up meanwhile cancels the
  // upstream request at once, through the watcher below.
  UpstreamResponse answer;
  try {
    std::jthread watcher;
    if (req.clientConnected) {
      watcher = std::jthread([&req, cancel = cancel](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        while (!stop.stop_requested()) {
          cv.wait_for(lock, stop, kClientWatchInterval, [] { return false; });
          if (stop.stop_requested()) return;
          if (!req.clientConnected()) {
            cancel();
            return;
          }
        }
      });
    }
    answer = transport_->roundTrip(std::move(up));
  } catch (const std::exception& e) {
    refuse(res, 502, std::string("upstream request failed: ") + e.what());
    return;
  }
  // 14.
  for (const char* name : {"Content-Type", "Cache-Control", "Connection"}) {
    const std::string v = answer.headers.get(name);
    if (v.empty()) continue;
    if (std::string_view(name) == "Content-Type") {
      res.contentType = v;
    } else if (std::string_view(name) == "Connection") {
      // The page's connection is ours to manage; a hop-by-hop field of the provider's connection
      // does not describe it.
      continue;
    } else {
      res.setHeader(name, v);
    }
  }
  if (answer.headers.get("Content-Type").empty()) res.contentType.clear();
  res.status = answer.status;
  // 15.
  relay->body = std::move(answer.body);
  const size_t maxChunks = std::max<size_t>(1, options_.queueChunks);
  relay->reader = std::thread([relay, maxChunks] { relay->run(maxChunks); });
  res.chunked = [relay, maxChunks](HttpChunkSink& sink) {
    std::string out;
    bool finished = false;
    {
      std::unique_lock lock(relay->mu);
      relay->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !relay->chunks.empty() || relay->eof; });
      while (!relay->chunks.empty()) {
        out += relay->chunks.front();
        relay->chunks.pop_front();
      }
      finished = relay->eof && relay->chunks.empty();
    }
    relay->cv.notify_all();
    if (!out.empty() && !sink.write(out)) return false;
    if (finished) {
      sink.done();
      return true;
    }
    // Nothing arrived for a while: a page that has gone ends the upstream call too.
    if (out.empty() && sink.clientConnected && !sink.clientConnected()) return false;
    return true;
  };
  res.onClose = [relay] { relay->stop(); };
}

}  // namespace tarvio
