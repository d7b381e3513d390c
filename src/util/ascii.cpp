/*
 * ASCII-only case folding and trimming, byte by byte and independent of locale; bytes above 0x7F
 * pass through lowerByte unchanged, so UTF-8 text stays intact.
 */
#include "util/ascii.h"

namespace tarvio {

namespace {

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerByte(a[i]) != lowerByte(b[i])) return false;
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerByte(c);
  return out;
}

std::string trimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  // For " ab " b is 1 and the last non-space is 2, giving length 2.
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

}  // namespace tarvio
