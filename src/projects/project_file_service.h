#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_writer.h"
#include "util/lexical_path.h"  // the rule of validateRelativePath is in its terms

namespace tarvio {

class SourceFile;

// Writes or copies single files into a project's internal folder (<root>/projects/<id>), also for
// projects whose record lives in an external folder, through the writer: under a plain name
// directly in that folder (isPlainName; kPlainFileNameText otherwise), made beside the name and
// renamed over it once whole. Each operation returns the written path.
// Neither writes a record name (isRecordFileName); Save writes no media name either: the
// application and the services it starts read a project's media by name ("vocal.wav",
// "segments/…"), and the bytes Save writes are the caller's, not real media the application made.
inline constexpr const char* kPlainFileNameText = "文件名只能是一个名称，不能包含文件夹或路径";

class ProjectFileStore {
 public:
  virtual ~ProjectFileStore() = default;
  // Copies the opened file `source` (the gate's, read through its descriptor only).
  virtual std::string Copy(const SourceFile& source, const std::string& projectId, const std::string& name) = 0;
  virtual std::string Save(const std::string& projectId, const std::string& name, std::string_view bytes) = 0;
};

class ProjectFileService : public ProjectFileStore {
 public:
  // An empty root means "."; the absolute form is used when it can be found.
  explicit ProjectFileService(const std::string& rootDir);
  std::string Copy(const SourceFile& source, const std::string& projectId, const std::string& name) override;
  // Opens a path the caller keeps itself (never one the page named) and copies it.
  std::string Copy(const std::string& sourcePath, const std::string& projectId, const std::string& name);
  std::string Save(const std::string& projectId, const std::string& name, std::string_view bytes) override;
  const std::filesystem::path& rootDir() const { return rootDir_; }

 private:
  WriteFolder projectFolder(const std::string& projectId) const;
  std::filesystem::path rootDir_;
};

std::unique_ptr<ProjectFileService> NewProjectFileService(const std::string& rootDir = ".");

// A name the stores read back from a project's folder: a record (".json") or a hidden name, at any
// depth. Neither Save nor Copy writes one: bytes from outside would be read as the application's
// own records (a project.json, a translation.json naming any file).
bool isRecordFileName(std::string_view relativeName);

// A project id usable as one folder name (see isSafeRecordId).
bool validatePathComponent(std::string_view projectId);
// A relative file name that stays inside its folder once "." and ".." are resolved.
bool validateRelativePath(std::string_view name);

}  // namespace tarvio
