/*
 * Repairs a project record after it has been read: work that was cut off is marked failed, and
 * values the record lacks are filled in. The two recover routines touch only the status and step
 * entries, while MigrateLoadedProject works on lines and track clips. Durations measured for the
 * lines are used at once to lengthen the dubbing clips that refer to them, so measuring has to
 * come before the clip pass. The returned flags tell the caller whether the record now differs
 * from what was read.
 */
#include "projects/project_migration.h"

#include <cmath>
#include <map>

#include "models/service_mode.h"
#include "projects/busy_registry.h"
#include "util/time_util.h"

namespace tarvio {

namespace {

void markInterrupted(AnalysisStepState& step, const std::string& now) {
  step.status = kStatusFailed;
  step.message = kInterruptedDubbingMessage;
  step.error = kInterruptedDubbingMessage;
  step.updatedAt = now;
}

// No probe, a probe that throws and a result that is not finite all come back as 0, which the
// caller's d > 0 test takes as "not measured".
double probeOrZero(const DurationProbe& probe, const std::string& path) {
  if (!probe) return 0;
  try {
    double d = probe(path);
    return std::isfinite(d) ? d : 0;
  } catch (const std::exception&) {
    return 0;  // an unreadable file keeps its missing duration; the next load tries again
  }
}

}  // namespace

bool recoverInterruptedDubbing(Project& p) {
  if (NormalizeProjectMode(p.serviceMode) != kModeLocal) return false;
  std::string now = timeutil::rfc3339();
  bool changed = false;
  if (p.status == kStatusDubbing) {
    p.status = kStatusFailed;
    // operator[] adds the dubbing step when the record has none, so a failed project carries the
    // message even then. The loop below then finds this step already failed.
    markInterrupted(p.analysisSteps[kStepDubbing], now);
    changed = true;
  }
  // Steps are checked apart from the project status, because a step may still say processing when
  // the project itself no longer says dubbing.
  for (const char* name : {kStepDubbing, kStepDubbingAlignment}) {
    auto it = p.analysisSteps.find(name);
    if (it != p.analysisSteps.end() && it->second.status == "processing") {
      markInterrupted(it->second, now);
      changed = true;
    }
  }
  return changed;
}

bool recoverInterruptedSubtitleSteps(Project& p) {
  bool stale = false;
  for (const char* name : {kStepSubtitleOCR, kStepSubtitleRemove}) {
    auto it = p.analysisSteps.find(name);
    if (it == p.analysisSteps.end()) continue;
    const std::string& st = it->second.status;
    stale = stale || st == "pending" || st == "processing" || st == "loading_model";
  }
  // An unfinished status alone proves nothing, since a live job writes the same values; the busy
  // registry tells the two apart. A record without an id cannot be looked up and counts as not
  // busy.
  if (!stale || (!p.id.empty() && projectBusyRegistry().busy(p.id))) return false;
  const std::string now = timeutil::rfc3339();
  for (const char* name : {kStepSubtitleOCR, kStepSubtitleRemove}) {
    auto it = p.analysisSteps.find(name);
    if (it == p.analysisSteps.end()) continue;
    AnalysisStepState& step = it->second;
    if (step.status != "pending" && step.status != "processing" && step.status != "loading_model") continue;
    step.status = kStatusFailed;
    step.message = kInterruptedSubtitleJobMessage;
    step.error = kInterruptedSubtitleJobMessage;
    step.updatedAt = now;
    if (step.completedAt.empty()) step.completedAt = now;
  }
  return true;
}

bool migrateOriginalValues(Project& p) {
  bool changed = false;
  for (auto& s : p.subtitles) {
    if (s.isBgm) continue;
    auto snapshot = [&] {
      s.originalTextOriginal = s.textOriginal;
      s.originalTextTranslated = s.textTranslated;
      s.originalStartTime = s.startTime;
      s.originalEndTime = s.endTime;
      s.originalSpeakerId = s.speakerId;
      changed = true;
    };
    // For a dubbed line an empty translated snapshot means none was taken. A line without audio
    // must have all four values unset, because a start time of 0 is also valid for a first line.
    if (!s.cloneAudioPath.empty()) {
      if (s.originalTextTranslated.empty()) {
        snapshot();
        s.needsRedub = false;
      }
    } else if (s.originalTextOriginal.empty() && s.originalTextTranslated.empty() && s.originalSpeakerId.empty() &&
               s.originalStartTime == 0) {
      snapshot();
    }
  }
  return changed;
}

bool migrateCloneAudioDuration(Project& p, const DurationProbe& probeAudio) {
  bool changed = false;
  for (auto& s : p.subtitles) {
    if (s.cloneAudioPath.empty() || s.cloneAudioDuration > 0 || s.cloneAudioAdjustDuration > 0) continue;
    // The fitted audio is measured in place of the plain one when it exists, and the result goes
    // into the field that belongs to the measured file.
    bool fitted = !s.cloneAudioAdjustPath.empty();
    double d = probeOrZero(probeAudio, fitted ? s.cloneAudioAdjustPath : s.cloneAudioPath);
    if (d > 0) {
      (fitted ? s.cloneAudioAdjustDuration : s.cloneAudioDuration) = d;
      changed = true;
    }
  }

  std::map<std::string, double> lengths;
  for (const auto& s : p.subtitles) {
    double len = 0;
    // The first positive value wins: with 0, 0, 3.2 and 4.0 the length is 3.2. If none is
    // positive, the line's end minus its start is used.
    for (double v : {s.cloneAudioAdjustDuration, s.segAdjustVideoDuration, s.cloneAudioDuration, s.segVideoDuration}) {
      if (v > 0) {
        len = v;
        break;
      }
    }
    if (len <= 0) len = s.endTime - s.startTime;
    if (len > 0) lengths[s.id] = len;
  }

  for (auto& t : p.tracks) {
    for (auto& c : t.clips) {
      if (c.type != "dubbing" || c.sourceId.empty()) continue;
      auto it = lengths.find(c.sourceId);
      if (it != lengths.end() && it->second > c.duration) {
        c.duration = it->second;  // only lengthened, never shortened
        changed = true;
      }
    }
  }
  return changed;
}

bool resetDubbingClipSpeed(Project& p) {
  bool changed = false;
  for (auto& t : p.tracks) {
    for (auto& c : t.clips) {
      if (c.type == "dubbing" && c.speed != 1) {
        c.speed = 1;
        changed = true;
      }
    }
  }
  return changed;
}

bool MigrateLoadedProject(Project& p, const DurationProbe& probeAudio) {
  // Each result gets its own variable because calls chained with || would stop at the first true
  // and skip the later migrations.
  bool a = migrateOriginalValues(p);
  bool b = migrateCloneAudioDuration(p, probeAudio);
  bool c = resetDubbingClipSpeed(p);
  return a || b || c;
}

}  // namespace tarvio
