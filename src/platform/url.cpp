/*
 * Splits addresses with libcurl's URL parser and percent-encodes text for paths and queries.
 * parseURL loads the address into a handle that frees itself, reads the parts out in turn and
 * gives up when the scheme or host is missing. Both escape functions share one encoder, and a flag
 * picks the path or query rules.
 */
#include "platform/url.h"

#include <curl/curl.h>

namespace tarvio {

namespace {

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() {
    if (u) curl_url_cleanup(u);
  }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool shouldEscape(unsigned char c, bool pathSegment) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      // Go keeps these in a path segment (not "/", ";", "," or "?"); a query component escapes them.
      return !pathSegment;
    default:
      return true;
  }
}

std::string escape(std::string_view s, bool pathSegment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!pathSegment && c == ' ') {
      out += '+';
    } else if (shouldEscape(c, pathSegment)) {
      out += '%';
      // Works on bytes, not characters: "é" in UTF-8 (C3 A9) becomes "%C3%A9".
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view url) {
  UrlHandle h;
  if (!h.u) return std::nullopt;
  std::string text(url);
  // The flag admits schemes libcurl cannot transfer; no flag asks it to guess or default a missing
  // one, so "example.com/a" is refused.
  if (curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  URLParts p;
  auto scheme = h.get(CURLUPART_SCHEME);
  auto host = h.get(CURLUPART_HOST);
  if (!scheme || scheme->empty() || !host || host->empty()) return std::nullopt;
  p.scheme = *scheme;
  for (char& c : p.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  p.host = *host;
  if (auto port = h.get(CURLUPART_PORT)) p.host += ":" + *port;
  p.path = h.get(CURLUPART_PATH).value_or("/");
  if (p.path.empty()) p.path = "/";
  if (auto q = h.get(CURLUPART_QUERY)) {
    p.query = *q;
    p.hasQuery = true;
  }
  return p;
}

std::string pathEscape(std::string_view s) { return escape(s, true); }
std::string queryEscape(std::string_view s) { return escape(s, false); }

}  // namespace tarvio
