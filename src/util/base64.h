#pragma once
#include <string>
#include <string_view>

// Standard base64 (RFC 4648 alphabet with "=" padding) as Go's base64.StdEncoding reads and
// writes it: byte arrays on the bridge and uploaded files travel in this form.
namespace tarvio::base64 {

// Padded standard encoding.
std::string encode(std::string_view bytes);

// Decodes padded standard base64. Carriage returns and line feeds are skipped anywhere; anything
// else outside the alphabet, missing or misplaced padding, or data after the padding throws
// tarvio::Error("illegal base64 data at input byte N") with the same N Go reports. Unused low
// bits of the last group are not checked, as in Go's non-strict decoder.
std::string decode(std::string_view text);

}  // namespace tarvio::base64
