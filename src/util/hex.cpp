/*
 * Writes each byte as two lower-case hex digits, high half first, so 0xAF becomes "af".
 */
#include "util/hex.h"

namespace tarvio {

std::string hexEncode(const unsigned char* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

}  // namespace tarvio
