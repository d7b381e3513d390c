// The header of a WAV file the user or a server brought: the length read from it is either left
// to FFprobe or a finite, non-negative count of seconds that the data chunk inside the file holds.
#include <cmath>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "media/wav_header.h"

using namespace tarvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  for (std::uint64_t fileSize : {static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size) + 4096,
                                 static_cast<std::uint64_t>(size) / 2}) {
    if (auto seconds = wavDurationFromHeader(head, fileSize)) {
      FUZZ_CHECK(std::isfinite(*seconds) && *seconds >= 0, "duration %f", *seconds);
      // At most every byte of the file is sound, at least one bit per sample at 2^32 Hz.
      FUZZ_CHECK(*seconds <= static_cast<double>(fileSize) * 8 + 1, "duration %f for %llu bytes", *seconds,
                 static_cast<unsigned long long>(fileSize));
    }
  }
  return 0;
}
