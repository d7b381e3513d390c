#include "util/uuid.h"

#include <openssl/rand.h>

#include <vector>

#include "util/errors.h"
#include "util/hex.h"

namespace tarvio {

namespace {
void fill(unsigned char* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) throw Error("random source unavailable");
}
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

std::string newUUID() {
  unsigned char b[16];
  fill(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  fill(b.data(), b.size());
  return hexEncode(b.data(), b.size());
}

bool isCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHexDigit(s[i])) return false;
  }
  return true;
}

}  // namespace tarvio
