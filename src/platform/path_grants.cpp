#include "platform/path_grants.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/file_checks.h"
#include "platform/file_descriptor.h"
#include "platform/file_writer.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace fs = std::filesystem;

namespace tarvio {

namespace {

// The real location of a path whose folders exist; the lexical form when it cannot be resolved.
fs::path resolved(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = fs::path(path);
  fs::path real = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : real;
}

// One of the folders itself or anything inside one.
bool insideAny(const fs::path& p, const std::vector<fs::path>& folders) {
  for (const auto& f : folders) {
    if (p == f || pathInside(p, f)) return true;
  }
  return false;
}

bool climbs(const fs::path& p) {
  for (const fs::path& part : p) {
    if (part == "..") return true;
  }
  return false;
}

constexpr int kSourceOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens `rel` below the folder open as `dirFd` without following a link or climbing out on the way
// (the last step included): openat2 where the kernel has it, else a walk of single steps that
// never follow a link. Returns -1 with errno set (ELOOP for a link, EXDEV for a climb).
int openBeneath(int dirFd, const fs::path& rel) {
  open_how how{};
  how.flags = static_cast<uint64_t>(kSourceOpenFlags | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS) return -1;
    break;
  }
  std::vector<std::string> steps;
  for (const fs::path& part : rel) {
    const std::string step = part.string();
    if (step.empty() || step == "." || step == "/") continue;
    if (step == "..") {
      errno = EXDEV;
      return -1;
    }
    steps.push_back(step);
  }
  if (steps.empty()) {
    errno = EISDIR;
    return -1;
  }
  FileDescriptor at;
  int current = dirFd;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const int next = ::openat(current, steps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // A link where a folder is to be entered reads as "not a folder" without O_PATH's help.
      struct stat st {};
      if (errno == ENOTDIR && ::fstatat(current, steps[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      }
      return -1;
    }
    at.reset(next);
    current = next;
  }
  return ::openat(current, steps.back().c_str(), kSourceOpenFlags | O_NOFOLLOW);
}

}  // namespace

bool hasOtherNames(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

namespace {

// Opens the file `path` below `folder` (given as the grant knows it; the folder itself reached as
// named), or -1 with errno set.
int openBelow(const fs::path& folder, const fs::path& path) {
  FileDescriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -1;
  return openBeneath(dir.get(), path.lexically_relative(folder));
}

// Each folder as named and as its links resolve: a path may be given either way.
std::vector<fs::path> bothForms(const std::vector<fs::path>& folders) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const fs::path& f : folders) {
    if (f.empty()) continue;
    out.push_back(fs::absolute(f, ec).lexically_normal());
    out.push_back(resolved(f.string()));
  }
  return out;
}

}  // namespace

bool isMediaFileName(const fs::path& name) {
  static const std::set<std::string> kMedia = {
      ".mp4", ".m4v",  ".mov",  ".webm", ".mkv", ".avi",  ".mp3",  ".wav", ".m4a", ".aac",
      ".ogg", ".opus", ".flac", ".png",  ".jpg", ".jpeg", ".webp", ".gif", ".bmp",
  };
  std::string ext = name.extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return kMedia.count(ext) > 0;
}

namespace {

// Directly inside `folder`, not hidden, and a media file by its name.
bool mediaDirectlyIn(const fs::path& p, const fs::path& folder) {
  if (p.parent_path() != folder) return false;
  const std::string name = p.filename().string();
  return !name.empty() && name.front() != '.' && isMediaFileName(p);
}

}  // namespace

void PathGrants::grantSaveTarget(const std::string& path) {
  if (path.empty() || !fs::path(path).is_absolute()) return;
  std::lock_guard lock(mu_);
  saveTargets_.insert(fs::path(path).lexically_normal());
  saveTargets_.insert(resolved(path));
  // The folder the dialog showed, as it is now: the write goes into it or nowhere.
  pinGrantedFolder(fs::path(path).lexically_normal().parent_path());
}

void PathGrants::grantFolder(const std::string& path) {
  if (path.empty() || !fs::path(path).is_absolute()) return;
  std::lock_guard lock(mu_);
  folders_.push_back(resolved(path));
  // The folder the dialog showed, as it is now: writes go into it or nowhere.
  pinGrantedFolder(fs::path(path).lexically_normal());
}

void PathGrants::grantReadFolder(const std::string& path) {
  if (path.empty() || !fs::path(path).is_absolute()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::lock_guard lock(mu_);
  readFolders_.push_back(
      ReadFolder{fs::path(path).lexically_normal(), resolved(path),
                 FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)}});
}

void PathGrants::grantOwnedFolder(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(mu_);
  owned_.push_back(resolved(path));
}

void PathGrants::grantOpenedFile(const std::string& path) {
  if (path.empty() || !fs::path(path).is_absolute()) return;
  // The file as the dialog returned it, now: a link picked grants what it points to at this
  // moment, not whatever it is pointed at later.
  // A name with no file behind it (yet) grants no file that appears there later; it is only told
  // to be missing.
  struct stat st {};
  const FileId id = ::stat(path.c_str(), &st) == 0
                        ? FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)}
                        : FileId{0, 0};
  std::lock_guard lock(mu_);
  openedFiles_[fs::path(path).lexically_normal()] = id;
  openedFiles_[resolved(path)] = id;
}

int PathGrants::openGranted(const std::string& source, const std::vector<fs::path>& ownedFolders, bool& granted,
                            bool& fromDialog, bool& linked) const {
  granted = false;
  fromDialog = false;
  linked = false;
  if (source.empty() || source.find('\0') != std::string::npos || climbs(source)) return -1;
  std::error_code ec;
  const fs::path lexical = fs::absolute(source, ec).lexically_normal();
  if (ec || !lexical.has_filename()) return -1;
  std::vector<fs::path> owned = bothForms(ownedFolders);
  std::unique_lock lock(mu_);
  if (auto it = openedFiles_.find(lexical); it != openedFiles_.end()) {
    const FileId expected = it->second;
    lock.unlock();
    // Opened as the dialog returned it (a link the user picked is followed), then held to the
    // file it named then.
    FileDescriptor fd(::open(lexical.c_str(), kSourceOpenFlags));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 &&
        FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)} == expected) {
      granted = fromDialog = true;
      return fd.release();
    }
    if (!fd && errno == ENOENT) {
      granted = fromDialog = true;  // told missing, as it is
      return -1;
    }
    lock.lock();
  }
  const std::vector<ReadFolder> readFolders = readFolders_;
  owned.insert(owned.end(), owned_.begin(), owned_.end());
  lock.unlock();

  auto finish = [&](int fd) {
    if (fd < 0) {
      // A link or a climb on the way leads somewhere no grant covers.
      granted = errno != ELOOP && errno != EXDEV;
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      std::lock_guard relock(mu_);
      if (pageWrittenLocked(
              FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)})) {
        ::close(fd);
        return -1;  // not granted
      }
    }
    granted = true;
    return fd;
  };

  const std::string name = lexical.filename().string();
  for (const ReadFolder& folder : readFolders) {
    const fs::path parent = lexical.parent_path();
    if (parent != folder.given && parent != folder.real) continue;
    if (name.front() == '.' || !isMediaFileName(lexical)) break;
    FileDescriptor dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 ||
        FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)} != folder.id) {
      break;
    }
    const int fd = ::openat(dir.get(), name.c_str(), kSourceOpenFlags | O_NOFOLLOW);
    // The folder is the user's (a downloaded series, say): a second name of a regular file is a
    // way to a file elsewhere that no dialog returned, as a symbolic link would be.
    if (fd >= 0 && hasOtherNames(fd)) {
      ::close(fd);
      linked = true;
      return -1;
    }
    return finish(fd);
  }
  for (const fs::path& folder : owned) {
    if (!pathInside(lexical, folder)) continue;
    return finish(openBelow(folder, lexical));
  }
  return -1;
}

std::optional<SourceFile> PathGrants::openSource(const std::string& source, uint64_t maxBytes,
                                                 const std::vector<fs::path>& ownedFolders) const {
  bool granted = false, fromDialog = false, linked = false;
  const int fd = openGranted(source, ownedFolders, granted, fromDialog, linked);
  if (linked) throw Error(std::string(kLinkInReadFolderText) + ": " + source, ErrLinkedSource);
  if (fd < 0 && !granted) return std::nullopt;
  return SourceFile(fd, source, maxBytes);
}

bool PathGrants::sourceGranted(const std::string& source, const std::vector<fs::path>& ownedFolders) const {
  bool granted = false, fromDialog = false, linked = false;
  const int fd = openGranted(source, ownedFolders, granted, fromDialog, linked);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  return granted;
}

bool PathGrants::chosenInDialog(const std::string& path) const {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  const fs::path lexical = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  const fs::path real = resolved(path);
  std::lock_guard lock(mu_);
  if (openedFiles_.count(lexical) || openedFiles_.count(real)) return true;
  if (saveTargets_.count(lexical) || saveTargets_.count(real)) return true;
  if (insideAny(real, folders_)) return true;
  for (const auto& folder : readFolders_) {
    if (real == folder.real || mediaDirectlyIn(real, folder.real)) return true;
  }
  return false;
}

bool PathGrants::readFolderGranted(const std::string& folder) const {
  if (folder.empty() || folder.find('\0') != std::string::npos) return false;
  const fs::path real = resolved(folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  const FileId now{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  std::lock_guard lock(mu_);
  return std::any_of(readFolders_.begin(), readFolders_.end(),
                     [&](const ReadFolder& f) { return f.real == real && f.id == now; });
}

bool PathGrants::ownedSource(const std::string& source, const std::vector<fs::path>& folders) const {
  if (source.empty() || source.find('\0') != std::string::npos || climbs(source)) return false;
  std::error_code ec;
  const fs::path lexical = fs::absolute(source, ec).lexically_normal();
  if (ec) return false;
  std::vector<fs::path> owned = bothForms(folders);
  {
    std::lock_guard lock(mu_);
    owned.insert(owned.end(), owned_.begin(), owned_.end());
  }
  for (const fs::path& folder : owned) {
    if (!pathInside(lexical, folder)) continue;
    const int fd = openBelow(folder, lexical);
    if (fd < 0) return errno != ELOOP && errno != EXDEV;  // missing: the application makes it later
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    std::lock_guard lock(mu_);
    return ok && !pageWrittenLocked(
                     FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)});
  }
  return false;
}

// ---- files written with the page's bytes ----

void PathGrants::attachPageWrittenRecord(const fs::path& file) {
  std::map<FileId, std::string> kept;
  try {
    const nlohmann::ordered_json list = jsonio::readFile(file);
    for (const auto& e : list.is_array() ? list : nlohmann::ordered_json::array()) {
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
      const std::string path = e["path"].get<std::string>();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      const FileId id{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
      if (e.value("device", 0ull) == id.device && e.value("inode", 0ull) == id.inode) kept[id] = path;
    }
  } catch (const std::exception&) {
    // No record yet (or an unreadable one): nothing the page wrote is known, and nothing lost
    // that counts, as a file it names that is gone is gone.
  }
  std::lock_guard lock(mu_);
  pageWrittenFile_ = file;
  pageWritten_ = std::move(kept);
  try {
    savePageWrittenLocked();
  } catch (const std::exception&) {
    // Rewritten at the next note.
  }
}

void PathGrants::notePageWritten(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw Error("stat " + path + ": " + std::system_category().message(errno));
  std::lock_guard lock(mu_);
  pageWritten_[FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)}] =
      fs::absolute(path).lexically_normal().string();
  savePageWrittenLocked();
}

void PathGrants::noteCopied(const struct stat& source, const std::string& copy) {
  {
    std::lock_guard lock(mu_);
    if (!pageWritten_.count(
            FileId{static_cast<unsigned long long>(source.st_dev), static_cast<unsigned long long>(source.st_ino)})) {
      return;
    }
  }
  notePageWritten(copy);
}

bool PathGrants::openedInDialog(const std::string& path) const {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  const fs::path lexical = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  const fs::path real = resolved(path);
  std::lock_guard lock(mu_);
  return openedFiles_.count(lexical) || openedFiles_.count(real);
}

bool PathGrants::pageWritten(const std::string& path) const {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  const fs::path real = resolved(path);
  std::lock_guard lock(mu_);
  return pageWrittenLocked(real);
}

bool PathGrants::pageWrittenLocked(const fs::path& real) const {
  if (pageWritten_.empty()) return false;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return false;
  return pageWrittenLocked(
      FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)});
}

bool PathGrants::pageWrittenLocked(const FileId& id) const { return pageWritten_.count(id) > 0; }

void PathGrants::savePageWrittenLocked() const {
  if (pageWrittenFile_.empty()) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [id, path] : pageWritten_) {
    list.push_back({{"path", path}, {"device", id.device}, {"inode", id.inode}});
  }
  std::error_code ec;
  fs::create_directories(pageWrittenFile_.parent_path(), ec);
  writeJsonFile(pageWrittenFile_, list, 0600);
}

WriteTarget PathGrants::checkWriteTarget(const std::string& target,
                                         const std::vector<std::string>& ownSubfolders) const {
  if (target.empty()) throw Error("未选择保存位置");
  if (target.find('\0') != std::string::npos) throw Error("保存路径无效");
  const fs::path given(target);
  if (!given.is_absolute()) throw Error("保存路径必须是完整路径: " + target);
  const fs::path lexical = given.lexically_normal();
  const std::string name = lexical.filename().string();
  if (name.empty() || name == "." || name == "..") throw Error("保存路径必须指向一个文件: " + target);
  const fs::path parent = lexical.parent_path();
  const std::string refused = "只能保存到通过保存对话框选择的位置: " + target;
  // A name the application gives never hides itself.
  const bool hidden = name.front() == '.';

  // The folder as it is now, symbolic links followed.
  std::error_code ec;
  const fs::path realParent = fs::canonical(parent, ec);
  const bool parentExists = !ec && fs::is_directory(realParent, ec);
  if (parentExists) {
    const fs::path real = realParent / name;
    struct stat st {};
    const bool exists = ::lstat(real.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw Error("保存位置是一个文件夹: " + target);

    std::lock_guard lock(mu_);
    if (saveTargets_.count(lexical) || saveTargets_.count(real)) {
      // The name alone grants nothing once its folder is another one than the dialog showed (a
      // link put in its place leads somewhere the user never picked).
      struct stat now {};
      if (::stat(realParent.c_str(), &now) != 0) throw Error("保存位置的文件夹不存在: " + parent.string());
      std::optional<bool> same = pinnedFolderIsStill(parent, now);
      if (!same) same = pinnedFolderIsStill(realParent, now);
      if (same != true) throw Error(std::string(kSwappedFolderText) + ": " + target);
      return WriteTarget{realParent, "", name};
    }
    if (std::find(folders_.begin(), folders_.end(), realParent) != folders_.end()) {
      if (hidden) throw Error(refused);
      struct stat now {};
      if (::stat(realParent.c_str(), &now) != 0 || pinnedFolderIsStill(realParent, now) == false) {
        throw Error(std::string(kSwappedFolderText) + ": " + target);
      }
      if (exists) throw Error(std::string(kExistingTargetText) + ": " + target);
      return WriteTarget{realParent, "", name, true};
    }
    if (insideAny(realParent, owned_)) {
      // Only a regular file the application owns is replaced without the user having picked it.
      if (exists && !S_ISREG(st.st_mode)) throw Error(std::string(kExistingTargetText) + ": " + target);
      return WriteTarget{realParent, "", name};
    }
  }

  // The application's own sub-folder of a folder granted to write into, there already or not.
  const std::string sub = parent.filename().string();
  if (std::find(ownSubfolders.begin(), ownSubfolders.end(), sub) != ownSubfolders.end()) {
    const fs::path base = fs::canonical(parent.parent_path(), ec);
    std::lock_guard lock(mu_);
    if (!ec && std::find(folders_.begin(), folders_.end(), base) != folders_.end()) {
      if (hidden) throw Error(refused);
      struct stat st {};
      if (::stat(base.c_str(), &st) != 0 || pinnedFolderIsStill(base, st) == false) {
        throw Error(std::string(kSwappedFolderText) + ": " + target);
      }
      if (::lstat((base / sub).c_str(), &st) == 0) {
        // Only a folder of that name is entered; a link put there leads where no dialog pointed.
        if (!S_ISDIR(st.st_mode)) throw Error(refused);
        if (::lstat((base / sub / name).c_str(), &st) == 0) {
          if (S_ISDIR(st.st_mode)) throw Error("保存位置是一个文件夹: " + target);
          throw Error(std::string(kExistingTargetText) + ": " + target);
        }
      }
      return WriteTarget{base, sub, name, true};
    }
  }
  if (!parentExists) throw Error("保存位置的文件夹不存在: " + parent.string());
  throw Error(refused);
}

SourceFile::SourceFile(const std::string& path, uint64_t maxBytes) {
  if (path.empty()) throw Error("未指定文件");
  if (path.find('\0') != std::string::npos) throw Error("文件路径无效");
  fd_ = ::open(path.c_str(), kSourceOpenFlags);
  adopt(path, maxBytes);
}

SourceFile::SourceFile(int fd, const std::string& path, uint64_t maxBytes) : fd_(fd) { adopt(path, maxBytes); }

void SourceFile::adopt(const std::string& path, uint64_t maxBytes) {
  path_ = path;
  if (fd_ < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) throw Error("文件不存在: " + path);
    throw Error("无法打开文件: " + path + ": " + std::system_category().message(err));
  }
  struct stat st {};
  try {
    if (::fstat(fd_, &st) != 0) throw Error("无法读取文件信息: " + path + ": " + std::system_category().message(errno));
    if (!S_ISREG(st.st_mode)) throw Error("不是普通文件: " + path);
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ == 0) throw Error("文件为空: " + path);
    if (size_ > maxBytes) throw Error("文件过大: " + path);
    // Reads of a regular file never block; the flag only mattered for the open.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

std::string SourceFile::readerPath() const {
  // The programs this process starts look into its descriptors as the same user; a process that
  // is not dumpable shows them to nobody, and then only this process's own view works.
  if (::prctl(PR_GET_DUMPABLE) != 1) return "/proc/self/fd/" + std::to_string(fd_);
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

std::string SourceFile::resolvedPath() const {
  std::error_code ec;
  const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
  if (ec || !real.is_absolute() || !isAt(real.string())) return "";
  return real.string();
}

bool SourceFile::isAt(const std::string& path) const {
  struct stat held {
  }, now{};
  return fd_ >= 0 && !path.empty() && ::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &now) == 0 &&
         sameFile(held, now);
}

SourceFile openRecordedSource(const std::string& path, uint64_t maxBytes, const std::string& refusal) {
  if (path.empty()) throw Error("未指定文件");
  if (path.find('\0') != std::string::npos) throw Error("文件路径无效");
  if (climbs(path)) throw Error(refusal);
  std::error_code ec;
  const fs::path lexical = fs::absolute(path, ec).lexically_normal();
  if (ec) throw Error(refusal);
  const int fd = openBelow(lexical.root_path(), lexical);
  if (fd < 0 && (errno == ELOOP || errno == EXDEV)) throw Error(refusal);
  return SourceFile(fd, path, maxBytes);
}

SourceFile openInsideFolder(const fs::path& folder, const std::string& path, uint64_t maxBytes,
                            const std::string& refusal) {
  if (path.empty()) throw Error("未指定文件");
  if (path.find('\0') != std::string::npos) throw Error("文件路径无效");
  if (climbs(path) || !pathInside(path, folder)) throw Error(refusal);
  std::error_code ec;
  const fs::path lexical = fs::absolute(path, ec).lexically_normal();
  const fs::path base = fs::absolute(folder, ec).lexically_normal();
  if (ec) throw Error(refusal);
  const int fd = openBelow(base, lexical);
  if (fd < 0 && (errno == ELOOP || errno == EXDEV)) throw Error(refusal);
  return SourceFile(fd, path, maxBytes);
}

void checkSourceFile(const std::string& path, uint64_t maxBytes) { SourceFile file(path, maxBytes); }

}  // namespace tarvio
