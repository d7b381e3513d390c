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
#include "util/errors.h"

namespace tarvio::export_detail {

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

void writePrivateFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("open " + path + ": " + std::strerror(errno));
  auto fail = [&](const char* op) {
    const int err = errno;
    ::close(fd);
    throw Error(std::string(op) + " " + path + ": " + std::strerror(err));
  };
  // An older file keeps its mode through O_TRUNC: make it private as well.
  if (::fchmod(fd, 0600) != 0) fail("chmod");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw Error("close " + path + ": " + std::strerror(errno));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool nonEmptyFile(const std::string& path) {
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
