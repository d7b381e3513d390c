// See scripts/bench/cloud_transfer.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "cloud/file_client.h"
#include "platform/url.h"

using namespace tarvio;
using namespace tarvio::bench;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR [MiB]\n", argv[0]);
    return 2;
  }
  const fs::path sourceDir = argv[1];
  const std::int64_t mib = argc > 2 ? std::atoll(argv[2]) : 512;
  const std::int64_t bytes = mib * 1024 * 1024;
  Standin standin = backendStandin(sourceDir, {});
  const std::string base = standin.url("/api/v1");
  const std::string token = nlohmann::json::parse(standin.post("/_standin/cloud", {{"issue", true}}))["accessToken"];
  // Declared before the client, whose log folder lies inside it, so the client is destroyed before
  // the folder is removed.
  ScratchFolder scratch;
  const fs::path source = scratch.path() / "upload.bin";
  writeNoise(source, bytes, 7);

  CloudClientOptions options;
  options.logDir = scratch.path() / "logs";
  FileClient client(base, token, backendStandinKeys(sourceDir), options);
  std::printf("cloud transfers, %lld MiB each way through the stand-in on loopback\n", static_cast<long long>(mib));
  std::printf("peak RSS at start: %.1f MiB\n", peakRSSMiB());

  section("upload");
  FileUploadResult up;
  const double upTime = seconds([&] { up = client.UploadFile(source, "input", ""); });
  // Sizes are given in MiB but speeds in MB: 512 MiB is 536.9 MB, so 2 seconds would print 268.4
  // MB/s.
  std::printf("FileClient: %.1f MB/s, peak RSS %.1f MiB\n", bytes / 1e6 / upTime, peakRSSMiB());
  const std::string curl = "curl";
  // timed returns wall time and peak memory in MiB; only the time is used. The chunked header
  // makes curl send the form without announcing its total length.
  const auto [curlUp, curlUpCpu] =
      timed({curl, "-s", "-o", "/dev/null", "-H", "Authorization: Bearer " + token, "-H", "Transfer-Encoding: chunked",
             "-F", "file=@" + source.string(), "-F", "category=input", base + "/files/upload"});
  (void)curlUpCpu;
  std::printf("curl:       %.1f MB/s (FileClient / curl time %.2f)\n", bytes / 1e6 / curlUp, upTime / curlUp);

  section("download");
  const fs::path target = scratch.path() / "download.bin";
  const double downTime = seconds([&] { client.DownloadFile(up.fileKey, target); });
  std::printf("FileClient: %.1f MB/s, peak RSS %.1f MiB\n", bytes / 1e6 / downTime, peakRSSMiB());
  // Fetches the file that FileClient uploaded and, like FileClient, writes it into the scratch
  // folder, so both times include writing the file.
  const auto [curlDown, curlDownCpu] =
      timed({curl, "-s", "-o", (scratch.path() / "curl.bin").string(), "-H", "Authorization: Bearer " + token,
             base + "/files/" + pathEscape(up.fileKey)});
  (void)curlDownCpu;
  std::printf("curl:       %.1f MB/s (FileClient / curl time %.2f)\n", bytes / 1e6 / curlDown, downTime / curlDown);
  return 0;
}
