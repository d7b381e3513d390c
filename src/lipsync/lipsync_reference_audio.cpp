// The reference voice of a video: its sound as a working WAV, checked to hold sound.
#include <system_error>

#include "lipsync/lipsync_project_manager.h"
#include "media/ffmpeg_wrapper.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace tarvio {

std::string ExtractLipSyncReferenceAudio(const std::string& videoPath, const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error("mkdir " + folder + ": " + systemErrorText(ec.value()));
  const std::string target = (fs::path(folder) / ("voice_reference_" + newUUID() + ".wav")).string();
  try {
    FFmpegWrapper ffmpeg = NewFFmpegWrapper();
    ffmpeg.ExtractAudio(videoPath, target);
    ffmpeg.ValidateAudioStream(target);
  } catch (const std::exception& e) {
    fs::remove(target, ec);
    throw wrap("提取视频参考音频失败", e);
  }
  return target;
}

}  // namespace tarvio
