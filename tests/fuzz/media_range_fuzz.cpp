// The media server's answer to the player's requests (MediaServer::ServeHTTP, driven as a
// function): Range with one or several ranges, If-Range, If-Match, If-None-Match,
// If-Modified-Since and If-Unmodified-Since with HTTP's three date forms, for a 1000-byte file
// and an empty one; and the shells' single-range reader parseByteRange. Whatever the headers say,
// an answer's body is exactly the bytes of the file its status and Content-Range promise.
//
// Input: one byte choosing the method and the file, then header lines ("Name: value").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "media/media_server.h"
#include "platform/http_server.h"

using namespace tarvio;
namespace fs = std::filesystem;

namespace {

// 2024-01-01 00:00:00 UTC: "Mon, 01 Jan 2024 00:00:00 GMT" in a seed names it.
constexpr time_t kModified = 1704067200;

// The window shell's own origin, which the seeds name.
constexpr const char* kShellOrigin = "http://127.0.0.1:8080";

struct Served {
  MediaServer server{[] { return std::string(kShellOrigin); }};
  std::string content;  // of clip.mp4
  std::string clipPath;
  std::string emptyPath;
};

std::string makeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  struct timespec times[2] = {{kModified, 0}, {kModified, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  return path.string();
}

// The path part of an address Authorize gave.
std::string pathOf(const std::string& url) {
  auto start = url.find("/media/");
  auto end = url.find('?');
  return url.substr(start, end - start);
}

Served& served() {
  static Served* s = [] {
    auto* made = new Served;
    for (int i = 0; i < 1000; ++i) made->content += static_cast<char>('a' + i % 26);
    made->clipPath = pathOf(made->server.Authorize(makeFile(fuzz::scratchDir() / "clip.mp4", made->content)));
    made->emptyPath = pathOf(made->server.Authorize(makeFile(fuzz::scratchDir() / "empty.mp4", "")));
    return made;
  }();
  return *s;
}

uint64_t number(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// The whole body an answer produces: from its file, its stream or its text.
std::string drain(const HttpResponse& res) {
  if (res.file) {
    std::string body(static_cast<size_t>(res.file->length), '\0');
    size_t got = 0;
    while (got < body.size()) {
      ssize_t n =
          ::pread(res.file->fd, body.data() + got, body.size() - got, static_cast<off_t>(res.file->offset + got));
      FUZZ_CHECK(n > 0, "the file gave out at %zu of %zu", got, body.size());
      got += static_cast<size_t>(n);
    }
    return body;
  }
  if (!res.stream) return res.body;
  std::string body;
  HttpWrite write = [&body](std::string_view bytes) {
    body.append(bytes);
    return true;
  };
  while (body.size() < res.streamLength) {
    const size_t before = body.size();
    FUZZ_CHECK(res.stream(before, res.streamLength - before, write), "the stream gave up at %zu of %" PRIu64, before,
               res.streamLength);
    FUZZ_CHECK(body.size() > before, "the stream wrote nothing at %zu", before);
  }
  FUZZ_CHECK(body.size() == res.streamLength, "streamed %zu bytes of %" PRIu64, body.size(), res.streamLength);
  return body;
}

std::string headerOf(const HttpResponse& res, std::string_view name) {
  for (const auto& [k, v] : res.headers)
    if (k == name) return v;
  return {};
}

// "bytes a-b/size" names bytes [a, b] of the file, and body is exactly those.
void checkPart(const std::string& contentRange, std::string_view body, const std::string& file) {
  unsigned long long a = 0, b = 0, size = 0;
  int n = 0;
  FUZZ_CHECK(std::sscanf(contentRange.c_str(), "bytes %llu-%llu/%llu%n", &a, &b, &size, &n) == 3 &&
                 static_cast<size_t>(n) == contentRange.size(),
             "Content-Range %s", contentRange.c_str());
  FUZZ_CHECK(size == file.size() && a <= b && b < size, "Content-Range %s for %zu bytes", contentRange.c_str(),
             file.size());
  FUZZ_CHECK(body == std::string_view(file).substr(a, b - a + 1), "the part is not bytes %llu-%llu", a, b);
}

void checkAnswer(const HttpResponse& res, const std::string& method, const std::string& file) {
  if (method == "HEAD") return;  // the server sends no body; the headers were checked below
  const std::string body = drain(res);
  const std::string contentRange = headerOf(res, "Content-Range");
  switch (res.status) {
    case 200:
      FUZZ_CHECK(body == file, "200 without the whole file");
      break;
    case 206:
      if (res.contentType.rfind("multipart/byteranges; boundary=", 0) == 0) {
        const std::string boundary = "--" + res.contentType.substr(res.contentType.find('=') + 1);
        size_t at = 0;
        int parts = 0;
        for (;;) {
          size_t start = body.find(boundary, at);
          FUZZ_CHECK(start != std::string::npos, "multipart body without its closing boundary");
          start += boundary.size();
          if (body.compare(start, 4, "--\r\n") == 0) break;
          size_t headEnd = body.find("\r\n\r\n", start);
          FUZZ_CHECK(headEnd != std::string::npos, "part without a head");
          const std::string head = body.substr(start, headEnd - start);
          const size_t crAt = head.find("Content-Range: ");
          FUZZ_CHECK(crAt != std::string::npos, "part without a Content-Range");
          const std::string cr = head.substr(crAt + 15, head.find("\r\n", crAt) - crAt - 15);
          const size_t slash = cr.find('-');
          const uint64_t a = number(cr.substr(6, slash - 6));
          const uint64_t b = number(cr.substr(slash + 1, cr.find('/') - slash - 1));
          FUZZ_CHECK(b >= a && b < file.size(), "part range %s", cr.c_str());
          checkPart(cr, std::string_view(body).substr(headEnd + 4, b - a + 1), file);
          at = headEnd + 4 + (b - a + 1);
          ++parts;
        }
        FUZZ_CHECK(parts >= 2, "a multipart answer of %d parts", parts);
      } else {
        checkPart(contentRange, body, file);
      }
      break;
    case 416:
      if (!contentRange.empty()) {
        FUZZ_CHECK(contentRange == "bytes */" + std::to_string(file.size()), "416 with %s", contentRange.c_str());
      }
      break;
    default:
      break;
  }
}

void checkByteRange(const std::string& header) {
  for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(1000), std::numeric_limits<uint64_t>::max()}) {
    ByteRange r = parseByteRange(header, size);
    if (r.kind == ByteRange::Kind::Range) {
      FUZZ_CHECK(r.start <= r.end && r.end < size, "parseByteRange(%s, %" PRIu64 ") gave %" PRIu64 "-%" PRIu64,
                 header.c_str(), size, r.start, r.end);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  static const char* const kMethods[] = {"GET", "HEAD", "OPTIONS", "POST"};
  Served& s = served();

  HttpRequest req;
  req.method = kMethods[choice & 3];
  const bool empty = (choice & 4) != 0;
  req.path = empty ? s.emptyPath : s.clipPath;
  req.headers.emplace_back("Host", (choice & 8) ? "localhost:0" : "127.0.0.1:0");
  std::string_view lines = in.rest();
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  checkByteRange(req.header("Range"));
  HttpResponse res;
  s.server.ServeHTTP(req, res);
  checkAnswer(res, req.method, empty ? std::string() : s.content);
  return 0;
}
