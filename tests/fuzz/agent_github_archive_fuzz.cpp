// Repository archives as GitHub hands them: inspected for a path, and collected as a skill package
// and written into a store under the scratch folder. Every archive is refused with an error or
// read within the limits (files, bytes, and how deep and long each path is), nothing is ever
// written outside the store, and no staging folder stays.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "agent/agent_github_repository.h"
#include "agent/agent_skill_manager.h"
#include "fuzz/fuzz_support.h"
#include "platform/made_files.h"
#include "util/errors.h"

using namespace tarvio;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Where the scratch folder keeps no extended attributes, the installer's staging folders are
  // marked in a journal beside the store.
  static const bool journal = (keepMadeFilesJournalIn(fuzz::scratchDir()), true);
  (void)journal;
  fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  const std::string path(in.text());
  const std::string archive(in.rest());
  if (choice % 2 == 0) {
    try {
      const GitHubRepositoryInspection r = inspectZipArchive(archive, path);
      FUZZ_CHECK(r.Entries.size() <= kGitHubDirectoryEntries, "too many entries kept");
      FUZZ_CHECK(r.Content.size() <= kGitHubInspectFileBytes, "too large a file kept");
    } catch (const Error&) {
    }
    return 0;
  }
  const fs::path scratch = fuzz::scratchDir() / "archive";
  fs::remove_all(scratch);
  const fs::path store = scratch / "store";
  try {
    std::string skillPath = normalizeGitHubPath(path.empty() ? "skills/a/SKILL.md" : path);
    if (skillPath.find('/') == std::string::npos) skillPath = "skills/" + skillPath + "/SKILL.md";
    const auto files = collectSkillPackage(archive, skillPath, 10);
    size_t total = 0;
    for (const auto& [rel, bytes] : files) total += bytes.size();
    FUZZ_CHECK(files.size() < kSkillPackageFiles && total <= kSkillPackageBytes, "package limits exceeded");
    for (const auto& [rel, bytes] : files)
      FUZZ_CHECK(rel.size() <= kSkillPackagePathBytes &&
                     static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) < kSkillPackagePathDepth,
                 "a package path past the depth or length limit: %zu bytes", rel.size());
    AgentSkill skill;
    skill.ID = "fuzz";
    skill.Name = "n";
    skill.Description = "d";
    skill.Content = "c";
    auto m = AgentSkillManager::NewAgentSkillManager(store);
    m->installSkillPackage(skill, files);
  } catch (const Error&) {
  }
  if (!fs::exists(scratch)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(scratch)) {
    const std::string rel = e.path().lexically_relative(store).generic_string();
    FUZZ_CHECK(rel.rfind("..", 0) != 0 || e.path() == store, "written outside the store: %s", e.path().c_str());
    FUZZ_CHECK(!e.is_symlink(), "a link was written: %s", e.path().c_str());
    // A staging folder is told by the installer's own mark: a package may well hold a file or a
    // folder whose name looks like one.
    FUZZ_CHECK(e.is_symlink() || !e.is_directory() || !isMarkedWorkFolder(e.path()), "a staging folder stayed: %s",
               e.path().c_str());
  }
  return 0;
}
