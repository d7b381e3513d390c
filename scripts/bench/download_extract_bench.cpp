// Benchmark of the resumable download and the archive extraction (run through
// scripts/bench/download_extract).
//
// 1. A package of the given size (1 GiB by default) from the backend stand-in's package server on
//    loopback: resumableDownload.run (with its digest check) against `curl -o` of the same
//    address in the same run; wall time, throughput, the time ratio and the peak resident memory of
//    each (ours as the growth of this process's peak, curl's from its own usage).
// 2. The same download cancelled at half its bytes and resumed by a new run, against the
//    uninterrupted one: the cost of resuming.
// 3. Extraction of one tree packed as ZIP, TAR.GZ (bsdtar) and 7z (7zz): extractArchiveWithProgress
//    against `bsdtar -xf` and `7zz x` of the same files.
// The stand-in is Python: its own serving speed bounds both downloads alike.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "resources/archive_extract.h"
#include "resources/resumable_download.h"

using namespace tarvio;
using namespace tarvio::bench;

namespace {

void writeText(const fs::path& file, std::int64_t size) {
  std::ofstream out(file, std::ios::binary);
  std::int64_t n = 0;
  unsigned x = 1;
  while (n < size) {
    x = x * 1103515245u + 12345u;
    const std::string line = "line " + std::to_string(n) + " value " + std::to_string(x % 100000) + " lorem ipsum\n";
    out << line;
    n += static_cast<std::int64_t>(line.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: download_extract_bench <source dir> [MiB] [extract MiB]");
  const fs::path source = argv[1];
  const std::int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) * kMiB;
  const std::int64_t treeSize = (argc > 3 ? std::atoll(argv[3]) : 256) * kMiB;
  const ScratchFolder scratch;
  const fs::path dir = scratch.path();

  Standin backend = backendStandin(source, {"--record", (dir / "requests.jsonl").string()});
  std::printf("download_extract: package %lld MiB, extraction tree %lld MiB, folder %s\n",
              static_cast<long long>(size / kMiB), static_cast<long long>(treeSize / kMiB), dir.c_str());
  writeNoise(dir / "package.bin", size, 1);
  const nlohmann::json reg = nlohmann::json::parse(
      backend.post("/_standin/package", {{"name", "package.bin"}, {"path", (dir / "package.bin").string()}}));
  const std::string url = backend.url("/packages/package.bin");

  // ---- 1. run against curl ----
  section("download: resumableDownload.run vs curl -o (same address, same run)");
  auto download = [&](const fs::path& part) {
    resumableDownload d;
    d.url = url;
    d.path = part;
    d.identity = "bench:1:1";
    d.sha256 = reg["sha256"];
    d.size = reg["size"];
    return d;
  };
  const double mib = static_cast<double>(size) / kMiB;
  // CPU of the process tree: ours is this process (the stand-in is a child still running, not
  // counted), curl's is its own usage once it has ended.
  auto selfCpu = [] { return treeCpuSeconds() - childCpuSeconds(); };
  std::vector<double> ratios;
  for (int round = 1; round <= 3; ++round) {
    const double rssBefore = peakRSSMiB();
    const double cpu0 = selfCpu();
    const double ours = seconds([&] { download(dir / "ours.part").run(Context()); });
    const double oursCpu = selfCpu() - cpu0;
    const double oursRSS = peakRSSMiB() - rssBefore;
    const double curlCpu0 = childCpuSeconds();
    auto [curlTime, curlRSS] = timed({"curl", "-sS", "-o", (dir / "curl.bin").string(), url});
    const double curlCpu = childCpuSeconds() - curlCpu0;
    std::printf(
        "  run %d ours : %7.2f s  cpu %6.2f s  %7.1f MiB/s  (digest check included)  peak RSS growth %.1f MiB\n", round,
        ours, oursCpu, mib / ours, oursRSS);
    std::printf("  run %d curl : %7.2f s  cpu %6.2f s  %7.1f MiB/s  peak RSS %.1f MiB\n", round, curlTime, curlCpu,
                mib / curlTime, curlRSS);
    ratios.push_back(ours / curlTime);
    fs::remove(dir / "curl.bin");
    fs::remove(dir / "ours.part");
  }
  std::printf("  ratio ours/curl: %s  median %.2f  (goal <= 1.10)\n", list(ratios, 2).c_str(), median(ratios));

  // ---- 2. resume overhead ----
  section("resume: cancelled at 50 % and resumed by a new run, vs uninterrupted");
  const double whole = seconds([&] { download(dir / "whole.part").run(Context()); });
  fs::remove(dir / "whole.part");
  double interrupted = 0;
  {
    auto [ctx, cancel] = Context().withCancel();
    resumableDownload d = download(dir / "resumed.part");
    // Progress comes only every 500 ms: the part file's size says when half has arrived.
    std::atomic<bool> done{false};
    std::thread watcher([&, cancel = cancel] {
      while (!done && downloadFileSize(dir / "resumed.part") < size / 2)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      cancel();
    });
    interrupted += seconds([&] {
      try {
        d.run(ctx);
      } catch (const std::exception&) {
      }
    });
    done = true;
    watcher.join();
    const std::int64_t have = downloadFileSize(dir / "resumed.part");
    interrupted += seconds([&] { download(dir / "resumed.part").run(Context()); });
    std::printf("  uninterrupted: %7.2f s\n", whole);
    std::printf(
        "  cut at %lld MiB, then resumed: %7.2f s in all (overhead %+.1f %%, goal: the kept prefix hashed once)\n",
        static_cast<long long>(have / kMiB), interrupted, (interrupted / whole - 1) * 100);
  }
  fs::remove(dir / "package.bin");
  fs::remove(dir / "resumed.part");

  // ---- 3. extraction ----
  section("extraction: extractArchiveWithProgress vs bsdtar -xf / 7zz x (same files)");
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "payload" / "bin");
  fs::create_directories(tree / "payload" / "models");
  writeNoise(tree / "payload" / "models" / "weights.bin", treeSize / 2, 2);
  writeText(tree / "payload" / "bin" / "notes.txt", treeSize / 4);
  for (int i = 0; i < 200; ++i) {
    writeNoise(tree / "payload" / "bin" / ("lib" + std::to_string(i) + ".so"), treeSize / 4 / 200, 10 + i);
  }
  timed({"bsdtar", "-a", "-cf", (dir / "tree.zip").string(), "-C", tree.string(), "payload"});
  timed({"bsdtar", "-a", "-cf", (dir / "tree.tar.gz").string(), "-C", tree.string(), "payload"});
  timed({"7zz", "a", "-bd", "-mx=1", (dir / "tree.7z").string(), "payload"}, tree);
  for (const auto& [name, format] : std::vector<std::pair<std::string, std::string>>{
           {"tree.zip", "zip"}, {"tree.tar.gz", "tar.gz"}, {"tree.7z", "7z"}}) {
    const fs::path archive = dir / name;
    const fs::path oursOut = dir / ("ours-" + format);
    const fs::path refOut = dir / ("ref-" + format);
    const double rss0 = peakRSSMiB();
    std::vector<double> ratios;
    for (int round = 1; round <= 3; ++round) {
      const double rss0 = peakRSSMiB();
      const double cpu0 = treeCpuSeconds();
      const double t = seconds([&] { extractArchiveWithProgress(Context(), archive, oursOut, format, nullptr, ""); });
      const double cpu = treeCpuSeconds() - cpu0;
      const double growth = peakRSSMiB() - rss0;
      fs::create_directories(refOut);
      const double refCpu0 = childCpuSeconds();
      auto [rt, rrss] = format == "7z" ? timed({"7zz", "x", "-y", "-o" + refOut.string(), archive.string()})
                                       : timed({"bsdtar", "-xf", archive.string(), "-C", refOut.string()});
      const double refCpu = childCpuSeconds() - refCpu0;
      std::printf(
          "  %-7s %7.1f MiB archive: ours %6.2f s cpu %5.2f s (RSS growth %.1f MiB)  %s %6.2f s cpu %5.2f s (RSS %.1f "
          "MiB)  ratio %.2f\n",
          format.c_str(), static_cast<double>(fs::file_size(archive)) / kMiB, t, cpu, growth,
          format == "7z" ? "7zz x   " : "bsdtar -xf", rt, refCpu, rrss, t / rt);
      ratios.push_back(t / rt);
      fs::remove_all(oursOut);
      fs::remove_all(refOut);
    }
    std::printf("  %-7s ratios %s  median %.2f  (goal <= 1.10)\n", format.c_str(), list(ratios, 2).c_str(),
                median(ratios));
  }
  return 0;
}
