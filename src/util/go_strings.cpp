/*
 * White-space trimming and lower-casing by code point, each walking the text forward with the utf8
 * helpers, which report how many bytes a step takes.
 */
#include "util/go_strings.h"

#include <utf8proc.h>

#include "util/utf8.h"

namespace tarvio::gostr {

bool isSpace(char32_t c) {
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

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = 0;
    if (!isSpace(utf8::decode(s, start, n))) break;
    start += n;
  }
  size_t end = start;
  size_t i = start;
  while (i < s.size()) {
    size_t n = 0;
    const char32_t c = utf8::decode(s, i, n);
    i += n;
    // end moves only past non-space characters, so inner blanks stay: " a b " gives start 1 and
    // end 4, hence "a b"; all-blank text leaves end at start, an empty result.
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
    // Where validLength gives 0, the byte is copied raw and the scan moves on by one.
    if (utf8::validLength(s, i) == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    size_t n = 0;
    const char32_t c = utf8::decode(s, i, n);
    utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    i += n;
  }
  return out;
}

}  // namespace tarvio::gostr
