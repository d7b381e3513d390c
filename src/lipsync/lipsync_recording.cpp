// Recordings made in the interface: the browser's compressed capture (base64) becomes a working
// WAV in the project's inputs/recordings folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "lipsync/lipsync_project_manager.h"
#include "media/ffmpeg_wrapper.h"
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

// A new empty file "<folder>/.recording-XXXXXX<ext>" opened for writing; its path in `path`.
int createRecordingTemp(const fs::path& folder, const std::string& ext, std::string& path) {
  std::string tmpl = (folder / ".recording-XXXXXX").string() + ext;
  const int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));
  if (fd < 0) throw Error("create recording file: " + systemErrorText(errno));
  path = tmpl;
  return fd;
}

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
  fs::create_directories(folder, ec);
  if (ec) throw Error("创建录音目录失败: mkdir " + folder.string() + ": " + systemErrorText(ec.value()));

  std::string tmp;
  const int fd = createRecordingTemp(folder, lower, tmp);
  struct TempGuard {
    std::string path;
    ~TempGuard() {
      std::error_code e;
      fs::remove(path, e);
    }
  } tempGuard{tmp};
  try {
    writeAll(fd, bytes, tmp);
  } catch (...) {
    ::close(fd);
    throw;
  }
  bytes.clear();
  bytes.shrink_to_fit();
  if (::close(fd) != 0) throw Error("close " + tmp + ": " + systemErrorText(errno));

  const fs::path wav = folder / (newUUID() + ".wav");
  try {
    FFmpegWrapper ffmpeg = NewFFmpegWrapper();
    ffmpeg.ExtractAudio(tmp, wav.string());
    ffmpeg.ValidateAudioStream(wav.string());
  } catch (const std::exception& e) {
    fs::remove(wav, ec);
    throw wrap("保存录音失败，请检查 FFmpeg 运行环境或重新录制", e);
  }
  const auto size = fs::file_size(wav, ec);
  if (ec || size == 0) {
    fs::remove(wav, ec);
    throw Error("录音转换后没有有效音频");
  }
  return fs::absolute(wav).string();
}

}  // namespace tarvio
