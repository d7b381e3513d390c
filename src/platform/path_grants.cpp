#include "platform/path_grants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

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

bool inside(const fs::path& p, const fs::path& folder) {
  const fs::path rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

bool insideAny(const fs::path& p, const std::vector<fs::path>& folders) {
  for (const auto& f : folders) {
    if (inside(p, f)) return true;
  }
  return false;
}

std::vector<fs::path> resolvedFolders(const std::vector<fs::path>& folders) {
  std::vector<fs::path> out;
  out.reserve(folders.size());
  for (const auto& f : folders) {
    if (!f.empty()) out.push_back(resolved(f.string()));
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
  std::lock_guard lock(mu_);
  readFolders_.push_back(resolved(path));
}

void PathGrants::grantOwnedFolder(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(mu_);
  owned_.push_back(resolved(path));
}

void PathGrants::grantOpenedFile(const std::string& path) {
  if (path.empty() || !fs::path(path).is_absolute()) return;
  std::lock_guard lock(mu_);
  openedFiles_.insert(fs::path(path).lexically_normal());
  openedFiles_.insert(resolved(path));
}

bool PathGrants::sourceGranted(const std::string& source, const std::vector<fs::path>& ownedFolders) const {
  if (source.empty() || source.find('\0') != std::string::npos) return false;
  std::error_code ec;
  const fs::path lexical = fs::absolute(source, ec).lexically_normal();
  if (ec) return false;
  // Where the bytes really are: a link inside a granted folder that points elsewhere grants nothing.
  const fs::path real = resolved(source);
  const std::vector<fs::path> owned = resolvedFolders(ownedFolders);
  std::lock_guard lock(mu_);
  if (openedFiles_.count(lexical) || openedFiles_.count(real)) return true;
  if (pageWrittenLocked(real)) return false;
  for (const auto& folder : readFolders_) {
    if (mediaDirectlyIn(real, folder)) return true;
  }
  return insideAny(real, owned) || insideAny(real, owned_);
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
    if (real == folder || mediaDirectlyIn(real, folder)) return true;
  }
  return false;
}

bool PathGrants::readFolderGranted(const std::string& folder) const {
  if (folder.empty() || folder.find('\0') != std::string::npos) return false;
  const fs::path real = resolved(folder);
  std::lock_guard lock(mu_);
  return std::find(readFolders_.begin(), readFolders_.end(), real) != readFolders_.end();
}

bool PathGrants::ownedSource(const std::string& source, const std::vector<fs::path>& folders) const {
  if (source.empty() || source.find('\0') != std::string::npos) return false;
  const fs::path real = resolved(source);
  const std::vector<fs::path> owned = resolvedFolders(folders);
  std::lock_guard lock(mu_);
  if (pageWrittenLocked(real)) return false;
  return insideAny(real, owned) || insideAny(real, owned_);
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
  return pageWritten_.count(
             FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)}) > 0;
}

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
      if (exists) throw Error("目标文件已存在，请通过保存对话框选择它: " + target);
      return WriteTarget{realParent, "", name};
    }
    if (insideAny(realParent, owned_)) {
      // Only a regular file the application owns is replaced without the user having picked it.
      if (exists && !S_ISREG(st.st_mode)) throw Error("目标文件已存在，请通过保存对话框选择它: " + target);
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
          throw Error("目标文件已存在，请通过保存对话框选择它: " + target);
        }
      }
      return WriteTarget{base, sub, name};
    }
  }
  if (!parentExists) throw Error("保存位置的文件夹不存在: " + parent.string());
  throw Error(refused);
}

SourceFile::SourceFile(const std::string& path, uint64_t maxBytes) {
  if (path.empty()) throw Error("未指定文件");
  if (path.find('\0') != std::string::npos) throw Error("文件路径无效");
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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

void checkSourceFile(const std::string& path, uint64_t maxBytes) { SourceFile file(path, maxBytes); }

}  // namespace tarvio
