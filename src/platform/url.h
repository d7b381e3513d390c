#pragma once
#include <optional>
#include <string>
#include <string_view>

// Addresses as the HTTP client sends them, parsed by the same library, so what a layer reads from
// an address is what goes out on the request line.
namespace tarvio {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // host with ":port" when the address names a port, as written
  std::string path;    // escaped form, "/" when the address has none
  std::string query;   // without "?"
  bool hasQuery = false;

  // Path and query as on the request line (Go's URL.RequestURI).
  std::string requestURI() const { return hasQuery ? path + "?" + query : path; }
};

// nullopt when the text is no absolute http(s)-style address with a scheme and a host.
std::optional<URLParts> parseURL(std::string_view url);

// Go's url.PathEscape: the text as one path segment ("/" becomes %2F).
std::string pathEscape(std::string_view s);
// Go's url.QueryEscape: a query key or value (" " becomes "+").
std::string queryEscape(std::string_view s);

}  // namespace tarvio
