/*
 * Seals requests bound for the backend and opens its sealed replies, as a layer in front of
 * another transport. A request under the base address gets a fresh ephemeral key and request id,
 * from which a key and a nonce prefix are derived for each direction. The caller's method, target
 * and headers go into one sealed header, and the body becomes numbered frames. The reply body is
 * wrapped in a reader that opens its frames one by one. Both directions use the same nonce and
 * associated-data helpers, so a change there alters the wire format of both. Requests that do not
 * match pass through untouched.
 */
#include "backend/backend_encryption.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/quote.h"

namespace tarvio {

namespace {

// Upper limit for a frame's length field: 65536 + 16 = 65552 bytes. It also sizes the buffers of
// the sending and the receiving side.
constexpr std::size_t kMaxSealedFrame = kBackendFramePlaintext + kBackendFrameOverhead;

// Folds ASCII letters only, so the result does not depend on the process locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// URL-safe base64 without padding (the request id's header form).
std::string base64RawURL(std::string_view bytes) {
  // The 16 bytes of a request id encode to 24 characters ending in "==", so 22 characters remain.
  std::string s = base64::encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

void putBigEndian32(char* out, std::uint32_t v) {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
}

std::uint32_t getBigEndian32(const char* in) {
  // Goes through unsigned char because plain char may be signed: a byte 0xF0 would otherwise widen
  // to 0xFFFFFFF0 and swamp the higher bytes. The bytes 00 01 00 10 give 65552.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminator of the string it searches, so without the first test a NUL
  // byte would count as a token character.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string prefixed(const HttpRequest& req, const std::string& text) {
  return httpErrorPrefix(req.method, req.url) + ": " + text;
}

Error sealError(const HttpRequest& req, const std::string& text) { return Error(prefixed(req, text)); }

Error sealError(const HttpRequest& req, const std::string& context, const std::exception& cause) {
  return wrap(prefixed(req, context), cause);
}

void systemRandom(char* out, std::size_t n) { crypto::randomBytes(out, n); }

}  // namespace

APIEncryptionConfig apiEncryptionConfig(const std::string& keyID, const std::string& serverPublicKey) {
  APIEncryptionConfig c;
  c.KeyID = keyID;
  c.ServerPublicKey = serverPublicKey;
  c.Enabled = !keyID.empty() || !serverPublicKey.empty();
  return c;
}

std::string hkdfSHA256(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length) {
  // The block number below is a single byte that starts at 1, which allows 255 blocks of 32 bytes,
  // 8160 in all.
  if (length > 255 * 32) throw Error("hkdf: requested length too large");
  // Extract: an absent salt is a string of hash-length zeros (RFC 5869, 2.2).
  const std::string zeros(32, '\0');
  const std::string prk = crypto::hmacSHA256(salt.empty() ? std::string_view(zeros) : salt, secret);
  std::string out;
  std::string t;
  // Each block is the HMAC of the previous block, the info and the block number; the first has no
  // previous block. For 80 bytes the loop runs three times and yields 96, and the resize below
  // drops the last 16.
  for (unsigned char i = 1; out.size() < length; ++i) {
    std::string block = t;
    block.append(info);
    block.push_back(static_cast<char>(i));
    t = crypto::hmacSHA256(prk, block);
    out += t;
  }
  out.resize(length);
  return out;
}

// The request id is the HKDF salt and is passed as its raw bytes, whereas backendAAD takes the
// header text. The order of the cuts is part of the protocol: exchanging two of them would leave
// the two ends with different keys.
backendKeys deriveBackendKeys(std::string_view sharedSecret, std::string_view requestID) {
  const std::string m = hkdfSHA256(sharedSecret, requestID, kBackendPayloadInfo, 80);
  return backendKeys{m.substr(0, 32), m.substr(32, 32), m.substr(64, 8), m.substr(72, 8)};
}

std::string backendNonce(std::string_view prefix, std::uint32_t counter) {
  std::string n(prefix);
  // Expects an 8-byte prefix; the resize makes room for the four counter bytes at offset 8, so
  // counter 1 ends the nonce in 00 00 00 01. A counter must not repeat under the same key and
  // prefix, because GCM loses its protection when a nonce is reused.
  n.resize(12);
  putBigEndian32(n.data() + 8, counter);
  return n;
}

// This text is authenticated but not sent with the piece: each end rebuilds it. A frame moved to
// another position, direction or request therefore fails to open. No line feed follows the
// counter.
std::string backendAAD(std::string_view direction, std::string_view requestID, std::string_view timestamp,
                       std::string_view method, std::string_view requestURI, std::uint32_t counter) {
  std::string s = "1\n";
  s.append(direction).push_back('\n');
  s.append(requestID).push_back('\n');
  s.append(timestamp).push_back('\n');
  s.append(method).push_back('\n');
  s.append(requestURI).push_back('\n');
  s += std::to_string(counter);
  return s;
}

std::string canonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string encodeBackendRequestMeta(const backendRequestMeta& meta) {
  // Created as an object so that a request without headers encodes as {} and not as null. The
  // ordered type keeps the keys in the order of insertion below.
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, values] : meta.headers) headers[name] = values;
  nlohmann::ordered_json j;
  j["method"] = meta.method;
  j["requestUri"] = meta.requestUri;
  j["headers"] = std::move(headers);
  j["contentLength"] = meta.contentLength;
  return jsonio::encode(j);
}

// ---- request body frames ----

BodyProducer newFrameEncryptBody(std::shared_ptr<BodySource> body, backendFrameContext frames, Context ctx) {
  return [body = std::move(body), frames = std::move(frames), ctx = std::move(ctx)](BodyWriter& out) {
    // Declared before the cipher and the buffers, so the body is closed even when building one of
    // those throws.
    struct CloseBody {
      BodySource& b;
      ~CloseBody() { b.close(); }
    } closeBody{*body};
    crypto::AESGCM cipher(frames.key);
    std::vector<char> plain(kBackendFramePlaintext);
    // The four extra bytes hold the length field, so that length, ciphertext and tag go out in a
    // single write.
    std::vector<char> frame(4 + kMaxSealedFrame);
    for (std::uint32_t counter = 1;; ++counter) {
      // The counter wraps to 0 after 4294967295 frames. Going on would reuse the metadata's nonce
      // (counter 0) and then those of earlier frames under the same key.
      if (counter == 0) throw Error("backend encryption: request body has too many frames");
      // A short read becomes a short frame; nothing waits for a full buffer. With 100 bytes read,
      // the length field says 116 and 120 bytes are written.
      const std::size_t n = body->read(plain.data(), plain.size());
      if (n == 0) return;
      const std::string nonce = backendNonce(frames.noncePrefix, counter);
      const std::string aad =
          backendAAD("request-body", frames.requestID, frames.timestamp, frames.method, frames.requestURI, counter);
      cipher.seal(reinterpret_cast<const std::uint8_t*>(nonce.data()), plain.data(), n, aad, frame.data() + 4);
      putBigEndian32(frame.data(), static_cast<std::uint32_t>(n + kBackendFrameOverhead));
      if (ctx.done()) throw Error("backend encryption: request cancelled");
      if (!out.write(frame.data(), 4 + n + kBackendFrameOverhead)) return;
    }
  };
}

// ---- reply frames ----

frameDecryptBody::frameDecryptBody(BodyReader received, const backendFrameContext& frames)
    : received_(std::move(received)),
      cipher_(frames.key),
      noncePrefix_(frames.noncePrefix),
      requestID_(frames.requestID),
      timestamp_(frames.timestamp),
      method_(frames.method),
      requestURI_(frames.requestURI) {
  // Full size from the start, so read() can take in a frame of any permitted length. plaintext_ is
  // only reserved, because its size tells read() how much is left to hand out.
  sealed_.resize(kMaxSealedFrame);
  plaintext_.reserve(kBackendFramePlaintext);
}

// Loops because one read of the received body may return fewer bytes than asked for. The count
// lets read() tell a normal end from a cut frame.
std::size_t frameDecryptBody::readFull(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t k = received_.read(buf + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

// Hands out what is left of the opened frame before fetching another, so one call returns bytes of
// one frame at most. A frame of 100 bytes read with n = 60 comes back as 60 and then 40. The tag
// of a whole frame is checked before its first byte is passed on.
std::size_t frameDecryptBody::read(char* buf, std::size_t n) {
  for (;;) {
    if (pos_ < plaintext_.size()) {
      std::size_t k = std::min(n, plaintext_.size() - pos_);
      std::memcpy(buf, plaintext_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    char len[4];
    const std::size_t got = readFull(len, 4);
    // No bytes at all is the normal end of the reply; one to three bytes mean that it broke off
    // inside a length field.
    if (got == 0) return 0;
    if (got < 4) throw Error("unexpected EOF");
    const std::uint32_t length = getBigEndian32(len);
    // Checked before the read below, because sealed_ holds 65552 bytes and the length comes from
    // the peer. A length of 16 is valid: a tag with no plaintext.
    if (length < kBackendFrameOverhead || length > kMaxSealedFrame) {
      throw Error("backend encryption: invalid frame length " + std::to_string(length));
    }
    try {
      if (readFull(sealed_.data(), length) < length) throw Error("unexpected EOF");
    } catch (const std::exception& e) {
      throw wrap("backend encryption: truncated frame", e);
    }
    const std::string nonce = backendNonce(noncePrefix_, counter_);
    const std::string aad = backendAAD("response-body", requestID_, timestamp_, method_, requestURI_, counter_);
    plaintext_.resize(length - kBackendFrameOverhead);
    char dummy = 0;
    if (!cipher_.open(reinterpret_cast<const std::uint8_t*>(nonce.data()), sealed_.data(), length, aad,
                      plaintext_.empty() ? &dummy : plaintext_.data())) {
      // Without this, a later read() could hand out bytes that failed authentication.
      plaintext_.clear();
      throw Error("backend encryption: response authentication failed");
    }
    // Loops instead of returning, because an empty frame would yield 0 and look like the end of
    // the body. The counter moves on only after a frame has opened.
    pos_ = 0;
    ++counter_;
  }
}

// ---- transport ----

BackendEncryptionTransport::BackendEncryptionTransport(std::optional<URLParts> base, APIEncryptionConfig config,
                                                       std::shared_ptr<Transport> next, Sources sources)
    : base_(std::move(base)),
      config_(std::move(config)),
      next_(next ? std::move(next) : defaultTransport()),
      sources_(std::move(sources)) {
  // After this both sources are callable, so seal() uses them without a check.
  if (!sources_.now) sources_.now = [] { return std::chrono::system_clock::now(); };
  if (!sources_.random) sources_.random = systemRandom;
}

// A false result makes roundTrip() pass the request on as it stands. That includes an address that
// cannot be parsed and a transport built without a base.
bool BackendEncryptionTransport::matches(const HttpRequest& req) const {
  if (!config_.Enabled || !base_ || req.url.empty()) return false;
  auto u = parseURL(req.url);
  if (!u) return false;
  if (!equalsIgnoreCase(u->scheme, base_->scheme) || !equalsIgnoreCase(u->host, base_->host)) return false;
  std::string_view basePath = base_->path;
  while (!basePath.empty() && basePath.back() == '/') basePath.remove_suffix(1);
  if (basePath.empty()) return true;
  const std::string& path = u->path;
  // With the base /api, the paths /api and /api/v1 match but /apiary does not. Unlike scheme and
  // host, the path is compared case-sensitively.
  return path == basePath || (path.size() > basePath.size() && path.compare(0, basePath.size(), basePath) == 0 &&
                              path[basePath.size()] == '/');
}

HttpResponse BackendEncryptionTransport::roundTrip(HttpRequest req) {
  if (!matches(req)) return next_->roundTrip(std::move(req));
  return seal(std::move(req));
}

// Configuration, keys, metadata and the opening of the body are all dealt with before the inner
// transport is called, so a failure in any of them means that nothing was sent.
HttpResponse BackendEncryptionTransport::seal(HttpRequest req) {
  if (config_.KeyID.empty() || config_.ServerPublicKey.empty()) {
    throw sealError(req, "backend encryption: keyId and serverPublicKey are required when enabled");
  }
  std::string serverKey;
  try {
    serverKey = base64::decode(config_.ServerPublicKey);
  } catch (const std::exception& e) {
    throw sealError(req, "backend encryption: invalid server public key", e);
  }
  if (serverKey.size() != 32) {
    throw sealError(req, "backend encryption: invalid X25519 public key: crypto/ecdh: invalid public key");
  }
  if (!req.multipart.empty()) {
    // Nothing calls the backend's API with a form; sealing one would need it serialised first.
    throw sealError(req, "backend encryption: multipart request bodies cannot be sealed");
  }

  // A new private key per request gives each request its own shared secret, which is why the frame
  // counters can start over every time.
  std::string ephemeralPrivate(32, '\0');
  std::string ephemeralPublic;
  try {
    sources_.random(ephemeralPrivate.data(), ephemeralPrivate.size());
    ephemeralPublic = crypto::x25519PublicKey(ephemeralPrivate);
  } catch (const std::exception& e) {
    throw sealError(req, "backend encryption: generate ephemeral key", e);
  }
  std::string shared;
  try {
    shared = crypto::x25519SharedSecret(ephemeralPrivate, serverKey);
  } catch (const std::exception& e) {
    throw sealError(req, "backend encryption: derive shared key", e);
  }
  std::string requestIDBytes(16, '\0');
  try {
    sources_.random(requestIDBytes.data(), requestIDBytes.size());
  } catch (const std::exception& e) {
    throw sealError(req, "backend encryption: generate request ID", e);
  }
  const std::string requestID = base64RawURL(requestIDBytes);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sources_.now().time_since_epoch()).count();
  // The same text goes into the header and into the associated data of every piece, so the clock
  // is read once per request.
  const std::string timestamp = std::to_string(seconds);
  const backendKeys keys = deriveBackendKeys(shared, requestIDBytes);

  auto target = parseURL(req.url);
  const std::string requestURI = target ? target->requestURI() : "/";

  backendRequestMeta meta;
  meta.method = req.method;
  meta.requestUri = requestURI;
  // Names that differ only in case share one entry: x-a with 1 and X-A with 2 become X-A with the
  // values 1 and 2, in that order.
  for (const auto& [name, value] : req.headers.entries()) meta.headers[canonicalHeaderKey(name)].push_back(value);
  if (req.range) {
    // The range would otherwise go out as a header of its own, in the clear.
    std::string v = "bytes=" + std::to_string(req.range->start) + "-";
    if (req.range->end) v += std::to_string(*req.range->end);
    // Replaces a Range given among the headers. Start 100 and end 199 give bytes=100-199; without
    // an end it is bytes=100-.
    meta.headers["Range"] = {v};
  }
  // The length describes the caller's plain body, not the longer framed one. A file whose size
  // cannot be read counts as unknown instead of failing here.
  const bool hasBody = req.hasBody();
  if (!req.body.empty()) {
    meta.contentLength = static_cast<std::int64_t>(req.body.size());
  } else if (!req.bodyFile.empty()) {
    std::error_code ec;
    auto size = std::filesystem::file_size(req.bodyFile, ec);
    meta.contentLength = ec ? -1 : static_cast<std::int64_t>(size);
  } else if (req.bodyProducer) {
    meta.contentLength = -1;
  }

  std::string metaJSON;
  try {
    metaJSON = encodeBackendRequestMeta(meta);
  } catch (const std::exception& e) {
    throw sealError(req, "backend encryption: encode metadata", e);
  }
  std::string sealedMeta;
  try {
    crypto::AESGCM cipher(keys.requestKey);
    // Counter 0 belongs to the metadata; the body frames share this key and prefix and therefore
    // start at 1.
    sealedMeta = cipher.seal(backendNonce(keys.requestNoncePrefix, 0), metaJSON,
                             backendAAD("request-meta", requestID, timestamp, req.method, requestURI, 0));
  } catch (const std::exception& e) {
    throw sealError(req, "backend encryption: create AES cipher", e);
  }

  // Built afresh instead of editing req, so only what is set below reaches the inner transport. A
  // field added to HttpRequest has to be copied here, or sealed into the metadata if it is
  // private.
  HttpRequest out;
  out.method = req.method;
  out.url = req.url;
  out.ctx = req.ctx;
  out.timeout = req.timeout;
  out.connectTimeout = req.connectTimeout;
  out.followRedirects = req.followRedirects;
  out.headers.set(kHeaderProtocol, "1");
  out.headers.set(kHeaderKeyID, config_.KeyID);
  out.headers.set(kHeaderEphemeralKey, base64::encode(ephemeralPublic));
  out.headers.set(kHeaderRequestID, requestID);
  out.headers.set(kHeaderTimestamp, timestamp);
  out.headers.set(kHeaderMeta, base64::encode(sealedMeta));
  if (hasBody) {
    std::shared_ptr<BodySource> body;
    try {
      // Opened before sending, so a body that cannot be opened fails the call before anything goes
      // out.
      body = openRequestBody(req);
    } catch (const std::exception& e) {
      throw wrap(httpErrorPrefix(req.method, req.url), e);
    }
    backendFrameContext frames{keys.requestKey, keys.requestNoncePrefix, requestID, timestamp, req.method, requestURI};
    out.bodyProducer = newFrameEncryptBody(std::move(body), std::move(frames), req.ctx);
  }

  HttpResponse resp = next_->roundTrip(std::move(out));

  if (hasBody && req.followRedirects && (resp.status == 307 || resp.status == 308) &&
      !resp.headers.get("Location").empty()) {
    // Following it would send the caller's body again, and to an address the backend names,
    // which need not be the backend: refuse rather than risk sending it in the clear.
    resp.body.close();
    throw sealError(req, "backend encryption: refusing to follow a " + std::to_string(resp.status) +
                             " redirect that would resend the sealed request body");
  }

  if (resp.headers.get(kHeaderEncrypted) == "1") {
    // The reply is tied to this request by the same id, timestamp, method and URI, so frames
    // sealed for another request do not open.
    backendFrameContext frames{keys.responseKey, keys.responseNoncePrefix, requestID, timestamp, req.method,
                               requestURI};
    try {
      // On failure the received body, already handed over, is closed on the way out.
      resp.body = BodyReader(std::make_unique<frameDecryptBody>(std::move(resp.body), frames));
    } catch (const std::exception& e) {
      throw sealError(req, "backend encryption: create AES cipher", e);
    }
    // The received value counts the sealed frames, which are 20 bytes longer each than their
    // plaintext, so it would mislead a caller reading the opened body.
    resp.headers.remove("Content-Length");
    return resp;
  }
  // A success must come sealed. Other statuses without the header are returned with the body as
  // received.
  if (resp.status >= 200 && resp.status <= 299) {
    resp.body.close();
    throw sealError(req, "backend encryption: encrypted response required");
  }
  return resp;
}

std::shared_ptr<BackendEncryptionTransport> NewBackendEncryptionTransport(const std::string& baseURL,
                                                                          const APIEncryptionConfig& config,
                                                                          std::shared_ptr<Transport> inner,
                                                                          BackendEncryptionTransport::Sources sources) {
  auto base = parseURL(baseURL);
  if (!base) throw Error("backend encryption: invalid backend URL " + quoteGo(baseURL));
  return std::make_shared<BackendEncryptionTransport>(std::move(base), config, std::move(inner), std::move(sources));
}

HttpClient NewBackendHTTPClient(const std::string& baseURL, std::chrono::milliseconds timeout,
                                const APIEncryptionConfig& config, std::shared_ptr<Transport> inner) {
  std::shared_ptr<Transport> transport;
  try {
    // inner is copied, not moved, because the fallback below still needs it when this throws.
    transport = NewBackendEncryptionTransport(baseURL, config, inner);
  } catch (const std::exception&) {
    transport = std::make_shared<BackendEncryptionTransport>(std::nullopt, config, std::move(inner));
  }
  return HttpClient(std::move(transport), timeout);
}

}  // namespace tarvio
