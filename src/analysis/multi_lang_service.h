#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "models/project.h"
#include "util/log_func.h"

// Language children of an analysed main project: one project per target language, in a folder of
// its own that starts as a copy of the main project's folder (separated audio, recognised lines,
// the AI server's result files, with the paths inside them moved to the child's folder).
namespace tarvio {

class ProjectManager;

// The top-level files of a main project's folder that a child does not copy.
inline constexpr const char* kTranslationDataFile = "translation_data.json";
// The AI server's result files whose paths are moved into the child's folder, in this order.
inline constexpr const char* kTranscriptFile = "transcript.json";
inline constexpr const char* kTranslationFile = "translation.json";

// What one folder copy did.
struct FolderCopyStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Told of each file copied, with the source as it was opened (fstat), once the copy is in place.
using CopiedFileNote = std::function<void(const struct stat& source, const std::filesystem::path& copy)>;

// Whose folder a copy reads: the store's own, or one the user opened a project from.
enum class CopySource { StoreFolder, OpenedFolder };

// Copies the main project's folder into the child's: entries in name order, every regular file and
// folder except the top-level files project.json and translation_data.json. Symbolic links and
// other special files are skipped (never followed), as is the target folder itself when it lies
// inside the source. From an opened folder, a regular file with a second name (a hard link) at any
// depth stops the copy with kLinkInOpenedFolderText naming it. A copy is no more open than its
// source: its permission bits less the umask (a new folder keeps the owner's bits whole). Every
// copied file is on disk when it returns. The first error ends the copy.
FolderCopyStats copyProjectFolder(const std::filesystem::path& from, const std::filesystem::path& to,
                                  const CopiedFileNote& noteCopy = {}, CopySource source = CopySource::StoreFolder);

class MultiLangService {
 public:
  MultiLangService(ProjectManager* store, LogFunc log);

  // Makes sure a child exists for every non-blank language (trimmed; a listed child whose project
  // still reads is reused unchanged), then stores the main project with targetLangs exactly as
  // given and langChildren in the callers order, and returns langChildren. When anything fails,
  // every child made by this call is removed again (folder and record) and the main project is
  // left as it was.
  std::vector<LangChild> CreateLangSubProjects(const Project* main, const std::vector<std::string>& languages);

  // Bytes and files copied by the children made in the last call (for the benchmark).
  const FolderCopyStats& lastCopyStats() const { return copied_; }
  // Called after each new child's folder is copied, before its files are rewritten; an exception
  // fails that child. Tests use it to fail a child midway.
  std::function<void(const std::string& lang, const std::filesystem::path& childFolder)> childCopied;

 private:
  LangChild makeChild(const Project& main, const std::string& lang, std::vector<std::string>& made);
  void removeChildren(const std::vector<std::string>& ids);

  ProjectManager* store_;
  LogFunc log_;
  FolderCopyStats copied_;
};

MultiLangService NewMultiLangService(ProjectManager* store, LogFunc log);

// "<main name> (<Chinese name of the language>)", the code itself when the built-in table has no
// name for it.
std::string langChildName(const std::string& mainName, const std::string& lang);

}  // namespace tarvio
