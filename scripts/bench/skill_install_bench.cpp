// Skill package install benchmark: a 250-file, about 10 MiB package from the GitHub stand-in,
// installed cold (contents API, archive download, install) and again from the archive cache. Prints
// wall times and peak resident memory. First, packages whose archive holds one file nested
// thousands of folders deep: the peak memory of each install stays where it was before it (such a
// package is refused before anything is written).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_skill_manager.h"
#include "bench_support.h"

using namespace tarvio;
using namespace tarvio::bench;

namespace {

// The process's peak resident memory since the last reset (VmHWM), in MiB.
double peakSinceResetMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  fail("no VmHWM in /proc/self/status");
  return 0;
}

// Makes the peak equal the memory in use now, so the next reading covers only what follows.
void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  if (!clear.flush()) fail("cannot reset the peak memory through /proc/self/clear_refs");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: skill_install_bench <source dir> [resources] [resource bytes] [deep depths]");
  const fs::path source = argv[1];
  const int resources = argc > 2 ? std::atoi(argv[2]) : 249;
  const int bytes = argc > 3 ? std::atoi(argv[3]) : 42000;
  std::vector<int> depths;
  {
    std::stringstream list(argc > 4 ? argv[4] : "6000,20000");
    for (std::string d; std::getline(list, d, ',');)
      if (!d.empty()) depths.push_back(std::stoi(d));
  }
  ScratchFolder scratch;
  // A small skill per depth, each its own repository so that no archive comes from the cache.
  for (int depth : depths) {
    const fs::path small =
        scratch.path() / "fixture" / "octo" / ("deep" + std::to_string(depth)) / "main" / "skills" / "deep";
    fs::create_directories(small);
    std::ofstream(small / "SKILL.md") << "---\nname: 深\ndescription: 基准\nenabled: true\n---\n\n步骤。\n";
  }
  const fs::path skill = scratch.path() / "fixture" / "octo" / "big" / "main" / "skills" / "big";
  fs::create_directories(skill / "refs");
  std::ofstream(skill / "SKILL.md") << "---\nname: 大技能\ndescription: 基准\nenabled: true\n---\n\n步骤。\n";
  for (int i = 0; i < resources; ++i) {
    std::string text;
    for (int k = 0; static_cast<int>(text.size()) < bytes; ++k)
      text += "line " + std::to_string(i * 100000 + k) + " 文本\n";
    std::ofstream(skill / "refs" / ("r" + std::to_string(i) + ".md")) << text.substr(0, bytes);
  }
  const fs::path ports = scratch.path() / "ports.json";
  Standin github({python3(), (source / "tests/standins/github_server.py").string(), "--port", "0", "--fixture",
                  (scratch.path() / "fixture").string(), "--ports-file", ports.string()});
  const nlohmann::json p = nlohmann::json::parse(std::ifstream(ports));
  auto origin = [&](const char* role) { return "http://127.0.0.1:" + std::to_string(p[role].get<int>()); };
  const GitHubOrigins origins =
      GitHubOrigins::parse(origin("web") + "," + origin("api") + "," + origin("archive") + "," + origin("raw"));
  auto manager = AgentSkillManager::NewAgentSkillManager(scratch.path() / "store", origins);
  const std::string url = origin("web") + "/octo/big/tree/main/skills/big";

  section("deep entries");
  github.post("/_standin/github", {{"craft", "deep"}, {"craft_under", "skills/deep"}});
  for (int depth : depths) {
    github.post("/_standin/github", {{"craft_depth", depth}});
    std::string outcome;
    resetPeak();
    const double before = peakSinceResetMiB();
    const double took = seconds([&] {
      try {
        outcome =
            "installed as " +
            manager->InstallFromGitHub(origin("web") + "/octo/deep" + std::to_string(depth) + "/tree/main/skills/deep")
                .ID;
      } catch (const std::exception& e) {
        outcome = std::string("refused (") + e.what() + ")";
      }
    });
    std::printf("one file %d folders deep: %.3f s, peak RSS %.1f MiB (%.1f MiB before it), %s\n", depth, took,
                peakSinceResetMiB(), before, outcome.c_str());
  }
  github.post("/_standin/github", {{"clear", true}});

  section("install");
  std::string firstID, secondID;
  const double cold = seconds([&] { firstID = manager->InstallFromGitHub(url).ID; });
  const double rssCold = peakRSSMiB();
  const double cached = seconds([&] { secondID = manager->InstallFromGitHub(url).ID; });
  uint64_t installed = 0;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(scratch.path() / "store" / firstID))
    if (e.is_regular_file()) {
      installed += e.file_size();
      ++files;
    }
  std::printf("package: %zu files, %.2f MiB (%s, %s)\n", files, installed / double(kMiB), firstID.c_str(),
              secondID.c_str());
  std::printf("cold install: %.3f s, peak RSS %.1f MiB\n", cold, rssCold);
  std::printf("from the archive cache: %.3f s, peak RSS %.1f MiB\n", cached, peakRSSMiB());
  return 0;
}
