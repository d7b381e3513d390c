// Benchmark of the HTML scene renderer (run through scripts/bench/html_render).
//
// 1. A 4-second 1080p scene through HyperFramesSceneRenderer::Render against the bare tool command
//    on the same prepared folder (node hyperframes.mjs render ... with the same arguments): wall
//    time of each, their ratio, and the peak resident memory of each whole process tree (Node.js
//    and the browser it starts), sampled every 50 ms.
// 2. validateGenerationHTML of a 2 MiB generated page: median time per check.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "generation/generation_llm.h"
#include "generation/generation_source_errors.h"
#include "generation/hyperframes_wrapper.h"
#include "platform/process.h"
#include "util/uuid.h"

namespace fs = std::filesystem;
using namespace tarvio;
using Clock = std::chrono::steady_clock;

namespace {

// Resident memory (kB) of every process whose environment holds the marker.
long treeRSS(const std::string& marker) {
  long total = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0 || pid == ::getpid()) continue;
    std::ifstream envFile(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(envFile)), std::istreambuf_iterator<char>());
    if (env.find(marker) == std::string::npos) continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
    }
  }
  ::closedir(d);
  return total;
}

// Runs f while sampling the tree's memory; returns {seconds, peak MiB}.
template <typename F>
std::pair<double, double> measured(F&& f) {
  const std::string value = newUUID();
  ::setenv("TARVIO_BENCH_TREE", value.c_str(), 1);
  const std::string marker = "TARVIO_BENCH_TREE=" + value;
  std::atomic<bool> done{false};
  long peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, treeRSS(marker));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto start = Clock::now();
  f();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  ::unsetenv("TARVIO_BENCH_TREE");
  return {secs, static_cast<double>(peak) / 1024.0};
}

std::string scene(int64_t ms) {
  GenerationProject project;
  project.Title = "基准";
  GenerationScene s;
  s.ID = "bench";
  s.RendererType = "hyperframes";
  s.VisualPrompt = "简洁的信息图动画：基准";
  s.DurationMS = ms;
  return MockGenerationLLM().GenerateSceneSource(Context(), project, s, "", false).Content;
}

void writeText(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: html_render_bench WORK_DIR\n");
    return 2;
  }
  const fs::path work = argv[1];
  const std::string tool = std::getenv("HYPERFRAMES_PATH") ? std::getenv("HYPERFRAMES_PATH") : "";
  const std::string node = std::getenv("HYPERFRAMES_NODE_PATH") ? std::getenv("HYPERFRAMES_NODE_PATH") : "";

  // 1. Render against the bare command.
  writeText(work / "scene.html", scene(4000));
  HyperFramesSceneRenderer renderer(NewHyperframesWrapper(), nullptr);
  SceneRenderRequest req;
  req.SceneID = "bench";
  req.SourcePath = (work / "scene.html").string();
  req.OutputPath = (work / "render/bench.mp4").string();
  req.DurationMS = 4000;
  auto ours = measured([&] { renderer.Render(Context(), req); });

  // The same prepared folder, handed to the tool directly.
  const fs::path bare = work / "bare";
  writeText(bare / "index.html", prepareHyperframesHTML(scene(4000), 4.0));
  HyperframesCommand cmd = HyperframesWrapper(tool).resolveCommand();
  installHyperframesSceneDependencies(cmd.executable, cmd.preceding, bare.string());
  std::vector<std::string> args = {cmd.executable};
  args.insert(args.end(), cmd.preceding.begin(), cmd.preceding.end());
  for (const char* a : {"render"}) args.push_back(a);
  args.push_back(bare.string());
  for (const std::string& a : {std::string("--output"), (work / "bare.mp4").string(), std::string("--format"),
                               std::string("mp4"), std::string("--quality"), std::string("draft"), std::string("--fps"),
                               std::string("24"), std::string("--workers"), std::string("1")}) {
    args.push_back(a);
  }
  auto plain = measured([&] {
    ProcessResult r = runProcess({.argv = args, .captureStdout = true, .captureStderr = true});
    if (!r.ok()) {
      std::fprintf(stderr, "bare render failed:\n%s\n", r.stderrText.c_str());
      std::exit(1);
    }
  });
  std::printf("HTML render of a 4 s 1080p scene (node %s)\n", node.empty() ? "(resolved)" : node.c_str());
  std::printf("  Render:       %6.2f s   peak tree RSS %7.1f MiB\n", ours.first, ours.second);
  std::printf("  bare command: %6.2f s   peak tree RSS %7.1f MiB\n", plain.first, plain.second);
  std::printf("  time ratio Render/bare: %.3f\n", ours.first / plain.first);

  // 2. Validation of a page at the 2 MiB limit of a generated page.
  std::string page = scene(4000);
  std::string filler;
  for (int i = 0;; ++i) {
    std::string cell = "<div class=\"cell\" data-i=\"" + std::to_string(i) + "\"><span>数据 " + std::to_string(i) +
                       "</span><svg viewBox=\"0 0 10 10\"><rect width=\"4\" height=\"4\"/></svg></div>\n";
    if (page.size() + filler.size() + cell.size() > 2 * 1024 * 1024) break;
    filler += cell;
  }
  page.insert(page.find("</main>"), filler);
  std::vector<double> times;
  for (int rep = 0; rep < 5; ++rep) {
    auto start = Clock::now();
    try {
      validateGenerationHTML(page);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the 2 MiB page did not validate: %s\n", e.what());
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("validateGenerationHTML of a %.2f MiB page: median %.1f ms (min %.1f, max %.1f)\n",
              static_cast<double>(page.size()) / (1024.0 * 1024.0), times[2], times.front(), times.back());
  return 0;
}
