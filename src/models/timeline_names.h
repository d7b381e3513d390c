#pragma once
#include "models/project.h"

// The fixed ids and names of the editor timeline's tracks. The dubbing pipeline builds tracks with
// them and the playback preview and exports find tracks by them, so they live with the records.
namespace tarvio {

inline constexpr const char* kTrackVideo = "track_video_1";
inline constexpr const char* kClipVideo = "clip_video_1";
inline constexpr const char* kVideoSource = "video_source_1";
inline constexpr const char* kTrackSubtitle = "track_subtitle_1";
inline constexpr const char* kTrackVocal = "track_vocal_1";
inline constexpr const char* kTrackBGM = "track_bgm_1";
inline constexpr const char* kTrackDubPrefix = "track_dub_";
inline constexpr const char* kSubtitleTrackName = "Subtitles";
inline constexpr const char* kVocalTrackName = "原声人声";
inline constexpr const char* kBGMTrackName = "背景音乐";

// Dubbing tracks are the ones named "配音 - <speaker>".
inline bool IsDubbingTrack(const Track& track) { return track.name.rfind("配音", 0) == 0; }

}  // namespace tarvio
