#pragma once
// Small helpers of the export area's own files; not for other code.
#include <chrono>
#include <string>

namespace tarvio {
struct Project;
}

namespace tarvio::export_detail {

// printf-style formatting for log lines and texts ("%.2f", "%d", "%s").
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes a working file FFmpeg reads (concat lists) through platform's writer with mode 0600 less
// the umask, replacing an older one (a link included, never written through); throws
// "open <path>: <reason>" style errors.
void writePrivateFile(const std::string& path, const std::string& content);

// Seconds since a steady-clock start.
double secondsSince(std::chrono::steady_clock::time_point start);

// A regular file with at least one byte.
bool nonEmptyFile(const std::string& path);

// A video track of the timeline is muted: the original sound stays out of the export.
bool hasMutedVideoTrack(const Project& p);

// The project's subtitle removal is waiting or running, so its video still shows the burnt-in
// subtitles and new ones go into the subtitle areas.
bool subtitleRemovalRunning(const Project& p);

}  // namespace tarvio::export_detail
