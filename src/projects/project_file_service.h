#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/lexical_path.h"  // the rule of validateRelativePath is in its terms

namespace tarvio {

// Writes or copies single files into a project's internal folder (<root>/projects/<id>), also for
// projects whose record lives in an external folder. Each operation returns the written path.
class ProjectFileStore {
 public:
  virtual ~ProjectFileStore() = default;
  virtual std::string Copy(const std::string& sourcePath, const std::string& projectId, const std::string& name) = 0;
  virtual std::string Save(const std::string& projectId, const std::string& name, std::string_view bytes) = 0;
};

class ProjectFileService : public ProjectFileStore {
 public:
  // An empty root means "."; the absolute form is used when it can be found.
  explicit ProjectFileService(const std::string& rootDir);
  std::string Copy(const std::string& sourcePath, const std::string& projectId, const std::string& name) override;
  std::string Save(const std::string& projectId, const std::string& name, std::string_view bytes) override;
  const std::filesystem::path& rootDir() const { return rootDir_; }

 private:
  std::filesystem::path destination(const std::string& projectId, const std::string& name) const;
  std::filesystem::path rootDir_;
};

std::unique_ptr<ProjectFileService> NewProjectFileService(const std::string& rootDir = ".");

// A project id usable as one folder name (see isSafeRecordId).
bool validatePathComponent(std::string_view projectId);
// A relative file name that stays inside its folder once "." and ".." are resolved.
bool validateRelativePath(std::string_view name);

}  // namespace tarvio
