#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media/export_encoding.h"
#include "util/context.h"
#include "util/errors.h"

// The one place that finds FFmpeg and FFprobe and runs them. Every media step of the system goes
// through FFmpegWrapper: it holds only the FFmpeg path, so any number of tasks may share one and
// every service builds its own with NewFFmpegWrapper. Failures are thrown as tarvio::Error.
namespace tarvio {

class WriteFolder;

// ValidateAudioStream read the file and found no sound in it (as opposed to failing to read it).
inline const Sentinel ErrNoAudioStream{"no audio stream found"};

// Whole percentages 0..100. Runs report 0..99 while FFmpeg works and 100 once after success.
// Called from the child's output reader, one call at a time, always before the operation returns.
using ProgressFunc = std::function<void(double percent)>;

// (steps done, steps in total) of the playback preview build.
using PreviewStepFunc = std::function<void(int done, int total)>;

// One clip of a timed audio mix.
struct AudioClipInfo {
  std::string FilePath;
  double StartTime = 0;  // place on the output timeline
  double Offset = 0;     // where reading begins inside the file
  double Duration = 0;   // length on the output timeline; 0 or less: to the end of the file
  double Speed = 0;      // tempo factor; 0 or less, or exactly 1: unchanged
};

// One clip of a timeline to cut and join.
struct VideoClipInfo {
  std::string SourcePath;  // empty: the join's default source
  double StartTime = 0;    // place on the timeline (not read when cutting)
  double Offset = 0;
  double Duration = 0;  // length in the output
  double Speed = 0;     // 0 or less: 1
};

// One source range of the continuous playback preview, stretched from its source length to its
// timeline length.
struct PreviewVideoClip {
  std::string SourcePath;
  double SourceOffset = 0;
  double SourceDuration = 0;
  double TimelineDuration = 0;
};
void to_json(nlohmann::ordered_json& j, const PreviewVideoClip& c);
void from_json(const nlohmann::ordered_json& j, PreviewVideoClip& c);
void from_json(const nlohmann::json& j, PreviewVideoClip& c);

// The four settings of an export's options that the final encode reads (BurnSubtitle,
// VideoCodec, AudioCodec, Quality), so the encode does not depend on the whole options record.
struct FinalEncodeOptions {
  bool BurnSubtitle = false;
  std::string VideoCodec;  // empty: libx264
  std::string AudioCodec;  // empty: aac
  int Quality = 0;         // CRF; 0 or less: 18
};

// What a run without a progress feed gives back: its failure (start error or exit status) and
// standard output and standard error together.
struct CombinedRun {
  std::optional<Error> error;
  std::string output;
  bool ok() const { return !error; }
};

class FFmpegWrapper {
 public:
  explicit FFmpegWrapper(std::string ffmpegPath) : ffmpegPath_(std::move(ffmpegPath)) {}

  // The same wrapper whose runs end when stop is requested: the running FFmpeg or FFprobe is
  // killed at once and the run fails with ErrCanceled (a background job that must not outlive the
  // application's close).
  FFmpegWrapper withStop(std::stop_token stop) const {
    FFmpegWrapper copy = *this;
    copy.stop_ = std::move(stop);
    return copy;
  }

  // The same wrapper whose FFmpeg runs write their output (the last argument) in the format FFmpeg
  // picks for a file named `fileName` (".mp4" when the name has no extension): for an output
  // handed over as a path that carries no extension of its own, as the writer's path through the
  // temporary's descriptor (WriteFolder::replaceWith). Throws tarvio::Error for a name no muxer
  // claims.
  FFmpegWrapper withOutputFormatFor(const std::string& fileName) const;

  // The FFmpeg program every run of this wrapper starts.
  const std::string& ffmpegPath() const { return ffmpegPath_; }
  // FFprobe beside FFmpeg, else on the search path, else the bare name; looked up on every call.
  std::string resolveFFprobePath() const;

  // --- Runners ---
  // Every run of FFmpeg (and of FFprobe beside it) reads its inputs with the readers of real media
  // containers only: the runners pass args through confineFFmpegInputs (confineFFprobeInput), so no
  // caller can forget it for a user's file.
  // Runs FFmpeg with args (which already end with the -progress arguments and the output) and
  // reports FFmpeg's position as a share of totalDuration. Throws "<exit error>, output: <stderr>".
  void runWithProgress(const std::vector<std::string>& args, const ProgressFunc& progress, double totalDuration) const;
  // Runs a program to its end, collecting its whole console output. Never throws.
  CombinedRun runCombined(const std::string& program, const std::vector<std::string>& args) const;
  // The same under a context: when ctx ends the child's process group is killed and the context's
  // error (ErrCanceled, ErrDeadlineExceeded) is the run's error.
  CombinedRun runCombined(const std::string& program, const std::vector<std::string>& args, const Context& ctx) const;
  // Standard output alone in `output` (standard error is dropped), under a context.
  CombinedRun runStdout(const std::string& program, const std::vector<std::string>& args, const Context& ctx) const;
  CombinedRun runFFmpeg(const std::vector<std::string>& args) const { return runCombined(ffmpegPath_, args); }
  // FFprobe reads only headers: a run that takes longer than kFFprobeTimeout hangs (a stalled
  // share, a broken file) and is killed, so no caller waits on it for ever.
  static constexpr std::chrono::seconds kFFprobeTimeout{60};
  CombinedRun runFFprobe(const std::vector<std::string>& args) const {
    return runCombined(resolveFFprobePath(), args, Context().withTimeout(kFFprobeTimeout));
  }

  // --- Probes ---
  double GetVideoDuration(const std::string& path) const;
  double GetAudioDuration(const std::string& path) const;
  double getAudioDurationFallback(const std::string& path) const;
  // The displayed size: width and height swapped for a quarter turn.
  std::pair<int, int> GetVideoResolution(const std::string& path) const;
  double GetVideoFrameRate(const std::string& path) const;
  void ValidateVideoStream(const std::string& path) const;
  void ValidateAudioStream(const std::string& path) const;
  // Never fails: an unreadable file has no sound.
  bool probeHasAudioStream(const std::string& path) const;

  // --- Audio (working WAV: pcm_s16le, 44100 Hz, 2 channels) ---
  void ExtractAudioWithProgress(const std::string& input, const std::string& output, const ProgressFunc& progress,
                                double total) const;
  void ExtractAudio(const std::string& input, const std::string& output) const;
  // A working WAV of `duration` seconds of silence (for a video without sound).
  void GenerateSilentAudioWithProgress(const std::string& output, double duration, const ProgressFunc& progress) const;
  void ChangeAudioSpeed(const std::string& input, const std::string& output, double speed) const;
  void MixAudioTracks(const std::vector<std::string>& inputs, const std::string& output) const;
  void MixAudioTracksWithOffsetProgress(const std::vector<AudioClipInfo>& clips, const std::string& output,
                                        const ProgressFunc& progress, double total) const;
  void MixAudioTracksWithOffset(const std::vector<AudioClipInfo>& clips, const std::string& output, double total) const;
  void mixAudioBatchProgress(const std::vector<AudioClipInfo>& clips, const std::string& output,
                             const ProgressFunc& progress, double total) const;
  void MergeVideoAudioProgress(const std::string& video, const std::string& audio, const std::string& output,
                               const ProgressFunc& progress, double total) const;
  void MergeVideoAudio(const std::string& video, const std::string& audio, const std::string& output) const;
  void MergeVideoAudioToDuration(const std::string& video, const std::string& audio, const std::string& output,
                                 double duration) const;
  void RemoveAudioProgress(const std::string& input, const std::string& output, const ProgressFunc& progress,
                           double total) const;
  void RemoveAudio(const std::string& input, const std::string& output) const;
  void ExtractAudioSegment(const std::string& input, const std::string& output, double start, double duration) const;

  // --- Video ---
  void GenerateProxyVideoWithProgress(const std::string& input, const std::string& output, const ProgressFunc& progress,
                                      double total) const;
  void GenerateProxyVideo(const std::string& input, const std::string& output) const;
  void BurnSubtitles(const std::string& video, const std::string& assPath, const std::string& output) const;
  void GenerateTestAudio(const std::string& output, int frequency, double duration) const;
  void GenerateTestVideo(const std::string& output, int width, int height, double duration) const;
  // Timeline thumbnails "frame_0001.jpg"… placed into `into` through the writer (FFmpeg writes them
  // into a fresh work folder held inside it, from which each is copied over its name, so a link
  // at a frame's name is replaced, never written through): the paths of the frames placed, in order.
  std::vector<std::string> ExtractVideoFrames(const std::string& video, const WriteFolder& into, int maxCount,
                                              double interval) const;
  void ExtractSingleFrame(const std::string& video, const std::string& output, double time) const;
  // The clips normalised into pieces and joined into `output`. The pieces are made in a fresh work
  // folder of this run's own (HeldWorkFolder) inside `workDir` (made when missing), never at a name
  // that was there before, and go with it.
  void GenerateContinuousVideoPreview(const std::vector<PreviewVideoClip>& clips, const std::string& workDir,
                                      const std::string& output, const PreviewStepFunc& onStep) const;
  void retimeReviewVideo(const std::string& input, const std::string& output, double sourceDuration,
                         double targetDuration) const;
  void TrimVideoClipProgress(const std::string& input, const std::string& output, const ProgressFunc& progress,
                             double offset, double duration, double speed) const;
  void TrimVideoClip(const std::string& input, const std::string& output, double offset, double duration,
                     double speed) const;
  void ConcatVideoClipsProgress(const std::vector<VideoClipInfo>& clips, const std::string& defaultSource,
                                const std::string& workDir, const ProgressFunc& progress,
                                const std::string& output) const;
  void ConcatVideoClips(const std::vector<VideoClipInfo>& clips, const std::string& defaultSource,
                        const std::string& workDir, const std::string& output) const;

  // --- Final export encode ---
  // video is a media file, or a concat list when concat is given; audio and assPath may be empty.
  // With bound the output is cut to the sound (or has none) and to total. The plan, when given,
  // chooses the encoders.
  void exportVideoProgress(const std::string& video, const std::string& audio, const std::string& assPath,
                           const std::string& output, const FinalEncodeOptions& options, double total,
                           const std::optional<exportConcatInput>& concat, bool bound, const ProgressFunc& progress,
                           const std::optional<exportEncodingPlan>& plan) const;
  void ExportVideo(const std::string& video, const std::string& audio, const std::string& assPath,
                   const std::string& output, const FinalEncodeOptions& options) const;
  void ExportVideoProgress(const std::string& video, const std::string& audio, const std::string& assPath,
                           const std::string& output, const FinalEncodeOptions& options, const ProgressFunc& progress,
                           double total) const;

 private:
  // args confined as the program (FFmpeg, FFprobe, else nothing) needs them.
  std::vector<std::string> confinedArgs(const std::string& program, const std::vector<std::string>& args) const;

  // args as FFmpeg gets them: inputs confined, the output's format named where one is set.
  std::vector<std::string> ffmpegArgs(const std::vector<std::string>& args) const;

  std::string ffmpegPath_;
  std::stop_token stop_;      // none: runs are never cut short
  std::string outputFormat_;  // none: FFmpeg goes by the output's name
};

// Locates FFmpeg: the first existing candidate, else "ffmpeg" on the search path, else the bare
// name (the first run then fails to start). Never fails.
FFmpegWrapper NewFFmpegWrapper();
// Candidate FFmpeg files: those under the program's own folder, then those under the working folder.
std::vector<std::string> collectFFmpegCandidates();
// The candidates under the given base folders (empty or repeated bases are skipped).
std::vector<std::string> ffmpegCandidatesUnder(const std::vector<std::string>& bases);
// The choice NewFFmpegWrapper makes from a candidate list.
std::string locateFFmpeg(const std::vector<std::string>& candidates);

// "hh:mm:ss.ff" as seconds; throws "invalid time format" unless there are exactly three parts.
double parseDuration(const std::string& text);

// --- Readers of what FFmpeg and FFprobe print (the probes above run them and hand the text here) ---
// The time after the first "Duration: " of FFmpeg's banner, up to the next comma; false when
// there is none or it does not read.
bool parseBannerDuration(const std::string& consoleOutput, double& seconds);
// The displayed size from FFprobe's JSON for the first video stream (width, height, rotate tag,
// rotation side data). Throws "could not parse video resolution: <text>" or "video resolution is
// invalid: <w>x<h>".
std::pair<int, int> parseProbedResolution(const std::string& text);
// "<num>/<den>" or a plain positive number; throws "could not parse video frame rate <text>".
double parseProbedFrameRate(const std::string& text);
// What the video check reads of a file: its container and its first video stream that is not a
// cover picture (codec type and name empty when there is none).
struct ProbedVideoKind {
  std::string format;     // format_name
  std::string codecType;  // "video", or empty
  std::string codecName;
};
// FFprobe's JSON of -show_entries stream=codec_type,codec_name:stream_disposition=attached_pic:
// format=format_name. Throws "could not parse video streams: <text>".
ProbedVideoKind parseProbedVideoKind(const std::string& text);
// A container and codec that make a real video: not a text file shown as a terminal screen (what
// FFmpeg makes of a long .txt) and not a still picture read as a one-frame stream.
bool isRealVideo(const std::string& format, const std::string& codec);
// The share of total (0..99) an FFmpeg -progress line reports (out_time_us= or out_time_ms=), or
// -1 when the line carries no position.
int feedPercent(std::string_view line, double total);

// The tempo chain: atempo stages of at most 2 and at least 0.5 whose product is the speed.
std::string atempoChain(double speed);

// --- Argument builders (the exact command lines of the operations above) ---
// FFmpeg's arguments with each input confined to the readers of kMediaDemuxers ("-format_whitelist
// <list>" just before its "-i"). An input whose reader the caller names ("-f concat" for a list the
// application wrote) keeps that reader besides, and the entries it opens are confined in turn; an
// input the caller confines itself is left as it is.
std::vector<std::string> confineFFmpegInputs(const std::vector<std::string>& args);
// FFprobe's arguments with its input confined the same way.
std::vector<std::string> confineFFprobeInput(const std::vector<std::string>& args);
// The inputs and the filter graph of one batch of a timed mix.
std::vector<std::string> mixBatchInputArgs(const std::vector<AudioClipInfo>& clips);
std::string mixBatchFilterGraph(const std::vector<AudioClipInfo>& clips);
// The trim command of one clip (offset, duration and speed already clamped by the caller).
std::vector<std::string> trimVideoClipArgs(const std::string& input, const std::string& output, double offset,
                                           double duration, double speed, bool hasAudio);
// The final export encode's command line.
std::vector<std::string> exportVideoArgs(const std::string& video, const std::string& audio, const std::string& assPath,
                                         const std::string& output, const FinalEncodeOptions& options, double total,
                                         const std::optional<exportConcatInput>& concat, bool bound,
                                         const std::optional<exportEncodingPlan>& plan);
// A concat demuxer list naming the files by absolute path ("file '<path>'" lines).
std::string concatListText(const std::vector<std::filesystem::path>& files);
// A path as one quoted concat-list token: inside '…' FFmpeg takes every byte as it is, so only an
// apostrophe needs care ('\''); a backslash is an ordinary file-name character here and stays.
std::string concatQuotedPath(const std::string& path);

}  // namespace tarvio
