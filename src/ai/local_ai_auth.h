#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/ai_service_log.h"
#include "platform/http_client.h"
#include "util/errors.h"

// The HTTP client of the two local services (the local AI server and the digital-human service):
// every request passes the install-lock lease, the GPU guard and then the signing step, which
// adds X-Client-Id, X-Timestamp and X-Sign made with the key the local AI server leaves in its
// .profile file.
namespace tarvio {

// The transport's two fixed refusals; callers recognise them by identity and show their text.
inline const Sentinel ErrLocalGPUBusy{"本地GPU任务暂不可用"};
inline const Sentinel ErrLocalTaskNotSubmitted{"本地任务未提交"};

// What client and local services agree on (resources/local_ai/signing.json, which the test
// stand-ins read too): the client identifier, and how the 27-byte key is cut from the key pool.
struct LocalAISigningConstants {
  std::string clientId;              // 15 characters, lower-case letters and hyphens
  std::vector<size_t> pieceLengths;  // five entries summing to 27
  size_t baseOffset = 0;
  size_t poolLength = 0;     // the pool is exactly this many bytes ...
  std::string poolAlphabet;  // ... each one of these
};
const LocalAISigningConstants& localAISigningConstants();

// Where the key file may be, in search order (at most seven, absolute and cleaned, no repeats).
std::vector<std::string> localAIAuthKeyCandidates();
// The same from given inputs: `env` reads an environment variable (nullopt when unset); exeDir and
// cwd are the executable's folder and the working directory when known.
std::vector<std::string> localAIAuthKeyCandidatesFor(
    const std::function<std::optional<std::string>(const char* name)>& env,
    const std::optional<std::filesystem::path>& exeDir, const std::optional<std::filesystem::path>& cwd);

// The key built from a key file's text (already trimmed by the caller); throws "empty key pool",
// "key pool too short", or, for text that is not a key pool at all (a shell's ~/.profile found in
// the working directory), "key pool has an unexpected form".
std::string extractLocalAISigningKey(std::string_view pool);

struct LocalAISigningKeyLookup {
  std::string key;                   // empty when none was found
  std::string path;                  // the file it came from
  std::vector<std::string> checked;  // every candidate, in order
  std::optional<Error> error;        // set when no candidate gave a key
};
// Searches the candidates afresh (the key is never cached, so a rewritten file counts at once).
LocalAISigningKeyLookup loadLocalAISigningKey();
LocalAISigningKeyLookup loadLocalAISigningKeyFrom(const std::vector<std::string>& candidates);

// HMAC-SHA256 over clientId followed by timestamp, keyed with the key: 64 lower-case hex digits.
std::string computeLocalAISignature(std::string_view key, std::string_view clientId, std::string_view timestamp);

// The URL path of an address ("" when it has none), without query or fragment.
std::string urlPathOf(std::string_view url);

// The transport of every local-service client. roundTrip runs the whole chain (lease, GPU guard,
// signed send); roundTripSigned is the last step alone, for the guard's own polls and releases.
class localAIAuthTransport : public Transport {
 public:
  // base: the transport that actually sends (defaultTransport() when null).
  explicit localAIAuthTransport(std::shared_ptr<Transport> base);
  ~localAIAuthTransport() override;

  HttpResponse roundTrip(HttpRequest req) override;
  HttpResponse roundTripSigned(HttpRequest req);

  void setLogCallback(LogCallback callback);
  void log(const std::string& level, const std::string& message, const nlohmann::json& data);

  const std::shared_ptr<Transport>& base() const { return base_; }

 private:
  std::shared_ptr<Transport> base_;
  std::unique_ptr<Transport> chain_;  // lease -> GPU guard -> signed send
  std::shared_mutex mu_;
  LogCallback onLog_;
};

// Refuses a redirect that leaves the first request's scheme and host, and the tenth redirect.
RedirectPolicy localAIRedirectPolicy();

// A new client for the local services with its own proxy-free connection pool. timeout: the limit
// of each request, zero for none. Copies with another limit: client.withTimeout(...).
HttpClient NewLocalAIHTTPClient(std::chrono::milliseconds timeout);
inline HttpClient NewLocalAIHTTPClient(std::chrono::seconds timeout) {
  return NewLocalAIHTTPClient(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

// The signing transport of a client made by NewLocalAIHTTPClient, or nullptr.
localAIAuthTransport* localAIAuthTransportOf(const HttpClient& client);

}  // namespace tarvio
