#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "models/project.h"
#include "util/errors.h"

// The whole-project lip-sync state of a video project (lipsync_state.json beside project.json) and
// the rule that decides whether its result may stand in for the dubbed timeline. The project store,
// the playback preview and the export accept a lip-synced result only through
// CurrentProjectLipSync. The run that makes the result lives in the lipsync area.
namespace tarvio {

// The render profile the digital-human service must report, and the one a result is made under.
inline constexpr const char* kProjectLipSyncRenderProfile = "wenet-minus120-v1";

// The profile label this build records and accepts: kProjectLipSyncRenderProfile, or
// "wenet-minus120-v1/force8gb" in a force8GBTestBuild build.
std::string projectLipSyncProfileLabel();

struct ProjectLipSyncState {
  std::string renderProfile;  // omitted when empty
  bool enabled = false;
  std::string status;  // "preparing", "processing", "ready", "failed", "disabled" or empty
  std::string revision;
  std::string taskId;      // omitted when empty
  std::string videoPath;   // driver video; omitted when empty
  std::string voicePath;   // driver voice (48 kHz WAV); omitted when empty
  std::string resultPath;  // finished lip-synced video; omitted when empty
  std::string error;       // omitted when empty
  double fps = 0;
  int64_t frames = 0;
  double duration = 0;  // frames / fps
};

// Reads lipsync_state.json in folder. A missing file gives an empty state (lip sync off) without
// error; an unreadable or malformed file throws.
ProjectLipSyncState readProjectLipSync(const std::filesystem::path& folder);

// The file's bytes: two-space indented, keys in field order, empty optional fields left out.
std::string encodeProjectLipSync(const ProjectLipSyncState& state);

// Replaces lipsync_state.json through platform's writer (mode 0600 less the umask, flushed to disk
// before the rename), so a reader or a crash sees either the old or the new whole file, and a link
// at its name is replaced, never written through.
void saveProjectLipSync(const std::filesystem::path& folder, const ProjectLipSyncState& state);

// Switches whole-project lip sync on or off. Switching off also marks the state "disabled" and
// keeps everything else; switching on changes only the flag.
void SetProjectLipSyncEnabled(const std::filesystem::path& folder, bool enabled);

// SHA-256 (64 lower-case hex digits) over everything a lip-sync result depends on: texts,
// speakers, models, times and flags of every line, the fitted segment videos and dubbed voices with
// their sizes and modification times, the video tracks and the project's source paths. Throws
// "对口型素材不存在: <path>" when a listed file is missing, a folder or empty.
std::string projectLipSyncRevision(const Project& project);

// The state when lip sync is off or its result is valid for the project as it now stands; throws
// kProjectLipSyncInvalid when lip sync is switched on but its result is not ready, stale or missing
// its files.
ProjectLipSyncState CurrentProjectLipSync(const Project& project, const std::filesystem::path& folder);

inline constexpr const char* kProjectLipSyncInvalid =
    "整段精准对口型尚未完成或已失效，请重新生成精准对口型（已有配音会保留）";

}  // namespace tarvio
