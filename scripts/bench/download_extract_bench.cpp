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
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

#include "platform/http_client.h"
#include "platform/process.h"
#include "resources/archive_extract.h"
#include "resources/resumable_download.h"

namespace fs = std::filesystem;
using namespace tarvio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

double peakRSSMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "download_extract: %s\n", what.c_str());
  std::exit(1);
}

// Runs a program and returns its wall time and peak resident memory (MiB).
std::pair<double, double> timed(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0] + " failed (status " + std::to_string(status) + ")");
  return {t, static_cast<double>(u.ru_maxrss) / 1024.0};
}

class Backend {
 public:
  explicit Backend(const fs::path& source, const fs::path& dir) {
    ProcessOptions o;
    o.argv = {fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
              (source / "tests/standins/backend_server.py").string(),
              "--port",
              "0",
              "--record",
              (dir / "requests.jsonl").string()};
    o.dieWithParent = false;
    o.onStdoutLine = [this](std::string_view line) {
      if (line.rfind("LISTENING ", 0) == 0) port_ = std::atoi(std::string(line.substr(10)).c_str());
    };
    process_ = std::make_unique<Process>(std::move(o));
    for (int i = 0; i < 400 && port_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (port_ == 0) fail("the backend stand-in did not start");
  }
  ~Backend() { process_->killGroup(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  nlohmann::json package(const std::string& name, const fs::path& file) {
    HttpTextResponse r =
        HttpClient().postJSON(url("/_standin/package"), nlohmann::json{{"name", name}, {"path", file.string()}}.dump());
    if (r.status != 200) fail("package registration: " + r.body);
    return nlohmann::json::parse(r.body);
  }

 private:
  std::unique_ptr<Process> process_;
  std::atomic<int> port_{0};
};

// Bytes that neither compress to nothing nor cost much to make.
void writeNoise(const fs::path& file, std::int64_t size, unsigned seed) {
  std::ofstream out(file, std::ios::binary);
  std::string block(kMiB, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::int64_t done = 0; done < size; done += kMiB) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&block[i], &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(kMiB, size - done)));
  }
}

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

void section(const char* title) { std::printf("\n== %s\n", title); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: download_extract_bench <source dir> [MiB] [extract MiB]");
  const fs::path source = argv[1];
  const std::int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) * kMiB;
  const std::int64_t treeSize = (argc > 3 ? std::atoll(argv[3]) : 256) * kMiB;
  char tmpl[] = "/tmp/tarvio-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) fail("mkdtemp");
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};

  Backend backend(source, dir);
  std::printf("download_extract: package %lld MiB, extraction tree %lld MiB, folder %s\n",
              static_cast<long long>(size / kMiB), static_cast<long long>(treeSize / kMiB), dir.c_str());
  writeNoise(dir / "package.bin", size, 1);
  const nlohmann::json reg = backend.package("package.bin", dir / "package.bin");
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
  const double rssBefore = peakRSSMiB();
  const double ours = seconds([&] { download(dir / "ours.part").run(Context()); });
  const double oursRSS = peakRSSMiB() - rssBefore;
  auto [curlTime, curlRSS] = timed({"curl", "-sS", "-o", (dir / "curl.bin").string(), url});
  const double mib = static_cast<double>(size) / kMiB;
  std::printf("  ours : %7.2f s  %7.1f MiB/s  (digest check included)  peak RSS growth %.1f MiB\n", ours, mib / ours,
              oursRSS);
  std::printf("  curl : %7.2f s  %7.1f MiB/s  peak RSS %.1f MiB\n", curlTime, mib / curlTime, curlRSS);
  std::printf("  ratio ours/curl: %.2f\n", ours / curlTime);
  fs::remove(dir / "curl.bin");
  fs::remove(dir / "ours.part");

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
    std::printf("  cut at %lld MiB, then resumed: %7.2f s in all (overhead %+.1f %%)\n",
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
    const double t = seconds([&] { extractArchiveWithProgress(Context(), archive, oursOut, format, nullptr, ""); });
    const double growth = peakRSSMiB() - rss0;
    fs::create_directories(refOut);
    auto [rt, rrss] = format == "7z" ? timed({"7zz", "x", "-y", "-o" + refOut.string(), archive.string()})
                                     : timed({"bsdtar", "-xf", archive.string(), "-C", refOut.string()});
    std::printf("  %-7s %7.1f MiB archive: ours %6.2f s (RSS growth %.1f MiB)  %s %6.2f s (RSS %.1f MiB)  ratio %.2f\n",
                format.c_str(), static_cast<double>(fs::file_size(archive)) / kMiB, t, growth,
                format == "7z" ? "7zz x   " : "bsdtar -xf", rt, rrss, t / rt);
    fs::remove_all(oursOut);
    fs::remove_all(refOut);
  }
  return 0;
}
