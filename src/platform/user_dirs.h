#pragma once
#include <filesystem>
#include <optional>

namespace tarvio {

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache;
// nullopt when neither can be told.
std::optional<std::filesystem::path> userCacheDir();
// The user's home folder ($HOME); nullopt when it is unset or blank.
std::optional<std::filesystem::path> userHomeDir();
// The system's temporary folder: $TMPDIR when set, else /tmp.
std::filesystem::path systemTempDir();

}  // namespace tarvio
