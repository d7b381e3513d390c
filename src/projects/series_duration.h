#pragma once
#include <string>

#include "projects/duration_probe.h"

namespace tarvio {

// The duration of an episode's source video. Measurements are kept for the life of the process
// under (path, size, modification time), so a series list measures each file version once; a
// replaced or touched file is measured again. Only successful measurements are kept.
// Returns fallback when the path cannot be examined, is a folder, or the probe fails.
double seriesSourceDuration(const std::string& videoPath, double fallback, const DurationProbe& probeVideo);

}  // namespace tarvio
