#pragma once
// How the loopback HTTP servers read requests (internal to HttpServer).
//
// Bytes arrive on a connection in whatever pieces the peer sends; the server's event loop appends
// them to the connection's buffer and asks the reader whether a whole request is there yet. Only a
// whole request (line, header fields and body) ever reaches a worker thread, so a peer that sends
// slowly or not at all costs no thread. The reader settles the body's framing (Content-Length,
// chunked, or none at all) and holds the request line and header fields under one size limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvio::httpconn {

// s without HTTP's optional white space (spaces and tabs) at either end.
std::string_view trimOWS(std::string_view s);

struct Limits {
  // Request line and header fields together; more is answered with 431.
  size_t maxHeaderBytes = 64 * 1024;
  // A larger body is answered with 413 and bodyTooLargeText.
  size_t maxBodyBytes = size_t(128) << 20;
  std::string bodyTooLargeText = "request body too large";
};

// A request as it arrived: the request line's parts, the header fields in arrival order (framing
// fields included) and the decoded body.
struct RawRequest {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keepAlive = true;  // what the request asks for (version and Connection)
};

struct Refusal {
  int status = 0;
  std::string text;
};

// Reads one request at a time from the front of a buffer that grows as bytes arrive. Keeps its
// place between calls, so a large body is scanned once however many pieces it arrives in.
class RequestReader {
 public:
  enum class Status { NeedMore, Done, Refused };

  explicit RequestReader(Limits limits = {}) : limits_(std::move(limits)) {}

  // Looks at in[0, in.size()); after Done the request is take()n and its bytes (consumed()) are
  // the caller's to drop from the buffer; after Refused the connection is to be answered with
  // refusal() and closed.
  Status read(const std::string& in);
  // True while a head that announced "Expect: 100-continue" waits for its body and no interim
  // answer was sent yet; the caller sends one and calls continueSent().
  bool wantsContinue() const { return wantsContinue_; }
  void continueSent() { wantsContinue_ = false; }
  // True once some byte of the current request has arrived (blank lines before it included).
  bool started() const { return started_; }
  // True once the head is complete and the body is being read.
  bool inBody() const { return phase_ != Phase::Head; }
  size_t consumed() const { return pos_; }
  const Refusal& refusal() const { return refusal_; }
  RawRequest take();
  const Limits& limits() const { return limits_; }

 private:
  enum class Phase { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, Done };
  Status refuse(int status, std::string text);
  Status readHead(const std::string& in);
  Status settleFraming();
  // One line from pos_ without its end; false when it has not arrived yet.
  bool line(const std::string& in, std::string_view& out, size_t& next) const;

  Limits limits_;
  Phase phase_ = Phase::Head;
  size_t pos_ = 0;        // bytes of the buffer used so far
  size_t headBytes_ = 0;  // of the head so far, towards maxHeaderBytes
  bool started_ = false;
  bool haveLine_ = false;
  bool wantsContinue_ = false;
  uint64_t left_ = 0;  // body bytes still to come (Length, ChunkData)
  size_t trailerBytes_ = 0;
  RawRequest req_;
  Refusal refusal_;
};

}  // namespace tarvio::httpconn
