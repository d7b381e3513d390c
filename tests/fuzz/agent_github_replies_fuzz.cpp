// What GitHub and users hand the skill packages: contents API replies, repository URLs and paths,
// recursive tree replies, commit ids, and skill files as the listing and the installation read them
// (named after a repository and a skill path).
// The first byte chooses the reader. Every input is refused with an error or read within the
// limits; normalised paths never climb and stay normalised.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/agent_github_repository.h"
#include "agent/agent_skill_manager.h"
#include "fuzz/fuzz_support.h"
#include "util/errors.h"

using namespace tarvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  try {
    switch (choice % 6) {
      case 0: {
        const std::string path(in.text());
        const GitHubRepositoryInspection r = decodeGitHubContentsReply(in.rest(), path);
        FUZZ_CHECK(r.Type == "file" || r.Type == "directory", "unknown type %s", r.Type.c_str());
        FUZZ_CHECK(r.Entries.size() <= kGitHubDirectoryEntries, "too many entries kept");
        FUZZ_CHECK(r.Content.size() <= kGitHubInspectFileBytes, "too large a file kept");
        FUZZ_CHECK(r.Content.find('\0') == std::string::npos, "a binary file was kept as text");
        break;
      }
      case 1: {
        const GitHubRepositorySource s = parseGitHubRepositorySource(in.rest(), GitHubOrigins());
        FUZZ_CHECK(!s.owner.empty() && !s.repo.empty(), "a source without owner or repository");
        FUZZ_CHECK(s.ref.find('/') == std::string::npos, "a ref of several segments");
        FUZZ_CHECK(normalizeGitHubPath(s.path) == s.path, "the source path is not normalised");
        break;
      }
      case 3: {
        const std::string skillPath(in.text());
        const GitHubTree t = decodeGitHubTreeReply(in.rest());
        FUZZ_CHECK(t.Entries.size() <= kGitHubTreeEntries, "too many tree entries kept");
        for (const auto& e : t.Entries) FUZZ_CHECK(!e.Path.empty(), "a tree entry without a path");
        for (const std::string& f : skillPackageFiles(t, skillPath)) {
          FUZZ_CHECK(!f.empty(), "an empty package path listed");
          FUZZ_CHECK(skillPath.find('/') != std::string::npos, "files listed for a skill at the root");
        }
        break;
      }
      case 4: {
        const std::string id = decodeGitHubCommitReply(in.rest());
        FUZZ_CHECK(isGitHubCommitID(id), "a commit id that is none: %s", id.c_str());
        break;
      }
      case 5: {
        GitHubRepositorySource source;
        source.owner = "octo";
        source.repo = std::string(in.text());
        const std::string skillPath(in.text());
        const std::string_view file = in.rest();
        const AgentSkill skill = skillFromGitHubFile(source, skillPath, file);
        FUZZ_CHECK(isValidSkillID(skill.ID), "a skill accepted under an invalid id: %s", skill.ID.c_str());
        // What was accepted is what the store takes under that id.
        AgentSkill stored = skill;
        try {
          validateAgentSkill(stored);
        } catch (const Error& e) {
          FUZZ_CHECK(false, "the store refuses an accepted skill: %s", e.what());
        }
        FUZZ_CHECK(
            stored.Name == skill.Name && stored.Description == skill.Description && stored.Content == skill.Content,
            "the store would change an accepted skill");
        break;
      }
      default: {
        const std::string p = normalizeGitHubPath(in.rest());
        FUZZ_CHECK(normalizeGitHubPath(p) == p, "normalising twice changed %s", p.c_str());
        FUZZ_CHECK(p.empty() || (p.front() != '/' && p.back() != '/'), "slashes left at an end: %s", p.c_str());
        FUZZ_CHECK(("/" + p + "/").find("/../") == std::string::npos, "a parent segment survived: %s", p.c_str());
        break;
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
