#include "util/go_strings.h"

#include <utf8proc.h>

namespace tarvio::gostr {

namespace {

bool isSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one code point at s[i]; returns its byte length, or -1 for an invalid sequence.
utf8proc_ssize_t decode(std::string_view s, size_t i, utf8proc_int32_t& c) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                          static_cast<utf8proc_ssize_t>(s.size() - i), &c);
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    utf8proc_int32_t c;
    auto n = decode(s, start, c);
    if (n <= 0 || !isSpace(c)) break;
    start += static_cast<size_t>(n);
  }
  size_t end = start;
  size_t i = start;
  while (i < s.size()) {
    utf8proc_int32_t c;
    auto n = decode(s, i, c);
    if (n <= 0) {
      ++i;
      end = i;
      continue;
    }
    i += static_cast<size_t>(n);
    if (!isSpace(c)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    utf8proc_int32_t c;
    auto n = decode(s, i, c);
    if (n <= 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace tarvio::gostr
