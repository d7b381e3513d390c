// A file the user brings (named .mp4, whatever it holds), as the in-process probe reads it: the
// probe answers with a reader of real media or not at all, and it never opens another file. The
// seeds include an HLS playlist, a DASH manifest and a concat list that name "canary.ts" beside
// them; any opening of that file is a finding.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "media/media_probe.h"

using namespace tarvio;

namespace {

// The items of a comma-separated list of reader names.
bool anyItemIn(std::string_view names, std::string_view list) {
  auto contains = [&list](std::string_view name) {
    for (size_t from = 0; from <= list.size();) {
      const size_t comma = std::min(list.find(',', from), list.size());
      if (list.substr(from, comma - from) == name) return true;
      from = comma + 1;
    }
    return false;
  };
  for (size_t from = 0; from <= names.size();) {
    const size_t comma = std::min(names.find(',', from), names.size());
    if (contains(names.substr(from, comma - from))) return true;
    from = comma + 1;
  }
  return false;
}

// The canary beside every input and the watch on its openings, made once.
int canaryWatch() {
  static const int fd = [] {
    const std::filesystem::path canary = fuzz::scratchDir() / "canary.ts";
    std::ofstream(canary, std::ios::binary) << std::string(188, '\x47');
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    FUZZ_CHECK(watch >= 0 && ::inotify_add_watch(watch, canary.c_str(), IN_OPEN) >= 0, "no watch on %s",
               canary.c_str());
    return watch;
  }();
  return fd;
}

bool canaryOpened() {
  alignas(inotify_event) char buf[4096];
  bool opened = false;
  while (::read(canaryWatch(), buf, sizeof buf) > 0) opened = true;
  return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  canaryWatch();
  // A new name per input: the probe keeps answers per path, size and modification time.
  static unsigned long long count = 0;
  const std::filesystem::path file = fuzz::scratchDir() / ("input-" + std::to_string(++count) + ".mp4");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto media = probeMediaInProcess(file.string());
  std::error_code ec;
  std::filesystem::remove(file, ec);

  FUZZ_CHECK(!canaryOpened(), "the probe opened a file the input names");
  if (media) {
    FUZZ_CHECK(anyItemIn(media->formatName, kMediaDemuxers), "read with %s", media->formatName.c_str());
  }
  return 0;
}
