#pragma once
#include <functional>
#include <stop_token>
#include <string>

#include "media/ffmpeg_wrapper.h"
#include "util/log_func.h"

// Media preparation of an imported video: the import never copies the video; a background task
// reads its duration, writes the playback proxy (proxy.mp4) and the source's sound
// (original_audio.wav) into the project folder, storing each result in the project as soon as it
// exists, and finally moves the project to media_ready.
namespace tarvio {

class EventSink;
class ProjectManager;

// (message, percent 0..100).
using MediaProgressFunc = std::function<void(const std::string& message, double percent)>;

inline constexpr const char* kProxyVideoFile = "proxy.mp4";
inline constexpr const char* kOriginalAudioFile = "original_audio.wav";
inline constexpr const char* kThumbnailFile = "thumbnail.jpg";

class MediaPreparationService {
 public:
  MediaPreparationService(FFmpegWrapper ffmpeg, ProjectManager* projectManager, LogFunc logFn);

  // The preparation itself; progress may be empty. Throws the failing step's error. Fields reach
  // the stored project through store operations that change only them, so whatever another job
  // stores meanwhile (an analysis status, say) is never overwritten. A step that fails removes the
  // output it was writing. A video without sound gets a silent WAV of its duration. A stop request
  // kills the running FFmpeg at once (the step then fails with ErrCanceled).
  void PrepareMediaWithProgress(const std::string& projectId, const std::string& videoPath,
                                const MediaProgressFunc& progress, std::stop_token stop = {}) const;

  const FFmpegWrapper& ffmpeg() const { return ffmpeg_; }

 private:
  FFmpegWrapper ffmpeg_;
  ProjectManager* projectManager_;
  LogFunc logFn_;
};

// A project in this status still waits for its media: a fresh import ("uploaded"), or one whose
// preparation was cut off (the stored legacy "processing" reads like "uploaded").
inline bool mediaPreparationPending(const std::string& status) {
  return status == "uploaded" || status == "processing";
}

// The form of a project's video path handed to FFmpeg: always a plain local file (an absolute path
// is never read as a protocol address such as "http:" or "concat:"). Empty stays empty.
std::string localMediaInput(const std::string& path);

// The picture of a project's card: the first frame of its video, 320 pixels wide, kept as
// thumbnail.jpg in the project folder. Made on the first request (from the proxy when it exists,
// else from the source video) and reused afterwards. Returns its path, or "" when the project has
// no video file to take it from; throws when the project cannot be read or FFmpeg fails.
std::string EnsureProjectThumbnail(ProjectManager& store, const std::string& projectId, const FFmpegWrapper& ffmpeg);

// Built per import, with its own FFmpeg wrapper; a missing log function does nothing.
MediaPreparationService NewMediaPreparationService(ProjectManager* projectManager, LogFunc logFn);

// How one preparation is reported: the progress and status events, and the common processing
// failure report (status failed and project:status).
struct MediaPreparationReport {
  EventSink* events = nullptr;
  std::function<void(const std::string& projectId, const std::string& error)> handleProcessingError;
};

// Runs one preparation and reports it: project:mediaPreparationProgress while it runs, then the
// completed event and project:status, or the failed event and the processing failure. A stop
// request (the application is closing) ends the preparation at once without any report, as if the
// process had ended there: the project keeps its status, so the next start prepares it again.
void runProjectMediaPreparation(const MediaPreparationService& service, ProjectManager& store,
                                const std::string& projectId, const std::string& videoPath,
                                const MediaPreparationReport& report, std::stop_token stop = {});

}  // namespace tarvio
