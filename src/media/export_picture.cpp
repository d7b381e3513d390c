/*
 * Turns timeline clips into one FFmpeg run that trims, retimes, joins and encodes the picture. The
 * graph is built first: each clip's slot is measured in whole frames, and its input options and
 * filter chain are added in the same order, so input numbers and labels agree. The argument
 * builder then places those inputs ahead of the sound. The runner passes the graph inline or
 * through a script file, which it removes whether the encode succeeds or fails.
 */
#include "media/export_picture.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "media/ffmpeg_internal.h"

namespace tarvio {

using namespace ffmpeg_detail;

namespace {

// Source read past a piece's span, so the rate conversion sees the frame that ends the slot; what
// the source lacks beyond that is held from its last frame.
constexpr double kReadMargin = 0.1;
// One argument may not exceed 128 KiB on Linux; longer graphs go through a script file.
constexpr std::size_t kInlineGraphLimit = 96 * 1024;

}  // namespace

double exportFrameRateValue(const std::string& frameRate) {
  if (frameRate.find('/') != std::string::npos) {
    const double frame = exportFrameDuration(frameRate);
    // The helper gives seconds per frame, so the rate is its inverse: "25/1" gives 0.04 and then
    // 25.
    return frame > 0 ? 1.0 / frame : 0;
  }
  double v = 0;
  if (!parseFloat(frameRate, v) || !std::isfinite(v) || v <= 0) return 0;
  return v;
}

std::int64_t exportFrameIndex(double seconds, double fps) {
  if (!std::isfinite(seconds) || seconds <= 0 || fps <= 0) return 0;
  return std::llround(seconds * fps);
}

// The count applies to each input, so 16 pieces at 2 threads already ask for 32 decoder threads.
std::string exportPictureDecoderThreads(std::size_t pieces) {
  if (pieces <= 4) return exportEncodingThreadLimits().first;
  if (pieces <= 16) return "2";
  return "1";
}

exportPictureGraph buildExportPictureGraph(const std::vector<exportPicturePiece>& pieces,
                                           const exportPictureLayout& layout, const std::string& subtitleFilter,
                                           double windowStart, double windowLength, const std::string& decoderThreads) {
  const double fps = exportFrameRateValue(layout.FrameRate);
  if (fps <= 0) throw Error("invalid export frame rate " + layout.FrameRate);
  if (layout.Width < 1 || layout.Height < 1) {
    throw Error(format("invalid export picture size %dx%d", layout.Width, layout.Height));
  }

  const std::int64_t windowFirst = exportFrameIndex(windowStart, fps);
  // A negative length leaves the end open. Any other window keeps at least one frame: a start of 2
  // s and a length of 0.01 s at 25 fps give frames 50 to 51, end excluded.
  const std::int64_t windowEnd =
      windowLength < 0 ? INT64_MAX : windowFirst + std::max<std::int64_t>(1, exportFrameIndex(windowLength, fps));

  exportPictureGraph g;
  g.FrameRate = layout.FrameRate;
  const std::string fit =
      format("scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1",
             layout.Width, layout.Height, layout.Width, layout.Height);

  std::string labels;
  double position = 0;
  for (const exportPicturePiece& p : pieces) {
    // An unusable duration counts as 0; adding NaN to the running position would spoil every later
    // slot.
    const double duration = std::isfinite(p.Duration) && p.Duration > 0 ? p.Duration : 0;
    // Both edges are rounded from the running sum, so rounding errors do not add up and each slot
    // starts where the last one ended. Three pieces of 0.5 s at 25 fps have edges 0, 13, 25 and
    // 38, which gives 13, 12 and 13 frames.
    const std::int64_t slotFirst = exportFrameIndex(position, fps);
    position += duration;
    const std::int64_t slotEnd = exportFrameIndex(position, fps);
    const std::int64_t first = std::max(slotFirst, windowFirst);
    const std::int64_t end = std::min(slotEnd, windowEnd);
    // The position has already advanced, so a skipped piece still keeps its time on the timeline.
    if (end <= first) continue;

    const double speed = p.Speed > 0 && std::isfinite(p.Speed) ? p.Speed : 1;
    const std::int64_t frames = end - first;
    // Frames cut off by the window are timeline frames, so the speed converts them to source time:
    // 50 frames at 25 fps and speed 1.5 move the seek 3 s further. The span below is source time
    // too.
    const double offset = std::max(0.0, p.Offset) + static_cast<double>(first - slotFirst) / fps * speed;
    const double span = static_cast<double>(frames) / fps * speed + kReadMargin;

    // FFmpeg applies these options to the next -i, so they must come before this piece's path.
    if (!decoderThreads.empty()) g.InputArgs.insert(g.InputArgs.end(), {"-threads", decoderThreads});
    if (offset > 0) g.InputArgs.insert(g.InputArgs.end(), {"-ss", format("%.6f", offset)});
    g.InputArgs.insert(g.InputArgs.end(), {"-t", format("%.6f", span), "-i", p.SourcePath});

    const std::string label = format("[p%d]", g.Inputs);
    // Retiming comes before the fps filter, so the output frames are picked from the clip at its
    // final speed.
    const std::string retime = speed == 1 ? "setpts=PTS-STARTPTS" : format("setpts=(PTS-STARTPTS)/%.10f", speed);
    if (!g.Graph.empty()) g.Graph += ";";
    // tpad repeats the last frame without end and trim stops it at the slot's frame count, so a
    // short source is held and a long one cut. The shared size, pixel aspect and rate let concat
    // join the pieces.
    g.Graph += format("[%d:v]", g.Inputs) + retime + ",fps=" + layout.FrameRate + "," + fit +
               format(",tpad=stop_mode=clone:stop=-1,trim=end_frame=%lld,setpts=PTS-STARTPTS",
                      static_cast<long long>(frames)) +
               label;
    labels += label;
    g.Frames += frames;
    ++g.Inputs;
  }
  // Also reached with no pieces at all, or with a window that lies past the end of the timeline.
  if (g.Inputs == 0) throw Error("no video clip holds a whole frame");

  const std::string joined = subtitleFilter.empty() ? g.Output : "[vcat]";
  g.Graph += ";" + labels + format("concat=n=%d:v=1:a=0", g.Inputs) + joined;
  if (!subtitleFilter.empty()) {
    // Subtitles are timed on the export timeline: a window is moved to its export time for the
    // filter and back to 0 afterwards.
    const double shift = static_cast<double>(windowFirst) / fps;
    g.Graph += ";[vcat]";
    // The shift comes from the rounded window frame, not from windowStart, so the subtitles use
    // the same grid as the picture.
    if (windowFirst > 0) g.Graph += format("setpts=PTS+%.6f/TB,", shift);
    g.Graph += subtitleFilter;
    if (windowFirst > 0) g.Graph += ",setpts=PTS-STARTPTS";
    g.Graph += g.Output;
  }
  return g;
}

std::vector<std::string> exportPictureVideoArgs(const exportPictureGraph& graph, const std::string& audio,
                                                const std::string& output, const FinalEncodeOptions& options,
                                                double total, bool bound, const std::optional<exportEncodingPlan>& plan,
                                                const std::string& scriptPath) {
  auto [threads, filterThreads] = exportEncodingThreadLimits();
  const bool hasAudio = !audio.empty();
  std::vector<std::string> args = {"-filter_threads", filterThreads, "-filter_complex_threads",
                                   filterThreads,     "-threads",    threads};
  args.insert(args.end(), graph.InputArgs.begin(), graph.InputArgs.end());
  if (hasAudio) args.insert(args.end(), {"-i", audio});
  if (scriptPath.empty()) {
    args.insert(args.end(), {"-filter_complex", graph.Graph});
  } else {
    args.insert(args.end(), {"-filter_complex_script", scriptPath});
  }

  appendExportVideoEncoder(args, options, plan, threads);
  args.insert(args.end(), {"-r", graph.FrameRate, "-fps_mode", "cfr"});
  if (bound) {
    // Without a positive total no silence is added, so the output ends with the shorter of picture
    // and sound.
    if (hasAudio) args.push_back("-shortest");
    // Silence pads a sound track that ends before the picture; -t then cuts both to the total.
    if (hasAudio && total > 0) args.insert(args.end(), {"-af", "apad"});
    if (total > 0) args.insert(args.end(), {"-t", format("%.6f", total)});
  }
  // A plan carries its own CRF; without one, a quality of 0 or less becomes 18.
  if (!plan) args.insert(args.end(), {"-crf", options.Quality > 0 ? std::to_string(options.Quality) : "18"});
  if (hasAudio) appendExportAudioEncoder(args, options, plan);
  args.insert(args.end(), {"-map", graph.Output});
  // The sound was added after the pieces, so three pieces take inputs 0 to 2 and the sound is
  // "3:a:0".
  if (hasAudio) args.insert(args.end(), {"-map", std::to_string(graph.Inputs) + ":a:0"});
  args.insert(args.end(), {"-y", "-progress", "pipe:1", "-nostats", "-loglevel", "error", output});
  return args;
}

void exportPictureVideoProgress(const FFmpegWrapper& ffmpeg, const exportPictureGraph& graph, const std::string& audio,
                                const std::string& output, const FinalEncodeOptions& options, double total, bool bound,
                                const ProgressFunc& progress, const std::optional<exportEncodingPlan>& plan,
                                const std::string& workDir) {
  std::string script;
  if (graph.Graph.size() > kInlineGraphLimit) {
    // The name is fixed, so exports running at the same time need separate work folders.
    script = (std::filesystem::path(workDir) / "export_picture.filtergraph.txt").string();
    try {
      writeWorkingFile(script, graph.Graph);
    } catch (const Error& e) {
      throw wrap("failed to export video", wrap("failed to write filter_complex_script", e));
    }
  }
  try {
    ffmpeg.runWithProgress(exportPictureVideoArgs(graph, audio, output, options, total, bound, plan, script), progress,
                           total);
  } catch (const Error& e) {
    if (!script.empty()) removeWorkingFile(script);
    throw wrap("failed to export video", e);
  } catch (...) {
    // Exceptions other than Error pass on unchanged, without the export context, but the script is
    // still removed first.
    if (!script.empty()) removeWorkingFile(script);
    throw;
  }
  if (!script.empty()) removeWorkingFile(script);
}

}  // namespace tarvio
