#pragma once
// What the page may name as a file to write or read. The page is not trusted with paths of its own:
// a write goes only where the application's own dialogs pointed in this run (or into a folder the
// application owns), a file copied in comes only from where they pointed (or from what the
// application owns), and a read takes only a regular file of a sensible size. A folder is granted
// for one use: one chosen to write into gives no reads, one chosen to read from gives no writes.
#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/errors.h"

namespace tarvio {

// What the user is told of a file with a second name (a hard link) in a folder they brought: a
// folder chosen to read from here; an opened project folder has its own wording.
inline constexpr const char* kLinkInReadFolderText = "所选文件夹中有链接，已停止处理";
// A file refused for that reason, known by identity (a refusal, not a file that cannot be read).
inline const Sentinel ErrLinkedSource{"linked source"};

// Whether the file open as `fd` is a regular file with more than one name. The application never
// gives a file of its own a second name, so in a folder the user brought one is a way to a file
// somewhere else (an archive can carry one), even though nothing on the way is a link.
bool hasOtherNames(int fd);

// An open regular file the page named as a source. Opened without blocking (a FIFO or a device
// never stalls the call) and checked on the descriptor itself, so a swap of the path after the
// check changes nothing. Readers take this, never the path again: they read the descriptor, and a
// program that needs a path gets readerPath(), which leads through the descriptor to this very
// file.
class SourceFile {
 public:
  // Opens a path the application itself keeps (never one the page named: PathGrants::openSource
  // hands those out). Throws tarvio::Error with a plain message: missing, not a regular file,
  // empty or over maxBytes.
  SourceFile(const std::string& path, uint64_t maxBytes);
  // Takes over `fd`, opened for `path`, with the same checks.
  SourceFile(int fd, const std::string& path, uint64_t maxBytes);
  ~SourceFile();
  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // The path as it was named (for messages and for file names derived from it).
  const std::string& path() const { return path_; }
  // A path through the descriptor ("/proc/<pid>/fd/<n>") that this process and the programs it
  // starts open as this very file, whatever has become of the name since.
  std::string readerPath() const;
  // Where the file is now, links resolved: for a service that must be given a path (check it with
  // isAt before and after the service reads it). Empty when it has no name any more.
  std::string resolvedPath() const;
  // Whether `path` leads to this very file now (device and inode).
  bool isAt(const std::string& path) const;

 private:
  void adopt(const std::string& path, uint64_t maxBytes);
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
};

// What a folder the folder dialog returns is chosen for.
enum class FolderUse {
  WriteInto,  // a place to save into (batch exports, "save all")
  ReadMedia,  // a folder of media to bring in (a series' episodes, the agent's videos)
};

// A file where the user picked only a folder to write into (the name the application gave there).
inline constexpr const char* kExistingTargetText = "目标文件已存在，请通过保存对话框选择它";

// Where a checked write goes: the file `name` in `folder` (resolved; the folder a dialog pinned, or
// one the application owns), or in the application's own sub-folder `ownSubfolder` below it.
struct WriteTarget {
  std::filesystem::path folder;
  std::string ownSubfolder;  // empty: directly in folder
  std::string name;
  // Granted only as a name that was free (in a folder chosen to write into): the write must take
  // the name only while it still is (WriteFolder::newFileWith), never replace what came meanwhile.
  bool mustBeNew = false;
  std::filesystem::path path() const { return ownSubfolder.empty() ? folder / name : folder / ownSubfolder / name; }
};

// The targets the user granted through the application's dialogs in this run, and the folders the
// application owns. Every dialog answer goes in here, whichever shell gave it (the native window's
// dialogs or answers queued on the HTTP shell), so a path the page names is checked against what
// the user actually picked.
class PathGrants {
 public:
  // The save dialog returned this file: it may be written, and replaced when it exists.
  void grantSaveTarget(const std::string& path);
  // The folder dialog returned this folder as a place to write into: new files may be written
  // directly inside it under the names the application gives (no hidden name), and into the
  // application's own sub-folders there. The folder is pinned by its identity (pinGrantedFolder).
  // Nothing in it becomes readable.
  void grantFolder(const std::string& path);
  // The folder dialog returned this folder to read from (a series' episodes, the videos the agent
  // is to work on): the media files directly inside it may be read, nothing below its sub-folders,
  // no hidden file and no file of another kind. Nothing may be written there.
  void grantReadFolder(const std::string& path);
  // A folder the application writes its own outputs to: new files or regular files inside may be
  // written (never through a symbolic link).
  void grantOwnedFolder(const std::string& path);
  // The open dialog returned this file: it may be read and copied into the application's folders.
  void grantOpenedFile(const std::string& path);

  // Where a write the page asks for goes, or tarvio::Error with a plain message for the user: a
  // relative path, a missing parent, a folder, or a place no dialog pointed to is refused; an
  // existing file is replaced only when the save dialog returned exactly it (or it lies in an owned
  // folder). In a folder granted to write into only a new file directly inside is let through, not
  // a hidden one, or one inside one of `ownSubfolders` there (made by the writer when missing;
  // never a link). The write itself goes through a WriteFolder of the result's folder.
  WriteTarget checkWriteTarget(const std::string& target, const std::vector<std::string>& ownSubfolders = {}) const;

  // The file `source` names, opened where a grant allows it, or nothing when none does: the open
  // dialog returned that very path and the file there is still the one it returned (device and
  // inode, so a link picked and re-pointed later, or a file put in its place, grants nothing); a
  // media file directly inside a folder the folder dialog returned to read from (the folder still
  // the one returned); or a file inside an owned folder or one of `ownedFolders` (the
  // application's own stores, which move with their roots). A name with ".." is refused outright,
  // and below a folder the file is resolved beneath it without following any link, so neither can
  // lead out. A file whose bytes the page chose (notePageWritten) is the application's own for no
  // check: only the open dialog returning it grants it. Throws tarvio::Error (SourceFile's plain
  // messages) when a granted file is missing, not a regular file, empty or over `maxBytes`, and
  // (ErrLinkedSource) when a file in a folder chosen to read from has another name elsewhere.
  std::optional<SourceFile> openSource(const std::string& source, uint64_t maxBytes,
                                       const std::vector<std::filesystem::path>& ownedFolders = {}) const;
  // Whether openSource would hand out the file, for a path a record is to keep rather than read
  // now: a missing file inside an owned folder counts (the application makes it later).
  bool sourceGranted(const std::string& source, const std::vector<std::filesystem::path>& ownedFolders = {}) const;
  // Whether a dialog of this run returned the path or a folder holding it: a file the open or the
  // save dialog returned, a folder chosen to write into or anything in it, a folder chosen to read
  // from or a media file directly in it (links resolved). For showing a place in the file manager,
  // which reads nothing for the page.
  bool chosenInDialog(const std::string& path) const;
  // Whether the folder dialog returned this very folder to read from.
  bool readFolderGranted(const std::string& folder) const;
  // Only the application's side of sourceGranted: inside an owned folder or one of `folders`
  // (reached without a link or "..") and not written with the page's bytes. No dialog grant counts.
  bool ownedSource(const std::string& source, const std::vector<std::filesystem::path>& folders) const;

  // Files whose bytes the page chose (SaveFile): they never count as the application's own, in
  // this run or a later one. The record of them is kept in `file` (read now; entries whose path no
  // longer leads to the file they name are dropped); a file is known by its device and inode, so a
  // file the application later writes under the same name (a new file) is its own again.
  void attachPageWrittenRecord(const std::filesystem::path& file);
  // Records the file now at `path`. Throws tarvio::Error when it cannot be recorded (the caller
  // then removes the file: a page-written file must never go unrecorded).
  void notePageWritten(const std::string& path);
  bool pageWritten(const std::string& path) const;
  // A copy of `source` (as it was copied) now at `copy`: a copy of bytes the page chose is the
  // page's too. Throws as notePageWritten does.
  void noteCopied(const struct stat& source, const std::string& copy);
  // Whether the open dialog of this run returned this very path (as returned, or resolved): the
  // one grant for reading a file of any kind.
  bool openedInDialog(const std::string& path) const;

 private:
  struct FileId {
    unsigned long long device;
    unsigned long long inode;
    auto operator<=>(const FileId&) const = default;
  };
  struct ReadFolder {
    std::filesystem::path given;  // as returned, cleaned
    std::filesystem::path real;   // resolved
    FileId id;
  };
  // The descriptor of the granted file `source` names, or -1 with `granted` false when no grant
  // covers it (or a link or ".." on the way leads out) and true with errno set when a granted
  // file cannot be opened. `fromDialog`: the open dialog's grant gave it.
  // `linked`: the file lies in a folder chosen to read from and has another name (a hard link).
  int openGranted(const std::string& source, const std::vector<std::filesystem::path>& ownedFolders, bool& granted,
                  bool& fromDialog, bool& linked) const;
  bool pageWrittenLocked(const std::filesystem::path& real) const;
  bool pageWrittenLocked(const FileId& id) const;
  void savePageWrittenLocked() const;
  mutable std::mutex mu_;
  std::set<std::filesystem::path> saveTargets_;          // as returned, and resolved
  std::map<std::filesystem::path, FileId> openedFiles_;  // as returned, and resolved: the file then
  std::vector<std::filesystem::path> folders_;           // resolved; to write into
  std::vector<ReadFolder> readFolders_;                  // their media to read
  std::vector<std::filesystem::path> owned_;             // resolved
  std::filesystem::path pageWrittenFile_;                // where pageWritten_ is kept
  std::map<FileId, std::string> pageWritten_;            // file -> the path it was written at
};

// Whether a file name is that of a video, sound or picture file (by its extension, any letter
// case): the kinds the media server serves.
bool isMediaFileName(const std::filesystem::path& name);

// Size limits for sources the page names, by what they are read for.
inline constexpr uint64_t kMaxMediaSourceBytes = 64ull << 30;  // a video or a finished export
inline constexpr uint64_t kMaxAudioSourceBytes = 4ull << 30;   // a voice or a narration
inline constexpr uint64_t kMaxDataSourceBytes = 512ull << 20;  // a subtitle, an image, a document

// Opens a path the application itself wrote into a stored record, from the root of the file system
// without following a link or climbing a ".." anywhere on the way. Throws SourceFile's plain
// messages, and the refusal `refusal` when a link or ".." is on the way.
SourceFile openRecordedSource(const std::string& path, uint64_t maxBytes, const std::string& refusal);

// Opens `path`, which must lie strictly below `folder` as both are written (pathInside), beneath
// the folder without following a link or climbing a ".." on the way (the folder itself is reached
// as named). Throws SourceFile's plain messages, and the refusal `refusal` when the path is not
// below the folder or a link or ".." is on the way.
SourceFile openInsideFolder(const std::filesystem::path& folder, const std::string& path, uint64_t maxBytes,
                            const std::string& refusal);

// Opens, checks and closes: for sources handed on by path to a child process (which has its own
// time limit should the path change meanwhile).
void checkSourceFile(const std::string& path, uint64_t maxBytes);

}  // namespace tarvio
