#include "app/user_media.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "agent/agent_skill_manager.h"
#include "analysis/voice_library.h"
#include "app/app.h"
#include "generation/generation_project_manager.h"
#include "generation/native_video_generation_service.h"
#include "lipsync/lipsync_project_manager.h"
#include "media/media_handover.h"
#include "models/lipsync_project.h"
#include "models/project.h"
#include "models/record_paths.h"
#include "platform/file_checks.h"
#include "platform/path_grants.h"
#include "projects/opened_folder.h"
#include "projects/project_locations.h"
#include "projects/project_manager.h"
#include "util/errors.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// The folders the application's stores keep their files in, asked of the stores themselves (tests
// and tools root them elsewhere than the working directory).
std::vector<fs::path> ownedSourceFolders(App& app) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (app.projectManager) {
    const fs::path root = app.projectManager->rootDir().empty() ? cwd : app.projectManager->rootDir();
    out.push_back(root / "projects");
    out.push_back(root / "series");
  }
  if (app.lipSyncProjects) out.push_back(app.lipSyncProjects->root() / "lipsync_projects");
  if (app.voiceLibrary) out.push_back(app.voiceLibrary->folder());
  if (app.agentSkillManager) out.push_back(app.agentSkillManager->root());
  try {
    out.push_back(app.nativeVideoGenerationService()->store().Root());
  } catch (const std::exception& e) {
    app.log(std::string("[Sources] generation store unavailable: ") + e.what());
  }
  for (const fs::path& base : toneFolderBases(app)) out.push_back(base / "tone");
  return out;
}

// Known by identity, so a check that only asks whether a path may be named can tell the refusal
// from a granted file that cannot be read yet.
inline const Sentinel ErrSourceRefused{"source refused"};

std::string sourceRefusal(const std::string& path) { return "只能使用通过文件选择对话框选择的文件: " + path; }

[[noreturn]] void refuseSource(const std::string& path) { throw Error(sourceRefusal(path), ErrSourceRefused); }

void checkNamedPath(const std::string& path) {
  if (path.empty()) throw Error("未指定文件");
  if (path.find('\0') != std::string::npos) throw Error("文件路径无效");
}

// The file a record's field names, looked at without following anything: below the folder of
// `roots` it lies in (as written, or as the folder resolves), every folder on the way is a real
// folder and the file, where it exists, a regular one; below `userFolder` (a folder the user
// opened the project from, one of the roots) a regular file with one name only. A path outside
// them (a file a dialog returned) has only its own entry looked at.
void checkRecordFileEntry(const std::string& path, const std::vector<fs::path>& roots, const fs::path& userFolder) {
  const fs::path given(path);
  for (const fs::path& part : given) {
    if (part == "..") throw Error("工程记录中的文件路径不能含有 \"..\": " + path);
  }
  std::error_code ec;
  const fs::path lexical = fs::absolute(given, ec).lexically_normal();
  if (ec) throw Error("文件路径无效");
  fs::path base;
  bool inUserFolder = false;
  for (const fs::path& root : roots) {
    if (root.empty()) continue;
    fs::path forms[2] = {fs::absolute(root, ec).lexically_normal(), fs::weakly_canonical(root, ec)};
    for (const fs::path& form : forms) {
      if (!form.empty() && pathInside(lexical, form) && form.native().size() > base.native().size()) {
        base = form;
        inUserFolder = !userFolder.empty() && root == userFolder;
      }
    }
  }
  if (base.empty()) base = lexical.parent_path();
  fs::path at = base;
  const fs::path rel = lexical.lexically_relative(base);
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    at /= *it;
    const bool last = std::next(it) == rel.end();
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return;  // missing: the record names a file to be made, or lost
      throw Error("无法读取文件信息: " + path);
    }
    if (S_ISLNK(st.st_mode)) throw Error("工程记录中的文件不能经过链接: " + path);
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) throw Error("工程记录中的文件不是普通文件: " + path);
    // However deep it lies: the opening's look at the folder stops a few levels down.
    if (last && inUserFolder && st.st_nlink > 1) throw Error(kLinkInOpenedFolderText + path);
  }
}

// The rule a store's record keeps, by its origin: a path lies in the application's folders or, for
// a project the user opened, in its folder; or (dialogCounts) an open dialog of this run returned
// it. Its field's kind of file, by name, and a regular file with no link on the way.
void checkRecordPath(App& app, const std::vector<fs::path>& owned, const std::string& path, PathFieldKind kind,
                     const fs::path& openedFolder, bool dialogCounts) {
  checkNamedPath(path);
  if (!fileNameOfKind(path, kind)) {
    throw Error(std::string("工程记录的") + pathFieldKindText(kind) + "字段只能指向" + pathFieldKindText(kind) +
                "文件: " + path);
  }
  std::vector<fs::path> folders = owned;
  if (!openedFolder.empty()) folders.push_back(openedFolder);
  const bool granted =
      dialogCounts ? app.pathGrants.sourceGranted(path, folders) : app.pathGrants.ownedSource(path, folders);
  if (!granted) {
    if (openedFolder.empty()) refuseSource(path);
    throw Error("工程文件夹之外的文件按缺失处理: " + path);
  }
  checkRecordFileEntry(path, folders, openedFolder);
}

}  // namespace

// Whether the path lies in a folder the user opened a project from (as recorded, or as it
// resolves): the user's folder, where a file with a second name is a way to a file elsewhere. The
// record rule keeps no such file; this holds for one made there since the record was read.
bool PageSourceCheck::insideOpenedProjectFolder(const fs::path& lexical) const {
  if (!app_.projectManager) return false;
  std::vector<std::string> folders;
  try {
    folders = importedProjectDirectories(app_.projectManager->rootDir());
  } catch (const std::exception& e) {
    app_.log(std::string("[Sources] opened project folders unreadable: ") + e.what());
    return true;  // not known to lie elsewhere
  }
  std::error_code ec;
  for (const std::string& folder : folders) {
    if (pathInside(lexical, folder) || pathInside(lexical, fs::weakly_canonical(folder, ec))) return true;
  }
  return false;
}

// The stored records' path fields by file name.
struct PageSourceCheck::StoredPaths {
  bool fromDisk = false;
  std::unordered_multimap<std::string, fs::path> byName;

  void add(const std::vector<std::string>& paths) {
    for (const std::string& text : paths) {
      if (text.find('\0') != std::string::npos) continue;
      std::error_code ec;
      const fs::path stored = fs::absolute(text, ec).lexically_normal();
      if (!ec && !stored.filename().empty()) byName.emplace(stored.filename().string(), stored);
    }
  }

  // Only the very path a record keeps: it is opened as it stands, never through a link.
  bool holds(const fs::path& lexical) const {
    auto [from, to] = byName.equal_range(lexical.filename().string());
    for (auto it = from; it != to; ++it) {
      if (it->second == lexical) return true;
    }
    return false;
  }
};

PageSourceCheck::PageSourceCheck(App& app) : app_(app), owned_(ownedSourceFolders(app)) {}

PageSourceCheck::~PageSourceCheck() = default;

SourceFile PageSourceCheck::open(const std::string& path, uint64_t maxBytes) {
  checkNamedPath(path);
  try {
    if (std::optional<SourceFile> file = app_.pathGrants.openSource(path, maxBytes, owned_)) return std::move(*file);
  } catch (Error& e) {
    if (e.is(ErrLinkedSource)) throw e.with(ErrSourceRefused);
    throw;
  }
  // Bytes the page chose grant nothing, whatever a record says of them; nor does a name that
  // climbs, as the record names the file written, not a way round to it.
  if (app_.pathGrants.pageWritten(path)) refuseSource(path);
  for (const fs::path& part : fs::path(path)) {
    if (part == "..") refuseSource(path);
  }
  std::error_code ec;
  const fs::path lexical = fs::absolute(path, ec).lexically_normal();
  if (ec) refuseSource(path);
  // The records in memory first (the recent lists, every project read in this run); the stored
  // records not read yet only when those do not name the file.
  for (const bool fromDisk : {false, true}) {
    if (!stored_ || (fromDisk && !stored_->fromDisk)) {
      stored_ = std::make_unique<StoredPaths>();
      stored_->fromDisk = fromDisk;
      if (app_.projectManager) stored_->add(app_.projectManager->StoredProjectPaths(fromDisk));
      if (app_.lipSyncProjects) {
        for (const LipSyncProject& p : app_.lipSyncProjects->List()) stored_->add(lipSyncProjectPathFields(p));
      }
    }
    if (stored_->holds(lexical)) {
      std::optional<SourceFile> file;
      try {
        file.emplace(openRecordedSource(lexical.string(), maxBytes, sourceRefusal(path)));
      } catch (const Error& e) {
        if (e.message() == sourceRefusal(path)) refuseSource(path);
        throw;
      }
      if (app_.pathGrants.pageWritten(file->readerPath())) refuseSource(path);
      if (hasOtherNames(file->fd()) && insideOpenedProjectFolder(lexical)) {
        throw Error(kLinkInOpenedFolderText + path, ErrSourceRefused);
      }
      return std::move(*file);
    }
  }
  refuseSource(path);
}

void PageSourceCheck::check(const std::string& path) {
  try {
    open(path, kMaxMediaSourceBytes);
  } catch (const Error& e) {
    // A file the page may name that is missing or unreadable now is the reader's to report.
    if (e.is(ErrSourceRefused)) throw;
  }
}

SourceFile openGrantedSource(App& app, const std::string& path, uint64_t maxBytes) {
  return PageSourceCheck(app).open(path, maxBytes);
}

void checkSourceGranted(App& app, const std::string& path) { PageSourceCheck(app).check(path); }

void checkShownPath(App& app, const std::string& path) {
  checkNamedPath(path);
  if (app.pathGrants.chosenInDialog(path)) return;
  try {
    PageSourceCheck(app).check(path);
  } catch (const Error&) {
    throw Error("只能打开应用自己的文件夹或通过对话框选择的位置: " + path);
  }
}

std::function<void(const std::string& path)> recordPathCheck(App& app, RecordOrigin origin, const fs::path& folder) {
  std::vector<fs::path> owned = ownedSourceFolders(app);
  if (origin == RecordOrigin::Page) {
    return [&grants = app.pathGrants, owned = std::move(owned)](const std::string& path) {
      checkNamedPath(path);
      if (!grants.sourceGranted(path, owned)) refuseSource(path);
    };
  }
  if (!folder.empty()) owned.push_back(folder);
  return [&grants = app.pathGrants, owned = std::move(owned)](const std::string& path) {
    checkNamedPath(path);
    // A relative path is taken as the store takes it: from the working directory.
    if (!grants.ownedSource(path, owned)) throw Error("工程文件夹之外的文件按缺失处理: " + path);
  };
}

std::function<void(const std::string& path)> addedRecordPathCheck(App& app) {
  return recordPathCheck(app, RecordOrigin::Page);
}

std::function<void(const std::vector<std::pair<std::string, PathFieldKind>>& added)> storedPathCheck(
    App& app, const fs::path& openedFolder) {
  return [&app, openedFolder](const std::vector<std::pair<std::string, PathFieldKind>>& added) {
    const std::vector<fs::path> owned = ownedSourceFolders(app);
    for (const auto& [path, kind] : added) checkRecordPath(app, owned, path, kind, openedFolder, true);
  };
}

void installOpenedRecordGate(App& app) {
  if (!app.projectManager) return;
  ProjectStoreHooks hooks = app.projectManager->hooks();
  hooks.confineOpenedRecord = [&app](Project& project, const fs::path& folder) {
    const std::vector<fs::path> owned = ownedSourceFolders(app);
    std::vector<std::string> refused;
    forEachProjectPathField(project, [&](std::string& path, PathFieldKind kind) {
      if (path.empty()) return;
      try {
        checkRecordPath(app, owned, path, kind, folder, false);
      } catch (const std::exception&) {
        if (std::find(refused.begin(), refused.end(), path) == refused.end()) refused.push_back(path);
        path.clear();
      }
    });
    for (const std::string& path : refused) {
      app.log("[ProjectOpen] project=" + project.id + " names " + path + " outside its folder " + folder.string() +
              " (or no regular file of its kind there): treated as missing");
    }
    return refused;
  };
  hooks.checkStoredPaths = [&app](const std::vector<std::pair<std::string, PathFieldKind>>& added,
                                  const fs::path& openedFolder) { storedPathCheck(app, openedFolder)(added); };
  hooks.fileCopied = [&app](const struct stat& source, const fs::path& copy) {
    app.pathGrants.noteCopied(source, copy.string());
  };
  app.projectManager->setHooks(std::move(hooks));
}

std::string openedRecordNotice(const std::vector<std::string>& refused) {
  std::string list;
  for (const std::string& path : refused) list += (list.empty() ? "" : "\n") + path;
  return "工程引用了工程文件夹之外的文件，已按缺失文件处理：\n" + list;
}

void checkToneReference(const App& app, const std::string& reference) {
  if (reference.empty() || reference.rfind("segment:", 0) == 0) return;
  if (reference.find('/') == std::string::npos && reference.find('\\') == std::string::npos) return;
  checkMediaHandOver(resolveTonePath(app, reference), MediaNeed::Audio);
}

void checkUserVideo(const std::string& path) { checkMediaHandOver(path, MediaNeed::Video); }

void checkUserVideo(const SourceFile& file) { probeMediaFile(file, MediaNeed::Video); }

std::string keptPath(const SourceFile& file) {
  std::string path = file.resolvedPath();
  if (path.empty()) throw Error("文件不存在: " + file.path());
  return path;
}

void checkUserAudio(const std::string& path) {
  checkSourceFile(path, kMaxAudioSourceBytes);
  checkMediaHandOver(path, MediaNeed::Audio);
}

void checkUserMedia(const std::string& path) { checkMediaHandOver(path, MediaNeed::Any); }

}  // namespace tarvio
