#pragma once
#include <string>
#include <string_view>

// Go's unicode.IsSpace, strings.TrimSpace and strings.ToLower for UTF-8 text, so lookups normalise
// user and server texts exactly as their peers do.
namespace tarvio::gostr {

// Unicode white space: ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool isSpace(char32_t c);

// Removes leading and trailing Unicode white space (isSpace).
std::string trimSpace(std::string_view s);
// Unicode simple lower case; invalid UTF-8 bytes are kept as they are.
std::string toLower(std::string_view s);

}  // namespace tarvio::gostr
