#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media/ffmpeg_wrapper.h"
#include "models/project.h"
#include "util/log_func.h"
#include "util/task_group.h"

// The continuous playback preview: after dubbing, a project's picture is one segment video per
// line plus the project video between lines, which stutters when played clip by clip. The service
// renders the whole timeline into two continuous files per content revision (the dubbed picture,
// and the source picture retimed onto the same timeline) under
// <project folder>/playback_preview/<revision>/ and reports progress as playback-preview:status.
namespace tarvio {

class ProjectManager;

struct PlaybackPreviewStatus {
  std::string projectId;
  std::string revision;  // 24 hex digits; empty when none was computed
  std::string status;    // "building", "ready", "failed" or "unavailable"
  int progress = 0;
  std::string dubbedVideoPath;    // omitted when empty
  std::string originalVideoPath;  // omitted when empty
  std::string message;            // omitted when empty
};
nlohmann::ordered_json toJson(const PlaybackPreviewStatus& status);

// What one revision is built from.
struct PlaybackPreviewSpec {
  std::string projectId;
  std::string revision;
  std::filesystem::path cacheDir;
  std::string dubbedPath;
  std::string originalPath;
  std::vector<PreviewVideoClip> dubbed;
  std::vector<PreviewVideoClip> original;
};

// Not empty, readable metadata, not a folder, size above 0.
bool usablePreviewFile(const std::string& path);

// The timeline composition: lines from their segment videos (the fitted one for the dubbed picture,
// the source one stretched onto the line for the original), everything else from the fallback video.
std::vector<PreviewVideoClip> buildPlaybackPreviewClips(const std::vector<SubtitleItem>& subtitles,
                                                        const std::string& fallback, bool original, double duration);
// 24 hex digits over the clip layout, the duration and the size and modification time of every
// source file.
std::string playbackPreviewRevision(const std::vector<PreviewVideoClip>& dubbed,
                                    const std::vector<PreviewVideoClip>& original, double duration);
// What a project's preview is built from; projectDirectory gives its folder.
PlaybackPreviewSpec buildPlaybackPreviewSpec(
    const Project& project, const std::function<std::filesystem::path(const std::string&)>& projectDirectory);

// Applied to projects loaded from disk: a project without any dubbing plays the source video with
// its own sound instead of the separated stems.
void restoreUndubbedSourcePlayback(Project& project);

class PlaybackPreviewService {
 public:
  using EmitFunc = std::function<void(const PlaybackPreviewStatus& status)>;
  // Brings a project's editor timeline in line with its dubbed lines before a preview is planned.
  // The dubbing pipeline owns that rule and hands it in, since it sits above the media engine.
  using TimelineSync = std::function<void(Project& project)>;

  PlaybackPreviewService(FFmpegWrapper ffmpeg, ProjectManager* projects, LogFunc logFn, EmitFunc emitFn,
                         TimelineSync syncTimeline = {});
  // Stops waiting builds and waits for a running one to reach its next check.
  ~PlaybackPreviewService();
  PlaybackPreviewService(const PlaybackPreviewService&) = delete;
  PlaybackPreviewService& operator=(const PlaybackPreviewService&) = delete;

  // Returns at once: the stored or cached answer, or "building" with a build started in the
  // background. Throws only for a project without an id.
  PlaybackPreviewStatus Prepare(const Project& project);

  // Stops waiting builds and waits for a running one to end at its next check; no build starts
  // afterwards.
  void Stop() { builds_.stopAndJoin(); }

  // The last status of a project (empty status when none).
  PlaybackPreviewStatus statusOf(const std::string& projectId) const;

 private:
  void build(const PlaybackPreviewSpec& spec, std::stop_token stop);
  void generate(const PlaybackPreviewSpec& spec, bool original, std::stop_token stop);
  void setStatus(const PlaybackPreviewStatus& status);
  bool isCurrent(const PlaybackPreviewSpec& spec) const;
  bool isCurrentLocked(const PlaybackPreviewSpec& spec) const;
  void updateStatus(const PlaybackPreviewSpec& spec, const std::function<void(PlaybackPreviewStatus&)>& change);
  void fail(const std::exception& error, const PlaybackPreviewSpec& spec);

  FFmpegWrapper ffmpeg_;
  ProjectManager* projects_;
  LogFunc logFn_;
  EmitFunc emitFn_;
  TimelineSync syncTimeline_;
  mutable std::mutex mu_;
  std::map<std::string, PlaybackPreviewStatus> statuses_;
  TaskGroup builds_;
};

// Built with its own FFmpeg wrapper; a missing log or emit function does nothing.
std::shared_ptr<PlaybackPreviewService> NewPlaybackPreviewService(
    ProjectManager* projects, LogFunc logFn, PlaybackPreviewService::EmitFunc emitFn,
    PlaybackPreviewService::TimelineSync syncTimeline = {});

}  // namespace tarvio
