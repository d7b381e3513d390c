#pragma once
#include <string>
#include <string_view>

namespace tarvio {

inline constexpr const char* kModeLocal = "local";
inline constexpr const char* kModeRemote = "remote";

// The mode trimmed of white space and lower-cased; empty becomes "local".
std::string NormalizeProjectMode(std::string_view mode);

// Refuses processing in any mode but local: "remote" gets the cloud text, anything else that does
// not normalise to "local" the invalid-mode text naming the mode as given. Throws tarvio::Error.
void RequireLocalProjectMode(std::string_view mode);

}  // namespace tarvio
