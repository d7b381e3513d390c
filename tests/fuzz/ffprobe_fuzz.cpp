// What FFprobe and FFmpeg print about a file the user brought: the JSON of the resolution probe and
// of the video check (container, first video stream), the frame rate, FFmpeg's banner with its
// "Duration: hh:mm:ss.ff," and the -progress feed's lines. Every reader gives a value or refuses the
// text with an error; none crashes, and a progress line never reports more than 99 %.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "media/ffmpeg_wrapper.h"
#include "util/errors.h"

using namespace tarvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  try {
    parseProbedResolution(text);
  } catch (const Error&) {
  }
  try {
    parseProbedFrameRate(text);
  } catch (const Error&) {
  }
  try {
    const ProbedVideoKind kind = parseProbedVideoKind(text);
    FUZZ_CHECK(kind.codecType.empty() || kind.codecType == "video", "stream type %s", kind.codecType.c_str());
    FUZZ_CHECK(!kind.codecType.empty() || kind.codecName.empty(), "a codec without a video stream: %s",
               kind.codecName.c_str());
    // A text screen is never a video, whichever stream it holds.
    FUZZ_CHECK(!isRealVideo("tty", kind.codecName), "tty accepted with %s", kind.codecName.c_str());
  } catch (const Error&) {
  }

  double seconds = 0;
  parseBannerDuration(text, seconds);
  try {
    parseDuration(text);
  } catch (const Error&) {
  }

  std::string_view lines = text;
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    for (double total : {0.0, 0.001, 10.0, 7200.0}) {
      int percent = feedPercent(line, total);
      FUZZ_CHECK(percent >= -1 && percent <= 99, "progress %d%% from %.*s", percent, static_cast<int>(line.size()),
                 line.data());
    }
  }
  return 0;
}
