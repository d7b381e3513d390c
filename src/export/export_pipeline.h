#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export/export_quality.h"
#include "media/ffmpeg_wrapper.h"
#include "media/project_lipsync.h"
#include "models/project.h"
#include "platform/file_writer.h"
#include "util/context.h"
#include "util/log_func.h"

// One export run turns a dubbed project into one finished video: the picture laid out as clips,
// the dubbed voice mixed with the background, subtitles burnt in, the encoder chosen by the
// source-matched plan, one final encode. The export worker and the series batch export make a
// pipeline and run it; callers hold the project's export lock (export_lock.h) around a run.
namespace tarvio {

class ProjectManager;

// (percent, message) of a run; rising values.
using ExportProgressFunc = std::function<void(int percent, const std::string& message)>;

// The audio of a lip-synced export: the background clips under the lip-sync voice over the
// state's duration, written to output. Set by App from the lip-sync subsystem.
using ProjectLipSyncAudioMixer =
    std::function<void(const FFmpegWrapper& ffmpeg, const std::vector<AudioClipInfo>& background,
                       const std::string& output, const ProjectLipSyncState& state)>;
void setProjectLipSyncAudioMixer(ProjectLipSyncAudioMixer mixer);

// Each run works in a folder of its own, held and marked (platform HeldWorkFolder) while the run
// lasts: "temp/export-XXXXXX" in the project folder, "original-export-XXXXXX" for the export with
// the original sound.
inline constexpr const char* kExportWorkPrefix = "export-";
inline constexpr const char* kOriginalAudioWorkPrefix = "original-export-";
// Removes the working folders in a project folder whose runs are gone (killed, or of a process that
// ended); those of runs still going, in this process or another, stay, and so does every folder
// without the working folder's mark (a user's "temp/export-backup" in a project opened from their
// own folder).
void removeStaleExportWorkFolders(const std::filesystem::path& projectFolder);

// The finished video of a run takes its name in `into`: over whatever is there, or, where the name
// was granted only while free (options.outputMustBeNew), only while it still is, refused with the
// grant's own text (kExistingTargetText) when anything came there meanwhile, a link included.
void writeExportOutput(const WriteFolder& into, const std::string& name, const ExportOptions& options,
                       const std::function<void(const std::string& path)>& produce);

class ExportPipeline {
 public:
  FFmpegWrapper ffmpeg;
  ProjectManager* projectManager = nullptr;
  LogFunc logFn;
  // Ends the run early (the application is closing): running FFmpeg children are killed and the
  // run fails with the context's error.
  Context ctx;
  // Replacements of the encoding plan's steps (tests).
  ExportQualityHooks qualityHooks;
  // The folder the output goes into, held open by the caller for a whole batch (the series export):
  // the output is the file of options.outputPath's name there. Unset, the output's own folder is
  // opened for the run's writes (the video and the subtitle file beside it).
  std::shared_ptr<const WriteFolder> outputFolder;

  // The whole export; returns the output path. The project is never changed or saved.
  std::string RunExport(const Project& project, const std::string& projectId, const ExportProgressFunc& progress,
                        const ExportOptions& options) const;
  // The export that keeps the source's own sound, with captions at source times.
  std::string runOriginalAudioExport(const Project& project, const std::string& projectId,
                                     const ExportProgressFunc& progress, const ExportOptions& options) const;

  // Retimes a reviewed item's segment video (and its background piece) to target seconds, into
  // new files of the working folder.
  void alignReviewExportMedia(SubtitleItem& item, const std::string& workDir, double targetDuration) const;
  // The mixed audio of a lip-synced export (the mixer App installed, else the plain mix below).
  void mixProjectLipSyncAudio(const std::string& projectFolder, const std::vector<AudioClipInfo>& background,
                              const std::string& output, const ProjectLipSyncState& state) const;
  // Empties a folder (it stays); failures are logged and the next entry follows.
  void cleanupTempFiles(const std::string& folder) const;

  // ---- clips and timeline ----
  std::vector<VideoClipInfo> collectVideoClips(const Project& project) const;
  // Redirects clips of an unreadable original video to the proxy; throws when neither reads.
  std::vector<VideoClipInfo> resolveVideoClipSources(const Project& project,
                                                     const std::vector<VideoClipInfo>& clips) const;
  bool hasAdjustedVideoSegments(const Project& project) const;
  std::vector<VideoClipInfo> buildAdjustedVideoClips(const Project& project) const;
  std::vector<VideoClipInfo> ReplaceWithAdjustedVideoSegments(const std::vector<VideoClipInfo>& clips,
                                                              const Project& project) const;
  std::vector<AudioClipInfo> collectAudioClips(const Project& project, const std::vector<VideoClipInfo>& clips) const;
  std::vector<AudioClipInfo> collectAudioClipsAdjusted(const Project& project,
                                                       const std::vector<VideoClipInfo>& clips) const;
  std::vector<AudioClipInfo> collectAudioClipsNormal(const Project& project, const std::vector<VideoClipInfo>& clips,
                                                     bool muted) const;
  std::vector<SubtitleItem> adjustSubtitlesForAdjustedTimeline(const Project& project) const;

  void log(const std::string& message) const {
    if (logFn) logFn(message);
  }
};

ExportPipeline NewExportPipeline(ProjectManager* projectManager, LogFunc log);

// ---- plain functions of the clips and timeline ----

// Same file after lexical cleaning ("a//b/./c" is "a/b/c"), compared exactly: file names that
// differ only in letter case are different files here. Two empty paths are the same.
bool sameVideoPath(const std::string& a, const std::string& b);

// An audio clip of the source timeline (sourceUrl, startTime, duration) cut into the pieces that
// the video clips keep, at their places on the export timeline.
std::vector<AudioClipInfo> AdjustAudioClipForVideoClips(const std::vector<VideoClipInfo>& clips, const Clip& audio);

// Subtitle items (expanded by their slices) moved onto the export timeline of the clips.
std::vector<SubtitleItem> AdjustSubtitlesForVideoClips(const std::vector<SubtitleItem>& items,
                                                       const std::vector<VideoClipInfo>& clips);

// The dubbed file of an item: its fitted dubbing, else its plain dubbing. Never the original
// voice: an export does not stand the original in for missing dubbing.
std::string exportDubbedFile(const SubtitleItem& item);
// The first positive of the fitted, adjusted-video, plain dubbing and segment-video lengths, else
// the slot.
double exportDubbedLength(const SubtitleItem& item);

// The automatic output name: "<language>_<name without extension>_<local time>.<format>", with
// "_原声字幕" before the time for the original-audio export. The nine characters a file name may
// not hold on the product's platform become "_".
std::string exportOutputName(const Project& project, const std::string& format, bool originalAudio,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tarvio
