// Benchmark of whole-project lip sync (run through scripts/bench/lipsync_timeline).
//
// A dubbed project of MINUTES of 1080p25 with LINES lines (fitted segment videos and dubbed voices)
// goes through RunProjectLipSync against the stand-in digital-human service, which returns the
// driver video with the voice as its result. The same work done by plain FFmpeg is the yardstick:
// one encode of all segments onto the 25 fps grid at CRF 16 (same preset and thread budget) and one
// mix of all voices. Prints wall times, FFmpeg CPU times, the ratio, peak memory and disk use.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "lipsync/project_lipsync.h"
#include "media/export_encoding.h"
#include "media/ffmpeg_wrapper.h"
#include "models/timeline_names.h"

using namespace tarvio;
using namespace tarvio::bench;

namespace {

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Works for a folder or a single file, because the plain outputs are measured file by file. The
// regular-file test has to come first: a directory iterator opened on a file throws. A path that
// does not exist also ends in an exception, not in a size of zero.
std::uintmax_t treeBytes(const fs::path& p) {
  std::uintmax_t total = 0;
  if (fs::is_regular_file(p)) return fs::file_size(p);
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [MINUTES] [LINES]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const double minutes = argc > 2 ? std::atof(argv[2]) : 10;
  const int lines = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
  const double total = minutes * 60;
  // Every line gets an equal slot. With the defaults, 10 minutes are 600 s, and 600 / 200 gives 3
  // s per line. The slot must be longer than 0.1 s, because the voices below are made that much
  // shorter than it.
  const double length = total / lines;
  const FFmpegWrapper w = NewFFmpegWrapper();
  const std::string ffmpeg = w.ffmpegPath();
  // The same two limits are passed to the plain encode further down, so the yardstick runs under
  // this budget too.
  const auto [threads, filterThreads] = exportEncodingThreadLimits();
  std::printf("ffmpeg: %s\nproject: %.1f min of 1920x1080 at 25 fps, %d lines of %.3f s; thread budget %s/%s\n",
              ffmpeg.c_str(), minutes, lines, length, threads.c_str(), filterThreads.c_str());

  // --- Material (not timed): five segment videos and five voices, used in turn ---
  std::printf("preparing material...\n");
  std::fflush(stdout);
  const fs::path folder = work / "projects" / "bench";
  const fs::path media = folder / "media";
  fs::create_directories(media);
  std::vector<std::string> segments, voices;
  for (int i = 0; i < 5; ++i) {
    const fs::path seg = media / ("seg_" + std::to_string(i) + ".mp4");
    // Each segment is 0.2 s longer than its slot (3.2 s for a 3 s slot), so the outpoint set in
    // the concat list falls inside the file. The hue turns by 60 degrees per segment, which makes
    // the five pictures differ.
    run({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=" + std::to_string(length + 0.2),
         "-vf", "hue=h=" + std::to_string(60 * i), "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt",
         "yuv420p", "-y", seg.string()});
    segments.push_back(seg.string());
    const fs::path voice = media / ("voice_" + std::to_string(i) + ".wav");
    run({ffmpeg, "-v", "error", "-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(150 + 30 * i) +
             ":sample_rate=48000:duration=" + std::to_string(length - 0.1),
         "-af", "tremolo=f=4:d=0.7", "-c:a", "pcm_s16le", "-y", voice.string()});
    voices.push_back(voice.string());
  }
  Project project;
  project.id = "bench";
  project.duration = total;
  // Nothing is written at this path here; it only fills the project's video path and the source of
  // the single clip below.
  project.videoPath = (work / "source.mp4").string();
  for (int i = 0; i < lines; ++i) {
    SubtitleItem s;
    s.id = "line" + std::to_string(i);
    s.startTime = i * length;
    // The last line ends at the total itself, so rounding in the division cannot leave a tiny gap
    // or overrun at the end of the project.
    s.endTime = i + 1 == lines ? total : (i + 1) * length;
    s.textTranslated = "line " + std::to_string(i);
    s.segAdjustVideoPath = segments[i % 5];
    s.cloneAudioAdjustPath = voices[i % 5];
    project.subtitles.push_back(s);
  }
  Track video;
  video.id = kTrackVideo;
  video.type = "video";
  Clip clip;
  clip.id = kClipVideo;
  clip.sourceId = kVideoSource;
  clip.sourceUrl = project.videoPath;
  clip.duration = total;
  video.clips.push_back(clip);
  project.tracks.push_back(video);

  // --- The stand-ins: the local AI server's key signs requests to the digital-human service ---
  const std::string python = python3();
  Standin ai({python, "tests/standins/local_ai_server.py", "--port", "0", "--dir", (work / "ai").string()});
  ::setenv("SHARED_PROFILE_PATH", (work / "ai" / ".profile").c_str(), 1);
  Standin dh({python, "tests/standins/digital_human_server.py", "--port", "0", "--profile",
              (work / "ai" / ".profile").string(), "--task-seconds", "0"});

  // --- RunProjectLipSync ---
  std::printf("whole-project lip sync...\n");
  std::fflush(stdout);
  // Both CPU counters are running totals, so a reading is taken before the run and subtracted
  // afterwards.
  double cpu = childCpuSeconds();
  const double treeCpu0 = treeCpuSeconds();
  const auto start = Clock::now();
  double prepared = 0;
  RunProjectLipSync(
      Context(), project, folder, "http://127.0.0.1:" + std::to_string(dh.port()), "",
      [&](const std::string&, double percent) {
        // Keeps the time of the first report at exactly 20 percent; repeats are ignored because
        // the value is no longer zero. If no such report comes, the printed figure stays 0.
        if (percent == 20 && prepared == 0) prepared = since(start);
      },
      [](const std::string&) {});
  const double ours = since(start);
  const double oursCpu = childCpuSeconds() - cpu;
  const double oursTreeCpu = treeCpuSeconds() - treeCpu0;
  // The outcome is read back from the project folder. Its frame count and video path also feed the
  // plain encode and the comparison, so this must come before both.
  const ProjectLipSyncState state = readProjectLipSync(folder);
  if (state.status != "ready") {
    std::fprintf(stderr, "lip sync did not finish: %s\n", state.error.c_str());
    return 1;
  }
  const std::uintmax_t oursDisk = treeBytes(fs::path(state.videoPath).parent_path());

  // --- Plain FFmpeg: one encode of the segments on the grid, one voice mix ---
  std::printf("plain FFmpeg...\n");
  std::fflush(stdout);
  const fs::path plain = work / "plain";
  fs::create_directories(plain);
  // One entry per line, cut by its outpoint to the slot's length: a 3.2 s segment contributes
  // 3.000000 s.
  std::string list = "ffconcat version 1.0\n";
  for (const auto& s : project.subtitles) {
    list += "file " + concatQuotedPath(s.segAdjustVideoPath) + "\n";
    char d[64];
    std::snprintf(d, sizeof d, "outpoint %.6f\n", s.endTime - s.startTime);
    list += d;
  }
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the list
  // before FFmpeg opens it.
  std::ofstream(plain / "list.ffconcat") << list;
  std::vector<std::string> mix = {ffmpeg, "-v", "error", "-y"};
  std::string graph, labels;
  for (int i = 0; i < lines; ++i) {
    mix.insert(mix.end(), {"-i", project.subtitles[i].cloneAudioAdjustPath});
    graph += "[" + std::to_string(i) + ":a]aresample=48000,volume=2,adelay=" +
             std::to_string(static_cast<long long>(project.subtitles[i].startTime * 1000)) + ":all=1[a" +
             std::to_string(i) + "];";
    labels += "[a" + std::to_string(i) + "]";
  }
  // Without normalize=0, amix would scale the voices down by the number of inputs. Padding and
  // trimming then bring the mix to the project's exact length: by default the last voice ends at
  // 599.9 s and 0.1 s of silence follows.
  graph += labels + "amix=inputs=" + std::to_string(lines) +
           ":normalize=0:duration=longest,apad=whole_dur=" + std::to_string(total) +
           ",atrim=end=" + std::to_string(total) + "[out]";
  // The graph grows with every line, so it goes through a file and not through the length-limited
  // argument list.
  std::ofstream(plain / "mix.filters") << graph;
  mix.insert(mix.end(), {"-filter_complex_script", (plain / "mix.filters").string(), "-map", "[out]", "-c:a",
                         "pcm_f32le", (plain / "voice.wav").string()});
  // Read again so that the children of the lip-sync run are not charged to the plain one.
  cpu = childCpuSeconds();
  const auto plainStart = Clock::now();
  // The list holds absolute paths, which the concat demuxer accepts only with -safe 0.
  run({ffmpeg, "-v", "error", "-y", "-filter_threads", filterThreads, "-f", "concat", "-safe", "0", "-i",
       (plain / "list.ffconcat").string(), "-map", "0:v:0", "-an", "-vf", "fps=25,format=yuv420p",
       // the grid's frames exactly, as many as the driver holds
       "-frames:v", std::to_string(static_cast<long long>(state.frames)), "-c:v", "libx264", "-crf", "16", "-preset",
       "fast", "-threads", threads, "-movflags", "+faststart", (plain / "video.mp4").string()});
  run(mix);
  const double base = since(plainStart);
  const double baseCpu = childCpuSeconds() - cpu;
  const std::uintmax_t baseDisk = treeBytes(plain / "video.mp4") + treeBytes(plain / "voice.wav");

  // The same picture frame for frame: packet counts and SSIM of the two videos.
  auto framesOf = [](const fs::path& f) {
    std::string out = runForOutput({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                                    "-show_entries", "stream=nb_read_packets", "-of", "default=nw=1:nk=1", f.string()});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };
  const std::string oursFrames = framesOf(state.videoPath);
  const std::string plainFrames = framesOf(plain / "video.mp4");
  // FFmpeg prints the SSIM summary at its normal log level, so this call does not lower it as the
  // others do. The last "All:" is taken and its four characters skipped; atof then stops at the
  // first character after the number. Without a match the value is 0, which is reported as not
  // equivalent.
  const std::string ssimOut =
      runForOutput({ffmpeg, "-hide_banner", "-nostats", "-i", state.videoPath, "-i", (plain / "video.mp4").string(),
                    "-filter_complex", "[0:v][1:v]ssim=shortest=1", "-f", "null", "-"});
  const auto ssimAt = ssimOut.rfind("All:");
  const double ssimAll = ssimAt == std::string::npos ? 0 : std::atof(ssimOut.c_str() + ssimAt + 4);

  // The equivalence verdict only changes the printed label; the exit code stays 0. The child
  // memory figure is the largest single child, not a sum.
  std::printf(
      "\nwhole-project lip sync (%d frames)\n"
      "  RunProjectLipSync:  %.2f s  (driver files ready after %.2f s; FFmpeg CPU %.1f s, process tree CPU %.1f s)\n"
      "  plain FFmpeg:       %.2f s  (FFmpeg CPU %.1f s)\n"
      "  ratio: %.3f (goal <= 1.3); FFmpeg CPU ratio (insensitive to other load): %.3f (goal <= 1.1)\n"
      "  frames: ours %s, plain %s; SSIM %.5f %s\n"
      "  peak memory: this process %.1f MiB, largest child %.1f MiB\n"
      "  disk: lip-sync working folder %.1f MiB (driver video, 48 kHz float voice, result); plain outputs %.1f MiB\n",
      static_cast<int>(state.frames), ours, prepared, oursCpu, oursTreeCpu, base, baseCpu, ours / base,
      oursCpu / baseCpu, oursFrames.c_str(), plainFrames.c_str(), ssimAll,
      oursFrames == plainFrames && ssimAll >= 0.99 ? "(equivalent)" : "(NOT EQUIVALENT)", peakRSSMiB(RUSAGE_SELF),
      peakRSSMiB(RUSAGE_CHILDREN), mib(oursDisk), mib(baseDisk));
  return 0;
}
