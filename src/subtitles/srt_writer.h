#pragma once
#include <string>
#include <vector>

#include "models/project.h"
#include "platform/file_writer.h"

// Plain SRT subtitle files: beside exported videos and from the local AI server's translation.json.
namespace tarvio {

// Writes the items (expanded by their slices) as numbered blocks, mode 0644: background items and
// items whose translated text is blank are left out and numbering skips nothing. An empty result
// still creates an empty file. Throws the file system's error unchanged.
void GenerateSRTFile(const std::vector<SubtitleItem>& items, const std::string& outputPath);

// The file's whole text (what GenerateSRTFile writes).
std::string renderSRT(const std::vector<SubtitleItem>& items);

// "HH:MM:SS,mmm" (hours grow past two digits when needed); negative times are written as 0.
std::string formatSRTTime(double seconds);

// The sub-folder beside exported videos that holds their subtitle files.
inline constexpr const char* kSubtitleFolderName = "字幕文件";

// <video's folder>/字幕文件/<video's name with its extension replaced by .srt>.
std::string videoExportSubtitlePath(const std::string& videoPath);

// Writes the items as the subtitle file of the video `videoName` in `videoFolder`, the folder the
// export holds open: into that folder's own sub-folder kSubtitleFolderName (made when missing, mode
// 0755 less the umask; a link or a file of that name is refused), a new file getting 0644 less the
// umask. Returns the path (videoExportSubtitlePath of the video). Throws the folder's error before
// anything is written, or the write's error.
std::string writeVideoExportSubtitleFile(const std::vector<SubtitleItem>& items, const WriteFolder& videoFolder,
                                         const std::string& videoName);

}  // namespace tarvio
