#pragma once
// Dubbed projects over tiny generated media for the export suites: a project store in a temporary
// folder, a colour video, dubbed lines that are 1 kHz tones, a background hum, and readers that
// check the result with FFmpeg itself (tone onsets, frame counts, burnt pixels).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dubbing/dubbing_timeline.h"
#include "export/export_pipeline.h"
#include "platform/process.h"
#include "projects/project_manager.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace tarvio::test {

// Counts the video encodes FFmpeg is started for (runs that name a video encoder).
class EncodeCounter {
 public:
  EncodeCounter() {
    setProcessStartObserver([this](const std::vector<std::string>& argv) {
      if (argv.empty() || argv[0].find("ffmpeg") == std::string::npos) return;
      for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-c:v" && argv[i + 1] != "copy") {
          std::lock_guard lock(mu_);
          encodes_.push_back(argv);
          return;
        }
      }
    });
  }
  ~EncodeCounter() { setProcessStartObserver(nullptr); }
  size_t count() const {
    std::lock_guard lock(mu_);
    return encodes_.size();
  }
  std::vector<std::vector<std::string>> encodes() const {
    std::lock_guard lock(mu_);
    return encodes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> encodes_;
};

// A project of `seconds` over a solid-colour video (no sound of its own unless withAudio), with
// spoken lines at `starts` (1 s slots) whose dubbing is a 0.5 s 1 kHz tone, a quiet 220 Hz
// background, and the timeline the dubbing pipeline builds.
inline Project makeDubbedProject(ProjectManager& store, const std::filesystem::path& mediaDir, const std::string& name,
                                 double seconds, const std::vector<double>& starts, bool withAudio = false) {
  std::filesystem::create_directories(mediaDir);
  const auto video = makeColourClip(mediaDir / (name + ".mp4"), seconds, withAudio, "320x240", "25", "0x336699");
  const auto tone = makeToneWav(mediaDir / "tone.wav", 0.5, 1000);
  const auto hum = mediaDir / "hum.wav";
  runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
           "sine=frequency=220:sample_rate=44100:duration=" + std::to_string(seconds), "-af", "volume=0.05", "-c:a",
           "pcm_s16le", "-ac", "2", "-y", hum.string()});
  Project p = store.CreateProject(name + ".mp4", video.string());
  p.duration = seconds;
  p.status = kStatusDubbed;
  p.srcLang = "zh";
  p.tgtLang = "en";
  p.bgmAudioPath = hum.string();
  int n = 0;
  for (double s : starts) {
    SubtitleItem item;
    item.id = "s" + std::to_string(++n);
    item.startTime = s;
    item.endTime = s + 1;
    item.textOriginal = "第" + std::to_string(n) + "句";
    item.textTranslated = "LINE " + std::to_string(n);
    item.speakerId = "SPEAKER_00";
    item.cloneAudioPath = tone.string();
    item.cloneAudioDuration = 0.5;
    p.subtitles.push_back(item);
  }
  p.subtitles.setPresent();
  std::vector<SubtitleItem> lines(p.subtitles.begin(), p.subtitles.end());
  for (Track& t : BuildInitialTracks(p, lines)) p.tracks.push_back(std::move(t));
  p.tracks.setPresent();
  rebuildDubbingTracks(p, nullptr);
  rebuildBGMTrack(p);
  store.UpdateProject(p);
  return store.GetProject(p.id);
}

struct ExportRig {
  TempDir tmp;
  std::filesystem::path root;
  std::unique_ptr<ProjectManager> store;
  std::mutex logMu;
  std::vector<std::string> lines;

  explicit ExportRig(const std::string& folderName = "work") : root(tmp / folderName) {
    std::filesystem::create_directories(root);
    store = NewProjectManager(nullptr, {}, root);
  }

  LogFunc logFn() {
    return [this](const std::string& m) {
      std::lock_guard lock(logMu);
      lines.push_back(m);
    };
  }
  bool logged(const std::string& part) {
    std::lock_guard lock(logMu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  ExportPipeline pipeline() { return NewExportPipeline(store.get(), logFn()); }
  std::filesystem::path media(const std::string& name) const { return root / "media" / name; }

  Project dubbedProject(const std::string& name, double seconds, const std::vector<double>& starts,
                        bool withAudio = false);

  std::filesystem::path projectFolder(const std::string& id) const { return store->EnsureProjectDirectory(id); }
};

inline Project ExportRig::dubbedProject(const std::string& name, double seconds, const std::vector<double>& starts,
                                        bool withAudio) {
  return makeDubbedProject(*store, root / "media", name, seconds, starts, withAudio);
}

// Where a 1 kHz tone starts in the file's sound: the ends of silence after a narrow band-pass that
// are followed by at least 0.2 s of sound and then silence again (silencedetect also ends the
// silence that runs into the end of the file; that is no tone).
inline std::vector<double> toneOnsets(const std::filesystem::path& file) {
  const std::string out =
      runTool({"sh", "-c",
               "ffmpeg -hide_banner -nostats -i '" + file.string() +
                   "' -vn -af bandpass=f=1000:width_type=h:w=200,silencedetect=noise=-30dB:d=0.2 -f null - 2>&1"});
  std::vector<std::pair<char, double>> marks;  // 's' silence starts, 'e' silence ends
  for (size_t at = 0; (at = out.find("silence_", at)) != std::string::npos; ++at) {
    if (out.compare(at, 15, "silence_start: ") == 0) marks.emplace_back('s', std::atof(out.c_str() + at + 15));
    if (out.compare(at, 13, "silence_end: ") == 0) marks.emplace_back('e', std::atof(out.c_str() + at + 13));
  }
  std::vector<double> onsets;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (marks[i].first != 'e') continue;
    if (i + 1 < marks.size() && marks[i + 1].first == 's' && marks[i + 1].second - marks[i].second >= 0.2) {
      onsets.push_back(marks[i].second);
    }
  }
  return onsets;
}

// Frames of the first video stream, counted by decoding.
inline long long countFrames(const std::filesystem::path& file) {
  const std::string out =
      runTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=nb_read_frames", "-of", "default=noprint_wrappers=1:nokey=1", file.string()});
  return std::atoll(out.c_str());
}

// One frame as 8-bit grey pixels (width × height bytes).
inline std::string greyFrame(const std::filesystem::path& file, double time) {
  return runTool({"ffmpeg", "-v", "error", "-ss", std::to_string(time), "-i", file.string(), "-frames:v", "1", "-f",
                  "rawvideo", "-pix_fmt", "gray", "-"});
}

// Pixels of rows [fromRow, toRow) that differ by more than 40 grey levels between two frames.
inline int changedPixels(const std::string& a, const std::string& b, int width, int fromRow, int toRow) {
  int n = 0;
  for (int y = fromRow; y < toRow; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      if (i >= a.size() || i >= b.size()) return n;
      if (std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i])) > 40) ++n;
    }
  }
  return n;
}

}  // namespace tarvio::test
