// Benchmark of whole-project dubbing's own cost (run through scripts/bench/dubbing).
//
// Translated lines are dubbed against an AI service that answers at once with results
// prepared before the clock starts (a zero-latency server): the request is built and checked, the
// results are applied to the stored project, the timeline is rebuilt and the project saved.
// Printed per run: wall time, CPU time of the process tree, time per line, ffprobe runs and
// project.json writes, each run three times. In the first run (1,000 lines) the server's answer
// carries every dubbed duration, so nothing may be probed again; in the second (100 lines) it
// carries none: WAV lengths come from their headers (goal: under 1 ms a line, no FFprobe run); a
// third run of 100 AAC lines shows the FFprobe runs that remain, side by side.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analysis/dubbing_run.h"
#include "bench_support.h"
#include "dubbing/dubbing_timeline.h"
#include "projects/project_manager.h"

using namespace tarvio;
using namespace tarvio::bench;

namespace {

// A valid mono 16-bit WAV of the given length at 8 kHz (silence).
void writeWav(const fs::path& p, double seconds) {
  const uint32_t frames = static_cast<uint32_t>(seconds * 8000);
  const uint32_t data = frames * 2;
  std::ofstream out(p, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data);
  std::string zeros(data, '\0');
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// An analysed, translated project of n lines with the original-voice and dubbed WAVs the server
// would have left; the results answer with or without their durations.
std::string prepareProject(ProjectManager& store, const fs::path& root, int n, bool withDurations, bool m4a,
                           InstantAI& ai) {
  Project p = store.CreateProject("Bench", (root / "source.mp4").string());
  const fs::path folder = store.EnsureProjectDirectory(p.id);
  fs::create_directories(folder / "segments");
  fs::create_directories(folder / "clone");
  const fs::path ori = folder / "segments" / "ori.wav";
  const fs::path dub = folder / "clone" / (m4a ? "dub.m4a" : "dub.wav");
  writeWav(ori, 1.8);
  if (m4a) {
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=d=1.8", "-c:a", "aac", "-y", dub.string()});
  } else {
    writeWav(dub, 1.8);
  }
  std::vector<SubtitleItem> lines;
  for (int i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "seg_%05d", i);
    SubtitleItem s;
    s.id = id;
    s.startTime = i * 2.0 + 0.05;
    s.endTime = i * 2.0 + 1.85;
    s.speakerId = i % 3 == 0 ? "SPEAKER_00" : "SPEAKER_01";
    s.speakerName = s.speakerId;
    s.textOriginal = "这是第" + std::to_string(i) + "句台词，用来测量客户端的开销。";
    s.textTranslated = "Line " + std::to_string(i) + " measures the client's own cost.";
    // One file for every line: the probes are what is measured, not the disk.
    s.originAudioPath = ori.string();
    s.originAudioDuration = 1.8;
    lines.push_back(s);

    SubtitleItem r = s;
    r.cloneAudioPath = dub.string();
    r.cloneAudioAdjustPath = dub.string();
    if (withDurations) {
      r.cloneAudioDuration = 1.8;
      r.cloneAudioAdjustDuration = 1.8;
    }
    ai.cloned.push_back(r);
  }
  InitializeOriginalBaseline(lines);
  p.duration = n * 2.0;
  p.srcLang = "zh";
  p.tgtLang = "en";
  p.status = kStatusAnalyzed;
  p.translateStep = "completed";
  p.tracks = NullableList<Track>(BuildInitialTracks(p, lines));
  p.subtitles = NullableList<SubtitleItem>(std::move(lines));
  store.UpdateProject(p);
  return p.id;
}

// ffprobe shims first on PATH that count their runs in `counter` and run the real program.
void installProbeCounter(const fs::path& dir, const fs::path& counter) {
  fs::create_directories(dir);
  for (const char* tool : {"ffprobe", "ffmpeg"}) {
    std::string real;
    if (FILE* f = ::popen((std::string("command -v ") + tool).c_str(), "r")) {
      char buf[4096];
      if (std::fgets(buf, sizeof buf, f)) real = buf;
      ::pclose(f);
    }
    while (!real.empty() && (real.back() == '\n' || real.back() == '\r')) real.pop_back();
    if (real.empty()) real = std::string("/usr/bin/") + tool;
    const fs::path shim = dir / tool;
    std::ofstream(shim) << "#!/bin/sh\n"
                        << (std::string(tool) == "ffprobe" ? "echo x >> '" + counter.string() + "'\n" : "") << "exec '"
                        << real << "' \"$@\"\n";
    fs::permissions(shim, fs::perms(0755));
  }
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + (path ? path : "")).c_str(), 1);
}

long countLines(const fs::path& p) {
  std::ifstream in(p);
  return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const fs::path counter = work / "ffprobe_runs";
  installProbeCounter(work / "shims", counter);
  // The wrapper looks beside the executable and in the working directory first: neither holds one.
  fs::current_path(work);

  std::printf("%7s %-18s %8s %8s %12s %8s %14s %10s\n", "lines", "server_answer", "wall_s", "cpu_s", "ms_per_line",
              "goal_ms", "ffprobe_runs", "pj_writes");
  for (int round = 0; round < 9; ++round) {
    const bool withDurations = round % 3 == 0;
    const bool m4a = round % 3 == 2;
    // An AAC line costs an FFprobe start: that run is kept short.
    const int n = m4a ? 100 : 1000;
    const fs::path root = work / (withDurations ? "answered" : "unanswered");
    fs::create_directories(root);
    std::unique_ptr<ProjectManager> store = NewProjectManager(nullptr, {}, root);
    auto ai = std::make_shared<InstantAI>();
    const std::string id = prepareProject(*store, root, n, withDurations, m4a, *ai);

    PipelineHost host;
    host.store = store.get();
    host.serviceForMode = [ai](const std::string&) -> std::shared_ptr<IAIService> { return ai; };
    DubbingPipeline pipeline(host);

    std::ofstream(counter, std::ios::trunc).close();
    double seconds = 0, cpu = 0;
    int writes = 0;
    {
      WriteCounter watch(store->EnsureProjectDirectory(id));
      const double cpu0 = treeCpuSeconds();
      const auto start = Clock::now();
      pipeline.GenerateDubbing({id, "indextts", {}, false, false});
      seconds = since(start);
      cpu = treeCpuSeconds() - cpu0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      writes = watch.writes();
    }
    const Project done = store->GetProject(id);
    if (done.status != kStatusDubbed) {
      std::fprintf(stderr, "dubbing did not finish: %s\n", done.status.c_str());
      return 1;
    }
    std::printf("%7d %-18s %8.3f %8.3f %12.3f %8s %14ld %10d\n", n,
                withDurations ? "durations given"
                : m4a         ? "none, AAC lines"
                              : "none, WAV lines",
                seconds, cpu, seconds * 1000.0 / n,
                withDurations ? "-"
                : m4a         ? "parallel"
                              : "< 1",
                countLines(counter), writes);
    std::fflush(stdout);
    store.reset();
    fs::remove_all(root);
  }
  std::printf(
      "wall_s: GenerateDubbing from request to stored result (check, settings save, status, apply, timeline "
      "rebuild, save); cpu_s: user+system time of the benchmark and its children over that span; goal_ms: "
      "per line when the answer has no durations (WAV read in-process); ffprobe_runs: probes of dubbed audio "
      "(goal 0 for WAV lines)\n");
  return 0;
}
