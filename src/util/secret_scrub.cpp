#include "util/secret_scrub.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

// Each form is one left-to-right pass over the text; the passes run in a fixed order and each
// reads what the one before wrote. The page's scrubber walks the same passes in the same order.
// No regular expressions: every log line goes through here. Every loop moves forward on each
// turn, so any text, cut anywhere, ends.

namespace tarvio {

namespace {

constexpr std::string_view kHidden = "***";
constexpr size_t npos = std::string_view::npos;

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isQuote(char c) { return c == '"' || c == '\''; }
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
bool isKeyChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool isSchemeChar(char c) { return isAlnum(c) || c == '+' || c == '.' || c == '-'; }
bool isAuthSchemeChar(char c) {
  return isAlnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '-';
}
// Where the authority of an address ends (an "@" does not end it: a password may hold one).
bool endsAuthority(char c) {
  return isSpace(c) || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>';
}

// A name starts where it does not continue a longer one.
bool nameStarts(std::string_view s, size_t i) { return i == 0 || !isNameChar(s[i - 1]); }

bool startsWithFold(std::string_view s, size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(s[at + k]) != word[k]) return false;
  }
  return true;
}

bool equalsFold(std::string_view a, std::string_view b) { return a.size() == b.size() && startsWithFold(a, 0, b); }

constexpr std::array<std::string_view, 9> kPrefixes = {"",        "api",     "access",  "auth",  "client",
                                                       "refresh", "session", "private", "secret"};
constexpr std::array<std::string_view, 12> kWords = {"token",         "key",        "secret",      "signature",
                                                     "sig",           "credential", "credentials", "password",
                                                     "authorization", "passwd",     "pwd",         "auth"};

bool secretWord(std::string_view word) {
  if (word == "cookie" || word == "cookies" || word == "sessionid") return true;
  for (std::string_view prefix : kPrefixes) {
    if (!word.starts_with(prefix)) continue;
    const std::string_view rest = word.substr(prefix.size());
    for (std::string_view w : kWords) {
      if (rest == w) return true;
    }
  }
  return false;
}

// A name that is one plain secret word ("Key", "Password", "Token"): ordinary text writes
// "Password: …" too, so only a longer name makes a "name: value" line a secret one.
bool isPlainWord(std::string_view name) {
  for (std::string_view w : kWords) {
    if (equalsFold(name, w)) return true;
  }
  return equalsFold(name, "cookie") || equalsFold(name, "cookies");
}

bool isAuthorizationName(std::string_view name) {
  return equalsFold(name, "authorization") || equalsFold(name, "proxy-authorization");
}

// The words of a name: split at "-", "_", "." and lower-to-upper case changes, in lower case.
std::vector<std::string> wordsOf(std::string_view name) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '-' || c == '_' || c == '.') {
      words.emplace_back();
      continue;
    }
    if (i > 0 && isUpper(c) && (isLower(name[i - 1]) || isDigit(name[i - 1]))) words.emplace_back();
    words.back().push_back(lower(c));
  }
  return words;
}

// Whether word k is secret, alone or run together with the word before it ("session_id").
bool secretAt(const std::vector<std::string>& words, size_t k) {
  if (secretWord(words[k])) return true;
  return k > 0 && !words[k].empty() && !words[k - 1].empty() && secretWord(words[k - 1] + words[k]);
}

// A "name: value" line names a secret by its last word ("X-Api-Key", "apiKey"); "KeyError: …"
// does not.
bool endsInSecretWord(std::string_view name) {
  const auto words = wordsOf(name);
  return secretAt(words, words.size() - 1);
}

// Skips [ \t]* ":" [ \t]* from `at`; the position after it, or npos when there is no colon.
size_t headerSeparator(std::string_view s, size_t at) {
  while (at < s.size() && isBlank(s[at])) ++at;
  if (at >= s.size() || s[at] != ':') return npos;
  ++at;
  while (at < s.size() && isBlank(s[at])) ++at;
  return at;
}

// The end of a credential word; the backslashes that escape a quote right after it stay (a value
// inside an escaped JSON string).
size_t tokenEnd(std::string_view s, size_t at) {
  size_t end = at;
  while (end < s.size() && isTokenChar(s[end])) ++end;
  if (end < s.size() && isQuote(s[end])) {
    while (end > at && s[end - 1] == '\\') --end;
  }
  return end;
}

// One character of a text written `level` times as the content of a JSON string (level 0: as it
// stands): the character, and how many bytes it takes (0 past the end or on a cut escape).
struct Unit {
  char c;
  size_t len;
};

Unit unitAt(std::string_view s, size_t at, int level) {
  if (at >= s.size()) return {'\0', 0};
  if (level == 0) return {s[at], 1};
  const Unit u = unitAt(s, at, level - 1);
  if (u.len == 0 || u.c != '\\') return u;
  const Unit next = unitAt(s, at + u.len, level - 1);
  if (next.len == 0) return {'\0', 0};
  return {next.c, u.len + next.len};
}

// The quote that opens at `at`: a quote character after 0, 1, 3 or 7 backslashes (a quote inside a
// JSON string, inside one inside that, …); its level and length, or length 0.
struct Quote {
  char c = '\0';
  int level = 0;
  size_t len = 0;
};

Quote quoteAt(std::string_view s, size_t at) {
  if (at >= s.size()) return {};
  if (isQuote(s[at])) return {s[at], 0, 1};
  if (s[at] != '\\' || (at > 0 && s[at - 1] == '\\')) return {};
  size_t run = 0;
  while (at + run < s.size() && s[at + run] == '\\') ++run;
  int level = 0;
  if (run == 1)
    level = 1;
  else if (run == 3)
    level = 2;
  else if (run == 7)
    level = 3;
  else
    return {};
  if (at + run >= s.size() || !isQuote(s[at + run])) return {};
  return {s[at + run], level, run + 1};
}

// A quoted value opening at `open` (quoteAt): where its content ends, or npos when a line ends
// first. A value the text ends inside runs to the end (`*cut` is set).
size_t quotedEnd(std::string_view s, const Quote& q, size_t open, bool* cut) {
  *cut = false;
  size_t v = open + q.len;
  while (true) {
    if (v >= s.size()) {
      *cut = true;
      return s.size();
    }
    if (s[v] == '\r' || s[v] == '\n') return npos;
    const Unit u = unitAt(s, v, q.level);
    if (u.len == 0) {
      *cut = true;
      return s.size();
    }
    if (u.c == '\\') {
      if (v + u.len < s.size() && (s[v + u.len] == '\r' || s[v + u.len] == '\n')) return npos;
      const Unit next = unitAt(s, v + u.len, q.level);
      if (next.len == 0) {
        *cut = true;
        return s.size();
      }
      v += u.len + next.len;
      continue;
    }
    if (u.c == q.c) return u.len == q.len ? v : npos;
    v += u.len;
  }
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

// A value after a name and its separator: quoted (the content, even when the text ends inside
// it), or a credential word and the words a comma joins to it ("sk-a,sk-b"). The span to hide;
// empty when there is none. `next` is where scanning goes on.
struct Span {
  size_t from = 0, to = 0, next = 0;
};

Span valueSpan(std::string_view s, size_t start) {
  const Quote q = quoteAt(s, start);
  if (q.len > 0) {
    bool cut = false;
    const size_t close = quotedEnd(s, q, start, &cut);
    if (close == npos) return {start, start, start + 1};
    const size_t from = start + q.len;
    return {from, close, cut ? close : close + q.len};
  }
  size_t end = tokenEnd(s, start);
  while (end > start && end + 1 < s.size() && s[end] == ',' && isTokenChar(s[end + 1])) end = tokenEnd(s, end + 1);
  return {start, end, end};
}

// scheme://user:password@ — the password, up to the last "@" of the authority; a user part that
// is a token by itself (scheme://<token>@host) is hidden whole.
bool tokenShaped(std::string_view word) {
  if (word.size() < 20) return false;
  bool letter = false, digit = false;
  for (char c : word) {
    if (!isKeyChar(c) && c != '.' && c != '~') return false;
    letter = letter || isAlpha(c);
    digit = digit || isDigit(c);
  }
  return letter && digit;
}

std::string userinfoPass(std::string_view s) {
  Rewriter w(s);
  size_t from = 0;
  for (size_t k; (k = s.find("://", from)) != npos;) {
    from = k + 3;
    size_t start = k;
    while (start > 0 && isSchemeChar(s[start - 1])) --start;
    if (start == k || !isAlpha(s[start])) continue;
    size_t end = k + 3;
    while (end < s.size() && !endsAuthority(s[end])) ++end;
    const size_t found = s.substr(k + 3, end - k - 3).rfind('@');
    if (found == npos) continue;
    const size_t at = k + 3 + found;
    const std::string_view userinfo = s.substr(k + 3, at - k - 3);
    const size_t colon = userinfo.find(':');
    if (colon != npos) {
      if (colon + 1 < userinfo.size()) w.hide(k + 3 + colon + 1, at);
    } else if (tokenShaped(userinfo)) {
      w.hide(k + 3, at);
    }
    from = end;
  }
  return w.finish();
}

// "name": "value" and 'name': 'value' — the value; also where the pair stands inside a string
// value or in escaped JSON ("{\"api_key\": \"…\"}"), whose content is read the same way.
std::string quotedPairPass(std::string_view s) {
  Rewriter w(s);
  size_t i = 0;
  while (i < s.size()) {
    const Quote q = quoteAt(s, i);
    if (q.len == 0) {
      ++i;
      continue;
    }
    const size_t nameStart = i + q.len;
    size_t nameEnd = nameStart;
    while (nameEnd < s.size() && isNameChar(s[nameEnd])) ++nameEnd;
    const Unit close = unitAt(s, nameEnd, q.level);
    bool matched = nameEnd > nameStart && close.len == q.len && close.c == q.c;
    size_t p = nameEnd + q.len;
    if (matched) {
      while (p < s.size() && isSpace(s[p])) ++p;
      matched = p < s.size() && s[p] == ':';
    }
    Quote vq;
    if (matched) {
      ++p;
      while (p < s.size() && isSpace(s[p])) ++p;
      vq = quoteAt(s, p);
      matched = vq.len > 0 && vq.level == q.level;
    }
    if (!matched) {
      ++i;
      continue;
    }
    if (!isSecretName(s.substr(nameStart, nameEnd - nameStart))) {
      i = p + vq.len;  // the value may hold pairs of its own
      continue;
    }
    // Only a secret name's value is read to its end, so no stretch of text is read twice over.
    bool cut = false;
    const size_t valueEnd = quotedEnd(s, vq, p, &cut);
    if (valueEnd == npos || valueEnd == p + vq.len) {
      ++i;
      continue;
    }
    w.hide(p + vq.len, valueEnd);
    i = cut ? valueEnd : valueEnd + vq.len;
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
    const size_t start = nameLen ? headerSeparator(s, i + nameLen) : npos;
    if (start == npos) {
      ++i;
      continue;
    }
    size_t end = start;
    while (end < s.size() && s[end] != '\r' && s[end] != '\n' && s[end] != '"') ++end;
    if (end < s.size() && s[end] == '"') {
      while (end > start && s[end - 1] == '\\') --end;
    }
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
    size_t start = nameLen ? headerSeparator(s, i + nameLen) : npos;
    if (start == npos) {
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

// name: value with a name that ends in a secret word and is more than one plain word
// (X-Api-Key: …, api_key: …, apiKey: '…') — the value: quoted, or its first word and the words a
// comma joins to it.
std::string keyHeaderPass(std::string_view s) {
  Rewriter w(s);
  size_t i = 0;
  while (i < s.size()) {
    if (!isAlnum(s[i]) || !nameStarts(s, i)) {
      ++i;
      continue;
    }
    size_t nameEnd = i;
    while (nameEnd < s.size() && isNameChar(s[nameEnd])) ++nameEnd;
    const size_t start = headerSeparator(s, nameEnd);
    if (start == npos) {
      i = nameEnd;
      continue;
    }
    const std::string_view name = s.substr(i, nameEnd - i);
    const bool secret = !isAuthorizationName(name) && !isPlainWord(name) && endsInSecretWord(name);
    const Span v = secret ? valueSpan(s, start) : Span{};
    if (v.to > v.from) {
      w.hide(v.from, v.to);
      i = v.next;
    } else {
      i = start;  // the value may hold a pair of its own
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

// --name value on a command line, the name ending in a secret word — the value (--name=value is a parameter).
std::string flagPass(std::string_view s) {
  Rewriter w(s);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '-' || (i > 0 && !isSpace(s[i - 1]) && !isQuote(s[i - 1])) || !startsWithFold(s, i, "--")) {
      ++i;
      continue;
    }
    size_t nameEnd = i + 2;
    while (nameEnd < s.size() && isNameChar(s[nameEnd])) ++nameEnd;
    size_t start = nameEnd;
    while (start < s.size() && isBlank(s[start])) ++start;
    if (nameEnd == i + 2 || !isAlnum(s[i + 2]) || start == nameEnd || start >= s.size() || s[start] == '-' ||
        !endsInSecretWord(s.substr(i + 2, nameEnd - i - 2))) {
      i = nameEnd;
      continue;
    }
    const Span v = valueSpan(s, start);
    if (v.to > v.from) {
      w.hide(v.from, v.to);
      i = v.next;
    } else {
      i = start;
    }
  }
  return w.finish();
}

// A parameter's name may also start right after a percent escape ("%26password%3D…"), or after
// one encoded twice ("%2526password%253D…").
bool parameterStarts(std::string_view s, size_t i) {
  if (i == 0) return true;
  if (!isNameChar(s[i - 1]) && s[i - 1] != '%') return true;
  if (i >= 5 && s[i - 5] == '%' && s[i - 4] == '2' && s[i - 3] == '5' && isHex(s[i - 2]) && isHex(s[i - 1]))
    return true;
  if (i < 3 || s[i - 3] != '%' || !isHex(s[i - 2]) || !isHex(s[i - 1])) return false;
  // "%25" before two hex digits is the first half of a twice-encoded escape.
  return !(s[i - 2] == '2' && s[i - 1] == '5' && i + 1 < s.size() && isHex(s[i]) && isHex(s[i + 1]));
}

// Whether an encoded query goes on at `at`: "&" or "#" encoded once, or twice (`twice`).
bool encodedQueryGoesOn(std::string_view s, size_t at, bool twice) {
  if (startsWithFold(s, at, "%26") || startsWithFold(s, at, "%23")) return true;
  return twice && (startsWithFold(s, at, "%2526") || startsWithFold(s, at, "%2523"));
}

// name=value, name = value, name%3Dvalue and name%253Dvalue — the value.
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
    size_t separator = nameEnd;
    while (separator < s.size() && isBlank(s[separator])) ++separator;
    size_t start = npos;
    int encoded = 0;
    if (separator < s.size() && s[separator] == '=') {
      start = separator + 1;
      while (start < s.size() && isBlank(s[start])) ++start;
    } else if (startsWithFold(s, nameEnd, "%3d")) {
      start = nameEnd + 3;
      encoded = 1;
    } else if (startsWithFold(s, nameEnd, "%253d")) {
      start = nameEnd + 5;
      encoded = 2;
    }
    if (start == npos) {
      i = nameEnd;
      continue;
    }
    if (!isSecretName(s.substr(i, nameEnd - i))) {
      i = start;  // the value may hold a parameter of its own
      continue;
    }
    // Only a secret name's value is read to its end, so no stretch of text is read twice over.
    Span v{start, start, start};
    if (encoded == 0 && quoteAt(s, start).len > 0) {
      v = valueSpan(s, start);
    } else if (start < s.size() && s[start] != '=') {
      size_t end = start;
      // An encoded value ends where the encoded query goes on.
      while (end < s.size() && isValueChar(s[end]) && !(encoded && encodedQueryGoesOn(s, end, encoded == 2))) ++end;
      if (end < s.size() && isQuote(s[end])) {
        while (end > start && s[end - 1] == '\\') --end;
      }
      v = {start, end, end};
    }
    if (v.to > v.from) {
      w.hide(v.from, v.to);
      i = v.next;
    } else {
      i = start;
    }
  }
  return w.finish();
}

// "… API key provided: <key>" — a provider's refusal quoting the key it was given.
std::string providedKeyPass(std::string_view s) {
  Rewriter w(s);
  constexpr std::string_view kPhrase = "api key provided:";
  size_t i = 0;
  while (i < s.size()) {
    if (!startsWithFold(s, i, kPhrase)) {
      ++i;
      continue;
    }
    size_t start = i + kPhrase.size();
    while (start < s.size() && isBlank(s[start])) ++start;
    const Span v = valueSpan(s, start);
    size_t end = v.to;
    // The sentence's full stop is not part of the key.
    while (end > v.from && s[end - 1] == '.') --end;
    if (end > v.from) {
      w.hide(v.from, end);
      i = end;
    } else {
      i = start > i + kPhrase.size() ? start : i + kPhrase.size();
    }
  }
  return w.finish();
}

// Key-shaped words, wherever they stand: the prefixes providers give their keys and tokens,
// followed by at least 8 key characters with a digit among them.
constexpr std::array<std::string_view, 16> kKeyPrefixes = {
    "sk-",  "sk_live_",    "sk_test_", "rk_live_", "ghp_",  "gho_", "ghu_", "ghs_",
    "ghr_", "github_pat_", "glpat-",   "xoxb-",    "xoxp-", "hf_",  "AKIA", "AIza"};

size_t keyShapedEnd(std::string_view s, size_t i) {
  for (std::string_view prefix : kKeyPrefixes) {
    if (s.substr(i, prefix.size()) != prefix) continue;
    size_t end = i + prefix.size();
    bool digit = false;
    while (end < s.size() && isKeyChar(s[end])) digit = isDigit(s[end++]) || digit;
    if (end - i - prefix.size() >= 8 && digit) return end;
  }
  return npos;
}

std::string keyShapePass(std::string_view s) {
  Rewriter w(s);
  size_t i = 0;
  while (i < s.size()) {
    if (i > 0 && isKeyChar(s[i - 1])) {
      ++i;
      continue;
    }
    const size_t end = keyShapedEnd(s, i);
    if (end == npos) {
      ++i;
      continue;
    }
    w.hide(i, end);
    i = end;
  }
  return w.finish();
}

bool mayHoldKeyShape(std::string_view s) {
  return s.find("sk") != npos || s.find("gh") != npos || s.find("glpat") != npos || s.find("xox") != npos ||
         s.find("hf_") != npos || s.find("AKIA") != npos || s.find("AIza") != npos || s.find("rk_") != npos;
}

// An event's strings scrubbed at any depth; nullopt when none changes, so the usual payload is
// not copied.
std::optional<nlohmann::json> scrubbedStrings(const nlohmann::json& v) {
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    std::string out = scrubSecrets(text);
    if (out == text) return std::nullopt;
    return nlohmann::json(std::move(out));
  }
  std::optional<nlohmann::json> copy;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto changed = scrubbedStrings(it.value());
      if (!changed) continue;
      if (!copy) copy = v;
      (*copy)[it.key()] = std::move(*changed);
    }
  } else if (v.is_array()) {
    for (size_t k = 0; k < v.size(); ++k) {
      auto changed = scrubbedStrings(v[k]);
      if (!changed) continue;
      if (!copy) copy = v;
      (*copy)[k] = std::move(*changed);
    }
  }
  return copy;
}

}  // namespace

bool isSecretName(std::string_view name) {
  const auto words = wordsOf(name);
  for (size_t k = 0; k < words.size(); ++k) {
    if (secretAt(words, k)) return true;
  }
  return false;
}

std::optional<nlohmann::json> scrubbedPayload(const nlohmann::json& payload) { return scrubbedStrings(payload); }

std::string scrubSecrets(std::string_view text) {
  // Most lines hold nothing any form starts with; they are copied as they are.
  const bool colon = text.find(':') != npos;
  const bool quote = text.find_first_of("\"'") != npos;
  const bool parameter = text.find('=') != npos || text.find('%') != npos;
  const bool flag = text.find("--") != npos;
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
  if (flag) s = flagPass(s);
  if (parameter) s = parameterPass(s);
  if (colon) s = providedKeyPass(s);
  if (mayHoldKeyShape(s)) s = keyShapePass(s);
  return s;
}

ScrubbedText scrubbedText(std::string_view text) { return ScrubbedText(scrubSecrets(text)); }

}  // namespace tarvio
