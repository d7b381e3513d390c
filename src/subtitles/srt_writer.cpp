/*
 * Renders subtitle items as SRT text and writes it, either to a given path or into the subtitle
 * folder beside an exported video. Both writers take their text from renderSRT, so their contents
 * follow the same rules.
 */
#include "subtitles/srt_writer.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/file_writer.h"
#include "subtitles/subtitle_slices.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;

std::string formatSRTTime(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  // Capped so that the multiplication by 1000 stays at 9e15, within both long long and exact
  // double range.
  if (seconds > 9.0e12) seconds = 9.0e12;
  // Everything is derived from whole milliseconds: 3725.5 seconds is 3725500 ms, written as
  // "01:02:05,500".
  const long long ms = static_cast<long long>(seconds * 1000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60,
                ms % 1000);
  return buf;
}

std::string renderSRT(const std::vector<SubtitleItem>& input) {
  std::string out;
  int number = 0;
  for (const SubtitleItem& item : expandSubtitleSlices(input)) {
    if (item.isBgm) continue;
    const std::string text = gostr::trimSpace(item.textTranslated);
    if (text.empty()) continue;
    // Counted only after the skips above, which keeps the numbers consecutive.
    out += std::to_string(++number) + "\n";
    out += formatSRTTime(item.startTime) + " --> " + formatSRTTime(item.endTime) + "\n";
    out += text + "\n\n";
  }
  return out;
}

void GenerateSRTFile(const std::vector<SubtitleItem>& items, const std::string& outputPath) {
  writeFileAtomic(outputPath, renderSRT(items), 0644);
}

std::string videoExportSubtitlePath(const std::string& videoPath) {
  const fs::path video(videoPath);
  std::string name = video.filename().string();
  // Only the last extension goes: "ep.01.mp4" becomes "ep.01.srt", and "clip" becomes "clip.srt".
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return (video.parent_path() / kSubtitleFolderName / (name + ".srt")).string();
}

std::string writeVideoExportSubtitleFile(const std::vector<SubtitleItem>& items, const WriteFolder& videoFolder,
                                         const std::string& videoName) {
  const fs::path path = videoExportSubtitlePath((videoFolder.path() / videoName).string());
  // Opened from the folder already held instead of through the path string, which serves only for
  // the file name and the return value.
  const WriteFolder folder = videoFolder.ownSubfolder(kSubtitleFolderName);
  folder.writeFile(path.filename().string(), renderSRT(items), FileMode{0644, true});
  return path.string();
}

}  // namespace tarvio
