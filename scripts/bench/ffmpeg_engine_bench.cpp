// Benchmark of the media engine against plain FFmpeg (run through scripts/bench/ffmpeg_engine).
//
// 1. The timed mix of 100 voice clips (batches of 40 and a merge) against one hand-written amix
//    graph that mixes the same clips with the same filters in a single FFmpeg run.
// 2. The final export encode of a 60-second 1080p clip with a dubbed-style sound track and burnt
//    subtitles against one plain FFmpeg encode with the same settings (same arguments without the
//    progress feed).
// Prints wall times (median of the repetitions) and the ratios.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "media/ffmpeg_wrapper.h"

using namespace tarvio;
using namespace tarvio::bench;

namespace {

// Formats seconds as the H:MM:SS.cc time of an ASS event. The time is first rounded to whole
// centiseconds, because a product such as 3.8 * 100 may land just below 380 and plain truncation
// would then lose one. 61.8 gives 6180, which prints as 0:01:01.80. Expects a time that is not
// negative.
std::string assTime(double t) {
  char buf[32];
  int cs = static_cast<int>(t * 100 + 0.5);
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d.%02d", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [REPETITIONS]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  // atoi gives 0 for text that is not a number, so the max turns that, zero and negatives into one
  // repetition. This keeps the later division by reps valid.
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::create_directories(work);
  FFmpegWrapper w = NewFFmpegWrapper();
  const std::string ffmpeg = w.ffmpegPath();
  auto [threads, filterThreads] = exportEncodingThreadLimits();
  std::printf("ffmpeg: %s\nthread budget: encoder %s, filter %s; repetitions: %d\n", ffmpeg.c_str(), threads.c_str(),
              filterThreads.c_str(), reps);

  // --- Material (not timed) ---
  std::printf("preparing material...\n");
  std::fflush(stdout);
  const fs::path source = work / "source_1080p.mp4";
  makeSourceVideo(ffmpeg, source);
  // Ten voice-like lines: a vibrato tone with a syllable-rate tremolo, 0.8 to 1.7 seconds long.
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) {
    fs::path line = work / ("line_" + std::to_string(i) + ".wav");
    double len = 0.8 + 0.1 * i;
    run({ffmpeg, "-v", "error", "-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(140 + 25 * i) + ":sample_rate=44100:duration=" + std::to_string(len), "-af",
         "vibrato=f=5:d=0.4,tremolo=f=4:d=0.7,volume=2", "-c:a", "pcm_s16le", "-ar", "44100", "-ac", "2", "-y",
         line.string()});
    lines.push_back(line.string());
  }
  std::vector<AudioClipInfo> clips;
  for (int i = 0; i < 100; ++i) {
    double speed = (i % 4 == 1) ? 1.15 : (i % 4 == 3 ? 0.9 : 1.0);
    // Must stay the same formula as the length used when line i % 10 was generated above, since
    // nothing reads the real length back from the file.
    double len = 0.8 + 0.1 * (i % 10);
    // The start values step by 0.59, so the last is 0.1 + 0.59 * 99 = 58.51, inside the 60 seconds
    // passed to the mix. With the present lengths and speeds the min picks 0.55 each time: the
    // tightest case, 0.9 / 1.15 - 0.2, is still about 0.58.
    clips.push_back({lines[i % 10], 0.1 + 0.59 * i, i % 3 == 2 ? 0.1 : 0.0, std::min(0.55, len / speed - 0.2), speed});
  }
  std::string ass =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\n\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n"
      "Style: Default,DejaVu Sans,56,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,3,1,2,40,40,"
      "60,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  // Cues start every 2 s and last 1.8 s, leaving a 0.2 s gap; the last runs from 58.0 to 59.8 and
  // so ends within the clip.
  for (int i = 0; i < 30; ++i) {
    ass += "Dialogue: 0," + assTime(2.0 * i) + "," + assTime(2.0 * i + 1.8) + ",Default,,0,0,0,,Dubbed line number " +
           std::to_string(i + 1) + ", spoken in the target language\n";
  }
  const fs::path assPath = work / "subtitles.ass";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before FFmpeg reads it.
  std::ofstream(assPath) << ass;

  // --- Timed mix of 100 clips ---
  const fs::path mixOut = work / "dubbed.wav";
  const fs::path handOut = work / "dubbed_hand.wav";
  std::vector<std::string> hand = {ffmpeg};
  {
    // Inputs and filter graph are both built from the whole clip list in the same order, so this
    // command mixes all 100 clips without batches.
    std::vector<std::string> inputs = mixBatchInputArgs(clips);
    hand.insert(hand.end(), inputs.begin(), inputs.end());
    hand.insert(hand.end(), {"-filter_complex", mixBatchFilterGraph(clips), "-c:a", "pcm_s16le", "-ar", "44100", "-ac",
                             "2", "-y", "-nostats", "-loglevel", "error", handOut.string()});
  }
  std::vector<double> mixTimes, handTimes;
  // The mix runs at least three times even when fewer repetitions were asked for. Both sides run
  // in each round, so a slow change in machine load touches both. The mixOut left by the last
  // round is the sound track of the export below.
  for (int r = 0; r < std::max(reps, 3); ++r) {
    handTimes.push_back(seconds([&] { run(hand); }));
    mixTimes.push_back(seconds([&] { w.MixAudioTracksWithOffset(clips, mixOut.string(), 60); }));
  }
  double mixMedian = median(mixTimes), handMedian = median(handTimes);
  // The "3 batches" in the text is fixed: 100 clips in batches of 40 make 40, 40 and 20. Change it
  // along with the clip count.
  std::printf(
      "\ntimed mix of %zu clips\n  wrapper (3 batches + merge): %.3f s  [%s]\n"
      "  one hand-written amix graph: %.3f s  [%s]\n  ratio: %.3f\n",
      clips.size(), mixMedian, list(mixTimes, 2).c_str(), handMedian, list(handTimes, 2).c_str(),
      mixMedian / handMedian);
  std::fflush(stdout);

  // --- Final export encode ---
  const fs::path out = work / "export.mp4";
  const fs::path plainOut = work / "export_plain.mp4";
  FinalEncodeOptions options{true, "", "", 0};
  exportEncodingPlan plan{"libx264", 18, "aac", 128000};
  // Sources, options, duration and plan must match those given to exportVideoProgress below, or
  // the ratio compares two different encodes. Only the output path differs.
  std::vector<std::string> args = exportVideoArgs(source.string(), mixOut.string(), assPath.string(), plainOut.string(),
                                                  options, 60, std::nullopt, true, plan);
  // The plain encode: the same arguments without the progress feed.
  std::vector<std::string> plain = {ffmpeg};
  // Skips "-progress" together with the value after it; dropping the flag alone would leave its
  // value as a stray argument.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-progress") {
      ++i;
      continue;
    }
    plain.push_back(args[i]);
  }
  std::vector<double> wrapTimes, plainTimes, wrapCpu, plainCpu;
  // Both are shared by all repetitions: reports keeps adding up and is divided by reps when
  // printed, while lastPercent holds the latest value. A printed -1 means the callback was never
  // called.
  int lastPercent = -1, reports = 0;
  for (int r = 0; r < reps; ++r) {
    double cpu = childCpuSeconds();
    plainTimes.push_back(seconds([&] { run(plain); }));
    plainCpu.push_back(childCpuSeconds() - cpu);
    // Read again here so that the CPU time of the plain run is not counted for the wrapper.
    cpu = childCpuSeconds();
    wrapTimes.push_back(seconds([&] {
      w.exportVideoProgress(
          source.string(), mixOut.string(), assPath.string(), out.string(), options, 60, std::nullopt, true,
          [&](double p) {
            lastPercent = static_cast<int>(p);
            ++reports;
          },
          plan);
    }));
    wrapCpu.push_back(childCpuSeconds() - cpu);
    std::printf("  run %d: plain %.2f s (FFmpeg CPU %.1f s), wrapper %.2f s (FFmpeg CPU %.1f s)\n", r + 1,
                plainTimes.back(), plainCpu.back(), wrapTimes.back(), wrapCpu.back());
    std::fflush(stdout);
  }
  double wrapMedian = median(wrapTimes), plainMedian = median(plainTimes);
  // The target is only printed for the reader; the exit status stays 0 whatever the ratio is.
  std::printf(
      "\nfinal export encode (60 s, 1920x1080, libx264 CRF 18, burnt subtitles, dubbed sound)\n"
      "  wrapper exportVideoProgress: %.2f s  [%s]  (%d progress reports, last %d)\n"
      "  plain ffmpeg:                %.2f s  [%s]\n  ratio: %.3f (target <= 1.05)\n"
      "  FFmpeg CPU time ratio (insensitive to other load): %.3f\n",
      wrapMedian, list(wrapTimes, 2).c_str(), reports / reps, lastPercent, plainMedian, list(plainTimes, 2).c_str(),
      wrapMedian / plainMedian, median(wrapCpu) / median(plainCpu));
  return 0;
}
