#pragma once
#include <string>
#include <vector>

#include "models/project.h"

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

// <video's folder>/字幕文件/<video's name with its extension replaced by .srt>.
std::string videoExportSubtitlePath(const std::string& videoPath);

// Creates that folder (0755, parents included) and writes the items there; returns the path. Throws
// the folder's error before anything is written, or the write's error (the path of the file that
// could not be written is videoExportSubtitlePath of the video).
std::string writeVideoExportSubtitleFile(const std::vector<SubtitleItem>& items, const std::string& videoPath);

}  // namespace tarvio
