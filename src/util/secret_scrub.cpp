#include "util/secret_scrub.h"

#include <array>

#include <nlohmann/json.hpp>

// Each form is one left-to-right pass over the text; the passes run in a fixed order and each
// reads what the one before wrote. The page's scrubber walks the same passes in the same order.
// No regular expressions: every log line goes through here.

namespace tarvio {

namespace {

constexpr std::string_view kHidden = "***";

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isNameChar(char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; }
bool isPrintable(char c) { return c >= 0x21 && c <= 0x7e; }
// A credential word: printable ASCII up to a quote, comma, semicolon or closing bracket (no
// credential format uses them, and text around a header often closes a bracket right after it).
bool isTokenChar(char c) {
  return isPrintable(c) && c != '"' && c != '\'' && c != ',' && c != ';' && c != ')' && c != ']' && c != '}' &&
         c != '>';
}
// A parameter's value: printable ASCII up to a quote, "&" or "#".
bool isValueChar(char c) { return isPrintable(c) && c != '"' && c != '\'' && c != '&' && c != '#'; }
bool isSchemeChar(char c) { return isAlnum(c) || c == '+' || c == '.' || c == '-'; }
bool isAuthSchemeChar(char c) {
  return isAlnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '-';
}
bool endsUserinfo(char c) { return isSpace(c) || c == '/' || c == '?' || c == '#' || c == '@'; }

// A name starts where it does not continue a longer one.
bool nameStarts(std::string_view s, size_t i) { return i == 0 || !isNameChar(s[i - 1]); }

bool startsWithFold(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(s[at + k]) != word[k]) return false;
  }
  return true;
}

bool equalsFold(std::string_view a, std::string_view b) { return a.size() == b.size() && startsWithFold(a, 0, b); }

bool secretWord(std::string_view word) {
  if (word == "cookie" || word == "cookies") return true;
  static constexpr std::array<std::string_view, 9> kPrefixes = {"",        "api",     "access",  "auth",  "client",
                                                                "refresh", "session", "private", "secret"};
  static constexpr std::array<std::string_view, 9> kWords = {
      "token", "key", "secret", "signature", "sig", "credential", "credentials", "password", "authorization"};
  for (std::string_view prefix : kPrefixes) {
    if (!word.starts_with(prefix)) continue;
    const std::string_view rest = word.substr(prefix.size());
    for (std::string_view w : kWords) {
      if (rest == w) return true;
    }
  }
  return false;
}

bool isAuthorizationName(std::string_view name) {
  return equalsFold(name, "authorization") || equalsFold(name, "proxy-authorization");
}

// Skips [ \t]* ":" [ \t]* from `at`; the position after it, or npos when there is no colon.
size_t headerSeparator(std::string_view s, size_t at) {
  while (at < s.size() && isBlank(s[at])) ++at;
  if (at >= s.size() || s[at] != ':') return std::string_view::npos;
  ++at;
  while (at < s.size() && isBlank(s[at])) ++at;
  return at;
}

size_t tokenEnd(std::string_view s, size_t at) {
  while (at < s.size() && isTokenChar(s[at])) ++at;
  return at;
}

// Copies the text, replacing chosen spans by kHidden.
class Rewriter {
 public:
  explicit Rewriter(std::string_view s) : s_(s) {}
  void hide(size_t from, size_t to) {
    out_.append(s_.substr(copied_, from - copied_));
    out_.append(kHidden);
    copied_ = to;
  }
  std::string finish() {
    out_.append(s_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view s_;
  std::string out_;
  size_t copied_ = 0;
};

// scheme://user:password@ — the password.
std::string userinfoPass(std::string_view s) {
  Rewriter w(s);
  size_t from = 0;
  for (size_t k; (k = s.find("://", from)) != std::string_view::npos; from = k + 1) {
    size_t start = k;
    while (start > 0 && isSchemeChar(s[start - 1])) --start;
    if (start == k || !isAlpha(s[start])) continue;
    size_t colon = k + 3;
    while (colon < s.size() && !endsUserinfo(s[colon]) && s[colon] != ':') ++colon;
    if (colon >= s.size() || s[colon] != ':') continue;
    size_t at = colon + 1;
    while (at < s.size() && !endsUserinfo(s[at])) ++at;
    if (at == colon + 1 || at >= s.size() || s[at] != '@') continue;
    w.hide(colon + 1, at);
    k = at;
  }
  return w.finish();
}

// "name": "value" and 'name': 'value' — the value.
std::string quotedPairPass(std::string_view s) {
  Rewriter w(s);
  size_t i = 0;
  while (i < s.size()) {
    const char q = s[i];
    if (q != '"' && q != '\'') {
      ++i;
      continue;
    }
    size_t nameEnd = i + 1;
    while (nameEnd < s.size() && isNameChar(s[nameEnd])) ++nameEnd;
    size_t p = nameEnd + 1;
    bool matched = nameEnd > i + 1 && nameEnd < s.size() && s[nameEnd] == q;
    if (matched) {
      while (p < s.size() && isSpace(s[p])) ++p;
      matched = p < s.size() && s[p] == ':';
    }
    size_t open = 0, close = 0;
    if (matched) {
      ++p;
      while (p < s.size() && isSpace(s[p])) ++p;
      matched = p < s.size() && (s[p] == '"' || s[p] == '\'');
      open = p;
    }
    if (matched) {
      const char vq = s[open];
      size_t v = open + 1;
      matched = false;
      while (v < s.size()) {
        const char c = s[v];
        if (c == '\r' || c == '\n') break;
        if (c == '\\') {
          if (v + 1 >= s.size() || s[v + 1] == '\r' || s[v + 1] == '\n') break;
          v += 2;
          continue;
        }
        if (c == vq) {
          matched = v > open + 1;
          break;
        }
        ++v;
      }
      close = v;
    }
    if (!matched) {
      ++i;
      continue;
    }
    if (isSecretName(s.substr(i + 1, nameEnd - i - 1))) w.hide(open + 1, close);
    i = close + 1;
  }
  return w.finish();
}

// Cookie: … and Set-Cookie: … — the rest of the line, up to a double quote.
std::string cookieHeaderPass(std::string_view s) {
  Rewriter w(s);
  size_t i = 0;
  while (i < s.size()) {
    size_t nameLen = 0;
    if (nameStarts(s, i)) {
      if (startsWithFold(s, i, "set-cookie"))
        nameLen = 10;
      else if (startsWithFold(s, i, "cookie"))
        nameLen = 6;
    }
    const size_t start = nameLen ? headerSeparator(s, i + nameLen) : std::string_view::npos;
    if (start == std::string_view::npos) {
      ++i;
      continue;
    }
    size_t end = start;
    while (end < s.size() && s[end] != '\r' && s[end] != '\n' && s[end] != '"') ++end;
    while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\v' || s[end - 1] == '\f')) --end;
    if (end == start) {
      ++i;
      continue;
    }
    w.hide(start, end);
    i = end;
  }
  return w.finish();
}

// Authorization: <scheme> <credentials> — the credentials; a lone word is hidden whole.
std::string authorizationHeaderPass(std::string_view s) {
  Rewriter w(s);
  size_t i = 0;
  while (i < s.size()) {
    size_t nameLen = 0;
    if (nameStarts(s, i)) {
      if (startsWithFold(s, i, "proxy-authorization"))
        nameLen = 19;
      else if (startsWithFold(s, i, "authorization"))
        nameLen = 13;
    }
    size_t start = nameLen ? headerSeparator(s, i + nameLen) : std::string_view::npos;
    if (start == std::string_view::npos) {
      ++i;
      continue;
    }
    if (start < s.size() && isAlpha(s[start])) {
      size_t schemeEnd = start;
      while (schemeEnd < s.size() && isAuthSchemeChar(s[schemeEnd])) ++schemeEnd;
      size_t credential = schemeEnd;
      while (credential < s.size() && isBlank(s[credential])) ++credential;
      if (credential > schemeEnd && credential < s.size() && isTokenChar(s[credential])) start = credential;
    }
    const size_t end = tokenEnd(s, start);
    if (end == start) {
      ++i;
      continue;
    }
    w.hide(start, end);
    i = end;
  }
  return w.finish();
}

// X-Api-Key: … (a hyphenated name with a secret word) — the first word of the value.
std::string keyHeaderPass(std::string_view s) {
  Rewriter w(s);
  size_t i = 0;
  while (i < s.size()) {
    if (!isAlnum(s[i]) || !nameStarts(s, i)) {
      ++i;
      continue;
    }
    size_t nameEnd = i;
    bool wellFormed = true, hyphenated = false;
    while (nameEnd < s.size() && (isAlnum(s[nameEnd]) || s[nameEnd] == '-')) {
      if (s[nameEnd] == '-') {
        hyphenated = true;
        if (s[nameEnd - 1] == '-') wellFormed = false;
      }
      ++nameEnd;
    }
    if (s[nameEnd - 1] == '-') wellFormed = false;
    const size_t start = wellFormed && hyphenated ? headerSeparator(s, nameEnd) : std::string_view::npos;
    const size_t end = start == std::string_view::npos ? start : tokenEnd(s, start);
    if (start == std::string_view::npos || end == start) {
      ++i;
      continue;
    }
    const std::string_view name = s.substr(i, nameEnd - i);
    if (!isAuthorizationName(name) && isSecretName(name)) {
      w.hide(start, end);
      i = end;
    } else {
      i = start;  // the value may hold a header of its own
    }
  }
  return w.finish();
}

// bearer <credentials> — the credentials.
std::string bearerPass(std::string_view s) {
  Rewriter w(s);
  size_t i = 0;
  while (i < s.size()) {
    if (!nameStarts(s, i) || !startsWithFold(s, i, "bearer")) {
      ++i;
      continue;
    }
    size_t start = i + 6;
    while (start < s.size() && isSpace(s[start])) ++start;
    const size_t end = start > i + 6 ? tokenEnd(s, start) : start;
    if (end == start) {
      ++i;
      continue;
    }
    w.hide(start, end);
    i = end;
  }
  return w.finish();
}

// The words of a name: split at "-", "_", "." and lower-to-upper case changes, in lower case.
template <class Visit>
bool anyWord(std::string_view name, Visit&& visit) {
  std::string word;
  auto ends = [&]() {
    const bool hit = visit(std::string_view(word));
    word.clear();
    return hit;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '-' || c == '_' || c == '.') {
      if (ends()) return true;
      continue;
    }
    if (i > 0 && isUpper(c) && (isLower(name[i - 1]) || isDigit(name[i - 1])) && ends()) return true;
    word.push_back(lower(c));
  }
  return ends();
}

bool isErrorFieldName(std::string_view name) {
  return anyWord(name,
                 [](std::string_view w) { return w == "error" || w == "errors" || w == "message" || w == "messages"; });
}

// Whether a string under an error field would change (`inErrorField`: the value sits under one;
// the strings of a list of errors count too).
bool holdsSecret(const nlohmann::json& v, bool inErrorField) {
  if (v.is_string()) {
    if (!inErrorField) return false;
    const std::string& text = v.get_ref<const std::string&>();
    return scrubSecrets(text) != text;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (holdsSecret(it.value(), inErrorField || isErrorFieldName(it.key()))) return true;
    }
  } else if (v.is_array()) {
    for (const auto& item : v) {
      if (holdsSecret(item, inErrorField)) return true;
    }
  }
  return false;
}

void scrubFields(nlohmann::json& v, bool inErrorField) {
  if (v.is_string()) {
    if (inErrorField) v = scrubSecrets(v.get_ref<const std::string&>());
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) scrubFields(it.value(), inErrorField || isErrorFieldName(it.key()));
  } else if (v.is_array()) {
    for (auto& item : v) scrubFields(item, inErrorField);
  }
}

// A parameter's name may also start right after a percent escape ("%26password%3D…").
bool parameterStarts(std::string_view s, size_t i) {
  if (i == 0) return true;
  if (!isNameChar(s[i - 1]) && s[i - 1] != '%') return true;
  return i >= 3 && s[i - 3] == '%' && isHex(s[i - 2]) && isHex(s[i - 1]);
}

// name=value and name%3Dvalue — the value.
std::string parameterPass(std::string_view s) {
  Rewriter w(s);
  size_t i = 0;
  while (i < s.size()) {
    if (!isNameChar(s[i]) || !parameterStarts(s, i)) {
      ++i;
      continue;
    }
    size_t nameEnd = i;
    while (nameEnd < s.size() && isNameChar(s[nameEnd])) ++nameEnd;
    size_t separator = 0;
    if (nameEnd < s.size() && s[nameEnd] == '=')
      separator = 1;
    else if (startsWithFold(s, nameEnd, "%3d"))
      separator = 3;
    if (separator == 0) {
      i = nameEnd;
      continue;
    }
    const size_t start = nameEnd + separator;
    size_t end = start;
    while (end < s.size() && isValueChar(s[end])) {
      // An encoded value ends where the encoded query goes on.
      if (separator == 3 && s[end] == '%' && (s.substr(end, 3) == "%26" || s.substr(end, 3) == "%23")) break;
      ++end;
    }
    if (end > start && isSecretName(s.substr(i, nameEnd - i))) {
      w.hide(start, end);
      i = end;
    } else {
      i = start;
    }
  }
  return w.finish();
}

}  // namespace

bool isSecretName(std::string_view name) { return anyWord(name, secretWord); }

std::optional<nlohmann::json> scrubbedErrorFields(const nlohmann::json& payload) {
  // A read-only look first: nearly every payload has nothing to hide and is not copied.
  if (!holdsSecret(payload, false)) return std::nullopt;
  nlohmann::json copy = payload;
  scrubFields(copy, false);
  return copy;
}

std::string scrubSecrets(std::string_view text) {
  // Most lines hold nothing any form starts with; they are copied as they are.
  const bool colon = text.find(':') != std::string_view::npos;
  const bool quote = text.find_first_of("\"'") != std::string_view::npos;
  const bool parameter = text.find('=') != std::string_view::npos || text.find('%') != std::string_view::npos;
  bool bearer = false;
  for (size_t i = 0; !bearer && i < text.size(); ++i) bearer = startsWithFold(text, i, "bearer");
  std::string s(text);
  if (colon) s = userinfoPass(s);
  if (quote && colon) s = quotedPairPass(s);
  if (colon) {
    s = cookieHeaderPass(s);
    s = authorizationHeaderPass(s);
    s = keyHeaderPass(s);
  }
  if (bearer) s = bearerPass(s);
  if (parameter) s = parameterPass(s);
  return s;
}

}  // namespace tarvio
