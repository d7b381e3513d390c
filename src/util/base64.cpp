#include "util/base64.h"

#include <array>
#include <cstdint>

#include "util/errors.h"

namespace tarvio::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = makeDecodeMap();

[[noreturn]] void corrupt(size_t at) { throw Error("illegal base64 data at input byte " + std::to_string(at)); }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += kAlphabet[v >> 6 & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = at(i) << 16;
  if (rest == 2) v |= at(i + 1) << 8;
  out += kAlphabet[v >> 18 & 0x3F];
  out += kAlphabet[v >> 12 & 0x3F];
  out += rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
  out += '=';
  return out;
}

// Group by group, in the order Go's decoder works, so that the reported byte offsets are the same:
// an input cut inside a group is reported at the group's start, a bad character or misplaced "="
// at its own offset, a missing second "=" at the end of the input, and data after the padding at
// its first byte.
std::string decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t group[4] = {0, 0, 0, 0};
    size_t len = 4;
    bool trailing = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // Padding is required, so a group cut short is always an error.
        corrupt(si - j);
      }
      const char in = src[si++];
      const uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        group[j] = v;
        continue;
      }
      if (isNewline(in)) {
        --j;
        continue;
      }
      if (in != '=') corrupt(si - 1);
      // Padding: only after two or three data characters.
      if (j < 2) corrupt(si - 1);
      if (j == 2) {
        // A second "=" must follow (line breaks may come between).
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) corrupt(src.size());
        if (src[si] != '=') corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      trailing = si < src.size();
      len = j;
      break;
    }
    const uint32_t v = uint32_t(group[0]) << 18 | uint32_t(group[1]) << 12 | uint32_t(group[2]) << 6 | group[3];
    out += static_cast<char>(v >> 16 & 0xFF);
    if (len >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (len == 4) out += static_cast<char>(v & 0xFF);
    if (trailing) corrupt(si);
  }
  return out;
}

}  // namespace tarvio::base64
