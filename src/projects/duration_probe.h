#pragma once
#include <filesystem>
#include <functional>

namespace tarvio {

// Measures a media file's duration in seconds. A failure is a thrown error or a result not above
// 0. Filled with the FFmpeg wrapper's probes where the store is built.
using DurationProbe = std::function<double(const std::filesystem::path& file)>;

}  // namespace tarvio
