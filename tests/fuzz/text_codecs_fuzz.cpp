// Small readers of text that comes from outside: RFC 3339 times, FFmpeg's "hh:mm:ss.ff" times,
// base64 (byte arrays and uploads from the page) and nvidia-smi's CSV.
// Each refuses bad text with an error, never a crash, and what we write reads back unchanged.
#include <string>
#include <string_view>

#include "ai/hardware_probe.h"
#include "fuzz/fuzz_support.h"
#include "media/ffmpeg_wrapper.h"
#include "util/base64.h"
#include "util/errors.h"
#include "util/time_util.h"

using namespace tarvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  timeutil::SysTime t;
  if (timeutil::parseRFC3339(text, t)) {
    const std::string written = timeutil::rfc3339Nano(t);
    timeutil::SysTime again;
    FUZZ_CHECK(timeutil::parseRFC3339(written, again), "our own time %s does not read back", written.c_str());
    FUZZ_CHECK(again == t, "%s reads back as another time", written.c_str());
  }

  try {
    parseDuration(text);
  } catch (const Error&) {
  }

  FUZZ_CHECK(base64::decode(base64::encode(text)) == text, "bytes change through base64");
  try {
    const std::string bytes = base64::decode(text);
    FUZZ_CHECK(base64::decode(base64::encode(bytes)) == bytes, "decoded bytes change through base64");
  } catch (const Error&) {
  }

  try {
    parseNvidiaSmiDevices(text);
  } catch (const Error&) {
  }
  parseInferenceVRAM(text);
  return 0;
}
