#include "config/log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/ascii.h"
#include "util/errors.h"
#include "util/lexical_path.h"
#include "util/utf8.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

const char* const kInvalidName = "无效日志文件名";
const char* const kInvalidDirection = "无效日志读取方向";
const char* const kNotRegular = "只允许读取普通日志文件";

// System errors read the way the rest of the system prints them: "op path: lower-case reason".
Error systemError(const char* op, const fs::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + errnoMessage(err));
}

bool hasLogExtension(std::string_view name) { return lowerASCII(pathExtension(name)) == ".log"; }

std::string modifiedUTC(const struct timespec& ts) {
  struct tm tm {};
  time_t secs = ts.tv_sec;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(ts.tv_nsec));
  return buf;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes a character that starts with this lead byte needs (1 for bytes that cannot lead one).
size_t leadLength(unsigned char b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  return 1;
}

struct Opened {
  int fd = -1;
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads [from, from+len) with positioned reads; short only at the end of the file.
std::string readWindow(int fd, const fs::path& path, int64_t from, int64_t len) {
  std::string buf(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(from + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("read", path, errno);
    }
    if (n == 0) break;  // end of file: the file shrank since its size was read
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

}  // namespace

std::string logSourceForName(std::string_view name) {
  auto starts = [&](std::string_view p) { return name.substr(0, p.size()) == p; };
  if (starts("digital-human")) return "digital-human";
  if (starts("server_") || starts("caption_worker_") || starts("indextts")) return "server";
  return "client";
}

std::string_view completeUTF8Prefix(std::string_view bytes) {
  if (bytes.empty()) return bytes;
  const size_t n = bytes.size();
  const size_t lowest = n >= 4 ? n - 4 : 0;
  for (size_t i = n; i-- > lowest;) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (isContinuation(b)) continue;
    return n - i >= leadLength(b) ? bytes : bytes.substr(0, i);
  }
  return bytes;  // only continuation bytes at the end: nothing that could still complete
}

std::string toValidUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool inBadRun = false;
  for (size_t i = 0; i < bytes.size();) {
    size_t len = utf8::validLength(bytes, i);
    if (len == 0) {
      if (!inBadRun) out += "\xEF\xBF\xBD";
      inBadRun = true;
      ++i;
      continue;
    }
    inBadRun = false;
    out.append(bytes.data() + i, len);
    i += len;
  }
  return out;
}

std::vector<LogFileInfo> ListRuntimeLogs(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Error("open " + folder.string() + ": " + ec.message());
  std::vector<LogFileInfo> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error("readdirent " + folder.string() + ": " + ec.message());
    const fs::directory_entry& entry = *it;
    std::error_code typeEc;
    const fs::file_status st = entry.symlink_status(typeEc);
    if (typeEc || fs::is_directory(st) || fs::is_symlink(st)) continue;
    const std::string name = entry.path().filename().string();
    if (!hasLogExtension(name)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    out.push_back({name, logSourceForName(name), static_cast<int64_t>(info.st_size), modifiedUTC(info.st_mtim)});
  }
  std::sort(out.begin(), out.end(), [](const LogFileInfo& a, const LogFileInfo& b) { return a.Modified > b.Modified; });
  if (out.size() > kMaxLogListEntries) out.resize(kMaxLogListEntries);
  return out;
}

LogPage ReadRuntimeLog(const fs::path& folder, const std::string& name, int64_t offset, const std::string& direction,
                       int limit) {
  // A bare file name only: no folder part of either separator, no drive, no NUL.
  static const std::string kForbidden("/\\:\0", 4);
  if (name.empty() || name.find_first_of(kForbidden) != std::string::npos || name == "." || name == "..") {
    throw Error(kInvalidName);
  }
  if (!hasLogExtension(name)) throw Error(kInvalidName);
  if (direction != "tail" && direction != "before" && direction != "after") throw Error(kInvalidDirection);

  const fs::path path = folder / name;
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) throw systemError("lstat", path, errno);
  if (!S_ISREG(entry.st_mode)) throw Error(kNotRegular);

  // The entry may be swapped between the check and the open: the open refuses a link, does not
  // wait on a pipe that replaced the file, and the handle must still be the file that was checked.
  Opened file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) {
    if (errno == ELOOP) throw Error(kNotRegular);
    throw systemError("open", path, errno);
  }
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) throw systemError("stat", path, errno);
  if (!S_ISREG(opened.st_mode) || opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino) {
    throw Error(kNotRegular);
  }
  const int64_t size = static_cast<int64_t>(opened.st_size);

  LogPage page;
  page.Size = size;
  std::string dir = direction;
  if (offset < 0 || offset > size) {
    page.Reset = true;
    dir = "tail";
  }

  int64_t winStart = 0, winEnd = 0;
  if (dir == "tail") {
    winStart = std::max<int64_t>(0, size - kLogReadWindow);
    winEnd = size;
  } else if (dir == "before") {
    winStart = std::max<int64_t>(0, offset - kLogReadWindow);
    winEnd = offset;
  } else {
    winStart = offset;
    winEnd = std::min<int64_t>(size, offset + kLogReadWindow);
  }

  const std::string raw = readWindow(file.fd, path, winStart, winEnd - winStart);
  std::string_view data = completeUTF8Prefix(raw);

  const size_t lines = static_cast<size_t>(limit <= 0 ? kDefaultLogPageLines : std::min(limit, kMaxLogPageLines));

  std::string_view kept;
  if (dir == "tail" || dir == "before") {
    size_t scanEnd = data.size();
    if (scanEnd > 0 && data[scanEnd - 1] == '\n') --scanEnd;
    size_t count = 0;
    size_t start = std::string_view::npos;
    for (size_t i = scanEnd; i-- > 0;) {
      if (data[i] != '\n') continue;
      if (++count == lines) {
        start = i + 1;
        break;
      }
    }
    if (start == std::string_view::npos) {
      start = 0;
      if (winStart > 0) {
        char before = '\0';
        if (::pread(file.fd, &before, 1, static_cast<off_t>(winStart - 1)) != 1) {
          throw systemError("read", path, errno ? errno : EIO);
        }
        if (before != '\n') {
          // The window's first line is a piece of a longer one: drop it, unless the window is
          // nothing but that piece (then it is shown in chunks).
          size_t first = data.substr(0, scanEnd).find('\n');
          if (first == std::string_view::npos) {
            page.TruncatedLine = true;
          } else {
            start = first + 1;
          }
        }
      }
    }
    // Only a window that begins inside a line can have cut a character in two. Anywhere else the
    // text begins at a line start, and bytes there that continue nothing are the file's own (shown
    // as U+FFFD): dropping them would leave them out of every page and stop paging back there.
    if (page.TruncatedLine) {
      while (start < data.size() && isContinuation(static_cast<unsigned char>(data[start]))) ++start;
    }
    kept = data.substr(start);
    page.Start = winStart + static_cast<int64_t>(start);
    page.End = winStart + static_cast<int64_t>(data.size());
  } else {
    size_t count = 0;
    size_t end = std::string_view::npos;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] != '\n') continue;
      if (++count == lines) {
        end = i + 1;
        break;
      }
    }
    if (end == std::string_view::npos) {
      end = data.size();
      if (winEnd < size) {
        size_t last = data.rfind('\n');
        if (last == std::string_view::npos) {
          page.TruncatedLine = true;
        } else {
          end = last + 1;
        }
      }
      // At the file's end the last line stays even without its newline: it is being written.
    }
    kept = completeUTF8Prefix(data.substr(0, end));
    page.Start = offset;
    page.End = offset + static_cast<int64_t>(kept.size());
  }
  page.Text = toValidUTF8(kept);
  return page;
}

nlohmann::ordered_json toJson(const LogFileInfo& info) {
  nlohmann::ordered_json j;
  j["name"] = info.Name;
  j["source"] = info.Source;
  j["size"] = info.Size;
  j["modified"] = info.Modified;
  return j;
}

nlohmann::ordered_json toJson(const std::vector<LogFileInfo>& list) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& info : list) j.push_back(toJson(info));
  return j;
}

nlohmann::ordered_json toJson(const LogPage& page) {
  nlohmann::ordered_json j;
  j["text"] = page.Text;
  j["start"] = page.Start;
  j["end"] = page.End;
  j["size"] = page.Size;
  j["reset"] = page.Reset;
  j["truncatedLine"] = page.TruncatedLine;
  return j;
}

}  // namespace tarvio
