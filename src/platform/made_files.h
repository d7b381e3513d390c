#pragma once
// What the application makes for its own passing use, and the sweeps that remove it once the run that
// made it is gone: the temporaries the writer (file_writer.h) renames over a target, and a run's
// working folder. Each is locked (flock) by its maker for as long as it is in use, and carries the
// application's mark: an extended attribute naming the very inode it is on, which no page, no file
// the user brings and no copy of the file (a new inode) carries. A sweep removes only what carries
// the mark and what no living maker holds locked; a name that merely looks like one of ours is
// never enough. On a file system without extended attributes (a USB stick, a network share, a RAM
// file system) the mark is an entry in the made-files journal instead: what was made (its kind, its
// device and inode, the folder's device and inode and its name there), kept in a file of its own in
// the application's folder, and a sweep takes only what an entry names by that whole identity.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"

namespace tarvio {

// Keeps the made-files journal in `folder` (the application's own folder, held open from now on),
// as the file kMadeFilesJournalName; an empty path keeps none, and then what is made on a file
// system without extended attributes is not marked at all. Once set, what cannot be marked either
// way is not made: its maker fails with the reason the journal gave.
void keepMadeFilesJournalIn(const std::filesystem::path& folder);
inline constexpr const char* kMadeFilesJournalName = "made_files.journal";

// Takes the exclusive lock of the file open as fd without waiting, and tells whether `name` in the
// folder open as dirFd still leads to that file: between an open by name and the lock the name may
// have changed hands (renamed into place, removed and made again), and a lock on a file the name no
// longer leads to holds nothing. False when the lock is taken elsewhere or the name leads elsewhere.
// justMade: the caller has just made the file, and on a file system without locks goes on without.
bool lockIfStillNamed(int dirFd, const std::string& name, int fd, bool justMade = false);

// A temporary file ".<target name>.tmp-XXXXXX<suffix>" made beside a target in the folder open as
// folderFd: made unnamed (mode 0600), locked and marked, then named, so it never has a name without
// the mark (where the file system makes no unnamed files: created O_CREAT|O_EXCL|O_NOFOLLOW, locked,
// then marked). It is removed when the
// object goes, unless renamed over its target first. What goes wrong is reported with its own
// reason (descriptors exhausted: "too many open files"), and leaves no file behind. The folder descriptor must outlive
// the object. `target` is the target's path as shown in messages; its last part is the target's name.
class TemporaryFile {
 public:
  // Throws tarvio::Error ("open <target>: <reason>").
  TemporaryFile(int folderFd, const std::filesystem::path& target, std::string_view suffix = "");
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Open for reading and writing; the lock is on this descriptor.
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // Whether the name still leads to this very file (nobody renamed or replaced it meanwhile).
  bool stillNamed() const;
  // Renames the file over the target in the same folder, replacing whatever the name holds (a link
  // included) rather than writing through it, then takes the mark off (a file in place must not
  // carry it). Throws tarvio::Error ("rename <target>: <reason>").
  void renameOverTarget();
  // The same where the target's name is free; false (the temporary kept) when something is there,
  // which stays as it is.
  bool renameToFreeTarget();

 private:
  int folderFd_;
  std::filesystem::path target_;
  FileDescriptor fd_;
  std::string name_;
  bool renamed_ = false;
  bool journaled_ = false;
};

// The target's extension, ".mp4" when it has none (the temporaries other programs write carry it, so
// the program picks the same format).
std::string temporarySuffixFor(const std::filesystem::path& target);
// Whether a file name has the shape of the temporaries above. The shape only narrows what a sweep
// looks at; the mark decides.
bool isTemporaryName(std::string_view name);

// Removes from a folder the temporaries whose writer is gone (killed, or a process that ended): the
// regular files of a temporary's shape that carry the mark and that nobody holds locked, however
// recent. Errors are ignored (a later sweep tries again).
void removeStaleTemporaries(const std::filesystem::path& folder);
// The same in the folder open as folderFd.
void removeStaleTemporariesAt(int folderFd);

// A fresh folder "<parent>/<prefix>XXXXXX" (mode 0700) for one run's working files, locked (an
// exclusive lock on the folder itself) and marked for as long as this object lives, so a sweep tells
// a folder whose run is gone, killed or not, from one in use by a run of this process or another, and
// from a folder of the user's that has the same shape of name. The owner empties and removes the
// folder before this object goes (or places it, below). Throws tarvio::Error ("mkdirtemp
// <parent>/<prefix>*: <reason>", the system's own reason; nothing is left behind).
class HeldWorkFolder {
 public:
  HeldWorkFolder(const std::filesystem::path& parent, const std::string& prefix);
  // The same beneath the folder open as parentFd (shown as `parent`), which is never looked up by
  // its name again.
  HeldWorkFolder(int parentFd, const std::filesystem::path& parent, const std::string& prefix);
  ~HeldWorkFolder();
  HeldWorkFolder(const HeldWorkFolder&) = delete;
  HeldWorkFolder& operator=(const HeldWorkFolder&) = delete;
  const std::string& path() const { return path_; }
  // Open on the folder itself (and holding its lock).
  int fd() const { return fd_.get(); }
  // A path that leads through the folder's own descriptor ("/proc/<pid>/fd/<n>") for this process
  // and the programs it starts, so no name on the way is looked up; path() where the process shows
  // its descriptors to nobody.
  std::string pathThroughDescriptor() const;
  // Renames the folder to `name` in the same parent, never over anything already there, and takes
  // the mark off: what the run built there is now in place and no sweep's business. path() is the
  // new path from then on. Throws tarvio::Error ("rename <path> <new path>: <reason>").
  void placeAs(const std::string& name);

 private:
  void make(int parentFd, const std::filesystem::path& parent, const std::string& prefix);

  std::string path_;
  FileDescriptor fd_;
  bool journaled_ = false;
};

// Whether the folder at `folder` (a link is not followed) carries a working folder's mark, by its
// extended attribute or by an entry of the journal: a run's working folder that has not been placed.
bool isMarkedWorkFolder(const std::filesystem::path& folder);

// Removes, with everything inside, each folder "<parent>/<prefix>XXXXXX" that carries the working
// folder's mark and that no run holds (see HeldWorkFolder). Links are never followed, and nothing
// else is touched. Errors are ignored: the next sweep tries again.
void removeUnheldWorkFolders(const std::filesystem::path& parent, const std::string& prefix);
// The same in the folder open as parentFd.
void removeUnheldWorkFoldersAt(int parentFd, const std::string& prefix);

}  // namespace tarvio
