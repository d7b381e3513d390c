#include "projects/project_file_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "models/record_id.h"
#include "platform/path_grants.h"
#include "projects/project_manager.h"
#include "util/ascii.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + systemErrorText(err));
}

// Writes all bytes to fd; returns errno or 0.
int writeAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

bool validatePathComponent(std::string_view projectId) { return isSafeRecordId(projectId); }

bool validateRelativePath(std::string_view name) {
  if (trimASCIISpace(name).empty()) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  std::string cleaned = cleanPath(name);
  return cleaned != "." && cleaned != ".." && cleaned.rfind("../", 0) != 0;
}

bool isRecordFileName(std::string_view relativeName) {
  const fs::path name{cleanPath(relativeName)};
  for (const fs::path& part : name) {
    const std::string text = part.string();
    if (!text.empty() && text.front() == '.') return true;
  }
  return equalFoldASCII(name.extension().string(), ".json");
}

namespace {

[[noreturn]] void refuseName(const std::string& name) {
  throw Error("不能以此名称写入工程文件夹（应用会把它当作工程数据或媒体读取）: " + name);
}

}  // namespace

ProjectFileService::ProjectFileService(const std::string& rootDir) {
  std::string root = rootDir.empty() ? "." : rootDir;
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  rootDir_ = ec ? fs::path(root) : abs;
}

std::unique_ptr<ProjectFileService> NewProjectFileService(const std::string& rootDir) {
  return std::make_unique<ProjectFileService>(rootDir);
}

fs::path ProjectFileService::destination(const std::string& projectId, const std::string& name) const {
  if (!validatePathComponent(projectId)) throw Error("invalid project ID");
  if (!validateRelativePath(name)) throw Error("invalid file name");
  fs::path dir = rootDir_ / "projects" / projectId;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw wrap("create project directory", Error("mkdir " + dir.string() + ": " + systemErrorText(ec.value())));
  return dir / cleanPath(name);
}

std::string ProjectFileService::Save(const std::string& projectId, const std::string& name, std::string_view bytes) {
  if (validateRelativePath(name) && (isRecordFileName(name) || isMediaFileName(fs::path(name)))) refuseName(name);
  fs::path dest = destination(projectId, name);
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw wrap("save project file", sysError("open", dest.string(), errno));
  int err = writeAll(fd, bytes.data(), bytes.size());
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (err) throw wrap("save project file", sysError("write", dest.string(), err));
  if (closeErr) throw wrap("save project file", sysError("close", dest.string(), closeErr));
  return dest.string();
}

std::string ProjectFileService::Copy(const std::string& sourcePath, const std::string& projectId,
                                     const std::string& name) {
  if (validateRelativePath(name) && isRecordFileName(name)) refuseName(name);
  if (trimASCIISpace(sourcePath).empty()) throw Error("source path is required");
  // A path that cannot be opened at all keeps the system's reason in its message.
  if (const int probe = ::open(sourcePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); probe < 0) {
    throw wrap("open source file", sysError("open", sourcePath, errno));
  } else {
    ::close(probe);
  }
  // A regular file of bounded size only: a device or a FIFO would copy for ever or block the call.
  return Copy(SourceFile(sourcePath, kMaxMediaSourceBytes), projectId, name);
}

std::string ProjectFileService::Copy(const SourceFile& source, const std::string& projectId, const std::string& name) {
  if (validateRelativePath(name) && isRecordFileName(name)) refuseName(name);
  fs::path dest = destination(projectId, name);
  const int in = source.fd();
  // Opened without truncating: a destination that is the source itself (the same path, another
  // path to it, a hard link) is refused before a byte of it is lost. A symbolic link is never
  // followed out of the project.
  struct stat linkSt {
  }, inSt{}, outSt{};
  if (::lstat(dest.c_str(), &linkSt) == 0 && S_ISLNK(linkSt.st_mode)) {
    if (::stat(dest.c_str(), &outSt) == 0 && ::fstat(in, &inSt) == 0 && inSt.st_dev == outSt.st_dev &&
        inSt.st_ino == outSt.st_ino) {
      throw wrap("copy project file", Error("source and destination are the same file: " + dest.string()));
    }
    throw wrap("create project file", Error("refusing to write through a symbolic link: " + dest.string()));
  }
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    int err = errno;
    throw wrap("create project file", sysError("open", dest.string(), err));
  }
  if (::fstat(in, &inSt) == 0 && ::fstat(out, &outSt) == 0 && inSt.st_dev == outSt.st_dev &&
      inSt.st_ino == outSt.st_ino) {
    ::close(out);
    throw wrap("copy project file", Error("source and destination are the same file: " + dest.string()));
  }
  if (::ftruncate(out, 0) != 0) {
    int err = errno;
    ::close(out);
    throw wrap("create project file", sysError("truncate", dest.string(), err));
  }
  char buf[65536];
  // Read from the start by offset: whatever read the descriptor before leaves the copy whole.
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(in, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(out);
      throw wrap("copy project file", sysError("read", source.path(), err));
    }
    if (n == 0) break;
    offset += n;
    if (int err = writeAll(out, buf, static_cast<size_t>(n))) {
      ::close(out);
      throw wrap("copy project file", sysError("write", dest.string(), err));
    }
  }
  ::close(out);
  return dest.string();
}

}  // namespace tarvio
