#pragma once
#include <cstddef>
#include <string>

namespace tarvio {

// Lower-case hexadecimal of a byte buffer (digests, tokens).
std::string hexEncode(const unsigned char* data, size_t size);

// 0-9, a-f or A-F.
inline bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace tarvio
