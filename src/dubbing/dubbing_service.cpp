/*
 * Takes finished subtitle items, puts them on a project, rebuilds the editor tracks from them and
 * saves. The dubbing and audio-edit operations first probe missing durations, which is slow and so
 * happens before the store is entered. They then change a working copy and hand it to commit
 * together with the copy as it was read. The merge works from the difference between those two, so
 * the base copy must be taken before the lines are replaced. Tracks are rebuilt again on the
 * merged record, because its lines can differ from the working copy's.
 */
#include "dubbing/dubbing_service.h"

#include <algorithm>
#include <map>

#include "dubbing/dubbing_timeline.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace tarvio {

namespace {

// The sort is stable, so lines that start at the same time keep the order they arrived in.
void sortByStart(std::vector<SubtitleItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const SubtitleItem& a, const SubtitleItem& b) { return a.startTime < b.startTime; });
}

}  // namespace

// An empty log function is replaced here, which lets the methods call log_ without testing it
// first.
DubbingService::DubbingService(ProjectManager* store, LogFunc log, FFmpegWrapper ffmpeg)
    : ffmpeg_(std::move(ffmpeg)), projectManager_(store), log_(log ? std::move(log) : noLog()) {}

DubbingService NewDubbingService(ProjectManager* store, LogFunc log) {
  return DubbingService(store, std::move(log), NewFFmpegWrapper());
}

// The callback works on the merged record while the store holds its lock, so it only edits that
// record and collects messages. With rebuild false, the vocal, dubbing and background tracks are
// left as merged.
Project DubbingService::commit(const Project& base, const Project& changed, bool rebuild, bool dubbed,
                               const std::function<void(Project& merged, const Project& stored)>& more) const {
  if (!projectManager_) throw Error("dubbing service has no project store");
  // The log may reach the interface: nothing is logged while the store's lock is held.
  std::vector<std::string> notes;
  std::vector<std::string> trackLines;
  const LogFunc collect = [&trackLines](const std::string& m) { trackLines.push_back(m); };
  Project saved = projectManager_->ApplyProjectChange(
      base, changed, ChangeOwner::Job, &notes, [&](Project& merged, const Project& stored) {
        // Should the callback run more than once, only the lines of its last run are logged.
        trackLines.clear();
        if (rebuild) {
          tarvio::rebuildSubtitleTrack(merged);
          tarvio::rebuildVocalTrack(merged);
          tarvio::rebuildDubbingTracks(merged, collect);
          tarvio::rebuildBGMTrack(merged);
          // Comes after the rebuilds because it reads the clips of every track to find the
          // project's length.
          synchronizeDubbedTimeline(merged);
        } else {
          tarvio::rebuildSubtitleTrack(merged);
        }
        if (dubbed) {
          merged.status = kStatusDubbed;
          // Lines added while the dubbing ran (a split) have no speech of it yet.
          std::set<std::string> read;
          // Example: the dubbing read lines a and b, and a split stored meanwhile added c. Only c
          // is missing from this set, so only c can be marked; a line the dubbing did read but
          // left without audio is not marked here.
          for (const SubtitleItem& s : base.subtitles) read.insert(s.id);
          for (SubtitleItem& s : merged.subtitles) {
            if (read.count(s.id) || s.isBgm || s.needsRedub || hasDubbedAudio(s)) continue;
            s.needsRedub = true;
            notes.push_back("line=" + s.id + " added while the dubbing ran, marked needsRedub");
          }
        }
        if (more) more(merged, stored);
      });
  for (const auto& n : notes) log_("[Dubbing] project=" + base.id + " " + n);
  for (const auto& m : trackLines) log_(m);
  return saved;
}

// The measured length goes to the field that belongs to the probed file. If an adjusted file of
// 2.4 seconds exists, cloneAudioAdjustDuration becomes 2.4 and cloneAudioDuration stays as it was.
void DubbingService::fillDubbedDuration(SubtitleItem& item) const {
  if (!hasDubbedAudio(item) || item.cloneAudioDuration > 0 || item.cloneAudioAdjustDuration > 0) return;
  try {
    double d = ffmpeg_.GetAudioDuration(itemDubbedAudio(item));
    if (!item.cloneAudioAdjustPath.empty()) {
      item.cloneAudioAdjustDuration = d;
    } else {
      item.cloneAudioDuration = d;
    }
  } catch (const std::exception&) {
    // A file that cannot be probed keeps its recorded durations.
  }
}

// Collects pointers into items, so the vector must not grow or shrink until the probes are done.
// Each worker writes to its own item, and a failed probe is swallowed in fillDubbedDuration,
// leaving the other items unaffected.
void DubbingService::fillDubbedDurations(std::vector<SubtitleItem>& items) const {
  std::vector<SubtitleItem*> missing;
  for (auto& item : items) {
    if (!item.isBgm && hasDubbedAudio(item) && item.cloneAudioDuration <= 0 && item.cloneAudioAdjustDuration <= 0) {
      missing.push_back(&item);
    }
  }
  // WAV lengths come from their headers; any other file costs an FFprobe start, so those run side
  // by side rather than one after another.
  forEachConcurrently(missing.size(), concurrentWorkers(), [&](std::size_t i) { fillDubbedDuration(*missing[i]); });
}

// The three probes are independent: each has its own catch, so one unreadable file does not keep
// the others from being measured.
void DubbingService::fillSegmentDurations(SubtitleItem& item) const {
  fillDubbedDuration(item);
  if (!item.originAudioPath.empty() && item.originAudioDuration <= 0) {
    try {
      item.originAudioDuration = ffmpeg_.GetAudioDuration(item.originAudioPath);
    } catch (const std::exception&) {
    }
  }
  if (!item.bgmPath.empty() && item.bgmDuration <= 0) {
    try {
      item.bgmDuration = ffmpeg_.GetAudioDuration(item.bgmPath);
    } catch (const std::exception&) {
    }
  }
}

// The tarvio:: prefix is required in these four wrappers, since an unqualified name would find the
// member itself before the free function.
void DubbingService::rebuildSubtitleTrack(Project& project) const { tarvio::rebuildSubtitleTrack(project); }
void DubbingService::rebuildVocalTrack(Project& project) const { tarvio::rebuildVocalTrack(project); }
void DubbingService::rebuildDubbingTracks(Project& project) const { tarvio::rebuildDubbingTracks(project, log_); }
void DubbingService::rebuildBGMTrack(Project& project) const { tarvio::rebuildBGMTrack(project); }

// Works purely in memory on the given project. The refreshed baseline records the texts, times and
// speaker the speech was made from, which is what later edits are compared with.
std::string DubbingService::storeResults(Project& project, std::vector<SubtitleItem> items,
                                         const std::set<std::string>* dubbedIds, const LogFunc& trackLog) const {
  sortByStart(items);
  int speech = 0, withAudio = 0, bgm = 0;
  for (auto& item : items) {
    if (item.isBgm) {
      ++bgm;
      continue;
    }
    ++speech;
    if (hasDubbedAudio(item)) ++withAudio;
    // Lines outside the selection are still counted for the log line, but keep their old baseline
    // and re-dub mark.
    if (dubbedIds && !dubbedIds->count(item.id)) continue;
    item.originalTextOriginal = item.textOriginal;
    item.originalTextTranslated = item.textTranslated;
    item.originalStartTime = item.startTime;
    item.originalEndTime = item.endTime;
    item.originalSpeakerId = item.speakerId;
    item.needsRedub = false;
  }
  // Built before the items are moved into the project, while items.size() still counts them. Ten
  // items with two background pieces and seven dubbed lines give speech=8 audio=7 missing_audio=1.
  std::string line = "[Dubbing] project=" + project.id + " segments=" + std::to_string(items.size()) +
                     " speech=" + std::to_string(speech) + " audio=" + std::to_string(withAudio) +
                     " missing_audio=" + std::to_string(speech - withAudio) + " bgm=" + std::to_string(bgm);

  project.subtitles = NullableList<SubtitleItem>(std::move(items));
  tarvio::rebuildSubtitleTrack(project);
  tarvio::rebuildVocalTrack(project);
  tarvio::rebuildDubbingTracks(project, trackLog);
  tarvio::rebuildBGMTrack(project);
  synchronizeDubbedTimeline(project);
  project.status = kStatusDubbed;
  return line;
}

void DubbingService::ApplyDubbingResults(Project& project, std::vector<SubtitleItem> items) {
  fillDubbedDurations(items);
  const Project base = project;
  // The track messages are dropped here because commit rebuilds the same tracks and logs them;
  // passing log_ would report every speaker twice.
  log_(storeResults(project, std::move(items), nullptr, noLog()));
  project = commit(base, project, true, true);
}

void DubbingService::ApplyPartialDubbingResults(Project& project, std::vector<SubtitleItem> items,
                                                const std::set<std::string>& dubbedIds) {
  fillDubbedDurations(items);
  const Project base = project;
  log_(storeResults(project, std::move(items), &dubbedIds, noLog()));
  project = commit(base, project, true, true);
}

Project DubbingService::ApplyDubbingResultsToStored(const Project& base, std::vector<SubtitleItem> items,
                                                    const std::function<void(Project& fresh)>& adjust,
                                                    const std::set<std::string>* dubbedIds) {
  // Checked ahead of commit's own test so that no probing is done for a result that cannot be
  // saved.
  if (!projectManager_) throw Error("dubbing service has no project store");
  fillDubbedDurations(items);
  Project changed = base;
  // Runs on a copy of base before commit is entered; what it changes reaches the stored record
  // through the merge, like the items.
  if (adjust) adjust(changed);
  log_(storeResults(changed, std::move(items), dubbedIds, noLog()));
  return commit(base, changed, true, true);
}

void DubbingService::ApplyGeneratedSubtitles(Project& project, std::vector<SubtitleItem> items) {
  sortByStart(items);
  // The new lines become their own baseline, so none of them counts as edited yet. The status is
  // left alone by this operation.
  InitializeOriginalBaseline(items);
  const Project base = project;
  project.subtitles = NullableList<SubtitleItem>(std::move(items));
  rebuildSubtitleTrack(project);
  project = commit(base, project, false, false);
}

// Overlap is the earlier end minus the later start. A new line at 2–5 overlaps an old one at 0–3
// by 1 and one at 3–8 by 2, so the second wins. Lines that merely touch score 0 and do not count;
// on a tie the first stays. The result points into oldItems and is valid only as long as that
// vector is unchanged.
const SubtitleItem* findBestSubtitleBase(const SubtitleItem& item, const std::vector<SubtitleItem>& oldItems) {
  const SubtitleItem* best = nullptr;
  double bestOverlap = 0;
  for (const auto& old : oldItems) {
    if (!item.isBgm && old.isBgm) continue;
    double overlap = std::min(item.endTime, old.endTime) - std::max(item.startTime, old.startTime);
    if (overlap > bestOverlap) {
      bestOverlap = overlap;
      best = &old;
    }
  }
  if (best) return best;
  return oldItems.empty() ? nullptr : &oldItems.front();
}

// Style and lock are taken over from the base unconditionally, while name, model and volumes only
// fill gaps in the item.
void preserveAudioEditFields(SubtitleItem& item, const SubtitleItem* base, bool isNew) {
  if (base) {
    item.style = base->style;
    item.locked = base->locked;
    // A name equal to the speaker id is a placeholder, as set further down for nameless lines, so
    // the base's name replaces it.
    if (item.speakerName.empty() || item.speakerName == item.speakerId) item.speakerName = base->speakerName;
    if (item.cloneModel.empty()) item.cloneModel = base->cloneModel;
    if (!item.vocalVolume) item.vocalVolume = base->vocalVolume;
    if (!item.bgmVolume) item.bgmVolume = base->bgmVolume;
    if (!isNew) {
      item.originalTextOriginal = base->originalTextOriginal;
      item.originalTextTranslated = base->originalTextTranslated;
      item.originalSpeakerId = base->originalSpeakerId;
      item.needsRedub = base->needsRedub;
      if (item.startTime == base->startTime && item.endTime == base->endTime) {
        item.originalStartTime = base->originalStartTime;
        item.originalEndTime = base->originalEndTime;
      } else {
        // The baseline moves by as much as the line did, which keeps an earlier edit visible as
        // the same difference. With a base start of 10, a baseline of 9.5 and a new start of 12,
        // the baseline becomes 11.5.
        item.originalStartTime = base->originalStartTime + (item.startTime - base->startTime);
        item.originalEndTime = base->originalEndTime + (item.endTime - base->endTime);
      }
    }
  }
  if (item.style.fontFamily.empty() && item.style.fontSize == 0) item.style = defaultSubtitleStyle();
  if (item.speakerName.empty()) item.speakerName = item.speakerId;
  if (isNew) {
    item.originalTextOriginal = item.textOriginal;
    item.originalTextTranslated = item.textTranslated;
    item.originalStartTime = item.startTime;
    item.originalEndTime = item.endTime;
    item.originalSpeakerId = item.speakerId;
    const bool undubbed = item.cloneAudioPath.empty() && item.cloneAudioAdjustPath.empty();
    const bool baseDubbed = base && (!base->cloneAudioPath.empty() || !base->cloneAudioAdjustPath.empty());
    // A new line without audio waits for speech only if the line it came from had some. Pieces of
    // a line that was never dubbed stay unmarked.
    item.needsRedub = !item.isBgm && undubbed && baseDubbed;
  }
}

// Lines are matched by id; an unknown id is treated as new and inherits from the old line it
// overlaps most.
void DubbingService::ApplyAudioEditResults(Project& project, std::vector<SubtitleItem> items,
                                           const std::function<void(Project& changed)>& adjust,
                                           const std::set<std::string>& textEdits) {
  if (items.empty()) throw Error("empty audio edit result");
  const Project base = project;
  // A separate copy, because byId and the base pointers refer into it and must not depend on
  // project.subtitles, which is replaced below.
  const std::vector<SubtitleItem> current(project.subtitles.begin(), project.subtitles.end());
  std::map<std::string, const SubtitleItem*> byId;
  for (const auto& old : current) byId[old.id] = &old;

  for (auto& item : items) {
    // Within this loop base means the old line; the project copy of the same name is used again by
    // commit.
    const SubtitleItem* base = nullptr;
    bool isNew = false;
    if (auto it = byId.find(item.id); it != byId.end()) {
      base = it->second;
    } else {
      base = findBestSubtitleBase(item, current);
      isNew = true;
    }
    preserveAudioEditFields(item, base, isNew);
    if (base && !isNew && !textEdits.count(item.id)) {
      // The server's echo of a line it did not edit says nothing new about what the line says.
      item.textOriginal = base->textOriginal;
      item.textTranslated = base->textTranslated;
      item.speakerId = base->speakerId;
      item.speakerName = base->speakerName;
    }
    fillSegmentDurations(item);
  }

  sortByStart(items);
  const std::set<std::string> before = [&] {
    std::set<std::string> ids;
    for (const auto& s : current) ids.insert(s.id);
    return ids;
  }();
  project.subtitles = NullableList<SubtitleItem>(std::move(items));
  if (adjust) adjust(project);
  rebuildSubtitleTrack(project);
  rebuildVocalTrack(project);
  rebuildDubbingTracks(project);
  rebuildBGMTrack(project);
  synchronizeDubbedTimeline(project);
  // New lines (pieces of a split, a merged line) took their re-dub mark from the copy read before
  // the request; a line dubbed meanwhile makes them as stale as the rest of it.
  std::vector<std::string> cut;
  // Example: an undubbed line is split, so its pieces get no mark above. If the store received
  // speech for that line in the meantime, the pieces overlap a dubbed stored line and are marked
  // here.
  project = commit(base, project, true, false, [&](Project& merged, const Project& stored) {
    cut.clear();
    const std::vector<SubtitleItem> was(stored.subtitles.begin(), stored.subtitles.end());
    for (SubtitleItem& s : merged.subtitles) {
      if (before.count(s.id) || s.isBgm || s.needsRedub || hasDubbedAudio(s)) continue;
      const SubtitleItem* near = findBestSubtitleBase(s, was);
      if (near && hasDubbedAudio(*near)) {
        s.needsRedub = true;
        cut.push_back(s.id);
      }
    }
  });
  for (const auto& id : cut) {
    log_("[Dubbing] project=" + project.id + " line=" + id + " cut from a line dubbed meanwhile, marked needsRedub");
  }
}

}  // namespace tarvio
