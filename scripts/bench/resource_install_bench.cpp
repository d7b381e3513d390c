// Benchmark of the package install (run through scripts/bench/resource_install).
//
// 1. A 7z model package and a TAR.GZ runtime package from the backend stand-in on loopback,
//    installed through the resource manager (catalogue, queue, resumable verified download,
//    extraction, files check and record), against `curl -o` plus `7zz x` or `bsdtar -xf` by hand
//    on the same files in the same run: wall time, the time ratio and peak resident memory (ours as
//    the growth of this process's peak, without the 7-Zip child it runs; theirs as the larger of
//    the two programs' own).
// 2. CheckLocalResources over many installed model packages (milliseconds per pass).
// The stand-in is Python: its serving speed bounds both downloads alike.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/backend_encryption.h"
#include "bench_support.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "resources/resource_manager.h"

using namespace tarvio;
using namespace tarvio::bench;
using nlohmann::json;

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: resource_install_bench <source dir> [model MiB] [runtime MiB] [status packages]");
  const fs::path source = argv[1];
  // Sizes are given in MiB and kept in bytes. A whole number of MiB always divides evenly by 4, so
  // the four files add up to the full size and the later size check can be exact.
  const std::int64_t modelSize = (argc > 2 ? std::atoll(argv[2]) : 64) * kMiB;
  const std::int64_t runtimeSize = (argc > 3 ? std::atoll(argv[3]) : 32) * kMiB;
  const int statusPackages = argc > 4 ? std::atoi(argv[4]) : 50;
  const ScratchFolder scratch;
  const fs::path dir = scratch.path();

  Standin backend = backendStandin(source, {"--record", (dir / "requests.jsonl").string()});
  std::printf("resource_install: model %lld MiB (7z), runtime %lld MiB (tar.gz), %d packages for the status check\n",
              static_cast<long long>(modelSize / kMiB), static_cast<long long>(runtimeSize / kMiB), statusPackages);

  // The packages: a 7z model of four files, a TAR.GZ runtime of four files.
  for (int i = 0; i < 4; ++i) {
    writeNoise(dir / "model-tree" / ("part" + std::to_string(i)) / "weights.bin", modelSize / 4, i + 1);
    writeNoise(dir / "runtime-tree" / "runtime" / ("lib" + std::to_string(i) + ".so"), runtimeSize / 4, i + 11);
  }
  // The two archives differ in layout. The 7z holds part0 to part3 at its top level, while the
  // TAR.GZ holds a single top folder, runtime. The paths checked after the install rely on this.
  timed({"7zz", "a", "-bd", "-mx=1", (dir / "model.7z").string(), "."}, dir / "model-tree");
  timed({"bsdtar", "-czf", (dir / "runtime.tar.gz").string(), "-C", (dir / "runtime-tree").string(), "runtime"});
  // The names registered here are the ones the catalogue's package fields refer to.
  backend.post("/_standin/package", {{"name", "model.7z"}, {"path", (dir / "model.7z").string()}});
  backend.post("/_standin/package", {{"name", "runtime.tar.gz"}, {"path", (dir / "runtime.tar.gz").string()}});
  backend.post("/_standin/resources", {{"form", "envelope"},
                                       {"items",
                                        {{{"id", "model"},
                                          {"component", "model"},
                                          {"name", "bench_models.7z"},
                                          {"fileFormat", "7z"},
                                          {"version", "1"},
                                          {"package", "model.7z"}},
                                         {{"id", "runtime"},
                                          {"component", "runtime-bench"},
                                          {"name", "runtime"},
                                          {"fileFormat", "tar.gz"},
                                          {"version", "1"},
                                          {"package", "runtime.tar.gz"}}}}});

  ResourceManagerOptions options;
  options.exeDir = dir / "app";
  options.encryption = backendStandinKeys(source);
  // The folder must exist before 7-Zip can be copied into it.
  fs::create_directories(options.exeDir);
  // 7-Zip beside the executable, as the installed 7-Zip package puts it.
  fs::copy_file(findExecutable("7zz"), options.exeDir / "7zz");

  std::mutex mu;
  std::condition_variable cv;
  // Package ID to result: an empty string means completed, otherwise it is the error text. The
  // map, the mutex and the condition variable are declared before the manager, so they outlive the
  // callback that uses them.
  std::map<std::string, std::string> finished;
  ResourceManager manager(
      backend.url("/api/v1"), nullptr,
      [&](const ResourceDownloadProgress& p) {
        // Intermediate reports are dropped; only a final state makes an entry and wakes the
        // waiting loop.
        if (p.Status != "completed" && p.Status != "failed") return;
        std::lock_guard lock(mu);
        finished[p.PackageID] = p.Status == "failed" ? p.Error : "";
        cv.notify_all();
      },
      options);
  const auto packages = manager.FetchRemoteResourceList(Context());

  section("install through the manager vs curl -o and the archive program by hand (same files, same run)");
  for (const auto& [id, tool] :
       std::vector<std::pair<std::string, std::string>>{{"model", "7zz"}, {"runtime", "bsdtar"}}) {
    // Points into the packages list, which is constant and lives until the end of main.
    const ResourcePackageInfo* p = nullptr;
    for (const auto& e : packages) {
      if (e.ID == id) p = &e;
    }
    if (!p) fail("no catalogue entry " + id);
    // The peak is a high-water mark that does not fall between packages. The second package
    // therefore shows only what it adds: if the model raised the peak to 80 MiB and the runtime
    // needs 70, its growth reads 0.
    const double rssBefore = peakRSSMiB();
    const auto start = Clock::now();
    manager.StartDownload(*p);
    {
      std::unique_lock lock(mu);
      // The predicate covers an install that finishes before the wait begins, as well as spurious
      // wakeups. The surrounding block releases the lock before the rest of the measurement.
      cv.wait(lock, [&] { return finished.contains(id); });
      if (!finished[id].empty()) fail(id + ": " + finished[id]);
    }
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    const double oursRSS = peakRSSMiB() - rssBefore;
    // The last of the four files stands as the sample. With the default sizes it must be 16 MiB
    // for the model and 8 MiB for the runtime.
    const fs::path installed = id == "model" ? options.exeDir / "encrypted_models/part3/weights.bin"
                                             : options.exeDir / "dlenv/runtime/lib3.so";
    // Existence is tested first because file_size throws on a missing file.
    if (!fs::exists(installed) ||
        static_cast<std::int64_t>(fs::file_size(installed)) != (id == "model" ? modelSize : runtimeSize) / 4) {
      fail(id + ": installed files missing or short: " + installed.string());
    }

    const fs::path file = dir / ("byhand-" + id);
    const fs::path out = dir / ("byhand-" + id + "-out");
    fs::create_directories(out);
    // Downloads from the same catalogue URL as the manager's entry. The two programs run one after
    // the other, so their times add up, while their memory is compared by the larger peak.
    auto [curlTime, curlRSS] = timed({"curl", "-sS", "-o", file.string(), p->DownloadURL});
    auto [toolTime, toolRSS] = tool == "7zz" ? timed({"7zz", "x", "-y", "-bd", "-o" + out.string(), file.string()})
                                             : timed({"bsdtar", "-xf", file.string(), "-C", out.string()});
    const double byHand = curlTime + toolTime;
    // This is the size of the archive, not of the unpacked files.
    const double mib = static_cast<double>(p->FileSize) / kMiB;
    std::printf("  %-8s %7.1f MiB  manager %6.2f s  peak RSS growth %6.1f MiB\n", id.c_str(), mib, ours, oursRSS);
    std::printf("  %-8s            curl + %-6s %6.2f s (%.2f + %.2f)  peak RSS %6.1f MiB\n", "", tool.c_str(), byHand,
                curlTime, toolTime, std::max(curlRSS, toolRSS));
    std::printf("  %-8s            ratio manager/by hand: %.2f\n", "", ours / byHand);
  }

  section("CheckLocalResources over installed packages");
  std::vector<ResourcePackageInfo> many;
  // Sets up each package without a download: a one-byte file in its own top folder, plus an
  // install record naming that folder. The record carries the same version and build number as the
  // entry that is checked later.
  for (int i = 0; i < statusPackages; ++i) {
    ResourcePackageInfo p;
    p.ID = "m" + std::to_string(i);
    p.Component = "model";
    p.Name = "model-" + std::to_string(i) + ".7z";
    p.Version = "1";
    p.BuildNumber = 1;
    const std::string top = "model-" + std::to_string(i);
    fs::create_directories(options.exeDir / "encrypted_models" / top);
    std::ofstream(options.exeDir / "encrypted_models" / top / "w.bin") << "x";
    manager.writeInstalledResource("1", 1, "", {top}, p);
    many.push_back(p);
  }
  const int passes = 20;
  std::size_t installed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < passes; ++i) {
    // Reset on every pass, so the printed count is that of the last pass: at most 50 with the
    // default, not 20 times as many.
    installed = 0;
    for (const auto& r : manager.CheckLocalResources(many)) installed += r.Installed ? 1 : 0;
  }
  // Total time divided by the 20 passes: 40 ms in all would print as 2.00 ms per check.
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / passes;
  std::printf("  %d packages (%zu installed): %.2f ms per check\n", statusPackages, installed, ms);
  return 0;
}
