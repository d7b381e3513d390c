// Benchmark of the backend payload sealing (run through scripts/bench/backend_seal).
//
// 1. An upload and a download of the given size (256 MiB by default) through the backend
//    stand-in on loopback, sealed and with sealing off (Enabled false), side by side: wall time,
//    throughput and the sealed/plain time ratio. The body is made and consumed on the fly, so the
//    process's peak resident memory after each pass shows whether sealing holds bodies whole
//    (it should stay flat: frames are 64 KiB).
// 2. Sealing and opening in memory, without the network: MB/s of each.
// The stand-in is Python: its own AES and framing cost is part of the loopback figures.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/backend_encryption.h"
#include "bench_support.h"
#include "platform/body_pipe.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "util/base64.h"

using namespace tarvio;
using namespace tarvio::bench;

namespace {

double upload(const HttpClient& client, const std::string& base, std::size_t bytes) {
  HttpRequest r;
  r.method = "POST";
  r.url = base + "/bench/upload";
  r.bodyProducer = [bytes](BodyWriter& out) {
    std::string block(kBackendFramePlaintext, 'u');
    for (std::size_t left = bytes; left > 0;) {
      std::size_t n = std::min(left, block.size());
      if (!out.write(block.data(), n)) return;
      left -= n;
    }
  };
  std::string reply;
  double t = seconds([&] {
    HttpResponse resp = client.send(r);
    reply = resp.body.readAll();
    if (resp.status != 200) fail("upload answered " + std::to_string(resp.status) + ": " + reply);
  });
  if (nlohmann::json::parse(reply)["data"]["bytes"] != bytes) fail("upload arrived short: " + reply);
  return t;
}

double download(const HttpClient& client, const std::string& base, std::size_t bytes) {
  std::size_t got = 0;
  double t = seconds([&] {
    HttpResponse resp = client.send(HttpRequest{.url = base + "/bench/download?size=" + std::to_string(bytes)});
    std::vector<char> buf(256 * 1024);
    for (std::size_t k; (k = resp.body.read(buf.data(), buf.size())) > 0;) got += k;
  });
  if (got != bytes) fail("download arrived short: " + std::to_string(got));
  return t;
}

void inMemory(std::size_t bytes) {
  backendFrameContext f{crypto::randomBytes(32), crypto::randomBytes(8), "AAAAAAAAAAAAAAAAAAAAAA", "1700000000", "POST",
                        "/api/v1/bench/upload"};
  struct Zeros : BodySource {
    std::size_t left;
    explicit Zeros(std::size_t n) : left(n) {}
    std::size_t read(char* buf, std::size_t n) override {
      std::size_t k = std::min(n, left);
      std::memset(buf, 0, k);
      left -= k;
      return k;
    }
    void close() noexcept override {}
  };
  struct Keep : BodyWriter {
    std::string data;
    bool write(const char* p, std::size_t n) override {
      data.append(p, n);
      return true;
    }
  } sealed;
  sealed.data.reserve(bytes + bytes / 1000 + 64);
  BodyProducer seal = newFrameEncryptBody(std::make_shared<Zeros>(bytes), f, Context());
  double sealTime = seconds([&] { seal(sealed); });
  // The same frames opened as a reply (the response key and labels are the request's here, so
  // the frames are re-made under the reply's direction first).
  backendFrameContext r = f;
  std::string reply;
  reply.reserve(sealed.data.size());
  {
    crypto::AESGCM c(r.key);
    std::string zeros(kBackendFramePlaintext, '\0');
    for (std::uint32_t counter = 1; reply.size() < sealed.data.size(); ++counter) {
      std::string frame =
          c.seal(backendNonce(r.noncePrefix, counter), zeros,
                 backendAAD("response-body", r.requestID, r.timestamp, r.method, r.requestURI, counter));
      char len[4] = {static_cast<char>(frame.size() >> 24), static_cast<char>(frame.size() >> 16),
                     static_cast<char>(frame.size() >> 8), static_cast<char>(frame.size())};
      reply.append(len, 4);
      reply += frame;
    }
  }
  std::size_t opened = 0;
  double openTime = seconds([&] {
    BodyReader reader(std::make_unique<frameDecryptBody>(BodyReader::fromString(std::move(reply)), r));
    std::vector<char> buf(256 * 1024);
    for (std::size_t k; (k = reader.read(buf.data(), buf.size())) > 0;) opened += k;
  });
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("in memory: seal %.0f MB/s, open %.0f MB/s (%zu MiB)\n", mb / sealTime,
              static_cast<double>(opened) / 1e6 / openTime, bytes / kMiB);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR [MiB]\n", argv[0]);
    return 2;
  }
  const fs::path sourceDir = argv[1];
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 256;
  const std::size_t bytes = mib * kMiB;
  // The stand-in answers unsealed requests too (the plain pass).
  Standin standin = backendStandin(sourceDir, {"--allow-plain"});
  const std::string base = standin.url("/api/v1");
  const HttpClient plain = NewBackendHTTPClient(base, std::chrono::minutes(30), APIEncryptionConfig{});
  const HttpClient sealed = NewBackendHTTPClient(base, std::chrono::minutes(30), backendStandinKeys(sourceDir));

  std::printf("backend sealing, %zu MiB each way through the stand-in on loopback\n", mib);
  std::printf("peak RSS at start: %.1f MiB\n", peakRSSMiB());
  // A warm-up of each kind, so connection set-up and first-touch costs are not measured.
  upload(plain, base, kMiB);
  upload(sealed, base, kMiB);
  const double upPlain = upload(plain, base, bytes);
  const double rssPlainUp = peakRSSMiB();
  const double upSealed = upload(sealed, base, bytes);
  const double rssSealedUp = peakRSSMiB();
  const double downPlain = download(plain, base, bytes);
  const double rssPlainDown = peakRSSMiB();
  const double downSealed = download(sealed, base, bytes);
  const double rssSealedDown = peakRSSMiB();

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("upload   plain %6.2f s %7.1f MB/s | sealed %6.2f s %7.1f MB/s | ratio %.2f\n", upPlain, mb / upPlain,
              upSealed, mb / upSealed, upSealed / upPlain);
  std::printf("download plain %6.2f s %7.1f MB/s | sealed %6.2f s %7.1f MB/s | ratio %.2f\n", downPlain, mb / downPlain,
              downSealed, mb / downSealed, downSealed / downPlain);
  std::printf("peak RSS after: plain upload %.1f, sealed upload %.1f, plain download %.1f, sealed download %.1f MiB\n",
              rssPlainUp, rssSealedUp, rssPlainDown, rssSealedDown);
  inMemory(std::min<std::size_t>(bytes, 64 * kMiB));
  return 0;
}
