// Benchmark of the analysis road's own cost (run through scripts/bench/analysis).
//
// For 100, 1,000 and 5,000 recognised lines: a whole analysis (separation, recognition, tracks,
// the progress monitors) against an AI service that answers at once from results prepared before
// the clock starts (a zero-latency server), then three language children made from the analysed
// project. Printed: wall time of each part, per 1,000 lines, the project.json writes and the bytes
// the client wrote meanwhile, the bytes copied per child, the folder copy alone, and child creation
// against `cp -r` of the same folder three times, measured in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/analysis_service.h"
#include "analysis/multi_lang_service.h"
#include "bench_support.h"
#include "platform/process.h"
#include "projects/project_manager.h"

using namespace tarvio;
using namespace tarvio::bench;

namespace {

// Bytes this process has written so far (all files).
long long writtenBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

void writeBytes(const fs::path& p, size_t n) {
  std::ofstream out(p, std::ios::binary);
  std::string block(n, '\x11');
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// What the server would have left in the project folder for n lines: separated tracks, one
// original-voice WAV per line and the two result files.
void prepareServerResults(const fs::path& folder, int n, InstantAI& ai) {
  writeBytes(folder / "vocal.wav", 2 << 20);
  writeBytes(folder / "bgm.wav", 2 << 20);
  ai.separation = {(folder / "vocal.wav").string(), (folder / "bgm.wav").string(), "qk-s01"};
  fs::create_directories(folder / "segments");
  nlohmann::json segments = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "seg_%05d", i);
    const fs::path ori = folder / "segments" / (std::string("ori_") + id + ".wav");
    writeBytes(ori, 16 << 10);
    SubtitleItem s;
    s.id = id;
    s.startTime = i * 2.0 + 0.05;
    s.endTime = i * 2.0 + 1.85;
    s.textOriginal = "这是第" + std::to_string(i) + "句台词，用来测量客户端的开销。";
    s.speakerId = i % 3 == 0 ? "SPEAKER_00" : "SPEAKER_01";
    s.speakerName = s.speakerId;
    s.originAudioPath = ori.string();
    s.originAudioDuration = 1.8;
    ai.lines.push_back(s);
    segments.push_back({{"id", s.id},
                        {"start", s.startTime},
                        {"end", s.endTime},
                        {"text", s.textOriginal},
                        {"speaker", s.speakerId},
                        {"ori_audio_path", s.originAudioPath},
                        {"ori_audio_duration", 1.80}});
  }
  std::ofstream(folder / "transcript.json") << nlohmann::json({{"segments", segments}}).dump(2);
  std::ofstream(folder / "translation.json") << segments.dump(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  std::printf("%7s %10s %12s %9s %10s %11s %13s %9s %10s %10s %7s\n", "lines", "analysis_s", "s_per_1000", "pj_writes",
              "client_MB", "children_s", "MB_per_child", "files/ch", "copy_x3_s", "cp_r_x3_s", "ratio");
  for (int n : {100, 1000, 5000}) {
    const fs::path root = work / ("run_" + std::to_string(n));
    fs::create_directories(root);
    std::unique_ptr<ProjectManager> store = NewProjectManager(nullptr, {}, root);
    Project p = store->CreateProject("Bench", (root / "source.mp4").string());
    p.duration = n * 2.0;
    p.status = kStatusMediaReady;
    store->UpdateProject(p);
    const fs::path folder = store->EnsureProjectDirectory(p.id);
    InstantAI ai;
    prepareServerResults(folder, n, ai);

    AnalysisService analysis = NewAnalysisService(store.get(), nullptr);
    double analysisSeconds = 0;
    int writes = 0;
    long long bytes = 0;
    {
      WriteCounter counter(folder);
      const long long before = writtenBytes();
      const auto start = Clock::now();
      analysis.RunAnalysis(p.id, "zh", "", "", ai);
      analysisSeconds = since(start);
      bytes = writtenBytes() - before;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      writes = counter.writes();
    }

    Project main = store->GetProject(p.id);
    MultiLangService children = NewMultiLangService(store.get(), nullptr);
    auto start = Clock::now();
    children.CreateLangSubProjects(&main, {"en", "ja", "fr"});
    const double childSeconds = since(start);
    const FolderCopyStats copied = children.lastCopyStats();

    // The folder copy alone (with its flush to disk), to tell copying from the rest of a child.
    start = Clock::now();
    for (int k = 0; k < 3; ++k) copyProjectFolder(folder, root / ("copy_" + std::to_string(k)));
    const double copySeconds = since(start);

    start = Clock::now();
    for (int k = 0; k < 3; ++k) {
      ProcessOptions o;
      o.argv = {"cp", "-r", folder.string(), (root / ("cp_" + std::to_string(k))).string()};
      if (!runProcess(std::move(o)).ok()) {
        std::fprintf(stderr, "cp -r failed\n");
        return 1;
      }
    }
    const double cpSeconds = since(start);

    std::printf("%7d %10.3f %12.3f %9d %10.2f %11.3f %13.2f %9llu %10.3f %10.3f %7.2f\n", n, analysisSeconds,
                analysisSeconds * 1000.0 / n, writes, bytes / 1048576.0, childSeconds, copied.bytes / 3.0 / 1048576.0,
                static_cast<unsigned long long>(copied.files / 3), copySeconds, cpSeconds, childSeconds / cpSeconds);
    std::fflush(stdout);
    store.reset();
    fs::remove_all(root);
  }
  std::printf(
      "children_s: three children (copy, flush to disk, path rewrite, record); copy_x3_s: the folder copy alone, three "
      "times; cp_r_x3_s: cp -r of the same folder three times (no flush); ratio: children_s / cp_r_x3_s\n");
  return 0;
}
