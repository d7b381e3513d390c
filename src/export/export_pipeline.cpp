// The export run: material, sound, picture, subtitles, plan and the one final encode.
#include "export/export_pipeline.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/language_names.h"
#include "dubbing/duration_review.h"
#include "export/export_audio_check.h"
#include "export/export_concat_input.h"
#include "export/export_text.h"
#include "media/export_picture.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "projects/project_manager.h"
#include "subtitles/ass_writer.h"
#include "subtitles/srt_writer.h"
#include "subtitles/subtitle_placement.h"
#include "util/errors.h"
#include "util/uuid.h"

namespace tarvio {

namespace fs = std::filesystem;
using export_detail::format;
using export_detail::hasMutedVideoTrack;
using export_detail::nonEmptyFile;
using export_detail::secondsSince;
using export_detail::subtitleRemovalRunning;

namespace {

// Guards mixerSlot. Both are function statics, built at first use, so a mixer can be set during
// start-up without depending on the order in which globals are built.
std::mutex& mixerMu() {
  static std::mutex mu;
  return mu;
}
ProjectLipSyncAudioMixer& mixerSlot() {
  static ProjectLipSyncAudioMixer mixer;
  return mixer;
}

constexpr const char* kUnsafeNameChars = "<>:\"/\\|?*";

// The name without its extension: the text from the last "." after the last "/" or "\" goes.
std::string stem(const std::string& name) {
  const auto slash = name.find_last_of("/\\");
  const auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder name: "v1.2/clip" stays whole, while
  // "clip.v2.mp4" becomes "clip.v2".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

std::string safeName(std::string name) {
  // Goes byte by byte, which is fine for UTF-8: the listed characters are ASCII and don't occur
  // inside a multi-byte character.
  for (char& c : name) {
    if (std::string_view(kUnsafeNameChars).find(c) != std::string_view::npos) c = '_';
  }
  return name;
}

// Runs on every way out of a run once its working folder exists.
class WorkFolderGuard {
 public:
  // Keeps a reference to the pipeline, so the guard must not outlive it.
  WorkFolderGuard(const ExportPipeline& pipeline, std::string folder) : p_(pipeline), folder_(std::move(folder)) {}
  ~WorkFolderGuard() {
    // Empties the folder first, with a log line for each entry that stays; removeTree then takes
    // the folder itself. Errors are logged and not thrown, since this may run while another
    // exception is on its way.
    p_.cleanupTempFiles(folder_);
    std::error_code ec;
    removeTree(folder_, ec);
    if (ec) p_.log("[Export] Failed to remove temp dir " + folder_ + ": " + ec.message());
  }
  WorkFolderGuard(const WorkFolderGuard&) = delete;
  WorkFolderGuard& operator=(const WorkFolderGuard&) = delete;

 private:
  const ExportPipeline& p_;
  std::string folder_;
};

// The r_frame_rate of a file's first video stream ("30000/1001"), or empty.
std::string probeFrameRate(const FFmpegWrapper& ffmpeg, const std::string& path, const Context& ctx) {
  CombinedRun run = ffmpeg.runStdout(ffmpeg.resolveFFprobePath(),
                                     {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=r_frame_rate",
                                      "-of", "default=noprint_wrappers=1:nokey=1", path},
                                     ctx.withTimeout(FFmpegWrapper::kFFprobeTimeout));
  // A failed probe gives an empty text instead of an exception, so the caller can try its next
  // candidate.
  if (!run.ok()) return "";
  std::string text = run.output;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  // Text whose rate isn't above 0 is treated like no answer.
  return exportFrameRateValue(text) > 0 ? text : "";
}

}  // namespace

// Setting an empty function brings back the built-in mix in mixProjectLipSyncAudio. A mix already
// under way goes on with the copy it took.
void setProjectLipSyncAudioMixer(ProjectLipSyncAudioMixer mixer) {
  std::lock_guard lock(mixerMu());
  mixerSlot() = std::move(mixer);
}

// A null projectManager is accepted here; both kinds of run refuse it before they touch the
// project folder.
ExportPipeline NewExportPipeline(ProjectManager* projectManager, LogFunc log) {
  ExportPipeline p{NewFFmpegWrapper()};
  p.projectManager = projectManager;
  p.logFn = log ? std::move(log) : noLog();
  return p;
}

std::string exportOutputName(const Project& project, const std::string& format, bool originalAudio,
                             std::chrono::system_clock::time_point now) {
  const std::string lang = LangDisplayName(project.tgtLang.empty() ? project.srcLang : project.tgtLang);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  // The extension is cut before the unsafe characters are replaced, because stem needs the
  // slashes: "a/b.mp4" becomes "a/b" and then "a_b". The stamp is local time.
  return lang + "_" + safeName(stem(project.name)) + (originalAudio ? "_原声字幕_" : "_") + stamp + "." + format;
}

void removeStaleExportWorkFolders(const fs::path& projectFolder) {
  // Two places, because original-audio runs make their work folder directly in the project folder
  // and the other runs make theirs in temp.
  removeUnheldWorkFolders(projectFolder, kOriginalAudioWorkPrefix);
  removeUnheldWorkFolders(projectFolder / "temp", kExportWorkPrefix);
}

// Removes what is in the folder but not the folder itself. Failures are logged and the loop goes
// on to the next entry, so one stuck file doesn't keep the others.
void ExportPipeline::cleanupTempFiles(const std::string& folder) const {
  if (folder.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    log("[Export] Skip cleanup, cannot read temp dir " + folder + ": " + ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code kind;
    // is_directory follows links, so a link to a folder needs the second test to be logged as a
    // file.
    if (it->is_directory(kind) && !it->is_symlink(kind)) {
      std::error_code rm;
      removeTree(entry, rm);
      if (rm) log("[Export] Failed to remove temp subdir " + entry.string() + ": " + rm.message());
    } else {
      std::error_code rm;
      removeTree(entry, rm);
      if (rm) log("[Export] Failed to remove temp file " + entry.string() + ": " + rm.message());
    }
  }
}

// Gives one item a picture, and background sound if it has any, of exactly the target length. The
// new files lie in the run's work folder and vanish with it, so the paths set here are good for
// this run only.
void ExportPipeline::alignReviewExportMedia(SubtitleItem& item, const std::string& workDir,
                                            double targetDuration) const {
  // The unadjusted slice is preferred, so a retimed file isn't retimed once more when the first
  // one is there.
  const std::string source = item.segVideoPath.empty() ? item.segAdjustVideoPath : item.segVideoPath;
  double sourceDuration = 0;
  try {
    sourceDuration = ffmpeg.GetVideoDuration(source);
  } catch (const std::exception&) {
    sourceDuration = 0;
  }
  // Written as a negated test so that a NaN duration is refused along with 0 and negative ones.
  if (!(sourceDuration > 0)) throw Error("片段 " + item.id + " 视频切片不可用: " + source);

  // A name of its own in the run's held work folder, which goes whole with the run.
  const std::string file = (fs::path(workDir) / ("review-" + newUUID() + ".mp4")).string();
  ffmpeg.retimeReviewVideo(source, file, sourceDuration, targetDuration);
  item.segAdjustVideoPath = file;
  item.segAdjustVideoDuration = targetDuration;

  if (!item.bgmPath.empty()) {
    double bgm = 0;
    try {
      bgm = ffmpeg.GetAudioDuration(item.bgmPath);
    } catch (const std::exception&) {
      bgm = 0;
    }
    if (!(bgm > 0)) throw Error("片段 " + item.id + " BGM 源文件不可用");
    const std::string wav = (fs::path(workDir) / (fs::path(file).filename().string() + ".wav")).string();
    // The factor is old length over new: 6 s of sound for a 4 s target plays at 1.5 times the
    // speed.
    ffmpeg.ChangeAudioSpeed(item.bgmPath, wav, bgm / targetDuration);
    item.bgmAdjustPath = wav;
    item.bgmAdjustedDuration = targetDuration;
  }
}

void ExportPipeline::mixProjectLipSyncAudio(const std::string& projectFolder,
                                            const std::vector<AudioClipInfo>& background, const std::string& output,
                                            const ProjectLipSyncState& state) const {
  (void)projectFolder;
  ProjectLipSyncAudioMixer mixer;
  {
    std::lock_guard lock(mixerMu());
    // Copied under the lock and called after it is released, so a long mix doesn't block
    // setProjectLipSyncAudioMixer.
    mixer = mixerSlot();
  }
  if (mixer) {
    mixer(ffmpeg, background, output, state);
    return;
  }
  // Without the lip-sync subsystem's mixer: the background pieces into a working file over the
  // state's duration, then the voice at its own level over that background, both from 0.
  const std::string d = format("%.6f", state.duration);
  std::vector<std::string> args;
  std::string backgroundFile;
  if (!background.empty()) {
    backgroundFile = output + ".background.wav";
    ffmpeg.MixAudioTracksWithOffset(background, backgroundFile, state.duration);
  }
  // Removes the intermediate file on the way out, also when the mix below throws. With no
  // background the path is empty and nothing is removed.
  struct RemoveBackground {
    std::string path;
    ~RemoveBackground() {
      std::error_code ec;
      if (!path.empty()) removeMadeFile(path, ec);
    }
  } remove{backgroundFile};
  args = {"-v", "error", "-y", "-i", state.voicePath};
  // atrim cuts a voice that is too long and apad fills one that is too short: with d at 10 s, 12 s
  // of voice loses 2 s and 8 s gains 2 s of silence.
  std::string graph = "[0:a]atrim=0:" + d + ",apad=whole_dur=" + d + "[v]";
  if (!backgroundFile.empty()) {
    args.insert(args.end(), {"-i", backgroundFile});
    // Both inputs have the same length by now, so duration=first cuts nothing. normalize=0 keeps
    // amix from turning each input down.
    graph += ";[1:a]atrim=0:" + d + ",apad=whole_dur=" + d + "[b];[v][b]amix=inputs=2:duration=first:normalize=0[a]";
  } else {
    // Passes the sound through unchanged; it is there to name the result [a], which -map expects
    // in both cases.
    graph += ";[v]anull[a]";
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[a]", "-t", d, "-c:a", "pcm_s16le", "-ar", "44100", "-ac",
                           "2", output});
  CombinedRun run = ffmpeg.runFFmpeg(args);
  if (!run.ok()) throw Error("failed to mix lip-sync audio: " + run.error->message() + ", output: " + run.output);
}

// Works down from the project to four things: a sound file, a picture, an optional subtitle file
// and an output duration. The plan and the final encode then read these. The locals' order of
// declaration matters, since their destructors clean up in reverse.
std::string ExportPipeline::RunExport(const Project& input, const std::string& projectId,
                                      const ExportProgressFunc& progressIn, const ExportOptions& optionsIn) const {
  ExportOptions options = optionsIn;
  // 1.
  if (options.useOriginalAudio) return runOriginalAudioExport(input, projectId, progressIn, options);
  if (!projectManager) throw Error("project store not available");
  // 2.
  ValidateDurationReviewForExport(input, *projectManager, logFn ? logFn : standardLog);

  // 3.
  const auto started = std::chrono::steady_clock::now();
  // Declared ahead of the work folder's guard and so destroyed after it: the time logged includes
  // the clean-up, and the line appears for failed runs too.
  struct FinishLine {
    const ExportPipeline& p;
    std::chrono::steady_clock::time_point start;
    ~FinishLine() { p.log(format("[Export] Pipeline finished: elapsed=%.2fs", secondsSince(start))); }
  } finishLine{*this, started};
  // 4.
  const auto [threads, filterThreads] = exportEncodingThreadLimits();
  log(format("[Export] CPU budget: encoder/decoder threads=%s filter_threads=%s preset=fast", threads.c_str(),
             filterThreads.c_str()));
  // 5. Reports pass through here, so a closing application ends the run at the next one (also
  // from inside an FFmpeg run, whose progress feed calls back).
  const Context runCtx = ctx;
  auto progress = [&](int percent, const std::string& message) {
    runCtx.check();
    if (progressIn) progressIn(percent, message);
  };
  auto stage = [&](double base, double factor, const std::string& message) {
    // Maps a step's own percentage onto the whole: stage(78, 0.21) turns 0 into 78, 50 into 88 and
    // 100 into 99. The numbers are captured by copy because the callback outlives this call;
    // progress is a reference, so the callback must stay within the run.
    return [=, &progress](double p) { progress(static_cast<int>(base + p * factor), message); };
  };

  // 6.
  fs::path folder = projectManager->EnsureProjectDirectory(projectId);
  folder = fs::absolute(folder);
  // 7. Every run works in a folder of its own inside temp, so two runs of one project never share
  // or empty each other's files.
  // What runs of it that are gone (a kill, a crash) left in the project folder goes first.
  removeStaleExportWorkFolders(folder);
  // An optional, so the folder can be made inside the try block and still be held until the run
  // ends.
  std::optional<HeldWorkFolder> held;
  try {
    std::error_code ec;
    makeFolders(folder / "temp", ec);
    if (ec) throw Error("mkdir " + (folder / "temp").string() + ": " + ec.message());
    held.emplace(folder / "temp", kExportWorkPrefix);
  } catch (const Error& e) {
    throw wrap("failed to create temp directory", e);
  }
  const std::string work = held->path();
  // Declared after held and so destroyed before it: the folder is removed while this run still
  // holds it.
  WorkFolderGuard guard(*this, work);

  // 8.
  progress(15, "正在准备导出素材");
  // 9.
  const Project project = prepareReviewExportProject(
      input, [this](const std::string& path) { return ffmpeg.GetAudioDuration(path); }, logFn,
      [this, &work](SubtitleItem& item, double target) { alignReviewExportMedia(item, work, target); });
  // Dubbing is all or nothing: a partly dubbed project is refused instead of filling its gaps with
  // silence; a project without any dubbing keeps its own sound.
  if (projectHasDubbing(project)) ValidateSeriesExportAudio(project, options);

  // 10.
  const ProjectLipSyncState lipSync = CurrentProjectLipSync(project, folder);
  // With lip sync the finished video replaces the clips as the picture and its state sets the
  // length. The clip steps still run, as the subtitle timing needs the clips.
  const bool lipSynced = lipSync.enabled;

  // 11.
  std::string picture = project.videoPath;
  // A missing or empty cleaned file is passed over and the source is used.
  if (!project.subtitleRemovedVideoPath.empty() && nonEmptyFile(project.subtitleRemovedVideoPath)) {
    picture = project.subtitleRemovedVideoPath;
    log("[Export] Using subtitle-removed source video: " + picture);
  }

  // 12.
  std::vector<VideoClipInfo> clips = collectVideoClips(project);
  if (picture != project.videoPath) {
    for (auto& c : clips) {
      // Clips that point at the source move to the cleaned picture; clips from other files keep
      // their own path.
      if (c.SourcePath.empty() || sameVideoPath(c.SourcePath, project.videoPath)) c.SourcePath = picture;
    }
  }
  auto byStart = [](const VideoClipInfo& a, const VideoClipInfo& b) { return a.StartTime < b.StartTime; };
  // 13.
  std::stable_sort(clips.begin(), clips.end(), byStart);
  // 14.
  if (clips.empty()) {
    clips.push_back(VideoClipInfo{picture, 0, 0, project.duration, 1});
    log("[Export] WARNING: No video clips found, creating default clip covering entire video");
  } else if (clips.size() == 1 && clips.front().Duration <= 0) {
    clips.front().Duration = project.duration;
    log(format("[Export] WARNING: Video clip has Duration=0, using project duration: %.2f", project.duration));
  }
  // 15.
  const bool adjusted = hasAdjustedVideoSegments(project);
  if (adjusted) {
    clips = buildAdjustedVideoClips(project);
    log(format("[Export] Built %zu adjusted video clips on dubbed timeline", clips.size()));
  } else {
    log(format("[Export] Found %zu video clips before seg_adjust replacement", clips.size()));
    clips = ReplaceWithAdjustedVideoSegments(clips, project);
    log(format("[Export] Found %zu video clips after seg_adjust replacement", clips.size()));
  }
  // 16.
  std::stable_sort(clips.begin(), clips.end(), byStart);

  // 17.
  progress(20, "正在准备音频轨道");
  const bool muted = hasMutedVideoTrack(project);
  const std::vector<AudioClipInfo> audioClips =
      adjusted ? collectAudioClipsAdjusted(project, clips) : collectAudioClipsNormal(project, clips, muted);

  // 18.
  double outputDuration = 0;
  // The latest end, not the sum of the lengths: clips at 0 to 4 s and 6 to 9 s give 9 s.
  for (const auto& c : clips) outputDuration = std::max(outputDuration, c.StartTime + c.Duration);
  if (lipSynced) outputDuration = lipSync.duration;

  // 19.
  const std::string mixed = (fs::path(work) / "mixed_audio.wav").string();
  // Stays empty when there is nothing to play; IncludeAudio in the plan is then false.
  std::string audio;
  if (lipSynced) {
    std::vector<AudioClipInfo> background;
    for (const SubtitleItem& item : project.subtitles) {
      // The adjusted background is preferred over the plain one, and items with neither add
      // nothing.
      const std::string file = item.bgmAdjustPath.empty() ? item.bgmPath : item.bgmAdjustPath;
      if (!file.empty()) background.push_back(AudioClipInfo{file, item.startTime, 0, item.endTime - item.startTime, 1});
    }
    // The project's whole background track is used only when no item brought a piece of its own,
    // so the two are never mixed together.
    if (background.empty() && !project.bgmAudioPath.empty()) {
      background.push_back(AudioClipInfo{project.bgmAudioPath, 0, 0, outputDuration, 1});
    }
    mixProjectLipSyncAudio(folder.string(), background, mixed, lipSync);
    audio = mixed;
  } else if (!audioClips.empty()) {
    log(format("[Export] Mixing %zu audio clips with time offsets...", audioClips.size()));
    const auto mixStart = std::chrono::steady_clock::now();
    try {
      ffmpeg.MixAudioTracksWithOffsetProgress(audioClips, mixed, stage(20, 0.2, "正在混合音频"), outputDuration);
    } catch (const Error& e) {
      // A cancel goes on as it is, without the "failed to mix audio" text around it.
      if (isError(e, ErrCanceled)) throw;
      throw wrap("failed to mix audio", e);
    }
    log(format("[Export] Audio mixing completed: elapsed=%.2fs clips=%zu", secondsSince(mixStart), audioClips.size()));
    audio = mixed;
  } else if (!muted && !project.oriAudioPath.empty() && fs::exists(project.oriAudioPath)) {
    // Reached when there was nothing to mix and the video track isn't muted: the project's
    // original sound file goes to the encoder unmixed.
    audio = project.oriAudioPath;
  }

  // 20.
  progress(40, "正在准备视频片段");
  // Has to come before the check below, which probes each clip's source path.
  clips = resolveVideoClipSources(project, clips);

  // 21.
  std::string video;
  std::optional<exportConcatInput> concat;
  std::optional<exportPictureGraph> graph;
  std::vector<exportPicturePiece> pieces;
  exportPictureLayout layout;
  if (lipSynced) {
    video = lipSync.resultPath;
    log(format("[WholeLipSync] Export uses complete rendered video without re-timing; duration=%.6f", outputDuration));
    if (options.quality == 0) options.quality = 18;
  } else {
    const auto checkStart = std::chrono::steady_clock::now();
    exportConcatCheck check =
        prepareExportConcatInput(ffmpeg, clips, picture, work, stage(40, 0.05, "正在检查视频片段"), runCtx);
    if (check.input) {
      concat = check.input;
      video = concat->Path;
      log(
          format("[Export] Single-pass export: clips=%zu, preparation=%.2fs; skip per-clip encoding and "
                 "intermediate mux",
                 clips.size(), secondsSince(checkStart)));
    } else {
      log("[Export] Standard clip preparation: " + check.reason);
      log(format("[Export] Processing %zu video clips...", clips.size()));
      const auto clipStart = std::chrono::steady_clock::now();
      for (const auto& c : clips) {
        // A speed of 0 or less counts as not set and becomes 1, matching the concat check.
        pieces.push_back(exportPicturePiece{c.SourcePath.empty() ? picture : c.SourcePath, c.Offset, c.Duration,
                                            c.Speed > 0 ? c.Speed : 1});
      }
      // One size and one rate for every piece: the picture source's, else the first clip's.
      const std::string reference = pieces.empty() ? picture : pieces.front().SourcePath;
      // Stops at the first file that gives a width. A failed read is only logged, so the next
      // candidate still gets its turn.
      for (const std::string& candidate : {picture, reference}) {
        if (layout.Width > 0) break;
        try {
          auto [w, h] = ffmpeg.GetVideoResolution(candidate);
          layout.Width = w;
          layout.Height = h;
        } catch (const std::exception& e) {
          log("[Export] Cannot read the picture size of " + candidate + ": " + e.what());
        }
      }
      if (layout.Width <= 0) {
        layout.Width = 1920;
        layout.Height = 1080;
      }
      // The picture source is asked first, then the first piece, and 25/1 is used when neither
      // gives a rate.
      layout.FrameRate = probeFrameRate(ffmpeg, picture, runCtx);
      if (layout.FrameRate.empty()) layout.FrameRate = probeFrameRate(ffmpeg, reference, runCtx);
      if (layout.FrameRate.empty()) layout.FrameRate = "25/1";
      progress(45, "正在处理视频片段");
      log(format("[Export] Video clips join inside the final encode: pieces=%zu size=%dx%d rate=%s prepared=%.2fs",
                 pieces.size(), layout.Width, layout.Height, layout.FrameRate.c_str(), secondsSince(clipStart)));
    }
  }

  // 22.
  progress(70, "正在准备最终编码");
  // The output's folder is held from here to the end of the run: the video and the subtitle file
  // beside it go into this very folder, whatever its path leads to meanwhile.
  const std::string outputName = !options.outputPath.empty() ? fs::path(options.outputPath).filename().string()
                                                             : exportOutputName(project, options.format, false);
  // When outputFolder is given, it wins over the folder part of outputPath, whose file name is
  // still used.
  std::shared_ptr<const WriteFolder> into = outputFolder;
  if (!into) {
    into = std::make_shared<const WriteFolder>(!options.outputPath.empty() ? fs::path(options.outputPath).parent_path()
                                                                           : folder);
  }
  const std::string output = (into->path() / outputName).string();

  // 23.
  auto speechItems = [&] {
    std::vector<SubtitleItem> speech;
    for (const SubtitleItem& item : project.subtitles) {
      if (!item.isBgm) speech.push_back(item);
    }
    return speech;
  };
  // Called once for the burned subtitles and once for the separate file, so both get the same
  // times; the flag keeps the second call from logging again.
  auto timedSpeech = [&](bool logLines) {
    const std::vector<SubtitleItem> speech = speechItems();
    if (logLines) {
      log(format("[Export] Adjusting subtitles... (speech count: %zu, video clips: %zu)", speech.size(), clips.size()));
    }
    std::vector<SubtitleItem> items =
        adjusted ? adjustSubtitlesForAdjustedTimeline(project) : AdjustSubtitlesForVideoClips(speech, clips);
    if (logLines) log(format("[Export] Adjusted subtitles count: %zu", items.size()));
    if (items.empty() && !speech.empty()) {
      if (logLines) log("[Export] WARNING: All subtitles were filtered out!");
      // If the retiming dropped every line, the lines are shown at their own times instead of
      // leaving the video without subtitles.
      items = speech;
    }
    return items;
  };
  std::string assPath;
  if (options.burnSubtitle) {
    progress(75, "正在生成字幕轨道");
    std::vector<SubtitleItem> items = timedSpeech(true);
    int width = 1920;
    int height = 1080;
    // The size comes from whichever way the picture is built. With concat, video is a list file
    // and with pieces it is empty, so only the lip-synced video is measured here.
    if (concat) {
      width = concat->Width;
      height = concat->Height;
    } else if (!pieces.empty()) {
      width = layout.Width;
      height = layout.Height;
    } else {
      try {
        std::tie(width, height) = ffmpeg.GetVideoResolution(video);
      } catch (const std::exception& e) {
        log(std::string("[Export] Cannot read the picture size, using 1920x1080: ") + e.what());
        width = 1920;
        height = 1080;
      }
    }
    // Changes the burned lines only: items is local to this block, and the separate file further
    // down starts from a fresh list.
    if (subtitleRemovalRunning(project)) ApplySubtitleAreaPlacement(items, project.subtitleAreas, width, height);
    assPath = (fs::path(work) / "subtitles.ass").string();
    try {
      GenerateASSFile(items, assPath, width, height, options.subtitleStyle);
    } catch (const std::exception& e) {
      throw wrap("failed to generate ASS", e);
    }
    log(format("[Export] ASS file generated at: %s (subtitles: %zu)", assPath.c_str(), items.size()));
  } else {
    log("[Export] Exporting video without subtitles...");
  }

  // 24.
  progress(75, "正在评估导出画质与体积");
  // The plan gets the same picture, subtitles and duration as the final encode, so its choices are
  // made for what will really be encoded.
  ExportPlanInputs planIn;
  planIn.SourcePath = project.videoPath;
  planIn.Picture.InputPath = video;
  planIn.Picture.Concat = concat;
  planIn.Picture.Pieces = pieces;
  planIn.Picture.Layout = layout;
  planIn.SubtitlePath = assPath;
  planIn.WorkFolder = work;
  planIn.OutputDuration = outputDuration;
  planIn.Options = options;
  planIn.IncludeAudio = !audio.empty();
  planIn.Log = logFn;
  planIn.Progress = stage(75, 0.03, "正在评估导出画质与体积");
  planIn.Ctx = runCtx;
  const exportEncodingPlan plan = planSourceMatchedExport(ffmpeg, planIn, qualityHooks);
  // A cancel during planning ends the run here, before the target is touched.
  runCtx.check();

  // 25.
  const FinalEncodeOptions encode{options.burnSubtitle, options.videoCodec, options.audioCodec, options.quality};
  const auto encodeStart = std::chrono::steady_clock::now();
  // Encoded beside the target and renamed over it: a link put where the save dialog pointed is
  // replaced, never written through, and a failed encode leaves the old file as it was.
  const FFmpegWrapper encoder = ffmpeg.withOutputFormatFor(outputName);
  into->replaceWith(outputName, [&](const std::string& encoded) {
    // Pieces are joined, and the subtitles drawn, inside one filter graph. The other branch serves
    // both the concat list and the lip-synced video; concat is empty for the latter.
    if (!pieces.empty()) {
      const std::string subtitleFilter = options.burnSubtitle && !assPath.empty() ? exportASSFilter(assPath) : "";
      const exportPictureGraph g =
          buildExportPictureGraph(pieces, layout, subtitleFilter, 0, -1, exportPictureDecoderThreads(pieces.size()));
      exportPictureVideoProgress(encoder, g, audio, encoded, encode, outputDuration, true,
                                 stage(78, 0.21, "正在编码最终视频"), plan, work);
    } else {
      encoder.exportVideoProgress(video, audio, assPath, encoded, encode, outputDuration, concat, true,
                                  stage(78, 0.21, "正在编码最终视频"), plan);
    }
  });
  log(format("[Export] Final encoding completed: elapsed=%.2fs duration=%.2fs", secondsSince(encodeStart),
             outputDuration));
  {
    std::error_code ec;
    const auto size = fs::file_size(output, ec);
    // The size is for the log only, so a failure to read it is passed over. It is in decimal
    // megabytes: 25,000,000 bytes are shown as 25.00.
    if (!ec) {
      log(format("[ExportQuality] actual_size_mb=%.2f encoder=%s crf=%d", static_cast<double>(size) / 1000000,
                 plan.Codec.c_str(), plan.CRF));
    }
  }

  // 26.
  if (options.exportSubtitleFile) {
    const std::vector<SubtitleItem> items = timedSpeech(false);
    std::string srt;
    try {
      srt = writeVideoExportSubtitleFile(items, *into, outputName);
    } catch (const std::exception& e) {
      // The video is already in place by now and stays there; the message says so, and the run
      // still ends as failed.
      throw wrap("视频已生成，但字幕文件保存失败", e);
    }
    log(format("[Export] SRT subtitle file generated at: %s (%zu entries)", srt.c_str(), items.size()));
  }

  // 27.
  progress(99, "正在完成导出");
  return output;
}

}  // namespace tarvio
