#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "models/project.h"
#include "util/errors.h"

// The whole-project lip-sync state of a video project (lipsync_state.json beside project.json) and
// the rule that decides whether its result may stand in for the dubbed timeline. The project store,
// the playback preview and the export accept a lip-synced result only through
// CurrentProjectLipSync.
namespace tarvio {

// The render profile this build makes lip-sync results under.
inline constexpr const char* kProjectLipSyncRenderProfile = "wenet-minus120-v1";

struct ProjectLipSyncState {
  std::string renderProfile;  // omitted when empty
  bool enabled = false;
  std::string status;  // "preparing", "processing", "ready", "failed", "disabled" or empty
  std::string revision;
  std::string taskId;      // omitted when empty
  std::string videoPath;   // omitted when empty
  std::string voicePath;   // omitted when empty
  std::string resultPath;  // omitted when empty
  std::string error;       // omitted when empty
  double fps = 0;
  int64_t frames = 0;
  double duration = 0;
};

// Reads lipsync_state.json in folder. A missing file gives an empty state (lip sync off) without
// error; an unreadable or malformed file throws.
ProjectLipSyncState readProjectLipSync(const std::filesystem::path& folder);

// SHA-256 (64 lower-case hex digits) over everything a lip-sync result depends on: texts,
// speakers, models, times and flags of every line, the fitted segment videos and dubbed voices with
// their sizes and modification times, the video tracks and the project's source paths.
std::string projectLipSyncRevision(const Project& project);

// The state when lip sync is off or its result is valid for the project as it now stands; throws
// when lip sync is switched on but its result is not ready, stale or missing its files.
ProjectLipSyncState CurrentProjectLipSync(const Project& project, const std::filesystem::path& folder);

inline constexpr const char* kProjectLipSyncInvalid =
    "整段精准对口型尚未完成或已失效，请重新生成精准对口型（已有配音会保留）";

}  // namespace tarvio
