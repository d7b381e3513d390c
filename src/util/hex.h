#pragma once
#include <cstddef>
#include <string>

namespace tarvio {

// Lower-case hexadecimal of a byte buffer (digests, tokens).
std::string hexEncode(const unsigned char* data, size_t size);

}  // namespace tarvio
