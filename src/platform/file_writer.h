#pragma once
// The one writer: every file the application writes (its own records, and every file the page causes
// to be written: exports, saved results, subtitle files) is made as a temporary beside its target
// (made_files.h: O_EXCL|O_NOFOLLOW, locked, marked), written, flushed to disk and renamed over the
// target, so readers only ever see the old file or the whole new one, and whatever the name held (a
// link included) is replaced, never written through. The folder is held by descriptor for the whole
// write or batch, and the application's own sub-folders below it are made and entered relative to
// it without following a link. Errors throw tarvio::Error with the system's reason ("open <path>: no
// such file or directory" style).
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "platform/file_descriptor.h"

namespace tarvio {

// The folder a dialog granted writing into (the folder of a save dialog's file, or a folder the
// folder dialog returned to write into), fixed by its identity (device and inode) as it is now,
// under its path as given and as resolved. From then on a write into a folder at that path is let
// through only while the path leads to that very folder: one swapped since (for a link to another
// folder, or for another folder) is refused with kSwappedFolderText. A missing folder pins nothing
// (and drops an earlier pin of its path).
void pinGrantedFolder(const std::filesystem::path& folder);
// Whether `now` (what the path leads to now, links followed) is the folder pinned for `folder`;
// nullopt when no folder is pinned for that path.
std::optional<bool> pinnedFolderIsStill(const std::filesystem::path& folder, const struct stat& now);
inline constexpr const char* kSwappedFolderText = "保存位置的文件夹已被替换，请重新选择保存位置";

// The process's file mode creation mask, read without changing it (no other thread sees a
// different mask meanwhile).
unsigned processUmask();

// The mode a written file ends with.
struct FileMode {
  unsigned bits = 0644;      // a new file's, less the process's umask
  bool keepExisting = true;  // a regular file already at the name keeps its own mode instead
  // false: the file is only started on its way to disk before it takes the name; the caller flushes
  // a whole batch of them at once afterwards (one flush after another costs a commit each).
  bool flushEach = true;
};
// What a program's output gets: a new file's mode, whatever was at the name before.
inline constexpr FileMode kOutputMode{0666, false};

// A folder held open for the writes that follow, however its path changes meanwhile. Names given
// to it are plain names (no "/", not "." or ".."); nothing in it is ever written through a link.
class WriteFolder {
 public:
  // Opens the folder at `folder` (links on the way followed, as the dialog that gave the path saw
  // them). Where a dialog pinned a folder at that path, only that very folder is accepted
  // (kSwappedFolderText otherwise).
  explicit WriteFolder(const std::filesystem::path& folder);
  // The folder the caller holds open as fd (a descriptor of its own is kept), shown as `path`.
  static WriteFolder at(int fd, const std::filesystem::path& path);
  WriteFolder(WriteFolder&&) noexcept = default;
  WriteFolder& operator=(WriteFolder&&) noexcept = default;

  // The application's own sub-folder `name`, entered without following a link (a link or a file
  // of that name is refused) and made when missing (`mode` less the umask). An existing folder's
  // mode is never changed.
  WriteFolder ownSubfolder(const std::string& name, unsigned mode = 0755) const;
  // A sub-folder `name` made by this call (mode 0755 less the umask) and entered; nullopt when the
  // name holds anything already.
  std::optional<WriteFolder> newSubfolder(const std::string& name) const;

  // The path the folder was opened under (for messages and results).
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // A program started by `produce` writes the file: it is handed a path that leads through the
  // temporary's own descriptor ("/proc/<pid>/fd/<n>"), so no name in any folder is looked up on
  // the way. The path carries no extension: tell the program the format (FFmpegWrapper's
  // withOutputFormatFor). On success the file is renamed over `name`; on failure it is removed and
  // the error passed on.
  void replaceWith(const std::string& name, const std::function<void(const std::string& path)>& produce,
                   FileMode mode = kOutputMode) const;
  // The same for a name that was free when it was granted: the finished file takes the name only
  // while it still is, so the rename is the one decision; false, the temporary removed and the name
  // left as it is, when anything is there by then (a link included).
  bool newFileWith(const std::string& name, const std::function<void(const std::string& path)>& produce,
                   unsigned mode = 0666) const;
  // This process writes the file through the temporary's descriptor (open for reading and writing).
  void replaceWithWrites(const std::string& name, const std::function<void(int fd)>& write, FileMode mode) const;
  // The file's whole content.
  void writeFile(const std::string& name, std::string_view bytes, FileMode mode = {}) const;
  // The whole content under a name that is free (`mode` less the umask); false, with nothing
  // changed, when the name holds anything already (a link included). Of two writers at once
  // exactly one wins.
  bool writeNewFile(const std::string& name, std::string_view bytes, unsigned mode = 0644) const;
  // The whole content of the file open as `source` (a regular file, read from its start whatever
  // its descriptor's offset, which stays where it is), streamed into the temporary: a file of any
  // size is never held in memory. A failed read or write leaves the target as it was.
  void copyFrom(const std::string& name, int source, FileMode mode = {}) const;
  // Removes the regular file `name` once another file has taken its place; a link, a folder or a
  // missing name is left as it is.
  void removeReplaced(const std::string& name) const;

 private:
  friend class AtomicFileWriter;
  WriteFolder(FileDescriptor fd, std::filesystem::path path);
  // Leftover temporaries of killed writers go before the first write into a folder of a run.
  void sweepOnce() const;

  FileDescriptor fd_;
  std::filesystem::path path_;
};

// Makes the folder and every missing folder on its way, each `mode` less the umask; folders that
// exist keep their mode. Throws tarvio::Error ("mkdir <path>: <reason>"), or sets ec.
void makeFolders(const std::filesystem::path& folder, unsigned mode = 0755);
void makeFolders(const std::filesystem::path& folder, std::error_code& ec, unsigned mode = 0755) noexcept;

// Removes the file or folder at `path` with everything inside, through descriptors: the folder
// holding it is opened as given, from there on no link is followed (a link goes as a link), so a
// folder swapped for a link meanwhile never leads the removal elsewhere. A missing path is no
// error. For the application's own folders: a run's work folder, a whole project of its store.
void removeTree(const std::filesystem::path& path, std::error_code& ec) noexcept;

// Removes the regular file at `path` that the application made and has done with (a piece of a
// join, a renderer's output once merged, a record of its own), through its folder's descriptor; a
// link, a folder or a missing name is left as it is. Sets ec on another failure.
void removeMadeFile(const std::filesystem::path& path, std::error_code& ec) noexcept;

// Puts the folder `from` at `to` with no moment in which `to` names nothing: where `to` holds
// anything, the two names are exchanged in one step (what `to` held is then at `from`, for the
// caller to remove through removeTree); where `to` is missing, `from` is renamed to it. Nothing is
// removed. A file system that cannot exchange two names gets the same result in three renames, with
// `to` naming nothing for a moment and what it held set aside at exchangeAsideName(from) meanwhile.
// Returns whether something now stands at `from`. Throws tarvio::Error ("rename <from> <to>: <reason>").
bool exchangeIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to);
// Where exchangeIntoPlace without a name exchange sets the old folder aside: one fixed name per
// `from`, so a process killed between the renames leaves it where the caller's next exchange looks
// (the caller removes it before then, as it removes a leftover `from`, when it holds what is its own).
std::filesystem::path exchangeAsideName(const std::filesystem::path& from);

// Lets the owner run the regular file at `path` (a program unpacked from an archive that kept no
// execute bit): its mode gains the owner's execute bit and loses what the umask takes, through a
// descriptor opened without following a link. A link or anything else but a regular file is refused.
// Throws tarvio::Error ("chmod <path>: <reason>").
void makeRunnableByOwner(const std::filesystem::path& path);

// replaceWith for a target given by its path: the target's folder opened as a WriteFolder.
void replaceFileWith(const std::filesystem::path& target, const std::function<void(const std::string& path)>& produce);
// copyFrom for a target given by its path: the target's folder opened as a WriteFolder.
void copyFileFrom(const std::filesystem::path& target, int source, FileMode mode = {});
// The whole content of a file; an existing target keeps its mode, a new one gets `mode` less the
// umask. The target's folder must exist.
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// writeNewFile for a target given by its path. The target's folder must exist.
bool writeNewFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// The indented JSON form (jsonio::encodeIndented) written so.
void writeJsonFile(const std::filesystem::path& path, const nlohmann::ordered_json& value, unsigned mode = 0644);
void writeJsonFile(const std::filesystem::path& path, const nlohmann::json& value, unsigned mode = 0644);

// A file written in pieces (a download) through the same temporary: commit() sets the mode (`mode`
// less the umask), flushes and renames over the target; destroying the writer without commit()
// removes the temporary. The target's folder must exist.
class AtomicFileWriter {
 public:
  AtomicFileWriter(std::filesystem::path target, unsigned mode);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::string_view bytes);
  void commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarvio
