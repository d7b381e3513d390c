#include "app/user_media.h"

#include "media/ffmpeg_wrapper.h"
#include "platform/path_grants.h"
#include "util/errors.h"

namespace tarvio {

namespace {

bool hasStream(const std::string& path, bool video) {
  try {
    const FFmpegWrapper ffmpeg = NewFFmpegWrapper();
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

void checkUserVideo(const std::string& path) {
  checkSourceFile(path, kMaxMediaSourceBytes);
  if (!hasStream(path, true)) throw Error("不是有效的视频文件（没有可读取的视频画面）: " + path);
}

void checkUserAudio(const std::string& path) {
  checkSourceFile(path, kMaxAudioSourceBytes);
  if (!hasStream(path, false)) throw Error("不是有效的音频文件（没有可读取的声音）: " + path);
}

void checkUserMedia(const std::string& path) {
  checkSourceFile(path, kMaxMediaSourceBytes);
  if (!hasStream(path, true) && !hasStream(path, false)) throw Error("不是有效的音频或视频文件: " + path);
}

}  // namespace tarvio
