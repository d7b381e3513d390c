#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvio {

// Writes a file through a temporary file in the target's folder that is flushed to disk and
// renamed over the target on commit(), so readers only ever see the old file or the whole new
// one. Destroying the writer without commit() removes the temporary file. Temporaries a killed
// earlier process left in the folder go before the first one (jsonio::createTemporary). Errors throw
// tarvio::Error with the system's reason ("open: permission denied" style, no path).
class AtomicFileWriter {
 public:
  // Creates the temporary file; the target's folder must exist.
  AtomicFileWriter(std::filesystem::path target, unsigned mode);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::string_view bytes);
  // Sets the mode, flushes to disk and renames over the target.
  void commit();

 private:
  void abandon() noexcept;
  std::filesystem::path target_;
  std::string tmp_;
  unsigned mode_;
  int fd_ = -1;
};

// For a file another program writes (FFmpeg): `produce` writes the path it is handed, a new file
// beside the target named ".<name>.tmp-XXXXXX<extension>" (the target's extension, ".mp4" when it
// has none, so the program picks the same format). The target's folder is held open from the start:
// the file is made, renamed and removed in that folder, and the path handed over leads into it
// whatever the folder's own path leads to meanwhile. A folder pinned by pinGrantedFolder that is no
// longer the one pinned is refused before anything is written. The file stays locked (see
// jsonio::createTemporaryAt) while it is written, and stale temporaries beside it that nobody holds
// go first. On success the file gets the mode a new file gets and is renamed over the target:
// whatever the target is (a symbolic link included) is replaced, never written through. On failure
// the file is removed and the error passed on.
void replaceFileWith(const std::filesystem::path& target, const std::function<void(const std::string& tmp)>& produce);

// The folder a dialog granted writing into, fixed by its identity (device and inode) as it is now,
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

}  // namespace tarvio
