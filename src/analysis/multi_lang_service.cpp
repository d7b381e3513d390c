#include "analysis/multi_lang_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "analysis/artifact_rewrite.h"
#include "config/language_names.h"
#include "dubbing/dubbing_timeline.h"
#include "models/service_mode.h"
#include "platform/file_descriptor.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "projects/opened_folder.h"
#include "projects/project_locations.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/time_util.h"
#include "util/uuid.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProjectFile = "project.json";
constexpr size_t kFlushThreads = 16;

[[noreturn]] void throwErrno(const std::string& op, const fs::path& path, int err) {
  throw Error(op + " " + path.string() + ": " + systemErrorText(err));
}

// The names in the folder open as dirFd (shown as `dir`), in byte order.
std::vector<std::string> sortedEntriesAt(int dirFd, const fs::path& dir) {
  const int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) throwErrno("open", dir, errno);
  DIR* d = ::fdopendir(own);
  if (!d) {
    const int err = errno;
    ::close(own);
    throwErrno("open", dir, err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) throwErrno("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

void makeFolder(const fs::path& dir) {
  std::error_code ec;
  makeFolders(dir, ec);
  if (ec) throwErrno("mkdir", dir, ec.value());
}

// Flushes every copied file to disk. One flush after another costs a journal commit each (a
// thousand-line project takes seconds); flushes issued side by side share their commits.
void flushFiles(const std::vector<fs::path>& files) {
  if (files.empty()) return;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<std::string> failure;
  auto worker = [&] {
    for (size_t i; (i = next++) < files.size();) {
      FileDescriptor fd(::open(files[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() >= 0 && ::fsync(fd.get()) == 0) continue;
      const int err = errno;
      std::lock_guard lock(mu);
      if (!failure) failure = "sync " + files[i].string() + ": " + systemErrorText(err);
    }
  };
  {
    std::vector<std::jthread> pool;
    const size_t threads = std::min<size_t>(kFlushThreads, files.size());
    for (size_t k = 1; k < threads; ++k) pool.emplace_back(worker);
    worker();
  }
  if (failure) throw Error(*failure);
}

// The source is walked through descriptors, each step opened beneath the one before without following
// a link, so a folder or file swapped for a link after it was listed leads nowhere else; every file is
// copied from its opened descriptor. The folders of the copy are the application's own, made and
// entered without following a link; a new one gets its source's permission bits less the umask, with
// the owner's kept whole so the copy can be written into it. A copied file goes in as the writer's
// temporary renamed over the name, so a failed copy leaves no cut file, with its source's permission
// bits less the umask; it is flushed later with the rest (flushFiles). From a folder the user opened,
// a file with a second name stops the copy: it is another name of a file elsewhere, and its copy
// would become the application's own.
void copyTree(int fromFd, const fs::path& from, const WriteFolder& to, bool top, const struct stat& targetRoot,
              CopySource source, FolderCopyStats& stats, std::vector<fs::path>& copied,
              const CopiedFileNote& noteCopy) {
  for (const std::string& name : sortedEntriesAt(fromFd, from)) {
    const fs::path src = from / name;
    struct stat st {};
    if (::fstatat(fromFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throwErrno("lstat", src, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      const FileDescriptor sub(::openat(fromFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        // Gone, or no folder any more (a link put in its place): not one of the project's folders.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        throwErrno("open", src, errno);
      }
      // A child folder inside the main folder would otherwise copy itself without end.
      if (::fstat(sub.get(), &st) != 0) throwErrno("stat", src, errno);
      if (sameFile(st, targetRoot)) continue;
      copyTree(sub.get(), src, to.ownSubfolder(name, (st.st_mode & 0777) | 0700), false, targetRoot, source, stats,
               copied, noteCopy);
    } else if (S_ISREG(st.st_mode)) {
      if (top && (name == kProjectFile || name == kTranslationDataFile)) continue;
      const FileDescriptor in(
          ::openat(fromFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!in) {
        // Gone since the listing (a temporary of an atomic write, say), or a link in its place.
        if (errno == ENOENT || errno == ELOOP) continue;
        throwErrno("open", src, errno);
      }
      if (::fstat(in.get(), &st) != 0) throwErrno("stat", src, errno);
      if (!S_ISREG(st.st_mode)) continue;
      if (source == CopySource::OpenedFolder && st.st_nlink > 1) throw Error(kLinkInOpenedFolderText + src.string());
      to.copyFrom(name, in.get(), FileMode{static_cast<unsigned>(st.st_mode & 0777), false, false});
      ++stats.files;
      stats.bytes += static_cast<std::uint64_t>(st.st_size);
      copied.push_back(to.path() / name);
      if (noteCopy) noteCopy(st, to.path() / name);
    }
    // Links, sockets, pipes and devices are not artifacts: a link copied into the store's folders
    // would lead wherever its text says from there.
  }
}

}  // namespace

FolderCopyStats copyProjectFolder(const fs::path& from, const fs::path& to, const CopiedFileNote& noteCopy,
                                  CopySource source) {
  makeFolder(to);
  const WriteFolder into(to);
  struct stat targetRoot {};
  if (::fstat(into.fd(), &targetRoot) != 0) throwErrno("stat", to, errno);
  const FileDescriptor fromFd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fromFd) throwErrno("open", from, errno);
  FolderCopyStats stats;
  std::vector<fs::path> copied;
  copyTree(fromFd.get(), from, into, true, targetRoot, source, stats, copied, noteCopy);
  flushFiles(copied);
  return stats;
}

std::string langChildName(const std::string& mainName, const std::string& lang) {
  const LanguageNameEntry* entry = findLanguageName(lang);
  const std::string shown = entry && !entry->zh.empty() ? entry->zh : lang;
  return mainName + " (" + shown + ")";
}

MultiLangService::MultiLangService(ProjectManager* store, LogFunc log) : store_(store), log_(std::move(log)) {
  if (!store_) throw Error("multi-language service needs a project store");
  if (!log_) log_ = noLog();
}

MultiLangService NewMultiLangService(ProjectManager* store, LogFunc log) {
  return MultiLangService(store, std::move(log));
}

std::vector<LangChild> MultiLangService::CreateLangSubProjects(const Project* main,
                                                               const std::vector<std::string>& languages) {
  if (!main) throw Error("main project is nil");
  copied_ = {};

  std::map<std::string, LangChild> existing;
  for (const LangChild& c : main->langChildren) existing[c.lang] = c;

  std::vector<std::string> made;
  auto rollback = [&] {
    if (!made.empty()) removeChildren(made);
    made.clear();
  };

  std::vector<LangChild> entries;
  for (const std::string& raw : languages) {
    const std::string lang = gostr::trimSpace(raw);
    if (lang.empty()) continue;
    auto it = existing.find(lang);
    if (it != existing.end()) {
      bool readable = true;
      try {
        store_->GetProject(it->second.projectId);
      } catch (const std::exception& e) {
        readable = false;
        log_("[MultiLang] Child " + it->second.projectId + " for lang=" + lang +
             " unreadable, making a new one: " + e.what());
      }
      if (readable) {
        entries.push_back(it->second);
        continue;
      }
    }
    LangChild child;
    try {
      child = makeChild(*main, lang, made);
    } catch (const std::exception& e) {
      rollback();
      throw wrap("create sub-project for lang " + lang, e);
    }
    // A language given twice gets the child made for its first mention.
    existing[lang] = child;
    entries.push_back(child);
  }

  try {
    // Only the family's fields change: whatever else was stored meanwhile stays.
    store_->UpdateProjectFields(main->id, [&](Project& p) {
      p.targetLangs = languages;
      p.langChildren = entries;
    });
  } catch (const std::exception& e) {
    rollback();
    throw wrap("update main project", e);
  }
  return entries;
}

void MultiLangService::removeChildren(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    try {
      store_->DeleteProject(id);
      log_("[MultiLang] Removed sub-project " + id + " of a failed attempt");
    } catch (const std::exception& e) {
      log_("[MultiLang] Could not remove sub-project " + id + " of a failed attempt: " + e.what());
    }
  }
}

LangChild MultiLangService::makeChild(const Project& main, const std::string& lang, std::vector<std::string>& made) {
  const std::string id = newUUID();
  const fs::path mainFolder = store_->EnsureProjectDirectory(main.id);
  const fs::path childFolder = store_->EnsureProjectDirectory(id);
  made.push_back(id);

  try {
    // The main project may live in a folder the user opened: that folder is the user's.
    const CopySource kind = importedProjectDirectory(store_->rootDir(), main.id).empty() ? CopySource::StoreFolder
                                                                                         : CopySource::OpenedFolder;
    FolderCopyStats stats = copyProjectFolder(
        mainFolder, childFolder,
        [this](const struct stat& source, const fs::path& copy) { store_->NoteFileCopied(source, copy); }, kind);
    copied_.files += stats.files;
    copied_.bytes += stats.bytes;
  } catch (const std::exception& e) {
    throw wrap("copy shared artifacts", e);
  }
  if (childCopied) childCopied(lang, childFolder);

  const std::string from = mainFolder.string();
  const std::string to = childFolder.string();
  for (const char* name : {kTranscriptFile, kTranslationFile}) {
    try {
      rewriteArtifactFile(childFolder / name, from, to);
    } catch (const std::exception& e) {
      throw wrap(std::string("rewrite shared artifact ") + name, e);
    }
  }
  auto moved = [&](const std::string& path) { return rewriteArtifactPath(path, from, to); };

  Project child;
  child.id = id;
  child.serviceMode = NormalizeProjectMode(main.serviceMode);
  child.name = langChildName(main.name, lang);
  child.status = kStatusAnalyzed;
  child.duration = main.duration;
  // The child shows the same video: its dubbed timeline must not cut that video short either.
  child.sourceDuration = main.sourceDuration;
  child.videoPath = main.videoPath;
  child.proxyVideoPath = moved(main.proxyVideoPath);
  child.vocalAudioPath = moved(main.vocalAudioPath);
  child.bgmAudioPath = moved(main.bgmAudioPath);
  child.srcLang = main.srcLang;
  child.tgtLang = lang;
  child.parentId = main.id;
  child.seriesId = main.seriesId;
  child.isLangChild = true;
  child.translateStep = "pending";
  child.analysisSteps = main.analysisSteps;
  child.createdAt = timeutil::rfc3339();
  child.subtitleAreas = main.subtitleAreas;
  child.subtitleOcrJsonPath = moved(main.subtitleOcrJsonPath);
  child.subtitleOcrSrtPath = moved(main.subtitleOcrSrtPath);
  child.subtitleRemovedVideoPath = moved(main.subtitleRemovedVideoPath);
  child.subtitleOnly = main.subtitleOnly;

  std::vector<SubtitleItem> lines(main.subtitles.begin(), main.subtitles.end());
  for (SubtitleItem& line : lines) {
    line.textTranslated.clear();
    line.cloneAudioPath.clear();
    line.cloneAudioAdjustPath.clear();
    line.originAudioPath = moved(line.originAudioPath);
    line.segVideoPath = moved(line.segVideoPath);
    line.segAdjustVideoPath = moved(line.segAdjustVideoPath);
    line.bgmPath = moved(line.bgmPath);
    line.bgmAdjustPath = moved(line.bgmAdjustPath);
  }
  InitializeOriginalBaseline(lines);
  child.tracks = BuildInitialTracks(child, lines);
  child.subtitles = main.subtitles.isNull() && lines.empty() ? NullableList<SubtitleItem>()
                                                             : NullableList<SubtitleItem>(std::move(lines));

  store_->UpdateProject(child);
  log_("[MultiLang] Created sub-project " + id + " for lang=" + lang + " under main=" + main.id);
  return LangChild{lang, id, child.name};
}

}  // namespace tarvio
