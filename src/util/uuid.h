#pragma once
#include <string>
#include <string_view>

namespace tarvio {

// Random UUID version 4 ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx") from OpenSSL's random source.
std::string newUUID();
// n random bytes as lower-case hex, for tokens.
std::string randomHex(size_t bytes);
// The canonical text form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (hex digits in either case, any
// version).
bool isCanonicalUUID(std::string_view s);

}  // namespace tarvio
