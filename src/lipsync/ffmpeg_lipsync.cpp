#include "lipsync/ffmpeg_lipsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "media/export_encoding.h"
#include "media/media_probe.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "projects/project_manager.h"
#include "util/json_io.h"
#include "util/parallel.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMixInputs = 32;
// Picture one run of the driver video holds open at once: every input keeps a decoder with its
// reference frames for the whole run (some 60 MB at 1080p), so a piece takes four 1080p slots,
// fewer larger ones and never less than one.
constexpr double kPiecePixels = 4.0 * 1920 * 1080;

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

int64_t samplePosition(double seconds) { return std::llround(seconds * kLipSyncSampleRate); }

// Writes a working file FFmpeg reads (filter script, concat list) readable by this user only.
void writePrivateFile(const fs::path& path, const std::string& content) {
  WriteFolder(path.parent_path()).writeFile(path.filename().string(), content, FileMode{0600, false});
}

// Removes a working file or folder when the step ends, whatever the outcome.
class RemoveOnExit {
 public:
  RemoveOnExit() = default;
  explicit RemoveOnExit(fs::path path) { paths_.push_back(std::move(path)); }
  void add(fs::path path) { paths_.push_back(std::move(path)); }
  ~RemoveOnExit() {
    for (const auto& p : paths_) {
      std::error_code ec;
      removeTree(p, ec);
    }
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::vector<fs::path> paths_;
};

bool fittedClip(const AudioClipInfo& c) {
  return c.StartTime >= 0 && c.Duration > 0 && c.Offset == 0 && (c.Speed == 0 || c.Speed == 1) &&
         std::isfinite(c.StartTime) && std::isfinite(c.Duration);
}

// One level of the mix. Batch files of this level are named "<prefix>.batch-<first clip index>.wav";
// the level that mixes them names its own batches after another prefix, so no run ever writes one
// of its own inputs.
void mixLevel(const FFmpegWrapper& ff, const Context& ctx, const std::vector<AudioClipInfo>& clips,
              const std::string& output, int64_t samples, double duration, double volume, const std::string& prefix,
              int level) {
  if (clips.empty()) {
    lipSyncCommand(ff, ctx,
                   {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-af",
                    fmt("atrim=end_sample=%lld", (long long)samples), "-c:a", "pcm_f32le", output});
    return;
  }
  if (clips.size() > kMaxMixInputs) {
    RemoveOnExit batches;
    std::vector<AudioClipInfo> batchClips;
    for (std::size_t first = 0; first < clips.size(); first += kMaxMixInputs) {
      const std::size_t last = std::min(clips.size(), first + kMaxMixInputs);
      const std::string batch = fmt("%s.batch-%zu.wav", prefix.c_str(), first);
      batches.add(batch);
      std::vector<AudioClipInfo> part(clips.begin() + static_cast<std::ptrdiff_t>(first),
                                      clips.begin() + static_cast<std::ptrdiff_t>(last));
      mixLevel(ff, ctx, part, batch, samples, duration, volume, prefix, level);
      batchClips.push_back(AudioClipInfo{batch, 0, 0, duration, 1});
    }
    const std::string next = output + ".level" + std::to_string(level + 1);
    mixLevel(ff, ctx, batchClips, output, samples, duration, 1, next, level + 1);
    return;
  }

  std::vector<std::string> args;
  std::string graph;
  std::string labels;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const AudioClipInfo& c = clips[i];
    args.insert(args.end(), {"-i", c.FilePath});
    const int64_t start = samplePosition(c.StartTime);
    const int64_t length = samplePosition(c.StartTime + c.Duration) - start;
    graph +=
        fmt("[%zu:a]aresample=48000,aformat=sample_fmts=flt:channel_layouts=stereo,asetpts=PTS-STARTPTS,"
            "atrim=end_sample=%lld,volume=%.8f,adelay=%lldS:all=1[a%zu];",
            i, (long long)length, volume, (long long)start, i);
    labels += fmt("[a%zu]", i);
  }
  graph += labels + fmt("amix=inputs=%zu:normalize=0:duration=longest,apad=whole_len=%lld,atrim=end_sample=%lld,"
                        "asetpts=N/SR/TB[out]",
                        clips.size(), (long long)samples, (long long)samples);
  const std::string script = output + ".filters";
  RemoveOnExit removeScript(script);
  writePrivateFile(script, graph);
  args.insert(args.end(),
              {"-filter_complex_script", script, "-map", "[out]", "-ar", "48000", "-c:a", "pcm_f32le", output});
  lipSyncCommand(ff, ctx, args);
}

// A probe killed because the caller's context ended fails with the context's own error.
std::pair<int, int> videoResolution(const FFmpegWrapper& ff, const Context& ctx, const std::string& path) {
  try {
    return ff.GetVideoResolution(path);
  } catch (const std::exception&) {
    ctx.check();
    throw;
  }
}

// The whole text as a number of out's type, an optional leading "+" allowed; false for anything else.
template <class T>
bool parseWhole(const std::string& text, T& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e && b != e;
}

}  // namespace

void lipSyncCommand(const FFmpegWrapper& ff, const Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  CombinedRun run = ff.runCombined(ff.ffmpegPath(), all, ctx);
  if (run.ok()) return;
  throw wrapText("对口型素材处理失败: " + run.error->message() + ": " + run.output, *run.error);
}

void mixLipSyncTimelineAudio(const FFmpegWrapper& ff, const Context& ctx, const std::vector<AudioClipInfo>& clips,
                             const std::string& output, double duration, double volume) {
  const double exact = duration * kLipSyncSampleRate;
  if (!std::isfinite(exact) || std::llround(exact) < 1) throw Error("无效音轨长度");
  const int64_t samples = std::llround(exact);
  for (const AudioClipInfo& c : clips) {
    if (!fittedClip(c)) throw Error("驱动音轨必须已完成时长适配");
  }
  mixLevel(ff, ctx, clips, output, samples, duration, volume, output, 0);
}

std::vector<lipSyncPiece> lipSyncPieces(const std::vector<lipSyncSlot>& slots, std::size_t workers,
                                        std::size_t maxSlotsPerPiece) {
  std::vector<lipSyncPiece> pieces;
  if (slots.empty()) return pieces;
  workers = std::max<std::size_t>(workers, 1);
  maxSlotsPerPiece = std::max<std::size_t>(maxSlotsPerPiece, 1);
  int64_t total = 0;
  for (const lipSyncSlot& s : slots) total += s.EndFrame - s.StartFrame;
  // Whole rounds of the workers, so the last round is not one piece running alone.
  const std::size_t perRound = workers * maxSlotsPerPiece;
  const std::size_t count = std::min(slots.size(), workers * ((slots.size() + perRound - 1) / perRound));
  // Cut where the running frame count passes each share of the total, so the pieces take about
  // as long as each other; no piece is empty and none holds more than its share of slots allows.
  lipSyncPiece current;
  int64_t done = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const int64_t frames = slots[i].EndFrame - slots[i].StartFrame;
    if (current.count == 0) current.first = i;
    ++current.count;
    current.frames += frames;
    done += frames;
    const std::size_t left = slots.size() - i - 1;
    const std::size_t piecesLeft = count > pieces.size() + 1 ? count - pieces.size() - 1 : 0;
    const bool share = static_cast<double>(done) >=
                       static_cast<double>(total) * static_cast<double>(pieces.size() + 1) / static_cast<double>(count);
    if (left > 0 && ((piecesLeft > 0 && (share || left == piecesLeft)) || current.count >= maxSlotsPerPiece)) {
      pieces.push_back(current);
      current = lipSyncPiece{};
    }
  }
  if (current.count > 0) pieces.push_back(current);
  return pieces;
}

void prepareLipSyncTimelineVideo(const FFmpegWrapper& ff, const Context& ctx, const std::vector<lipSyncSlot>& slots,
                                 const std::string& output, double fps) {
  if (slots.empty()) throw Error("驱动视频为空");
  // The grid is checked whole first: a gap found at the last slot must not cost every piece before it.
  int64_t previous = 0;
  for (const lipSyncSlot& s : slots) {
    if (s.EndFrame - s.StartFrame < 1 || s.StartFrame != previous) throw Error("全局帧时间轴不连续");
    previous = s.EndFrame;
  }
  // Every slot's picture size is checked before any piece is encoded (one probe per source file).
  const std::pair<int, int> size = videoResolution(ff, ctx, slots.front().Video);
  for (const lipSyncSlot& s : slots) {
    ctx.check();
    if (videoResolution(ff, ctx, s.Video) != size) throw Error("驱动视频片段分辨率不一致");
  }

  fs::path outPath(output);
  // Held while the pieces are made; one a killed run left goes with the next run here.
  const fs::path parent = outPath.has_parent_path() ? outPath.parent_path() : fs::path(".");
  removeUnheldWorkFolders(parent, "frames-");
  const HeldWorkFolder held(parent, "frames-");
  const fs::path folder = held.path();
  RemoveOnExit removeFolder(folder);

  // Consecutive slots are encoded together, each run one continuous encode of several slots (one
  // process start and one encoder warm-up per piece, not per slot), and the pieces run side by side
  // within the encoder budget. Each slot still goes through its own grid filter, so the frames are
  // those a piece per slot would give.
  const auto [threads, filterThreads] = exportEncodingThreadLimits();
  int budget = 1;
  std::from_chars(threads.data(), threads.data() + threads.size(), budget);
  budget = std::max(budget, 1);
  const double pixels = std::max(1.0, static_cast<double>(size.first) * static_cast<double>(size.second));
  const std::vector<lipSyncPiece> groups =
      lipSyncPieces(slots, static_cast<std::size_t>(budget), static_cast<std::size_t>(kPiecePixels / pixels));
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(budget), groups.size());
  const std::string pieceThreads = std::to_string(std::max(1, budget / static_cast<int>(workers)));
  const std::string pieceFilterThreads = workers > 1 ? "1" : filterThreads;
  // A second decoder thread takes the decoding off the thread that filters and encodes.
  const std::string decoderThreads = std::to_string(std::max(2, budget / static_cast<int>(workers)));
  std::vector<std::string> pieces(groups.size());
  forEachConcurrently(groups.size(), workers, [&](std::size_t g) {
    ctx.check();
    const lipSyncPiece& piece = groups[g];
    pieces[g] = (folder / fmt("%06zu.mp4", g)).string();
    std::vector<std::string> args = {"-filter_threads", pieceFilterThreads};
    std::string graph;
    std::string joined;
    for (std::size_t k = 0; k < piece.count; ++k) {
      const lipSyncSlot& s = slots[piece.first + k];
      const int64_t frames = s.EndFrame - s.StartFrame;
      args.insert(args.end(), {"-threads", decoderThreads, "-i", s.Video});
      graph +=
          fmt("[%zu:v:0]setpts=PTS-STARTPTS,fps=%.10f,tpad=stop_mode=clone:stop_duration=%.10f,"
              "trim=end_frame=%lld,setpts=N/(%.10f*TB),format=yuv420p[s%zu];",
              k, fps, static_cast<double>(frames) / fps, (long long)frames, fps, k);
      joined += fmt("[s%zu]", k);
    }
    // The joined frames are numbered afresh: a slot of one frame has no duration of its own for
    // concat to go by, and frames sharing a timestamp would be dropped by the muxer.
    graph += joined + fmt("concat=n=%zu:v=1:a=0,setpts=N/(%.10f*TB)[v]", piece.count, fps);
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-an", "-frames:v", std::to_string(piece.frames),
                             "-c:v", "libx264", "-crf", "16", "-preset", "fast", "-threads", pieceThreads,
                             "-video_track_timescale", "90000", pieces[g]});
    lipSyncCommand(ff, ctx, args);
  });
  std::string list = "ffconcat version 1.0\n";
  for (std::size_t g = 0; g < groups.size(); ++g) {
    list += "file " + concatQuotedPath(pieces[g]) + "\n" +
            fmt("duration %.10f\n", static_cast<double>(groups[g].frames) / fps);
  }
  const fs::path listPath = folder / "input.ffconcat";
  writePrivateFile(listPath, list);
  lipSyncCommand(
      ff, ctx, {"-f", "concat", "-safe", "0", "-i", listPath.string(), "-map", "0:v:0", "-an", "-c:v", "copy", output});
  checkLipSyncFrames(ff, ctx, output, slots.back().EndFrame, 0, fps);
}

namespace {

struct lipSyncFrameFields {
  std::string frames, rate, start, duration;
};

// nb_frames, r_frame_rate, start_time and duration of the first video stream, as FFprobe prints them.
lipSyncFrameFields probeLipSyncFrameFields(const FFmpegWrapper& ff, const Context& ctx, const std::string& path) {
  ctx.check();
  if (auto media = probeMediaInProcess(path)) {
    if (const ProbedStream* v = media->first("video")) return {v->frames, v->frameRate, v->startTime, v->duration};
  }
  CombinedRun probe = ff.runStdout(ff.resolveFFprobePath(),
                                   {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=nb_frames,r_frame_rate,start_time,duration", "-of", "json", path},
                                   ctx);
  if (!probe.ok()) throw *probe.error;
  nlohmann::json doc = jsonio::parseSorted(probe.output);
  const nlohmann::json* streams = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("streams");
    if (it != doc.end() && !it->is_null()) {
      if (!it->is_array()) throw Error("json: cannot unmarshal streams into a list of streams");
      streams = &*it;
    }
  } else if (!doc.is_null()) {
    throw Error("json: cannot unmarshal the probe reply: not an object");
  }
  if (streams == nullptr || streams->size() != 1) throw Error("没有有效对口型视频流");
  const nlohmann::json& s = streams->front();
  auto text = [&](const char* key) -> std::string {
    if (!s.is_object()) return "";
    auto it = s.find(key);
    if (it == s.end() || it->is_null()) return "";
    if (!it->is_string()) throw Error(std::string("json: cannot unmarshal ") + key + " into a text field");
    return it->get<std::string>();
  };
  return {text("nb_frames"), text("r_frame_rate"), text("start_time"), text("duration")};
}

}  // namespace

void checkLipSyncFrames(const FFmpegWrapper& ff, const Context& ctx, const std::string& path, int64_t expected,
                        int64_t tolerance, double fps) {
  const lipSyncFrameFields fields = probeLipSyncFrameFields(ff, ctx, path);
  const std::string& framesText = fields.frames;
  const std::string& rateText = fields.rate;
  const std::string& startText = fields.start;
  const std::string& durationText = fields.duration;

  int64_t frames = 0;
  double start = 0;
  double duration = 0;
  bool ok = parseWhole(framesText, frames) && parseWhole(startText, start) && parseWhole(durationText, duration);
  const double frameDuration = exportFrameDuration(rateText);
  ok = ok && frameDuration > 0 && std::abs(1 / frameDuration - fps) <= 0.001;
  ok = ok && std::abs(start) <= 0.001;
  ok = ok && std::llabs(frames - expected) <= tolerance;
  // The duration belongs to the frames the file has: a result one frame short is still a whole
  // video of its own length, which the finish then pads.
  ok = ok && std::abs(duration - static_cast<double>(frames) / fps) <= 0.002;
  if (!ok) {
    throw Error("对口型帧校验失败: frames=" + framesText + " expected=" + std::to_string(expected) +
                " fps=" + rateText + " start=" + startText + " duration=" + durationText);
  }
}

void finishLipSyncVideo(const FFmpegWrapper& ff, const Context& ctx, const std::string& input,
                        const std::string& output, int64_t frames, double fps) {
  checkLipSyncFrames(ff, ctx, input, frames, 1, fps);
  bool exact = true;
  try {
    checkLipSyncFrames(ff, ctx, input, frames, 0, fps);
  } catch (const Error& e) {
    if (isError(e, ErrCanceled) || isError(e, ErrDeadlineExceeded)) throw;
    exact = false;
  }
  std::vector<std::string> args = {"-i", input, "-map", "0:v:0", "-an"};
  if (exact) {
    args.insert(args.end(), {"-c:v", "copy"});
  } else {
    args.insert(args.end(), {"-vf",
                             fmt("tpad=stop_mode=clone:stop_duration=%.10f,trim=end_frame=%lld,setpts=N/(%.10f*TB)",
                                 1 / fps, (long long)frames, fps),
                             "-c:v", "libx264", "-crf", "16", "-preset", "fast"});
  }
  args.insert(args.end(), {"-movflags", "+faststart", output});
  lipSyncCommand(ff, ctx, args);
  checkLipSyncFrames(ff, ctx, output, frames, 0, fps);
}

void mixProjectLipSyncAudio(const FFmpegWrapper& ff, const std::vector<AudioClipInfo>& background,
                            const std::string& output, const ProjectLipSyncState& state) {
  const Context ctx;
  const std::string backgroundPath = output + ".background.wav";
  RemoveOnExit removeBackground(backgroundPath);
  mixLipSyncTimelineAudio(ff, ctx, background, backgroundPath, state.duration, 2);
  mixLipSyncTimelineAudio(
      ff, ctx,
      {AudioClipInfo{state.voicePath, 0, 0, state.duration, 1}, AudioClipInfo{backgroundPath, 0, 0, state.duration, 1}},
      output, state.duration, 1);
}

}  // namespace tarvio
