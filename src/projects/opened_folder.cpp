#include "projects/opened_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/record_id.h"
#include "models/record_paths.h"
#include "platform/file_descriptor.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/json_io.h"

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
    if (S_ISLNK(st.st_mode)) throw Error(kLinkInOpenedFolderText + (shown / name).string());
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
    // A hard link is another name of a file elsewhere (an archive can carry one): a service that
    // writes the name in place would write that file.
    if (st.st_nlink > 1) throw Error(kLinkInOpenedFolderText + (shown / name).string());
  }
  if (errno != 0) throw Error("无法读取工程文件夹: " + shown.string() + ": " + systemErrorText(errno));
}

}  // namespace

void checkOpenedFolderEntries(const fs::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw Error("无法读取工程文件夹: " + folder.string() + ": " + systemErrorText(errno));
  checkEntries(fd.get(), folder, kCheckedLevels);
}

namespace {

// Every "<...>_path" string of the side file, with the kind its key names.
void collectNamedFiles(const nlohmann::ordered_json& value, std::vector<std::pair<std::string, PathFieldKind>>& out) {
  if (value.is_array()) {
    for (const auto& v : value) collectNamedFiles(v, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, v] : value.items()) {
    const bool pathKey = key.size() > 5 && key.compare(key.size() - 5, 5, "_path") == 0;
    if (pathKey && v.is_string()) {
      const std::string path = v.get<std::string>();
      if (path.empty()) continue;
      const PathFieldKind kind = key.find("video") != std::string::npos ? PathFieldKind::Video
                                 : key.find("audio") != std::string::npos || key.find("bgm") != std::string::npos
                                     ? PathFieldKind::Audio
                                     : PathFieldKind::Media;
      out.emplace_back(path, kind);
    } else {
      collectNamedFiles(v, out);
    }
  }
}

// Every line id of the side file (a segment's "id", and its merged members'): the server names
// the files it makes for a line after it.
void checkLineIds(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    for (const auto& v : value) checkLineIds(v);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, v] : value.items()) {
    if (key == "id" && v.is_string()) {
      checkLineIdForService(v.get_ref<const std::string&>());
    } else {
      checkLineIds(v);
    }
  }
}

}  // namespace

void checkOpenedSideFiles(
    const fs::path& folder,
    const std::function<void(const std::vector<std::pair<std::string, PathFieldKind>>& named)>& check) {
  // translation.json: every "..._path" value, as the service that wrote it may add more; the
  // whole-project lip-sync state: its driver video and voice and its result.
  auto lipSyncFields = [](const nlohmann::ordered_json& doc, std::vector<std::pair<std::string, PathFieldKind>>& out) {
    if (!doc.is_object()) return;
    for (const auto& [key, kind] : {std::pair<const char*, PathFieldKind>{"videoPath", PathFieldKind::Video},
                                    {"voicePath", PathFieldKind::Audio},
                                    {"resultPath", PathFieldKind::Video}}) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
        out.emplace_back(it->get<std::string>(), kind);
      }
    }
  };
  const std::pair<const char*,
                  void (*)(const nlohmann::ordered_json&, std::vector<std::pair<std::string, PathFieldKind>>&)>
      sideFiles[] = {{"translation.json", collectNamedFiles}, {"lipsync_state.json", lipSyncFields}};
  for (const auto& [name, collect] : sideFiles) {
    const fs::path side = folder / name;
    std::string text;
    try {
      text = readStoreFile(side);
    } catch (const Error& e) {
      if (e.is(ErrFileNotExist)) continue;  // none yet
      throw Error("无法读取工程文件夹中的 " + std::string(name) + "，已停止处理: " + std::string(e.what()));
    }
    nlohmann::ordered_json doc;
    try {
      doc = jsonio::parse(text);
    } catch (const std::exception& e) {
      throw Error("工程文件夹中的 " + std::string(name) + " 无法解析，已停止处理: " + std::string(e.what()));
    }
    // The server names what it makes for a line after the line's id.
    if (std::string_view(name) == "translation.json") {
      try {
        checkLineIds(doc);
      } catch (const Error& e) {
        throw Error("工程文件夹中的 translation.json 有不能使用的字幕行编号，已停止处理: " + std::string(e.what()));
      }
    }
    std::vector<std::pair<std::string, PathFieldKind>> named;
    collect(doc, named);
    if (named.empty()) continue;
    // The AI server reads a relative name of translation.json in the folder: it is checked as that.
    if (collect == collectNamedFiles) {
      for (auto& entry : named) {
        entry.first = anchorRelativePath(entry.first, folder);
      }
    }
    try {
      check(named);
    } catch (const std::exception& e) {
      throw Error("工程文件夹中的 " + std::string(name) +
                  " 引用了不能使用的文件，已停止处理: " + std::string(e.what()));
    }
  }
}

}  // namespace tarvio
