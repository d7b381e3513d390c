/*
 * Derives the editor's tracks and the project's length from the subtitle lines. Each rebuild
 * function makes its track afresh, removes the old one and appends the new one, so settings made
 * on the old track are not carried over. synchronizeDubbedTimeline belongs after the rebuilds,
 * since it stretches the main video clip and then measures the clips of all tracks. On load, the
 * repair applies that same step to a copy and writes it back only if it changed something and no
 * edit is waiting.
 */
#include "dubbing/dubbing_timeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>

#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

namespace fs = std::filesystem;

// Times less than a millisecond apart count as equal: 1.0 and 1.0005 match, 1.0 and 1.002 do not.
// NaN equals nothing.
bool sameTimelineTime(double a, double b) { return std::fabs(a - b) < 0.001; }

// Background items count as well as speech. An empty list gives 0.
double dubbedTimelineEnd(const std::vector<SubtitleItem>& items) {
  double end = 0;
  for (const auto& item : items) end = std::max(end, item.endTime);
  return end > 0 ? end : 0;
}

// Background items are skipped, as they carry no speech to compare against.
void InitializeOriginalBaseline(std::vector<SubtitleItem>& items) {
  for (auto& item : items) {
    if (item.isBgm) continue;
    item.originalTextOriginal = item.textOriginal;
    item.originalTextTranslated = item.textTranslated;
    item.originalStartTime = item.startTime;
    item.originalEndTime = item.endTime;
    item.originalSpeakerId = item.speakerId;
  }
}

SubtitleStyle defaultSubtitleStyle() {
  SubtitleStyle s;
  s.fontFamily = "Arial";
  s.fontSize = 24;
  s.color = "#FFFFFF";
  s.backgroundColor = "#000000";
  return s;
}

// The adjusted file takes precedence over the plain one. The reference points into the item, so it
// must not outlive it, and it may name an empty string.
const std::string& itemDubbedAudio(const SubtitleItem& item) {
  return item.cloneAudioAdjustPath.empty() ? item.cloneAudioPath : item.cloneAudioAdjustPath;
}

bool hasDubbedAudio(const SubtitleItem& item) { return !itemDubbedAudio(item).empty(); }

std::string DubbingTrackName(const std::string& speakerName) { return "配音 - " + speakerName; }

namespace {

Track makeTrack(const std::string& id, const std::string& type, const std::string& name) {
  Track t;
  t.id = id;
  t.type = type;
  t.name = name;
  t.clips = NullableList<Clip>::emptyList();
  return t;
}

// The counter numbers the clips made, not the lines, so ids stay consecutive when lines are
// skipped.
Clip subtitleClip(const SubtitleItem& item, int counter) {
  Clip c;
  c.id = "clip_sub_" + std::to_string(counter);
  c.trackId = kTrackSubtitle;
  c.startTime = item.startTime;
  c.duration = item.endTime - item.startTime;
  c.sourceId = item.id;
  c.type = "subtitle";
  c.text = item.textTranslated;
  c.color = "bg-purple-500";
  return c;
}

// The remaining tracks keep their order.
template <class Pred>
void removeTracks(Project& project, Pred pred) {
  auto& tracks = project.tracks;
  tracks.erase(std::remove_if(tracks.begin(), tracks.end(), pred), tracks.end());
}

void appendTrack(Project& project, Track track) {
  project.tracks.setPresent();
  project.tracks.push_back(std::move(track));
}

}  // namespace

Track buildBGMTrackFromSubtitles(const std::vector<SubtitleItem>& lines, const std::string& bgmAudioPath,
                                 double duration) {
  Track t = makeTrack(kTrackBGM, "audio", kBGMTrackName);
  for (size_t i = 0; i < lines.size(); ++i) {
    const SubtitleItem& line = lines[i];
    const std::string& path = line.bgmAdjustPath.empty() ? line.bgmPath : line.bgmAdjustPath;
    if (path.empty()) continue;
    Clip c;
    c.id = "clip_bgm_" + std::to_string(i);
    c.trackId = kTrackBGM;
    c.startTime = line.startTime;
    c.duration = line.endTime - line.startTime;
    c.sourceId = line.id;
    c.sourceUrl = path;
    c.type = "audio";
    c.color = "bg-gray-500";
    c.wave = true;
    t.clips.push_back(std::move(c));
  }
  // Only when no line has a piece of its own does the whole background file serve, as one clip
  // from 0 over the given duration.
  if (t.clips.empty() && !bgmAudioPath.empty()) {
    Clip c;
    c.id = "clip_bgm_1";
    c.trackId = kTrackBGM;
    c.startTime = 0;
    c.duration = duration;
    c.sourceId = "bgm_source_1";
    c.sourceUrl = bgmAudioPath;
    c.type = "audio";
    c.color = "bg-gray-500";
    c.wave = true;
    t.clips.push_back(std::move(c));
  }
  return t;
}

// Lays out video, background and subtitles from scratch, without changing the project.
std::vector<Track> BuildInitialTracks(const Project& project, const std::vector<SubtitleItem>& lines) {
  std::vector<Track> tracks;

  Track video = makeTrack(kTrackVideo, "video", "Main Video");
  Clip vc;
  vc.id = kClipVideo;
  vc.trackId = kTrackVideo;
  vc.startTime = 0;
  vc.duration = project.duration;
  vc.offset = 0;
  // Equal to the clip's duration, which together with the fixed ids and the zero start and offset
  // lets managedMainVideoClip recognise this clip later.
  vc.autoDuration = project.duration;
  vc.sourceId = kVideoSource;
  vc.sourceUrl = project.videoPath;
  vc.type = "video";
  video.clips.push_back(std::move(vc));
  tracks.push_back(std::move(video));

  Track bgm = buildBGMTrackFromSubtitles(lines, project.bgmAudioPath, project.duration);
  // An empty background track is left out, whereas the subtitle track is added even without clips.
  if (!bgm.clips.empty()) {
    bgm.muted = true;
    tracks.push_back(std::move(bgm));
  }

  Track sub = makeTrack(kTrackSubtitle, "overlay", kSubtitleTrackName);
  int counter = 0;
  for (const auto& line : lines) {
    if (line.isBgm) continue;
    sub.clips.push_back(subtitleClip(line, counter++));
  }
  tracks.push_back(std::move(sub));
  return tracks;
}

void rebuildSubtitleTrack(Project& project) {
  Track sub = makeTrack(kTrackSubtitle, "overlay", kSubtitleTrackName);
  int counter = 0;
  for (const auto& item : project.subtitles) {
    // Written as a negated comparison so that a NaN length is rejected along with zero and
    // negative ones.
    if (item.isBgm || !(item.endTime - item.startTime > 0)) continue;
    sub.clips.push_back(subtitleClip(item, counter++));
  }
  removeTracks(project, [](const Track& t) { return t.id == kTrackSubtitle || t.name == kSubtitleTrackName; });
  appendTrack(project, std::move(sub));
}

// The original voice is kept as a muted, hidden track. It is appended even when no line has a
// slice, unlike the background track.
void rebuildVocalTrack(Project& project) {
  Track vocal = makeTrack(kTrackVocal, "audio", kVocalTrackName);
  vocal.muted = true;
  vocal.hidden = true;
  for (size_t i = 0; i < project.subtitles.size(); ++i) {
    const SubtitleItem& item = project.subtitles[i];
    if (item.isBgm || item.originAudioPath.empty()) continue;
    Clip c;
    c.id = "clip_vocal_" + std::to_string(i);
    c.trackId = kTrackVocal;
    c.startTime = item.startTime;
    c.duration = item.endTime - item.startTime;
    c.sourceId = item.id;
    c.sourceUrl = item.originAudioPath;
    c.type = "audio";
    c.color = "bg-blue-500";
    c.wave = true;
    vocal.clips.push_back(std::move(c));
  }
  removeTracks(project, [](const Track& t) { return t.name == kVocalTrackName; });
  appendTrack(project, std::move(vocal));
}

// Makes one track per speaker id from the dubbed speech lines. A clip lasts as long as its line,
// not as long as its audio file.
void rebuildDubbingTracks(Project& project, const LogFunc& log) {
  // Speakers in the order they first appear, so rebuilds give the same track order.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Clip>> groups;
  for (size_t i = 0; i < project.subtitles.size(); ++i) {
    const SubtitleItem& item = project.subtitles[i];
    if (item.isBgm || !hasDubbedAudio(item) || !(item.endTime - item.startTime > 0)) continue;
    Clip c;
    c.id = "clip_dub_" + item.id + "_" + std::to_string(i);
    c.trackId = kTrackDubPrefix + item.speakerId;
    c.startTime = item.startTime;
    c.duration = item.endTime - item.startTime;
    c.sourceId = item.id;
    c.sourceUrl = itemDubbedAudio(item);
    c.type = "dubbing";
    c.color = "bg-green-500";
    c.wave = true;
    c.speed = 1;
    // try_emplace reports whether the speaker is new; only then does the id enter order, so each
    // speaker gets one track although the map itself sorts by id.
    auto [it, fresh] = groups.try_emplace(item.speakerId);
    if (fresh) order.push_back(item.speakerId);
    it->second.push_back(std::move(c));
  }

  // Runs even when no line is dubbed, so tracks of speakers who no longer have speech disappear.
  removeTracks(project, [](const Track& t) { return IsDubbingTrack(t); });

  for (const auto& speaker : order) {
    std::string name;
    // The first non-empty name among the speaker's lines is used, including lines without audio;
    // the id stands in when there is none.
    for (const auto& item : project.subtitles) {
      if (item.speakerId == speaker && !item.speakerName.empty()) {
        name = item.speakerName;
        break;
      }
    }
    if (name.empty()) name = speaker;
    Track t = makeTrack(kTrackDubPrefix + speaker, "audio", DubbingTrackName(name));
    auto& clips = groups[speaker];
    if (log) {
      log("[Dubbing] Creating track for speaker: " + t.name + " (" + speaker + ") with " +
          std::to_string(clips.size()) + " clips");
    }
    for (auto& c : clips) t.clips.push_back(std::move(c));
    appendTrack(project, std::move(t));
  }

  // The picture's own sound would play along with the new speech. Without any dubbing track the
  // mute state stays as it is.
  if (!order.empty()) {
    for (auto& t : project.tracks) {
      if (t.type == "video") t.muted = true;
    }
  }
}

void rebuildBGMTrack(Project& project) {
  // The whole background runs under the whole picture, as the main clip does, however early the
  // last line ends.
  double end = dubbedTimelineEnd(project.subtitles);
  // This length matters only to the single whole-file clip; clips made from lines use their own
  // times. With a last line ending at 58.2 and a source of 60, that clip runs for 60.
  if (std::isfinite(project.sourceDuration) && project.sourceDuration > end) end = project.sourceDuration;
  Track bgm = buildBGMTrackFromSubtitles(project.subtitles, project.bgmAudioPath, end);
  removeTracks(project, [](const Track& t) { return t.name == kBGMTrackName; });
  if (!bgm.clips.empty()) appendTrack(project, std::move(bgm));
}

// Tells the clip the program laid out from one the user has changed: a moved, split, trimmed or
// sped-up clip fails one of the tests, and its length is then left alone. A speed of 0 is accepted
// like 1.
bool managedMainVideoClip(const Project& project, const Track& track, const Clip& clip) {
  if (track.id != kTrackVideo || track.type != "video" || track.clips.size() != 1) return false;
  if (clip.id != kClipVideo || clip.sourceId != kVideoSource) return false;
  if (clip.startTime != 0 || clip.offset != 0) return false;
  if (clip.speed != 0 && clip.speed != 1) return false;
  const std::string source = gostr::trimSpace(clip.sourceUrl);
  if (source.empty()) return false;
  if (source != project.videoPath && source != project.proxyVideoPath && source != project.subtitleRemovedVideoPath) {
    return false;
  }
  // Example: a clip with autoDuration 60 that was trimmed to 45 no longer matches and is not
  // managed. Without an autoDuration the project's duration is the yardstick.
  const double expected = clip.autoDuration > 0 ? clip.autoDuration : project.duration;
  return sameTimelineTime(clip.duration, expected);
}

// Returns true if a clip or the project's duration changed, which the load-time repair uses to
// decide whether to write. Without dubbed speech, or with an end that is not finite and positive,
// nothing is touched.
bool synchronizeDubbedTimeline(Project& project) {
  const double end = dubbedTimelineEnd(project.subtitles);
  bool anyDubbed = false;
  for (const auto& item : project.subtitles) {
    if (!item.isBgm && (!item.cloneAudioPath.empty() || !item.cloneAudioAdjustPath.empty())) {
      anyDubbed = true;
      break;
    }
  }
  if (!anyDubbed || !std::isfinite(end) || end <= 0) return false;
  // Speech that ends before the picture does must not cut the picture: the managed clip covers at
  // least the whole source (a last line ending a frame early would otherwise drop that frame from
  // the timeline and the export). Speech running past the source still stretches it.
  const double clipEnd =
      std::isfinite(project.sourceDuration) && project.sourceDuration > 0 ? std::max(end, project.sourceDuration) : end;

  bool managed = false;
  bool changed = false;
  for (auto& track : project.tracks) {
    for (auto& clip : track.clips) {
      if (!managedMainVideoClip(project, track, clip)) continue;
      managed = true;
      // Compared before the assignments below overwrite the old values. With a 60 second source
      // and speech ending at 61.5, both fields become 61.5.
      if (!sameTimelineTime(clip.duration, clipEnd) || clip.autoDuration != clipEnd) changed = true;
      clip.duration = clipEnd;
      clip.autoDuration = clipEnd;
    }
  }

  // With a managed clip the project may also get shorter; otherwise its present duration is a
  // lower limit. Either way the loop below raises the target to the latest clip end, so no clip
  // reaches past the project.
  double target = managed ? clipEnd : std::max(end, project.duration);
  for (const auto& track : project.tracks) {
    for (const auto& clip : track.clips) {
      if (std::isfinite(clip.duration) && clip.duration > 0) target = std::max(target, clip.startTime + clip.duration);
    }
  }
  if (sameTimelineTime(project.duration, target)) return changed;
  project.duration = target;
  return true;
}

// ---- load-time repair ----------------------------------------------------------------------------

namespace {

bool editedAfterDubbing(const Project& project) {
  for (const auto& item : project.subtitles) {
    if (item.needsRedub) return true;
  }
  for (const auto& item : project.subtitles) {
    // An original end of 0 means no baseline was recorded, so there is nothing to compare the line
    // with.
    if (item.isBgm || !(item.originalEndTime > 0)) continue;
    if (!sameTimelineTime(item.startTime, item.originalStartTime) ||
        !sameTimelineTime(item.endTime, item.originalEndTime)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void repairLoadedDubbedTimeline(Project& project, const fs::path& projectFile) {
  // The replaced file keeps its mode, as an in-place write would.
  repairLoadedDubbedTimeline(project, projectFile,
                             [](const fs::path& file, const std::string& bytes) { writeFileAtomic(file, bytes); });
}

// The order protects the file: read the original bytes, store them as a backup, and only then
// replace. The caller's project is assigned last, so an exception from any step leaves it as
// loaded.
void repairLoadedDubbedTimeline(Project& project, const fs::path& projectFile, const ReplaceFunc& replace) {
  // In these states the project is left untouched, before anything is compared or written.
  if (project.status == kStatusDubbing || project.status == kStatusAnalyzing || project.status == kStatusExporting) {
    return;
  }
  if (editedAfterDubbing(project)) return;

  Project repaired = project;
  if (!synchronizeDubbedTimeline(repaired)) return;

  std::string original;
  try {
    original = readStoreFile(projectFile);
  } catch (const std::exception& e) {
    throw wrap("读取时间轴修复备份失败", e);
  }

  // A bare file name has an empty parent path; the backup then goes to the current directory.
  const fs::path dir = projectFile.parent_path().empty() ? fs::path(".") : projectFile.parent_path();
  // Made once; an existing backup is kept untouched.
  try {
    writeNewFileAtomic(dir / kTimelineBackupFile, original, 0600);
  } catch (const std::exception& e) {
    throw wrap("备份时间轴失败", e);
  }

  try {
    replace(projectFile, encodeProjectFile(repaired));
  } catch (const std::exception& e) {
    throw wrap("保存时间轴失败（原始备份已保留）", e);
  }
  project = std::move(repaired);
}

}  // namespace tarvio
