// The local AI server's install in place: its files live in the application's folder, so a
// release is unpacked into a staging folder, its payload located, and merged over the folder with
// every replaced entry moved into a backup first, so a failed install can be undone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "platform/self_info.h"
#include "resources/archive_extract.h"
#include "resources/os_text.h"
#include "resources/ota_service.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/quote.h"
#include "util/time_util.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// Tried in this order, and the first name that exists wins: a folder holding both "server.exe" and
// "ai-server" yields "server.exe".
const char* const kBinaryNames[] = {
    "RurizAvividediviZurezu.exe", "RurizAvividediviZurezu", "server.exe", "server", "ai-server", "ai-server.exe"};
// The Unix time in seconds follows this prefix; cleanupOldBackups reads that number back to order
// the backups, so both must keep the same form.
constexpr const char* kBackupPrefix = ".ai-server-root-bak-";
constexpr const char* kStagingPrefix = ".ai-server-staging-";

// The entries of a folder in lexical order (a walk never follows links).
std::vector<fs::path> sortedEntries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error("open " + dir.string() + ": " + ec.message());
  for (const auto& e : it) out.push_back(e.path());
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

// Visits every entry below root in lexical order, a folder before what it holds.
void walkLexical(const fs::path& root, const std::function<void(const fs::path&, const struct stat&)>& visit) {
  // The folder's listing is complete before the first visit. lstat describes a link itself, so a
  // link to a folder is visited but not descended into.
  for (const fs::path& p : sortedEntries(root)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) throw pathError("lstat", p, errno);
    visit(p, st);
    if (S_ISDIR(st.st_mode)) walkLexical(p, visit);
  }
}

// Empties and removes the held staging folder before its hold is let go.
struct stagingRemoval {
  // Held by reference, so the HeldWorkFolder must be declared before this object: locals are
  // destroyed in reverse order, and the tree has to go while the hold still exists.
  const HeldWorkFolder& folder;
  ~stagingRemoval() {
    std::error_code ec;
    removeTree(folder.path(), ec);
  }
};

// Accepts an optional sign and then decimal digits to the end of the text; empty text, a lone sign
// or any other character gives false and leaves out untouched.
bool parseBackupNumber(const std::string& text, std::int64_t& out) {
  if (text.empty()) return false;
  std::size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  unsigned long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const unsigned d = static_cast<unsigned>(text[i] - '0');
    // Tests before multiplying, so v never passes 2^63. With v = 922337203685477580, a digit 8
    // passes and gives exactly 2^63, while a digit 9 lowers the limit to 922337203685477579 and is
    // refused.
    if (v > (static_cast<unsigned long long>(INT64_MAX) + 1 - d) / 10) return false;
    v = v * 10 + d;
  }
  // The loop lets 2^63 through because it is the magnitude of the smallest negative value; without
  // a minus sign it does not fit.
  if (!neg && v > static_cast<unsigned long long>(INT64_MAX)) return false;
  // Negating while still unsigned avoids signed overflow for that smallest value.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

// stat follows links, so a link to a program counts, while a folder that happens to be called
// "server" does not. An empty path means none of the names was found.
fs::path locateAIServerBinary(const fs::path& folder) {
  for (const char* name : kBinaryNames) {
    struct stat st {};
    const fs::path p = folder / name;
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  return {};
}

// Falls back to the staging folder itself even when no program was found, so callers must run
// locateAIServerBinary on the result before relying on it.
fs::path resolveAIServerPayloadDir(const fs::path& staging) {
  if (!locateAIServerBinary(staging).empty()) return staging;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(staging, ec)) entries.push_back(e);
  // Only a sole entry counts as a wrapper: staging/pkg/server gives staging/pkg, but a readme
  // beside pkg makes two entries and the result is staging.
  if (!ec && entries.size() == 1) {
    std::error_code typeErr;
    // is_directory follows links, so the second test is what keeps a linked folder from being
    // taken as the payload.
    const bool dir = entries[0].is_directory(typeErr) && !entries[0].is_symlink(typeErr);
    if (dir && !locateAIServerBinary(entries[0].path()).empty()) return entries[0].path();
  }
  return staging;
}

// Moves whatever is at path, be it file, link or whole folder, to backupPath. A path that does not
// exist is no error and leaves nothing in the backup, so restoreBackupFiles brings back only what
// was replaced.
void backupExistingPath(const fs::path& path, const fs::path& backupPath) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw pathError("lstat", path, errno);
  }
  makeFolders(backupPath.parent_path(), 0755);
  std::error_code ec;
  // An older entry at the backup path is cleared first, because rename cannot replace a folder
  // that has contents.
  fs::remove_all(backupPath, ec);
  if (ec) throw Error("remove " + backupPath.string() + ": " + ec.message());
  // rename works only within one file system; installAIServer meets this by placing the backup
  // folder inside the folder being updated.
  if (::rename(path.c_str(), backupPath.c_str()) != 0) {
    throw Error("rename " + path.string() + " " + backupPath.string() + ": " + errnoMessage(errno));
  }
}

void copyFileWithBackup(const fs::path& source, const fs::path& destination, const fs::path& backupPath,
                        unsigned mode) {
  // Must come before the open below: O_TRUNC would otherwise wipe the old contents, or write
  // through a link standing at the destination. After the move, the open creates a new file.
  backupExistingPath(destination, backupPath);
  makeFolders(destination.parent_path(), 0755);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw pathError("open", source, errno);
  // The mask drops set-id and sticky bits from the source's mode, and the process umask narrows
  // the rest.
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
  if (out < 0) {
    // Saved at once, since close may overwrite errno.
    const int err = errno;
    ::close(in);
    throw pathError("open", destination, err);
  }
  std::string buf(128 * 1024, '\0');
  int err = 0;
  std::string op;
  while (!err) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      op = "read";
      break;
    }
    if (n == 0) break;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the rest of the block is offered again until all n
    // bytes are out.
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        op = "write";
        break;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too; an earlier
  // read or write error takes precedence in what is thrown.
  const int closeErr = ::close(out) != 0 ? errno : 0;
  if (err) throw pathError(op, op == "read" ? source : destination, err);
  if (closeErr) throw pathError("close", destination, closeErr);
}

void copySymlinkWithBackup(const fs::path& source, const fs::path& destination, const fs::path& backupPath) {
  std::error_code ec;
  // Read before the backup step, so an unreadable link leaves the destination as it was. The
  // target text is copied unchanged, and a relative one is then resolved from the new location.
  const fs::path target = fs::read_symlink(source, ec);
  if (ec) throw Error("readlink " + source.string() + ": " + ec.message());
  backupExistingPath(destination, backupPath);
  makeFolders(destination.parent_path(), 0755);
  if (::symlink(target.c_str(), destination.c_str()) != 0) {
    throw Error("symlink " + target.string() + " " + destination.string() + ": " + errnoMessage(errno));
  }
}

// Lays source over target entry by entry and throws at the first failure, leaving the part already
// merged in place; the caller is expected to run restoreBackupFiles. An empty runningExe means the
// path of this process's own executable.
void mergeDirectoryWithBackup(const fs::path& source, const fs::path& target, const fs::path& backup,
                              const fs::path& runningExe) {
  fs::path exe = runningExe;
  if (exe.empty()) {
    auto self = runningExecutablePath();
    if (!self) throw Error("cannot locate the running executable");
    exe = *self;
  }
  std::error_code ec;
  // Made absolute and normalised in the same way as each destination below, so that the two can be
  // compared as text.
  const std::string exeText = fs::absolute(exe, ec).lexically_normal().string();
  makeFolders(target, 0755);
  walkLexical(source, [&](const fs::path& entry, const struct stat& st) {
    const fs::path rel = entry.lexically_relative(source);
    if (rel.empty()) throw Error("rel " + entry.string() + ": not below " + source.string());
    if (rel == ".profile") return;
    const fs::path dest = target / rel;
    std::error_code absErr;
    // Checked before the entry is touched, so the running program is neither moved into the backup
    // nor overwritten; entries merged earlier still need the restore.
    if (fs::absolute(dest, absErr).lexically_normal().string() == exeText) {
      throw Error("拒绝覆盖正在运行的程序: " + dest.string());
    }
    if (S_ISDIR(st.st_mode)) {
      // Existing folders are merged into, not moved to the backup, so files the package lacks
      // survive. The owner always keeps full access and others can read and enter: 0700 becomes
      // 0755.
      makeFolders(dest, (st.st_mode & 0777) | 0755);
    } else if (S_ISLNK(st.st_mode)) {
      copySymlinkWithBackup(entry, dest, backup / rel);
    } else {
      // The backup mirrors the relative path, so lib/a.dll is saved as lib/a.dll under the backup
      // folder, which is how restoreBackupFiles knows where it belongs.
      copyFileWithBackup(entry, dest, backup / rel, st.st_mode);
    }
  });
}

// Moves saved entries back over target and returns one message for each that failed instead of
// throwing, so one bad entry does not stop the others. Restored entries leave the backup, though
// its folders remain.
std::vector<std::string> restoreBackupFiles(const fs::path& backup, const fs::path& target) {
  std::vector<std::string> unrestored;
  struct stat rootSt {};
  // The backup folder is created only when something is first replaced, so its absence means there
  // is nothing to bring back.
  if (::lstat(backup.c_str(), &rootSt) != 0) return unrestored;
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    std::vector<fs::path> entries;
    try {
      entries = sortedEntries(dir);
    } catch (const std::exception& e) {
      unrestored.push_back(dir.string() + ": " + e.what());
      return;
    }
    for (const fs::path& entry : entries) {
      const fs::path rel = entry.lexically_relative(backup);
      const fs::path dest = target / rel;
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) {
        unrestored.push_back(rel.string() + ": " + errnoMessage(errno));
        continue;
      }
      try {
        if (S_ISDIR(st.st_mode)) {
          // What the install put where the folder was (a file, a link) goes first, so the old
          // folder and everything in it can come back.
          struct stat cur {};
          if (::lstat(dest.c_str(), &cur) == 0 && !S_ISDIR(cur.st_mode)) {
            if (::unlink(dest.c_str()) != 0) throw pathError("remove", dest, errno);
          }
          // The folder must exist before the recursion, which moves the saved contents into it one
          // by one.
          makeFolders(dest, (st.st_mode & 0777) | 0755);
          walk(entry);
          continue;
        }
        std::error_code ec;
        // Clears what the install put there, even a folder with contents that rename could not
        // replace; a link is removed without touching its target.
        fs::remove_all(dest, ec);
        if (ec) throw Error("remove " + dest.string() + ": " + ec.message());
        makeFolders(dest.parent_path(), 0755);
        if (::rename(entry.c_str(), dest.c_str()) != 0) {
          throw Error("rename " + entry.string() + " " + dest.string() + ": " + errnoMessage(errno));
        }
      } catch (const std::exception& e) {
        unrestored.push_back(rel.string() + ": " + e.what());
      }
    }
  };
  if (S_ISDIR(rootSt.st_mode)) walk(backup);
  return unrestored;
}

// Keeps the backup with the highest number and removes the others: of numbers 100, 300 and 200,
// only 300 stays. Names whose remainder is not a number are left alone.
void cleanupOldBackups(const fs::path& root) {
  std::error_code ec;
  std::vector<std::pair<std::int64_t, fs::path>> found;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kBackupPrefix, 0) != 0) continue;
    std::int64_t n = 0;
    if (!parseBackupNumber(name.substr(std::strlen(kBackupPrefix)), n)) continue;
    found.emplace_back(n, e.path());
  }
  if (ec || found.size() < 2) return;
  // Compared as numbers, not text, so 1000 ranks above 999.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 1; i < found.size(); ++i) {
    // Removal is best effort: a backup that cannot be deleted does not turn a finished install
    // into a failure.
    std::error_code ignored;
    fs::remove_all(found[i].second, ignored);
  }
}

// Prepares everything in staging first, then stops the server, merges, and undoes the merge on
// failure. Until the merge starts, a failure leaves the installed files as they were.
void OTAService::installAIServer(const Context& ctx, const fs::path& package, const OTAReleaseInfo& release) {
  const fs::path root = aiServerFolder();
  const fs::path backup = root / (kBackupPrefix + std::to_string(unixSeconds()));
  // A staging folder as large as the AI server, left by an install that was killed, goes first;
  // one a running install holds stays.
  removeUnheldWorkFolders(root, kStagingPrefix);
  std::optional<HeldWorkFolder> held;
  try {
    held.emplace(root, kStagingPrefix);
  } catch (const Error& e) {
    throw Error("创建 staging 目录失败: " + e.message());
  }
  // Declared after held, so on every way out, exceptions included, the staging tree is removed
  // first and the hold released next.
  stagingRemoval removeStaging{*held};
  const fs::path staging = held->path();

  logf("[OTA] Extracting ai-server version=" + release.Version + " build=" + std::to_string(release.BuildNumber) +
       " archive=" + package.filename().string() + " extractRoot=" + quoteGo(release.ExtractRoot));
  try {
    extractArchiveWithProgress(ctx, package, staging, release.FileFormat, nullptr, release.ExtractRoot);
  } catch (const std::exception& e) {
    // Only a missing root earns a second attempt; a damaged archive, a cancellation or another
    // failure ends the install here.
    if (!isError(e, errArchiveRootNotFound)) throw wrap("解压失败", e);
    // The release names a folder the archive lacks: the payload may still sit at the archive's
    // root or inside its one wrapper folder.
    logf("[OTA] Release extractRoot=" + quoteGo(release.ExtractRoot) +
         " does not exist; checking archive root/single wrapper for AI server payload");
    try {
      extractArchiveWithProgress(ctx, package, staging, release.FileFormat, nullptr, "");
    } catch (const std::exception& again) {
      throw wrap("解压失败", again);
    }
    // The retry ignored the release's root, so its result is accepted only if a program is found
    // in one of the two expected places.
    if (locateAIServerBinary(resolveAIServerPayloadDir(staging)).empty()) {
      throw Error(
          "后台发布配置的 extractRoot=" + quoteGo(release.ExtractRoot) +
          " 与压缩包结构不一致，且无法在包根目录或唯一外层目录找到 AI 服务程序；请联系发布方修正解压根目录（目标版本 " +
          release.Version + " build " + std::to_string(release.BuildNumber) + "）");
    }
    logf("[OTA] Recovered mismatched extractRoot using verified AI server payload layout: version=" + release.Version +
         " build=" + std::to_string(release.BuildNumber));
  }

  // Both extraction paths meet here, and the layout is worked out afresh from what is in staging.
  const fs::path payload = resolveAIServerPayloadDir(staging);
  if (locateAIServerBinary(payload).empty()) throw Error("AI 本地服务 OTA 包中未找到 RurizAvividediviZurezu.exe");
  // The last point at which the install can be cancelled: nothing in the folder has changed yet.
  ctx.check();

  try {
    // Written into the payload rather than the application's folder, so the merge installs it like
    // any other file and moves the previous version.json into the backup. A failure here is only
    // logged.
    nlohmann::ordered_json record;
    record["buildNumber"] = release.BuildNumber;
    record["component"] = "ai-server";
    record["installedAt"] = timeutil::rfc3339();
    record["version"] = release.Version;
    writeFileAtomic(payload / "version.json", jsonio::encodeIndented(record), 0644);
  } catch (const std::exception& e) {
    logf(std::string("[OTA] Could not write version.json: ") + e.what());
  }

  std::shared_ptr<OTALifecycleHook> hook;
  {
    // The lock covers only the copy of the pointer. The hook is called without it, and the copy
    // keeps the hook alive even if another one is set meanwhile.
    std::lock_guard lock(hookMu_);
    hook = hook_;
  }
  if (hook) {
    try {
      // A failed stop is logged and the install goes on; the pause afterwards applies either way,
      // giving the server time to end before its files are replaced.
      hook->StopAIServer();
    } catch (const std::exception& e) {
      logf(std::string("[OTA] StopAIServer warning: ") + e.what());
    }
    std::this_thread::sleep_for(options_.stopSettle);
  }

  auto restore = [&]() {
    // Entries that could not be restored are only logged, so the caller still receives the error
    // that made the restore necessary.
    for (const std::string& left : restoreBackupFiles(backup, root)) {
      logf("[OTA] Could not restore from backup: " + left);
    }
  };
  logf("[OTA] Installing ai-server into app root. source=" + payload.string() + " target=" + root.string() +
       " backup=" + backup.string());
  try {
    // Entries that existed before are now moving into the backup, so from here on a failure has to
    // go through restore.
    mergeDirectoryWithBackup(payload, root, backup);
  } catch (const std::exception& e) {
    logf(std::string("[OTA] Install failed, restoring overwritten files from backup: ") + e.what());
    restore();
    throw wrap("安装 ai-server 到根目录失败", e);
  }
  // Looked up in the application's folder, not the payload, to confirm the outcome of the merge
  // itself.
  const fs::path program = locateAIServerBinary(root);
  if (!program.empty()) {
    // Archives do not always carry the execute bit (ZIP made elsewhere): the program must run, and
    // be no more open than the umask lets it be.
    try {
      makeRunnableByOwner(program);
    } catch (const std::exception& e) {
      logf(std::string("[OTA] ") + e.what());
    }
    logf("[OTA] AI 服务已安装，等待用户手动启动");
    // Reached only after a successful install, so a failed one never deletes the backups of
    // earlier installs.
    cleanupOldBackups(root);
    return;
  }
  // The merge raised no error but left no program to run, so it is undone in the same way as a
  // failed one.
  restore();
  throw Error("AI 本地服务安装后，程序根目录未找到 RurizAvividediviZurezu.exe");
}

}  // namespace tarvio
