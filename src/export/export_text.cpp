/*
 * Helpers that format text, write working files, measure elapsed time and answer yes-or-no
 * questions about files and a project's state; they share no state and can be called in any order.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "export/export_text.h"
#include "models/project.h"
#include "platform/file_writer.h"
#include "util/errors.h"

namespace tarvio::export_detail {

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The measuring pass below uses up ap, so the writing pass needs its own copy of the arguments.
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // vsnprintf also writes a terminating zero, so the buffer gets one extra byte that is cut off
    // afterwards: "%d" with 42 measures 2, uses 3 and ends at 2.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

void writePrivateFile(const std::string& path, const std::string& content) {
  // Readable by this user only, whatever a file of that name had before.
  const std::filesystem::path file(path);
  WriteFolder(file.parent_path()).writeFile(file.filename().string(), content, FileMode{0600, false});
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool nonEmptyFile(const std::string& path) {
  // The error_code overloads turn a missing or unreadable path into false instead of an exception.
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

bool hasMutedVideoTrack(const Project& p) {
  for (const Track& t : p.tracks) {
    if (t.type == "video" && t.muted) return true;
  }
  return false;
}

bool subtitleRemovalRunning(const Project& p) {
  auto it = p.analysisSteps.find(kStepSubtitleRemove);
  if (it == p.analysisSteps.end()) return false;
  const std::string& s = it->second.status;
  return s == "pending" || s == "processing" || s == "loading_model";
}

}  // namespace tarvio::export_detail
