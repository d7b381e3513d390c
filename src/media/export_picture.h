#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/export_encoding.h"
#include "media/ffmpeg_wrapper.h"

// The picture of an export assembled inside the final encode. Every clip is read from an input of
// its own (seeked to its offset and limited to the span it needs), brought to one size, one frame
// rate and one time base, cut or held on its last frame to exactly its slot on a common frame
// grid, and the pieces are joined in order by one filter graph. The picture is decoded once and
// encoded once: no clip files, no intermediate join, no second generation of loss, and picture and
// sound cannot drift apart however the clips differ.
namespace tarvio {

// One clip of the picture.
struct exportPicturePiece {
  std::string SourcePath;
  double Offset = 0;    // seconds into the source
  double Duration = 0;  // seconds on the timeline
  double Speed = 1;     // 0 or less: 1
};

// What every piece is brought to.
struct exportPictureLayout {
  int Width = 0;
  int Height = 0;
  std::string FrameRate;  // "25/1", "30000/1001"
};

// A built graph: the inputs in order, the graph text whose output pad is Output, and the number of
// frames it gives.
struct exportPictureGraph {
  std::vector<std::string> InputArgs;
  int Inputs = 0;
  std::string Graph;
  std::string Output = "[vout]";
  std::string FrameRate;
  std::int64_t Frames = 0;
};

// Frames per second of a rate text ("30000/1001", "25"), or 0 when it is not a positive rate.
double exportFrameRateValue(const std::string& frameRate);

// The frame where a timeline time falls on the grid of `fps` (rounded to the nearest frame).
std::int64_t exportFrameIndex(double seconds, double fps);

// Builds the graph of the pieces, in order. A piece's slot runs from the grid frame of its start
// (the sum of the durations before it) to the grid frame of its end, so the slots tile the
// timeline and the whole gives exactly round(total × rate) frames; a piece whose slot holds no
// frame is left out. windowStart/windowLength (seconds, length < 0 for all) keep only that stretch
// of the timeline, for quality samples. subtitleFilter, when not empty, is applied to the joined
// picture at its export times (the exportASSFilter text). decoderThreads is given to every input.
// Throws when the layout is unusable or no piece holds a frame.
exportPictureGraph buildExportPictureGraph(const std::vector<exportPicturePiece>& pieces,
                                           const exportPictureLayout& layout, const std::string& subtitleFilter,
                                           double windowStart = 0, double windowLength = -1,
                                           const std::string& decoderThreads = "");

// The decoder thread count each input gets: the encoder budget for a few pieces, fewer when many
// inputs are open at once (every input keeps its decoder for the whole run).
std::string exportPictureDecoderThreads(std::size_t pieces);

// The final encode's command line for a built graph (the audio input, when given, follows the
// pieces). Graphs longer than fit into one argument go through scriptPath (written by the caller).
std::vector<std::string> exportPictureVideoArgs(const exportPictureGraph& graph, const std::string& audio,
                                                const std::string& output, const FinalEncodeOptions& options,
                                                double total, bool bound, const std::optional<exportEncodingPlan>& plan,
                                                const std::string& scriptPath = "");

// The final export encode from a graph: the same encoder, audio and progress handling as
// exportVideoProgress. The subtitle filter is already part of the graph. workDir holds the graph
// script when the graph is too long for the command line. "failed to export video: %w".
void exportPictureVideoProgress(const FFmpegWrapper& ffmpeg, const exportPictureGraph& graph, const std::string& audio,
                                const std::string& output, const FinalEncodeOptions& options, double total, bool bound,
                                const ProgressFunc& progress, const std::optional<exportEncodingPlan>& plan,
                                const std::string& workDir);

}  // namespace tarvio
