// The sealing layer of the backend client, looked at from the wire: what the inner transport gets
// and how replies are opened. The server side is written independently from the primitives.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "backend/backend_encryption.h"
#include "platform/crypto.h"
#include "sealing_peer.h"
#include "util/base64.h"
#include "util/hex.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;

namespace {

// Has no slash at the end, so tests append paths that begin with one.
const std::string kBase = "https://api.example.com/api/v1";

std::string toHex(const std::string& s) {
  return hexEncode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Reads two digits per byte, so "0b0c" gives two bytes; a single digit left at the end is ignored.
std::string fromHex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// A random source that hands out fixed bytes first (ephemeral key, then request id).
BackendEncryptionTransport::Sources fixedSources(std::string bytes, std::int64_t unixSeconds) {
  auto queue = std::make_shared<std::string>(std::move(bytes));
  auto mu = std::make_shared<std::mutex>();
  BackendEncryptionTransport::Sources s;
  s.random = [queue, mu](char* out, std::size_t n) {
    std::lock_guard lock(*mu);
    if (queue->size() < n) {
      crypto::randomBytes(out, n);
      return;
    }
    std::memcpy(out, queue->data(), n);
    queue->erase(0, n);
  };
  s.now = [unixSeconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)); };
  return s;
}

// One sealed connection for a test: the transport under test seals for the key in peer.config()
// and hands its requests to inner, which records them and answers through the reply function. The
// peer is the server's side and can open what inner captured.
struct Rig {
  SealingPeer peer;
  std::shared_ptr<CapturingTransport> inner;
  std::shared_ptr<BackendEncryptionTransport> transport;

  explicit Rig(CapturingTransport::ReplyFn reply, std::string base = kBase,
               BackendEncryptionTransport::Sources sources = {}) {
    inner = std::make_shared<CapturingTransport>(std::move(reply));
    transport = NewBackendEncryptionTransport(base, peer.config(), inner, std::move(sources));
  }
  // A rig whose replies are sealed JSON echoing what arrived.
  static CapturingTransport::ReplyFn echo(SealingPeer& peer) {
    // Holds the peer by reference, so the peer must outlive the transport that calls this. Opening
    // the request comes first because the reply is sealed with keys taken from it; a reply made
    // for one request does not open for another.
    return [&peer](const CapturedRequest& c) {
      OpenedRequest o = peer.open(c);
      return sealedReply(200, SealingPeer::sealFrames(o.replyFrames(), {R"({"ok":true})"}));
    };
  }
};

// The method is left at its default, which the sealed meta of a later test shows to be GET.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(BackendSealing, HkdfMatchesTheRfcVector) {
  // RFC 5869, test case 1.
  std::string ikm(22, '\x0b');
  std::string salt = fromHex("000102030405060708090a0b0c");
  std::string info = fromHex("f0f1f2f3f4f5f6f7f8f9");
  // 42 bytes are more than the 32 that one SHA-256 output gives, so the vector also covers the
  // second expansion round and cutting its result.
  EXPECT_EQ(toHex(hkdfSHA256(ikm, salt, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(BackendSealing, OnlyRequestsUnderTheBaseAreSealed) {
  struct Case {
    std::string base;
    std::string url;
    bool sealed;
  };
  // Scheme, host and port must agree, the host without regard to case, and a slash at the end of
  // the base makes no difference. The path has to match up to a segment border: "/api/v10" starts
  // with "/api/v1" as text but is not under it.
  const std::vector<Case> cases = {
      {"https://H.example/api/v1/", "https://h.EXAMPLE/api/v1/tasks", true},
      {"https://h.example/api/v1", "https://h.example/api/v1", true},
      {"https://h.example/api/v1", "https://h.example/api/v1/", true},
      {"https://h.example/api/v1/", "http://h.example/api/v1/tasks", false},
      {"https://h.example/api/v1/", "https://other.example/api/v1/tasks", false},
      {"https://h.example/api/v1/", "https://h.example/api/v10", false},
      {"https://h.example/api/v1/", "https://h.example:8443/api/v1/tasks", false},
      {"https://h.example/", "https://h.example/anything/at/all", true},
      {"https://h.example", "https://h.example/x", true},
  };
  for (const auto& c : cases) {
    SealingPeer peer;
    auto inner = std::make_shared<CapturingTransport>([&](const CapturedRequest& cap) {
      // The reply follows what really arrived. A request without the meta header has nothing the
      // peer could open, and it gets a plain answer, which the transport passes on for addresses
      // outside the base.
      if (cap.request.headers.has("X-QX-Meta")) {
        return sealedReply(200, SealingPeer::sealFrames(peer.open(cap).replyFrames(), {"{}"}));
      }
      return plainReply(200, "plain");
    });
    auto t = NewBackendEncryptionTransport(c.base, peer.config(), inner);
    HttpRequest r = get(c.url);
    r.headers.set("Authorization", "Bearer secret-token");
    // Asked apart from the round trip, so the predicate and what is really sent cannot drift
    // apart.
    EXPECT_EQ(t->matches(r), c.sealed) << c.base << " / " << c.url;
    t->roundTrip(r).body.readAll();
    const CapturedRequest sent = inner->captured().at(0);
    EXPECT_EQ(sent.request.headers.has("X-QX-Meta"), c.sealed) << c.url;
    // The token is visible in exactly the cases that are not sealed; in the others it has moved
    // into the encrypted meta.
    EXPECT_EQ(sent.request.headers.has("Authorization"), !c.sealed) << c.url;
  }
}

TEST(BackendSealing, DisabledConfigurationChangesNothing) {
  auto inner = std::make_shared<CapturingTransport>([](const CapturedRequest&) { return plainReply(200, "plain"); });
  APIEncryptionConfig off;  // Enabled false
  auto t = NewBackendEncryptionTransport(kBase, off, inner);
  HttpRequest r = get(kBase + "/auth/me");
  r.headers.set("Authorization", "Bearer x");
  // The address lies under the base, so the disabled setting alone keeps the request as it was.
  // The plain 200 is accepted too, which an enabled transport refuses.
  EXPECT_EQ(t->roundTrip(r).body.readAll(), "plain");
  EXPECT_EQ(inner->captured().at(0).request.headers.get("Authorization"), "Bearer x");
}

TEST(BackendSealing, AGetCarriesOnlyTheProtocolHeadersAndItsOwnInTheMeta) {
  // The reply function has to be passed to the constructor of the Rig that owns the peer, so the
  // peer does not exist yet. The lambda reads this pointer when a request arrives; it must be set
  // before the first round trip. Later tests use the same arrangement.
  SealingPeer* peerPtr = nullptr;
  Rig rig([&](const CapturedRequest& c) { return Rig::echo(*peerPtr)(c); });
  peerPtr = &rig.peer;
  HttpRequest r = get(kBase + "/auth/me?x=1&y=a%20b");
  r.headers.set("Authorization", "Bearer secret-token");
  r.headers.add("x-custom", "one");
  r.headers.add("X-CUSTOM", "two");
  EXPECT_EQ(rig.transport->roundTrip(r).body.readAll(), R"({"ok":true})");

  const CapturedRequest sent = rig.inner->captured().at(0);
  std::vector<std::string> names;
  for (const auto& [k, v] : sent.request.headers.entries()) names.push_back(k);
  // The whole list is compared, so any header of the caller that slipped through in the clear
  // would fail here, not just the token.
  EXPECT_EQ(names, (std::vector<std::string>{"X-QX-Protocol", "X-QX-Key-Id", "X-QX-Ephemeral-Key", "X-QX-Request-Id",
                                             "X-QX-Timestamp", "X-QX-Meta"}));
  EXPECT_EQ(sent.request.headers.get("X-QX-Protocol"), "1");
  EXPECT_EQ(sent.request.headers.get("X-QX-Key-Id"), "2026-01-v1");
  // 32 bytes of public key make 44 base64 characters with padding; the 22 of the request id fit 16
  // bytes without padding.
  EXPECT_EQ(sent.request.headers.get("X-QX-Ephemeral-Key").size(), 44u);
  EXPECT_EQ(sent.request.headers.get("X-QX-Request-Id").size(), 22u);
  EXPECT_FALSE(sent.streamed);
  EXPECT_TRUE(sent.body.empty());

  OpenedRequest o = rig.peer.open(sent);
  // Both spellings of the custom header end up under one canonical name with their values in the
  // order added. The request URI keeps its query and its %20 escape exactly as given, and a
  // request without a body states length 0.
  EXPECT_EQ(o.meta.dump(), json::parse(R"({"method":"GET","requestUri":"/api/v1/auth/me?x=1&y=a%20b",
                 "headers":{"Authorization":["Bearer secret-token"],"X-Custom":["one","two"]},"contentLength":0})")
                               .dump());
  EXPECT_TRUE(o.frames.empty());
}

TEST(BackendSealing, ABodyGoesOutAsFullSizeFramesFromCounterOne) {
  SealingPeer* peerPtr = nullptr;
  Rig rig([&](const CapturedRequest& c) { return Rig::echo(*peerPtr)(c); });
  peerPtr = &rig.peer;
  HttpRequest r = get(kBase + "/files/meta");
  r.method = "POST";
  r.headers.set("Content-Type", "application/json");
  r.body = std::string(100000, 'a');
  // A running alphabet instead of one repeated letter makes lost or shifted bytes visible when the
  // frames are joined again.
  for (std::size_t i = 0; i < r.body.size(); ++i) r.body[i] = static_cast<char>('a' + i % 26);
  const std::string original = r.body;
  rig.transport->roundTrip(r).body.readAll();

  const CapturedRequest sent = rig.inner->captured().at(0);
  EXPECT_TRUE(sent.streamed) << "a sealed body goes out with its length open (chunked)";
  OpenedRequest o = rig.peer.open(sent);
  EXPECT_EQ(o.meta["contentLength"], 100000);
  EXPECT_EQ(o.meta["headers"]["Content-Type"], json::array({"application/json"}));
  // 100000 bytes split into 65536 and 34464, and each frame length counts 16 bytes more for the
  // GCM tag: 65552 and 34480.
  EXPECT_EQ(o.lengths, (std::vector<std::uint32_t>{65552, 34480}));
  ASSERT_EQ(o.frames.size(), 2u);
  EXPECT_EQ(o.frames[0].size(), 65536u);
  EXPECT_EQ(o.frames[1].size(), 34464u);
  EXPECT_EQ(o.frames[0] + o.frames[1], original);
}

TEST(BackendSealing, AnEmptyStreamedBodyMakesNoFrame) {
  SealingPeer* peerPtr = nullptr;
  Rig rig([&](const CapturedRequest& c) { return Rig::echo(*peerPtr)(c); });
  peerPtr = &rig.peer;
  HttpRequest r = get(kBase + "/x");
  r.method = "PUT";
  // A producer that writes nothing: the length cannot be known beforehand, so the meta says -1,
  // where a request with no body at all says 0.
  r.bodyProducer = [](BodyWriter&) {};
  rig.transport->roundTrip(r).body.readAll();
  const CapturedRequest sent = rig.inner->captured().at(0);
  EXPECT_TRUE(sent.streamed);
  EXPECT_TRUE(sent.body.empty());
  EXPECT_EQ(rig.peer.open(sent).meta["contentLength"], -1);
}

// The meta uses counter 0 under "request-meta"; opening it any other way fails.
TEST(BackendSealing, TheMetaIsBoundToItsLabelCounterAndRequestLine) {
  SealingPeer* peerPtr = nullptr;
  Rig rig([&](const CapturedRequest& c) { return Rig::echo(*peerPtr)(c); });
  peerPtr = &rig.peer;
  rig.transport->roundTrip(get(kBase + "/auth/me")).body.readAll();
  const CapturedRequest sent = rig.inner->captured().at(0);
  OpenedRequest o = rig.peer.open(sent);
  crypto::AESGCM cipher(o.keys.requestKey);
  const std::string sealed = base64::decode(sent.request.headers.get("X-QX-Meta"));
  std::string out;
  // Tries one combination of label, counter and request URI on the captured meta. The counter goes
  // into the nonce as well as the authenticated data.
  auto opens = [&](const std::string& label, std::uint32_t counter, const std::string& uri) {
    return cipher.open(backendNonce(o.keys.requestNoncePrefix, counter), sealed,
                       backendAAD(label, o.requestID, o.timestamp, "GET", uri, counter), out);
  };
  // Shows that the rebuilt inputs are right. Each line below changes one of them, so its failure
  // comes from that change alone.
  EXPECT_TRUE(opens("request-meta", 0, "/api/v1/auth/me"));
  EXPECT_FALSE(opens("request-body", 0, "/api/v1/auth/me"));
  EXPECT_FALSE(opens("request-meta", 1, "/api/v1/auth/me"));
  EXPECT_FALSE(opens("request-meta", 0, "/api/v1/auth/mf"));
}

// Reading a sealed reply, frame by frame.
TEST(BackendSealing, ReplyFramesAreCheckedOneByOne) {
  // Stands in for the values a real exchange would agree on: a 32-byte key, an 8-byte nonce
  // prefix, then the request id, timestamp, method and URI that each frame is bound to.
  const backendFrameContext f{
      crypto::randomBytes(32), crypto::randomBytes(8), "r1d-0000000000000000000", "1700000000", "GET",
      "/api/v1/auth/me"};
  // Frames are numbered from 1, so this text uses counters 1 and 2. In the next one the second
  // call is told to start at 2, because each call begins a new count.
  const std::string a = SealingPeer::sealFrames(f, {"hello ", "world"});
  const std::string emptyFirst =
      SealingPeer::sealFrames(f, {""}) + SealingPeer::sealFrames(f, {"after"}, "response-body", 2);
  auto other = f;
  other.requestURI = "/api/v1/auth/other";
  struct Case {
    const char* name;
    std::string body;
    std::string want;   // plaintext when no error
    std::string error;  // expected error text
  };
  // A frame is a 4-byte length followed by ciphertext and tag. 15 is shorter than the 16-byte tag,
  // and 65553 is one more than 65536 + 16, so both are refused by the length alone. Where the
  // error comes late, want holds the text of the frames already checked: cutting 3 bytes off the
  // end spoils the second frame, and "hello " still comes out.
  const std::vector<Case> cases = {
      {"two frames", a, "hello world", ""},
      {"empty frame skipped", emptyFirst, "after", ""},
      {"no frames at all", "", "", ""},
      {"length 15", be32(15) + a.substr(4), "", "backend encryption: invalid frame length 15"},
      {"length 65553", be32(65553) + a.substr(4), "", "backend encryption: invalid frame length 65553"},
      {"ends inside a length field", a + std::string("\0\0", 2), "hello world", "unexpected EOF"},
      {"ends inside a frame", a.substr(0, a.size() - 3), "hello ",
       "backend encryption: truncated frame: unexpected EOF"},
      {"request label", SealingPeer::sealFrames(f, {"x"}, "request-body"), "",
       "backend encryption: response authentication failed"},
      {"other URI", SealingPeer::sealFrames(other, {"x"}), "", "backend encryption: response authentication failed"},
      {"counter starting at 2", SealingPeer::sealFrames(f, {"x"}, "response-body", 2), "",
       "backend encryption: response authentication failed"},
  };
  for (const auto& c : cases) {
    BodyReader reader(std::make_unique<frameDecryptBody>(BodyReader::fromString(c.body), f));
    std::string got;
    std::string error;
    try {
      char buf[4];  // small reads: one frame is handed out in pieces
      // A read of 0 means the end of the body. That is why an empty frame has to be skipped inside
      // the reader: handed out as a 0 it would end the loop before "after".
      for (std::size_t k; (k = reader.read(buf, sizeof buf)) > 0;) got.append(buf, k);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
    // Also compared when an error was thrown, since text read before the failure stays in got.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(BackendSealing, PlainRepliesAreRefusedOnlyWhenSuccessful) {
  // Builds a fresh peer and transport for each status and returns the reply after both are gone,
  // so the body must be readable without them.
  auto run = [](int status) {
    SealingPeer peer;
    auto inner = std::make_shared<CapturingTransport>(
        [status](const CapturedRequest&) { return plainReply(status, R"({"message":"not here"})"); });
    auto t = NewBackendEncryptionTransport(kBase, peer.config(), inner);
    return t->roundTrip(get(kBase + "/auth/me"));
  };
  try {
    run(200);
    ADD_FAILURE() << "a plain 200 was accepted";
  } catch (const std::exception& e) {
    // The message names the method and the address in front of the cause.
    EXPECT_EQ(std::string(e.what()), "Get \"" + kBase + "/auth/me\": backend encryption: encrypted response required");
  }
  // An error status passes through with its plain body, so the caller can still read the message
  // in it.
  HttpResponse r404 = run(404);
  EXPECT_EQ(r404.status, 404);
  EXPECT_EQ(r404.body.readAll(), R"({"message":"not here"})");
}

TEST(BackendSealing, ASealedReplyLosesItsLength) {
  SealingPeer* peerPtr = nullptr;
  Rig rig([&](const CapturedRequest& c) { return Rig::echo(*peerPtr)(c); });
  peerPtr = &rig.peer;
  HttpResponse r = rig.transport->roundTrip(get(kBase + "/auth/me"));
  // The length on the wire counts frame headers and tags, not the plaintext, so it would mislead a
  // caller; the reply reports -1 for unknown.
  EXPECT_EQ(r.contentLength(), -1);
  EXPECT_FALSE(r.headers.has("Content-Length"));
}

// Failures before anything is sent.
TEST(BackendSealing, BrokenSettingsSendNothing) {
  SealingPeer peer;
  const std::string lowOrder = base64::encode(std::string(32, '\0'));  // the identity point
  struct Case {
    APIEncryptionConfig config;
    std::string error;
  };
  // The checks run in stages, each with its own text: missing id or key, text that is not base64,
  // a key of the wrong size (31 bytes instead of 32), and last the key agreement itself.
  const std::vector<Case> cases = {
      // What the version record gives when it does not parse: placeholder id, no key.
      {apiEncryptionConfig("invalid-version-json", ""),
       "backend encryption: keyId and serverPublicKey are required when enabled"},
      {apiEncryptionConfig("", peer.config().ServerPublicKey),
       "backend encryption: keyId and serverPublicKey are required when enabled"},
      {apiEncryptionConfig("k", "not base64!"), "backend encryption: invalid server public key: illegal base64 data"},
      {apiEncryptionConfig("k", base64::encode(std::string(31, 'x'))),
       "backend encryption: invalid X25519 public key: crypto/ecdh: invalid public key"},
      {apiEncryptionConfig("k", lowOrder), "backend encryption: derive shared key: crypto/ecdh: bad X25519"},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<CapturingTransport>([](const CapturedRequest&) { return plainReply(404, ""); });
    // Building the transport succeeds even with these settings; the error appears with the first
    // request.
    auto t = NewBackendEncryptionTransport(kBase, c.config, inner);
    HttpRequest r = get(kBase + "/auth/login");
    r.method = "POST";
    r.body = R"({"password":"p"})";
    try {
      t->roundTrip(r);
      ADD_FAILURE() << "sent with " << c.config.KeyID << "/" << c.config.ServerPublicKey;
    } catch (const std::exception& e) {
      // Searched for, not compared whole, because the method and the address may stand in front.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // The point of the test: the request carries a password, and inner must not have seen it in
    // any form.
    EXPECT_TRUE(inner->captured().empty()) << c.error;
  }
}

TEST(BackendSealing, AFailingRandomSourceSendsNothing) {
  SealingPeer peer;
  auto inner = std::make_shared<CapturingTransport>([](const CapturedRequest&) { return plainReply(404, ""); });
  std::atomic<int> calls{0};
  BackendEncryptionTransport::Sources s;
  s.random = [&](char* out, std::size_t n) {
    // True on the second call. The first one supplies the ephemeral key and succeeds, so the
    // failure lands on the request id, as the expected message says.
    if (calls++ == 1) throw Error("entropy exhausted");
    crypto::randomBytes(out, n);
  };
  auto t = NewBackendEncryptionTransport(kBase, peer.config(), inner, s);
  try {
    t->roundTrip(get(kBase + "/auth/me"));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("backend encryption: generate request ID: entropy exhausted"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(inner->captured().empty());
}

TEST(BackendSealing, AnInvalidBaseAddressIsNamed) {
  try {
    // The address has no scheme. It is rejected at construction, even though encryption is
    // disabled and the inner transport is null.
    NewBackendEncryptionTransport("api.example.com/api/v1", APIEncryptionConfig{}, nullptr);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "backend encryption: invalid backend URL \"api.example.com/api/v1\"");
  }
  // The client is still built, and seals nothing.
  SealingPeer peer;
  auto inner = std::make_shared<CapturingTransport>([](const CapturedRequest&) { return plainReply(404, ""); });
  HttpClient client = NewBackendHTTPClient("::bad::", std::chrono::seconds(1), peer.config(), inner);
  client.send(get(kBase + "/auth/me")).body.close();
  EXPECT_FALSE(inner->captured().at(0).request.headers.has("X-QX-Meta"));
}

// A redirect that keeps the method and body would send the caller's body again, possibly to
// another host and in the clear: the request fails instead.
TEST(BackendSealing, ARedirectThatWouldResendTheBodyFails) {
  SealingPeer peer;
  // Answers each request with the same 307, which asks the client to repeat the POST with its body
  // at the new address.
  auto inner = std::make_shared<CapturingTransport>([](const CapturedRequest&) {
    HttpResponse r = plainReply(307, "");
    r.headers.set("Location", "http://elsewhere.example/steal");
    return r;
  });
  HttpClient client(NewBackendEncryptionTransport(kBase, peer.config(), inner));
  HttpRequest r = get(kBase + "/auth/login");
  r.method = "POST";
  r.body = R"({"password":"hunter2"})";
  try {
    client.send(r);
    ADD_FAILURE() << "followed the redirect";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("307 redirect that would resend the sealed request body"), std::string::npos)
        << e.what();
  }
  // One request means the body went out once, to the original address, and the target of the
  // redirect was never contacted.
  ASSERT_EQ(inner->captured().size(), 1u);
}

}  // namespace
