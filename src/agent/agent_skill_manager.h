#pragma once
// The store of agent skills on disk (agent_skills/<id>/SKILL.md plus resource files) and the
// installation of skill packages from public GitHub repositories into it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/agent_github_repository.h"
#include "agent/agent_skill.h"
#include "platform/path_grants.h"

namespace tarvio {

class Transport;

// Repository archives held in memory so that inspecting several paths of one repository and then
// installing from it cost one download. Bounded by total size; the least recently used go first.
class GitHubArchiveCache {
 public:
  explicit GitHubArchiveCache(size_t maxBytes = kGitHubArchiveCacheBytes) : maxBytes_(maxBytes) {}
  std::shared_ptr<const std::string> get(const std::string& key);
  void put(const std::string& key, std::shared_ptr<const std::string> data);
  size_t bytes() const { return bytes_; }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const std::string> data;
    std::list<std::string>::iterator order;
  };
  size_t maxBytes_;
  size_t bytes_ = 0;
  std::list<std::string> order_;  // most recently used first
  std::map<std::string, Entry> entries_;
};

// Repository trees by repository and commit, so that the confirmation of several installs from one
// repository lists it once. A commit's tree never changes; the cache is bounded by the bytes of
// the paths it holds, the least recently used going first.
class GitHubTreeCache {
 public:
  explicit GitHubTreeCache(size_t maxBytes = kGitHubTreeCacheBytes) : maxBytes_(maxBytes) {}
  std::shared_ptr<const GitHubTree> get(const std::string& key);
  void put(const std::string& key, std::shared_ptr<const GitHubTree> tree);
  size_t bytes() const { return bytes_; }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const GitHubTree> tree;
    size_t bytes = 0;
    std::list<std::string>::iterator order;
  };
  size_t maxBytes_;
  size_t bytes_ = 0;
  std::list<std::string> order_;  // most recently used first
  std::map<std::string, Entry> entries_;
};

// The skill an installation makes of the skill file at `skillPath` (normalised, ending in SKILL.md)
// of `source`: named after its folder when that is a valid id (else after the repository), with the
// header and instructions as the store takes them. Throws "invalid GitHub skill file: …" when the
// store would refuse it. The listing for the confirmation and the installation both decide by it.
AgentSkill skillFromGitHubFile(const GitHubRepositorySource& source, const std::string& skillPath,
                               std::string_view text);

class AgentSkillManager {
 public:
  // An empty root means "agent_skills" under the current working directory. Staging folders and
  // temporary skill files an earlier process left behind are removed here; nothing is created.
  static std::shared_ptr<AgentSkillManager> NewAgentSkillManager(const std::filesystem::path& root,
                                                                 GitHubOrigins origins = {});
  AgentSkillManager(const std::filesystem::path& root, GitHubOrigins origins);

  const std::filesystem::path& root() const { return root_; }

  // ---- the store ----
  std::vector<AgentSkill> List();
  std::vector<AgentSkill> ListEnabled();
  AgentSkill Get(const std::string& id);
  AgentSkill GetEnabled(const std::string& id);
  AgentSkill Save(AgentSkill skill);
  // A skill file the gate opened (PathGrants), read through its descriptor, never by name; the
  // folder it sits in names the new skill.
  AgentSkill Import(const SourceFile& file);
  AgentSkill SetEnabled(const std::string& id, bool enabled);
  void Delete(const std::string& id);

  // ---- repository packages and skill resources ----
  GitHubRepositoryInspection InspectGitHubRepository(const std::string& sourceURL, const std::string& path);
  // What installing the skill at skillPath would take, at `commit` when given, else at the commit
  // the address's ref resolves to now (one request; none when the address names a commit). The
  // listing comes from one tree per repository and commit, shared by every skill of it; the skill
  // file itself is read (one contents request) and checked as the installation checks it.
  GitHubSkillPackageListing ListGitHubSkillPackage(const std::string& sourceURL, const std::string& skillPath,
                                                   const std::string& commit);
  // Installs from `commit` when given (the commit a confirmation showed), else from the address's
  // ref as it is at the time.
  AgentSkill InstallPackageFromGitHub(const std::string& sourceURL, const std::string& skillPath,
                                      const std::string& commit = "");
  AgentSkill InstallFromGitHub(const std::string& sourceURL);
  std::vector<std::string> ListSkillResources(const std::string& id);
  std::string ReadSkillResource(const std::string& id, const std::string& path);

  // Every GitHub request's limit (connection, redirects and the whole body). Tests shorten it.
  void setGitHubTimeout(std::chrono::milliseconds timeout) { githubTimeout_ = timeout; }
  const GitHubOrigins& origins() const { return origins_; }

  // GET with redirects followed by hand: every address is checked against the GitHub origins
  // before it is requested. Returns at most `limit` bytes of a 200 reply; throws otherwise.
  std::string githubGET(const std::string& url, size_t limit, const std::string& accept);

  // Writes a package (package path -> bytes; "SKILL.md" is the skill file) as a new enabled skill.
  AgentSkill installSkillPackage(const AgentSkill& skill, const std::map<std::string, std::string>& files);

 private:
  // Stores the skill read from `path` under an id of its folder's name.
  AgentSkill importText(const std::filesystem::path& path, const std::string& text);
  GitHubRepositoryInspection inspectGitHubPath(const GitHubRepositorySource& source, const std::string& path);
  GitHubRepositoryInspection inspectGitHubArchive(const GitHubRepositorySource& source, const std::string& path);
  std::shared_ptr<const std::string> loadGitHubArchive(const GitHubRepositorySource& source);
  std::string resolveGitHubCommit(const GitHubRepositorySource& source);
  std::shared_ptr<const GitHubTree> loadGitHubTree(const GitHubRepositorySource& source);
  std::map<std::string, std::string> downloadGitHubSkillResources(const GitHubRepositorySource& source,
                                                                  const std::string& skillPath,
                                                                  const std::string& skillText);

  // What tells one version of a file from the next.
  struct FileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  // A skill's SKILL.md opened (not read) under the store's lock.
  struct OpenedSkillFile {
    int fd = -1;
    int64_t updatedAt = 0;
    FileIdentity identity;
    OpenedSkillFile() = default;
    OpenedSkillFile(OpenedSkillFile&& o) noexcept
        : fd(std::exchange(o.fd, -1)), updatedAt(o.updatedAt), identity(o.identity) {}
    OpenedSkillFile& operator=(OpenedSkillFile&& o) noexcept;
    ~OpenedSkillFile();
  };
  // How often SetEnabled reads again when another write came between its read and its write.
  static constexpr int kFreshReadAttempts = 16;

  OpenedSkillFile openSkillLocked(const std::string& id);
  AgentSkill readOpenedSkill(const std::string& id, const OpenedSkillFile& file) const;
  AgentSkill saveLocked(AgentSkill skill);
  void createRoot();
  void removeLeftovers();

  std::filesystem::path root_;
  GitHubOrigins origins_;
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds githubTimeout_{kGitHubRequestTimeoutMs};
  std::mutex githubArchiveMu_;
  GitHubArchiveCache githubArchiveCache_;
  std::mutex githubTreeMu_;
  GitHubTreeCache githubTreeCache_;
  std::shared_mutex mu_;
};

}  // namespace tarvio
