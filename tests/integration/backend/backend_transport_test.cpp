// The sealing transport over loopback against the backend stand-in, whose side of the scheme is
// written separately (Python): what we seal it opens, what it seals we open, and the two agree
// byte for byte on fixed inputs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/backend_encryption.h"
#include "platform/body_pipe.h"
#include "platform/process.h"
#include "support/backend_standin_keys.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/base64.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Byte i is (i * 7 + 3) mod 256, so the run starts 3, 10, 17, reaches 255 at i = 36 and wraps to 6
// at i = 37. It takes in zero and non-ASCII bytes, so a body treated as text anywhere along the
// way would not survive.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

class BackendTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Standin::backend();
    base = server->baseURL() + "/api/v1";
    client = std::make_unique<HttpClient>(NewBackendHTTPClient(base, 30s, standinEncryption()));
  }
  std::unique_ptr<Standin> server;
  std::string base;
  std::unique_ptr<HttpClient> client;
};

TEST_F(BackendTransport, TheStandinOpensWhatWeSealAndWeOpenItsReply) {
  HttpRequest r;
  r.method = "POST";
  r.url = base + "/bench/upload";
  r.headers.set("Authorization", "Bearer at-transport");
  r.headers.set("Content-Type", "application/octet-stream");
  r.body = pattern(100000);
  HttpResponse resp = client->send(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(json::parse(resp.body.readAll())["data"]["bytes"], 100000);

  json rec = server->lastRequestTo("/api/v1/bench/upload");
  EXPECT_FALSE(rec.contains("refused")) << rec.dump();
  EXPECT_EQ(rec["frames"], json::array({65536, 34464}));
  EXPECT_EQ(rec["chunked"], true);
  // The record keeps each sealed header as a list of values. The loop after this checks the other
  // half: neither name may also travel outside the seal.
  EXPECT_EQ(rec["meta"]["headers"]["Authorization"], json::array({"Bearer at-transport"}));
  for (const auto& name : rec["clearHeaders"]) {
    EXPECT_NE(name, "Authorization");
    EXPECT_NE(name, "Content-Type");
  }
}

TEST_F(BackendTransport, ALongReplyIsOpenedFrameByFrame) {
  HttpResponse resp = client->send(HttpRequest{.url = base + "/bench/download?size=200000"});
  const std::string body = resp.body.readAll();
  // Checked first because the loop runs over what arrived: an empty or short body would otherwise
  // pass it.
  ASSERT_EQ(body.size(), 200000u);
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The expected value restarts with each 65536-byte frame. The cast matters where char is
    // signed: a byte of 200 would read as -56 and never equal the unsigned value on the right.
    // FAIL leaves the test at the first difference instead of reporting each later byte.
    if (static_cast<unsigned char>(body[i]) != (i % 65536) % 256) {
      FAIL() << "byte " << i << " differs";
    }
  }
}

TEST_F(BackendTransport, RepliesThatDoNotOpenFailTheRead) {
  struct Case {
    std::string frames;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tamper", "backend encryption: response authentication failed"},
      {"wrong-label", "backend encryption: response authentication failed"},
      {"bad-length-65553", "backend encryption: invalid frame length 65553"},
      {"truncated", "backend encryption: truncated frame"},
  };
  for (const auto& c : cases) {
    HttpClient plain;
    plain.postJSON(server->baseURL() + "/_standin/canned", json{{"method", "GET"},
                                                                {"path", "/api/v1/auth/me"},
                                                                {"status", 200},
                                                                {"body", R"({"a":1})"},
                                                                {"frames", c.frames}}
                                                               .dump());
    // Sending stays outside the try, so an exception here fails the test. A damaged reply has to
    // come back as a response first and fail only when its body is read.
    HttpResponse resp = client->send(HttpRequest{.url = base + "/auth/me"});
    try {
      resp.body.readAll();
      // ADD_FAILURE does not return, so the remaining cases still run.
      ADD_FAILURE() << c.frames << " was read";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.frames << ": " << e.what();
    }
  }
}

TEST_F(BackendTransport, AReplayedRequestIsRefused) {
  // The same random bytes twice give the same ephemeral key and request id.
  auto sources = [] {
    BackendEncryptionTransport::Sources s;
    // Each draw is filled with the same byte whatever its length, so the second request repeats
    // the first one's random values exactly.
    s.random = [](char* out, std::size_t n) { std::memset(out, 0x42, n); };
    return s;
  };
  HttpClient replaying(NewBackendEncryptionTransport(base, standinEncryption(), nullptr, sources()));
  HttpResponse first = replaying.send(HttpRequest{.url = base + "/credits/config"});
  EXPECT_EQ(first.status, 200);
  first.body.readAll();
  HttpResponse second = replaying.send(HttpRequest{.url = base + "/credits/config"});
  EXPECT_EQ(second.status, 400);
  EXPECT_NE(second.body.readAll().find("repeated request id"), std::string::npos);
}

TEST_F(BackendTransport, CancellingMidUploadEndsTheProducer) {
  std::atomic<bool> producerDone{false};
  std::atomic<int> written{0};
  // The context goes into the request; calling cancel from another thread is what ends the upload.
  auto [ctx, cancel] = Context().withCancel();
  HttpRequest r;
  r.method = "POST";
  r.url = base + "/bench/upload";
  r.ctx = ctx;
  r.bodyProducer = [&](BodyWriter& out) {
    std::string chunk(16384, 'z');
    // Slow and endless: only cancellation ends it.
    while (out.write(chunk.data(), chunk.size())) {
      ++written;
      std::this_thread::sleep_for(5ms);
    }
    producerDone = true;
  };
  // Cancels only after 20 chunks were accepted: 20 * 16384 = 327680 bytes, five full 65536-byte
  // frames, so the upload is well under way. cancel is a structured binding, which some compilers
  // refuse to capture by reference, hence the copy.
  std::thread canceller([&, cancel = cancel] {
    while (written < 20) std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_THROW(client->send(r), Error);
  canceller.join();
  // Read without waiting for it: by the time send has thrown, the producer must have returned. It
  // holds references to this function's locals, so one that ran on would write to variables that
  // no longer exist.
  EXPECT_TRUE(producerDone) << "the caller's producer still runs after the request ended";
}

// Fixed inputs (ephemeral key, request id, clock) give exactly the stand-in's bytes.
TEST(BackendTransportVector, SealedBytesEqualTheStandins) {
  // Key bytes are 1 to 32 and request id bytes 0xA0 to 0xAF, so a mix-up of the two shows at once
  // in the sealed output.
  std::string ephemeral, requestID;
  for (int i = 1; i <= 32; ++i) ephemeral.push_back(static_cast<char>(i));
  for (int i = 0; i < 16; ++i) requestID.push_back(static_cast<char>(0xA0 + i));
  const std::int64_t when = 1767225600;
  const std::string url = "http://127.0.0.1:9/api/v1/files/meta?x=1&y=%2F";
  // 70000 bytes make two frames, 65536 + 4464, so the comparison covers the step from one frame to
  // the next.
  const std::string body = pattern(70000);

  // Key, id and body are arbitrary bytes, which a JSON string cannot carry, so they travel as
  // base64.
  json spec = {{"ephemeralPrivate", base64::encode(ephemeral)},
               {"requestId", base64::encode(requestID)},
               {"timestamp", when},
               {"method", "POST"},
               {"url", url},
               {"headers", json::array({json::array({"Authorization", "Bearer vector-token"}),
                                        json::array({"content-type", "application/json"})})},
               {"body", base64::encode(body)}};
  ProcessOptions opts;
  opts.argv = {standinPython(), std::string(TARVIO_SOURCE_DIR) + "/tests/standins/backend_server.py", "--vector", "-"};
  opts.stdinData = spec.dump();
  opts.captureStdout = true;
  opts.captureStderr = true;
  ProcessResult res = runProcess(opts);
  ASSERT_TRUE(res.ok()) << res.stderrText;
  json want = json::parse(res.stdoutText);

  std::string sentBody;
  HttpHeaders sentHeaders;
  // Takes the network's place beneath the sealing transport: it keeps the headers and body as they
  // would have gone out and answers with a bare 404, which the test ignores.
  struct Capture : Transport {
    std::string* body;
    HttpHeaders* headers;
    HttpResponse roundTrip(HttpRequest req) override {
      *headers = req.headers;
      ProducerBody producer(req.bodyProducer);
      char buf[4096];
      // Drains the producer until a read gives 0. The 4096-byte buffer has no bearing on the
      // frames, since the pieces are joined again.
      for (std::size_t k; (k = producer.read(buf, sizeof buf)) > 0;) body->append(buf, k);
      HttpResponse r;
      r.status = 404;
      return r;
    }
  };
  auto capture = std::make_shared<Capture>();
  capture->body = &sentBody;
  capture->headers = &sentHeaders;
  // The order is part of the vector. Each draw takes its bytes off the front, so the transport
  // must ask for the 32 key bytes before the 16 id bytes; asking for the id first would give it 1
  // to 16.
  std::string randomBytes = ephemeral + requestID;
  BackendEncryptionTransport::Sources s;
  s.random = [&randomBytes](char* out, std::size_t n) {
    std::memcpy(out, randomBytes.data(), n);
    randomBytes.erase(0, n);
  };
  s.now = [when] { return std::chrono::system_clock::time_point(std::chrono::seconds(when)); };
  auto t = NewBackendEncryptionTransport("http://127.0.0.1:9/api/v1", standinEncryption(), capture, s);
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers.set("Authorization", "Bearer vector-token");
  r.headers.set("content-type", "application/json");
  r.body = body;
  t->roundTrip(r);

  for (auto it = want["headers"].begin(); it != want["headers"].end(); ++it) {
    EXPECT_EQ(sentHeaders.get(it.key()), it.value().get<std::string>()) << it.key();
  }
  // Compared as base64 so that a mismatch prints as readable text.
  EXPECT_EQ(base64::encode(sentBody), want["body"].get<std::string>());
}

}  // namespace
