#pragma once
// A plain HTTP/1.1 exchange over a loopback socket, with every header under the test's control and
// the response kept byte for byte (no decoding, no range handling of its own).
#include <map>
#include <string>

namespace tarvio::test {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A connected socket to 127.0.0.1:port (blocking connect), or -1 when it cannot be made; the
// caller closes it.
int dialLoopback(int port);

// Sends request exactly as given and returns every byte received until the server closes the
// connection. Throws std::runtime_error on socket failures or after timeoutMs.
std::string rawExchange(int port, const std::string& request, int timeoutMs = 10000);
// The first response in raw (its body is everything after the header, so one response only).
RawResponse parseRawResponse(const std::string& raw);

// Sends `method target` with the given extra header lines ("Name: value\r\n" each) and
// "Connection: close"; a Host line is added only when hostHeader is not empty. Throws
// std::runtime_error on socket failures or after timeoutMs without the whole answer.
RawResponse rawRequest(int port, const std::string& method, const std::string& target, const std::string& hostHeader,
                       const std::string& extraHeaders = "", int timeoutMs = 10000);

}  // namespace tarvio::test
