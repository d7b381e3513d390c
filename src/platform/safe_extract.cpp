/*
 * Unpacks archives through libarchive so that entries land below one destination folder. An
 * entry's name is joined to the folder and cleaned as text, the folders above it are looked at on
 * disk, and then the folder, link or file is created. ExtractionFolder holds the destination in
 * two forms: the cleaned path for comparing texts, and the canonical one for comparing resolved
 * links. Its checks return false when a path would leave the folder, which the extraction loop
 * turns into ErrUnsafeArchiveEntry, and system failures are thrown where they occur.
 */
#include "platform/safe_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "util/errors.h"
#include "util/lexical_path.h"

namespace fs = std::filesystem;

namespace tarvio {

namespace {

[[noreturn]] void pathFail(const std::string& op, const fs::path& p, int err) {
  throw Error(op + " " + p.string() + ": " + errnoMessage(err));
}

}  // namespace

bool pathWithin(const fs::path& path, const fs::path& root) {
  std::string r = cleanFilePath(root);
  // The closing slash makes whole components match: with root /a/b, the path /a/bc becomes /a/bc/
  // and fails, while /a/b itself becomes /a/b/ and passes. A root of "/" already ends in one.
  if (r != "/") r += "/";
  return (cleanFilePath(path) + "/").rfind(r, 0) == 0;
}

std::optional<fs::path> joinInside(const fs::path& dir, std::string_view name) {
  std::string rel(name);
  const auto first = rel.find_first_not_of('/');
  // Joining an absolute right-hand path would discard dir, so leading slashes go first: /etc/x in
  // /d gives /d/etc/x. A name of slashes alone becomes empty and yields dir itself.
  rel = first == std::string::npos ? std::string() : rel.substr(first);
  const fs::path joined = (dir / rel).lexically_normal();
  if (!pathWithin(joined, dir)) return std::nullopt;
  return fs::path(cleanFilePath(joined));
}

ExtractionFolder::ExtractionFolder(const fs::path& dest, LinksOnTheWay links) : links_(links) {
  std::error_code ec;
  fs::path abs = fs::absolute(dest, ec);
  if (ec) throw Error("abs " + dest.string() + ": " + ec.message());
  abs_ = fs::path(cleanFilePath(abs));
  fs::create_directories(abs_, ec);
  if (ec) throw Error("mkdir " + abs_.string() + ": " + ec.message());
  // canonical() needs an existing path, so this has to follow create_directories.
  real_ = fs::canonical(abs_, ec);
  if (ec) throw Error("resolve " + abs_.string() + ": " + ec.message());
}

// Goes down from the folder one component at a time, using lstat so that a link is seen as a link.
// Without create, the first missing component ends the walk with true, as nothing below it can
// exist.
bool ExtractionFolder::walk(const fs::path& dir, bool create) const {
  if (!pathWithin(dir, abs_)) return false;
  const fs::path rel = fs::path(cleanFilePath(dir)).lexically_relative(abs_);
  fs::path cur = abs_;
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    cur /= part;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) pathFail("lstat", cur, errno);
      if (!create) return true;  // the rest does not exist yet
      // EEXIST means the name appeared after the lstat; the canonical check at the end still
      // covers what it turned out to be.
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) pathFail("mkdir", cur, errno);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (links_ == LinksOnTheWay::refuse) return false;
      std::error_code ec;
      const fs::path real = fs::canonical(cur, ec);
      // Compared with real_, not abs_: the destination's own path may run through a link, and a
      // resolved path would then never start with abs_.
      if (ec || !pathWithin(real, real_)) return false;
      if (!fs::is_directory(real, ec)) {
        if (create) pathFail("mkdir", cur, ENOTDIR);
        return true;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      // A file in the way is not an escape, so the plain check passes it and only creation reports
      // ENOTDIR.
      if (create) pathFail("mkdir", cur, ENOTDIR);
      return true;
    }
  }
  if (!create) return true;
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  return !ec && pathWithin(real, real_);
}

bool ExtractionFolder::wayStaysInside(const fs::path& target) const { return walk(target.parent_path(), false); }

bool ExtractionFolder::prepareParent(const fs::path& target) const { return walk(target.parent_path(), true); }

bool ExtractionFolder::makeFolder(const fs::path& target, unsigned perm) const {
  // The folder's own parent lies outside it, so prepareParent would refuse this case.
  if (cleanFilePath(target) == abs_.string()) return true;
  if (!prepareParent(target)) return false;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    if (S_ISLNK(st.st_mode)) {
      if (links_ == LinksOnTheWay::refuse) return false;
      std::error_code ec;
      const fs::path real = fs::canonical(target, ec);
      if (ec || !pathWithin(real, real_)) return false;
      if (fs::is_directory(real, ec)) return true;
    }
    pathFail("mkdir", target, ENOTDIR);
  }
  // Adding 0755 keeps the folder usable for later entries: 0500 becomes 0755, and 0775 stays as it
  // is, before the umask.
  if (::mkdir(target.c_str(), (perm & 0777) | 0755) != 0 && errno != EEXIST) pathFail("mkdir", target, errno);
  return true;
}

int ExtractionFolder::createFile(const fs::path& target, unsigned perm) const {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (::unlink(target.c_str()) != 0) pathFail("remove", target, errno);
  }
  // O_NOFOLLOW makes the open fail if a link takes this name after the check above.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm & 0777);
  if (fd < 0) pathFail("open", target, errno);
  return fd;
}

bool ExtractionFolder::linkStaysInside(const fs::path& linkPath, std::string_view to) const {
  if (to.empty() || to.front() == '/') return false;
  // With links refused on the way, text alone decides: in /d, a link /d/a/l to ../b gives /d/b and
  // passes, ../../b gives /b and fails.
  if (links_ == LinksOnTheWay::refuse) return pathWithin((linkPath.parent_path() / to).lexically_normal(), abs_);
  // The target as seen from the folder the link really lies in.
  std::error_code ec;
  // The parent must already exist here, otherwise canonical() fails and the link counts as leaving
  // the folder.
  const fs::path realParent = fs::canonical(linkPath.parent_path(), ec);
  return !ec && pathWithin((realParent / to).lexically_normal(), real_);
}

void writeAllToFile(int fd, const char* data, std::size_t n, const fs::path& target) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      pathFail("write", target, errno);
    }
    done += static_cast<std::size_t>(w);
  }
}

namespace {

[[noreturn]] void unsafe() { throw Error(ErrUnsafeArchiveEntry); }

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

void extractArchiveSafely(const fs::path& archivePath, const fs::path& destIn, const Context& ctx) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_none(a.get());
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    throw Error("open archive " + archivePath.string() + ": " + archive_error_string(a.get()));
  }
  // No link between the folder and an entry is passed through, wherever it points.
  const ExtractionFolder dest(destIn, ExtractionFolder::LinksOnTheWay::refuse);

  archive_entry* entry = nullptr;
  while (true) {
    ctx.check();
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      throw Error(std::string("read archive: ") + archive_error_string(a.get()));
    const char* rawName = archive_entry_pathname(entry);
    // A missing name is treated as empty, which joins to the folder itself and is refused below
    // unless the entry is a folder.
    const std::optional<fs::path> joined = dest.join(rawName ? rawName : "");
    const mode_t type = archive_entry_filetype(entry);
    if (!joined) unsafe();
    const fs::path& target = *joined;
    if (target == dest.path()) {
      if (type == AE_IFDIR) continue;  // "./" of many tar files
      unsafe();
    }
    if (!dest.wayStaysInside(target)) unsafe();

    // Tested before the type, since a hard link entry can carry a regular file's type. Its target
    // is named from the archive's root, so it is joined to the folder, not to the link's parent.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      const std::optional<fs::path> from = dest.join(hardlink);
      if (!from || *from == dest.path() || !dest.wayStaysInside(*from)) unsafe();
      if (!dest.prepareParent(target)) unsafe();
      ::unlink(target.c_str());
      // link() does not replace an existing name, hence the unlink before it; a folder there
      // survives that and ends in an error here.
      if (::link(from->c_str(), target.c_str()) != 0) pathFail("link", target, errno);
      continue;
    }
    if (type == AE_IFDIR) {
      if (!dest.makeFolder(target, 0755)) unsafe();
      continue;
    }
    if (type == AE_IFLNK) {
      const char* linkTarget = archive_entry_symlink(entry);
      const std::string to = linkTarget ? linkTarget : "";
      if (!dest.linkStaysInside(target, to) || !dest.prepareParent(target)) unsafe();
      ::unlink(target.c_str());
      if (::symlink(to.c_str(), target.c_str()) != 0) pathFail("symlink", target, errno);
      continue;
    }
    if (type != AE_IFREG && type != 0) continue;  // devices and pipes have no place in a runtime

    if (!dest.prepareParent(target)) unsafe();
    const mode_t perm = archive_entry_perm(entry) & 0777;
    // An entry without permission bits gets 0644, as mode 0 would leave an unreadable file.
    const int fd = dest.createFile(target, perm ? perm : 0644);
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Failures are collected here instead of thrown, so the plain descriptor is closed on the way
    // out; the first one is kept.
    std::string copyError;
    while (true) {
      int dr = archive_read_data_block(a.get(), &buf, &size, &offset);
      if (dr == ARCHIVE_EOF) break;
      if (dr != ARCHIVE_OK && dr != ARCHIVE_WARN) {
        copyError = std::string("read archive: ") + archive_error_string(a.get());
        break;
      }
      // Blocks carry their own offset, and sparse entries skip ranges: a block at 8192 after one
      // ending at 4096 leaves a hole that reads as zeros.
      if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        copyError = "seek " + target.string() + ": " + std::strerror(errno);
        break;
      }
      try {
        writeAllToFile(fd, static_cast<const char*>(buf), size, target);
      } catch (const std::exception& e) {
        copyError = e.what();
        break;
      }
    }
    // A sparse tail leaves the file shorter than the entry says.
    if (copyError.empty() && archive_entry_size_is_set(entry) &&
        ::ftruncate(fd, static_cast<off_t>(archive_entry_size(entry))) != 0) {
      copyError = "truncate " + target.string() + ": " + std::strerror(errno);
    }
    // close() can report a write error that came late, so its result counts too.
    if (::close(fd) != 0 && copyError.empty()) copyError = "close " + target.string() + ": " + std::strerror(errno);
    if (!copyError.empty()) throw Error(copyError);
  }
}

}  // namespace tarvio
