/*
 * Recognises ZIP, gzip-compressed TAR and 7z archives by their first bytes, then unpacks them into
 * a folder or lists their top-level names. ZIP and TAR are read here through libarchive, while 7z
 * is passed on to its own functions. For ZIP and TAR, an entry's name is first cut down to the
 * part below the requested root, then joined to the destination, and the ExtractionFolder creates
 * what is written there. ZIP is read twice, once to add up sizes and once to write; TAR is read
 * once and reports progress in compressed bytes. Entries already written stay on disk when a later
 * one fails.
 */
#include "resources/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "platform/safe_extract.h"
#include "resources/os_text.h"
#include "resources/sevenzip.h"
#include "util/go_strings.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 128 * 1024;
constexpr const char* kMetadataFolder = ".resource-metadata";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Error illegalPath(std::string_view entryName) { return Error("非法路径: " + std::string(entryName)); }

// Links met on the way to an entry are followed only when they resolve inside the destination,
// and the folder an entry is written into must resolve inside it too.
ExtractionFolder openDestination(const fs::path& dest) {
  return ExtractionFolder(dest, ExtractionFolder::LinksOnTheWay::followInside);
}

// A close can be the first call to report a failed write, so its result is checked instead of
// being left to a destructor.
void closeFile(int fd, const fs::path& target) {
  if (::close(fd) != 0) throw pathError("close", target, errno);
}

struct archiveHandle {
  archive* a = archive_read_new();
  ~archiveHandle() {
    if (a) archive_read_free(a);
  }
};

// libarchive may have no text for a failure, in which case the caller's fallback is used.
std::string archiveError(archive* a, const std::string& fallback) {
  const char* s = archive_error_string(a);
  return s && *s ? std::string(s) : fallback;
}

std::string entryPath(archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  return p ? std::string(p) : std::string();
}

// A ZIP of nothing but its end record: libarchive does not take it for a ZIP at all.
bool isEmptyZip(const fs::path& archivePath) {
  std::error_code ec;
  // A ZIP end record without a comment is 22 bytes long, so files of other sizes are ruled out
  // without being opened.
  if (fs::file_size(archivePath, ec) != 22 || ec) return false;
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char b[4] = {};
  const bool ok = ::read(fd, b, 4) == 4 && b[0] == 0x50 && b[1] == 0x4B && b[2] == 0x05 && b[3] == 0x06;
  ::close(fd);
  return ok;
}

void openZip(archiveHandle& h, const fs::path& archivePath) {
  if (isEmptyZip(archivePath)) {
    // The empty format on a zero-length buffer gives a handle whose first header read reports the
    // end, so callers loop over it like over any other archive.
    archive_read_support_format_empty(h.a);
    if (archive_read_open_memory(h.a, "", 0) != ARCHIVE_OK) throw Error("zip: " + archiveError(h.a, "read error"));
    return;
  }
  // The seekable reader works from the ZIP's central directory, which gives entry sizes and types
  // with the headers; the size pass in extractZipWithProgress relies on that.
  archive_read_support_format_zip_seekable(h.a);
  if (archive_read_open_filename(h.a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    throw Error("open " + archivePath.string() + ": " + archiveError(h.a, "not a zip file"));
  }
}

// A gzip-compressed TAR read through a file handle whose reads are counted (compressed bytes) and
// fail once the context has ended.
struct countedSource {
  int fd = -1;
  Context ctx;
  std::int64_t count = 0;
  std::int64_t total = 0;
  // Not owned: the function pointed to must outlive the reads. It may be an empty function, which
  // keeps reads silent while count still grows.
  const ArchiveProgressFunc* progress = nullptr;
  // Lets the code that called libarchive tell an ended context from a real read error, since both
  // come back as a failed call.
  bool cancelled = false;
  // libarchive uses this block in place until it asks for the next one, so the buffer lives as
  // long as the source.
  std::string buf = std::string(kCopyBuffer, '\0');

  countedSource() = default;
  // A copy would close the same descriptor a second time.
  countedSource(const countedSource&) = delete;
  countedSource& operator=(const countedSource&) = delete;
  ~countedSource() {
    if (fd >= 0) ::close(fd);
  }

  // Read callback for libarchive: a positive result is the number of bytes at *out, 0 is the end
  // of the file and -1 a failure. An ended context is reported through the cancelled flag and -1,
  // and the caller raises it once control is back from the library.
  static la_ssize_t read(archive* a, void* self, const void** out) {
    auto* s = static_cast<countedSource*>(self);
    if (s->ctx.done()) {
      s->cancelled = true;
      archive_set_error(a, ECANCELED, "context canceled");
      return -1;
    }
    ssize_t n;
    do {
      n = ::read(s->fd, s->buf.data(), s->buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return -1;
    }
    *out = s->buf.data();
    if (n > 0) {
      s->count += n;
      if (s->progress && *s->progress) (*s->progress)(s->count, s->total);
    }
    return n;
  }
};

void openTarGz(archiveHandle& h, countedSource& src, const fs::path& archivePath) {
  src.fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (src.fd < 0) throw pathError("open", archivePath, errno);
  struct stat st {};
  // If the size cannot be read, total stays 0 and extraction goes on.
  if (::fstat(src.fd, &st) == 0) src.total = st.st_size;
  archive_read_support_filter_gzip(h.a);
  archive_read_support_format_tar(h.a);
  archive_read_support_format_gnutar(h.a);
  if (archive_read_open(h.a, &src, nullptr, &countedSource::read, nullptr) != ARCHIVE_OK) {
    // The context's own error comes before the gzip one, which would only be a consequence of it.
    if (src.cancelled) src.ctx.check();
    throw Error("gzip: " + archiveError(h.a, "invalid header"));
  }
}

// Closes the file when an exception leaves the block. On the normal path the descriptor is taken
// out first and closed through closeFile, so that a failed close is reported.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the current entry's data into fd, checking the context before every read.
void copyEntryData(archive* a, int fd, const fs::path& target, const Context& ctx,
                   const std::function<void(std::int64_t)>& onRead, bool* cancelled = nullptr) {
  std::string buf(kCopyBuffer, '\0');
  while (true) {
    ctx.check();
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) {
      // For TAR, a failed read may be the source stopping for an ended context; that error is then
      // raised instead of a read error.
      if (cancelled && *cancelled) ctx.check();
      throw Error(archiveError(a, "read error"));
    }
    if (n == 0) return;
    writeAllToFile(fd, buf.data(), static_cast<std::size_t>(n), target);
    if (onRead) onRead(n);
  }
}

// Matches a drive prefix such as "C:" or "c:folder".
bool isVolumeName(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

}  // namespace

// The base is initialised before the member, so the message is built while root still holds its
// text.
archiveRootNotFoundError::archiveRootNotFoundError(std::string root)
    : Error("压缩包内未找到根路径: " + root, errArchiveRootNotFound), Root(std::move(root)) {}

// Returns an empty string for a file that cannot be opened, is too short or begins with none of
// the known signatures.
std::string detectArchiveFormat(const fs::path& archivePath) {
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  unsigned char b[6] = {};
  std::size_t got = 0;
  // A read may deliver fewer bytes than asked for, so it repeats until six are there or the file
  // ends.
  while (got < sizeof b) {
    ssize_t n = ::read(fd, b + got, sizeof b - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got >= 4 && b[0] == 0x50 && b[1] == 0x4B && ((b[2] == 0x03 && b[3] == 0x04) || (b[2] == 0x05 && b[3] == 0x06))) {
    return "zip";
  }
  // These bytes show gzip compression only; that a TAR lies inside comes out when the archive is
  // opened.
  if (got >= 3 && b[0] == 0x1F && b[1] == 0x8B && b[2] == 0x08) return "tar.gz";
  if (got == 6 && b[0] == 0x37 && b[1] == 0x7A && b[2] == 0xBC && b[3] == 0xAF && b[4] == 0x27 && b[5] == 0x1C) {
    return "7z";
  }
  return "";
}

// The content wins over the declaration: a file declared as "zip" that starts with the gzip
// signature is treated as "tar.gz".
std::string resolveArchiveFormat(const fs::path& archivePath, const std::string& declaredFormat) {
  std::string detected = detectArchiveFormat(archivePath);
  if (!detected.empty()) return detected;
  return gostr::toLower(gostr::trimSpace(declaredFormat));
}

void extractArchiveWithProgress(const Context& ctx, const fs::path& archivePath, const fs::path& dest,
                                const std::string& declaredFormat, const ArchiveProgressFunc& progress,
                                const std::string& root) {
  const std::string format = resolveArchiveFormat(archivePath, declaredFormat);
  if (format == "tgz" || format == "tar.gz") return extractTarGzWithProgress(ctx, archivePath, dest, root, progress);
  if (format == "zip") return extractZipWithProgress(ctx, archivePath, dest, root, progress);
  if (format == "7z") return extractSevenZip(ctx, archivePath, dest, root, progress);
  // The file name decides only when neither the first bytes nor the declared format gave a
  // supported one.
  const std::string name = gostr::toLower(archivePath.string());
  if (endsWith(name, ".zip")) return extractZipWithProgress(ctx, archivePath, dest, root, progress);
  if (endsWith(name, ".tar.gz") || endsWith(name, ".tgz")) {
    return extractTarGzWithProgress(ctx, archivePath, dest, root, progress);
  }
  throw Error("不支持的压缩格式: " + format + " (" + archivePath.string() + ")");
}

// Strips slashes at both ends: "/pkg/bin//" becomes "pkg/bin". A root made of slashes alone
// becomes empty, which means the whole archive.
std::string normalizeArchiveRoot(std::string_view root) {
  std::string r = slashes(root);
  const auto first = r.find_first_not_of('/');
  if (first == std::string::npos) return "";
  const auto last = r.find_last_not_of('/');
  return r.substr(first, last - first + 1);
}

// An empty result tells the caller to skip the entry. With root "pkg", "pkg/a/b" gives "a/b",
// while "pkgs/a" gives nothing because the slash is part of the compared prefix. The entry for the
// root folder itself also gives nothing, so it does not count as finding the root.
std::string archiveEntryName(std::string_view name, std::string_view root) {
  const std::string n = slashes(name);
  if (root.empty()) return n;
  const std::string r(root);
  if (n == r || n == r + "/") return "";
  if (n.rfind(r + "/", 0) == 0) return n.substr(r.size() + 1);
  return "";
}

// entryName serves only the error message, which shows the name as the archive has it rather than
// the shortened one.
fs::path safeArchiveDestination(const fs::path& dest, std::string_view relative, std::string_view entryName) {
  std::optional<fs::path> joined = joinInside(dest, relative);
  if (!joined) throw illegalPath(entryName);
  return *joined;
}

// placed is where the entry lies now and finalPath where it will end up. A link's target is
// therefore judged from finalPath's folder: with root /r and finalPath /r/a/l, the target ../b
// leads to /r/b and is kept, while ../../b leads to /b and the link is removed. Absolute and
// unreadable targets are removed too. The check compares path text and does not follow further
// links.
void confineExtractedEntry(const fs::path& placed, const fs::path& finalPath, const fs::path& finalRoot) {
  struct stat st {};
  if (::lstat(placed.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(placed, ec);
    bool keep = !ec && !target.is_absolute();
    if (keep) keep = pathWithin((finalPath.parent_path() / target).lexically_normal(), finalRoot);
    if (!keep) ::unlink(placed.c_str());
    return;
  }
  // Drops the set-user-ID, set-group-ID and sticky bits and keeps the ordinary permissions; chmod
  // is called only if one of them is set.
  if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) ::chmod(placed.c_str(), st.st_mode & 0777);
}

void extractZipWithProgress(const Context& ctx, const fs::path& archivePath, const fs::path& dest,
                            const std::string& rootIn, const ArchiveProgressFunc& progress) {
  const std::string root = normalizeArchiveRoot(rootIn);
  // First pass: adds up the bytes that will be written and checks that the root exists, before the
  // destination is opened.
  std::int64_t total = 0;
  bool rootFound = root.empty();
  {
    archiveHandle h;
    openZip(h, archivePath);
    bool overflow = false;
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(h.a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
      const std::string rel = archiveEntryName(entryPath(e), root);
      if (rel.empty()) continue;
      rootFound = true;
      // After an overflow the sizes no longer matter, but the loop runs on so that a damaged
      // archive is still noticed.
      if (archive_entry_filetype(e) == AE_IFDIR || overflow) continue;
      std::int64_t size = archive_entry_size(e);
      // The second pass writes a link as a file holding its target text, so the length of that
      // text is what counts towards the total.
      if (archive_entry_filetype(e) == AE_IFLNK) {
        const char* link = archive_entry_symlink(e);
        size = link ? static_cast<std::int64_t>(std::strlen(link)) : 0;
      }
      // Compared before adding, so the sum itself cannot overflow. A negative size or a sum beyond
      // the 64-bit range turns the total into 0 for the whole run.
      if (size < 0 || total > std::numeric_limits<std::int64_t>::max() - size) {
        total = 0;
        overflow = true;
        continue;
      }
      total += size;
    }
    if (r != ARCHIVE_EOF) throw Error("zip: " + archiveError(h.a, "read error"));
  }
  if (!rootFound) throw archiveRootNotFoundError(rootIn);
  if (progress) progress(0, total);

  const ExtractionFolder d = openDestination(dest);
  archiveHandle h;
  openZip(h, archivePath);
  std::int64_t count = 0;
  archive_entry* e = nullptr;
  int r;
  while (true) {
    ctx.check();
    r = archive_read_next_header(h.a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) throw Error("zip: " + archiveError(h.a, "read error"));
    const std::string name = entryPath(e);
    const std::string rel = archiveEntryName(name, root);
    if (rel.empty()) continue;
    const fs::path target = safeArchiveDestination(d.path(), rel, name);
    const unsigned perm = archive_entry_perm(e);
    if (archive_entry_filetype(e) == AE_IFDIR) {
      if (!d.makeFolder(target, perm)) throw illegalPath(name);
      continue;
    }
    if (!d.prepareParent(target)) throw illegalPath(name);
    fdGuard out{d.createFile(target, perm)};
    auto onRead = [&](std::int64_t n) {
      count += n;
      if (progress) progress(count, total);
    };
    if (archive_entry_filetype(e) == AE_IFLNK) {
      // A link recorded in a ZIP is written as a plain file holding its target.
      const char* link = archive_entry_symlink(e);
      const std::string text = link ? link : "";
      ctx.check();
      writeAllToFile(out.fd, text.data(), text.size(), target);
      onRead(static_cast<std::int64_t>(text.size()));
    } else {
      copyEntryData(h.a, out.fd, target, ctx, onRead);
    }
    const int fd = out.fd;
    // Taken out of the guard before closing, since a descriptor must not be closed again even if
    // the first close reports an error.
    out.fd = -1;
    closeFile(fd, target);
  }
  // Gives a last report even when no entry had any data.
  if (progress) progress(count, total);
}

void extractTarGzWithProgress(const Context& ctx, const fs::path& archivePath, const fs::path& dest,
                              const std::string& rootIn, const ArchiveProgressFunc& progress) {
  const std::string root = normalizeArchiveRoot(rootIn);
  countedSource src;
  // Declared after src so that it is destroyed first; libarchive holds a pointer to src until the
  // handle is freed.
  archiveHandle h;
  src.ctx = ctx;
  ArchiveProgressFunc none;
  src.progress = &none;
  openTarGz(h, src, archivePath);
  // Opening already read the first block; it counts, but the first report is still (0, total).
  if (progress) progress(0, src.total);
  src.progress = &progress;

  // With a single pass the root is not known to exist in advance, so the destination is opened at
  // the first matching entry. An archive without the root leaves it untouched.
  std::optional<ExtractionFolder> d;
  bool rootFound = root.empty();
  archive_entry* e = nullptr;
  while (true) {
    ctx.check();
    const int r = archive_read_next_header(h.a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      if (src.cancelled) ctx.check();
      throw Error("tar: " + archiveError(h.a, "read error"));
    }
    const std::string name = entryPath(e);
    const std::string rel = archiveEntryName(name, root);
    if (rel.empty()) continue;
    rootFound = true;
    if (!d) d = openDestination(dest);
    const fs::path target = safeArchiveDestination(d->path(), rel, name);
    const unsigned perm = archive_entry_perm(e);
    // Tested before the type, because libarchive can report a hard link in a TAR as a regular
    // file, which would otherwise be written out empty.
    if (archive_entry_hardlink(e)) continue;  // hard links are not unpacked
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: {
        if (!d->prepareParent(target)) throw illegalPath(name);
        fdGuard out{d->createFile(target, perm)};
        // No per-entry callback: progress for TAR comes from the compressed bytes counted in
        // countedSource.
        copyEntryData(h.a, out.fd, target, ctx, nullptr, &src.cancelled);
        const int fd = out.fd;
        out.fd = -1;
        closeFile(fd, target);
        break;
      }
      case AE_IFDIR:
        if (!d->makeFolder(target, perm)) throw illegalPath(name);
        break;
      case AE_IFLNK: {
        if (!d->prepareParent(target)) throw illegalPath(name);
        const char* linkName = archive_entry_symlink(e);
        // A link that would point outside, or cannot be made, is skipped.
        if (!linkName || !d->linkStaysInside(target, linkName)) break;
        if (::symlink(linkName, target.c_str()) != 0) break;
        break;
      }
      // Devices, pipes and other special entries are passed over without an error.
      default:
        break;
    }
  }
  if (!rootFound) throw archiveRootNotFoundError(rootIn);
  // Reading may stop before the last compressed byte, so the final report states the full size.
  if (progress) progress(src.total, src.total);
}

std::vector<std::string> archiveTopLevelPaths(const fs::path& archivePath, const std::string& declaredFormat) {
  const std::string format = resolveArchiveFormat(archivePath, declaredFormat);
  std::vector<std::string> names;
  if (format == "tar.gz" || format == "tgz") {
    countedSource src;
    archiveHandle h;
    ArchiveProgressFunc none;
    src.progress = &none;
    openTarGz(h, src, archivePath);
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(h.a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) names.push_back(entryPath(e));
    if (r != ARCHIVE_EOF) throw Error("tar: " + archiveError(h.a, "read error"));
  } else if (format == "zip") {
    archiveHandle h;
    openZip(h, archivePath);
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(h.a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) names.push_back(entryPath(e));
    if (r != ARCHIVE_EOF) throw Error("zip: " + archiveError(h.a, "read error"));
  } else if (format == "7z") {
    names = listSevenZipPaths(Context(), archivePath);
  } else {
    throw Error("不支持的压缩格式: " + format);
  }
  // The set removes repeats and gives the result in sorted order.
  std::set<std::string> top;
  for (const std::string& raw : names) {
    const std::string name = slashes(raw);
    if (name.empty()) continue;
    // "pkg/bin/x" gives "pkg". A name that starts with a slash gives an empty first part, and
    // "./x" gives "."; both are refused below, which fails the whole listing.
    const std::string first = name.substr(0, name.find('/'));
    auto [clean, ok] = safeArchiveTopLevelPath(first);
    if (!ok) throw Error("非法路径: " + name);
    // The metadata folder is not part of the content, in line with resourceDirectoryHasPayload.
    if (clean != kMetadataFolder) top.insert(clean);
  }
  return {top.begin(), top.end()};
}

// Accepts a single path component and returns it trimmed, so callers should use the returned name
// rather than their own. Empty names, "." and "..", names with a slash and drive prefixes give
// false.
std::pair<std::string, bool> safeArchiveTopLevelPath(std::string_view name) {
  const std::string n = gostr::trimSpace(slashes(name));
  const bool bad =
      n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.front() == '/' || isVolumeName(n);
  return {n, !bad};
}

// A folder that is missing or cannot be read counts as having no payload.
bool resourceDirectoryHasPayload(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    std::error_code typeErr;
    // is_directory follows links, so links are excluded separately. A file or link that bears the
    // metadata folder's name therefore still counts as payload.
    const bool dir = entry.is_directory(typeErr) && !entry.is_symlink(typeErr);
    if (!dir || entry.path().filename() != kMetadataFolder) return true;
  }
  return false;
}

}  // namespace tarvio
