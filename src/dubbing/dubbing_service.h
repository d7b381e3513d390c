#pragma once
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "media/ffmpeg_wrapper.h"
#include "models/project.h"
#include "util/log_func.h"

// Where every operation that produces or changes dubbed speech ends: the finished items are stored
// on the project and its editor timeline is rebuilt from them, then the project is saved through
// the store. Built per use and dropped; it holds no state of its own.
//
// The operations taking a `Project& project` take the copy the caller read before its wait: what
// they change relative to it is merged into the record as stored now (ProjectManager::
// ApplyProjectChange), so edits stored meanwhile stay, and `project` becomes the saved record.
namespace tarvio {

class ProjectManager;

class DubbingService {
 public:
  // store may be null for callers that only rebuild (saving then fails).
  DubbingService(ProjectManager* store, LogFunc log, FFmpegWrapper ffmpeg);

  // Stores a whole dubbing result, rebuilds every track, sets "dubbed" and saves. A save error is
  // thrown; the record keeps the new values.
  void ApplyDubbingResults(Project& project, std::vector<SubtitleItem> items);
  // The same for a result that dubbed only some lines (a selection, one speaker): only the items
  // whose ids are in dubbedIds get a fresh baseline and lose their re-dub mark; the others keep
  // the edits still waiting for new speech.
  void ApplyPartialDubbingResults(Project& project, std::vector<SubtitleItem> items,
                                  const std::set<std::string>& dubbedIds);
  // A whole dubbing result applied to the project as the store holds it now rather than to a copy
  // read before a clone request that may have run for hours: whatever was stored meanwhile outside
  // the lines stays. Durations are probed first; then, under the store's lock, `adjust` (which
  // must not call the store) changes the fresh record, the items replace its lines, every track
  // is rebuilt, the status becomes "dubbed" and the record is saved. Returns the saved record; a
  // save error is thrown and the store keeps what it had. With dubbedIds only those items count as
  // newly dubbed (see ApplyPartialDubbingResults).
  // `base` is the record as the dubbing read it; its lines are matched to the items by id.
  Project ApplyDubbingResultsToStored(const Project& base, std::vector<SubtitleItem> items,
                                      const std::function<void(Project& fresh)>& adjust = {},
                                      const std::set<std::string>* dubbedIds = nullptr);
  // Stores the subtitles of a generated video; rebuilds only the subtitle track; saves.
  void ApplyGeneratedSubtitles(Project& project, std::vector<SubtitleItem> items);
  // Stores the answer of a split, merge, volume change or restore, keeping what the user set on
  // the old items; rebuilds everything; saves. Throws "empty audio edit result" for no items.
  // `adjust` changes the caller's copy beside the items (a status), merged like them.
  // `textEdits`: the lines whose texts the edit itself changes (a split's or merge's line). The
  // server answers its whole list from its own record, which can be older than the caller's
  // copy; on every other line the caller's texts and speaker stay.
  void ApplyAudioEditResults(Project& project, std::vector<SubtitleItem> items,
                             const std::function<void(Project& changed)>& adjust = {},
                             const std::set<std::string>& textEdits = {});

  void rebuildSubtitleTrack(Project& project) const;
  void rebuildVocalTrack(Project& project) const;
  void rebuildDubbingTracks(Project& project) const;
  void rebuildBGMTrack(Project& project) const;

  // Probes the durations an item lacks (dubbed audio, original slice, background piece); probe
  // failures leave the fields alone.
  void fillSegmentDurations(SubtitleItem& item) const;
  // fillDubbedDuration for every speech item of a result, the probes run at once.
  void fillDubbedDurations(std::vector<SubtitleItem>& items) const;

  // Restores a local dubbing that finished on the server while the project was left failed. True
  // when the record was replaced by the recovered, saved project.
  bool RecoverCompletedLocalDubbing(Project& project);

  const LogFunc& log() const { return log_; }

 private:
  // The dubbed-audio duration when both durations are missing.
  void fillDubbedDuration(SubtitleItem& item) const;
  // Stores the (already probed) items and rebuilds the tracks; nothing is logged or saved.
  // Returns the log line of the result. dubbedIds null: every speech item was dubbed.
  std::string storeResults(Project& project, std::vector<SubtitleItem> items, const std::set<std::string>* dubbedIds,
                           const LogFunc& trackLog) const;
  // Merges what `changed` changed relative to `base` into the stored record, then rebuilds the
  // tracks of the merged record when `rebuild`; returns the saved record.
  // `more` runs last on the merged record, with the stored one before the merge (under the lock).
  Project commit(const Project& base, const Project& changed, bool rebuild, bool dubbed,
                 const std::function<void(Project& merged, const Project& stored)>& more = {}) const;

  FFmpegWrapper ffmpeg_;
  ProjectManager* projectManager_;
  LogFunc log_;
};

// A service with a located FFmpeg; a missing log function logs nothing.
DubbingService NewDubbingService(ProjectManager* store, LogFunc log = {});

// The old item a new item of an audio edit inherits from when no old item has its id: the one it
// overlaps most (speech items skip background items), else the first old item; null for none.
const SubtitleItem* findBestSubtitleBase(const SubtitleItem& item, const std::vector<SubtitleItem>& oldItems);
// Carries style, lock, speaker name, model, volumes and (for the same id) baseline and redub state
// from the base onto a new item of an audio edit.
void preserveAudioEditFields(SubtitleItem& item, const SubtitleItem* base, bool isNew);

}  // namespace tarvio
