#include "media/media_handover.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "media/ffmpeg_wrapper.h"
#include "platform/path_grants.h"
#include "util/errors.h"

namespace tarvio {

namespace {

bool probes(const FFmpegWrapper& ffmpeg, const std::string& path, bool video) {
  try {
    if (video) {
      ffmpeg.ValidateVideoStream(path);
    } else {
      ffmpeg.ValidateAudioStream(path);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void checkMediaHandOver(const std::string& path, MediaNeed need) {
  // Opened without blocking and checked on the descriptor: a FIFO, a device or a folder is refused
  // before any reader touches it.
  checkSourceFile(path, kMaxMediaSourceBytes);
  const FFmpegWrapper ffmpeg = NewFFmpegWrapper();
  switch (need) {
    case MediaNeed::Video:
      if (!probes(ffmpeg, path, true)) throw Error("不是有效的视频文件（没有可读取的视频画面）: " + path);
      return;
    case MediaNeed::Audio:
      if (!probes(ffmpeg, path, false)) throw Error("不是有效的音频文件（没有可读取的声音）: " + path);
      return;
    case MediaNeed::Any:
      if (!probes(ffmpeg, path, true) && !probes(ffmpeg, path, false)) {
        throw Error("不是有效的音频或视频文件: " + path);
      }
      return;
  }
}

void checkExistingAudioHandOver(const std::vector<std::string>& paths, const std::string& folder) {
  std::set<std::string> seen;
  for (const std::string& named : paths) {
    if (named.empty()) continue;
    const std::filesystem::path given(named);
    const std::string path =
        given.is_absolute() || folder.empty() ? named : (std::filesystem::path(folder) / given).string();
    if (!seen.insert(path).second) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    checkMediaHandOver(path, MediaNeed::Audio);
  }
}

}  // namespace tarvio
