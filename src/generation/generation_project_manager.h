#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/generation_project.h"
#include "models/record_paths.h"

// The file store of generation projects: generated_videos/<id>/generation.json beside the media
// the pipeline makes for the project. Nothing is kept in memory: every read goes to the disk and
// every change is one load-change-save under the store's single lock. A save writes
// generation.json.tmp, flushes it, keeps the previous valid record as generation.json.bak and
// renames the new one into place; a load falls back to the backup when the record is missing or
// damaged.
namespace tarvio {

class GenerationProjectManager {
 public:
  // Changes one project in place; throwing leaves the stored project untouched.
  using Mutator = std::function<void(GenerationProject&)>;
  // The record gate of every write, whoever built the record: called under the store's lock with
  // the path fields a record about to be stored names that the record it replaces did not (each new
  // or changed value once, with its kind). Throws the plain refusal; nothing is stored then.
  using PathCheck = std::function<void(const std::vector<std::pair<std::string, PathFieldKind>>& added)>;

  // root empty or blank: "generated_videos" in the working directory. The root is made absolute;
  // nothing is created on disk.
  explicit GenerationProjectManager(const std::string& root);

  const std::filesystem::path& Root() const { return root_; }
  // The folder of a valid id ("invalid generation project id", "generation project path escaped
  // root" otherwise).
  std::filesystem::path ProjectDir(const std::string& id) const;

  // Refuses a service mode other than local (before anything else), an empty title or topic
  // ("title and topic are required") and style skills that do not normalise; fills defaults.
  GenerationProject Create(const CreateGenerationProjectInput& input);
  GenerationProject Get(const std::string& id);
  // Every loadable project, newest updatedAt first; folders that are not projects are skipped.
  std::vector<GenerationProject> List();
  // The mutator runs under the store's lock: it must be short and must not call the store. The
  // stored serviceMode cannot be changed; updatedAt is restamped.
  GenerationProject Update(const std::string& id, const Mutator& mutator);
  // Removes the whole project folder ("generation project not found" without generation.json).
  void Delete(const std::string& id);
  // Installs the record gate (set once, while the application is built). Without one records are
  // written as they stand.
  void SetPathCheck(PathCheck check);

 private:
  GenerationProject loadLocked(const std::string& id);
  void saveLocked(GenerationProject& project, const GenerationProject* replaced);

  std::filesystem::path root_;
  std::mutex mu_;
  PathCheck pathCheck_;
};

std::shared_ptr<GenerationProjectManager> NewGenerationProjectManager(const std::string& root);

// Whether an id is a UUID text that is its own base name (project and scene ids).
bool generationIDValid(std::string_view id);

// Repairs applied on every load and save: service mode, renderer mode, the legacy stage "html",
// the legacy scene fields htmlStatus and htmlPath, and each scene's renderer settings.
void normalizeGenerationProject(GenerationProject& project);
// A deep copy made through the JSON form, as a stored record would read back.
GenerationProject cloneGenerationProject(const GenerationProject& project);

}  // namespace tarvio
