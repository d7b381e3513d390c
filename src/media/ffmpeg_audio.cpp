// Audio operations: extraction, retiming, timed mixes, merges and stripping. Audio-only outputs
// are the working WAV format (pcm_s16le, 44100 Hz, two channels).
#include <algorithm>
#include <mutex>

#include "media/ffmpeg_internal.h"
#include "media/ffmpeg_wrapper.h"
#include "util/parallel.h"

namespace tarvio {

using namespace ffmpeg_detail;

namespace {

// A timed mix opens at most this many inputs in one FFmpeg run.
constexpr size_t kMixBatchSize = 40;

// These are output options, so they must follow the last -i; placed earlier, FFmpeg would apply
// them to an input.
void appendWorkingWav(std::vector<std::string>& args) {
  args.insert(args.end(), {"-c:a", "pcm_s16le", "-ar", "44100", "-ac", "2"});
}

// Three inputs give "[0:a][1:a][2:a]". The count must equal the inputs value of the amix that
// follows, or the graph does not link up.
std::string inputLabels(size_t n) {
  std::string labels;
  for (size_t i = 0; i < n; ++i) labels += "[" + std::to_string(i) + ":a]";
  return labels;
}

// Runs a progress command and wraps its failure in the operation's context.
void runProgressStep(const FFmpegWrapper& w, const std::vector<std::string>& args, const ProgressFunc& progress,
                     double total, std::string_view context) {
  // Only Error gains the context text; any other exception reaches the caller as it was thrown.
  try {
    w.runWithProgress(args, progress, total);
  } catch (const Error& e) {
    throw wrap(context, e);
  }
}

}  // namespace

void FFmpegWrapper::ExtractAudioWithProgress(const std::string& input, const std::string& output,
                                             const ProgressFunc& progress, double total) const {
  // The picture is dropped with -vn. The output path is pushed last because the progress options
  // must stand before it.
  std::vector<std::string> args = {"-i", input, "-vn", "-acodec", "pcm_s16le", "-ar", "44100", "-ac", "2", "-y"};
  appendProgressArgs(args);
  args.push_back(output);
  runProgressStep(*this, args, progress, total, "failed to extract audio");
}

void FFmpegWrapper::ExtractAudio(const std::string& input, const std::string& output) const {
  // Goes through the progress version, so a failure carries the same context text.
  ExtractAudioWithProgress(input, output, nullptr, 0);
}

void FFmpegWrapper::GenerateSilentAudioWithProgress(const std::string& output, double duration,
                                                    const ProgressFunc& progress) const {
  // The negated test also refuses NaN, which a plain "duration <= 0" would let through.
  if (!(duration > 0)) throw Error(format("silent audio duration must be positive, got %.3f", duration));
  // The source's own length bounds the output, so the sample count is exact (no frame rounding).
  std::vector<std::string> args = {"-f", "lavfi", "-i", format("anullsrc=r=44100:cl=stereo:d=%.6f", duration)};
  appendWorkingWav(args);
  args.push_back("-y");
  appendProgressArgs(args);
  args.push_back(output);
  runProgressStep(*this, args, progress, duration, "failed to write silent audio");
}

void FFmpegWrapper::ChangeAudioSpeed(const std::string& input, const std::string& output, double speed) const {
  // A speed of 0 or less means unchanged, yet the command still runs, so the output is converted
  // to the working WAV format all the same.
  if (speed <= 0) speed = 1;
  std::vector<std::string> args = {"-i", input, "-filter:a", atempoChain(speed)};
  appendWorkingWav(args);
  args.insert(args.end(), {"-y", output});
  CombinedRun run = runFFmpeg(args);
  if (!run.ok()) throw commandError("failed to change audio speed", run);
}

void FFmpegWrapper::MixAudioTracks(const std::vector<std::string>& inputs, const std::string& output) const {
  if (inputs.empty()) throw Error("no audio files provided");
  std::vector<std::string> args;
  for (const auto& in : inputs) args.insert(args.end(), {"-i", in});
  // Every track starts at time 0, and the longest one sets the length. amix keeps its default
  // scaling here, which lowers each input according to how many are active, unlike the timed mixes
  // below that turn it off.
  args.insert(args.end(), {"-filter_complex",
                           inputLabels(inputs.size()) + format("amix=inputs=%zu:duration=longest", inputs.size())});
  appendWorkingWav(args);
  args.insert(args.end(), {"-y", output});
  CombinedRun run = runFFmpeg(args);
  if (!run.ok()) throw commandError("failed to mix audio tracks", run);
}

// Adds exactly one input per clip, in clip order, because mixBatchFilterGraph addresses clip i as
// input i. The seek and length options stand before their own -i, so they limit that file alone.
std::vector<std::string> mixBatchInputArgs(const std::vector<AudioClipInfo>& clips) {
  std::vector<std::string> args;
  args.reserve(clips.size() * 6);
  for (const auto& c : clips) {
    if (c.Offset > 0) args.insert(args.end(), {"-ss", format("%.3f", c.Offset)});
    if (c.Duration > 0) {
      // Duration is time on the timeline, so the stretch read from the file is multiplied by the
      // speed: 4 s at speed 1.5 reads 6 s, which the tempo filter shortens back to 4 s. A duration
      // of 0 or less sets no limit and reads to the end of the file.
      double span = (c.Speed > 0 && c.Speed != 1) ? c.Duration * c.Speed : c.Duration;
      args.insert(args.end(), {"-t", format("%.3f", span)});
    }
    args.insert(args.end(), {"-i", c.FilePath});
  }
  return args;
}

// Gives each clip its own chain and sums the chains with amix. A first clip that starts at 1.5 s
// with speed 1 becomes "[0:a]adelay=1500|1500,volume=2.0[a0]". The list must not be empty, which
// MixAudioTracksWithOffsetProgress checks before any batch is made.
std::string mixBatchFilterGraph(const std::vector<AudioClipInfo>& clips) {
  std::string graph;
  std::string labels;
  for (size_t i = 0; i < clips.size(); ++i) {
    const auto& c = clips[i];
    // The cast drops fractions of a millisecond, so 1.2345 s becomes 1234. A negative start gives
    // no delay, and the clip plays from 0.
    long long delay = static_cast<long long>(c.StartTime * 1000);
    double speed = c.Speed <= 0 ? 1 : c.Speed;
    std::string label = format("[a%zu]", i);
    std::string part = format("[%zu:a]", i);
    // Tempo must come before the delay. The other way round, the silence in front would be retimed
    // too, and a clip delayed by 1000 ms at speed 2 would start at 500 ms.
    if (speed != 1) part += atempoChain(speed) + ",";
    // adelay takes one value per channel; with a single value, the right channel of a stereo clip
    // would stay undelayed.
    if (delay > 0) part += format("adelay=%lld|%lld,", delay, delay);
    // The doubling is applied once per clip here; the later merge of batches must not repeat it.
    part += "volume=2.0" + label;
    if (i > 0) graph += ";";
    graph += part;
    labels += label;
  }
  // Without normalisation amix simply adds its inputs, so a clip's level does not depend on how
  // many others share its batch, and summing the batch files gives the same balance as one large
  // mix.
  graph += ";" + labels + format("amix=inputs=%zu:duration=longest:normalize=0", clips.size());
  return graph;
}

void FFmpegWrapper::mixAudioBatchProgress(const std::vector<AudioClipInfo>& clips, const std::string& output,
                                          const ProgressFunc& progress, double total) const {
  std::vector<std::string> args = mixBatchInputArgs(clips);
  // The script is named after the output, so batches running side by side, each with its own
  // output, do not overwrite one another's graph.
  const std::string graphFile = output + ".filtergraph.txt";
  try {
    writeWorkingFile(graphFile, mixBatchFilterGraph(clips));
  } catch (const Error& e) {
    throw wrap("failed to write filter_complex_script", e);
  }
  args.insert(args.end(), {"-filter_complex_script", graphFile});
  appendWorkingWav(args);
  args.push_back("-y");
  appendProgressArgs(args);
  args.push_back(output);
  try {
    runProgressStep(*this, args, progress, total, "failed to mix audio tracks with offset");
  } catch (...) {
    removeWorkingFile(graphFile);
    throw;
  }
  removeWorkingFile(graphFile);
}

void FFmpegWrapper::MixAudioTracksWithOffsetProgress(const std::vector<AudioClipInfo>& clips, const std::string& output,
                                                     const ProgressFunc& progress, double total) const {
  if (clips.empty()) throw Error("no audio clips provided");
  // Up to 40 clips go straight to the output in one run; 41 clips already take two batches and a
  // merge.
  if (clips.size() <= kMixBatchSize) {
    mixAudioBatchProgress(clips, output, progress, total);
    return;
  }

  // Rounds up, so 95 clips make 3 batches. The merge counts as one more step, which gives 4 steps
  // for the progress.
  const size_t batches = (clips.size() + kMixBatchSize - 1) / kMixBatchSize;
  const double steps = static_cast<double>(batches + 1);
  const std::filesystem::path folder = std::filesystem::path(output).parent_path();
  std::vector<std::filesystem::path> batchFiles;
  auto removeBatches = [&] {
    for (const auto& f : batchFiles) removeWorkingFile(f);
  };

  // The names are complete before the workers start, so the list does not change while they read
  // it. Each name holds the index of the batch's first clip, here 0, 40 and 80. They are the same
  // for every mix, so two mixes running at once need different output folders.
  for (size_t k = 0; k < batches; ++k) {
    batchFiles.push_back(folder / format("audio_batch_%zu.wav", k * kMixBatchSize));
  }
  // The batches are independent mixes, each about one core's work: they run side by side, their
  // progress reported together (one call at a time, never going back).
  std::mutex progressMu;
  std::vector<double> batchPercent(batches, 0);
  double reported = -1;
  try {
    forEachConcurrently(batches, concurrentWorkers(), [&](size_t k) {
      const size_t first = k * kMixBatchSize;
      // The last batch may be short: with 95 clips it covers 80 to 94.
      const size_t end = std::min(first + kMixBatchSize, clips.size());
      // Start times are copied as they are, not made relative to the batch. Each batch file
      // therefore begins at time 0 of the whole mix, and the merge can lay them over one another
      // without delays.
      std::vector<AudioClipInfo> batch(clips.begin() + static_cast<std::ptrdiff_t>(first),
                                       clips.begin() + static_cast<std::ptrdiff_t>(end));
      ProgressFunc mapped;
      if (progress) {
        mapped = [&, k](double p) {
          std::lock_guard lock(progressMu);
          batchPercent[k] = std::clamp(p, 0.0, 100.0);
          double sum = 0;
          for (double v : batchPercent) sum += v;
          // With 3 batches all at 50 percent the sum is 150, which gives 37.5. When all are done
          // the share is 75, and the remaining quarter belongs to the merge.
          const double share = sum / 100 / steps * 100;
          if (share > reported) {
            reported = share;
            progress(share);
          }
        };
      }
      mixAudioBatchProgress(batch, batchFiles[k].string(), mapped, total);
    });
  } catch (...) {
    // A failed batch's partial file goes too: nothing of the mix stays beside the output.
    removeBatches();
    throw;
  }

  std::vector<std::string> args;
  for (const auto& f : batchFiles) args.insert(args.end(), {"-i", f.string()});
  // Tempo, delay and volume are already in the batch files, so this pass only adds them up.
  args.insert(args.end(), {"-filter_complex",
                           inputLabels(batches) + format("amix=inputs=%zu:duration=longest:normalize=0", batches)});
  appendWorkingWav(args);
  args.push_back("-y");
  appendProgressArgs(args);
  args.push_back(output);
  ProgressFunc mapped;
  if (progress) {
    mapped = [&progress, batches, steps](double p) {
      // Continues where the batches stopped: with 3 batches, a merge at 50 percent reports (0.5 +
      // 3) / 4, or 87.5.
      progress((p / 100 + static_cast<double>(batches)) / steps * 100);
    };
  }
  try {
    runProgressStep(*this, args, mapped, total, "failed to merge audio batches");
  } catch (...) {
    removeBatches();
    throw;
  }
  removeBatches();
}

void FFmpegWrapper::MixAudioTracksWithOffset(const std::vector<AudioClipInfo>& clips, const std::string& output,
                                             double total) const {
  MixAudioTracksWithOffsetProgress(clips, output, nullptr, total);
}

void FFmpegWrapper::MergeVideoAudioProgress(const std::string& video, const std::string& audio,
                                            const std::string& output, const ProgressFunc& progress,
                                            double total) const {
  // The picture is copied without encoding. The maps take the picture from the first file and the
  // sound from the second, so any sound in the video file is left out. With -shortest, sound that
  // ends early also cuts the picture.
  std::vector<std::string> args = {"-i",   video,  "-i",   audio,   "-c:v", "copy",  "-c:a",      "aac",
                                   "-b:a", "192k", "-map", "0:v:0", "-map", "1:a:0", "-shortest", "-y"};
  appendProgressArgs(args);
  args.push_back(output);
  runProgressStep(*this, args, progress, total, "failed to merge video and audio");
}

void FFmpegWrapper::MergeVideoAudio(const std::string& video, const std::string& audio,
                                    const std::string& output) const {
  MergeVideoAudioProgress(video, audio, output, nullptr, 0);
}

// Encodes the picture again, because a filtered stream cannot be copied. The last frame is held
// for a whole extra duration, which is enough however short the video is, and -t cuts the result:
// a 3 s video with a duration of 5 is extended to 8 s and cut to 5 s. Sound shorter than the
// duration is not padded.
void FFmpegWrapper::MergeVideoAudioToDuration(const std::string& video, const std::string& audio,
                                              const std::string& output, double duration) const {
  if (duration <= 0) throw Error("scene duration must be positive");
  const std::string d = format("%.3f", duration);
  std::vector<std::string> args = {"-i",
                                   video,
                                   "-i",
                                   audio,
                                   "-filter_complex",
                                   "[0:v]tpad=stop_mode=clone:stop_duration=" + d + "[v]",
                                   "-map",
                                   "[v]",
                                   "-map",
                                   "1:a:0",
                                   "-t",
                                   d,
                                   "-c:v",
                                   "libx264",
                                   "-crf",
                                   "18",
                                   "-c:a",
                                   "aac",
                                   "-b:a",
                                   "192k",
                                   "-y",
                                   output};
  CombinedRun run = runFFmpeg(args);
  if (!run.ok()) throw commandError("failed to merge video/audio to scene duration", run);
}

void FFmpegWrapper::RemoveAudioProgress(const std::string& input, const std::string& output,
                                        const ProgressFunc& progress, double total) const {
  // Copies the encoded picture as it is and leaves out every sound stream.
  std::vector<std::string> args = {"-i", input, "-c:v", "copy", "-an", "-y"};
  appendProgressArgs(args);
  args.push_back(output);
  runProgressStep(*this, args, progress, total, "failed to remove audio");
}

void FFmpegWrapper::RemoveAudio(const std::string& input, const std::string& output) const {
  RemoveAudioProgress(input, output, nullptr, 0);
}

void FFmpegWrapper::ExtractAudioSegment(const std::string& input, const std::string& output, double start,
                                        double duration) const {
  // The seek stands before -i and acts on the source, while -t stands after it and limits the
  // output: a start of 12.5 and a duration of 3 give the sound from 12.5 s to 15.5 s.
  std::vector<std::string> args = {"-ss",     format("%.3f", start),
                                   "-i",      input,
                                   "-t",      format("%.3f", duration),
                                   "-acodec", "pcm_s16le",
                                   "-ar",     "44100",
                                   "-ac",     "2",
                                   "-y",      output};
  CombinedRun run = runFFmpeg(args);
  if (!run.ok()) throw commandError("failed to extract audio segment", run);
}

}  // namespace tarvio
