#pragma once
// How the loopback HTTP servers read requests off a connection (internal to HttpServer).
//
// cpp-httplib 0.11 reads a request's header and body itself, with limits and rules that do not fit
// us: a header line may not exceed 8 KiB, a request without Content-Length waits for the read
// time-out, a form-encoded body over 8 KiB is refused with an empty 413, a multipart body never
// reaches the handler, and a chunked body has no size limit. So the connection loop is ours: it
// reads the request line and header fields under one size limit, settles the body's framing
// (Content-Length, chunked, or none at all), and hands the library only what it needs to route the
// request: the request line, Connection, and the body's length. Every other header field is put
// back into the library's request before routing, exactly as sent (Content-Type under another
// name, see below).
#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvio::httpconn {

// The library would parse a body by its Content-Type (form fields, multipart parts) instead of
// handing it over; so the field reaches the library's request under this name, and HttpServer
// gives it its own name back when it converts the request for a handler.
inline constexpr const char* kHeldContentType = "X-Tarvio-Held-Content-Type";

// s without HTTP's optional white space (spaces and tabs) at either end.
std::string_view trimOWS(std::string_view s);

struct Limits {
  // Request line and header fields together; more is answered with 431.
  size_t maxHeaderBytes = 64 * 1024;
  // A larger body is answered with 413 and bodyTooLargeText.
  size_t maxBodyBytes = size_t(128) << 20;
  std::string bodyTooLargeText = "request body too large";
};

class LoopbackServer : public httplib::Server {
 public:
  void setLimits(Limits limits) { limits_ = std::move(limits); }
  const Limits& limits() const { return limits_; }
  // Serves one connected socket on the calling thread, as an accepted connection is served.
  bool serveConnection(socket_t sock) { return process_and_close_socket(sock); }

 private:
  bool process_and_close_socket(socket_t sock) override;

  Limits limits_;
};

}  // namespace tarvio::httpconn
