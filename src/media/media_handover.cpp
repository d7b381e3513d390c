/*
 * Probes an opened media file with FFmpeg for the stream a step needs, then pairs the held file
 * with the path a service will open by name. Each function that builds a pair probes first, so a
 * failed probe throws and no pair exists. Confirming is a separate, later call that the caller has
 * to make.
 */
#include "media/media_handover.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "media/ffmpeg_wrapper.h"
#include "platform/path_grants.h"
#include "util/errors.h"

namespace tarvio {

namespace {

// Turns the wrapper's throwing validation into a yes or no; any standard exception counts as no,
// whatever its cause.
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

void probeMediaFile(const SourceFile& file, MediaNeed need) {
  const FFmpegWrapper ffmpeg = NewFFmpegWrapper();
  const std::string through = file.readerPath();
  const std::string& path = file.path();
  switch (need) {
    case MediaNeed::Video:
      if (!probes(ffmpeg, through, true)) throw Error("不是有效的视频文件（没有可读取的视频画面）: " + path);
      return;
    case MediaNeed::Audio:
      if (!probes(ffmpeg, through, false)) throw Error("不是有效的音频文件（没有可读取的声音）: " + path);
      return;
    case MediaNeed::Any:
      // The sound probe runs only when the video probe fails: a sound-only file gives false, then
      // true, and passes.
      if (!probes(ffmpeg, through, true) && !probes(ffmpeg, through, false)) {
        throw Error("不是有效的音频或视频文件: " + path);
      }
      return;
  }
}

MediaHandOver::MediaHandOver(SourceFile file, std::string servicePath)
    : file_(std::move(file)), path_(std::move(servicePath)) {}

void MediaHandOver::confirm() const {
  if (!file_.isAt(path_)) throw Error("文件在检查后被替换: " + file_.path());
}

MediaHandOver checkMediaHandOver(const std::string& path, MediaNeed need) {
  // Opened without blocking and checked on the descriptor: a FIFO, a device or a folder is refused
  // before any reader touches it.
  SourceFile file(path, kMaxMediaSourceBytes);
  probeMediaFile(file, need);
  return MediaHandOver(std::move(file), path);
}

MediaHandOver handOverFile(SourceFile file, MediaNeed need) {
  probeMediaFile(file, need);
  // Taken before the return, which moves the file away.
  std::string path = file.resolvedPath();
  if (path.empty()) throw Error("文件不存在: " + file.path());
  return MediaHandOver(std::move(file), std::move(path));
}

std::vector<MediaHandOver> checkExistingAudioHandOver(const std::vector<std::string>& paths,
                                                      const std::string& folder) {
  std::vector<MediaHandOver> out;
  std::set<std::string> seen;
  for (const std::string& named : paths) {
    if (named.empty()) continue;
    const std::filesystem::path given(named);
    // With folder "/p", "a.wav" becomes "/p/a.wav"; duplicates are then found by this joined text,
    // so "./a.wav" counts as another path.
    const std::string path =
        given.is_absolute() || folder.empty() ? named : (std::filesystem::path(folder) / given).string();
    if (!seen.insert(path).second) continue;
    struct stat st {};
    // lstat does not follow links, so a dangling link is not skipped here but goes on to the
    // check.
    if (::lstat(path.c_str(), &st) != 0) continue;
    out.push_back(checkMediaHandOver(path, MediaNeed::Audio));
  }
  return out;
}

void confirmHandOvers(const std::vector<MediaHandOver>& handOvers) {
  // The first mismatch throws and leaves the rest unchecked; an empty list passes.
  for (const MediaHandOver& h : handOvers) h.confirm();
}

}  // namespace tarvio
