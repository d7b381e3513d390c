#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/export_encoding.h"
#include "media/ffmpeg_wrapper.h"
#include "util/context.h"

// The single-pass input of an export whose picture is a row of whole, untouched clip files of one
// encoding (typically the retimed per-line slices): FFmpeg reads them one after another through a
// concat list and the final encode makes the output in one pass. When the clips do not allow it,
// the reason says why and the export builds its picture in the final encode's filter graph.
namespace tarvio {

// One stream of FFprobe's reply (texts as FFprobe gives them, except the two integers).
struct exportVideoStream {
  std::string CodecType;    // codec_type
  std::string Codec;        // codec_name
  int Width = 0;            // width
  int Height = 0;           // height
  std::string PixelFormat;  // pix_fmt
  std::string FrameRate;    // r_frame_rate
  std::string TimeBase;     // time_base
  std::string AspectRatio;  // sample_aspect_ratio
  std::string StartTime;    // start_time
  std::string Duration;     // duration
};

inline constexpr const char* kClipNotSoleVideoStream = "片段不是独立视频流";

// FFprobe's {"streams": [...]} reply. Throws on text that is not such a reply, and
// kClipNotSoleVideoStream unless it holds exactly one stream and that stream is video.
exportVideoStream decodeExportVideoStream(std::string_view reply);

// Probes one clip file; a probe that runs past `timeout` is killed and fails.
exportVideoStream probeExportVideoStream(const FFmpegWrapper& ffmpeg, const std::string& path,
                                         const Context& ctx = Context(),
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// One entry of the concat list: "file '<path>'" (quoted so FFmpeg takes every byte as it is; an
// apostrophe is written as '\''), "option format_whitelist <kMediaDemuxers>" (the entry is read
// only as media) and "duration <seconds with six decimals>".
std::string exportConcatEntry(const std::string& absolutePath, double duration);

// Exactly one of the two is set.
struct exportConcatCheck {
  std::optional<exportConcatInput> input;
  std::string reason;
};

// Checks the clips and, when they can be read directly, writes export_input.ffconcat (mode 0600)
// into tempDir. Probes run four at a time; progress gets finished ÷ clips × 100 after each.
exportConcatCheck prepareExportConcatInput(const FFmpegWrapper& ffmpeg, const std::vector<VideoClipInfo>& clips,
                                           const std::string& pictureSource, const std::string& tempDir,
                                           const std::function<void(double)>& progress, const Context& ctx = Context());

}  // namespace tarvio
