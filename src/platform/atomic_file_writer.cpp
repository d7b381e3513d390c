#include "platform/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

[[noreturn]] void throwErrno(const char* op) { throw Error(std::string(op) + ": " + std::strerror(errno)); }

// The system's reason as Go prints it ("no such file or directory").
std::string reasonText(int err) {
  std::string t = std::strerror(err);
  if (t.size() > 1 && t[0] >= 'A' && t[0] <= 'Z' && !(t[1] >= 'A' && t[1] <= 'Z')) t[0] = static_cast<char>(t[0] + 32);
  return t;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, unsigned mode)
    : target_(std::move(target)), mode_(mode) {
  fd_ = jsonio::createTemporary(target_, tmp_);
  if (fd_ < 0) throwErrno("open");
}

AtomicFileWriter::~AtomicFileWriter() {
  abandon();
  // Gone by now (renamed or removed), so the sweep of stale temporaries may pass over its name.
  if (!tmp_.empty()) jsonio::releaseTemporary(tmp_);
}

void AtomicFileWriter::abandon() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
  fd_ = -1;
}

void AtomicFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) throw Error("write: file already closed");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      throwErrno("write");
    }
    done += size_t(w);
  }
}

void AtomicFileWriter::commit() {
  if (fd_ < 0) throw Error("commit: file already closed");
  if (::fchmod(fd_, mode_) != 0) throwErrno("chmod");
  if (::fsync(fd_) != 0) throwErrno("sync");
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmp_.c_str());
    errno = saved;
    throwErrno("close");
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp_.c_str());
    errno = saved;
    throwErrno("rename");
  }
  auto dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

namespace {

namespace fs = std::filesystem;

struct FolderId {
  dev_t device;
  ino_t inode;
};

std::mutex gPinsMu;
std::map<std::string, FolderId> gPins;  // folder path, lexically normal -> the folder granted there

std::string pinKey(const fs::path& folder) {
  std::error_code ec;
  const fs::path abs = fs::absolute(folder, ec);
  return (ec ? folder : abs).lexically_normal().string();
}

// The mask as the process started, read while it was still single-threaded; only where
// /proc/self/status cannot be read.
const mode_t gStartUmask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A path that leads through the descriptor itself into the folder open as folderFd, for this process
// and the programs it starts alike (they run as the same user, and may look into a dumpable
// process's descriptors); empty when the system offers none.
std::string pathThroughDescriptor(int folderFd, const struct stat& held) {
  if (::prctl(PR_GET_DUMPABLE) != 1) return "";
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(folderFd);
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || !sameFile(now, held)) return "";
  return path;
}

}  // namespace

unsigned processUmask() {
  // Reading the mask through umask() sets it for a moment, and a file another thread or a starting
  // child creates in that moment would get no mask at all.
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t at = text.find("\nUmask:");
    if (at != std::string::npos) {
      const char* p = text.c_str() + at + 7;
      while (*p == ' ' || *p == '\t') ++p;
      char* end = nullptr;
      const unsigned long mask = std::strtoul(p, &end, 8);
      if (end != p && mask <= 0777) return static_cast<unsigned>(mask);
    }
  }
  return gStartUmask;
}

void pinGrantedFolder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  const std::string given = pinKey(folder);
  const fs::path real = fs::canonical(folder, ec);
  struct stat st {};
  const bool isFolder = ::stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::lock_guard lock(gPinsMu);
  for (const std::string& key : {given, ec ? given : real.string()}) {
    if (isFolder) {
      gPins[key] = FolderId{st.st_dev, st.st_ino};
    } else {
      gPins.erase(key);
    }
  }
}

std::optional<bool> pinnedFolderIsStill(const fs::path& folder, const struct stat& now) {
  std::lock_guard lock(gPinsMu);
  const auto it = gPins.find(pinKey(folder));
  if (it == gPins.end()) return std::nullopt;
  return S_ISDIR(now.st_mode) && it->second.device == now.st_dev && it->second.inode == now.st_ino;
}

void replaceFileWith(const fs::path& target, const std::function<void(const std::string& tmp)>& produce) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().string();
  // Held from here on: the temporary is made, renamed and removed in this very folder, whatever
  // its path leads to meanwhile.
  const Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) throw Error("open " + target.string() + ": " + reasonText(errno));
  struct stat held {};
  if (::fstat(folder.get(), &held) != 0) throw Error("open " + target.string() + ": " + reasonText(errno));
  if (pinnedFolderIsStill(dir, held) == false) throw Error(std::string(kSwappedFolderText) + ": " + target.string());

  // What a killed earlier run left beside the target goes first; a run still writing (here or in
  // another process) holds its temporary locked and keeps it.
  jsonio::removeStaleTemporariesAt(folder.get());
  std::string tmpName;
  const Descriptor tmp(jsonio::createTemporaryAt(folder.get(), name, tmpName));
  if (tmp.get() < 0) throw Error("open " + target.string() + ": " + reasonText(errno));
  const std::string through = pathThroughDescriptor(folder.get(), held);
  const std::string tmpPath = ((through.empty() ? dir : fs::path(through)) / tmpName).string();
  auto stillOurs = [&] {
    struct stat made {
    }, named{};
    return ::fstat(tmp.get(), &made) == 0 &&
           ::fstatat(folder.get(), tmpName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(made, named);
  };
  try {
    produce(tmpPath);
    if (through.empty()) {
      // The producer went by the folder's path, so that path must still lead to the held folder.
      struct stat now {};
      if (::stat(dir.c_str(), &now) != 0 || !sameFile(now, held)) {
        throw Error(std::string(kSwappedFolderText) + ": " + target.string());
      }
    }
    if (!stillOurs()) throw Error("rename " + tmpName + " " + target.string() + ": temporary file replaced");
    // The mode a newly created output gets.
    ::fchmod(tmp.get(), 0666 & ~static_cast<mode_t>(processUmask()));
    if (::renameat(folder.get(), tmpName.c_str(), folder.get(), name.c_str()) != 0) {
      throw Error("rename " + (dir / tmpName).string() + " " + target.string() + ": " + reasonText(errno));
    }
  } catch (...) {
    if (stillOurs()) ::unlinkat(folder.get(), tmpName.c_str(), 0);
    throw;
  }
}

}  // namespace tarvio
