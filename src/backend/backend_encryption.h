#pragma once
// End-to-end sealing of every call to the backend's API, as one layer of the HTTP client's
// transport chain. Per request: an ephemeral X25519 key against the backend's static key, HKDF-SHA256
// request and response keys, the caller's method, target and headers sealed into one header, the
// body sent as a stream of sealed frames, and the sealed frames of the reply opened one at a time.
// Only the six protocol headers travel in the clear.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/http_client.h"
#include "platform/url.h"

namespace tarvio {

struct APIEncryptionConfig {
  bool Enabled = false;
  std::string KeyID;            // the backend key pair's identifier, e.g. "2026-08-v1"
  std::string ServerPublicKey;  // the backend's X25519 public key, standard base64 (44 characters)
};

// The configuration every backend caller builds from the version record: enabled when either
// value is set, so a broken record (placeholder id, no key) fails every request instead of sending
// it in the clear.
APIEncryptionConfig apiEncryptionConfig(const std::string& keyID, const std::string& serverPublicKey);

// HKDF info: names this program and version 1 of the scheme; the backend uses the same 27 bytes.
inline constexpr std::string_view kBackendPayloadInfo = "TarvioAI backend payload v1";
static_assert(kBackendPayloadInfo.size() == 27);

inline constexpr std::size_t kBackendFramePlaintext = 65536;  // largest plaintext of one frame
inline constexpr std::size_t kBackendFrameOverhead = 16;      // the GCM tag

// The protocol headers.
inline constexpr const char* kHeaderProtocol = "X-QX-Protocol";
inline constexpr const char* kHeaderKeyID = "X-QX-Key-Id";
inline constexpr const char* kHeaderEphemeralKey = "X-QX-Ephemeral-Key";
inline constexpr const char* kHeaderRequestID = "X-QX-Request-Id";
inline constexpr const char* kHeaderTimestamp = "X-QX-Timestamp";
inline constexpr const char* kHeaderMeta = "X-QX-Meta";
inline constexpr const char* kHeaderEncrypted = "X-QX-Encrypted";

// RFC 5869 HKDF with SHA-256 (extract and expand, on HMAC-SHA256).
std::string hkdfSHA256(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length);

// The 80 bytes of one request's key material, cut in order.
struct backendKeys {
  std::string requestKey;           // 32 bytes: metadata and request body frames
  std::string responseKey;          // 32 bytes: reply body frames
  std::string requestNoncePrefix;   // 8 bytes
  std::string responseNoncePrefix;  // 8 bytes
};
backendKeys deriveBackendKeys(std::string_view sharedSecret, std::string_view requestID);

// A 12-byte nonce: the direction's prefix and the frame counter, big-endian.
std::string backendNonce(std::string_view prefix, std::uint32_t counter);
// Associated data of one sealed piece: "1", direction, request id (header form), timestamp,
// method, request URI and counter, joined by line feeds.
std::string backendAAD(std::string_view direction, std::string_view requestID, std::string_view timestamp,
                       std::string_view method, std::string_view requestURI, std::uint32_t counter);

// Go's canonical header name ("x-qx-key-id" -> "X-Qx-Key-Id"); names with characters outside the
// token set are kept as they are.
std::string canonicalHeaderKey(std::string_view name);

// The sealed description of the caller's request.
struct backendRequestMeta {
  std::string method;
  std::string requestUri;
  std::map<std::string, std::vector<std::string>> headers;  // canonical name -> values in order
  std::int64_t contentLength = 0;                           // -1 when unknown
};
std::string encodeBackendRequestMeta(const backendRequestMeta& meta);

// Everything the frames of one direction of one request share.
struct backendFrameContext {
  std::string key;
  std::string noncePrefix;
  std::string requestID;  // header form
  std::string timestamp;
  std::string method;
  std::string requestURI;
};

// The producer of a sealed request body: reads the caller's body through a 64 KiB buffer, one frame
// per read that returns bytes (a 4-byte big-endian length, then ciphertext and tag), counters from
// 1. Stops with "backend encryption: request cancelled" once ctx is done, on a read error, or
// when the sender stops reading; closes the caller's body in every case.
BodyProducer newFrameEncryptBody(std::shared_ptr<BodySource> body, backendFrameContext frames, Context ctx);

// The reader that replaces the body of a sealed reply: opens one frame at a time.
class frameDecryptBody : public BodySource {
 public:
  // Throws when the cipher cannot be built; the received body is closed then.
  frameDecryptBody(BodyReader received, const backendFrameContext& frames);
  std::size_t read(char* buf, std::size_t n) override;
  void close() noexcept override { received_.close(); }

 private:
  // Reads exactly n bytes; returns how many arrived before the end.
  std::size_t readFull(char* buf, std::size_t n);

  BodyReader received_;
  crypto::AESGCM cipher_;
  std::string noncePrefix_;
  std::string requestID_;
  std::string timestamp_;
  std::string method_;
  std::string requestURI_;
  std::uint32_t counter_ = 1;
  std::string sealed_;
  std::string plaintext_;
  std::size_t pos_ = 0;
};

class BackendEncryptionTransport : public Transport {
 public:
  // The clock and the random source; both must be safe for concurrent use.
  struct Sources {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<void(char* out, std::size_t n)> random;
  };

  BackendEncryptionTransport(std::optional<URLParts> base, APIEncryptionConfig config, std::shared_ptr<Transport> next,
                             Sources sources = {});
  HttpResponse roundTrip(HttpRequest req) override;
  // Sealed only when enabled and under the base address (same scheme and host, path equal to the
  // base path or below it).
  bool matches(const HttpRequest& req) const;

 private:
  HttpResponse seal(HttpRequest req);

  std::optional<URLParts> base_;
  APIEncryptionConfig config_;
  std::shared_ptr<Transport> next_;
  Sources sources_;
};

// Throws "backend encryption: invalid backend URL %q" when the address has no scheme or host.
// An absent inner transport means the default one.
std::shared_ptr<BackendEncryptionTransport> NewBackendEncryptionTransport(
    const std::string& baseURL, const APIEncryptionConfig& config, std::shared_ptr<Transport> inner = nullptr,
    BackendEncryptionTransport::Sources sources = {});

// A client with the given overall time-out over the sealing transport. A rejected base address
// still gives a client, one whose transport seals nothing.
HttpClient NewBackendHTTPClient(const std::string& baseURL, std::chrono::milliseconds timeout,
                                const APIEncryptionConfig& config, std::shared_ptr<Transport> inner = nullptr);

}  // namespace tarvio
