// The clips an export is made of: the picture from the editor timeline (or the retimed per-line
// slices), the sound pieces placed on the export timeline, and subtitle times moved onto it.
#include <algorithm>
#include <filesystem>

#include "export/export_pipeline.h"
#include "export/export_text.h"
#include "models/timeline_names.h"
#include "platform/file_checks.h"
#include "subtitles/subtitle_slices.h"
#include "util/errors.h"
#include "util/lexical_path.h"

namespace tarvio {

namespace fs = std::filesystem;
using export_detail::format;
using export_detail::hasMutedVideoTrack;
using export_detail::nonEmptyFile;

namespace {

// The first match in track order wins, by type or by either display name; the pointer refers into
// the project and is valid only as long as its tracks are.
const Track* mainVideoTrack(const Project& p) {
  for (const Track& t : p.tracks) {
    if (t.type == "video" || t.name == "Main Video" || t.name == "主视频") return &t;
  }
  return nullptr;
}

// An empty track of this name does not count, so collectAudioClipsNormal can still lay the
// project's whole background file.
bool hasBackgroundMusicTrack(const Project& p) {
  for (const Track& t : p.tracks) {
    if (t.name == "背景音乐" && !t.clips.empty()) return true;
  }
  return false;
}

std::string backgroundFile(const SubtitleItem& item) {
  return item.bgmAdjustPath.empty() ? item.bgmPath : item.bgmAdjustPath;
}

// Takes the latest end rather than the last clip's, so the order of the clips does not matter; no
// clips give 0.
double clipsEnd(const std::vector<VideoClipInfo>& clips) {
  double end = 0;
  for (const auto& c : clips) end = std::max(end, c.StartTime + c.Duration);
  return end;
}

}  // namespace

// An empty path matches only another empty one; filled paths are compared after cleaning, so two
// spellings of one path can match.
bool sameVideoPath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return cleanPath(a) == cleanPath(b);
}

// Chooses by which path is set and does not look at the disk; an empty result means the line has
// no voice to place.
std::string exportDubbedFile(const SubtitleItem& item) {
  if (!item.cloneAudioAdjustPath.empty()) return item.cloneAudioAdjustPath;
  return item.cloneAudioPath;
}

// The first positive length wins: with 0, 0, 2.4, 3.0 and a line of 3.5 s the result is 2.4. If
// none is positive, the line's own span comes back, which is then zero or negative.
double exportDubbedLength(const SubtitleItem& item) {
  for (double d : {item.cloneAudioAdjustDuration, item.segAdjustVideoDuration, item.cloneAudioDuration,
                   item.segVideoDuration, item.endTime - item.startTime}) {
    if (d > 0) return d;
  }
  return item.endTime - item.startTime;
}

std::vector<VideoClipInfo> ExportPipeline::collectVideoClips(const Project& project) const {
  std::vector<VideoClipInfo> out;
  const Track* track = mainVideoTrack(project);
  // An empty list means "no cut picture" to the callers below: collectAudioClipsNormal then keeps
  // sounds at their own times and uses the project's duration for the base.
  if (!track || track->hidden) return out;
  for (const Clip& c : track->clips) {
    VideoClipInfo v;
    v.SourcePath = c.sourceUrl.empty() ? project.videoPath : c.sourceUrl;
    v.StartTime = c.startTime;
    v.Offset = c.offset;
    v.Duration = c.duration;
    v.Speed = c.speed > 0 ? c.speed : 1;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<VideoClipInfo> ExportPipeline::resolveVideoClipSources(const Project& project,
                                                                   const std::vector<VideoClipInfo>& clips) const {
  auto usesOriginal = [&](const VideoClipInfo& c) {
    return c.SourcePath.empty() || sameVideoPath(c.SourcePath, project.videoPath);
  };
  // Nothing is probed when each clip has a source of its own, so an unreadable original does not
  // stop such an export. An empty list returns here too.
  if (std::none_of(clips.begin(), clips.end(), usesOriginal)) return clips;
  std::string originalError;
  try {
    ffmpeg.ValidateVideoStream(project.videoPath);
    return clips;
  } catch (const std::exception& e) {
    originalError = e.what();
  }
  if (project.proxyVideoPath.empty()) throw Error("原始视频无法读取，且没有可用代理视频：" + originalError);
  try {
    ffmpeg.ValidateVideoStream(project.proxyVideoPath);
  } catch (const Error& e) {
    throw wrapText("原始视频无法读取，代理视频也不可用（原始：" + originalError + "；代理：" + e.message() + "）", e);
  }
  log("[Export] Original video is unreadable (" + originalError + "); using proxy video: " + project.proxyVideoPath);
  std::vector<VideoClipInfo> out = clips;
  for (auto& c : out) {
    // Only the path changes; Offset and Duration stay, so the proxy must share the original's time
    // axis. Clips with another source are left alone.
    if (usesOriginal(c)) c.SourcePath = project.proxyVideoPath;
  }
  return out;
}

// All or nothing: one line of positive length without a non-empty retimed file turns the adjusted
// timeline off, because buildAdjustedVideoClips makes the picture from these slices alone. Lines
// marked isBgm are checked as well. Lines without positive length are ignored, and a project that
// has no others gives false.
bool ExportPipeline::hasAdjustedVideoSegments(const Project& project) const {
  bool checked = false;
  for (const SubtitleItem& item : project.subtitles) {
    if (!(item.endTime > item.startTime)) continue;
    if (item.segAdjustVideoPath.empty()) {
      log("[Export] Adjusted timeline disabled: subtitle " + item.id + " has no adjusted video");
      return false;
    }
    if (!nonEmptyFile(item.segAdjustVideoPath)) {
      log("[Export] Adjusted timeline disabled: subtitle " + item.id +
          " adjusted video is unavailable: " + item.segAdjustVideoPath);
      return false;
    }
    checked = true;
  }
  return checked;
}

// Expects hasAdjustedVideoSegments to have passed, as the slice paths are not checked again. Line
// times serve directly as export times, each slice is read from its beginning for the line's
// length, and a gap between lines gets no clip.
std::vector<VideoClipInfo> ExportPipeline::buildAdjustedVideoClips(const Project& project) const {
  std::vector<SubtitleItem> items(project.subtitles.begin(), project.subtitles.end());
  std::stable_sort(items.begin(), items.end(),
                   [](const SubtitleItem& a, const SubtitleItem& b) { return a.startTime < b.startTime; });
  std::vector<VideoClipInfo> out;
  for (const SubtitleItem& item : items) {
    const double d = item.endTime - item.startTime;
    if (!(d > 0)) continue;
    out.push_back(VideoClipInfo{item.segAdjustVideoPath, item.startTime, 0, d, 1});
  }
  return out;
}

// Cuts each clip around the lines that have a retimed slice and puts the slices in between. For a
// clip at 0 with offset 0 and duration 10, and a line at 2–4 s whose slice lasts 3 s, the result
// is source 0–2 at 0, the slice at 2 and source 4–10 at 5, so the picture ends at 11.
std::vector<VideoClipInfo> ExportPipeline::ReplaceWithAdjustedVideoSegments(const std::vector<VideoClipInfo>& clips,
                                                                            const Project& project) const {
  struct adjustedSeg {
    double StartTime, EndTime;
    std::string AdjustVideoPath;
    double AdjustVideoDuration;
  };
  struct replacement {
    double origStart, origEnd;
    std::string videoPath;
    double videoDur;
  };
  std::vector<adjustedSeg> segs;
  for (const SubtitleItem& item : project.subtitles) {
    if (item.segAdjustVideoPath.empty()) continue;
    double length = item.segAdjustVideoDuration;
    if (!(length > 0)) length = item.segVideoDuration;
    if (!(length > 0)) length = item.endTime - item.startTime;
    if (!(length > 0)) {
      // Opening the file is the last resort, reached only when both stored lengths and the line's
      // span are not positive; a failed probe is logged and does not stop the export.
      try {
        const double probed = ffmpeg.GetAudioDuration(item.segAdjustVideoPath);
        if (probed > 0) length = probed;
      } catch (const std::exception& e) {
        log("[Export] Cannot read the length of " + item.segAdjustVideoPath + ": " + e.what());
      }
    }
    segs.push_back({item.startTime, item.endTime, item.segAdjustVideoPath, length});
  }
  log(format("[Export] project=%s adjusted_segments=%zu original_clips=%zu", project.id.c_str(), segs.size(),
             clips.size()));
  if (segs.empty()) return clips;

  std::vector<VideoClipInfo> out;
  for (const VideoClipInfo& clip : clips) {
    const double sourceEnd = clip.Offset + clip.Duration;
    std::vector<replacement> reps;
    for (const adjustedSeg& s : segs) {
      // Line times are compared with the clip's range in the source, not with its StartTime; a
      // line that only touches the edge does not overlap.
      if (s.StartTime < sourceEnd && s.EndTime > clip.Offset) {
        reps.push_back({std::max(clip.Offset, s.StartTime), std::min(sourceEnd, s.EndTime), s.AdjustVideoPath,
                        s.AdjustVideoDuration});
      }
    }
    if (reps.empty()) {
      out.push_back(clip);
      continue;
    }
    std::stable_sort(reps.begin(), reps.end(),
                     [](const replacement& a, const replacement& b) { return a.origStart < b.origStart; });
    // cursor runs in source time and position in export time. They advance differently as soon as
    // a slice is longer or shorter than the stretch it replaces, so they must not be merged.
    double cursor = clip.Offset;
    double position = clip.StartTime;
    for (const replacement& r : reps) {
      if (cursor < r.origStart) {
        out.push_back(VideoClipInfo{clip.SourcePath, position, cursor, r.origStart - cursor, clip.Speed});
        position += r.origStart - cursor;
      }
      out.push_back(VideoClipInfo{r.videoPath, position, 0, r.videoDur, 1});
      position += r.videoDur;
      cursor = r.origEnd;
    }
    if (cursor < sourceEnd)
      out.push_back(VideoClipInfo{clip.SourcePath, position, cursor, sourceEnd - cursor, clip.Speed});
  }
  return out;
}

std::vector<AudioClipInfo> ExportPipeline::collectAudioClips(const Project& project,
                                                             const std::vector<VideoClipInfo>& clips) const {
  const bool muted = hasMutedVideoTrack(project);
  // The muted flag matters only to the normal way: the adjusted one never places the original
  // sound.
  if (hasAdjustedVideoSegments(project)) return collectAudioClipsAdjusted(project, clips);
  return collectAudioClipsNormal(project, clips, muted);
}

std::vector<AudioClipInfo> ExportPipeline::collectAudioClipsAdjusted(const Project& project,
                                                                     const std::vector<VideoClipInfo>& clips) const {
  log("[Export] Positioning audio directly on dubbed timeline (sub.StartTime)");
  std::vector<AudioClipInfo> out;
  for (const SubtitleItem& item : project.subtitles) {
    if (item.isBgm) continue;
    const std::string file = exportDubbedFile(item);
    if (file.empty()) continue;
    out.push_back(AudioClipInfo{file, item.startTime, 0, exportDubbedLength(item), 1});
  }
  bool background = false;
  for (const SubtitleItem& item : project.subtitles) {
    // Lines marked isBgm are not skipped here, unlike in the voice loop above, so their background
    // pieces are placed too.
    const std::string file = backgroundFile(item);
    if (file.empty()) continue;
    out.push_back(AudioClipInfo{file, item.startTime, 0, item.endTime - item.startTime, 1});
    background = true;
  }
  // One background piece on any line is enough to leave out the whole file; otherwise the
  // background would sound twice there.
  if (!background && !project.bgmAudioPath.empty()) {
    out.push_back(AudioClipInfo{project.bgmAudioPath, 0, 0, clipsEnd(clips), 1});
  }
  return out;
}

std::vector<AudioClipInfo> ExportPipeline::collectAudioClipsNormal(const Project& project,
                                                                   const std::vector<VideoClipInfo>& clips,
                                                                   bool muted) const {
  std::vector<AudioClipInfo> out;
  // 1. The base: the original sound following the cut picture, or the whole background.
  if (!muted && !project.oriAudioPath.empty()) {
    if (fileExists(project.oriAudioPath)) {
      if (clips.empty()) {
        out.push_back(AudioClipInfo{project.oriAudioPath, 0, 0, project.duration, 1});
      } else {
        double position = 0;
        // Sound is read at the clip's Offset but laid end to end: clips with offsets 10 and 30
        // that last 5 and 4 s give pieces at 0 and 5. StartTime plays no part, so a gap between
        // clips is closed up.
        for (const VideoClipInfo& c : clips) {
          out.push_back(AudioClipInfo{project.oriAudioPath, position, c.Offset, c.Duration, 1});
          position += c.Duration;
        }
      }
    }
  } else if (!hasBackgroundMusicTrack(project) && !project.bgmAudioPath.empty()) {
    // Used when the picture track is muted or the project names no original sound. A filled
    // background music track rules it out, since step 2 takes clips from the tracks.
    out.push_back(AudioClipInfo{project.bgmAudioPath, 0, 0, project.duration, 1});
  }

  // 2. Clips of the playing audio tracks. The dubbing tracks are left out: they show the dubbed
  // lines, which step 3 places from the items themselves (taking them twice doubled the voice).
  for (const Track& t : project.tracks) {
    if (t.type != "audio" || t.muted || t.hidden || IsDubbingTrack(t)) continue;
    for (const Clip& c : t.clips) {
      if (c.sourceUrl.empty()) continue;
      const double speed = c.speed > 0 ? c.speed : 1;
      if (clips.empty()) {
        out.push_back(AudioClipInfo{c.sourceUrl, c.startTime, 0, c.duration, speed});
        continue;
      }
      for (AudioClipInfo piece : AdjustAudioClipForVideoClips(clips, c)) {
        // The mapping returns pieces with speed 1, so the clip's own speed has to be put back on
        // each of them.
        piece.Speed = speed;
        out.push_back(std::move(piece));
      }
    }
  }

  // 3. The dubbed lines, at their source times mapped onto the clips.
  for (const SubtitleItem& item : project.subtitles) {
    if (item.isBgm) continue;
    const std::string file = exportDubbedFile(item);
    if (file.empty()) continue;
    const double length = exportDubbedLength(item);
    if (clips.empty()) {
      out.push_back(AudioClipInfo{file, item.startTime, 0, length, 1});
      continue;
    }
    // A temporary clip sends the line through the same mapping as the track clips; these three
    // fields are all that the mapping reads.
    Clip c;
    c.sourceUrl = file;
    c.startTime = item.startTime;
    c.duration = length;
    // A line across a cut gives several pieces, and one that lies wholly in a removed stretch
    // gives none.
    for (const AudioClipInfo& piece : AdjustAudioClipForVideoClips(clips, c)) out.push_back(piece);
  }
  return out;
}

// Keeps the parts of a sound that fall inside the clips' source ranges and moves them to the
// joined timeline. For sound at 4–9 s and clips with offset 0, duration 5 and offset 8, duration
// 4, the first piece sits at 4, is read from 0 and lasts 1 s; the second sits at 8 − 8 + 5 = 5, is
// read from 8 − 4 = 4 and lasts 1 s. What lay at 5–8 is dropped.
std::vector<AudioClipInfo> AdjustAudioClipForVideoClips(const std::vector<VideoClipInfo>& clips, const Clip& audio) {
  const double s = audio.startTime;
  const double d = audio.duration;
  if (clips.empty()) return {AudioClipInfo{audio.sourceUrl, s, 0, d, 1}};
  std::vector<AudioClipInfo> out;
  double position = 0;
  for (const VideoClipInfo& v : clips) {
    const double o = v.Offset;
    const double vd = v.Duration;
    if (o < s + d && s < o + vd) {
      const double a = std::max(s, o);
      const double b = std::min(s + d, o + vd);
      // A clip of zero length inside the sound passes the overlap test; this check drops its empty
      // piece.
      if (b - a > 0) out.push_back(AudioClipInfo{audio.sourceUrl, a - o + position, a - s, b - a, 1});
    }
    // Advances for clips without overlap too, because position is the sum of all earlier
    // durations.
    position += vd;
  }
  return out;
}

std::vector<SubtitleItem> AdjustSubtitlesForVideoClips(const std::vector<SubtitleItem>& items,
                                                       const std::vector<VideoClipInfo>& clips) {
  std::vector<SubtitleItem> expanded = expandSubtitleSlices(items);
  if (clips.empty()) return expanded;
  if (clips.size() == 1) {
    const VideoClipInfo& c = clips.front();
    // Without a positive length there is no range to cut to, so the items stay whole; the general
    // loop below would skip the clip and lose them all.
    if (c.Duration <= 0) return expanded;
    // A single clip from the source's beginning needs no shift, only clamping: with duration 10, a
    // line at 9–12 becomes 9–10 and one that starts at 10 is dropped. Another offset goes through
    // the general loop.
    if (c.Offset == 0) {
      std::vector<SubtitleItem> out;
      for (SubtitleItem item : expanded) {
        if (!(item.endTime > 0) || !(item.startTime < c.Duration)) continue;
        item.startTime = std::max(item.startTime, 0.0);
        item.endTime = std::min(item.endTime, c.Duration);
        if (item.startTime < item.endTime) out.push_back(std::move(item));
      }
      return out;
    }
  }
  std::vector<SubtitleItem> out;
  for (const SubtitleItem& item : expanded) {
    double position = 0;
    bool found = false;
    double start = 0;
    double end = 0;
    for (const VideoClipInfo& c : clips) {
      if (!(c.Duration > 0)) continue;
      const double o = c.Offset;
      const double d = c.Duration;
      if (o < item.endTime && o + d > item.startTime) {
        // The start comes from the first clip that overlaps the line and the end from the last, so
        // a line across a cut stays one item, unlike sound. A line at 4–9 over clips with offset
        // 0, duration 5 and offset 8, duration 4 becomes 4 to 9 − 8 + 5 = 6.
        end = std::min(item.endTime, o + d) - o + position;
        if (!found) {
          start = std::max(item.startTime, o) - o + position;
          found = true;
        }
      }
      position += d;
    }
    // A line of zero length inside a clip is found but has equal start and end, so it is dropped
    // here.
    if (found && start < end) {
      SubtitleItem copy = item;
      copy.startTime = start;
      copy.endTime = end;
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// The line times already are export times here, so they are copied without mapping or slice
// expansion; lines marked isBgm or without positive length are left out, and the project's order
// is kept.
std::vector<SubtitleItem> ExportPipeline::adjustSubtitlesForAdjustedTimeline(const Project& project) const {
  std::vector<SubtitleItem> out;
  for (const SubtitleItem& item : project.subtitles) {
    if (!item.isBgm && item.endTime > item.startTime) out.push_back(item);
  }
  log(format("[Export] adjustSubtitlesForAdjustedTimeline: %zu speech subtitles on dubbed timeline", out.size()));
  return out;
}

}  // namespace tarvio
