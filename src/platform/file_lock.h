#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace tarvio {

// Advisory whole-file locks shared between processes (flock on Linux). Holders of the shared
// lock coexist; one exclusive holder excludes every shared one and is excluded by them.

// Opens `path` for reading and writing (creating the empty file when missing) and takes the
// shared lock without waiting. Returns a function that closes the file (and so drops the lock).
// Throws tarvio::Error whose text is the system's own description of the failure; a lock held
// exclusively elsewhere fails with the description of "would block".
std::function<void()> lockFileShared(const std::filesystem::path& path);

// The same with the exclusive lock: what an outside installer does.
std::function<void()> lockFileExclusive(const std::filesystem::path& path);

// A fresh folder "<parent>/<prefix>XXXXXX" (mode 0700) for one run's working files, locked (an
// exclusive lock on the folder itself) for as long as this object lives. So a sweep tells a folder
// whose run is gone, killed or not, from one in use by a run of this process or another. The owner
// empties and removes the folder before this object goes. Throws tarvio::Error
// ("mkdirtemp <parent>/<prefix>*: <reason>").
class HeldWorkFolder {
 public:
  HeldWorkFolder(const std::filesystem::path& parent, const std::string& prefix);
  ~HeldWorkFolder();
  HeldWorkFolder(const HeldWorkFolder&) = delete;
  HeldWorkFolder& operator=(const HeldWorkFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes, with everything inside, each folder "<parent>/<prefix>XXXXXX" no run holds (see
// HeldWorkFolder). Errors are ignored: the next sweep tries again.
void removeUnheldWorkFolders(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace tarvio
