// The request reading of our loopback servers (HttpServer over our own connection loop): request
// lines, header fields, Content-Length and chunked bodies, Expect, keep-alive, the size limits,
// percent-decoding and the query, then routing to handlers of each kind of answer (plain, chunked,
// streamed with a byte range). The bytes arrive as one client connection. No input may crash or
// hang the server, and a handler never sees more than the limits allow.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/connection_feed.h"
#include "fuzz/fuzz_support.h"
#include "platform/http_server.h"

using namespace tarvio;

namespace {

constexpr size_t kMaxHeaderBytes = 2048;
constexpr size_t kMaxBodyBytes = 4096;
constexpr uint64_t kFileSize = 1000;

HttpServer::Options options() {
  HttpServer::Options o;
  o.threads = 1;
  o.readTimeoutSec = 1;
  o.writeTimeoutSec = 1;
  o.keepAliveTimeoutSec = 1;
  o.maxHeaderBytes = kMaxHeaderBytes;
  o.maxBodyBytes = kMaxBodyBytes;
  return o;
}

void echo(const HttpRequest& req, HttpResponse& res) {
  FUZZ_CHECK(req.body.size() <= kMaxBodyBytes, "a body of %zu bytes passed the limit", req.body.size());
  std::string out = req.method + " " + req.path + "\n";
  for (const auto& [k, v] : req.query) out += "?" + k + "=" + v + "\n";
  for (const auto& [k, v] : req.headers) out += k + ": " + v + "\n";
  out += req.header("Content-Type") + "\n" + req.body;
  res.body = std::move(out);
}

void chunked(const HttpRequest&, HttpResponse& res) {
  auto left = std::make_shared<int>(3);
  res.chunked = [left](HttpChunkSink& sink) {
    if ((*left)-- <= 0) {
      sink.done();
      return true;
    }
    return sink.write("chunk\n");
  };
}

// A file of kFileSize bytes, served whole or as the one range the Range header asks for.
void file(const HttpRequest& req, HttpResponse& res) {
  uint64_t start = 0, end = kFileSize - 1;
  const std::string header = req.header("Range");
  if (!header.empty()) {
    ByteRange r = parseByteRange(header, kFileSize);
    if (r.kind == ByteRange::Kind::Unsatisfiable) {
      res.status = 416;
      res.setHeader("Content-Range", "bytes */" + std::to_string(kFileSize));
      return;
    }
    if (r.kind == ByteRange::Kind::Range) {
      FUZZ_CHECK(r.start <= r.end && r.end < kFileSize, "range %llu-%llu of a %llu-byte file",
                 static_cast<unsigned long long>(r.start), static_cast<unsigned long long>(r.end),
                 static_cast<unsigned long long>(kFileSize));
      start = r.start;
      end = r.end;
      res.status = 206;
    }
  }
  res.contentType = "application/octet-stream";
  res.streamLength = end - start + 1;
  res.stream = [start](uint64_t offset, uint64_t length, const HttpWrite& write) {
    std::string bytes(static_cast<size_t>(length), 'x');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (start + offset + i) % 26);
    return write(bytes);
  };
}

// One server for the whole run: its handlers keep no state, so every input meets the same server.
HttpServer& server() {
  static HttpServer* s = [] {
    auto* made = new HttpServer(options());
    made->setFilter([](const HttpRequest& req, HttpResponse& res) {
      if (!req.hasHeader("X-Refuse")) return false;
      res.status = 403;
      res.body = "refused";
      return true;
    });
    made->get("/echo.*", echo);
    made->post("/echo.*", echo);
    made->put("/echo.*", echo);
    made->del("/echo.*", echo);
    made->get("/chunked", chunked);
    made->get("/file", file);
    made->start(0);
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::feedConnection([](int fd) { server().serveConnection(fd); },
                       std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
