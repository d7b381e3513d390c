#pragma once
#include <string>

namespace tarvio {

// Random UUID version 4 ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx") from OpenSSL's random source.
std::string newUUID();
// n random bytes as lower-case hex, for tokens.
std::string randomHex(size_t bytes);

}  // namespace tarvio
