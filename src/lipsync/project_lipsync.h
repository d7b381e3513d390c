#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dubbing/project_lipsync_hook.h"
#include "lipsync/ffmpeg_lipsync.h"
#include "media/ffmpeg_wrapper.h"
#include "media/project_lipsync.h"
#include "models/project.h"
#include "util/context.h"
#include "util/log_func.h"

// Whole-project precise lip sync of a dubbed video project: the plan that turns the dubbed timeline
// into driver-video slots and voice clips, the rule that lets dubbing keep its lines, and the run
// that builds the driver files, has the digital-human service render them and finishes the result
// frame-exactly. The state file and the validity rule (CurrentProjectLipSync) live in media.
namespace tarvio {

struct ProjectLipSyncPlan {
  std::vector<lipSyncSlot> slots;    // timeline order, tiling [0, frames)
  std::vector<AudioClipInfo> clips;  // one per dubbed line, timeline order
  int64_t frames = 0;                // frames of the global grid
};

// The plan at fps. Refuses "无效帧率", a video track that is not the untouched main clip, a
// timeline whose end differs from the project's duration by more than 2 ms, a line that leaves a
// gap or overlap of more than 1 ms or has no fitted video, an undubbed speech line, and a timeline
// with nothing to drive. Each slot starts where the previous one ends; the last ends at the grid's
// end.
ProjectLipSyncPlan projectLipSyncPlan(const Project& project, double fps);

// True only when the lip-sync state reads, is enabled, belongs to the project's current revision
// and the duration review has nothing open: dubbing may then keep its dubbed lines. Never throws.
bool CanReuseProjectLipSyncDubbing(const Project& project, const std::filesystem::path& folder);

// The waits of a run (the product's values; tests shorten them).
struct ProjectLipSyncRunOptions {
  std::chrono::milliseconds pollInterval{2000};
};

// Lip-syncs the whole dubbed timeline (see the algorithm in project_lipsync.cpp); on success the
// state is "ready" and CurrentProjectLipSync accepts it. Every step is recorded in
// lipsync_state.json, so an interrupted run resumes: a valid result is kept without contacting the
// service, a submitted task is polled again instead of resubmitted, and built driver files are
// reused. serviceURL empty means "http://127.0.0.1:11224"; progress and log may be empty.
void RunProjectLipSync(const Context& ctx, const Project& project, const std::filesystem::path& folder,
                       const std::string& serviceURL, const std::string& workflowToken,
                       const ProjectLipSyncProgress& progress, const LogFunc& log);
void RunProjectLipSync(const Context& ctx, const Project& project, const std::filesystem::path& folder,
                       const std::string& serviceURL, const std::string& workflowToken,
                       const ProjectLipSyncProgress& progress, const LogFunc& log,
                       const ProjectLipSyncRunOptions& options);

// Puts RunProjectLipSync, CanReuseProjectLipSyncDubbing and SetProjectLipSyncEnabled into the
// dubbing pipeline's hook.
void installProjectLipSyncHook();

}  // namespace tarvio
