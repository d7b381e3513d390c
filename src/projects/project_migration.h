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

inline constexpr const char* kInterruptedSubtitleJobMessage = "上次字幕任务已中断，请重新开始字幕识别或擦除";

// A subtitle step (recognition or removal) still running in the record while no job holds the
// project in the busy registry was cut off by a crash or close: it becomes failed, so it no longer
// blocks new subtitle jobs and area changes.
bool recoverInterruptedSubtitleSteps(Project& project);

// Segment snapshots, dubbed-speech durations and dubbing-clip layout, in this order; all three
// always run. probeAudio may be empty (no durations are measured then).
bool MigrateLoadedProject(Project& project, const DurationProbe& probeAudio);

bool migrateOriginalValues(Project& project);
bool migrateCloneAudioDuration(Project& project, const DurationProbe& probeAudio);
bool resetDubbingClipSpeed(Project& project);

}  // namespace tarvio
