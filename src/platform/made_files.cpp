#include "platform/made_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/errors.h"

namespace tarvio {

namespace {

namespace fs = std::filesystem;

// ---- the mark ----------------------------------------------------------------------------------

// An extended attribute in the user's namespace: set through the descriptor of what was just made,
// its value naming the kind and the inode it is on. A copy of a marked file (cp -a, a backup) is
// another inode and so carries a mark that does not match; a page has no way to set one at all.
constexpr const char* kMarkAttribute = "user.tarvio-ai.made";
constexpr std::string_view kTemporaryKind = "temporary";
constexpr std::string_view kWorkFolderKind = "work-folder";

std::string markValue(std::string_view kind, const struct stat& st) {
  return std::string(kind) + " " + std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Marks what fd is open on. False where the file system keeps no extended attributes: the file
// then is used as well, only a kill leaves it for good.
bool setMark(int fd, std::string_view kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const std::string value = markValue(kind, st);
  return ::fsetxattr(fd, kMarkAttribute, value.data(), value.size(), 0) == 0;
}

bool carriesMark(int fd, std::string_view kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const std::string want = markValue(kind, st);
  char buf[128];
  const ssize_t n = ::fgetxattr(fd, kMarkAttribute, buf, sizeof buf);
  return n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == want;
}

// ---- names -------------------------------------------------------------------------------------

constexpr std::string_view kTemporaryMarkText = ".tmp-";
constexpr size_t kRandomLength = 6;

bool isRandomPart(std::string_view random) {
  if (random.size() != kRandomLength) return false;
  for (char c : random) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Six letters or digits, as mkstemp would pick them; empty when the system gives no random bytes.
std::string randomPart() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kRandomLength];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
  std::string out;
  for (unsigned char b : bytes) out += kLetters[b % (sizeof kLetters - 1)];
  return out;
}

bool isWorkFolderName(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kRandomLength && name.substr(0, prefix.size()) == prefix &&
         isRandomPart(name.substr(prefix.size()));
}

// ---- walking a folder by descriptor ------------------------------------------------------------

// The names in the folder open as dirFd ("." and ".." left out), read through a descriptor of its
// own so the caller's stays where it is.
std::vector<std::string> namesAt(int dirFd) {
  std::vector<std::string> names;
  const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return names;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return names;
  }
  ::rewinddir(d);
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Empties the folder open as dirFd, never following a link (a link inside goes as a link).
void removeContentsAt(int dirFd) {
  for (const std::string& name : namesAt(dirFd)) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const FileDescriptor sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      removeContentsAt(sub.get());
      ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

}  // namespace

bool lockIfStillNamed(int dirFd, const std::string& name, int fd, bool justMade) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // On a file system without locks what was just made goes on unlocked; a sweep cannot lock
  // anything there either, so it removes nothing.
  if (rc != 0 && !(justMade && errno != EWOULDBLOCK)) return false;
  struct stat locked {
  }, named{};
  return ::fstat(fd, &locked) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameFile(locked, named);
}

// ---- temporaries -------------------------------------------------------------------------------

namespace {

// The temporary is made unnamed (O_TMPFILE), locked and marked, and only then given its name: a
// kill at any moment leaves either nothing or a named file that carries the mark, which the next
// sweep removes. Made by name instead (a file system without unnamed files), a kill between the
// create and the mark leaves an unmarked file no sweep may take. Returns an empty descriptor when
// the folder's file system makes no unnamed files, so the caller makes it by name.
FileDescriptor unnamedMarkedTemporary(int folderFd) {
  FileDescriptor fd(::openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return fd;
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  setMark(fd.get(), kTemporaryKind);
  return fd;
}

// Names the unnamed file open as fd in the folder; false (errno set) when the name is taken or
// the link cannot be made. Through /proc, as linkat with AT_EMPTY_PATH needs a privilege.
bool nameUnnamed(int fd, int folderFd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

TemporaryFile::TemporaryFile(int folderFd, const fs::path& target, std::string_view suffix)
    : folderFd_(folderFd), target_(target) {
  auto failure = [&](int err) { return Error("open " + target.string() + ": " + errnoMessage(err)); };
  const std::string targetName = target.filename().string();
  FileDescriptor unnamed = unnamedMarkedTemporary(folderFd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string random = randomPart();
    if (random.empty()) throw failure(errno);
    std::string name = "." + targetName + std::string(kTemporaryMarkText) + random + std::string(suffix);
    if (unnamed) {
      if (nameUnnamed(unnamed.get(), folderFd, name)) {
        fd_ = std::move(unnamed);
        name_ = std::move(name);
        return;
      }
      if (errno == EEXIST) continue;
      // No /proc to link through: made by name below.
      unnamed.reset();
    }
    FileDescriptor fd(
        ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      throw failure(errno);
    }
    if (!lockIfStillNamed(folderFd, name, fd.get(), true)) continue;
    // Marked only once locked: a sweep that finds the mark finds the lock first.
    setMark(fd.get(), kTemporaryKind);
    fd_ = std::move(fd);
    name_ = std::move(name);
    return;
  }
  throw failure(EAGAIN);
}

TemporaryFile::~TemporaryFile() {
  if (!renamed_ && stillNamed()) ::unlinkat(folderFd_, name_.c_str(), 0);
}

bool TemporaryFile::stillNamed() const {
  struct stat made {
  }, named{};
  return fd_ && ::fstat(fd_.get(), &made) == 0 &&
         ::fstatat(folderFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(made, named);
}

void TemporaryFile::renameOverTarget() {
  auto failure = [&](const std::string& why) { return Error("rename " + target_.string() + ": " + why); };
  if (!stillNamed()) throw failure("temporary file replaced");
  if (::renameat(folderFd_, name_.c_str(), folderFd_, target_.filename().c_str()) != 0) {
    throw failure(errnoMessage(errno));
  }
  renamed_ = true;
  // The mark goes once the file is in place: taken off first, a kill before the rename would leave
  // an unmarked temporary that no sweep may remove. A kill between the two leaves the mark on a
  // file under the target's name, where no sweep looks (they take only a temporary's shape).
  ::fremovexattr(fd_.get(), kMarkAttribute);
}

bool TemporaryFile::renameToFreeTarget() {
  auto failure = [&](const std::string& why) { return Error("rename " + target_.string() + ": " + why); };
  if (!stillNamed()) throw failure("temporary file replaced");
  const std::string targetName = target_.filename().string();
  if (::renameat2(folderFd_, name_.c_str(), folderFd_, targetName.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throw failure(errnoMessage(errno));
    // A file system without the flag: a second name made where none is (never replacing), then the
    // temporary's name given up.
    if (::linkat(folderFd_, name_.c_str(), folderFd_, targetName.c_str(), 0) != 0) {
      if (errno == EEXIST) return false;
      throw failure(errnoMessage(errno));
    }
    ::unlinkat(folderFd_, name_.c_str(), 0);
  }
  renamed_ = true;
  ::fremovexattr(fd_.get(), kMarkAttribute);
  return true;
}

std::string temporarySuffixFor(const fs::path& target) {
  const std::string ext = target.filename().extension().string();
  return ext.empty() ? ".mp4" : ext;
}

bool isTemporaryName(std::string_view name) {
  // "." + at least one character of the target's name + ".tmp-" + six letters or digits, then
  // nothing (the writer's own temporaries) or the suffix the target's name gives (files other
  // programs write).
  if (name.size() < 2 + kTemporaryMarkText.size() + kRandomLength || name[0] != '.') return false;
  for (size_t mark = name.find(kTemporaryMarkText, 2); mark != std::string_view::npos;
       mark = name.find(kTemporaryMarkText, mark + 1)) {
    const size_t randomAt = mark + kTemporaryMarkText.size();
    if (!isRandomPart(name.substr(randomAt, kRandomLength))) continue;
    const std::string_view rest = name.substr(std::min(name.size(), randomAt + kRandomLength));
    if (rest.empty()) return true;
    if (rest == temporarySuffixFor(std::string(name.substr(1, mark - 1)))) return true;
  }
  return false;
}

void removeStaleTemporaries(const fs::path& folder) {
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) removeStaleTemporariesAt(fd.get());
}

void removeStaleTemporariesAt(int folderFd) {
  for (const std::string& name : namesAt(folderFd)) {
    if (!isTemporaryName(name)) continue;
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const FileDescriptor fd(
        ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) continue;
    // Without the mark it is none of ours, whatever its name. Marked and locked elsewhere: its
    // writer lives. Marked and unlocked: its writer is gone.
    if (carriesMark(fd.get(), kTemporaryKind) && lockIfStillNamed(folderFd, name, fd.get())) {
      ::unlinkat(folderFd, name.c_str(), 0);
    }
  }
}

// ---- working folders ---------------------------------------------------------------------------

HeldWorkFolder::HeldWorkFolder(const fs::path& parent, const std::string& prefix) {
  auto failure = [&](int err) {
    return Error("mkdirtemp " + (parent / (prefix + "*")).string() + ": " + errnoMessage(err));
  };
  const FileDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) throw failure(errno);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string random = randomPart();
    if (random.empty()) throw failure(errno);
    const std::string name = prefix + random;
    if (::mkdirat(parentFd.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw failure(errno);
    }
    FileDescriptor fd(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !lockIfStillNamed(parentFd.get(), name, fd.get(), true)) continue;
    setMark(fd.get(), kWorkFolderKind);
    path_ = (parent / name).string();
    fd_ = std::move(fd);
    return;
  }
  throw failure(EAGAIN);
}

void removeUnheldWorkFolders(const fs::path& parent, const std::string& prefix) {
  const FileDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) return;
  for (const std::string& name : namesAt(parentFd.get())) {
    if (!isWorkFolderName(name, prefix)) continue;
    // Not a folder, or a link: never followed, never removed.
    const FileDescriptor fd(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    // The lock stays held while the folder goes.
    if (carriesMark(fd.get(), kWorkFolderKind) && lockIfStillNamed(parentFd.get(), name, fd.get())) {
      removeContentsAt(fd.get());
      ::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR);
    }
  }
}

}  // namespace tarvio
