/*
 * Unpacks a 7z archive by running an external 7-Zip program, after the entry paths have been
 * checked. The paths come from an in-process read of the header or, when that gives nothing, from
 * 7-Zip's own listing, parsed line by line. With a root folder wanted, unpacking goes to a held
 * staging folder beside the destination and the root's entries are then renamed into place;
 * without one it goes straight to the destination. Link confinement runs after unpacking and
 * before those renames. While 7-Zip runs, its output is fed in pieces to the progress writer,
 * which turns percentages into rising reports.
 */
#include "resources/sevenzip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <archive.h>
#include <archive_entry.h>
#include <re2/re2.h>

#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "platform/self_info.h"
#include "resources/os_text.h"
#include "util/go_strings.h"
#include "util/quote.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// Long enough for one whole figure cut between two writes: a blank, three digits and "%" make five
// characters.
constexpr std::size_t kProgressTail = 16;
constexpr std::size_t kMaxListingLine = 64 * 1024;
// Order is preference within one folder; the search finishes a folder before the next, so 7za in
// an earlier folder beats 7zz in a later one.
const char* const kProgramNames[] = {"7zz.exe", "7z.exe", "7za.exe", "7zz", "7z", "7za"};

// stat follows symbolic links, so a link to a program counts and a link to a folder does not.
bool isProgramFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// "/a/b/" becomes "a/b", and a name made only of slashes becomes empty, which the extraction
// skips.
std::string trimSlashes(const std::string& s) {
  const auto first = s.find_first_not_of('/');
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of('/');
  return s.substr(first, last - first + 1);
}

bool hasVolumeName(std::string_view s) {
  if (s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':') return true;
  return s.rfind("//", 0) == 0;  // a UNC share
}

std::string exitText(const ProcessResult& r) {
  if (r.termSignal) return "signal: " + std::string(::strsignal(r.termSignal));
  return "exit status " + std::to_string(r.exitCode);
}

// Runs 7-Zip and returns its result; a context that ends kills it and throws the context's error.
ProcessResult runSevenZip(const Context& ctx, ProcessOptions opts) { return runProcess(std::move(opts), ctx); }

const char* kElevationMessage =
    "7-Zip 程序需要管理员权限，当前上传的不是免安装命令行版；请在后台改上传官方独立版 7zz.exe";

// Removes a staging folder with everything in it on every way out.
constexpr const char* kStagingPrefix = "kestrivo-7z-";

// Emptied and removed before the HeldWorkFolder that holds it goes.
struct stagingFolder {
  // Empty means there is nothing to remove, as when no root is asked for.
  fs::path path;
  ~stagingFolder() {
    if (path.empty()) return;
    // The error is dropped because a destructor that runs while an exception unwinds must not
    // throw.
    std::error_code ec;
    removeTree(path, ec);
  }
};

}  // namespace

// Output arrives in arbitrary pieces, so the end of the previous text is joined to the new one
// before searching. The callback runs with the lock held, which keeps reports one at a time and in
// rising order.
std::size_t sevenZipProgressWriter::write(std::string_view data) {
  static const RE2 figure(R"((?:^|\s)(\d{1,3})%)");
  std::lock_guard lock(mu_);
  // With " 4" in one piece and "5%" in the next, the join reads 45; the second piece alone would
  // read 5.
  const std::string text = tail_ + std::string(data);
  // Every match, left to right, with "^" meaning the start of the joined text only.
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos < text.size() && figure.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    const int value = std::atoi(std::string(groups[1].data(), groups[1].size()).c_str());
    // The kept tail can hold a figure already reported, or its last digits ("45%" cut to "5%").
    // Neither exceeds last_, so neither is reported again.
    if (value >= 0 && value <= 100 && value > last_) {
      last_ = value;
      if (progress_) progress_(value, 100);
    }
    // The search resumes right after the "%", leaving the blank that the next figure needs in
    // front of it.
    pos = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
  }
  tail_ = text.size() > kProgressTail ? text.substr(text.size() - kProgressTail) : text;
  return data.size();
}

// Returns an empty path when no program is found; callers turn that into their own error.
fs::path sevenZipExecutable() {
  const char* env = std::getenv("KESTRIVO_7Z_PATH");
  if (env) {
    const fs::path p(gostr::trimSpace(env));
    // A setting that names no usable file is not an error: the search goes on as if it were unset.
    if (!p.empty() && isProgramFile(p)) return p;
  }
  std::vector<fs::path> folders;
  if (auto exe = runningExecutablePath()) {
    const fs::path dir = exe->parent_path();
    folders = {dir, dir / "tools", dir / "bin", dir / "dlenv"};
  }
  for (const char* var : {"ProgramFiles", "ProgramW6432", "ProgramData"}) {
    const char* v = std::getenv(var);
    // An unset or empty variable is skipped, since it would otherwise give the relative folder
    // "7-Zip".
    if (v && *v) folders.push_back(fs::path(v) / "7-Zip");
  }
  for (const fs::path& folder : folders) {
    for (const char* name : kProgramNames) {
      if (isProgramFile(folder / name)) return folder / name;
    }
  }
  for (const char* name : kProgramNames) {
    fs::path p = findExecutable(name);
    if (!p.empty()) return p;
  }
  return {};
}

ProcessOptions newSevenZipCommand(const fs::path& program, std::vector<std::string> arguments) {
  ProcessOptions o;
  o.argv.push_back(program.string());
  for (auto& a : arguments) o.argv.push_back(std::move(a));
  // Both streams are kept: the listing is parsed from standard output, and failures are explained
  // from the captured text.
  o.captureStdout = true;
  o.captureStderr = true;
  o.newProcessGroup = true;
  o.dieWithParent = true;
  return o;
}

// Compares in lower case, so "ERROR_ELEVATION_REQUIRED" is recognised too.
bool isElevationRequiredError(std::string_view errorText) {
  const std::string t = gostr::toLower(errorText);
  return t.find("requires elevation") != std::string::npos || t.find("elevation_required") != std::string::npos ||
         t.find("需要提升") != std::string::npos;
}

// Picks the "Path = " lines out of a technical listing. The archive's own path appears there in
// the same form and has to be left out, or it would be checked as an entry.
sevenZipListing parseSevenZipListing(std::string_view output, const fs::path& archive) {
  sevenZipListing out;
  std::error_code ec;
  const fs::path absArchive = fs::absolute(archive, ec).lexically_normal();
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    // A last line without a newline is still read, and next then lies at the end so the loop
    // stops.
    const std::size_t next = end == std::string_view::npos ? output.size() : end + 1;
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    if (line.size() > kMaxListingLine) {
      // The paths gathered so far stay in the result, so a caller must look at error before using
      // them.
      out.error = "bufio.Scanner: token too long";
      return out;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    if (line.rfind("Path = ", 0) != 0) continue;
    const std::string path = gostr::trimSpace(line.substr(7));
    if (path.empty() || path == archive.string()) continue;
    std::error_code absErr;
    const fs::path abs = fs::absolute(fs::path(path), absErr).lexically_normal();
    // Catches another spelling of the archive: run in /work, "./a.7z" and "/work/a.7z" both become
    // "/work/a.7z". The comparison is skipped if either path could not be made absolute.
    if (!absErr && !ec && abs == absArchive) continue;
    out.paths.push_back(path);
  }
  return out;
}

std::vector<std::string> listSevenZipPaths(const Context& ctx, const fs::path& archive) {
  const fs::path program = sevenZipExecutable();
  if (program.empty()) throw Error("解压 7z 文件需要安装 7-Zip（7zz/7z）并加入 PATH");
  ProcessResult r;
  try {
    // "--" ends the switches, so an archive whose name starts with "-" is still taken as a file.
    r = runSevenZip(ctx, newSevenZipCommand(program, {"l", "-slt", "--", archive.string()}));
  } catch (const std::exception& e) {
    // Tested before the general wrap, so the user gets the advice on which program to supply
    // instead of a bare start failure.
    if (isElevationRequiredError(e.what())) throw Error(kElevationMessage);
    throw wrap("读取 7z 压缩包目录失败", e);
  }
  if (!r.ok()) {
    const std::string why = exitText(r);
    if (isElevationRequiredError(why + " " + r.stderrText)) throw Error(kElevationMessage);
    throw Error("读取 7z 压缩包目录失败: " + why);
  }
  sevenZipListing listing = parseSevenZipListing(r.stdoutText, archive);
  if (!listing.error.empty()) throw Error(listing.error);
  return listing.paths;
}

namespace {

// The entry paths read from the archive's header in-process (no data is decompressed); empty when
// the header cannot be read here (an encrypted header, a method this reader lacks): 7-Zip lists it.
std::optional<std::vector<std::string>> readSevenZipPaths(const fs::path& archive) {
  struct archive* a = archive_read_new();
  if (!a) return std::nullopt;
  archive_read_support_format_7zip(a);
  std::optional<std::vector<std::string>> out;
  if (archive_read_open_filename(a, archive.c_str(), 64 * 1024) == ARCHIVE_OK) {
    std::vector<std::string> paths;
    archive_entry* entry = nullptr;
    int r = ARCHIVE_OK;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
      const char* name = archive_entry_pathname_utf8(entry);
      if (!name) {
        // A name that cannot be given as UTF-8 makes the whole read fail, since leaving it out
        // would let an entry pass unchecked.
        r = ARCHIVE_FATAL;
        break;
      }
      paths.emplace_back(name);
    }
    // Only a header read to its end counts. A partial list is dropped, and the caller then asks
    // 7-Zip for the full one.
    if (r == ARCHIVE_EOF) out = std::move(paths);
  }
  archive_read_free(a);
  return out;
}

}  // namespace

void extractSevenZip(const Context& ctx, const fs::path& archive, const fs::path& dest, const std::string& rootIn,
                     const ArchiveProgressFunc& progress) {
  // Looked up first, so a missing program is reported before the archive is read or a folder is
  // made.
  if (sevenZipExecutable().empty()) throw Error("解压 7z 文件需要安装 7-Zip（7zz/7z）并加入 PATH");
  ctx.check();
  // The paths are checked before anything is unpacked; reading them here saves starting 7-Zip twice.
  std::optional<std::vector<std::string>> inProcess = readSevenZipPaths(archive);
  const std::vector<std::string> listed = inProcess ? std::move(*inProcess) : listSevenZipPaths(ctx, archive);
  const std::string root = normalizeArchiveRoot(rootIn);
  std::vector<std::string> paths;
  bool rootFound = false;
  for (const std::string& raw : listed) {
    const std::string p = trimSlashes(slashes(raw));
    if (p.empty()) continue;
    // Any colon is refused, also inside a name such as "a:b". Dots that are not a whole path part
    // pass, as in "a..b/c".
    if (fs::path(p).is_absolute() || hasVolumeName(p) || p.find(':') != std::string::npos || p.rfind("../", 0) == 0 ||
        p == ".." || p.find("/../") != std::string::npos) {
      throw Error("7z 包含非法路径: " + raw);
    }
    // The added slash keeps "app2/x" from counting as part of root "app".
    if (!root.empty() && (p == root || p.rfind(root + "/", 0) == 0)) rootFound = true;
    paths.push_back(p);
  }
  // Thrown before the destination is created, so a wrong root leaves nothing on disk.
  if (!root.empty() && !rootFound) throw archiveRootNotFoundError(rootIn);

  std::error_code ec;
  fs::path absDest = fs::absolute(dest, ec).lexically_normal();
  if (ec) throw Error("abs " + dest.string() + ": " + ec.message());
  makeFolders(absDest, ec);
  if (ec) throw Error("mkdir " + absDest.string() + ": " + ec.message());

  // With a root, 7-Zip unpacks beside the destination: on the same file system, so the root's
  // entries move in by rename. The folder is held while 7-Zip runs, so one an unpack killed
  // meanwhile left (as large as the package) goes with the next unpack there, and one a running
  // unpack holds stays.
  std::optional<HeldWorkFolder> held;
  // Declared after held, so it is destroyed first and the folder is emptied while still held.
  stagingFolder staging;
  fs::path output = absDest;
  if (!root.empty()) {
    // The sweep comes before this run makes its own folder.
    removeUnheldWorkFolders(absDest.parent_path(), kStagingPrefix);
    held.emplace(absDest.parent_path(), kStagingPrefix);
    staging.path = held->path();
    output = staging.path;
  }

  const fs::path program = sevenZipExecutable();
  if (program.empty()) throw Error("解压 7z 文件需要安装 7-Zip（7zz/7z）并加入 PATH");
  sevenZipProgressWriter writer(progress);
  // "x" keeps the folder structure, "-y" and "-aoa" answer prompts and overwrite existing files so
  // the run never waits for input, and "-bsp1" sends progress to standard output. "-o" takes its
  // folder without a space.
  ProcessOptions opts =
      newSevenZipCommand(program, {"x", "-y", "-aoa", "-bsp1", "-o" + output.string(), "--", archive.string()});
  // Without a progress receiver the percentages are not read at all.
  if (progress) opts.onOutput = [&writer](std::string_view d) { writer.write(d); };
  if (progress) progress(0, 100);
  ProcessResult r;
  // Stays empty on success. A thrown error also fills cause, so the final error can wrap it; a bad
  // exit has only text.
  std::string failure;
  std::optional<Error> cause;
  try {
    r = runSevenZip(ctx, std::move(opts));
    if (!r.ok()) failure = exitText(r);
  } catch (const std::exception& e) {
    failure = e.what();
    cause = wrap("", e);
  }
  if (!failure.empty()) {
    if (isElevationRequiredError(failure + " " + r.stderrText)) throw Error(kElevationMessage);
    const std::string captured = gostr::trimSpace(r.stdoutText + "\n" + r.stderrText);
    const std::string text = "解压 7z 文件失败: " + failure + " (" + captured + ")";
    if (cause) throw wrapText(text, *cause);
    throw Error(text);
  }

  // 7-Zip keeps links, and rewrites an absolute target into its output folder: every extracted
  // link must stay inside the destination from where it will finally lie.
  for (const std::string& p : paths) {
    fs::path finalPath;
    if (root.empty()) {
      finalPath = absDest / p;
    } else if (p.rfind(root + "/", 0) == 0) {
      // With root "app", "app/bin/x" is judged as lying at bin/x in the destination, although it
      // is still in the staging folder.
      finalPath = absDest / p.substr(root.size() + 1);
    } else {
      // The root itself and entries outside it are not moved, so they need no check and go with
      // the staging folder.
      continue;
    }
    confineExtractedEntry(output / p, finalPath, absDest);
  }

  if (!root.empty()) {
    const fs::path rootDir = output / root;
    fs::directory_iterator it(rootDir, ec);
    if (ec) throw Error("解压后未找到根目录 " + quoteGo(root) + ": " + ec.message());
    for (const auto& entry : it) {
      const fs::path to = absDest / entry.path().filename();
      // rename replaces an existing file but fails on a folder that is not empty; entries moved
      // before a failure stay in the destination.
      if (::rename(entry.path().c_str(), to.c_str()) != 0) {
        throw Error("rename " + entry.path().string() + " " + to.string() + ": " + std::strerror(errno));
      }
    }
  }
  // Sent after the moves, so the receiver gets a closing 100 even when the last figure read was
  // lower.
  if (progress) progress(100, 100);
}

}  // namespace tarvio
