/*
 * Parses HTTP/1.x requests step by step from a buffer the caller keeps filling, and gives a status
 * and text for input it refuses. read() is called again after more bytes arrive. It resumes at
 * pos_ in the current phase: the head first, then either a body of known length or a cycle of
 * chunk size, data and line end that finishes with trailers. Since pos_ is an offset into that
 * buffer, the bytes before it must stay in place between calls. Once read() reports Done, take()
 * hands over the request and readies the reader for another.
 */
#include "platform/http_connection.h"

#include "util/ascii.h"

namespace tarvio::httpconn {

namespace {

// Longest chunk-size line, and all trailer fields together, of a chunked body.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerBytes = 16 * 1024;

// Decimal digits only, as a Content-Length must be.
bool parseLength(std::string_view s, uint64_t& out) {
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so the loop
  // can't overflow.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Reads the hexadecimal size and drops any extension after ';': "1A;x=1" gives 26. Fifteen digits
// are 60 bits, so the value can't overflow.
bool parseChunkSize(std::string_view line, uint64_t& out) {
  line = trimOWS(line.substr(0, line.find(';')));
  if (line.empty() || line.size() > 15) return false;
  uint64_t v = 0;
  for (char c : line) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// The result is a view into the caller's text, so it lives only as long as that text.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Finds the next line without moving pos_; the caller commits by setting pos_ to `next`, after
// checking the size. A bare LF ends a line as well as CRLF. `out` points into `in` and is invalid
// once the buffer changes.
bool RequestReader::line(const std::string& in, std::string_view& out, size_t& next) const {
  size_t nl = in.find('\n', pos_);
  if (nl == std::string::npos) return false;
  size_t end = nl;
  if (end > pos_ && in[end - 1] == '\r') --end;
  out = std::string_view(in).substr(pos_, end - pos_);
  next = nl + 1;
  return true;
}

RequestReader::Status RequestReader::refuse(int status, std::string text) {
  refusal_ = {status, std::move(text)};
  return Status::Refused;
}

RequestReader::Status RequestReader::readHead(const std::string& in) {
  for (;;) {
    if (pos_ < in.size()) started_ = true;
    std::string_view l;
    size_t next = 0;
    if (!line(in, l, next)) {
      // Unfinished bytes count too, so a line that never ends is refused before its newline
      // arrives.
      if (headBytes_ + (in.size() - pos_) > limits_.maxHeaderBytes)
        return refuse(431, "request header fields too large");
      return Status::NeedMore;
    }
    headBytes_ += next - pos_;
    if (headBytes_ > limits_.maxHeaderBytes) return refuse(431, "request header fields too large");
    pos_ = next;
    if (!haveLine_) {
      // Empty lines before a request line are tolerated (they count towards the limit).
      if (l.empty()) continue;
      size_t sp1 = l.find(' ');
      size_t sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
      // Demands exactly two spaces with a non-empty method and target. "GET /a HTTP/1.1" has them
      // at 3 and 6, so the target is the two characters from 4.
      if (sp1 == 0 || sp2 == std::string_view::npos || l.find(' ', sp2 + 1) != std::string_view::npos || sp2 == sp1 + 1)
        return refuse(400, "malformed request line");
      std::string_view method = l.substr(0, sp1);
      for (char c : method)
        if (!isTokenChar(c)) return refuse(400, "malformed request line");
      req_.method = std::string(method);
      req_.target = std::string(l.substr(sp1 + 1, sp2 - sp1 - 1));
      req_.version = std::string(l.substr(sp2 + 1));
      if (req_.version != "HTTP/1.1" && req_.version != "HTTP/1.0") return refuse(505, "HTTP version not supported");
      haveLine_ = true;
      continue;
    }
    if (l.empty()) return settleFraming();
    size_t colon = l.find(':');
    std::string_view name = l.substr(0, colon == std::string_view::npos ? 0 : colon);
    // A line without a colon gets an empty name and is refused here, so colon + 1 below is always
    // a real position. Leading blanks (folded lines) and blanks before the colon are refused as
    // well.
    if (l.front() == ' ' || l.front() == '\t' || name.empty() || name.find_first_of(" \t") != std::string_view::npos)
      return refuse(400, "malformed header line");
    req_.fields.emplace_back(std::string(name), std::string(trimOWS(l.substr(colon + 1))));
  }
}

// The body's framing. A request with neither Content-Length nor Transfer-Encoding has no body.
RequestReader::Status RequestReader::settleFraming() {
  std::vector<std::string_view> lengths;
  bool chunked = false, otherCoding = false, expectContinue = false;
  std::string connection;
  for (const auto& [name, value] : req_.fields) {
    if (equalFoldASCII(name, "Content-Length")) {
      lengths.push_back(value);
    } else if (equalFoldASCII(name, "Transfer-Encoding")) {
      // A second "chunked" counts as another coding and ends in 501.
      if (equalFoldASCII(value, "chunked") && !chunked)
        chunked = true;
      else
        otherCoding = true;
    } else if (equalFoldASCII(name, "Expect")) {
      expectContinue = equalFoldASCII(value, "100-continue");
    } else if (equalFoldASCII(name, "Connection")) {
      connection += lowerASCII(value) + ",";
    }
  }
  // HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless close is.
  if (req_.version == "HTTP/1.0")
    req_.keepAlive = connection.find("keep-alive") != std::string::npos;
  else
    req_.keepAlive = connection.find("close") == std::string::npos;
  if (otherCoding) return refuse(501, "unsupported transfer encoding");
  if (chunked && !lengths.empty()) return refuse(400, "both Content-Length and Transfer-Encoding");
  uint64_t length = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    uint64_t v = 0;
    // Repeated fields pass only when their values agree: 5 and 5 is accepted, 5 and 6 refused.
    if (!parseLength(lengths[i], v) || (i > 0 && v != length)) return refuse(400, "invalid Content-Length");
    length = v;
  }
  if (chunked) {
    phase_ = Phase::ChunkSize;
    wantsContinue_ = expectContinue;
    return Status::NeedMore;
  }
  if (length > limits_.maxBodyBytes) return refuse(413, limits_.bodyTooLargeText);
  left_ = length;
  phase_ = Phase::Length;
  // With no body to wait for, there is nothing to invite the client to send.
  wantsContinue_ = expectContinue && length > 0;
  return Status::NeedMore;
}

RequestReader::Status RequestReader::read(const std::string& in) {
  if (phase_ == Phase::Head) {
    Status s = readHead(in);
    // settleFraming() also returns NeedMore, but it has moved phase_ past Head. Only then does the
    // loop below go on with body bytes already in the buffer; a request without a body finishes
    // there at once with length 0.
    if (s != Status::NeedMore || phase_ == Phase::Head) return s;
  }
  for (;;) {
    switch (phase_) {
      case Phase::Head:
      case Phase::Done:
        return Status::Done;
      case Phase::Length: {
        size_t have = in.size() - pos_;
        // Nothing is consumed until the whole body is present; bytes after it stay unread in the
        // buffer.
        if (have < left_) return Status::NeedMore;
        req_.body.assign(in, pos_, static_cast<size_t>(left_));
        pos_ += static_cast<size_t>(left_);
        left_ = 0;
        phase_ = Phase::Done;
        wantsContinue_ = false;
        return Status::Done;
      }
      case Phase::ChunkSize: {
        std::string_view l;
        size_t next = 0;
        if (!line(in, l, next)) {
          if (in.size() - pos_ > kMaxChunkLine) return refuse(400, "malformed chunked body");
          return Status::NeedMore;
        }
        uint64_t size = 0;
        if (next - pos_ > kMaxChunkLine || !parseChunkSize(l, size)) return refuse(400, "malformed chunked body");
        pos_ = next;
        if (size == 0) {
          phase_ = Phase::Trailer;
          break;
        }
        // Checked before any of the chunk is stored. Subtracting from the limit avoids an
        // overflowing sum: with a limit of 100 and 60 bytes held, a chunk of 50 is refused because
        // 60 > 50.
        if (size > limits_.maxBodyBytes || req_.body.size() > limits_.maxBodyBytes - size)
          return refuse(413, limits_.bodyTooLargeText);
        left_ = size;
        phase_ = Phase::ChunkData;
        break;
      }
      case Phase::ChunkData: {
        // Unlike a body of known length, chunk data is taken as it arrives, and left_ remembers
        // the rest for the next call.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - pos_));
        req_.body.append(in, pos_, n);
        pos_ += n;
        left_ -= n;
        if (left_ > 0) return Status::NeedMore;
        phase_ = Phase::ChunkEnd;
        break;
      }
      case Phase::ChunkEnd: {
        std::string_view l;
        size_t next = 0;
        if (!line(in, l, next)) {
          if (in.size() - pos_ > 2) return refuse(400, "malformed chunked body");
          return Status::NeedMore;
        }
        // Only a bare line end, at most two bytes, may follow the data, so a chunk longer than its
        // stated size is refused.
        if (next - pos_ > 2 || !l.empty()) return refuse(400, "malformed chunked body");
        pos_ = next;
        phase_ = Phase::ChunkSize;
        break;
      }
      case Phase::Trailer: {
        // Trailer fields are read and dropped.
        std::string_view l;
        size_t next = 0;
        if (!line(in, l, next)) {
          if (trailerBytes_ + (in.size() - pos_) > kMaxTrailerBytes) return refuse(400, "malformed chunked body");
          return Status::NeedMore;
        }
        trailerBytes_ += next - pos_;
        if (trailerBytes_ > kMaxTrailerBytes) return refuse(400, "malformed chunked body");
        pos_ = next;
        if (l.empty()) {
          phase_ = Phase::Done;
          wantsContinue_ = false;
          return Status::Done;
        }
        break;
      }
    }
  }
}

RawRequest RequestReader::take() {
  // The assignment below replaces the whole reader, so the request and the limits must be moved
  // out first.
  RawRequest out = std::move(req_);
  Limits limits = std::move(limits_);
  *this = RequestReader(std::move(limits));
  return out;
}

}  // namespace tarvio::httpconn
