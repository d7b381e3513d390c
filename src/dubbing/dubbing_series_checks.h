#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "models/project.h"

// What the series runners build on: whether a dubbed project's media are complete, the dubbing
// checkpoint that tells whether anything changed since it was stored, and whether an episode is
// finished.
namespace tarvio {

// Throws "<n> 个片段配音产物不完整…（<first 6 issues>）" when a spoken line lacks dubbed audio or
// segment video, or still waits for a re-dub.
void ValidateSeriesDubbingMedia(const Project& project);

// null for an empty path; [path, "missing"] when the file cannot be looked at; otherwise
// [path, size in bytes, modification time in nanoseconds since the epoch].
nlohmann::ordered_json dubbingFileFingerprint(const std::string& path);

// SHA-256 (64 lowercase hex digits) over the dubbing inputs and the produced files' sizes and
// modification times; empty while the dubbing is incomplete. Never fails.
std::string DubbingFingerprint(const Project& project, const std::string& dubbingModel);

bool SeriesProjectFinished(const Project& project, bool dubbingStageCounts);

}  // namespace tarvio
