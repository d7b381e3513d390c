#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/export_encoding.h"
#include "media/export_picture.h"
#include "media/ffmpeg_wrapper.h"
#include "media/media_probe.h"
#include "models/project.h"
#include "util/context.h"
#include "util/log_func.h"

// The source-matched encoding plan of an export: unless the user fixed a quality, the source is
// probed, a video bitrate budget of 1.25 × the source's is set, short samples of the export's own
// picture are rendered losslessly as a reference, and at most five CRFs are tried by binary
// search on SSIM. Planning never fails an export: every problem leaves the high-quality defaults.
namespace tarvio {

// One trial encode.
struct exportQualitySample {
  int CRF = 0;
  double Bitrate = 0;  // bits per second of the encoded sample
  double SSIM = 0;     // the "All" value
};

// What the plan reads of the source.
struct exportSourceProbe {
  std::string Codec;
  double Duration = 0;
  double VideoBitrate = 0;  // bits per second, 0 when unknown
  double AudioBitrate = 0;
};

inline constexpr const char* kExportSourceInvalid = "原视频缺少有效的视频流或时长";

// A text that parses as a finite float above 0, else 0.
double exportPositiveNumber(std::string_view text);

// FFprobe's reply to runExportProbe read as the plan reads it: cover pictures are skipped, the
// first audio stream with a bit rate gives the audio bitrate, and a missing video bitrate is
// estimated from the container's size or bit rate when there is exactly one video stream. Throws
// the parse error, or kExportSourceInvalid without a video codec or a duration.
exportSourceProbe decodeExportSourceProbe(std::string_view reply);

// The picture the plan samples: a file (or, with Concat, a concat list), or with Pieces the graph
// the final encode builds.
struct ExportPlanPicture {
  std::string InputPath;
  std::optional<exportConcatInput> Concat;
  std::vector<exportPicturePiece> Pieces;  // not empty: sampled through the graph of Layout
  exportPictureLayout Layout;
};

// Inputs of one plan, in the order the export run gives them.
struct ExportPlanInputs {
  std::string SourcePath;     // the original video: codec and bitrates
  ExportPlanPicture Picture;  // what the export encodes from
  std::string SubtitlePath;   // the burnt ASS file, or empty
  std::string WorkFolder;     // the sampling folder is made inside
  double OutputDuration = 0;
  ExportOptions Options;  // format, videoCodec, audioCodec, quality
  bool IncludeAudio = false;
  LogFunc Log;
  std::function<void(double percent)> Progress;
  Context Ctx;  // the run's own; the plan adds its deadline
};

// Replacements of the plan's steps, for tests; an empty entry runs the real step.
struct ExportQualityHooks {
  std::function<exportSourceProbe(const Context& ctx, const std::string& path)> probeSource;
  // FFmpeg runs of the plan ("-encoders" and the reference renders): combined output or a throw.
  std::function<std::string(const Context& ctx, const std::vector<std::string>& args)> runSample;
  std::function<std::pair<std::string, double>(const Context& ctx, const std::string& samplingFolder)> reference;
  std::function<exportQualitySample(const Context& ctx, const std::string& referenceList, double sampledSeconds,
                                    const exportEncodingPlan& plan)>
      measure;
  std::chrono::milliseconds deadline{90000};
};

// Always returns a plan; see the file comment.
exportEncodingPlan planSourceMatchedExport(const FFmpegWrapper& ffmpeg, const ExportPlanInputs& in,
                                           const ExportQualityHooks& hooks = {});

// FFprobe's JSON of the source (streams and format), killed when ctx ends.
std::string runExportProbe(const FFmpegWrapper& ffmpeg, const Context& ctx, const std::string& path);
// Read in-process through libavformat, FFprobe (runExportProbe) where that cannot open the file.
exportSourceProbe probeExportSource(const FFmpegWrapper& ffmpeg, const Context& ctx, const std::string& path);
// The in-process probe as runExportProbe's reply: the same fields, the same texts.
std::string exportProbeReply(const ProbedMedia& media);
// FFmpeg's combined output; on failure the context's error once it ended, else "<exit>: <last 1200
// bytes of output>".
std::string runExportSample(const FFmpegWrapper& ffmpeg, const Context& ctx, const std::vector<std::string>& args);
// Renders the lossless reference samples into samplingFolder; returns the reference list and the
// seconds sampled.
std::pair<std::string, double> prepareExportQualityReference(const FFmpegWrapper& ffmpeg, const Context& ctx,
                                                             const ExportPlanInputs& in,
                                                             const std::string& samplingFolder,
                                                             const ExportQualityHooks& hooks = {});
// The lossless codec of the reference samples of a picture: Ut Video where every file behind it is
// 8-bit planar YUV of one format, else FFV1.
std::string exportQualityReferenceCodec(const ExportPlanPicture& picture);
// One trial: encodes the reference with the plan's CRF and compares it by SSIM.
exportQualitySample measureExportQuality(const FFmpegWrapper& ffmpeg, const Context& ctx,
                                         const std::string& referenceList, const std::string& samplingFolder,
                                         double sampledSeconds, const exportEncodingPlan& plan);

// The same as one of `sharing` trials run at once: the decoding and filter threads share the processors
// between them (the encoder's are not, so the trial encodes the same bytes), and each candidate
// file is named after its CRF.
exportQualitySample measureExportQualityShared(const FFmpegWrapper& ffmpeg, const Context& ctx,
                                               const std::string& referenceList, const std::string& samplingFolder,
                                               double sampledSeconds, const exportEncodingPlan& plan, size_t sharing);

// The reference samples of an output of D seconds: (offset, length) pairs.
std::vector<std::pair<double, double>> exportQualitySampleWindows(double outputDuration);

}  // namespace tarvio
