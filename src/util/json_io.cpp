/*
 * Writes JSON values as text in one fixed form and reads outside JSON text back into values. On
 * the way out, encode and encodeIndented differ only in the indent they give encodeValue, which
 * walks the value recursively, handing floats to appendNumber and strings and keys to
 * appendQuoted. On the way in, the parse functions meet in parseText, where prepareText bounds the
 * nesting and repairs strings before the nlohmann parser runs. A parser exception leaves as Error,
 * so callers handle one type. No state is kept between calls.
 */
#include "util/json_io.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/ascii.h"
#include "util/errors.h"
#include "util/utf8.h"

namespace tarvio::jsonio {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no NaN or infinity; write null rather than an unreadable file.
    out += "null";
    return;
  }
  double a = std::fabs(v);
  // Integral values below 1e21 print without fraction or exponent, so 3.0 gives "3". That is at
  // most 21 digits and a sign, well within buf.
  if (v == std::trunc(v) && a < 1e21) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    std::string_view t(buf, r.ptr - buf);
    // Negative zero passes the integral test and would print its sign.
    if (t == "-0") t = "0";
    out += t;
    return;
  }
  char buf[64];
  // Zero has already left through the integral branch; values from 1e21 up are integral too and
  // get here by size alone.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf, r.ptr - buf);
  if (sci) {
    // Shortest form uses e-07; readers of our files expect e-7 (as Go writes it).
    auto e = t.find('e');
    // to_chars writes at least two exponent digits: in "1e-07" the character at e + 2 is the
    // padding zero, giving "1e-7", while "1e+21" has a 2 there and stays.
    if (e != std::string::npos && e + 2 < t.size() && t[e + 2] == '0') t.erase(e + 2, 1);
  }
  out += t;
}

// Serves both json types; members come out in the order the container iterates them. depth only
// sets the indentation and limits nothing: the recursion goes as deep as the value does.
template <class J>
void encodeValue(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      // Kept apart from the signed case so that values above the int64_t maximum survive.
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      appendNumber(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      appendQuoted(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        // Empty containers return early, or the indented form would put a line break between the
        // brackets.
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        encodeValue(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendQuoted(out, it.key());
        out += indent > 0 ? ": " : ":";
        encodeValue(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

// Reads errno, so call it straight after the operation that failed, before another library call
// can change it.
[[noreturn]] void throwErrno(const std::string& what, const std::filesystem::path& p) {
  throw Error(what + " " + p.string() + ": " + std::strerror(errno));
}

// ---- reading ---------------------------------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at s[i], or -1 when none starts there.
int escapedUnit(std::string_view s, size_t i) {
  // The length test comes first, so i may lie near or past the end of s, as when prepareText looks
  // for the second half of a pair. The -1 it then gets matches neither surrogate range.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One pass over outside text before the parser sees it. It refuses nesting deeper than kMaxDepth,
// and inside strings replaces what Go's decoder reads as U+FFFD but the parser would refuse: each
// byte that does not start a valid UTF-8 sequence, and each surrogate escape that is not half of
// a high-low pair. Returns the text to parse: `text` itself when nothing was replaced, else `fixed`.
// Anything else that is wrong (unterminated strings, bad escapes, control characters) is left for
// the parser to report.
std::string_view prepareText(std::string_view text, std::string& fixed) {
  size_t copied = 0;  // once anything was replaced, text[0, copied) is in fixed
  bool replaced = false;
  // Copies the untouched text since the last replacement, then the substitute. Calls must come
  // with ascending, non-overlapping positions, since copied only moves forward.
  auto replace = [&](size_t at, size_t length, std::string_view with) {
    if (!replaced) fixed.reserve(text.size() + 16);
    replaced = true;
    fixed.append(text.substr(copied, at - copied));
    fixed.append(with);
    copied = at + length;
  };
  const size_t n = text.size();
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    const char c = text[i++];
    if (c == '[' || c == '{') {
      // Level 512 is accepted and the 513th opening bracket throws. Brackets inside strings do not
      // count, because the string branch below consumes them.
      if (++depth > kMaxDepth) {
        throw Error("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      }
    } else if (c == ']' || c == '}') {
      // A stray closing bracket must not take depth below zero, which would let later text nest
      // deeper than the limit.
      if (depth > 0) --depth;
    } else if (c == '"') {
      while (i < n) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == '"') {
          ++i;
          break;
        }
        if (b == '\\') {
          const int unit = escapedUnit(text, i);
          if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
            i += 12;
          } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            replace(i, 6, "\\ufffd");
            i += 6;
          } else {
            i += 2;  // the escaped character; a malformed escape is the parser's to report
          }
          continue;
        }
        if (b < 0x80) {
          ++i;
          continue;
        }
        const size_t length = utf8::validLength(text, i);
        if (length == 0) {
          replace(i, 1, "\xEF\xBF\xBD");
          ++i;
        } else {
          i += length;
        }
      }
    }
  }
  if (!replaced) return text;
  if (copied < n) fixed.append(text.substr(copied));
  // The view points into the caller's string, which must outlive it and stay unchanged while it is
  // used.
  return fixed;
}

// The parser's texts open with a tag ("[json.exception.parse_error.101] parse error at line 1,
// column 1: syntax error ..."); people get "invalid JSON at line 1, column 1: syntax error ...".
std::string describeParseFailure(const nlohmann::json::exception& e) {
  std::string_view t = e.what();
  if (t.starts_with("[json.exception.")) {
    if (auto close = t.find("] "); close != std::string_view::npos) t.remove_prefix(close + 2);
  }
  constexpr std::string_view kParseError = "parse error";
  if (t.starts_with(kParseError)) return "invalid JSON" + std::string(t.substr(kParseError.size()));
  return "invalid JSON: " + std::string(t);
}

template <class J>
J parseText(std::string_view text) {
  std::string fixed;
  // Stands outside the try: the depth failure is already an Error with its own text.
  std::string_view ready = prepareText(text, fixed);
  try {
    return J::parse(ready.begin(), ready.end());
  } catch (const nlohmann::json::exception& e) {
    throw Error(describeParseFailure(e));
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // As a plain char, a byte from 0x80 up could be negative and would pass the ASCII test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8::validLength(s, i);
    if (n == 0) {
      // Consumes one byte only, so a valid sequence right after a broken one is still found.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break script literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string encode(const nlohmann::ordered_json& value) {
  std::string out;
  encodeValue(out, value, 0, 0);
  return out;
}
std::string encode(const nlohmann::json& value) {
  std::string out;
  encodeValue(out, value, 0, 0);
  return out;
}
std::string encodeIndented(const nlohmann::ordered_json& value) {
  std::string out;
  encodeValue(out, value, 2, 0);
  return out;
}
std::string encodeIndented(const nlohmann::json& value) {
  std::string out;
  encodeValue(out, value, 2, 0);
  return out;
}

nlohmann::ordered_json parse(std::string_view text) { return parseText<nlohmann::ordered_json>(text); }

nlohmann::json parseSorted(std::string_view text) { return parseText<nlohmann::json>(text); }

nlohmann::json parseSortedOrDiscarded(std::string_view text) {
  try {
    return parseSorted(text);
  } catch (const Error&) {
    // Nesting beyond kMaxDepth ends up here as well as bad syntax, since both arrive as Error.
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

nlohmann::ordered_json readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throwErrno("open", path);
  std::ostringstream ss;
  // An empty file inserts nothing, so ss.str() is empty and parse throws as for other invalid
  // text.
  ss << in.rdbuf();
  return parse(ss.str());
}

// The result points into object, so it is good only while object lives and is not changed.
const nlohmann::ordered_json* findMemberFold(const nlohmann::ordered_json& object, const char* key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  const nlohmann::ordered_json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // No break here, so the last match wins: with members "Name" and "NAME", the key "name" finds
    // the value of "NAME".
    if (equalFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

}  // namespace tarvio::jsonio
