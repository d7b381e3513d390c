// Recordings made in the interface: the browser's compressed capture (base64) becomes a working
// WAV in the project's inputs/recordings folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "lipsync/lipsync_project_manager.h"
#include "media/ffmpeg_wrapper.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "projects/project_manager.h"
#include "util/base64.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace tarvio {

namespace {

// The base64 length of 64 MiB (67,108,864 bytes) with padding.
constexpr std::size_t kMaxRecordingBase64 = 89478488;

void writeAll(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("write " + path + ": " + systemErrorText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string LipSyncProjectManager::SaveRecordedAudio(const std::string& id, const std::string& base64Data,
                                                     const std::string& ext) {
  if (!isLipSyncProjectID(id)) throw Error("请先创建对口型项目");
  Get(id);
  const std::string lower = gostr::toLower(ext);
  if (lower != ".webm" && lower != ".ogg" && lower != ".wav" && lower != ".m4a" && lower != ".mp4") {
    throw Error("不支持的录音格式");
  }
  if (base64Data.size() > kMaxRecordingBase64) throw Error("录音超过 64MB，请缩短录音后重试");
  std::string bytes;
  try {
    bytes = base64::decode(base64Data);
  } catch (const std::exception&) {
    bytes.clear();
  }
  if (bytes.empty()) throw Error("录音内容为空或格式无效，请重新录制");

  const fs::path folder = ProjectDirectory(id) / "inputs" / "recordings";
  std::error_code ec;
  makeFolders(folder, ec);
  if (ec) throw Error("创建录音目录失败: mkdir " + folder.string() + ": " + systemErrorText(ec.value()));

  // The recording as sent, in the writer's temporary (gone on every way out), turned into the WAV
  // in another that is renamed into place only once checked.
  const WriteFolder into(folder);
  const TemporaryFile recording(into.fd(), folder / ("recording" + lower), lower);
  const std::string tmp = (folder / recording.name()).string();
  writeAll(recording.fd(), bytes, tmp);
  bytes.clear();
  bytes.shrink_to_fit();

  const std::string wavName = newUUID() + ".wav";
  const fs::path wav = folder / wavName;
  bool empty = false;
  try {
    const FFmpegWrapper ffmpeg = NewFFmpegWrapper().withOutputFormatFor(wavName);
    into.replaceWith(wavName, [&](const std::string& out) {
      ffmpeg.ExtractAudio(tmp, out);
      ffmpeg.ValidateAudioStream(out);
      std::error_code sizeEc;
      const auto size = fs::file_size(out, sizeEc);
      empty = sizeEc || size == 0;
      if (empty) throw Error("录音转换后没有有效音频");
    });
  } catch (const std::exception& e) {
    if (empty) throw Error("录音转换后没有有效音频");
    throw wrap("保存录音失败，请检查 FFmpeg 运行环境或重新录制", e);
  }
  return fs::absolute(wav).string();
}

}  // namespace tarvio
