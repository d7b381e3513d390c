/*
 * Plans and renders continuous preview videos of a project's timeline. Prepare turns a project
 * into a spec holding two clip lists, dubbed and original, and a revision hashed from those lists
 * and their source files. The revision names the cache folder, so finished files are found again
 * for as long as the inputs stay the same. When a file is missing, a background build renders the
 * dubbed half, then the original half. The status map guarded by mu_ links the two sides: a build
 * may change its project's status only while the stored entry is "building" with the build's own
 * revision.
 */
#include "media/playback_preview.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <set>

#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "media/project_lipsync.h"
#include "models/timeline_names.h"
#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "util/hex.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWaitMessage = "正在生成配音或精准对口型，请稍候";
// In seconds. Gaps shorter than this get no fallback clip, so rounding noise between neighbouring
// lines neither adds tiny clips nor demands a fallback video.
constexpr double kMinClip = 0.001;

std::string format3(const char* fmt, double a, double b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// One build at a time in the whole process: each build normalises every clip with its own FFmpeg
// run, and two at once would only slow both down.
class BuildGate {
 public:
  // False when stop was requested while waiting.
  bool acquire(std::stop_token stop) {
    // The stop-aware wait needs condition_variable_any. It returns the predicate's value, so a
    // free gate is taken even when stop is already requested; a true result does not mean that no
    // stop is pending.
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void release() {
    {
      // Cleared under the mutex so that a waiter cannot test busy_ and then miss the notification.
      // Of the waiters woken, one takes the gate and the rest see busy_ set again and go on
      // waiting.
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
};

// A function-local static, created on first use, so every service instance in the process shares
// the same gate.
BuildGate& previewBuildGate() {
  static BuildGate gate;
  return gate;
}

// Both conditions must hold: a cancellation error raised without a stop request is reported as an
// ordinary failure.
bool canceledBy(const std::exception& e, const std::stop_token& stop) {
  return stop.stop_requested() && isError(e, ErrCanceled);
}

}  // namespace

nlohmann::ordered_json toJson(const PlaybackPreviewStatus& s) {
  nlohmann::ordered_json j{
      {"projectId", s.projectId}, {"revision", s.revision}, {"status", s.status}, {"progress", s.progress}};
  if (!s.dubbedVideoPath.empty()) j["dubbedVideoPath"] = s.dubbedVideoPath;
  if (!s.originalVideoPath.empty()) j["originalVideoPath"] = s.originalVideoPath;
  if (!s.message.empty()) j["message"] = s.message;
  return j;
}

// Follows symbolic links and answers only for the moment of the call. An empty file counts as
// missing, so it is rendered again or passed over for the next candidate.
bool usablePreviewFile(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && st.st_size > 0;
}

// Sweeps a cursor from 0 to duration over the lines in start order. Each step appends a piece
// beginning at the cursor, so the output has no overlaps, and its only holes are gaps below
// kMinClip. The clip values are source file, start within it, length taken from it and length on
// the timeline.
std::vector<PreviewVideoClip> buildPlaybackPreviewClips(const std::vector<SubtitleItem>& subtitles,
                                                        const std::string& fallback, bool original, double duration) {
  std::vector<SubtitleItem> sorted = subtitles;
  // Stable, so lines that start together keep their list order and the first of them wins the
  // shared stretch.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SubtitleItem& a, const SubtitleItem& b) { return a.startTime < b.startTime; });

  std::vector<PreviewVideoClip> clips;
  // A stretch without a line of its own comes from the project video.
  auto fill = [&](double from, double to) {
    const double length = to - from;
    if (length < kMinClip) return;
    if (fallback.empty()) {
      throw Error(
          format3("continuous preview has an uncovered range %.3f-%.3f and no project video fallback", from, to));
    }
    clips.push_back(PreviewVideoClip{fallback, from, length, length});
  };

  double cursor = 0;
  for (const SubtitleItem& s : sorted) {
    // Skips lines that are empty or reversed, already covered by earlier lines, or starting at or
    // after the end of the timeline.
    if (s.startTime >= s.endTime || cursor >= s.endTime || s.startTime >= duration) continue;
    if (cursor < s.startTime) {
      fill(cursor, s.startTime);
      cursor = s.startTime;
    }
    // On overlap the earlier line keeps its full slot. With lines at 0-5 and 4-8, the second
    // supplies only 5-8 and its clip begins 1 second in, so its picture stays in time.
    const double from = std::max(s.startTime, cursor);
    const double to = std::min(s.endTime, duration);
    // Reached when the cursor already stands at duration and a line runs on past it.
    if (to <= from) continue;

    std::string source;
    // The dubbed picture prefers the fitted segment and falls back to the source segment. The
    // original picture uses the source segment only, so both lists share the same timeline but may
    // differ in files.
    if (!original) {
      if (usablePreviewFile(s.segAdjustVideoPath)) {
        source = s.segAdjustVideoPath;
      } else if (usablePreviewFile(s.segVideoPath)) {
        source = s.segVideoPath;
      }
    } else if (usablePreviewFile(s.segVideoPath)) {
      source = s.segVideoPath;
    }
    if (!source.empty()) {
      // The source segment video is stretched or squeezed onto the line's slot; the fitted one
      // already has the slot's length.
      const double rate = original && s.segVideoDuration > 0 ? s.segVideoDuration / (s.endTime - s.startTime) : 1;
      // For an original line at 10-14 with a 6 second segment, rate is 1.5. If an earlier line
      // covers it up to 11, the clip starts at 1.5 and squeezes 4.5 source seconds into the 3
      // second slot.
      clips.push_back(PreviewVideoClip{source, (from - s.startTime) * rate, rate * (to - from), to - from});
    } else {
      fill(from, to);
    }
    cursor = to;
  }
  // The tail after the last line. With no lines at all, this makes the whole timeline one fallback
  // clip.
  if (cursor < duration) fill(cursor, duration);
  if (clips.empty()) throw Error("continuous preview has no usable video clips");
  return clips;
}

std::string playbackPreviewRevision(const std::vector<PreviewVideoClip>& dubbed,
                                    const std::vector<PreviewVideoClip>& original, double duration) {
  // The set drops duplicates and sorts, so each source is examined once and in an order that does
  // not depend on the clips.
  std::set<std::string> paths;
  for (const auto* list : {&dubbed, &original}) {
    for (const auto& c : *list) paths.insert(fs::path(c.SourcePath).lexically_normal().string());
  }
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const std::string& p : paths) {
    struct stat st {};
    // A source that has vanished since the clips were planned stops the plan, since its size and
    // time are part of the revision.
    if (::stat(p.c_str(), &st) != 0) {
      throw Error("preview source is unavailable: " + p + ": stat " + p + ": " + systemErrorText(errno));
    }
    // Widened to 64 bits before multiplying. A time of 2 s and 5 ns becomes 2000000005, so a
    // rewrite within the same second can still change the revision.
    const int64_t nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    sources.push_back(
        nlohmann::ordered_json{{"path", p}, {"size", static_cast<int64_t>(st.st_size)}, {"modifiedUnixNano", nanos}});
  }
  nlohmann::ordered_json clipsDubbed = nlohmann::ordered_json::array();
  nlohmann::ordered_json clipsOriginal = nlohmann::ordered_json::array();
  for (const auto& c : dubbed) clipsDubbed.push_back(c);
  for (const auto& c : original) clipsOriginal.push_back(c);
  // The keys keep their insertion order, which makes the bytes repeatable. Renaming, adding or
  // reordering a key changes every revision, and existing cache folders are then no longer found.
  nlohmann::ordered_json data{{"duration", duration},
                              {"dubbed", std::move(clipsDubbed)},
                              {"original", std::move(clipsOriginal)},
                              {"sources", std::move(sources)}};
  const std::string bytes = jsonio::encode(data);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The first 12 digest bytes give 24 hex digits.
  return hexEncode(digest, 12);
}

PlaybackPreviewSpec buildPlaybackPreviewSpec(const Project& project,
                                             const std::function<fs::path(const std::string&)>& projectDirectory) {
  if (project.id.empty()) throw Error("project ID is required");

  // Extended to the furthest end of any line or track clip: a stored duration of 60 with a clip
  // ending at 63.5 gives 63.5.
  double duration = project.duration;
  for (const auto& s : project.subtitles) duration = std::max(duration, s.endTime);
  for (const auto& t : project.tracks) {
    for (const auto& c : t.clips) duration = std::max(duration, c.startTime + c.duration);
  }
  // Written as a negation so that NaN is refused along with zero and negative values.
  if (!(duration > 0)) throw Error("project duration is invalid");

  std::string fallback;
  // The first usable file wins, in this order. If none is usable the fallback stays empty, which
  // is accepted as long as the segments leave no gap of kMinClip or more.
  for (const std::string* p : {&project.subtitleRemovedVideoPath, &project.proxyVideoPath, &project.videoPath}) {
    if (usablePreviewFile(*p)) {
      fallback = *p;
      break;
    }
  }

  const bool anyAdjusted = std::any_of(project.subtitles.begin(), project.subtitles.end(), [](const SubtitleItem& s) {
    return s.endTime > s.startTime && usablePreviewFile(s.segAdjustVideoPath);
  });
  if (!anyAdjusted) throw Error("project has no adjusted video segments");

  const std::vector<SubtitleItem> subtitles(project.subtitles.begin(), project.subtitles.end());
  PlaybackPreviewSpec spec;
  spec.projectId = project.id;
  spec.dubbed = buildPlaybackPreviewClips(subtitles, fallback, false, duration);
  spec.original = buildPlaybackPreviewClips(subtitles, fallback, true, duration);
  spec.revision = playbackPreviewRevision(spec.dubbed, spec.original, duration);

  const fs::path folder = fs::absolute(projectDirectory(project.id));

  // A valid whole-project lip sync stands in for the dubbed picture as it is.
  ProjectLipSyncState lipSync = CurrentProjectLipSync(project, folder);
  // The dubbed list becomes one clip and the revision is computed again, so that a changed lip
  // sync result leads to a new cache folder. Since dubbedPath is the result file itself, only the
  // original half needs rendering while that file is usable.
  if (lipSync.enabled) {
    spec.dubbed = {PreviewVideoClip{lipSync.resultPath, 0, lipSync.duration, lipSync.duration}};
    spec.revision = playbackPreviewRevision(spec.dubbed, spec.original, lipSync.duration);
    spec.dubbedPath = lipSync.resultPath;
  }

  spec.cacheDir = folder / "playback_preview" / spec.revision;
  if (spec.dubbedPath.empty()) spec.dubbedPath = (spec.cacheDir / "dubbed.mp4").string();
  spec.originalPath = (spec.cacheDir / "original.mp4").string();
  return spec;
}

// Any cloned audio on a line, or a dubbing track clip with a source and a positive duration,
// counts as dubbing and leaves the project untouched.
void restoreUndubbedSourcePlayback(Project& project) {
  for (const auto& s : project.subtitles) {
    if (!s.cloneAudioPath.empty() || !s.cloneAudioAdjustPath.empty()) return;
  }
  for (const auto& t : project.tracks) {
    if (!IsDubbingTrack(t)) continue;
    for (const auto& c : t.clips) {
      if (!c.sourceUrl.empty() && c.duration > 0) return;
    }
  }
  bool unmuted = false;
  for (auto& t : project.tracks) {
    if (t.id == kTrackVideo && t.type == "video" && t.muted) {
      t.muted = false;
      unmuted = true;
    }
  }
  // The stems are muted only when the video track was just unmuted, as both together would play
  // the same sound twice. A project whose video track already sounds keeps its stem settings.
  if (!unmuted) return;
  for (auto& t : project.tracks) {
    if (t.name == kBGMTrackName || t.name == kVocalTrackName) t.muted = true;
  }
}

// ---- service -------------------------------------------------------------------------------------

PlaybackPreviewService::PlaybackPreviewService(FFmpegWrapper ffmpeg, ProjectManager* projects, LogFunc logFn,
                                               EmitFunc emitFn, TimelineSync syncTimeline)
    : ffmpeg_(std::move(ffmpeg)),
      projects_(projects),
      logFn_(logFn ? std::move(logFn) : noLog()),
      emitFn_(emitFn ? std::move(emitFn) : [](const PlaybackPreviewStatus&) {}),
      syncTimeline_(std::move(syncTimeline)) {}

// Joined before the members go away, because the build tasks use this object through a captured
// pointer.
PlaybackPreviewService::~PlaybackPreviewService() { builds_.stopAndJoin(); }

std::shared_ptr<PlaybackPreviewService> NewPlaybackPreviewService(ProjectManager* projects, LogFunc logFn,
                                                                  PlaybackPreviewService::EmitFunc emitFn,
                                                                  PlaybackPreviewService::TimelineSync syncTimeline) {
  return std::make_shared<PlaybackPreviewService>(NewFFmpegWrapper(), projects, std::move(logFn), std::move(emitFn),
                                                  std::move(syncTimeline));
}

PlaybackPreviewStatus PlaybackPreviewService::statusOf(const std::string& projectId) const {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(projectId);
  return it == statuses_.end() ? PlaybackPreviewStatus{} : it->second;
}

// Replaces the entry unconditionally and emits nothing. Storing another revision or a state other
// than "building" is what makes a running build out of date.
void PlaybackPreviewService::setStatus(const PlaybackPreviewStatus& status) {
  std::lock_guard lock(mu_);
  statuses_[status.projectId] = status;
}

// The caller must hold mu_, which is not recursive; isCurrent is the variant that locks for
// itself.
bool PlaybackPreviewService::isCurrentLocked(const PlaybackPreviewSpec& spec) const {
  auto it = statuses_.find(spec.projectId);
  return it != statuses_.end() && it->second.revision == spec.revision && it->second.status == "building";
}

bool PlaybackPreviewService::isCurrent(const PlaybackPreviewSpec& spec) const {
  std::lock_guard lock(mu_);
  return isCurrentLocked(spec);
}

// The check and the change happen under one lock, so an outdated build cannot overwrite newer
// state. The change callback must not call anything that locks mu_. The emit runs on a copy after
// unlocking, so a receiver may call statusOf.
void PlaybackPreviewService::updateStatus(const PlaybackPreviewSpec& spec,
                                          const std::function<void(PlaybackPreviewStatus&)>& change) {
  PlaybackPreviewStatus result;
  {
    std::lock_guard lock(mu_);
    if (!isCurrentLocked(spec)) return;
    PlaybackPreviewStatus& stored = statuses_[spec.projectId];
    change(stored);
    result = stored;
  }
  emitFn_(result);
}

void PlaybackPreviewService::fail(const std::exception& error, const PlaybackPreviewSpec& spec) {
  logFn_("[PlaybackPreview] Project " + spec.projectId + " revision " + spec.revision + " failed: " + error.what());
  const std::string message = error.what();
  updateStatus(spec, [&](PlaybackPreviewStatus& s) {
    s.status = "failed";
    s.message = message;
  });
}

// Answers in order: wait while dubbing or lip sync runs, "unavailable" when planning fails,
// "ready" when both files exist, the stored status when the same revision is already building, and
// otherwise a new build.
PlaybackPreviewStatus PlaybackPreviewService::Prepare(const Project& project) {
  if (project.id.empty()) throw Error("project ID is required");

  auto lip = project.analysisSteps.find(kStepLipSync);
  const bool lipSyncRunning = project.status != kStatusFailed && lip != project.analysisSteps.end() &&
                              (lip->second.status == "pending" || lip->second.status == "processing");
  if (project.status == kStatusDubbing || lipSyncRunning) {
    // Stored so that a build of this project still queued or running stops at its next check.
    PlaybackPreviewStatus wait{.projectId = project.id, .status = "building", .message = kWaitMessage};
    // Its revision is empty and so matches no planned build, whose revision has 24 digits.
    setStatus(wait);
    return wait;
  }

  // The timeline sync edits the project, so it works on a copy and the caller's project stays as
  // it was.
  Project copy = project;
  if (syncTimeline_) syncTimeline_(copy);

  PlaybackPreviewSpec spec;
  try {
    spec = buildPlaybackPreviewSpec(copy, [this](const std::string& id) {
      if (!projects_) throw Error("project store not available");
      return projects_->EnsureProjectDirectory(id);
    });
  } catch (const std::exception& e) {
    // Planning errors, such as no adjusted segments or an uncovered range, become a stored status
    // carrying the reason instead of an exception.
    PlaybackPreviewStatus unavailable{.projectId = project.id, .status = "unavailable", .message = e.what()};
    setStatus(unavailable);
    return unavailable;
  }

  PlaybackPreviewStatus status{.projectId = project.id, .revision = spec.revision, .status = "building", .progress = 0};
  const bool dubbedReady = usablePreviewFile(spec.dubbedPath);
  const bool originalReady = usablePreviewFile(spec.originalPath);
  if (dubbedReady) {
    status.dubbedVideoPath = spec.dubbedPath;
    status.progress = 50;
  }
  if (originalReady) status.originalVideoPath = spec.originalPath;
  if (dubbedReady && originalReady) {
    status.status = "ready";
    status.progress = 100;
    setStatus(status);
    return status;
  }

  {
    // Looking up and storing under one lock lets two simultaneous calls for the same revision
    // start only one build. A "failed" entry does not match, so calling again after a failure
    // retries.
    std::lock_guard lock(mu_);
    auto it = statuses_.find(project.id);
    if (it != statuses_.end() && it->second.revision == spec.revision && it->second.status == "building") {
      return it->second;  // its build is queued or running
    }
    statuses_[project.id] = status;
  }
  // Emitted before the spawn so that listeners get this status ahead of any progress from the
  // build.
  emitFn_(status);
  // The spec is captured by value because the build outlives this call.
  builds_.spawn([this, spec](std::stop_token stop) { build(spec, stop); });
  return status;
}

void PlaybackPreviewService::generate(const PlaybackPreviewSpec& spec, bool original, std::stop_token stop) {
  const fs::path target(original ? spec.originalPath : spec.dubbedPath);
  const int base = original ? 50 : 0;
  try {
    // Made as the writer's temporary and renamed over the preview once whole.
    const FFmpegWrapper maker = ffmpeg_.withOutputFormatFor(target.filename().string());
    WriteFolder(target.parent_path()).replaceWith(target.filename().string(), [&](const std::string& made) {
      maker.GenerateContinuousVideoPreview(original ? spec.original : spec.dubbed, spec.cacheDir.string(), made,
                                           [&](int done, int total) {
                                             // Shutting down: end between two clips.
                                             if (stop.stop_requested()) throw Error(ErrCanceled);
                                             if (total <= 0) return;
                                             // The dubbed half reports 0-45 and the original half
                                             // 50-95; build sets 50 and 100 itself. With 3 of 4
                                             // clips done this gives 33 or 83, by integer
                                             // division.
                                             const int progress = base + done * 45 / total;
                                             updateStatus(spec, [progress](PlaybackPreviewStatus& s) {
                                               // Progress only moves forward, whatever value the
                                               // status already holds.
                                               if (progress > s.progress) s.progress = progress;
                                             });
                                           });
    });
  } catch (const std::exception& e) {
    // Passed on unwrapped so that build can tell a shutdown from a failure.
    if (canceledBy(e, stop)) throw;
    throw wrap(original ? "failed to generate original playback preview" : "failed to generate dubbed playback preview",
               e);
  }
}

void PlaybackPreviewService::build(const PlaybackPreviewSpec& spec, std::stop_token stop) {
  BuildGate& gate = previewBuildGate();
  if (!gate.acquire(stop)) return;
  // Frees the gate on every return path below; a missed release would block all later builds in
  // the process.
  struct Release {
    BuildGate& gate;
    ~Release() { gate.release(); }
  } release{gate};

  // The project may have changed while this build waited for the gate. An outdated build ends here
  // before it creates a folder or renders anything.
  if (!isCurrent(spec)) return;

  std::error_code ec;
  makeFolders(spec.cacheDir, ec);
  if (ec) {
    fail(Error("failed to create playback preview cache: mkdir " + spec.cacheDir.string() + ": " +
               systemErrorText(ec.value())),
         spec);
    return;
  }

  try {
    // Skipped when the file exists already, from an earlier build that got this far or as the lip
    // sync result.
    if (!usablePreviewFile(spec.dubbedPath)) generate(spec, false, stop);
  } catch (const std::exception& e) {
    // A shutdown leaves the status as it was and reports nothing.
    if (!canceledBy(e, stop)) fail(e, spec);
    return;
  }
  // The status stays "building", but the dubbed path is published now so that it can be used while
  // the original is rendered.
  updateStatus(spec, [&](PlaybackPreviewStatus& s) {
    s.dubbedVideoPath = spec.dubbedPath;
    s.progress = 50;
  });

  // Rendering is not interrupted when the project moves on, so this check between the halves saves
  // an outdated build its second render.
  if (!isCurrent(spec)) return;

  try {
    if (!usablePreviewFile(spec.originalPath)) generate(spec, true, stop);
  } catch (const std::exception& e) {
    if (!canceledBy(e, stop)) fail(e, spec);
    return;
  }
  // Leaving "building" closes this revision: later updateStatus calls for this spec are ignored
  // unless a new build is stored.
  updateStatus(spec, [&](PlaybackPreviewStatus& s) {
    s.status = "ready";
    s.progress = 100;
    s.dubbedVideoPath = spec.dubbedPath;
    s.originalVideoPath = spec.originalPath;
    s.message.clear();
  });
  logFn_("[PlaybackPreview] Continuous preview ready for project " + spec.projectId + " revision " + spec.revision);
}

}  // namespace tarvio
