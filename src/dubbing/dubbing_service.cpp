#include "dubbing/dubbing_service.h"

#include <algorithm>
#include <map>

#include "dubbing/dubbing_timeline.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace tarvio {

namespace {

void sortByStart(std::vector<SubtitleItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const SubtitleItem& a, const SubtitleItem& b) { return a.startTime < b.startTime; });
}

}  // namespace

DubbingService::DubbingService(ProjectManager* store, LogFunc log, FFmpegWrapper ffmpeg)
    : ffmpeg_(std::move(ffmpeg)), projectManager_(store), log_(log ? std::move(log) : noLog()) {}

DubbingService NewDubbingService(ProjectManager* store, LogFunc log) {
  return DubbingService(store, std::move(log), NewFFmpegWrapper());
}

void DubbingService::save(const Project& project) const {
  if (!projectManager_) throw Error("dubbing service has no project store");
  projectManager_->UpdateProject(project);
}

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

void DubbingService::rebuildSubtitleTrack(Project& project) const { tarvio::rebuildSubtitleTrack(project); }
void DubbingService::rebuildVocalTrack(Project& project) const { tarvio::rebuildVocalTrack(project); }
void DubbingService::rebuildDubbingTracks(Project& project) const { tarvio::rebuildDubbingTracks(project, log_); }
void DubbingService::rebuildBGMTrack(Project& project) const { tarvio::rebuildBGMTrack(project); }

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
    if (dubbedIds && !dubbedIds->count(item.id)) continue;
    item.originalTextOriginal = item.textOriginal;
    item.originalTextTranslated = item.textTranslated;
    item.originalStartTime = item.startTime;
    item.originalEndTime = item.endTime;
    item.originalSpeakerId = item.speakerId;
    item.needsRedub = false;
  }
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
  log_(storeResults(project, std::move(items), nullptr, log_));
  save(project);
}

void DubbingService::ApplyPartialDubbingResults(Project& project, std::vector<SubtitleItem> items,
                                                const std::set<std::string>& dubbedIds) {
  fillDubbedDurations(items);
  log_(storeResults(project, std::move(items), &dubbedIds, log_));
  save(project);
}

Project DubbingService::ApplyDubbingResultsToStored(const std::string& projectId, std::vector<SubtitleItem> items,
                                                    const std::function<void(Project& fresh)>& adjust,
                                                    const std::set<std::string>* dubbedIds) {
  if (!projectManager_) throw Error("dubbing service has no project store");
  fillDubbedDurations(items);
  // The log may reach the interface: nothing is logged while the store's lock is held.
  std::string summary;
  std::vector<std::string> trackLines;
  const LogFunc collect = [&trackLines](const std::string& m) { trackLines.push_back(m); };
  Project saved = projectManager_->UpdateProjectFields(projectId, [&](Project& fresh) {
    if (adjust) adjust(fresh);
    summary = storeResults(fresh, std::move(items), dubbedIds, collect);
  });
  log_(summary);
  for (const auto& m : trackLines) log_(m);
  return saved;
}

void DubbingService::ApplyGeneratedSubtitles(Project& project, std::vector<SubtitleItem> items) {
  sortByStart(items);
  InitializeOriginalBaseline(items);
  project.subtitles = NullableList<SubtitleItem>(std::move(items));
  rebuildSubtitleTrack(project);
  save(project);
}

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

void preserveAudioEditFields(SubtitleItem& item, const SubtitleItem* base, bool isNew) {
  if (base) {
    item.style = base->style;
    item.locked = base->locked;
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
    item.needsRedub = !item.isBgm && undubbed && baseDubbed;
  }
}

void DubbingService::ApplyAudioEditResults(Project& project, std::vector<SubtitleItem> items) {
  if (items.empty()) throw Error("empty audio edit result");
  const std::vector<SubtitleItem> current(project.subtitles.begin(), project.subtitles.end());
  std::map<std::string, const SubtitleItem*> byId;
  for (const auto& old : current) byId[old.id] = &old;

  for (auto& item : items) {
    const SubtitleItem* base = nullptr;
    bool isNew = false;
    if (auto it = byId.find(item.id); it != byId.end()) {
      base = it->second;
    } else {
      base = findBestSubtitleBase(item, current);
      isNew = true;
    }
    preserveAudioEditFields(item, base, isNew);
    fillSegmentDurations(item);
  }

  sortByStart(items);
  project.subtitles = NullableList<SubtitleItem>(std::move(items));
  rebuildSubtitleTrack(project);
  rebuildVocalTrack(project);
  rebuildDubbingTracks(project);
  rebuildBGMTrack(project);
  synchronizeDubbedTimeline(project);
  save(project);
}

}  // namespace tarvio
