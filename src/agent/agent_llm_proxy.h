#pragma once
// The loopback proxy between the page's agent and the LLM provider of the translation settings: it
// adds the provider key, which never reaches the page, and streams the answer back as it arrives.
// Only the application's own page may use it: loopback host on our port, the interface's origin,
// and the per-run token the page reads through a bound method.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace tarvio {

class Transport;
inline namespace httpserver {
struct HttpRequest;
struct HttpResponse;
class HttpServer;
}  // namespace httpserver

// The application's AI service is not the local AI client (the mock, or none).
inline const Sentinel ErrAgentLocalAIUnavailable{"local AI service unavailable"};

// A request body above this is answered with 413.
inline constexpr size_t kAgentProxyMaxBodyBytes = size_t(8) << 20;

// The first translation-LLM entry of the local AI server's settings, as far as the proxy uses it.
struct AgentLLMProvider {
  std::string provider;
  std::string apiKey;
  std::string apiBase;
};

// The default API root of a provider name (case-insensitive); empty when the name has none.
std::string defaultAgentLLMBaseURL(std::string_view provider);

// What follows /agent/llm in a decoded request path, with its dot segments resolved and each
// segment escaped again, ready to extend the provider's base address ("" for /agent/llm itself).
// nullopt when the resolved path is neither /agent/llm nor under it: "..", also decoded from
// "%2e%2e" or "..%2f", never leaves the base's path.
std::optional<std::string> agentLLMSubPath(std::string_view decodedPath);

// True when a and b are equal, in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

class AgentLLMProxy {
 public:
  struct Options {
    // Read anew for every request. nullopt: no translation-LLM entry. Throws
    // ErrAgentLocalAIUnavailable when there is no local AI client; any other error is a failed read.
    std::function<std::optional<AgentLLMProvider>()> settings;
    // The origin the window shell serves the interface from (asked per request; may be empty).
    std::function<std::string()> interfaceOrigin;
    // The interface's development server origins (port 34115) are accepted only in development builds.
    bool allowDevelopmentOrigins = false;
    // Upstream transport; empty: the process's default transport.
    std::shared_ptr<Transport> transport;
    // Request bodies above this get 413.
    size_t maxBodyBytes = kAgentProxyMaxBodyBytes;
    // Chunks waiting for a slow page before the upstream read pauses.
    size_t queueChunks = 64;
  };

  explicit AgentLLMProxy(Options options);
  ~AgentLLMProxy();
  AgentLLMProxy(const AgentLLMProxy&) = delete;
  AgentLLMProxy& operator=(const AgentLLMProxy&) = delete;

  // Listens on 127.0.0.1 with a port the system chooses and serves on threads of its own. Throws
  // when it cannot listen.
  void start();
  // 0 before a successful start.
  int port() const { return port_.load(); }
  // The per-run token the page sends as "Authorization: Bearer <token>".
  const std::string& token() const { return token_; }
  void stop();
  // Serves one connected socket as an accepted connection (fuzz targets; needs a started proxy).
  void serveConnection(int fd);

  // One request (also used by fuzz targets through a socket pair).
  void handle(const httpserver::HttpRequest& request, httpserver::HttpResponse& response) const;
  // The checks that need no body: host, origin, the preflight and the token. True when they
  // answered the request.
  bool precheck(const httpserver::HttpRequest& request, httpserver::HttpResponse& response) const;

 private:
  bool originAllowed(const std::string& origin) const;

  Options options_;
  std::shared_ptr<Transport> transport_;
  std::string token_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<int> port_{0};
};

}  // namespace tarvio
