#pragma once
#include <string>

namespace tarvio {

// Service modes of projects, series, lip-sync and generation projects: "local" is the only mode
// in which processing runs; "remote" is the cloud mode.

// Trimmed and lower-cased; an empty result is "local".
std::string NormalizeProjectMode(const std::string& mode);
// Returns when the mode normalises to "local"; otherwise throws tarvio::Error with the text the
// interface shows (cloud projects, or an unknown mode quoted as it was passed).
void RequireLocalProjectMode(const std::string& mode);

}  // namespace tarvio
