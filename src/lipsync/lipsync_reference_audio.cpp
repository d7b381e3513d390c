// The reference voice of a video: its sound as a working WAV, checked to hold sound.
#include <system_error>

#include "lipsync/lipsync_project_manager.h"
#include "media/ffmpeg_wrapper.h"
#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace tarvio {

std::string ExtractLipSyncReferenceAudio(const std::string& videoPath, const std::string& folder) {
  std::error_code ec;
  makeFolders(folder, ec);
  if (ec) throw Error("mkdir " + folder + ": " + systemErrorText(ec.value()));
  const std::string name = "voice_reference_" + newUUID() + ".wav";
  const std::string target = (fs::path(folder) / name).string();
  try {
    // Checked before it takes its name: a failed extraction leaves nothing.
    const FFmpegWrapper ffmpeg = NewFFmpegWrapper().withOutputFormatFor(name);
    WriteFolder(folder).replaceWith(name, [&](const std::string& extracted) {
      ffmpeg.ExtractAudio(videoPath, extracted);
      ffmpeg.ValidateAudioStream(extracted);
    });
  } catch (const std::exception& e) {
    throw wrap("提取视频参考音频失败", e);
  }
  return target;
}

}  // namespace tarvio
