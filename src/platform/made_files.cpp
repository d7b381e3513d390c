#include "platform/made_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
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

// ---- the journal: the mark where a file system keeps no extended attributes --------------------

// One line per thing made and not yet gone: "<kind> <pid> <device> <inode> <birth> <folder device>
// <folder inode> <name in hex>". The whole identity decides: a file that merely has a journaled name
// (the user's, made after a leftover went) is another inode, or the same inode number born later
// (the birth time, in nanoseconds, where the file system keeps one; 0 where not), and a journaled
// inode under another name or in another folder is not what the entry names. The maker's process
// id only tells a sweep whether an entry whose thing is gone may be dropped (an entry is written
// before the unnamed temporary gets its name, so a living maker's entry may name nothing yet).
struct Identity {
  unsigned long long device = 0, inode = 0, birth = 0;
};

// What `name` in the folder open as dirFd is (the folder itself for an empty name), links not
// followed.
bool identityAt(int dirFd, const char* name, Identity& out) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dirFd, name, flags, STATX_INO | STATX_BTIME, &sx) != 0) return false;
  out.device = (static_cast<unsigned long long>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  out.inode = sx.stx_ino;
  out.birth = (sx.stx_mask & STATX_BTIME)
                  ? static_cast<unsigned long long>(sx.stx_btime.tv_sec) * 1000000000ULL + sx.stx_btime.tv_nsec
                  : 0;
  return true;
}

struct JournalEntry {
  std::string kind;
  long long pid = 0;
  Identity made;
  Identity folder;  // device and inode
  std::string name;

  bool isOf(std::string_view k, const Identity& m) const {
    return kind == k && made.device == m.device && made.inode == m.inode && made.birth == m.birth;
  }
  bool inFolder(const Identity& f) const { return folder.device == f.device && folder.inode == f.inode; }
  bool names(std::string_view k, const Identity& m, const Identity& f, std::string_view n) const {
    return isOf(k, m) && inFolder(f) && name == n;
  }
};

std::mutex gJournalMu;          // held for each whole journal operation of this process
FileDescriptor gJournalFolder;  // the application's folder; none: no journal kept

std::string formatEntry(const JournalEntry& e) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = e.kind + " " + std::to_string(e.pid) + " " + std::to_string(e.made.device) + " " +
                    std::to_string(e.made.inode) + " " + std::to_string(e.made.birth) + " " +
                    std::to_string(e.folder.device) + " " + std::to_string(e.folder.inode) + " ";
  for (unsigned char c : e.name) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + "\n";
}

bool parseNumber(std::string_view field, unsigned long long& out) {
  if (field.empty() || field.size() > 20) return false;
  unsigned long long v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    const unsigned long long next = v * 10 + static_cast<unsigned long long>(c - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  out = v;
  return true;
}

// A line the journal holds; nullopt for anything else (a torn line of a write a crash cut short).
std::optional<JournalEntry> parseEntry(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t start = 0; start <= line.size();) {
    const size_t space = line.find(' ', start);
    const size_t end = space == std::string_view::npos ? line.size() : space;
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() != 8) return std::nullopt;
  JournalEntry e;
  e.kind = std::string(fields[0]);
  if (e.kind != kTemporaryKind && e.kind != kWorkFolderKind) return std::nullopt;
  unsigned long long pid = 0;
  if (!parseNumber(fields[1], pid) || pid == 0 || pid > 0x7fffffffULL) return std::nullopt;
  e.pid = static_cast<long long>(pid);
  if (!parseNumber(fields[2], e.made.device) || !parseNumber(fields[3], e.made.inode) ||
      !parseNumber(fields[4], e.made.birth) || !parseNumber(fields[5], e.folder.device) ||
      !parseNumber(fields[6], e.folder.inode)) {
    return std::nullopt;
  }
  const std::string_view hex = fields[7];
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    e.name += static_cast<char>(hi * 16 + lo);
  }
  if (e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos ||
      e.name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return e;
}

bool readAll(int fd, std::string& out) {
  char buf[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

bool writeAll(int fd, std::string_view text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

constexpr int kNoJournal = -1;

// Runs `change` on the journal's entries, under its lock (this process's and, through flock, any
// other's), and writes them back when it says it changed them. 0 when done, kNoJournal when none
// is kept, or the errno of what failed. Without `create` a journal not yet made counts as empty.
int changeJournal(bool create, const std::function<bool(std::vector<JournalEntry>&)>& change) {
  std::lock_guard lock(gJournalMu);
  if (!gJournalFolder) return kNoJournal;
  const FileDescriptor fd(::openat(gJournalFolder.get(), kMadeFilesJournalName,
                                   O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0),
                                   0600));
  if (!fd) {
    if (!create && errno == ENOENT) return 0;
    return errno;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  // A file system without locks: this process's own operations are still one at a time.
  std::string text;
  if (!readAll(fd.get(), text)) return errno;
  std::vector<JournalEntry> entries;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // torn by a crash: no whole entry
    if (auto e = parseEntry(std::string_view(text).substr(start, end - start))) entries.push_back(std::move(*e));
    start = end + 1;
  }
  if (!change(entries)) return 0;
  std::string out;
  for (const JournalEntry& e : entries) out += formatEntry(e);
  return writeAll(fd.get(), out) ? 0 : errno;
}

// Journals what fd is open on, under `name` in the folder open as folderFd: 0, kNoJournal, or the
// errno of what failed.
int journalMade(std::string_view kind, int fd, int folderFd, const std::string& name) {
  JournalEntry entry{std::string(kind), static_cast<long long>(::getpid()), {}, {}, name};
  if (!identityAt(fd, "", entry.made) || !identityAt(folderFd, "", entry.folder)) return errno;
  return changeJournal(true, [&](std::vector<JournalEntry>& entries) {
    // An entry of an earlier inode of that number is gone with its inode.
    std::erase_if(entries, [&](const JournalEntry& e) {
      return e.made.device == entry.made.device && e.made.inode == entry.made.inode;
    });
    entries.push_back(entry);
    return true;
  });
}

// Drops the entry of what fd is open on (its mark taken off). Errors are ignored: an entry whose
// thing is gone is dropped by a later sweep.
void unjournal(std::string_view kind, int fd) {
  Identity made;
  if (!identityAt(fd, "", made)) return;
  changeJournal(false, [&](std::vector<JournalEntry>& entries) {
    return std::erase_if(entries, [&](const JournalEntry& e) { return e.isOf(kind, made); }) > 0;
  });
}

// The entries of things made in the folder `folder` is the identity of.
std::vector<JournalEntry> journaledIn(std::string_view kind, const Identity& folder) {
  std::vector<JournalEntry> out;
  changeJournal(false, [&](std::vector<JournalEntry>& entries) {
    for (const JournalEntry& e : entries) {
      if (e.kind == kind && e.inFolder(folder)) out.push_back(e);
    }
    return false;
  });
  return out;
}

bool makerIsGone(long long pid) {
  if (pid == static_cast<long long>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// After a sweep of the folder open as folderFd: drops the entries whose thing is no longer under
// its name there and whose maker is gone.
void dropGoneEntries(std::string_view kind, int folderFd) {
  Identity folder;
  if (!identityAt(folderFd, "", folder)) return;
  changeJournal(false, [&](std::vector<JournalEntry>& entries) {
    return std::erase_if(entries, [&](const JournalEntry& e) {
             if (e.kind != kind || !e.inFolder(folder)) return false;
             Identity now;
             const bool there = identityAt(folderFd, e.name.c_str(), now) && e.isOf(kind, now);
             return !there && makerIsGone(e.pid);
           }) > 0;
  });
}

// Marks what fd is open on: the extended attribute, or else an entry of the journal. False (errno
// set) only when neither holds and a journal is kept; without a journal, what is made on a file
// system without extended attributes goes unmarked. `journaled` tells which way it went.
bool markOrJournal(int fd, std::string_view kind, int folderFd, const std::string& name, bool& journaled) {
  journaled = false;
  if (setMark(fd, kind)) return true;
  const int rc = journalMade(kind, fd, folderFd, name);
  if (rc == kNoJournal) return true;
  if (rc != 0) {
    errno = rc;
    return false;
  }
  journaled = true;
  return true;
}

// Whether what fd is open on, named `name` in the folder open as folderFd, carries the mark of its
// kind: its extended attribute, or an entry of the journal naming it by its whole identity.
// `entries` holds the folder's entries once read.
bool isMarked(int fd, std::string_view kind, int folderFd, const std::string& name,
              std::optional<std::vector<JournalEntry>>& entries) {
  if (carriesMark(fd, kind)) return true;
  Identity made, folder;
  if (!identityAt(fd, "", made) || !identityAt(folderFd, "", folder)) return false;
  if (!entries) entries = journaledIn(kind, folder);
  return std::any_of(entries->begin(), entries->end(),
                     [&](const JournalEntry& e) { return e.names(kind, made, folder, name); });
}

// Removes `name` from the folder open as folderFd if it still leads to what fd is open on.
void unlinkIfStillNamed(int folderFd, const std::string& name, int fd, int flags = 0) {
  struct stat made {
  }, named{};
  if (::fstat(fd, &made) == 0 && ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(made, named)) {
    ::unlinkat(folderFd, name.c_str(), flags);
  }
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
// kill at any moment leaves either nothing or a named file that carries the mark (or that the
// journal names: its entry is written before the name exists), which the next sweep removes. Made
// by name instead (a file system without unnamed files), a kill between the create and the mark
// leaves an unmarked file no sweep may take. Returns an empty descriptor with err set when no
// unnamed file was made.
FileDescriptor unnamedLockedTemporary(int folderFd, int& err) {
  FileDescriptor fd(::openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    err = errno;
    return fd;
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return fd;
}

// What O_TMPFILE answers where the file system (or an older kernel) makes no unnamed files; any
// other failure (descriptors exhausted, no room, no permission) is the real reason and is reported.
bool unnamedFilesUnsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS; }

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
  int unnamedErr = 0;
  FileDescriptor unnamed = unnamedLockedTemporary(folderFd, unnamedErr);
  if (!unnamed && !unnamedFilesUnsupported(unnamedErr)) throw failure(unnamedErr);
  const bool unnamedMarked = unnamed && setMark(unnamed.get(), kTemporaryKind);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string random = randomPart();
    if (random.empty()) throw failure(errno);
    std::string name = "." + targetName + std::string(kTemporaryMarkText) + random + std::string(suffix);
    if (unnamed) {
      // Without the attribute the journal names the file before the name exists.
      bool journaled = false;
      if (!unnamedMarked) {
        const int rc = journalMade(kTemporaryKind, unnamed.get(), folderFd, name);
        if (rc > 0) throw failure(rc);
        journaled = rc == 0;
      }
      if (nameUnnamed(unnamed.get(), folderFd, name)) {
        fd_ = std::move(unnamed);
        name_ = std::move(name);
        journaled_ = journaled;
        return;
      }
      const int err = errno;
      if (journaled) unjournal(kTemporaryKind, unnamed.get());
      if (err == EEXIST) continue;
      // No /proc to link through: made by name below.
      unnamed.reset();
    }
    FileDescriptor fd(
        ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      throw failure(errno);
    }
    if (!lockIfStillNamed(folderFd, name, fd.get(), true)) {
      unlinkIfStillNamed(folderFd, name, fd.get());
      continue;
    }
    // Marked only once locked: a sweep that finds the mark finds the lock first.
    bool journaled = false;
    if (!markOrJournal(fd.get(), kTemporaryKind, folderFd, name, journaled)) {
      const int err = errno;
      unlinkIfStillNamed(folderFd, name, fd.get());
      throw failure(err);
    }
    fd_ = std::move(fd);
    name_ = std::move(name);
    journaled_ = journaled;
    return;
  }
  throw failure(EEXIST);
}

TemporaryFile::~TemporaryFile() {
  if (!renamed_ && stillNamed()) ::unlinkat(folderFd_, name_.c_str(), 0);
  if (journaled_ && !stillNamed()) unjournal(kTemporaryKind, fd_.get());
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
  // file under the target's name, where no sweep looks (they take only a temporary's shape), and a
  // journal entry whose name leads elsewhere, which a sweep drops.
  if (journaled_) {
    unjournal(kTemporaryKind, fd_.get());
    journaled_ = false;
  } else {
    ::fremovexattr(fd_.get(), kMarkAttribute);
  }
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
  if (journaled_) {
    unjournal(kTemporaryKind, fd_.get());
    journaled_ = false;
  } else {
    ::fremovexattr(fd_.get(), kMarkAttribute);
  }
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
  std::optional<std::vector<JournalEntry>> entries;
  for (const std::string& name : namesAt(folderFd)) {
    if (!isTemporaryName(name)) continue;
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const FileDescriptor fd(
        ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) continue;
    // Without the mark it is none of ours, whatever its name. Marked and locked elsewhere: its
    // writer lives. Marked and unlocked: its writer is gone.
    if (isMarked(fd.get(), kTemporaryKind, folderFd, name, entries) && lockIfStillNamed(folderFd, name, fd.get())) {
      ::unlinkat(folderFd, name.c_str(), 0);
    }
  }
  dropGoneEntries(kTemporaryKind, folderFd);
}

// ---- working folders ---------------------------------------------------------------------------

HeldWorkFolder::HeldWorkFolder(const fs::path& parent, const std::string& prefix) {
  const FileDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) throw Error("mkdirtemp " + (parent / (prefix + "*")).string() + ": " + errnoMessage(errno));
  make(parentFd.get(), parent, prefix);
}

HeldWorkFolder::HeldWorkFolder(int parentFd, const fs::path& parent, const std::string& prefix) {
  make(parentFd, parent, prefix);
}

void HeldWorkFolder::make(int parentFd, const fs::path& parent, const std::string& prefix) {
  auto failure = [&](int err) {
    return Error("mkdirtemp " + (parent / (prefix + "*")).string() + ": " + errnoMessage(err));
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string random = randomPart();
    if (random.empty()) throw failure(errno);
    const std::string name = prefix + random;
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw failure(errno);
    }
    FileDescriptor fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      // The name changed hands since the mkdir: another try under another name.
      if (err == ENOENT || err == ELOOP || err == ENOTDIR) continue;
      // Not entered (descriptors exhausted, say): the empty folder just made goes again, and the
      // reason is the answer; another name would meet the same.
      ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
      throw failure(err);
    }
    if (!lockIfStillNamed(parentFd, name, fd.get(), true)) {
      unlinkIfStillNamed(parentFd, name, fd.get(), AT_REMOVEDIR);
      continue;
    }
    bool journaled = false;
    if (!markOrJournal(fd.get(), kWorkFolderKind, parentFd, name, journaled)) {
      const int err = errno;
      unlinkIfStillNamed(parentFd, name, fd.get(), AT_REMOVEDIR);
      throw failure(err);
    }
    path_ = (parent / name).string();
    fd_ = std::move(fd);
    journaled_ = journaled;
    return;
  }
  throw failure(EEXIST);
}

HeldWorkFolder::~HeldWorkFolder() {
  if (!journaled_) return;
  // The owner removed the folder: its entry goes too. Still there, it stays marked, as the
  // attribute would, for a sweep to take.
  struct stat held {
  }, named{};
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && sameFile(held, named)) return;
  unjournal(kWorkFolderKind, fd_.get());
}

std::string HeldWorkFolder::pathThroughDescriptor() const {
  if (::prctl(PR_GET_DUMPABLE) != 1) return path_;
  const std::string through = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_.get());
  struct stat viaPath {
  }, held{};
  if (::stat(through.c_str(), &viaPath) != 0 || ::fstat(fd_.get(), &held) != 0 || !sameFile(viaPath, held))
    return path_;
  return through;
}

void HeldWorkFolder::placeAs(const std::string& name) {
  const fs::path from = path_;
  const fs::path to = from.parent_path() / name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throw Error("rename " + from.string() + " " + to.string() + ": " + errnoMessage(name.empty() ? EINVAL : errno));
  }
  path_ = to.string();
  if (journaled_) {
    unjournal(kWorkFolderKind, fd_.get());
    journaled_ = false;
  } else {
    ::fremovexattr(fd_.get(), kMarkAttribute);
  }
}

bool isMarkedWorkFolder(const fs::path& folder) {
  const FileDescriptor parentFd(
      ::open(folder.parent_path().empty() ? "." : folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) return false;
  const std::string name = folder.filename().string();
  const FileDescriptor fd(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::optional<std::vector<JournalEntry>> entries;
  return fd && isMarked(fd.get(), kWorkFolderKind, parentFd.get(), name, entries);
}

void removeUnheldWorkFolders(const fs::path& parent, const std::string& prefix) {
  const FileDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parentFd) removeUnheldWorkFoldersAt(parentFd.get(), prefix);
}

void removeUnheldWorkFoldersAt(int parentFd, const std::string& prefix) {
  std::optional<std::vector<JournalEntry>> entries;
  for (const std::string& name : namesAt(parentFd)) {
    if (!isWorkFolderName(name, prefix)) continue;
    // Not a folder, or a link: never followed, never removed.
    const FileDescriptor fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    // The lock stays held while the folder goes.
    if (isMarked(fd.get(), kWorkFolderKind, parentFd, name, entries) && lockIfStillNamed(parentFd, name, fd.get())) {
      removeContentsAt(fd.get());
      ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
    }
  }
  dropGoneEntries(kWorkFolderKind, parentFd);
}

void keepMadeFilesJournalIn(const fs::path& folder) {
  FileDescriptor fd;
  if (!folder.empty()) fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::lock_guard lock(gJournalMu);
  gJournalFolder = std::move(fd);
}

}  // namespace tarvio
