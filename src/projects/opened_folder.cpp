#include "projects/opened_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_descriptor.h"
#include "projects/project_manager.h"
#include "util/errors.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// The services write at most this deep below the project folder (segments/…, clone/<id>/…).
constexpr int kCheckedLevels = 3;

void checkEntries(int folderFd, const fs::path& shown, int levelsLeft) {
  // The listing gets a descriptor of its own; folderFd stays for the lookups below.
  const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) throw Error("无法读取工程文件夹: " + shown.string() + ": " + systemErrorText(errno));
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    const int err = errno;
    ::close(listFd);
    throw Error("无法读取工程文件夹: " + shown.string() + ": " + systemErrorText(err));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      throw Error("无法读取工程文件夹: " + (shown / name).string() + ": " + systemErrorText(errno));
    }
    if (S_ISLNK(st.st_mode)) throw Error("工程文件夹中有链接，已停止处理: " + (shown / name).string());
    if (S_ISDIR(st.st_mode)) {
      if (levelsLeft > 1) {
        FileDescriptor sub(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) {
          if (errno == ENOENT) continue;
          throw Error("无法读取工程文件夹: " + (shown / name).string() + ": " + systemErrorText(errno));
        }
        checkEntries(sub.get(), shown / name, levelsLeft - 1);
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) throw Error("工程文件夹中有不是普通文件的项目，已停止处理: " + (shown / name).string());
  }
  if (errno != 0) throw Error("无法读取工程文件夹: " + shown.string() + ": " + systemErrorText(errno));
}

}  // namespace

void checkOpenedFolderEntries(const fs::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw Error("无法读取工程文件夹: " + folder.string() + ": " + systemErrorText(errno));
  checkEntries(fd.get(), folder, kCheckedLevels);
}

}  // namespace tarvio
