// Bound methods of the agent skill store and of skill packages from GitHub repositories; each
// forwards to the application's one AgentSkillManager.
#include <cstdio>
#include <cstdlib>

#include "agent/agent_skill_manager.h"
#include "app/app.h"
#include "app/user_media.h"
#include "platform/bind.h"
#include "util/errors.h"
#include "util/secret_scrub.h"

namespace tarvio {

// The GitHub origins come from TARVIO_GITHUB_ORIGINS ("web,api,archive,raw") when it is set, so
// tests can point the store at a loopback stand-in; otherwise GitHub's public HTTPS hosts.
std::shared_ptr<AgentSkillManager> newAppAgentSkillManager(const std::filesystem::path& root) {
  GitHubOrigins origins;
  if (const char* v = std::getenv("TARVIO_GITHUB_ORIGINS"); v && *v) {
    try {
      origins = GitHubOrigins::parse(v);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Agent] TARVIO_GITHUB_ORIGINS ignored: %s\n", scrubSecrets(e.what()).c_str());
    }
  }
  return AgentSkillManager::NewAgentSkillManager(root, origins);
}

namespace {

AgentSkillManager& skills(App& app) {
  if (!app.agentSkillManager) throw Error("agent skills are not available");
  return *app.agentSkillManager;
}

}  // namespace

void registerAgentSkillBindings(App& app) {
  Bindings& b = app.bindings();
  bindMethod(b, "ListAgentSkills", [&app] { return skills(app).List(); });
  bindMethod(b, "ListEnabledAgentSkills", [&app] { return skills(app).ListEnabled(); });
  bindMethod(b, "ReadEnabledAgentSkill", {"id"}, [&app](const std::string& id) { return skills(app).GetEnabled(id); });
  bindMethod(b, "SaveAgentSkill", {"skill"}, [&app](const AgentSkill& skill) { return skills(app).Save(skill); });
  bindMethod(b, "ImportAgentSkill", {"path"}, [&app](const std::string& path) {
    // A skill is a text the agent follows and the page shows: only a file the user picked now is
    // read, never one a record or a folder grant names (a record's path may name a document).
    if (!app.pathGrants.openedInDialog(path)) throw Error("只能使用通过文件选择对话框选择的文件: " + path);
    return skills(app).Import(openGrantedSource(app, path, kMaxDataSourceBytes));
  });
  bindMethod(b, "SetAgentSkillEnabled", {"id", "enabled"},
             [&app](const std::string& id, bool enabled) { return skills(app).SetEnabled(id, enabled); });
  bindMethod(b, "DeleteAgentSkill", {"id"}, [&app](const std::string& id) { skills(app).Delete(id); });

  bindMethod(b, "InspectGitHubRepository", {"repositoryURL", "path"},
             [&app](const std::string& url, const std::string& path) {
               return skills(app).InspectGitHubRepository(url, path);
             });
  bindMethod(b, "ListGitHubSkillPackage", {"repositoryURL", "skillPath", "commit"},
             [&app](const std::string& url, const std::string& skillPath, const std::string& commit) {
               return skills(app).ListGitHubSkillPackage(url, skillPath, commit);
             });
  // The commit the confirmation showed; empty takes the address's ref as it is at the time.
  bindMethod(b, "InstallAgentSkillPackage", {"repositoryURL", "skillPath", "commit"},
             [&app](const std::string& url, const std::string& skillPath, const std::string& commit) {
               return skills(app).InstallPackageFromGitHub(url, skillPath, commit);
             });
  bindMethod(b, "InstallAgentSkillFromGitHub", {"repositoryURL"},
             [&app](const std::string& url) { return skills(app).InstallFromGitHub(url); });
  bindMethod(b, "ListEnabledAgentSkillResources", {"id"},
             [&app](const std::string& id) { return skills(app).ListSkillResources(id); });
  bindMethod(
      b, "ReadEnabledAgentSkillResource", {"id", "path"},
      [&app](const std::string& id, const std::string& path) { return skills(app).ReadSkillResource(id, path); });
}

}  // namespace tarvio
