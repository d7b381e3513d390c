// Video operations: proxies, thumbnails, subtitle burn-in, the continuous preview, review
// retiming, cutting and joining clips, placeholders and the final export encode.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "media/ffmpeg_internal.h"
#include "media/ffmpeg_wrapper.h"
#include "platform/file_descriptor.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"

namespace tarvio {

namespace {
// Frame pictures of the editor and the project cards (a seek and a few small pictures): a run that
// takes longer than this is stuck on its input.
constexpr std::chrono::seconds kFrameExtractTimeout{300};
// The work folder FFmpeg writes the frames into, inside the folder they are placed in.
constexpr const char* kFrameWorkPrefix = ".frames-";

// A folder's path as the start of an image sequence's pattern, where "%" has a meaning of its own.
std::string imageSequencePattern(const std::string& folder) {
  // A folder named "50%" becomes "50%%", which the image writer turns back into one percent sign.
  // Only the folder may go through here: the "%04d" of the file name has to keep its meaning.
  std::string out;
  for (char c : folder) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}
}  // namespace

using namespace ffmpeg_detail;

namespace {

// Clips shorter than this are dropped from a join: they would hold no whole frame.
constexpr double kMinJoinClip = 0.04;
// Preview pieces are fitted inside this many pixels on their longer side.
constexpr int kPreviewMaxSide = 1280;
// The run's own work folder the preview pieces and their join list are made in.
constexpr const char* kPreviewWorkPrefix = ".preview-work-";

// Turns the error code into an Error that names the step and the folder.
void makeFolder(const std::string& dir, std::string_view context) {
  std::error_code ec;
  makeFolders(dir, ec);
  if (ec) throw Error(std::string(context) + ": mkdir " + dir + ": " + ec.message());
}

}  // namespace

// The height is set to 720 and the width follows from the picture's shape, rounded to an even
// number because 4:2:0 needs one: 1920x1080 gives 1280x720, while the 405 pixels of a 1080x1920
// source have to be rounded.
void FFmpegWrapper::GenerateProxyVideoWithProgress(const std::string& input, const std::string& output,
                                                   const ProgressFunc& progress, double total) const {
  // 4:2:0 whatever the source: 4:4:4, RGB or 10-bit input would otherwise give a High 4:4:4 or
  // High 10 stream that many hardware decoders refuse to play.
  std::vector<std::string> args = {"-i",       input,     "-vf",  "scale=-2:720", "-c:v",    "libx264",
                                   "-pix_fmt", "yuv420p", "-crf", "28",           "-preset", "fast",
                                   "-c:a",     "aac",     "-b:a", "128k",         "-y"};
  // The output path goes in after the progress arguments, since FFmpeg applies output options to
  // the file named after them.
  appendProgressArgs(args);
  args.push_back(output);
  try {
    runWithProgress(args, progress, total);
  } catch (const Error& e) {
    throw wrap("failed to generate proxy video", e);
  }
}

void FFmpegWrapper::GenerateProxyVideo(const std::string& input, const std::string& output) const {
  GenerateProxyVideoWithProgress(input, output, nullptr, 0);
}

// Drawing the subtitles means encoding the picture again; the sound is copied as it is.
void FFmpegWrapper::BurnSubtitles(const std::string& video, const std::string& assPath,
                                  const std::string& output) const {
  CombinedRun run = runFFmpeg({"-i", video, "-vf", exportASSFilter(assPath), "-c:a", "copy", "-y", output});
  if (!run.ok()) throw commandError("failed to burn subtitles", run);
}

// The length is written with one decimal, so 1.26 seconds becomes 1.3. The result is 16-bit stereo
// PCM at 44100 Hz.
void FFmpegWrapper::GenerateTestAudio(const std::string& output, int frequency, double duration) const {
  CombinedRun run = runFFmpeg({"-f", "lavfi", "-i", format("sine=frequency=%d:duration=%.1f", frequency, duration),
                               "-c:a", "pcm_s16le", "-ar", "44100", "-ac", "2", "-y", output});
  if (!run.ok()) throw commandError("failed to generate test audio", run);
}

// Makes a silent clip of one colour at 24 frames per second. When either side is not positive both
// are replaced, so 0x720 gives 1920x1080, not a mix of the two.
void FFmpegWrapper::GenerateTestVideo(const std::string& output, int width, int height, double duration) const {
  if (width <= 0 || height <= 0) {
    width = 1920;
    height = 1080;
  }
  if (duration <= 0) duration = 1;
  CombinedRun run =
      runFFmpeg({"-f", "lavfi", "-i", format("color=c=0x14243a:s=%dx%d:r=24:d=%.3f", width, height, duration), "-c:v",
                 "libx264", "-pix_fmt", "yuv420p", "-an", "-y", output});
  if (!run.ok()) throw commandError("failed to generate test video", run);
}

// FFmpeg writes small JPEG frames into a held work folder, and those that exist are then copied
// into the target folder. The returned paths point to the copies, in the order of their time in
// the video.
std::vector<std::string> FFmpegWrapper::ExtractVideoFrames(const std::string& video, const WriteFolder& into,
                                                           int maxCount, double interval) const {
  double duration = 0;
  try {
    duration = GetVideoDuration(video);
  } catch (const Error& e) {
    throw wrap("failed to get video duration", e);
  }
  // The comparison is made on doubles before the cast, because casting a quotient too large for an
  // int is undefined. With an interval of 10 and a limit of 20, a 65 second video gives 6 frames
  // and a 600 second one gives 20; a very short one still gives 1.
  double perInterval = duration / interval;
  int count = perInterval < static_cast<double>(maxCount) ? static_cast<int>(perInterval) : maxCount;
  if (count < 1) count = 1;
  double rate = 1 / interval;
  if (rate < 0.1) rate = 0.1;

  // What a killed run left goes first, and this run's folder once it is let go (an error included).
  removeUnheldWorkFolders(into.path(), kFrameWorkPrefix);
  // This guard has to be declared before the work folder below. Locals are destroyed in reverse
  // order, so the folder is let go first and the sweep then finds it unheld; the other way round,
  // the sweep would run while it is still held.
  struct SweepAfter {
    const std::filesystem::path& folder;
    ~SweepAfter() { removeUnheldWorkFolders(folder, kFrameWorkPrefix); }
  } sweepAfter{into.path()};
  std::vector<std::string> frames;
  const HeldWorkFolder work(into.path(), kFrameWorkPrefix);
  CombinedRun run =
      runCombined(ffmpegPath(),
                  {"-i", video, "-vf", format("fps=%.4f,scale=160:-1", rate), "-vframes", std::to_string(count), "-q:v",
                   "5", "-f", "image2", "-y", imageSequencePattern(work.path()) + "/frame_%04d.jpg"},
                  Context().withTimeout(kFrameExtractTimeout));
  if (!run.ok()) throw commandError("failed to extract frames", run);

  // The image writer numbers its files from 1, so the loop does too.
  for (int i = 1; i <= count; ++i) {
    const std::string name = format("frame_%04d.jpg", i);
    // The frame is opened relative to the held folder's descriptor, not by its full path.
    // O_NOFOLLOW refuses a link in the last place, and O_NONBLOCK keeps the open from waiting on a
    // pipe, which the S_ISREG test then skips.
    const FileDescriptor frame(
        ::openat(work.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    // A short video gives fewer frames than asked for.
    if (!frame || ::fstat(frame.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The copy reads from the descriptor that was just checked, so what is copied is the same file
    // that passed the test. It has to happen before the work folder is swept away.
    into.copyFrom(name, frame.get(), kOutputMode);
    frames.push_back((into.path() / name).string());
  }
  return frames;
}

// With -ss ahead of -i FFmpeg seeks in the input, so a late frame does not cost a decode of
// everything before it. The width is 160 pixels and the height follows the picture's shape.
void FFmpegWrapper::ExtractSingleFrame(const std::string& video, const std::string& output, double time) const {
  CombinedRun run = runCombined(
      ffmpegPath(),
      {"-ss", format("%.3f", time), "-i", video, "-vframes", "1", "-vf", "scale=160:-1", "-q:v", "5", "-y", output},
      Context().withTimeout(kFrameExtractTimeout));
  if (!run.ok()) throw commandError("failed to extract frame", run);
}

// Each kept clip is encoded into a silent piece with the same size, frame rate, codec settings and
// time base, which lets the last step join them by copying. A failure at any step throws, and the
// work folder is removed on the way out.
void FFmpegWrapper::GenerateContinuousVideoPreview(const std::vector<PreviewVideoClip>& clips,
                                                   const std::string& workDir, const std::string& output,
                                                   const PreviewStepFunc& onStep) const {
  // An empty callback is replaced by one that does nothing, so the calls below need no test.
  PreviewStepFunc step = onStep ? onStep : [](int, int) {};
  if (clips.empty()) throw Error("no clips to build playback preview");
  makeFolder(workDir, "failed to create preview work directory");

  std::pair<int, int> size;
  try {
    // The first clip given sets the frame that the pieces are fitted into; clips of another shape
    // get black bars.
    size = GetVideoResolution(clips.front().SourcePath);
  } catch (const Error& e) {
    throw wrap("failed to read preview resolution", e);
  }
  int w = size.first, h = size.second;
  // The longer side comes down to the limit and the casts cut off fractions. A 2560x1438 source is
  // scaled by 0.5 to 1280x719, and the even-number step below makes that 1280x718. Smaller
  // pictures are not enlarged.
  if (w > kPreviewMaxSide || h > kPreviewMaxSide) {
    double scale = static_cast<double>(kPreviewMaxSide) / static_cast<double>(std::max(w, h));
    w = static_cast<int>(static_cast<double>(w) * scale);
    h = static_cast<int>(static_cast<double>(h) * scale);
  }
  // The 4:2:0 pixel format used for the pieces needs even sides, so an odd one loses a pixel.
  if (w % 2 != 0) w -= 1;
  if (h % 2 != 0) h -= 1;
  // A very narrow picture can shrink to nothing: 2x4000 is scaled by 0.32, its width is cut to 0,
  // and it is refused here.
  if (w < 2 || h < 2) throw Error(format("invalid preview resolution %dx%d", w, h));

  // Holds pointers into the caller's list, which outlives this call. The lower limit of a
  // millisecond also keeps the later division by SourceDuration away from zero.
  std::vector<const PreviewVideoClip*> kept;
  for (const auto& c : clips) {
    if (!c.SourcePath.empty() && c.SourceDuration >= 0.001 && c.TimelineDuration >= 0.001) kept.push_back(&c);
  }
  if (kept.empty()) throw Error("no valid clips to build playback preview");
  // The extra step is the final join, so three kept clips report steps 1 to 4 of 4.
  const int total = static_cast<int>(kept.size()) + 1;

  // FFmpeg writes each piece by its name, so the pieces go into a folder this run has just made:
  // whatever a folder's author planted at a piece's name elsewhere (a link, a hard link, a pipe)
  // is never in the way. What a killed run left goes first; this run's folder goes with it.
  removeUnheldWorkFolders(workDir, kPreviewWorkPrefix);
  const HeldWorkFolder work(workDir, kPreviewWorkPrefix);
  // Declared after the work folder and so destroyed before it: the tree is removed while this run
  // still holds it. Errors from the removal are dropped, because a destructor that runs during
  // another exception must not throw.
  struct RemoveWork {
    const HeldWorkFolder& work;
    ~RemoveWork() {
      std::error_code ec;
      removeTree(work.path(), ec);
    }
  } removeWork{work};
  const std::filesystem::path dir(work.path());
  const std::filesystem::path listFile = dir / "concat_list.txt";
  std::vector<std::filesystem::path> pieces;
  for (size_t j = 0; j < kept.size(); ++j) {
    const PreviewVideoClip& c = *kept[j];
    std::filesystem::path piece = dir / format("preview_clip_%05zu.mp4", j);
    pieces.push_back(piece);
    std::vector<std::string> args;
    // An offset of a millisecond or less starts at the beginning of the file, without a seek.
    if (c.SourceOffset > 0.001) args.insert(args.end(), {"-ss", format("%.6f", c.SourceOffset)});
    // For 4 seconds of source on 6 seconds of timeline the time stamps are multiplied by 1.5. The
    // picture is then fitted and centred on the common frame and resampled to 25 frames per
    // second. tpad repeats the last frame for as long as the whole timeline length, more than
    // rounding can leave short, and trim cuts the result back to 6 seconds. The last setpts makes
    // the piece start at zero.
    std::string filter = format(
        "setpts=%.10f*(PTS-STARTPTS),scale=%d:%d:force_original_aspect_ratio=decrease,"
        "pad=%d:%d:(ow-iw)/2:(oh-ih)/2:black,setsar=1,fps=25,tpad=stop_mode=clone:stop_duration=%.6f,"
        "trim=duration=%.6f,setpts=PTS-STARTPTS,format=yuv420p",
        c.TimelineDuration / c.SourceDuration, w, h, w, h, c.TimelineDuration, c.TimelineDuration);
    // Placed before -i, -t limits how much of the source is read, not how long the piece becomes;
    // the trim in the filter sets that. A key frame comes every 25 frames, one per second, with
    // scene-cut key frames turned off. The fixed time scale has to be the same in all pieces for
    // the join by copy.
    args.insert(args.end(), {"-t",          format("%.6f", c.SourceDuration),
                             "-i",          c.SourcePath,
                             "-vf",         filter,
                             "-an",         "-c:v",
                             "libx264",     "-preset",
                             "veryfast",    "-threads",
                             "1",           "-crf",
                             "24",          "-g",
                             "25",          "-keyint_min",
                             "25",          "-sc_threshold",
                             "0",           "-video_track_timescale",
                             "90000",       "-movflags",
                             "+faststart",  "-y",
                             piece.string()});
    CombinedRun run = runFFmpeg(args);
    if (!run.ok()) {
      throw Error(format("failed to normalize preview clip %zu: ", j) + run.error->message() +
                  ", output: " + run.output);
    }
    // Reported once the piece is finished, so the count stands for work done.
    step(static_cast<int>(j) + 1, total);
  }

  try {
    writeWorkingFile(listFile, concatListText(pieces));
  } catch (const std::exception& e) {
    throw wrap("failed to create preview concat list", e);
  }
  // -safe 0 lets the concat reader accept absolute paths in the list. The picture is copied, not
  // encoded, and relies on the pieces having been made with equal settings.
  CombinedRun join = runFFmpeg({"-f", "concat", "-safe", "0", "-i", listFile.string(), "-c:v", "copy", "-an",
                                "-movflags", "+faststart", "-y", output});
  if (!join.ok()) throw commandError("failed to concatenate playback preview", join);
  step(total, total);
}

void FFmpegWrapper::retimeReviewVideo(const std::string& input, const std::string& output, double sourceDuration,
                                      double targetDuration) const {
  double rate = 25;
  try {
    // Only a positive rate replaces the default: "0/1" parses to 0 without an error, and 25 then
    // stays.
    double probed = GetVideoFrameRate(input);
    if (probed > 0) rate = probed;
  } catch (const Error&) {
    // An unreadable rate falls back to 25 frames per second.
  }
  auto [threads, filterThreads] = exportEncodingThreadLimits();
  // Repeating the last frame fills any gap that rounding leaves at the end, and trim then cuts to
  // the target. Without the padding the result could end a frame early.
  std::string filter = format(
      "setpts=%.10f*(PTS-STARTPTS),fps=%.8f,tpad=stop_mode=clone:stop_duration=%.6f,trim=duration=%.6f,"
      "format=yuv420p",
      targetDuration / sourceDuration, rate, targetDuration, targetDuration);
  // -threads is given twice on purpose: before -i it limits the decoder, and after it the encoder.
  CombinedRun run = runFFmpeg({"-y",          "-filter_threads",
                               filterThreads, "-threads",
                               threads,       "-i",
                               input,         "-an",
                               "-vf",         filter,
                               "-c:v",        "libx264",
                               "-preset",     "fast",
                               "-crf",        "16",
                               "-r",          format("%.8f", rate),
                               "-fps_mode",   "cfr",
                               "-t",          format("%.6f", targetDuration),
                               "-threads",    threads,
                               "-loglevel",   "error",
                               output});
  if (!run.ok()) throw Error("候选配音视频适配失败: " + run.error->message() + ": " + run.output);
}

// Builds the command without running it. As -t comes after -i, duration is the length of the
// finished clip: 5 seconds at speed 2 use up 10 seconds of source. The sound flag has to match the
// input, because the filter graph names its sound stream.
std::vector<std::string> trimVideoClipArgs(const std::string& input, const std::string& output, double offset,
                                           double duration, double speed, bool hasAudio) {
  auto [threads, filterThreads] = exportEncodingThreadLimits();
  std::vector<std::string> args = {"-filter_threads", filterThreads, "-filter_complex_threads",
                                   filterThreads,     "-threads",    threads};
  if (offset > 0.001) args.insert(args.end(), {"-ss", format("%.3f", offset)});
  args.insert(args.end(), {"-i", input, "-t", format("%.3f", duration)});
  // Speed 2 gives setpts=0.5000*PTS, which halves the time stamps. At a speed of exactly 1 no
  // filter is needed, though the picture is still encoded again.
  if (speed != 1) {
    std::string setpts = format("setpts=%.4f*PTS", 1 / speed);
    // Picture and sound both change pace here, so they go through one graph, and the labels [v]
    // and [a] are mapped to the output. Changing one without the other would pull them out of
    // step.
    if (hasAudio) {
      // The tempo chain keeps every atempo stage inside the range FFmpeg accepts.
      args.insert(args.end(), {"-filter_complex", "[0:v]" + setpts + "[v];[0:a]" + atempoChain(speed) + "[a]", "-map",
                               "[v]", "-map", "[a]"});
    } else {
      args.insert(args.end(), {"-vf", setpts, "-an"});
    }
  } else if (hasAudio) {
    args.insert(args.end(), {"-c:a", "aac"});
  } else {
    args.push_back("-an");
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "fast", "-crf", "16", "-threads", threads, "-y"});
  appendProgressArgs(args);
  args.push_back(output);
  return args;
}

// An invalid duration is refused, while a negative offset becomes 0 and a speed that is not
// positive becomes 1. Progress is measured against duration, which is the length of the output.
void FFmpegWrapper::TrimVideoClipProgress(const std::string& input, const std::string& output,
                                          const ProgressFunc& progress, double offset, double duration,
                                          double speed) const {
  if (duration <= 0) throw Error(format("video clip duration must be positive, got %.3f", duration));
  if (offset < 0) offset = 0;
  if (speed <= 0) speed = 1;
  // The source is probed first because a graph that names [0:a] fails on an input without sound.
  bool hasAudio = probeHasAudioStream(input);
  try {
    runWithProgress(trimVideoClipArgs(input, output, offset, duration, speed, hasAudio), progress, duration);
  } catch (const Error& e) {
    throw wrapText(
        format("failed to trim video clip (source=%s, offset=%.3f, duration=%.3f): ", input.c_str(), offset, duration) +
            e.message(),
        e);
  }
}

void FFmpegWrapper::TrimVideoClip(const std::string& input, const std::string& output, double offset, double duration,
                                  double speed) const {
  TrimVideoClipProgress(input, output, nullptr, offset, duration, speed);
}

// Cuts the clips into pieces in workDir, then joins them by copying. Nothing here creates workDir,
// so it has to exist when there is more than one clip. The piece and list names are fixed, so two
// joins running at once need separate folders.
void FFmpegWrapper::ConcatVideoClipsProgress(const std::vector<VideoClipInfo>& clips, const std::string& defaultSource,
                                             const std::string& workDir, const ProgressFunc& progress,
                                             const std::string& output) const {
  if (clips.empty()) throw Error("no clips to concat");
  std::vector<const VideoClipInfo*> kept;
  double total = 0;
  for (const auto& c : clips) {
    if (c.Duration >= kMinJoinClip) {
      kept.push_back(&c);
      total += c.Duration;
    }
  }
  if (kept.empty()) throw Error(format("no valid clips to concat (all clips shorter than %.3fs)", kMinJoinClip));
  // A clip without a path of its own is cut from the default source.
  auto sourceOf = [&](const VideoClipInfo& c) { return c.SourcePath.empty() ? defaultSource : c.SourcePath; };

  // A single clip is cut straight into the output, with no pieces and no list, and its progress is
  // passed on unscaled.
  if (kept.size() == 1) {
    const VideoClipInfo& c = *kept.front();
    TrimVideoClipProgress(sourceOf(c), output, progress, c.Offset, c.Duration, c.Speed);
    return;
  }

  const std::filesystem::path dir(workDir);
  const std::filesystem::path listFile = dir / "concat_list.txt";
  std::vector<std::filesystem::path> pieces;
  auto removePieces = [&] {
    for (const auto& p : pieces) removeWorkingFile(p);
  };

  double before = 0;
  for (size_t j = 0; j < kept.size(); ++j) {
    const VideoClipInfo& c = *kept[j];
    std::filesystem::path piece = dir / format("clip_%zu.mp4", j);
    ProgressFunc mapped;
    if (progress && total > 0) {
      // Cutting fills the first 98 percent, weighted by length. With clips of 6 and 4 seconds, the
      // second one at 50 percent reports (2 + 6) / 10 * 98 = 78.4. The running sum is captured by
      // value, so each callback keeps the start of its own clip.
      mapped = [&progress, before, d = c.Duration, total](double p) { progress((p * d / 100 + before) / total * 98); };
    }
    // Listed before it is made, so that a half-written piece is removed too when the cut fails.
    pieces.push_back(piece);
    try {
      TrimVideoClipProgress(sourceOf(c), piece.string(), mapped, c.Offset, c.Duration, c.Speed);
    } catch (const Error& e) {
      removePieces();
      throw wrapText(format("failed to trim clip %zu: ", j) + e.message(), e);
    } catch (...) {
      // Anything thrown that is not an Error goes on unchanged, but the pieces still have to be
      // removed first.
      removePieces();
      throw;
    }
    before += c.Duration;
  }

  try {
    writeWorkingFile(listFile, concatListText(pieces));
  } catch (const std::exception& e) {
    // The list may be partly written when this fails, so it is removed along with the pieces.
    removePieces();
    removeWorkingFile(listFile);
    throw wrap("failed to create concat list", e);
  }

  // With -c copy both picture and sound are taken over without another encode.
  std::vector<std::string> args = {"-f", "concat", "-safe", "0", "-i", listFile.string(), "-c", "copy"};
  appendProgressArgs(args);
  args.insert(args.end(), {"-y", output});
  ProgressFunc mapped;
  // The join covers the last 2 percent: 50 becomes 99.
  if (progress) mapped = [&progress](double p) { progress(98 + p * 0.02); };
  try {
    runWithProgress(args, mapped, total);
  } catch (const Error& e) {
    removePieces();
    removeWorkingFile(listFile);
    throw wrap("failed to concat video clips", e);
  } catch (...) {
    removePieces();
    removeWorkingFile(listFile);
    throw;
  }
  removePieces();
  removeWorkingFile(listFile);
  // The final 100 is sent only after the join has succeeded and the working files are gone.
  if (progress) progress(100);
}

void FFmpegWrapper::ConcatVideoClips(const std::vector<VideoClipInfo>& clips, const std::string& defaultSource,
                                     const std::string& workDir, const std::string& output) const {
  ConcatVideoClipsProgress(clips, defaultSource, workDir, nullptr, output);
}

void ffmpeg_detail::appendExportVideoEncoder(std::vector<std::string>& args, const FinalEncodeOptions& options,
                                             const std::optional<exportEncodingPlan>& plan,
                                             const std::string& threads) {
  // A plan brings the complete encoder arguments, so neither the thread count nor the preset is
  // added to them here.
  if (plan) {
    std::vector<std::string> encoder = exportVideoEncodingArgs(*plan);
    args.insert(args.end(), encoder.begin(), encoder.end());
  } else {
    std::string codec = options.VideoCodec.empty() ? "libx264" : options.VideoCodec;
    args.insert(args.end(), {"-c:v", codec, "-threads", threads});
    // The preset name belongs to these two encoders; another one may refuse it or give it a
    // different meaning.
    if (codec == "libx264" || codec == "libx265") args.insert(args.end(), {"-preset", "fast"});
  }
}

void ffmpeg_detail::appendExportAudioEncoder(std::vector<std::string>& args, const FinalEncodeOptions& options,
                                             const std::optional<exportEncodingPlan>& plan) {
  if (plan) {
    // The plan's bit rate is written without a suffix, which FFmpeg reads as bits per second.
    args.insert(args.end(), {"-c:a", plan->AudioCodec, "-b:a", std::to_string(plan->AudioBitrate)});
  } else {
    args.insert(args.end(), {"-c:a", options.AudioCodec.empty() ? "aac" : options.AudioCodec, "-b:a", "192k"});
  }
}

// Builds the final encode's command without running it. The order of the inputs matters: the video
// is input 0 and the separate sound, if there is one, is input 1, and the -map arguments at the
// end rely on that.
std::vector<std::string> exportVideoArgs(const std::string& video, const std::string& audio, const std::string& assPath,
                                         const std::string& output, const FinalEncodeOptions& options, double total,
                                         const std::optional<exportConcatInput>& concat, bool bound,
                                         const std::optional<exportEncodingPlan>& plan) {
  auto [threads, filterThreads] = exportEncodingThreadLimits();
  const bool hasAudio = !audio.empty();
  std::vector<std::string> args = {"-filter_threads", filterThreads, "-filter_complex_threads",
                                   filterThreads,     "-threads",    threads};
  // These describe the input that follows, so they have to stand before its -i. In this case the
  // video argument is the path of a concat list, not of a video.
  if (concat) args.insert(args.end(), {"-f", "concat", "-safe", "0", "-auto_convert", "1"});
  args.insert(args.end(), {"-i", video});
  if (hasAudio) args.insert(args.end(), {"-i", audio});

  appendExportVideoEncoder(args, options, plan, threads);
  // Joined sources can differ in frame rate, so the output is held to one constant rate.
  if (concat) args.insert(args.end(), {"-r", concat->FrameRate, "-fps_mode", "cfr"});
  // Bound means that the output ends with the picture or at the given total. For a total of 60
  // seconds with 57 of sound, apad adds silence and -t stops at 60. Without a separate sound
  // track, -an leaves the sound out.
  if (bound) {
    args.push_back(hasAudio ? "-shortest" : "-an");
    // A sound track that ends before the picture (the last dubbed line ends early) is padded with
    // silence, so -shortest never cuts the picture and the output is exactly the total long.
    if (hasAudio && total > 0) args.insert(args.end(), {"-af", "apad"});
    if (total > 0) args.insert(args.end(), {"-t", format("%.6f", total)});
  }
  // The quality setting counts only without a plan; a value of 0 or less stands for the default of
  // 18.
  if (!plan) args.insert(args.end(), {"-crf", options.Quality > 0 ? std::to_string(options.Quality) : "18"});
  if (hasAudio) appendExportAudioEncoder(args, options, plan);
  // Needs both the switch and a subtitle path; with either one missing the picture passes
  // unfiltered.
  if (options.BurnSubtitle && !assPath.empty()) {
    args.insert(args.end(), {"-vf", exportASSFilter(assPath)});
  }
  // The question mark makes the source's own sound optional, so a silent video does not fail the
  // export. The separate track has none: when it was given, it has to be there.
  args.insert(args.end(), {"-map", "0:v:0", "-map", hasAudio ? "1:a:0" : "0:a:0?", "-y"});
  args.insert(args.end(), {"-progress", "pipe:1", "-nostats", "-loglevel", "error", output});
  return args;
}

// Both public export methods end here. An Error from the run comes out with the export context in
// front.
void FFmpegWrapper::exportVideoProgress(const std::string& video, const std::string& audio, const std::string& assPath,
                                        const std::string& output, const FinalEncodeOptions& options, double total,
                                        const std::optional<exportConcatInput>& concat, bool bound,
                                        const ProgressFunc& progress,
                                        const std::optional<exportEncodingPlan>& plan) const {
  if (options.BurnSubtitle && !assPath.empty()) {
    // The filter text is logged before the encode and flushed at once, so it is visible while a
    // long run is still going.
    std::printf("[ExportVideo] ASS filter: %s\n", exportASSFilter(assPath).c_str());
    std::fflush(stdout);
  }
  try {
    runWithProgress(exportVideoArgs(video, audio, assPath, output, options, total, concat, bound, plan), progress,
                    total);
  } catch (const Error& e) {
    throw wrap("failed to export video", e);
  }
}

// Runs without progress, total, concat list or plan, so the encoder follows from the options
// alone.
void FFmpegWrapper::ExportVideo(const std::string& video, const std::string& audio, const std::string& assPath,
                                const std::string& output, const FinalEncodeOptions& options) const {
  exportVideoProgress(video, audio, assPath, output, options, 0, std::nullopt, false, nullptr, std::nullopt);
}

// As the export is not bound, total serves only to work out the progress and does not cut the
// output.
void FFmpegWrapper::ExportVideoProgress(const std::string& video, const std::string& audio, const std::string& assPath,
                                        const std::string& output, const FinalEncodeOptions& options,
                                        const ProgressFunc& progress, double total) const {
  exportVideoProgress(video, audio, assPath, output, options, total, std::nullopt, false, progress, std::nullopt);
}

}  // namespace tarvio
