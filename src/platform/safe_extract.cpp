#include "platform/safe_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace tarvio {

namespace {

// Lexical cleaning without a trailing separator ("a/b/" -> "a/b").
fs::path clean(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? fs::path(".") : fs::path(s);
}

// Inside means below the folder; the folder itself does not count for an entry's own path.
bool below(const std::string& guardPrefix, const fs::path& target) {
  return target.string().rfind(guardPrefix, 0) == 0;
}

[[noreturn]] void unsafe(const std::string&) { throw Error(ErrUnsafeArchiveEntry); }

[[noreturn]] void sysFail(const std::string& what, const fs::path& p) {
  throw Error(what + " " + p.string() + ": " + std::strerror(errno));
}

// No element between dest and target may be a symbolic link: writing through one could land
// anywhere, whatever the names say.
void checkNoLinkOnTheWay(const fs::path& dest, const fs::path& target, const std::string& name) {
  fs::path rel = target.lexically_relative(dest);
  fs::path cur = dest;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    cur /= *it;
    if (std::next(it) == rel.end()) break;  // the entry itself is handled by the caller
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) return;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode)) unsafe(name);
  }
}

void makeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("mkdir " + dir.string() + ": " + ec.message());
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

void extractArchiveSafely(const fs::path& archivePath, const fs::path& destIn, const Context& ctx) {
  const fs::path dest = clean(destIn);
  const std::string guard = dest.string() == "/" ? "/" : dest.string() + "/";
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_none(a.get());
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    throw Error("open archive " + archivePath.string() + ": " + archive_error_string(a.get()));
  }
  makeDirs(dest);

  archive_entry* entry = nullptr;
  while (true) {
    ctx.check();
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      throw Error(std::string("read archive: ") + archive_error_string(a.get()));
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName ? rawName : "";
    const fs::path target = clean(dest / fs::path(name).relative_path());
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR && target == dest) continue;  // "./" of many tar files
    if (!below(guard, target)) unsafe(name);
    checkNoLinkOnTheWay(dest, target, name);

    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      const fs::path from = clean(dest / fs::path(hardlink).relative_path());
      if (!below(guard, from)) unsafe(name);
      checkNoLinkOnTheWay(dest, from, name);
      makeDirs(target.parent_path());
      ::unlink(target.c_str());
      if (::link(from.c_str(), target.c_str()) != 0) sysFail("link", target);
      continue;
    }
    if (type == AE_IFDIR) {
      struct stat st;
      if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unsafe(name);
      makeDirs(target);
      ::chmod(target.c_str(), 0755);
      continue;
    }
    if (type == AE_IFLNK) {
      const char* linkTarget = archive_entry_symlink(entry);
      std::string to = linkTarget ? linkTarget : "";
      if (to.empty() || to.front() == '/') unsafe(name);
      const fs::path resolved = clean(target.parent_path() / to);
      if (resolved != dest && !below(guard, resolved)) unsafe(name);
      makeDirs(target.parent_path());
      ::unlink(target.c_str());
      if (::symlink(to.c_str(), target.c_str()) != 0) sysFail("symlink", target);
      continue;
    }
    if (type != AE_IFREG && type != 0) continue;  // devices and pipes have no place in a runtime

    makeDirs(target.parent_path());
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(target.c_str());
    const mode_t perm = archive_entry_perm(entry) & 0777;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm ? perm : 0644);
    if (fd < 0) sysFail("open", target);
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    std::string copyError;
    while (true) {
      int dr = archive_read_data_block(a.get(), &buf, &size, &offset);
      if (dr == ARCHIVE_EOF) break;
      if (dr != ARCHIVE_OK && dr != ARCHIVE_WARN) {
        copyError = std::string("read archive: ") + archive_error_string(a.get());
        break;
      }
      if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        copyError = "seek " + target.string() + ": " + std::strerror(errno);
        break;
      }
      const char* p = static_cast<const char*>(buf);
      size_t left = size;
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          copyError = "write " + target.string() + ": " + std::strerror(errno);
          break;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
      if (!copyError.empty()) break;
    }
    // A sparse tail leaves the file shorter than the entry says.
    if (copyError.empty() && archive_entry_size_is_set(entry) &&
        ::ftruncate(fd, static_cast<off_t>(archive_entry_size(entry))) != 0) {
      copyError = "truncate " + target.string() + ": " + std::strerror(errno);
    }
    if (::close(fd) != 0 && copyError.empty()) copyError = "close " + target.string() + ": " + std::strerror(errno);
    if (!copyError.empty()) throw Error(copyError);
  }
}

}  // namespace tarvio
