/*
 * Writes files by filling a temporary beside the target and then renaming it over the name, or
 * onto the name only while that is free. A WriteFolder holds its folder open, so the temporary,
 * the mode lookup and the final sync go through one descriptor. A write checks the name, sweeps
 * the folder's leftovers, fills the temporary, sets the mode, syncs and renames, in that order; an
 * exception before the rename leaves the target as it was. The functions that take a target's path
 * open a WriteFolder and pass the work to it. Granted folders and swept folders are remembered for
 * the whole process, each behind its own mutex.
 */
#include "platform/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <vector>

#include "platform/made_files.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

namespace fs = std::filesystem;

// Device and inode together tell one existing folder from another, whatever path leads to it.
struct FolderId {
  dev_t device;
  ino_t inode;
};

std::mutex gPinsMu;
std::map<std::string, FolderId> gPins;  // folder path, lexically normal -> the folder granted there

// Links are not resolved, so a folder swapped for a link still finds the pin set under its path.
// "/a/./b" and "/a/b" give the same key.
std::string pinKey(const fs::path& folder) {
  std::error_code ec;
  const fs::path abs = fs::absolute(folder, ec);
  return (ec ? folder : abs).lexically_normal().string();
}

// The mask as the process started, read while it was still single-threaded; only where
// /proc/self/status cannot be read.
const mode_t gStartUmask = [] {
  // umask() returns the old mask only while setting a new one, so the next call has to put it
  // back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

// The folders this process has swept (by path and identity): leftovers can only come from runs
// before this one, so one sweep per folder is enough.
std::mutex gSweptMu;
// Identity is part of the key, so another folder that later stands at the same path gets a sweep
// of its own.
std::set<std::tuple<std::string, dev_t, ino_t>> gSwept;

Error systemError(const std::string& op, const fs::path& path, int err) {
  return Error(op + " " + path.string() + ": " + errnoMessage(err));
}

// Keeps a name to one entry of the held folder, since a slash or ".." would lead the calls made
// relative to it elsewhere. A null byte is refused because c_str() would end there: "a", null, "b"
// would reach the kernel as "a".
void checkPlainName(const std::string& name, const fs::path& folder) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw Error("invalid file name in " + folder.string() + ": " + name);
  }
}

// A path that leads through the descriptor itself to the file open as fd, for this process and the
// programs it starts alike (they run as the same user, and may look into a dumpable process's
// descriptors); empty when the system offers none.
std::string pathThroughDescriptor(int fd) {
  // The /proc entries of a process that is not dumpable belong to root, so a program started as
  // the same user could not open the path.
  if (::prctl(PR_GET_DUMPABLE) != 1) return "";
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  struct stat through {
  }, held{};
  // Proves that the path reaches this very file; where /proc is missing or shows other process
  // numbers, it may lead nowhere or to something else.
  if (::stat(path.c_str(), &through) != 0 || ::fstat(fd, &held) != 0 || !sameFile(through, held)) return "";
  return path;
}

// write() may take fewer bytes than it was given, so the loop goes on after those taken. The
// target is used only for the error text; empty input writes nothing.
void writeAllTo(int fd, std::string_view bytes, const fs::path& target) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw systemError("write", target, errno);
    }
    done += static_cast<size_t>(w);
  }
}

// Mode, flush and rename of a written temporary; then the rename itself made durable.
void finish(TemporaryFile& tmp, int folderFd, const fs::path& target, FileMode mode) {
  // fchmod does not apply the umask, so it is taken off here: 0666 under a umask of 022 gives
  // 0644.
  mode_t bits = static_cast<mode_t>(mode.bits) & ~static_cast<mode_t>(processUmask());
  struct stat existing {};
  // The name is examined without following a link, so a link at the target never passes on the
  // mode of the file it leads to.
  if (mode.keepExisting && ::fstatat(folderFd, target.filename().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(existing.st_mode)) {
    // Kept whole, with the setuid, setgid and sticky bits, and without taking the umask off.
    bits = existing.st_mode & 07777;
  }
  // Set before the rename, so no reader finds the file under its final name with the temporary's
  // mode.
  if (::fchmod(tmp.fd(), bits) != 0) throw systemError("chmod", target, errno);
  // In this branch writeback of the whole file (offset and length 0) is started but not waited
  // for; the data is certain to be on disk only after the caller's own flush.
  if (!mode.flushEach) {
    ::sync_file_range(tmp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    tmp.renameOverTarget();
    return;
  }
  // The data must reach the disk before the rename. The other way round, a crash could leave the
  // new name on a file whose contents were never stored.
  if (::fsync(tmp.fd()) != 0) throw systemError("sync", target, errno);
  tmp.renameOverTarget();
  ::fsync(folderFd);
}

}  // namespace

// Takes the mask from the Umask line of /proc/self/status. If the file cannot be opened, lacks the
// line or holds no valid octal number there, the mask from process start is returned.
unsigned processUmask() {
  // Reading the mask through umask() sets it for a moment, and a file another thread or a starting
  // child creates in that moment would get no mask at all.
  const FileDescriptor fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (fd) {
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    // The newline in the search text ties the match to the start of a line, and 7 is the length of
    // that text. "Umask:" followed by a tab and "0022" is read in base 8 and gives 022.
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

// Stores the folder's identity under both spellings of its path, so a later write by either one
// meets the pin. Where no folder is found, both keys are erased, and an old pin cannot refuse a
// folder made there later.
void pinGrantedFolder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  const std::string given = pinKey(folder);
  const fs::path real = fs::canonical(folder, ec);
  struct stat st {};
  // stat follows links, so a link that was granted pins the folder it leads to at this moment.
  const bool isFolder = ::stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::lock_guard lock(gPinsMu);
  // When the path cannot be resolved, the given key comes up twice, which does no more than repeat
  // the same step.
  for (const std::string& key : {given, ec ? given : real.string()}) {
    if (isFolder) {
      gPins[key] = FolderId{st.st_dev, st.st_ino};
    } else {
      gPins.erase(key);
    }
  }
}

// Asks for the state from the caller, who can take it from an open descriptor and so have exactly
// the folder compared that it goes on to use.
std::optional<bool> pinnedFolderIsStill(const fs::path& folder, const struct stat& now) {
  std::lock_guard lock(gPinsMu);
  const auto it = gPins.find(pinKey(folder));
  if (it == gPins.end()) return std::nullopt;
  return S_ISDIR(now.st_mode) && it->second.device == now.st_dev && it->second.inode == now.st_ino;
}

// ---- WriteFolder -------------------------------------------------------------------------------

WriteFolder::WriteFolder(const fs::path& folder) : path_(folder.empty() ? fs::path(".") : folder) {
  fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) throw systemError("open", path_, errno);
  struct stat held {};
  // Identity is read from the open descriptor and not from the path, so a swap after the open
  // cannot change which folder is checked.
  if (::fstat(fd_.get(), &held) != 0) throw systemError("open", path_, errno);
  // Comparing with false lets both true and nullopt through: a folder with no pin is accepted, and
  // only a mismatch is refused.
  if (pinnedFolderIsStill(path_, held) == false) throw Error(std::string(kSwappedFolderText) + ": " + path_.string());
}

WriteFolder::WriteFolder(FileDescriptor fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

WriteFolder WriteFolder::at(int fd, const fs::path& path) {
  // The caller keeps its own descriptor and may close it at any time. The copy is close-on-exec,
  // so started programs do not inherit it. No pin is consulted on this way in.
  FileDescriptor own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) throw systemError("open", path, errno);
  return WriteFolder(std::move(own), path);
}

WriteFolder WriteFolder::ownSubfolder(const std::string& name, unsigned mode) const {
  checkPlainName(name, path_);
  const fs::path shown = path_ / name;
  // Making the folder is tried without looking first. EEXIST is no failure yet: the open that
  // follows decides whether the thing at that name is a folder.
  if (::mkdirat(fd_.get(), name.c_str(), static_cast<mode_t>(mode & 0777)) != 0 && errno != EEXIST)
    throw systemError("mkdir", shown, errno);
  FileDescriptor sub(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) {
    // A link (ELOOP) or a file (ENOTDIR) where the folder belongs: neither is entered.
    throw systemError("mkdir", shown, errno == ELOOP ? ENOTDIR : errno);
  }
  return WriteFolder(std::move(sub), shown);
}

std::optional<WriteFolder> WriteFolder::newSubfolder(const std::string& name) const {
  checkPlainName(name, path_);
  const fs::path shown = path_ / name;
  // Success here is the proof that this call made the folder, so when two callers race for one
  // name, just one of them gets past this line.
  if (::mkdirat(fd_.get(), name.c_str(), 0755) != 0) {
    if (errno == EEXIST) return std::nullopt;
    throw systemError("mkdir", shown, errno);
  }
  FileDescriptor sub(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) throw systemError("open", shown, errno);
  return WriteFolder(std::move(sub), shown);
}

void WriteFolder::sweepOnce() const {
  struct stat st {};
  // A failure only skips the sweep and the write goes on; nothing has been recorded, so the next
  // write tries again.
  if (::fstat(fd_.get(), &st) != 0) return;
  {
    // The lock covers the set alone, not the sweep, so writes into other folders do not wait for a
    // directory to be read.
    std::lock_guard lock(gSweptMu);
    // The folder is recorded before it is swept: a second thread arriving now goes straight on,
    // and the sweep is not repeated later.
    if (!gSwept.emplace(pinKey(path_), st.st_dev, st.st_ino).second) return;
  }
  removeStaleTemporariesAt(fd_.get());
}

namespace {
// Hands `produce` the path that leads to the temporary through its descriptor, for a program to
// write into whatever happens to the names around it.
void produceThrough(const TemporaryFile& tmp, const fs::path& target,
                    const std::function<void(const std::string& path)>& produce) {
  const std::string through = pathThroughDescriptor(tmp.fd());
  // Fails instead of falling back to the temporary's name, which the program would have to look up
  // in a folder that may have changed.
  if (through.empty()) throw Error("open " + target.string() + ": no path leads to the temporary file");
  produce(through);
}
}  // namespace

void WriteFolder::replaceWith(const std::string& name, const std::function<void(const std::string& path)>& produce,
                              FileMode mode) const {
  checkPlainName(name, path_);
  const fs::path target = path_ / name;
  sweepOnce();
  TemporaryFile tmp(fd_.get(), target, temporarySuffixFor(name));
  // If the program fails and this throws, tmp is destroyed before any rename and the target stays
  // as it was.
  produceThrough(tmp, target, produce);
  finish(tmp, fd_.get(), target, mode);
}

bool WriteFolder::newFileWith(const std::string& name, const std::function<void(const std::string& path)>& produce,
                              unsigned mode) const {
  checkPlainName(name, path_);
  const fs::path target = path_ / name;
  sweepOnce();
  TemporaryFile tmp(fd_.get(), target, temporarySuffixFor(name));
  produceThrough(tmp, target, produce);
  // finish() is not used here because it may take over an existing file's mode and replaces the
  // target, while this name has to be free.
  if (::fchmod(tmp.fd(), static_cast<mode_t>(mode) & ~static_cast<mode_t>(processUmask())) != 0) {
    throw systemError("chmod", target, errno);
  }
  if (::fsync(tmp.fd()) != 0) throw systemError("sync", target, errno);
  // The rename itself decides whether the name is free. A check made earlier could be outdated by
  // now, as the program may have run for a long time.
  if (!tmp.renameToFreeTarget()) return false;
  ::fsync(fd_.get());
  return true;
}

// writeFile and copyFrom both end here and differ only in how they fill the descriptor, so the
// name check, sweep, mode and rename are the same for them.
void WriteFolder::replaceWithWrites(const std::string& name, const std::function<void(int fd)>& write,
                                    FileMode mode) const {
  checkPlainName(name, path_);
  const fs::path target = path_ / name;
  sweepOnce();
  TemporaryFile tmp(fd_.get(), target);
  write(tmp.fd());
  finish(tmp, fd_.get(), target, mode);
}

void WriteFolder::writeFile(const std::string& name, std::string_view bytes, FileMode mode) const {
  replaceWithWrites(
      name, [&](int fd) { writeAllTo(fd, bytes, path_ / name); }, mode);
}

// Follows the steps of newFileWith with bytes from memory: the mode and the sync come before the
// rename, so the file is complete when its name appears.
bool WriteFolder::writeNewFile(const std::string& name, std::string_view bytes, unsigned mode) const {
  checkPlainName(name, path_);
  const fs::path target = path_ / name;
  sweepOnce();
  TemporaryFile tmp(fd_.get(), target);
  writeAllTo(tmp.fd(), bytes, target);
  if (::fchmod(tmp.fd(), static_cast<mode_t>(mode) & ~static_cast<mode_t>(processUmask())) != 0) {
    throw systemError("chmod", target, errno);
  }
  if (::fsync(tmp.fd()) != 0) throw systemError("sync", target, errno);
  if (!tmp.renameToFreeTarget()) return false;
  ::fsync(fd_.get());
  return true;
}

// ---- folders -----------------------------------------------------------------------------------

void makeFolders(const fs::path& folder, std::error_code& ec, unsigned mode) noexcept {
  ec.clear();
  if (folder.empty()) return;
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
    return;
  }
  const fs::path parent = folder.parent_path();
  // Parents are made first: with only "a" there, "a/b/c" makes "b" and then "c". The climb ends at
  // the root, at a path without a parent or at a last part "..". For "a/b/" the parent is "a/b",
  // and the mkdir that follows then meets EEXIST.
  if (!parent.empty() && parent != folder && folder.has_relative_path() && folder.filename() != "..") {
    makeFolders(parent, ec, mode);
    if (ec) return;
  }
  // The kernel takes the umask off; an existing folder (one made meanwhile) is left as it is.
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    ec = std::error_code(errno, std::generic_category());
    return;
  }
  // EEXIST can also come from a file or a dangling link that took the name, so a second look
  // settles whether a folder is there.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
}

void makeFolders(const fs::path& folder, unsigned mode) {
  std::error_code ec;
  makeFolders(folder, ec, mode);
  if (ec) throw systemError("mkdir", folder, ec.value());
}

namespace {

// Empties the folder open as dirFd, never following a link; the first error is kept.
void removeContentsAt(int dirFd, const fs::path& shown, std::error_code& ec) {
  // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate and dirFd
  // stays usable for the removals.
  const int own = ::dup(dirFd);
  if (own < 0) {
    if (!ec) ec = std::error_code(errno, std::generic_category());
    return;
  }
  DIR* d = ::fdopendir(own);
  if (!d) {
    if (!ec) ec = std::error_code(errno, std::generic_category());
    ::close(own);
    return;
  }
  // Names are collected first, so nothing is removed while the listing runs. The duplicate shares
  // its read position with dirFd, which is why the listing is rewound.
  std::vector<std::string> names;
  ::rewinddir(d);
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    struct stat st {};
    // An entry that has vanished is skipped. One that cannot be examined is skipped too, and if it
    // is still there, removing the folder around it fails and reports that.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const FileDescriptor sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // When the folder could not be opened, its removal is tried all the same: an empty one goes,
      // and a full one supplies the error.
      if (sub) removeContentsAt(sub.get(), shown / name, ec);
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !ec) {
        ec = std::error_code(errno, std::generic_category());
      }
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT && !ec) {
      ec = std::error_code(errno, std::generic_category());
    }
  }
}

}  // namespace

void removeTree(const fs::path& path, std::error_code& ec) noexcept {
  ec.clear();
  try {
    const fs::path normal = path.lexically_normal();
    fs::path parent = normal.parent_path();
    const std::string name = normal.filename().string();
    // The last part has to name an entry of its parent. "/" and "a/b/" have an empty file name,
    // and "a/.." is normalised to ".", so all three are refused.
    if (name.empty() || name == "." || name == "..") {
      ec = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    if (parent.empty()) parent = ".";
    const FileDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) {
      // Without the parent folder the path is missing as well, which counts as done.
      if (errno != ENOENT) ec = std::error_code(errno, std::generic_category());
      return;
    }
    struct stat st {};
    if (::fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ec = std::error_code(errno, std::generic_category());
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      const FileDescriptor fd(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) removeContentsAt(fd.get(), normal, ec);
      if (::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !ec) {
        ec = std::error_code(errno, std::generic_category());
      }
    } else if (::unlinkat(parentFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      ec = std::error_code(errno, std::generic_category());
    }
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so an exception leaving it would end the process; running out of
    // memory is reported through ec instead.
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
}

namespace {
// Where the file system cannot exchange two names (some network file systems), what `to` holds
// steps aside first and moves to `from` once the new folder is in: it is never removed before then,
// and a crash between the steps leaves both folders, the old one under a name of its own.
bool exchangeInSteps(const fs::path& from, const fs::path& to) {
  const fs::path aside = from.string() + ".previous-" + std::to_string(::getpid());
  if (::rename(to.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    // ENOENT can mean that nothing stood at the target, and then a plain rename is enough and
    // leaves nothing at the source.
    if (err == ENOENT && ::rename(from.c_str(), to.c_str()) == 0) return false;
    // After ENOENT the second rename was tried as well, so errno describes that one; otherwise err
    // holds the first failure.
    throw Error("rename " + from.string() + " " + to.string() + ": " + errnoMessage(err == ENOENT ? errno : err));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved because the rename that puts the old folder back may overwrite errno.
    const int err = errno;
    ::rename(aside.c_str(), to.c_str());
    throw Error("rename " + from.string() + " " + to.string() + ": " + errnoMessage(err));
  }
  // The source name is free now, so the old folder can take it. If this fails, the error is thrown
  // although the new folder is already in place and the old one still has its aside name.
  if (::rename(aside.c_str(), from.c_str()) != 0) {
    throw Error("rename " + aside.string() + " " + from.string() + ": " + errnoMessage(errno));
  }
  return true;
}
}  // namespace

bool exchangeIntoPlace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return true;
  int err = errno;
  // These errors say that the kernel or the file system does not support the exchange, not that
  // the folders are at fault.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return exchangeInSteps(from, to);
  // Nothing to exchange with: a rename that still never replaces what appeared meanwhile.
  if (err == ENOENT && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return false;
  // errno now belongs to the second rename: EEXIST, for example, means that something appeared at
  // the target between the two calls.
  if (err == ENOENT) err = errno;
  throw Error("rename " + from.string() + " " + to.string() + ": " + errnoMessage(err));
}

void WriteFolder::copyFrom(const std::string& name, int source, FileMode mode) const {
  const fs::path target = path_ / name;
  struct stat st {};
  if (::fstat(source, &st) != 0) throw systemError("copy to", target, errno);
  if (!S_ISREG(st.st_mode)) throw Error("copy to " + target.string() + ": the source is not a regular file");
  auto readFailure = [&](int err) { return Error("read the source of " + target.string() + ": " + errnoMessage(err)); };
  replaceWithWrites(
      name,
      [&](int out) {
        // The kernel copies within one file system (sharing blocks where it can); elsewhere, or
        // where it declines, the bytes go through this process.
        off_t in = 0;
        for (bool kernel = true;;) {
          if (kernel) {
            // Given a pointer to "in", the call reads from that position, moves it on and leaves
            // the source's own offset alone. The null pointer makes it write at the offset of
            // "out" and advance that. The loop below can therefore take over at the exact byte
            // where the kernel stopped.
            const ssize_t n = ::copy_file_range(source, &in, out, nullptr, size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            // The listed errors mean that this way of copying is not available here, so the copy
            // goes on by hand. Others, such as a full disk, would stop that too and are thrown.
            if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != EBADF && errno != EPERM) {
              throw systemError("write", target, errno);
            }
            // Declined, or the end: a file whose size the kernel does not know (some special file
            // systems report none) reads on through this process, which finds its real end.
            kernel = false;
          }
          char buf[1 << 16];
          const ssize_t n = ::pread(source, buf, sizeof buf, in);
          if (n < 0) {
            if (errno == EINTR) continue;
            throw readFailure(errno);
          }
          // Only a read of zero bytes ends the copy; the size from fstat is not relied on.
          if (n == 0) break;
          for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
              if (errno == EINTR) continue;
              throw systemError("write", target, errno);
            }
            done += w;
          }
          in += n;
        }
      },
      mode);
}

namespace {

// Removes the regular file `name` in the folder open as dirFd; 0 or the failure's errno.
int removeRegularFileAt(int dirFd, const std::string& name) {
  struct stat st {};
  // A missing name counts as success, since there is nothing left to remove.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  // A link or a folder is left alone and also gives 0, so 0 does not prove that the name is free.
  if (!S_ISREG(st.st_mode)) return 0;
  // Without AT_REMOVEDIR a folder swapped in meanwhile is refused, and a link would go as a link.
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

void WriteFolder::removeReplaced(const std::string& name) const {
  checkPlainName(name, path_);
  if (const int err = removeRegularFileAt(fd_.get(), name)) throw systemError("remove", path_ / name, err);
}

void removeMadeFile(const fs::path& path, std::error_code& ec) noexcept {
  ec.clear();
  try {
    const fs::path normal = path.lexically_normal();
    const std::string name = normal.filename().string();
    if (name.empty() || name == "." || name == "..") {
      ec = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    const fs::path parent = normal.parent_path().empty() ? fs::path(".") : normal.parent_path();
    const FileDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) {
      if (errno != ENOENT) ec = std::error_code(errno, std::generic_category());
      return;
    }
    if (const int err = removeRegularFileAt(parentFd.get(), name)) ec = std::error_code(err, std::generic_category());
  } catch (const std::bad_alloc&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
}

// ---- by path -----------------------------------------------------------------------------------

void replaceFileWith(const fs::path& target, const std::function<void(const std::string& path)>& produce) {
  // kOutputMode does not keep an existing file's mode: the result gets 0666 less the umask even
  // when it replaces a file.
  WriteFolder(target.parent_path()).replaceWith(target.filename().string(), produce, kOutputMode);
}

void copyFileFrom(const fs::path& target, int source, FileMode mode) {
  WriteFolder(target.parent_path()).copyFrom(target.filename().string(), source, mode);
}

void writeFileAtomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  // The mode matters only when no regular file is there yet. flushEach keeps its default of true,
  // so the data is synced before the call returns.
  WriteFolder(path.parent_path()).writeFile(path.filename().string(), bytes, FileMode{mode, true});
}

bool writeNewFileAtomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  return WriteFolder(path.parent_path()).writeNewFile(path.filename().string(), bytes, mode);
}

// ordered_json keeps its keys in the order of insertion, while the plain json of the other
// overload holds them sorted.
void writeJsonFile(const fs::path& path, const nlohmann::ordered_json& value, unsigned mode) {
  writeFileAtomic(path, jsonio::encodeIndented(value), mode);
}

void writeJsonFile(const fs::path& path, const nlohmann::json& value, unsigned mode) {
  writeFileAtomic(path, jsonio::encodeIndented(value), mode);
}

// ---- AtomicFileWriter --------------------------------------------------------------------------

struct AtomicFileWriter::State {
  // Members are destroyed in reverse order, so the temporary goes while the folder's descriptor is
  // still open.
  WriteFolder folder;
  fs::path target;
  unsigned mode;
  // Empty once commit() has ended, whether it succeeded or threw; write() and commit() throw from
  // then on.
  std::optional<TemporaryFile> tmp;
};

// The folder is opened and the name checked before the temporary is made, so a bad target throws
// with nothing to clean up.
AtomicFileWriter::AtomicFileWriter(fs::path target, unsigned mode)
    : state_(new State{WriteFolder(target.parent_path()), target, mode, std::nullopt}) {
  checkPlainName(target.filename().string(), target.parent_path());
  state_->folder.sweepOnce();
  state_->tmp.emplace(state_->folder.fd(), target);
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
AtomicFileWriter::~AtomicFileWriter() = default;

// Pieces follow one another through the descriptor's offset. A throw may come after part of a
// piece was written and leaves the writer open, so the caller must drop the writer then and not
// commit.
void AtomicFileWriter::write(std::string_view bytes) {
  if (!state_->tmp) throw Error("write " + state_->target.string() + ": file already closed");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(state_->tmp->fd(), bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw systemError("write", state_->target, errno);
    }
    done += static_cast<size_t>(w);
  }
}

void AtomicFileWriter::commit() {
  if (!state_->tmp) throw Error("commit " + state_->target.string() + ": file already closed");
  try {
    // keepExisting is false, so a file that is replaced does not pass its mode on.
    finish(*state_->tmp, state_->folder.fd(), state_->target, FileMode{state_->mode, false});
  } catch (...) {
    // The temporary is given up on failure too, so a commit cannot be tried a second time.
    state_->tmp.reset();
    throw;
  }
  state_->tmp.reset();
}

}  // namespace tarvio
