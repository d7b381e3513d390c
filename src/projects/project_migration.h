#pragma once
#include "models/project.h"
#include "projects/duration_probe.h"

// Corrections applied to project records as they are read: dubbing that a crash or close cut off
// is marked failed, and fields that older files lack are filled. Each routine changes the record
// in memory and reports whether it changed anything; the caller decides what is written.
namespace tarvio {

inline constexpr const char* kInterruptedDubbingMessage =
    "上次配音任务已中断，已保留生成的音频；请重新开始配音或继续处理。";

// Local projects only: a running dubbing becomes failed, as do running dubbing steps.
bool recoverInterruptedDubbing(Project& project);

// Segment snapshots, dubbed-speech durations and dubbing-clip layout, in this order; all three
// always run. probeAudio may be empty (no durations are measured then).
bool MigrateLoadedProject(Project& project, const DurationProbe& probeAudio);

bool migrateOriginalValues(Project& project);
bool migrateCloneAudioDuration(Project& project, const DurationProbe& probeAudio);
bool resetDubbingClipSpeed(Project& project);

}  // namespace tarvio
