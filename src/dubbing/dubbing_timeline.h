#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "models/project.h"
#include "models/timeline_names.h"
#include "util/log_func.h"

// The editor timeline of a project as the pipeline builds it: the initial tracks after recognition,
// the tracks rebuilt from dubbing results, the rule that keeps the untouched main video clip as
// long as the dubbed speech, and the load-time repair of stored timelines that miss that rule.
namespace tarvio {

inline constexpr const char* kTimelineBackupFile = "project.before-dubbed-timeline-fix.json";

// Two timeline times are the same when they differ by less than a millisecond.
bool sameTimelineTime(double a, double b);
// The largest endTime of all items (background items included); 0 when none is above 0.
double dubbedTimelineEnd(const std::vector<SubtitleItem>& items);
// Copies texts, times and speaker of every speech item into its original* baseline.
void InitializeOriginalBaseline(std::vector<SubtitleItem>& items);
// Arial 24 white on black, everything else empty.
SubtitleStyle defaultSubtitleStyle();

// The dubbed audio of an item: the fitted file when set, else the plain one.
const std::string& itemDubbedAudio(const SubtitleItem& item);
bool hasDubbedAudio(const SubtitleItem& item);

std::string DubbingTrackName(const std::string& speakerName);

// The timeline made after recognition: the main video track, the muted background track when it
// has clips, then the subtitle track.
std::vector<Track> BuildInitialTracks(const Project& project, const std::vector<SubtitleItem>& lines);
// One clip per line with a background piece (index = line position), else one clip of the whole
// background file over `duration`, else no clips. Not muted.
Track buildBGMTrackFromSubtitles(const std::vector<SubtitleItem>& lines, const std::string& bgmAudioPath,
                                 double duration);

// The four rebuilds from the project's subtitles; each replaces its track(s) in project.tracks.
void rebuildSubtitleTrack(Project& project);
void rebuildVocalTrack(Project& project);
void rebuildDubbingTracks(Project& project, const LogFunc& log);
void rebuildBGMTrack(Project& project);

// True while the clip is exactly the main video clip BuildInitialTracks made and nobody edited it.
bool managedMainVideoClip(const Project& project, const Track& track, const Clip& clip);
// Stretches a managed main clip to the dubbed end and lets the project's duration follow; reports
// whether anything changed. No save.
bool synchronizeDubbedTimeline(Project& project);

// Replaces the file with the bytes (platform's writer by default); throws on failure.
using ReplaceFunc = std::function<void(const std::filesystem::path& file, const std::string& bytes)>;

// Corrects the stored timeline of a dubbed project nobody edited since dubbing: keeps the file as it
// was in a one-time backup beside it, then atomically replaces it. On success the record becomes
// the repaired copy; on failure it stays as loaded. Throws the step's error.
void repairLoadedDubbedTimeline(Project& project, const std::filesystem::path& projectFile);
void repairLoadedDubbedTimeline(Project& project, const std::filesystem::path& projectFile, const ReplaceFunc& replace);

}  // namespace tarvio
