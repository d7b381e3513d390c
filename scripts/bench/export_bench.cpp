// Benchmark of video exports (run through scripts/bench/export).
//
// A generated project of N minutes (5 by default) of 1080p25 picture with 100 dubbed lines is
// exported in four shapes: the source timeline (the picture read straight from the source), the
// adjusted timeline (100 retimed slices read through the single-pass concat list), the fallback
// (the source with the 100 slices spliced in: 201 pieces joined by one filter graph) and the
// original audio. Each export (quality 23) is set against one plain FFmpeg command run in the same
// process right after it, which makes the same output from the same final inputs (the export's
// mixed sound and ASS file, kept for the purpose) with the same encoder arguments and threads.
// A fifth shape is the default export, whose quality is planned from sample encodes of the source
// before the final encode: it also prints the planning's time and its share of the final encode.
// Printed per shape: both wall times with the CPU time of the process tree beside them and their
// ratio (goal: at most 1.1), the video encodes the
// export started, the peak bytes of its temporary files, and the equivalence checks: duration,
// frame count and SSIM of the two outputs (at least 0.99).
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dubbing/dubbing_timeline.h"
#include "export/export_pipeline.h"
#include "media/export_picture.h"
#include "platform/process.h"
#include "projects/project_manager.h"
#include "subtitles/ass_writer.h"

using namespace tarvio;
using namespace tarvio::bench;

namespace {

// Command-line pieces joined in order.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string ffprobeValue(const fs::path& file, const std::string& entries, bool count = false) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (count) argv.push_back("-count_packets");
  argv.insert(argv.end(), {"-select_streams", "v:0", "-show_entries", entries, "-of",
                           "default=noprint_wrappers=1:nokey=1", file.string()});
  std::string out = runForOutput(argv);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

double ssim(const fs::path& a, const fs::path& b) {
  const std::string out = runForOutput({"ffmpeg", "-hide_banner", "-nostats", "-i", a.string(), "-i", b.string(),
                                        "-filter_complex", "[0:v][1:v]ssim=shortest=1", "-f", "null", "-"});
  const auto at = out.rfind("All:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 4);
}

long long folderBytes(const fs::path& dir) {
  long long total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) total += static_cast<long long>(it->file_size(e2));
  }
  return total;
}

// Samples the bytes of the project's working folders while an export runs.
class TempWatcher {
 public:
  explicit TempWatcher(fs::path projectFolder) : folder_(std::move(projectFolder)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        long long bytes = folderBytes(folder_ / "temp");
        std::error_code ec;
        for (auto& e : fs::directory_iterator(folder_, ec)) {
          if (e.path().filename().string().rfind("original-export-", 0) == 0) bytes += folderBytes(e.path());
        }
        peak_ = std::max(peak_.load(), bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  long long stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  fs::path folder_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> peak_{0};
  std::thread thread_;
};

struct Shape {
  std::string name;
  double exportSeconds = 0;
  double plainSeconds = 0;
  double exportCpu = 0;  // the benchmark process and every child it waited for, during the export
  double plainCpu = 0;
  double planningSeconds = 0;  // "评估导出画质与体积" until the final encode's process starts
  double encodeSeconds = 0;    // the final encode
  size_t encodes = 0;
  long long peakTemp = 0;
  std::string exportDuration, plainDuration, exportFrames, plainFrames;
  double ssimValue = 0;
  std::vector<std::string> planLog;  // the plan's trials and choice
};

void print(const Shape& s) {
  std::printf(
      "%-18s export %7.1fs (cpu %7.1fs)  plain %7.1fs (cpu %7.1fs)  ratio %.3f (goal <= 1.10)  cpu ratio %.3f  "
      "video encodes %zu  peak temp %.1f MB\n",
      s.name.c_str(), s.exportSeconds, s.exportCpu, s.plainSeconds, s.plainCpu, s.exportSeconds / s.plainSeconds,
      s.exportCpu / s.plainCpu, s.encodes, static_cast<double>(s.peakTemp) / 1e6);
  if (s.planningSeconds > 0) {
    std::printf(
        "%-18s planning %.2fs (goal <= 5 s at 1080p), %.1f %% of the final encode's %.1fs (goal <= 10 %% from 5 min)\n",
        "", s.planningSeconds, 100 * s.planningSeconds / s.encodeSeconds, s.encodeSeconds);
    for (const std::string& line : s.planLog) std::printf("%-18s %s\n", "", line.c_str());
  }
  std::printf("%-18s duration %s / %s  frames %s / %s  SSIM %.5f %s\n", "", s.exportDuration.c_str(),
              s.plainDuration.c_str(), s.exportFrames.c_str(), s.plainFrames.c_str(), s.ssimValue,
              s.ssimValue >= 0.99 && s.exportFrames == s.plainFrames ? "(equivalent)" : "(NOT EQUIVALENT)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: export_bench <work folder> [minutes]\n");
    return 2;
  }
  const fs::path work = argv[1];
  const double minutes = argc > 2 ? std::atof(argv[2]) : 5;
  const double total = minutes * 60;
  const int lines = 100;
  const double step = total / lines;
  const fs::path media = work / "media";
  fs::create_directories(media);

  std::printf("Generating %.1f min of 1080p25 with %d dubbed lines...\n", minutes, lines);
  std::fflush(stdout);
  const fs::path source = media / "source.mp4";
  const std::string d = std::to_string(total);
  // The source and the slices share one quick encode.
  const std::vector<std::string> quickEncode = {"-c:v", "libx264", "-preset",  "ultrafast",
                                                "-crf", "23",      "-pix_fmt", "yuv420p"};
  run(joined({{"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=" + d, "-f", "lavfi", "-i",
               "sine=frequency=330:sample_rate=44100:duration=" + d},
              quickEncode,
              {"-c:a", "aac", "-y", source.string()}}));
  run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=220:sample_rate=44100:duration=" + d, "-af",
       "volume=0.1", "-c:a", "pcm_s16le", "-ac", "2", "-y", (media / "bgm.wav").string()});
  for (int k = 0; k < 10; ++k) {
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(600 + 80 * k) + ":sample_rate=44100:duration=" + std::to_string(step * 0.6),
         "-c:a", "pcm_s16le", "-ac", "2", "-y", (media / ("line" + std::to_string(k) + ".wav")).string()});
  }
  // The retimed slice of each line: the line's own range of the source, 10 % longer, as a whole file.
  for (int i = 0; i < lines; ++i) {
    run(joined({{"ffmpeg", "-v", "error", "-ss", std::to_string(i * step), "-t", std::to_string(step), "-i",
                 source.string(), "-an", "-vf", "setpts=1.1*PTS", "-r", "25"},
                quickEncode,
                {"-t", std::to_string(step * 1.1), "-y", (media / ("slice" + std::to_string(i) + ".mp4")).string()}}));
  }

  auto store = NewProjectManager(nullptr, {}, work);
  auto makeProject = [&](bool slices, bool withSlicesSpliced) {
    Project p = store->CreateProject("bench.mp4", source.string());
    p.duration = total;
    p.status = kStatusDubbed;
    p.srcLang = "zh";
    p.tgtLang = "en";
    p.bgmAudioPath = (media / "bgm.wav").string();
    double at = 0;
    for (int i = 0; i < lines; ++i) {
      SubtitleItem s;
      s.id = "s" + std::to_string(i);
      const double slot = slices && !withSlicesSpliced ? step * 1.1 : step;
      s.startTime = slices && !withSlicesSpliced ? at : i * step;
      s.endTime = s.startTime + slot;
      at += slot;
      s.textOriginal = "第" + std::to_string(i) + "句";
      s.textTranslated = "Line number " + std::to_string(i) + " of the benchmark";
      s.speakerId = "SPEAKER_00";
      s.cloneAudioPath = (media / ("line" + std::to_string(i % 10) + ".wav")).string();
      s.cloneAudioDuration = step * 0.6;
      if (slices) {
        s.segAdjustVideoPath = (media / ("slice" + std::to_string(i) + ".mp4")).string();
        s.segAdjustVideoDuration = step * 1.1;
      }
      p.subtitles.push_back(s);
    }
    if (withSlicesSpliced) {
      // A line without its slice turns the adjusted timeline off: the slices are spliced into the
      // source instead, which gives 201 pieces of one size and rate but not whole files.
      p.subtitles[lines / 2].segAdjustVideoPath.clear();
    }
    std::vector<SubtitleItem> items(p.subtitles.begin(), p.subtitles.end());
    for (Track& t : BuildInitialTracks(p, items)) p.tracks.push_back(std::move(t));
    rebuildDubbingTracks(p, nullptr);
    rebuildBGMTrack(p);
    store->UpdateProject(p);
    // The recognition's record of where each line stands in the source, as a dubbed project has it;
    // the original-audio export places its captions by these times.
    nlohmann::json segments = nlohmann::json::array();
    for (int i = 0; i < lines; ++i) {
      segments.push_back({{"id", "s" + std::to_string(i)}, {"source_start", i * step}, {"source_end", (i + 1) * step}});
    }
    std::ofstream(store->EnsureProjectDirectory(p.id) / "translation.json") << segments.dump();
    return store->GetProject(p.id);
  };

  std::mutex encodesMu;
  size_t encodes = 0;
  std::vector<std::string> lastEncode;
  Clock::time_point lastEncodeStart{};  // the final encode is the export's last
  setProcessStartObserver([&](const std::vector<std::string>& a) {
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == "-c:v" && a[i + 1] != "copy" && a[0].find("ffmpeg") != std::string::npos) {
        std::lock_guard lock(encodesMu);
        ++encodes;
        lastEncode = a;
        lastEncodeStart = Clock::now();
        return;
      }
    }
  });

  ExportOptions options;
  options.format = "mp4";
  options.burnSubtitle = true;
  options.quality = 23;
  options.subtitleStyle.fontFamily = "DejaVu Sans";
  options.subtitleStyle.fontSize = 48;
  options.subtitleStyle.color = "#FFFFFF";

  // A fourth argument keeps the shapes whose name holds it ("planned" for the planned export alone).
  const std::string only = argc > 4 ? argv[4] : "";
  auto measure = [&](const std::string& name, const Project& p, ExportOptions o) {
    if (name.find(only) == std::string::npos) return;
    Shape s;
    s.name = name;
    const fs::path folder = store->EnsureProjectDirectory(p.id);
    o.outputPath = (work / (name + "_export.mp4")).string();
    // The final inputs are kept for the plain command: the working files are copied out of the
    // export's folder as the final encode starts.
    const fs::path kept = work / (name + "_inputs");
    fs::create_directories(kept);
    {
      std::lock_guard lock(encodesMu);
      encodes = 0;
    }
    ExportPipeline pipeline = NewExportPipeline(store.get(), [&s](const std::string& line) {
      if (line.rfind("[ExportQuality] sample", 0) == 0 || line.rfind("[ExportQuality] selected", 0) == 0 ||
          line.find("无抽样结果") != std::string::npos) {
        s.planLog.push_back(line);
      }
    });
    TempWatcher watcher(folder);
    std::vector<std::string> finalArgs;
    const double cpu0 = treeCpuSeconds();
    const auto start = Clock::now();
    Clock::time_point planningFrom{}, encodeFrom{};
    pipeline.RunExport(
        p, p.id,
        [&](int pct, const std::string& message) {
          if (planningFrom == Clock::time_point{} && message.find("评估导出画质与体积") != std::string::npos) {
            planningFrom = Clock::now();
          }
          if (pct < 78 || !finalArgs.empty()) return;
          std::error_code ec;
          for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
               it.increment(ec)) {
            const auto n = it->path().filename().string();
            if (n == "mixed_audio.wav" || n == "subtitles.ass" || n == "export_input.ffconcat") {
              fs::copy_file(it->path(), kept / n, fs::copy_options::overwrite_existing);
            }
          }
          finalArgs.push_back("copied");
        },
        o);
    s.exportSeconds = since(start);
    s.exportCpu = treeCpuSeconds() - cpu0;
    {
      std::lock_guard lock(encodesMu);
      encodeFrom = lastEncodeStart;
    }
    if (o.quality <= 0 && planningFrom != Clock::time_point{} && encodeFrom > planningFrom) {
      s.planningSeconds = std::chrono::duration<double>(encodeFrom - planningFrom).count();
      s.encodeSeconds = since(encodeFrom);
    }
    s.peakTemp = watcher.stop();
    std::vector<std::string> exportArgs;
    {
      std::lock_guard lock(encodesMu);
      s.encodes = encodes;
      exportArgs = lastEncode;
    }

    // The plain command: the export's own final command line with the kept inputs.
    const std::string plainOut = (work / (name + "_plain.mp4")).string();
    std::vector<std::string> plain;
    for (size_t i = 0; i < exportArgs.size(); ++i) {
      std::string a = exportArgs[i];
      if (a == "-progress") {
        ++i;
        continue;
      }
      if (a == "-nostats") continue;
      for (const char* n : {"mixed_audio.wav", "subtitles.ass", "export_input.ffconcat"}) {
        const std::string needle = std::string("/") + n;
        const auto at = a.find(needle);
        const auto from = a.find(folder.string());
        if (at != std::string::npos && from != std::string::npos && from < at) {
          a = a.substr(0, from) + (kept / n).string() + a.substr(at + needle.size());
        }
      }
      plain.push_back(a);
    }
    plain.back() = plainOut;
    const double plainCpu0 = treeCpuSeconds();
    const auto plainStart = Clock::now();
    run(plain);
    s.plainSeconds = since(plainStart);
    s.plainCpu = treeCpuSeconds() - plainCpu0;

    s.exportDuration = ffprobeValue(o.outputPath, "format=duration");
    s.plainDuration = ffprobeValue(plainOut, "format=duration");
    s.exportFrames = ffprobeValue(o.outputPath, "stream=nb_read_packets", true);
    s.plainFrames = ffprobeValue(plainOut, "stream=nb_read_packets", true);
    s.ssimValue = ssim(o.outputPath, plainOut);
    print(s);
  };

  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  std::printf(
      "\nShape              times and ratio (export / plain), CPU of the process tree, encodes, temporary bytes\n");
  for (int round = 1; round <= rounds; ++round) {
    if (rounds > 1) std::printf("-- run %d of %d\n", round, rounds);
    measure("source timeline", makeProject(false, false), options);
    measure("adjusted timeline", makeProject(true, false), options);
    measure("fallback graph", makeProject(true, true), options);
    ExportOptions original = options;
    original.useOriginalAudio = true;
    measure("original audio", makeProject(false, false), original);
    // The default export: quality matched to the source, planned by sample encodes first.
    ExportOptions planned = options;
    planned.quality = 0;
    measure("planned quality", makeProject(false, false), planned);
  }
  setProcessStartObserver(nullptr);
  return 0;
}
