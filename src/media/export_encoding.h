#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Records and argument builders that the final export encode shares with the export pipeline.
namespace tarvio {

// The prepared single-pass input of an export: a concat list of untouched clip files.
struct exportConcatInput {
  std::string Path;  // the concat list passed as the video input
  int Width = 0;
  int Height = 0;
  std::string FrameRate;    // the clips' r_frame_rate ("30000/1001"), forced as the output rate
  std::string PixelFormat;  // the clips' pix_fmt, one for all
};

// The source-matched encoding plan of an export.
struct exportEncodingPlan {
  std::string Codec;  // FFmpeg video encoder: libx264, libx265, libvpx-vp9 or the user's
  int CRF = 0;
  std::string AudioCodec;         // FFmpeg audio encoder
  std::int64_t AudioBitrate = 0;  // bits per second
};

// Thread budget of every heavy encode (export, review retiming, clip trimming, lip sync):
// {encoder threads, filter threads} as decimal texts, from the processors available at start.
std::pair<std::string, std::string> exportEncodingThreadLimits();
// The same budget for a given processor count.
std::pair<std::string, std::string> exportEncodingThreadLimitsFor(int processors);

// Seconds per frame of a frame-rate text such as "30000/1001" (the second part divided by the
// first); 0 unless the text is exactly two numbers above 0 joined by "/".
double exportFrameDuration(const std::string& frameRate);

// Video encoder arguments of a plan ("-c:v" … with the codec's own extras). Never fails.
std::vector<std::string> exportVideoEncodingArgs(const exportEncodingPlan& plan);

// The "-vf" text that burns an ASS file into the picture. The path is escaped twice: once for the
// filter's option value (backslash, colon, quote) and once more for the filter graph (backslash,
// quote, brackets, comma, semicolon, space), so any file name reaches libass unchanged. On this
// platform a backslash is an ordinary file-name character, so it is escaped, not turned into "/".
std::string exportASSFilter(const std::string& assPath);

}  // namespace tarvio
