#include "platform/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "util/errors.h"

namespace tarvio {

namespace {

std::function<void()> lockFile(const std::filesystem::path& path, int operation) {
  // Close-on-exec: a server started while a lease is held must not inherit (and keep) the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(std::strerror(errno));
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int saved = errno;
    ::close(fd);
    throw Error(std::strerror(saved));
  }
  return [fd] { ::close(fd); };
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// mkdtemp's six letters or digits after the prefix.
bool isWorkFolderName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

HeldWorkFolder::HeldWorkFolder(const std::filesystem::path& parent, const std::string& prefix) {
  const std::string pattern = (parent / (prefix + "XXXXXX")).string();
  for (int attempt = 0;; ++attempt) {
    std::string made = pattern;
    if (::mkdtemp(made.data()) == nullptr) {
      throw Error("mkdirtemp " + (parent / (prefix + "*")).string() + ": " + errnoMessage(errno));
    }
    // A sweep between the creation and the lock takes the folder for a leftover and removes it; the
    // lock counts only while the name still leads to the locked folder.
    const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat locked {
    }, named{};
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 &&
        ::lstat(made.c_str(), &named) == 0 && sameFile(locked, named)) {
      path_ = made;
      fd_ = fd;
      return;
    }
    const int err = fd < 0 ? errno : EAGAIN;
    if (fd >= 0) ::close(fd);
    if (attempt >= 100) {
      throw Error("mkdirtemp " + (parent / (prefix + "*")).string() + ": " + errnoMessage(err));
    }
  }
}

HeldWorkFolder::~HeldWorkFolder() {
  if (fd_ >= 0) ::close(fd_);
}

void removeUnheldWorkFolders(const std::filesystem::path& parent, const std::string& prefix) {
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    if (!isWorkFolderName(e->d_name, prefix)) continue;
    const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // gone, or not a folder (a link is never followed)
    struct stat opened {
    }, named{};
    // Unlocked: its run is gone, unless the name changed hands meanwhile, which the check of the
    // name against the locked folder rules out. The lock stays held while the folder goes.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, named)) {
      std::error_code ec;
      std::filesystem::remove_all(parent / e->d_name, ec);
    }
    ::close(fd);
  }
  ::closedir(d);
}

std::function<void()> lockFileShared(const std::filesystem::path& path) { return lockFile(path, LOCK_SH); }

std::function<void()> lockFileExclusive(const std::filesystem::path& path) { return lockFile(path, LOCK_EX); }

}  // namespace tarvio
