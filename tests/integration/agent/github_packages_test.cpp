// Skill packages from repositories served by the GitHub stand-in: inspection through the contents
// API and through the archive, installation into the store, the package limits, crafted archives
// and redirects.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent_skill_manager.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;
using json = nlohmann::json;

namespace {

// The header says enabled: false, yet InstallsWithResourcesAndReadsThem expects an installed skill
// to be enabled, so a package's own flag does not decide that. The names passed in are often
// Chinese, which keeps them apart from the ids, and those come from the folder or the repository.
std::string skillFile(const std::string& name) {
  return "---\nname: " + name + "\ndescription: 测试技能\nenabled: false\n---\n\n按步骤做。\n";
}

// Every file under dir, relative, with forward slashes.
std::vector<std::string> filesUnder(const fs::path& dir) {
  std::vector<std::string> out;
  // A recursive iterator throws on a missing folder, so a skill that was never installed gives an
  // empty list instead.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(e.path().lexically_relative(dir).generic_string());
  // Directory order is unspecified; sorting lets the tests compare with a fixed list. Folders are
  // in it as entries of their own, so refs/style.md brings "refs" as well.
  std::sort(out.begin(), out.end());
  return out;
}

class GitHubPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture tree is laid out as owner, repository, ref: octo/tools/main is what the
    // addresses /octo/tools/tree/main and /octo/tools/blob/main name. A further ref is just
    // another folder beside main.
    repo_ = fixture_ / "octo" / "tools" / "main";
    writeFileMakingFolders(repo_ / "README.md", "# tools\n");
    writeFileMakingFolders(repo_ / "skills" / "writer" / "SKILL.md", skillFile("写作"));
    writeFileMakingFolders(repo_ / "skills" / "writer" / "refs" / "style.md", "风格说明");
    writeFileMakingFolders(repo_ / "skills" / "writer" / "nested" / "SKILL.md", skillFile("嵌套"));
    // The length is given because the text holds NUL bytes: without the 6 the string would end
    // after four bytes, and the file would lose the zeros that make it binary.
    writeFileMakingFolders(repo_ / "skills" / "writer" / "logo.png", std::string("\x89PNG\0\0", 6));
    // "skills/writerx" begins with "skills/writer", so matching a package by bare prefix, without
    // the slash, would pull this file in.
    writeFileMakingFolders(repo_ / "skills" / "writerx" / "secret.txt", "not part of the package");
    github_ = Standin::github(fixture_, dir_ / "ports.json");
    const json ports = json::parse(readFile(dir_ / "ports.json"));
    auto origin = [&](const char* role) { return "http://127.0.0.1:" + std::to_string(ports[role].get<int>()); };
    web_ = origin("web");
    // The origins go in one comma-separated text, in the order web, api, archive, raw. The manager
    // gets them at construction, so it is made last.
    origins_ = GitHubOrigins::parse(web_ + "," + origin("api") + "," + origin("archive") + "," + origin("raw"));
    store_ = dir_ / "store";
    manager_ = AgentSkillManager::NewAgentSkillManager(store_, origins_);
  }

  void knob(const json& k) { github_->controlPost("/_standin/github", k); }
  size_t requestsTo(const std::string& service) {
    size_t n = 0;
    for (const auto& r : github_->requests())
      if (r.value("service", "") == service) ++n;
    return n;
  }
  size_t requestsTo(const std::string& service, const std::string& pathPart) {
    size_t n = 0;
    for (const auto& r : github_->requests())
      if (r.value("service", "") == service && r.value("path", "").find(pathPart) != std::string::npos) ++n;
    return n;
  }
  // Nothing but finished skills in the store, and nothing written beside it.
  void expectCleanStore(const std::vector<std::string>& skills) {
    // Hidden entries are listed too, so a staging folder left behind fails the comparison. The
    // expected names must come in sorted order, and a store that was never created counts as
    // empty.
    std::vector<std::string> top;
    if (fs::exists(store_))
      for (const auto& e : fs::directory_iterator(store_)) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, skills);
    EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
    EXPECT_FALSE(fs::exists(store_ / "escape.txt"));
  }

  TempDir dir_;
  fs::path fixture_ = dir_ / "fixture";
  fs::path repo_;
  fs::path store_;
  std::string web_;
  GitHubOrigins origins_;
  std::unique_ptr<Standin> github_;
  std::shared_ptr<AgentSkillManager> manager_;
};

}  // namespace

// A rate-limited contents API gives the same answer from the archive.
TEST_F(GitHubPackages, InspectionFallsBackToTheArchive) {
  const auto viaAPI = manager_->InspectGitHubRepository(web_ + "/octo/tools", "skills/writer");
  EXPECT_EQ(viaAPI.Repository, "octo/tools");
  EXPECT_EQ(viaAPI.Type, "directory");
  // With an empty path argument, the path is taken from the blob address itself.
  const auto file = manager_->InspectGitHubRepository(web_ + "/octo/tools/blob/main/skills/writer/SKILL.md", "");
  EXPECT_EQ(file.Type, "file");
  EXPECT_EQ(file.Content, skillFile("写作"));
  // Shows that the answers so far came from the API, which makes viaAPI a real second source for
  // the comparison below.
  EXPECT_EQ(requestsTo("archive"), 0u);

  knob({{"contents_status", 403}});
  const auto viaArchive = manager_->InspectGitHubRepository(web_ + "/octo/tools", "skills/writer");
  // Stops the test on a different count, since the loop indexes both lists with the length of one.
  ASSERT_EQ(viaArchive.Entries.size(), viaAPI.Entries.size());
  for (size_t i = 0; i < viaAPI.Entries.size(); ++i) {
    EXPECT_EQ(viaArchive.Entries[i].Path, viaAPI.Entries[i].Path);
    EXPECT_EQ(viaArchive.Entries[i].Type, viaAPI.Entries[i].Type);
    if (viaAPI.Entries[i].Type == "file") {
      EXPECT_EQ(viaArchive.Entries[i].Size, viaAPI.Entries[i].Size);
    }
  }
  EXPECT_EQ(manager_->InspectGitHubRepository(web_ + "/octo/tools", "skills/writer/SKILL.md").Content,
            skillFile("写作"));
  EXPECT_EQ(errorOf([&] { manager_->InspectGitHubRepository(web_ + "/octo/tools", "nope"); }),
            "GitHub repository path \"nope\" does not exist");
  EXPECT_EQ(requestsTo("archive"), 1u);  // one download, then the cache

  knob({{"clear", true}});
  knob({{"contents_oversize", true}});
  EXPECT_EQ(manager_->InspectGitHubRepository(web_ + "/octo/tools", "README.md").Content, "# tools\n");
  for (const auto& r : github_->requests()) EXPECT_EQ(r["headers"].value("User-Agent", ""), "kestrivo-tool-agent");
}

TEST_F(GitHubPackages, InstallsWithResourcesAndReadsThem) {
  const AgentSkill first = manager_->InstallPackageFromGitHub(web_ + "/octo/tools", "skills/writer");
  // The id is the folder's name, not the name in the skill file (写作). A second install does not
  // overwrite the first: the id is taken, so it becomes writer-2.
  EXPECT_EQ(first.ID, "writer");
  EXPECT_TRUE(first.Enabled);
  EXPECT_EQ(manager_->InstallFromGitHub(web_ + "/octo/tools/tree/main/skills/writer").ID, "writer-2");
  // The nested skill file is a resource; the neighbouring folder "writerx" is not part of it.
  EXPECT_EQ(filesUnder(store_ / "writer"),
            (std::vector<std::string>{"SKILL.md", "logo.png", "nested", "nested/SKILL.md", "refs", "refs/style.md"}));
  // Of the six entries on disk three are resources: the two folders and the package's own SKILL.md
  // are left out, while the nested SKILL.md stays in.
  EXPECT_EQ(manager_->ListSkillResources("writer"),
            (std::vector<std::string>{"logo.png", "nested/SKILL.md", "refs/style.md"}));
  EXPECT_EQ(manager_->ReadSkillResource("writer", "refs\\style.md"), "风格说明");
  EXPECT_EQ(errorOf([&] { manager_->ReadSkillResource("writer", "logo.png"); }),
            "binary skill resources cannot be read as instructions");
  EXPECT_EQ(errorOf([&] { manager_->ReadSkillResource("writer", "refs/../../x"); }), "invalid skill resource path");
  // The skill file cannot be read as a resource, and a different letter case does not get round
  // that: the path is refused as invalid, not reported as missing.
  EXPECT_EQ(errorOf([&] { manager_->ReadSkillResource("writer", "skill.md"); }), "invalid skill resource path");
  EXPECT_EQ(errorOf([&] { manager_->ReadSkillResource("writer", "refs"); }),
            "skill resource must be a text file no larger than 262144 bytes");
  // A link placed in the skill folder leads nowhere.
  writeFile(dir_ / "outside.txt", "outside");
  fs::create_symlink(dir_ / "outside.txt", store_ / "writer" / "link.txt");
  EXPECT_NE(errorOf([&] { manager_->ReadSkillResource("writer", "link.txt"); }), "");
  EXPECT_EQ(manager_->ListSkillResources("writer").size(), 3u);
  manager_->SetEnabled("writer", false);
  EXPECT_EQ(errorOf([&] { manager_->ListSkillResources("writer"); }), "skill \"writer\" is disabled");
  expectCleanStore({"writer", "writer-2"});
}

TEST_F(GitHubPackages, RootSkillInstallsAlone) {
  writeFileMakingFolders(fixture_ / "octo" / "Tool-Kit" / "main" / "SKILL.md", skillFile("根"));
  writeFileMakingFolders(fixture_ / "octo" / "Tool-Kit" / "main" / "extra.md", "not a resource");
  writeFileMakingFolders(fixture_ / "octo" / "bad.name" / "main" / "SKILL.md", skillFile("坏"));
  // A skill at the root takes its id from the repository, in lower case: Tool-Kit gives tool-kit.
  // The dot in bad.name has no place in an id, so that install is refused.
  const AgentSkill root = manager_->InstallFromGitHub(web_ + "/octo/Tool-Kit");
  EXPECT_EQ(root.ID, "tool-kit");
  EXPECT_EQ(filesUnder(store_ / "tool-kit"), std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(errorOf([&] { manager_->InstallFromGitHub(web_ + "/octo/bad.name"); }),
            "invalid GitHub skill file: skill id must use lowercase letters, digits, and hyphens");
  // The first 35 characters end just after "SKILL.", so the test fixes which file was looked for
  // and leaves the cause that follows open.
  EXPECT_EQ(errorOf([&] { manager_->InstallPackageFromGitHub(web_ + "/octo/tools", "skills"); }).substr(0, 35),
            "inspect GitHub skill \"skills/SKILL.");
  expectCleanStore({"tool-kit"});
}

TEST_F(GitHubPackages, PackageLimits) {
  // The resources are one byte each, so the count is tested without touching the size limits; a
  // lastSize of 0 writes no big file.
  auto makeSkill = [&](const std::string& name, int resources, size_t lastSize) {
    const fs::path d = repo_ / "skills" / name;
    writeFileMakingFolders(d / "SKILL.md", skillFile(name));
    for (int i = 0; i < resources; ++i) writeFileMakingFolders(d / "r" / (std::to_string(i) + ".md"), "x");
    if (lastSize) writeFileMakingFolders(d / "big.md", std::string(lastSize, 'b'));
  };
  // The skill file counts towards the 250: 249 resources make exactly 250 files and fit, 250 make
  // 251 and do not. The size limit for one file is inclusive as well: 2097152 bytes pass, one more
  // fails.
  makeSkill("fits", 249, 0);
  makeSkill("toomany", 250, 0);
  makeSkill("twomib", 0, 2 * 1024 * 1024);
  makeSkill("overmib", 0, 2 * 1024 * 1024 + 1);
  makeSkill("total", 0, 0);
  // Six files of 2000000 bytes are each below the 2097152 limit, so only their sum of 12000000 can
  // be what gets this package refused.
  for (int i = 0; i < 6; ++i)
    writeFileMakingFolders(repo_ / "skills" / "total" / ("part" + std::to_string(i)), std::string(2000000, 'p'));
  EXPECT_EQ(manager_->InstallPackageFromGitHub(web_ + "/octo/tools", "skills/fits").ID, "fits");
  EXPECT_EQ(errorOf([&] { manager_->InstallPackageFromGitHub(web_ + "/octo/tools", "skills/toomany"); }),
            "skill package has more than 250 files");
  EXPECT_EQ(manager_->InstallPackageFromGitHub(web_ + "/octo/tools", "skills/twomib").ID, "twomib");
  EXPECT_EQ(errorOf([&] { manager_->InstallPackageFromGitHub(web_ + "/octo/tools", "skills/overmib"); }),
            "skill package exceeds the managed size limit");
  EXPECT_EQ(errorOf([&] { manager_->InstallPackageFromGitHub(web_ + "/octo/tools", "skills/total"); }),
            "skill package exceeds the managed size limit");
  expectCleanStore({"fits", "twomib"});
}

// Confirming several installs from one repository lists it once per commit, and what is installed is
// the commit the confirmation showed, whatever was pushed in between.
TEST_F(GitHubPackages, SkillsOfOneRepositoryAreListedOnceAndInstalledAtTheCommitShown) {
  writeFileMakingFolders(repo_ / "skills" / "cutter" / "SKILL.md", skillFile("剪辑"));
  writeFileMakingFolders(repo_ / "skills" / "cutter" / "scripts" / "run.py", "print(1)\n");
  writeFileMakingFolders(repo_ / "skills" / "cutter" / "scripts" / "sub" / "helper.sh", "echo\n");
  const std::string url = web_ + "/octo/tools";
  const auto writer = manager_->ListGitHubSkillPackage(url, "skills/writer", "");
  // The later calls pass this commit on, so the test cannot go on without a real one.
  ASSERT_TRUE(isGitHubCommitID(writer.Commit)) << writer.Commit;
  EXPECT_EQ(writer.Repository, "octo/tools");
  EXPECT_EQ(writer.SkillPath, "skills/writer/SKILL.md");
  EXPECT_EQ(writer.Files, (std::vector<std::string>{"logo.png", "nested/SKILL.md", "refs/style.md"}));
  EXPECT_TRUE(writer.Complete);
  const auto cutter = manager_->ListGitHubSkillPackage(url, "skills/cutter/SKILL.md", writer.Commit);
  EXPECT_EQ(cutter.Commit, writer.Commit);
  EXPECT_EQ(cutter.Files, (std::vector<std::string>{"scripts/run.py", "scripts/sub/helper.sh"}));
  EXPECT_EQ(manager_->ListGitHubSkillPackage(web_ + "/octo/tools/tree/main/skills/writer", "", writer.Commit).Files,
            writer.Files);

  // A push between showing and installing.
  writeFile(repo_ / "skills" / "writer" / "refs" / "style.md", "改过的风格");
  writeFile(repo_ / "skills" / "cutter" / "SKILL.md", skillFile("改过"));
  EXPECT_EQ(manager_->InstallPackageFromGitHub(url, "skills/writer", writer.Commit).ID, "writer");
  EXPECT_EQ(manager_->InstallPackageFromGitHub(url, "skills/cutter/SKILL.md", cutter.Commit).Name, "剪辑");
  EXPECT_EQ(readFile(store_ / "writer" / "refs" / "style.md"), "风格说明");
  EXPECT_EQ(readFile(store_ / "cutter" / "scripts" / "run.py"), "print(1)\n");
  // One commit resolved, one tree listed and one archive downloaded for all of it; each listing
  // reads its skill file alone.
  EXPECT_EQ(requestsTo("api", "/commits/"), 1u);
  EXPECT_EQ(requestsTo("api", "/git/trees/"), 1u);
  // Three listings were made up to here, hence three reads; the two installs add none, as their
  // files come from the one archive.
  EXPECT_EQ(requestsTo("api", "/contents"), 3u);
  EXPECT_EQ(requestsTo("archive"), 1u);

  // Asked without a commit, the listing sees the push.
  const auto pushed = manager_->ListGitHubSkillPackage(url, "skills/cutter", "");
  EXPECT_TRUE(isGitHubCommitID(pushed.Commit));
  EXPECT_NE(pushed.Commit, writer.Commit);
  EXPECT_EQ(manager_->InstallPackageFromGitHub(url, "skills/cutter", pushed.Commit).Name, "改过");
  EXPECT_EQ(requestsTo("api", "/git/trees/"), 2u);
  EXPECT_EQ(errorOf([&] { manager_->ListGitHubSkillPackage(url, "skills/gone", pushed.Commit); }),
            "GitHub repository path \"skills/gone/SKILL.md\" does not exist");
  // A branch name is refused where a commit is expected, because it could point to something else
  // by the time of the install.
  EXPECT_EQ(errorOf([&] { manager_->InstallPackageFromGitHub(url, "skills/writer", "main"); }),
            "invalid GitHub commit \"main\"");
}

// Without the API (GitHub's rate limit) the archive lists the package, at no commit; a listing
// GitHub cut short says so.
TEST_F(GitHubPackages, SkillListingWithoutTheAPIAndCutShort) {
  // Unlike contents_status, this also fails the lookup of the commit, so the listing has none to
  // give. The empty commit is still accepted by the install, which reuses the archive already
  // downloaded.
  knob({{"api_status", 403}});
  const auto listed = manager_->ListGitHubSkillPackage(web_ + "/octo/tools", "skills/writer", "");
  EXPECT_EQ(listed.Commit, "");
  EXPECT_EQ(listed.Files, (std::vector<std::string>{"logo.png", "nested/SKILL.md", "refs/style.md"}));
  EXPECT_EQ(manager_->InstallPackageFromGitHub(web_ + "/octo/tools", "skills/writer", listed.Commit).ID, "writer");
  EXPECT_EQ(requestsTo("archive"), 1u);

  knob({{"clear", true}});
  knob({{"tree_truncated", true}});
  const auto cut = manager_->ListGitHubSkillPackage(web_ + "/octo/tools", "skills/writer", "");
  EXPECT_FALSE(cut.Complete);
  EXPECT_EQ(cut.Files, listed.Files);
}

// The listing checks the skill file as the installation does, so a question never offers a skill
// the installation then refuses; without the API the archive answers the same.
TEST_F(GitHubPackages, ListingRefusesWhatTheInstallationRefuses) {
  // 241 characters, one more than the description may have.
  writeFileMakingFolders(repo_ / "skills" / "wordy" / "SKILL.md",
                         "---\nname: wordy\ndescription: " + std::string(241, 'd') + "\n---\n\n按步骤做。\n");
  writeFileMakingFolders(fixture_ / "octo" / "bad.name" / "main" / "SKILL.md", skillFile("坏"));
  struct Case {
    std::string url, path, refusal;
  } cases[] = {
      {web_ + "/octo/tools", "skills/wordy",
       "invalid GitHub skill file: skill description must be one line and at most 240 characters"},
      {web_ + "/octo/bad.name", "",
       "invalid GitHub skill file: skill id must use lowercase letters, digits, and hyphens"},
      {web_ + "/octo/tools", "skills/writer", ""},
  };
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "rate limited" : "with the API");
    knob({{"clear", true}});
    if (limited) knob({{"api_status", 403}});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url + " " + c.path);
      const auto listed = manager_->ListGitHubSkillPackage(c.url, c.path, "");
      // A refusal comes back as a value in the listing, not as an exception, and its JSON key is
      // absent when there is none.
      EXPECT_EQ(listed.Refusal, c.refusal);
      EXPECT_EQ(toJson(listed).value("refusal", ""), c.refusal);
      EXPECT_EQ(toJson(listed).contains("refusal"), !c.refusal.empty());
      // The acceptable skill is not installed, so the store must still be empty at the end.
      if (c.refusal.empty()) continue;
      EXPECT_EQ(errorOf([&] { manager_->InstallPackageFromGitHub(c.url, c.path, listed.Commit); }), c.refusal);
    }
  }
  expectCleanStore({});
}

// Archives built to break out: nothing is written outside the store, no staging folder stays, and a
// link never becomes a file of the package.
TEST_F(GitHubPackages, CraftedArchivesWriteNothingOutside) {
  // With the contents API refused, the files have to come from the archive, which is where the
  // crafted entries are.
  knob({{"contents_status", 403}});
  struct Case {
    std::string craft, error;  // empty error: installs without the crafted entry
  } cases[] = {
      {"dotdot", "invalid package resource \"../../../escape.txt\": repository path cannot contain parent traversal"},
      {"backslash",
       "invalid package resource \"..\\\\..\\\\..\\\\escape.txt\": repository path cannot contain parent traversal"},
      {"link", ""},
      {"underdeclared", "read skill resource \"huge.txt\": archive file exceeds the 2097152 byte limit"},
      {"deep", "技能包中的文件路径过深或过长（最多 32 层、1024 字节），无法安装"},
      {"long", "技能包中的文件路径过深或过长（最多 32 层、1024 字节），无法安装"},
  };
  std::vector<std::string> installed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.craft);
    // Each crafted form is a new archive: a ref of its own keeps the cache out of the way.
    fs::create_directories(fixture_ / "octo" / "tools");
    fs::copy(repo_, fixture_ / "octo" / "tools" / c.craft, fs::copy_options::recursive);
    knob({{"craft", c.craft}});
    const std::string err =
        errorOf([&] { manager_->InstallFromGitHub(web_ + "/octo/tools/tree/" + c.craft + "/skills/writer"); });
    EXPECT_EQ(err, c.error);
    if (err.empty()) {
      // Follows the store's numbering of taken ids: the first success is writer, a second would be
      // writer-2.
      installed.push_back(installed.empty() ? "writer" : "writer-" + std::to_string(installed.size() + 1));
      EXPECT_FALSE(fs::exists(store_ / installed.back() / "link.md"));
    }
    expectCleanStore(installed);
  }
}

// The archive redirect is checked before it is followed: the unlisted host never hears of it.
TEST_F(GitHubPackages, UnlistedRedirectTargetIsNeverRequested) {
  knob({{"contents_status", 403}, {"redirect", "unlisted"}});
  EXPECT_EQ(errorOf([&] { manager_->InspectGitHubRepository(web_ + "/octo/tools", ""); }),
            "download GitHub repository archive: GitHub request redirected to an unsupported host");
  EXPECT_EQ(requestsTo("unlisted"), 0u);
  // One request reached the web origin, the one answered with the redirect: the refusal is final
  // and is not tried again.
  EXPECT_EQ(requestsTo("web"), 1u);

  // A body that takes longer than the request's limit is cut off.
  knob({{"clear", true}});
  knob({{"contents_status", 403}, {"archive_slow", 30}});
  manager_->setGitHubTimeout(std::chrono::milliseconds(1500));
  // Compares the beginning alone, since the text after it is the cause of the failed request and
  // may vary.
  EXPECT_EQ(errorOf([&] {
              manager_->InspectGitHubRepository(web_ + "/octo/tools", "");
            }).rfind("download GitHub repository archive: GitHub request failed: ", 0),
            0u);
}
