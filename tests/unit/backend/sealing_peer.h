#pragma once
// The backend's side of the payload sealing, written from the primitives, for tests that look at
// what the transport sends and hand it replies: a transport that captures each request (draining a
// streamed body) and answers through a function the test gives.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend_encryption.h"
#include "platform/body_pipe.h"
#include "platform/crypto.h"
#include "util/base64.h"

namespace tarvio::test {

struct CapturedRequest {
  HttpRequest request;  // as the inner transport got it (body drained into `body`)
  std::string body;
  bool streamed = false;
};

inline std::uint32_t readBE32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

inline std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

// The server's view of one captured request.
struct OpenedRequest {
  backendKeys keys;
  std::string requestID;
  std::string timestamp;
  std::string requestURI;
  std::string method;
  nlohmann::json meta;
  std::vector<std::string> frames;  // plaintext of each body frame, in order
  std::vector<std::uint32_t> lengths;

  backendFrameContext replyFrames() const {
    return {keys.responseKey, keys.responseNoncePrefix, requestID, timestamp, method, requestURI};
  }
};

class SealingPeer {
 public:
  SealingPeer() : privateKey_(crypto::randomBytes(32)), publicKey_(crypto::x25519PublicKey(privateKey_)) {}

  APIEncryptionConfig config() const { return apiEncryptionConfig("2026-01-v1", base64::encode(publicKey_)); }
  const std::string& privateKey() const { return privateKey_; }

  // Opens the meta and frames; fails the test (and returns what it could) when they do not open.
  OpenedRequest open(const CapturedRequest& c) const {
    OpenedRequest o;
    const HttpHeaders& h = c.request.headers;
    std::string ephemeral = base64::decode(h.get("X-QX-Ephemeral-Key"));
    o.requestID = h.get("X-QX-Request-Id");
    o.timestamp = h.get("X-QX-Timestamp");
    o.method = c.request.method;
    auto url = parseURL(c.request.url);
    o.requestURI = url ? url->requestURI() : "/";
    std::string rid = o.requestID;
    for (char& ch : rid) {
      if (ch == '-') ch = '+';
      if (ch == '_') ch = '/';
    }
    while (rid.size() % 4) rid += '=';
    o.keys = deriveBackendKeys(crypto::x25519SharedSecret(privateKey_, ephemeral), base64::decode(rid));
    crypto::AESGCM req(o.keys.requestKey);
    std::string metaText;
    if (!req.open(backendNonce(o.keys.requestNoncePrefix, 0), base64::decode(h.get("X-QX-Meta")),
                  backendAAD("request-meta", o.requestID, o.timestamp, o.method, o.requestURI, 0), metaText)) {
      throw std::runtime_error("meta does not open");
    }
    o.meta = nlohmann::json::parse(metaText);
    std::size_t at = 0;
    for (std::uint32_t counter = 1; at < c.body.size(); ++counter) {
      std::uint32_t len = readBE32(c.body, at);
      o.lengths.push_back(len);
      std::string plain;
      if (!req.open(backendNonce(o.keys.requestNoncePrefix, counter), c.body.substr(at + 4, len),
                    backendAAD("request-body", o.requestID, o.timestamp, o.method, o.requestURI, counter), plain)) {
        throw std::runtime_error("request frame does not open");
      }
      o.frames.push_back(plain);
      at += 4 + len;
    }
    return o;
  }

  // Reply frames: each piece of plaintext one frame, counters from `first`, under a direction label.
  static std::string sealFrames(const backendFrameContext& f, const std::vector<std::string>& pieces,
                                const std::string& direction = "response-body", std::uint32_t first = 1) {
    crypto::AESGCM cipher(f.key);
    std::string out;
    std::uint32_t counter = first;
    for (const auto& p : pieces) {
      std::string sealed =
          cipher.seal(backendNonce(f.noncePrefix, counter), p,
                      backendAAD(direction, f.requestID, f.timestamp, f.method, f.requestURI, counter));
      out += be32(static_cast<std::uint32_t>(sealed.size())) + sealed;
      ++counter;
    }
    return out;
  }

 private:
  std::string privateKey_;
  std::string publicKey_;
};

// An inner transport that captures requests and answers through `reply`.
class CapturingTransport : public Transport {
 public:
  using ReplyFn = std::function<HttpResponse(const CapturedRequest&)>;
  explicit CapturingTransport(ReplyFn reply) : reply_(std::move(reply)) {}

  HttpResponse roundTrip(HttpRequest req) override {
    CapturedRequest c;
    if (req.bodyProducer) {
      c.streamed = true;
      ProducerBody body(req.bodyProducer);
      char buf[8192];
      for (std::size_t k; (k = body.read(buf, sizeof buf)) > 0;) c.body.append(buf, k);
    } else {
      c.body = req.body;
    }
    c.request = std::move(req);
    {
      std::lock_guard lock(mu_);
      captured_.push_back(c);
    }
    return reply_(c);
  }

  std::vector<CapturedRequest> captured() {
    std::lock_guard lock(mu_);
    return captured_;
  }

 private:
  ReplyFn reply_;
  std::mutex mu_;
  std::vector<CapturedRequest> captured_;
};

inline HttpResponse plainReply(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.set("Content-Length", std::to_string(body.size()));
  r.body = BodyReader::fromString(std::move(body));
  return r;
}

inline HttpResponse sealedReply(int status, std::string frames) {
  HttpResponse r = plainReply(status, std::move(frames));
  r.headers.set("X-QX-Encrypted", "1");
  return r;
}

}  // namespace tarvio::test
