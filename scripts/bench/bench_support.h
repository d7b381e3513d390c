// What the benchmark programs of scripts/bench share: clocks and medians, running the programs they
// measure against, the stand-in servers, the zero-latency AI service and project.json write
// counting. A benchmark ends with a message on stderr as soon as anything it needs fails.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai_service.h"
#include "platform/process.h"

namespace tarvio {
// Of backend/backend_encryption.h, not included here: the HTTP client names it brings clash with
// the media server's where a benchmark uses both.
struct APIEncryptionConfig;
}  // namespace tarvio

namespace tarvio::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1024 * 1024;

double since(Clock::time_point start);

template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return since(start);
}

double median(std::vector<double> v);

// The values with the given decimals, separated by spaces.
std::string list(const std::vector<double>& v, int decimals);

// User and system time of every finished child so far: FFmpeg's own work, which other load on the
// machine changes far less than wall time.
double childCpuSeconds();
// User and system time of this process and every finished child: the CPU cost of the whole process
// tree, to print beside a wall time.
double treeCpuSeconds();

// Peak resident memory of this process (RUSAGE_SELF) or of its largest finished child (RUSAGE_CHILDREN).
double peakRSSMiB(int who = RUSAGE_SELF);

// Prints "<benchmark>: <what>" and ends the program.
[[noreturn]] void fail(const std::string& what);

void section(const char* title);

// Runs a command to its end, its output into stdoutFile if given; ends the program if it fails.
void run(const std::vector<std::string>& argv, const fs::path& stdoutFile = {});
// The same, returning what the command printed (stdout, then stderr).
std::string runForOutput(const std::vector<std::string>& argv);

// Runs a program quietly (any program on PATH, without the process layer); its wall time and
// peak resident memory (MiB). Ends the program if it fails.
std::pair<double, double> timed(const std::vector<std::string>& argv, const fs::path& cwd = {});

// Bytes that neither compress to nothing nor cost much to make (the folder is made first).
void writeNoise(const fs::path& file, std::int64_t size, unsigned seed);

// The 60-second 1080p30 picture with a 220 Hz tone that the media benchmarks start from.
void makeSourceVideo(const std::string& ffmpeg, const fs::path& out);

std::string python3();

// A stand-in server of tests/standins started on a free port (it prints "LISTENING <port>");
// killed with the object.
class Standin {
 public:
  explicit Standin(std::vector<std::string> argv);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // POSTs a JSON body; the answer's body (the program ends on any status but 200).
  std::string post(const std::string& path, const nlohmann::json& body) const;

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// The backend stand-in of the source tree sourceDir, with more arguments after its port.
Standin backendStandin(const fs::path& sourceDir, std::vector<std::string> more);
// The keys its sealed replies use.
APIEncryptionConfig backendStandinKeys(const fs::path& sourceDir);

// A new folder under /tmp, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Counts project.json replacements in one folder while it lives.
class WriteCounter {
 public:
  explicit WriteCounter(const fs::path& folder);
  ~WriteCounter();
  int writes() const { return writes_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> writes_{0};
  std::thread thread_;
};

// Answers at once with results prepared in advance, as a server with no latency would.
struct InstantAI : IAIService {
  SourceSeparationResponse separation;  // SeparateAudio
  std::vector<SubtitleItem> lines;      // Transcribe
  std::vector<SubtitleItem> cloned;     // CloneAll

  SourceSeparationResponse SeparateAudio(const std::string&, const std::string&, const std::string&) override {
    return separation;
  }
  std::vector<SubtitleItem> Transcribe(const std::string&, const std::string&, const std::string&,
                                       const TranscribeOptions&) override {
    return lines;
  }
  std::vector<SubtitleItem> CloneAll(const CloneAllRequest&) override { return cloned; }
  ProgressResponse GetProgress(const std::string&) override { return {50, "processing", "working"}; }
  SubtitleItem CloneOne(const CloneOneRequest&) override { return {}; }
  AIServiceConfig GetAIServiceConfig() override { return {}; }
  std::vector<Language> GetLanguages() override { return {}; }
  std::vector<Model> GetModels(const std::string&) override { return {}; }
  std::vector<Speaker> GetSpeakers(const std::string&) override { return {}; }
  SubtitleProcessResult RecognizeSubtitles(const SubtitleProcessRequest&) override { return {}; }
  SubtitleProcessResult RemoveSubtitles(const SubtitleProcessRequest&) override { return {}; }
  void SetAIServiceConfig(const AIServiceConfig&) override {}
  std::vector<SubtitleItem> SplitAudio(const SplitAudioRequest&) override { return {}; }
  std::vector<SubtitleItem> Translate(const std::string&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::vector<TranslateOverride>&) override {
    return {};
  }
};

}  // namespace tarvio::bench
