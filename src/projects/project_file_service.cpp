#include "projects/project_file_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "models/record_id.h"
#include "platform/file_descriptor.h"
#include "platform/file_writer.h"
#include "platform/path_grants.h"
#include "projects/project_manager.h"
#include "util/ascii.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/lexical_path.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + systemErrorText(err));
}

}  // namespace

bool validatePathComponent(std::string_view projectId) { return isSafeRecordId(projectId); }

bool validateRelativePath(std::string_view name) {
  if (trimASCIISpace(name).empty()) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  std::string cleaned = cleanPath(name);
  return cleaned != "." && cleaned != ".." && cleaned.rfind("../", 0) != 0;
}

bool isRecordFileName(std::string_view relativeName) {
  const fs::path name{cleanPath(relativeName)};
  for (const fs::path& part : name) {
    const std::string text = part.string();
    if (!text.empty() && text.front() == '.') return true;
  }
  return equalFoldASCII(name.extension().string(), ".json");
}

namespace {

[[noreturn]] void refuseName(const std::string& name) {
  throw Error("不能以此名称写入工程文件夹（应用会把它当作工程数据或媒体读取）: " + name);
}

// A name of one file directly in the project's folder: a sub-folder, even one the folder holds
// already, may be a link a downloaded project brought along.
void checkFileName(const std::string& name) {
  if (!isPlainName(name)) throw Error(std::string(kPlainFileNameText) + ": " + name);
}

}  // namespace

ProjectFileService::ProjectFileService(const std::string& rootDir) {
  std::string root = rootDir.empty() ? "." : rootDir;
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  rootDir_ = ec ? fs::path(root) : abs;
}

std::unique_ptr<ProjectFileService> NewProjectFileService(const std::string& rootDir) {
  return std::make_unique<ProjectFileService>(rootDir);
}

WriteFolder ProjectFileService::projectFolder(const std::string& projectId) const {
  if (!validatePathComponent(projectId)) throw Error("invalid project ID");
  try {
    return WriteFolder(rootDir_).ownSubfolder("projects").ownSubfolder(projectId);
  } catch (const std::exception& e) {
    throw wrap("create project directory", e);
  }
}

std::string ProjectFileService::Save(const std::string& projectId, const std::string& name, std::string_view bytes) {
  checkFileName(name);
  if (isRecordFileName(name) || isMediaFileName(fs::path(name))) refuseName(name);
  const WriteFolder folder = projectFolder(projectId);
  try {
    folder.writeFile(name, bytes);
  } catch (const std::exception& e) {
    throw wrap("save project file", e);
  }
  return (folder.path() / name).string();
}

std::string ProjectFileService::Copy(const std::string& sourcePath, const std::string& projectId,
                                     const std::string& name) {
  checkFileName(name);
  if (isRecordFileName(name)) refuseName(name);
  if (trimASCIISpace(sourcePath).empty()) throw Error("source path is required");
  // A path that cannot be opened at all keeps the system's reason in its message.
  if (const int probe = ::open(sourcePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); probe < 0) {
    throw wrap("open source file", sysError("open", sourcePath, errno));
  } else {
    ::close(probe);
  }
  // A regular file of bounded size only: a device or a FIFO would copy for ever or block the call.
  return Copy(SourceFile(sourcePath, kMaxMediaSourceBytes), projectId, name);
}

std::string ProjectFileService::Copy(const SourceFile& source, const std::string& projectId, const std::string& name) {
  checkFileName(name);
  if (isRecordFileName(name)) refuseName(name);
  const WriteFolder folder = projectFolder(projectId);
  const fs::path dest = folder.path() / name;
  // A copy onto the very file it reads (the same name, or a hard link of it) would change nothing.
  struct stat inSt {
  }, outSt{};
  if (::fstat(source.fd(), &inSt) == 0 && ::fstatat(folder.fd(), name.c_str(), &outSt, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(inSt, outSt)) {
    throw wrap("copy project file", Error("source and destination are the same file: " + dest.string()));
  }
  // Beside the name and renamed over it once whole: a failed copy leaves what was there, and a
  // link there is replaced rather than followed.
  try {
    folder.copyFrom(name, source.fd(), FileMode{0666, true});
  } catch (const std::exception& e) {
    throw wrap("copy project file", e);
  }
  return dest.string();
}

}  // namespace tarvio
