#pragma once
#include <string>

namespace tarvio {

// Service modes of projects, series, lip-sync and generation projects: "local" is the only mode in
// which processing runs; "remote" is the cloud mode.
inline constexpr const char* kModeLocal = "local";
inline constexpr const char* kModeRemote = "remote";

// Trimmed of Unicode white space and lower-cased; an empty result is "local".
std::string NormalizeProjectMode(const std::string& mode);

// Returns when the mode normalises to "local"; otherwise throws tarvio::Error with the text the
// interface shows: the cloud text for "remote", the invalid-mode text quoting the mode as passed.
void RequireLocalProjectMode(const std::string& mode);

}  // namespace tarvio
