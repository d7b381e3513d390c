/*
 * Builds argument strings for heavy encodes; the processor count sets the encoder threads, which
 * reach the video arguments and, for libx265, its own thread pool as well.
 */
#include "media/export_encoding.h"

#include <algorithm>

#include "media/ffmpeg_internal.h"
#include "platform/self_info.h"

namespace tarvio {

// Both counts are clamped, so 12 processors give 6 and 3, 64 give 16 and 4, and 1 or 0 still give
// 1 and 1.
std::pair<std::string, std::string> exportEncodingThreadLimitsFor(int processors) {
  int encoder = std::clamp(processors / 2, 1, 16);
  int filter = std::clamp(encoder / 2, 1, 4);
  return {std::to_string(encoder), std::to_string(filter)};
}

std::pair<std::string, std::string> exportEncodingThreadLimits() {
  return exportEncodingThreadLimitsFor(availableProcessorCount());
}

double exportFrameDuration(const std::string& frameRate) {
  const auto slash = frameRate.find('/');
  if (slash == std::string::npos || frameRate.find('/', slash + 1) != std::string::npos) return 0;
  double num = 0;
  double den = 0;
  if (!ffmpeg_detail::parseFloat(std::string_view(frameRate).substr(0, slash), num) ||
      !ffmpeg_detail::parseFloat(std::string_view(frameRate).substr(slash + 1), den)) {
    return 0;
  }
  // The negated test refuses NaN along with zero and negative parts.
  if (!(num > 0) || !(den > 0)) return 0;
  return den / num;
}

std::vector<std::string> exportVideoEncodingArgs(const exportEncodingPlan& plan) {
  const std::string threads = exportEncodingThreadLimits().first;
  std::vector<std::string> args = {"-c:v", plan.Codec, "-threads", threads, "-crf", std::to_string(plan.CRF)};
  if (plan.Codec == "libx264" || plan.Codec == "libx265") {
    args.insert(args.end(), {"-preset", "fast"});
  }
  if (plan.Codec == "libx265") {
    args.insert(args.end(),
                {"-x265-params", "pools=" + threads + ":frame-threads=2:log-level=error", "-tag:v", "hvc1"});
  } else if (plan.Codec == "libvpx-vp9") {
    // With libvpx-vp9, a bitrate of 0 lets -crf alone set the quality instead of acting under a
    // bitrate cap.
    args.insert(args.end(), {"-b:v", "0", "-deadline", "good", "-cpu-used", "3", "-row-mt", "1"});
  }
  return args;
}

namespace {

std::string escapeChars(const std::string& in, std::string_view chars) {
  std::string out;
  out.reserve(in.size() * 2);
  for (char c : in) {
    if (chars.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string exportASSFilter(const std::string& assPath) {
  // The graph parser removes its escapes first, so its level must be added last: "a:b" becomes
  // "a\:b" here and "a\\:b" after the next line.
  std::string optionLevel = escapeChars(assPath, "\\:'");
  std::string graphLevel = escapeChars(optionLevel, "\\'[],; ");
  return "ass=filename=" + graphLevel;
}

}  // namespace tarvio
