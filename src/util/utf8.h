#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Walking and writing UTF-8 by Go's rules: a byte that does not start a valid sequence (a stray
// continuation byte, a cut-short sequence, an overlong form, a surrogate, anything past U+10FFFF)
// reads as U+FFFD of one byte.
namespace tarvio::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Length (1..4) of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t validLength(std::string_view s, std::size_t i);

// The code point at s[i] and its byte length in len; an invalid byte is U+FFFD of length 1.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len);

// Appends cp as UTF-8; a surrogate or a value past U+10FFFF is written as U+FFFD.
void append(std::string& out, char32_t cp);

}  // namespace tarvio::utf8
