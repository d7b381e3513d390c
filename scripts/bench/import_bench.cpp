// Benchmark of video import and of the loopback media server (run through scripts/bench/import).
//
// 1. The media preparation of a 60-second 1080p video with sound (duration probe, proxy.mp4 and
//    original_audio.wav, with progress reports and the project store's writes) against the two
//    plain FFmpeg commands that make the same two outputs (same arguments without the progress
//    feed). Wall times, median of the repetitions, and their ratio.
// 2. A whole-file byte-range request of a 200 MB file from the media server, read over a loopback
//    socket, against reading the same file with cat into /dev/null (the file is in the page cache
//    for both). Throughput and the ratio of the times.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "media/ffmpeg_wrapper.h"
#include "media/media_preparation.h"
#include "media/media_server.h"
#include "projects/project_manager.h"

using namespace tarvio;
using namespace tarvio::bench;

namespace {

// GET with a Range header over a plain socket; returns the body bytes received (headers excluded).
uint64_t fetchRange(int port, const std::string& target, const std::string& range) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "connect failed\n");
    std::exit(1);
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nRange: " + range + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::exit(1);
  std::vector<char> buf(1 << 20);
  std::string head;
  uint64_t body = 0;
  bool inBody = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (inBody) {
      body += static_cast<uint64_t>(n);
      continue;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (head.compare(0, 12, "HTTP/1.1 206") != 0) {
        std::fprintf(stderr, "unexpected answer: %s\n", head.substr(0, head.find("\r\n")).c_str());
        std::exit(1);
      }
      inBody = true;
      body = head.size() - end - 4;
    }
  }
  ::close(fd);
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [REPETITIONS]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::create_directories(work);
  const std::string ffmpeg = NewFFmpegWrapper().ffmpegPath();
  std::printf("ffmpeg: %s; repetitions: %d\n", ffmpeg.c_str(), reps);

  // RANGE_ONLY=1 skips the import part (quick runs while tuning the server).
  const bool rangeOnly = std::getenv("RANGE_ONLY") != nullptr;
  if (!rangeOnly) {
    // --- Material (not timed) ---
    std::printf("preparing material...\n");
    std::fflush(stdout);
    const fs::path source = work / "source_1080p.mp4";
    makeSourceVideo(ffmpeg, source);

    // --- 1. Import preparation against plain FFmpeg ---
    auto store = NewProjectManager(nullptr, {}, work / "store");
    const fs::path plain = work / "plain";
    fs::create_directories(plain);
    std::vector<double> prepared, baseline, preparedCpu, baselineCpu, pairRatios;
    for (int i = 0; i < reps; ++i) {
      // Alternating order, so neither side always runs on a warmer machine.
      auto runPlain = [&] {
        const double cpu0 = childCpuSeconds();
        baseline.push_back(seconds([&] {
          run({ffmpeg,
               "-i",
               source.string(),
               "-vf",
               "scale=-2:720",
               "-c:v",
               "libx264",
               "-pix_fmt",
               "yuv420p",
               "-crf",
               "28",
               "-preset",
               "fast",
               "-c:a",
               "aac",
               "-b:a",
               "128k",
               "-y",
               "-nostats",
               "-loglevel",
               "error",
               (plain / "proxy.mp4").string()});
          run({ffmpeg, "-i", source.string(), "-vn", "-acodec", "pcm_s16le", "-ar", "44100", "-ac", "2", "-y",
               "-nostats", "-loglevel", "error", (plain / "original_audio.wav").string()});
        }));
        baselineCpu.push_back(childCpuSeconds() - cpu0);
      };
      auto runPrepared = [&] {
        Project p = store->CreateProject("source_1080p.mp4", source.string());
        MediaPreparationService service = NewMediaPreparationService(store.get(), noLog());
        int reports = 0;
        const double cpu0 = childCpuSeconds();
        prepared.push_back(seconds([&] {
          service.PrepareMediaWithProgress(p.id, source.string(), [&](const std::string&, double) { ++reports; });
        }));
        preparedCpu.push_back(childCpuSeconds() - cpu0);
        if (store->GetProject(p.id).status != kStatusMediaReady) {
          std::fprintf(stderr, "preparation did not end media_ready\n");
          return;
        }
        std::printf("  preparation %d: %.2f s, %d progress reports\n", i + 1, prepared.back(), reports);
      };
      if (i % 2 == 0) {
        runPlain();
        runPrepared();
      } else {
        runPrepared();
        runPlain();
      }
      pairRatios.push_back(prepared.back() / baseline.back());
      std::fflush(stdout);
    }
    const double prep = median(prepared), base = median(baseline);
    std::printf("import of a 60 s 1080p video (proxy.mp4 + original_audio.wav)\n");
    std::printf("  preparation:  median %.2f s  [%s]\n", prep, list(prepared, 3).c_str());
    std::printf("  plain FFmpeg: median %.2f s  [%s]\n", base, list(baseline, 3).c_str());
    std::printf("  ratio of medians: %.3f (target within 1.1)\n", prep / base);
    std::printf("  median of the ratios of adjacent runs: %.3f  [%s]\n", median(pairRatios),
                list(pairRatios, 3).c_str());
    std::printf("  FFmpeg CPU time: preparation %.2f s, plain %.2f s, ratio %.3f\n", median(preparedCpu),
                median(baselineCpu), median(preparedCpu) / median(baselineCpu));
    std::fflush(stdout);
  }

  // --- 2. Range throughput of the media server against cat ---
  const fs::path big = work / "big.mp4";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    unsigned x = 12345;
    for (char& c : block) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    for (int i = 0; i < 200; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const uint64_t size = fs::file_size(big);
  run({"cat", big.string()}, "/dev/null");  // into the page cache

  MediaServer server;
  server.Start();
  const std::string address = server.Authorize(big.string());
  const std::string target = address.substr(address.find("/media/"));
  std::vector<double> served, catted;
  for (int i = 0; i < std::max(reps, 5); ++i) {
    uint64_t got = 0;
    served.push_back(seconds([&] { got = fetchRange(server.Port(), target, "bytes=0-"); }));
    if (got != size) {
      std::fprintf(stderr, "received %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                   static_cast<unsigned long long>(size));
      return 1;
    }
    catted.push_back(seconds([&] { run({"cat", big.string()}, "/dev/null"); }));
  }
  server.Close();
  const double srv = median(served), cat = median(catted);
  const double mb = static_cast<double>(size) / (1024.0 * 1024.0);
  std::printf("range request of a %.0f MB file\n", mb);
  std::printf("  media server: median %.3f s, %.0f MB/s  [%s]\n", srv, mb / srv, list(served, 3).c_str());
  std::printf("  cat:          median %.3f s, %.0f MB/s  [%s]\n", cat, mb / cat, list(catted, 3).c_str());
  std::printf("  ratio (time): %.2f\n", srv / cat);
  std::printf("  throughput against cat: %.2f (goal at least 0.8)\n", cat / srv);
  return 0;
}
