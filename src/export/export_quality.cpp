/*
 * Picks the codec, CRF and audio settings for the final encode by trying short samples instead of
 * guessing. planSourceMatchedExport probes the source for its bitrate, turns that into a budget,
 * renders a few windows of the finished picture into a lossless reference, then does a binary
 * search over CRF, encoding the reference and comparing each result with it by SSIM. The reference
 * list and the trial files share one SamplingFolder, which has to outlive the search. The
 * reference must be complete before the first trial, since each trial reads it twice. A failed
 * probe, reference or trial is logged, and planning still returns a usable plan: the best sample
 * so far or the high-quality starting values.
 */
#include "export/export_quality.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "export/export_text.h"
#include "media/media_probe.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "platform/self_info.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"
#include "util/parallel.h"

namespace tarvio {

namespace fs = std::filesystem;
using export_detail::format;
using json = nlohmann::json;

namespace {

// The lowest SSIM at which a trial counts as good enough; planSourceMatchedExport ranks this above
// the size budget when the two conflict.
constexpr double kSSIMThreshold = 0.985;
// Five halvings are enough to finish the widest range in crfRange: 18 to 40 holds 23 values, and
// five steps can cover 31.
constexpr int kMaxTrials = 5;
constexpr size_t kTrialsAtOnce = 3;
constexpr std::size_t kKeptOutput = 1200;
// The video may use a quarter more than the source's bitrate: a source of 4000 kbps gives a budget
// of 5000 kbps.
constexpr double kBudgetFactor = 1.25;
constexpr double kAssumedAudioBitrate = 128000;
// The part of a file's total bitrate taken to be stream data when the video's own rate has to be
// estimated; the rest is left for the container.
constexpr double kContainerShare = 0.98;

// These values are both the starting point and the fallback. A plan that ends without a passing
// sample keeps this CRF, unless the switch to libx265 replaced it.
exportEncodingPlan defaultPlan() { return {"libx264", 18, "aac", 128000}; }

// The decoding and filter threads of one of `sharing` runs at once. Alone a run keeps the export's
// budget; side by side the runs share the machine's processors, since a trial's decoding and SSIM
// would otherwise leave most of them idle (three SSIMs at one thread each took 1.8 s, at two 1.4 s).
std::pair<std::string, std::string> sharedThreadLimits(size_t sharing) {
  if (sharing <= 1) return exportEncodingThreadLimits();
  // On 8 processors three runs get 2 threads each for decoding and 2 for filters; on 16 processors
  // two runs get 8 and 4, as filter threads stop at 4. The lower bound of 1 matters when there are
  // more runs than processors, where the division gives 0.
  const int each = std::max(1, availableProcessorCount() / static_cast<int>(sharing));
  return {std::to_string(each), std::to_string(std::min(each, 4))};
}

// Both ends are tried, and a lower CRF means better quality. The low ends equal the CRFs the
// planner falls back to, 20 for libx265 and 18 otherwise, so the search never goes to a finer
// quality than the fallback.
std::pair<int, int> crfRange(const std::string& codec) {
  if (codec == "libx265") return {20, 32};
  if (codec == "libvpx-vp9") return {18, 40};
  return {18, 28};
}

// A JSON value FFprobe gives as text (a number is read as its text too).
std::string textField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

// The sampling folder, held while in use and removed with everything in it on every way out.
class SamplingFolder {
 public:
  explicit SamplingFolder(const std::string& workFolder) : held_(workFolder, "quality-"), path_(held_.path()) {}
  ~SamplingFolder() {
    // This body runs before the members are destroyed, so the tree is removed while held_ still
    // holds the folder. The error code is dropped because a destructor has no way to report it.
    std::error_code ec;
    removeTree(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object is still
  // using it.
  SamplingFolder(const SamplingFolder&) = delete;
  SamplingFolder& operator=(const SamplingFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_, which the constructor fills from held_.path(); members are
  // initialised in declaration order.
  HeldWorkFolder held_;
  std::string path_;
};

}  // namespace

// Returns 0 for whatever is not a finite number above zero, so callers can treat 0 as "unknown".
// "N/A", "-5", "inf" and an empty text all give 0.
double exportPositiveNumber(std::string_view text) {
  std::string t(text);
  if (t.empty()) return 0;
  // Go's ParseFloat: an optional sign, decimal or hexadecimal forms, "inf"/"nan" (refused below).
  const char* begin = t.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  // The whole text has to be consumed, so "12abc" gives 0. strtod skips leading spaces by itself,
  // hence the separate test of the first character.
  if (end != begin + t.size() || std::isspace(static_cast<unsigned char>(t.front()))) return 0;
  if (!std::isfinite(v) || v <= 0) return 0;
  return v;
}

// Duration and Codec are certain to be set on return, since a reply lacking either throws.
// AudioBitrate and VideoBitrate may be 0, meaning unknown, and callers must check for that.
exportSourceProbe decodeExportSourceProbe(std::string_view reply) {
  const json doc = jsonio::parseSorted(reply);
  exportSourceProbe out;
  if (!doc.is_object()) throw Error(kExportSourceInvalid);
  if (auto f = doc.find("format"); f != doc.end() && f->is_object()) {
    out.Duration = exportPositiveNumber(textField(*f, "duration"));
  }
  double audioSum = 0;
  int videoStreams = 0;
  if (auto s = doc.find("streams"); s != doc.end() && s->is_array()) {
    for (const json& st : *s) {
      if (!st.is_object()) continue;
      const std::string type = textField(st, "codec_type");
      if (type == "audio") {
        const double rate = exportPositiveNumber(textField(st, "bit_rate"));
        if (out.AudioBitrate == 0 && rate > 0) out.AudioBitrate = rate;
        // AudioBitrate keeps the first known rate, while this sum takes in each audio stream, with
        // the assumed rate for those that state none. The sum is what gets subtracted from the
        // file's total below.
        audioSum += rate > 0 ? rate : kAssumedAudioBitrate;
      } else if (type == "video") {
        long long cover = 0;
        if (auto d = st.find("disposition"); d != st.end() && d->is_object()) {
          if (auto a = d->find("attached_pic"); a != d->end() && a->is_number()) cover = a->get<long long>();
        }
        // Cover art appears as a video stream. Counting it would take its codec for the picture's
        // and would spoil the single-stream test below.
        if (cover != 0) continue;
        ++videoStreams;
        const std::string codec = textField(st, "codec_name");
        if (out.Codec.empty() && !codec.empty()) {
          out.Codec = codec;
          out.VideoBitrate = exportPositiveNumber(textField(st, "bit_rate"));
          if (out.Duration == 0) out.Duration = exportPositiveNumber(textField(st, "duration"));
        }
      }
    }
  }
  // With no stated video rate, what remains of the file's total after audio is taken as the
  // video's; with two video streams that remainder could not be assigned to either. Example:
  // 10,000,000 bytes over 100 s is 800,000 bit/s, 98% of it is 784,000, and less 128,000 of audio
  // leaves 656,000. A negative remainder becomes 0, so it stays unknown.
  if (out.VideoBitrate == 0 && videoStreams == 1 && out.Duration > 0) {
    double total = 0;
    if (auto f = doc.find("format"); f != doc.end() && f->is_object()) {
      const double size = exportPositiveNumber(textField(*f, "size"));
      total = size > 0 ? size * 8 / out.Duration : exportPositiveNumber(textField(*f, "bit_rate"));
    }
    out.VideoBitrate = std::max(0.0, kContainerShare * total - audioSum);
  }
  if (out.Codec.empty() || out.Duration <= 0) throw Error(kExportSourceInvalid);
  return out;
}

std::string runExportProbe(const FFmpegWrapper& ffmpeg, const Context& ctx, const std::string& path) {
  CombinedRun run = ffmpeg.runStdout(ffmpeg.resolveFFprobePath(),
                                     {"-v", "error", "-show_entries",
                                      "stream=codec_type,codec_name,bit_rate,duration:stream_disposition="
                                      "attached_pic:format=duration,bit_rate,size",
                                      "-of", "json", path},
                                     ctx);
  if (!run.ok()) throw *run.error;
  return run.output;
}

// The in-process probe written out as FFprobe's JSON reply, so both are read by one decoder.
std::string exportProbeReply(const ProbedMedia& media) {
  json format = json::object();
  // Empty texts are left out rather than written as "", so the reply looks like one in which
  // FFprobe had no such field.
  auto put = [](json& obj, const char* key, const std::string& text) {
    if (!text.empty()) obj[key] = text;
  };
  put(format, "duration", media.duration);
  put(format, "bit_rate", media.bitRate);
  put(format, "size", media.size);
  json streams = json::array();
  for (const ProbedStream& s : media.streams) {
    json st = json::object();
    put(st, "codec_type", s.codecType);
    put(st, "codec_name", s.codecName);
    put(st, "bit_rate", s.bitRate);
    put(st, "duration", s.duration);
    st["disposition"] = {{"attached_pic", s.attachedPicture ? 1 : 0}};
    streams.push_back(std::move(st));
  }
  return json{{"format", std::move(format)}, {"streams", std::move(streams)}}.dump();
}

exportSourceProbe probeExportSource(const FFmpegWrapper& ffmpeg, const Context& ctx, const std::string& path) {
  // In-process the probe costs a file open; FFprobe, whose start alone takes 0.15-0.25 s here, is
  // left for what libavformat cannot open, and gives the error text then.
  if (auto media = probeMediaInProcess(path)) return decodeExportSourceProbe(exportProbeReply(*media));
  return decodeExportSourceProbe(runExportProbe(ffmpeg, ctx, path));
}

std::string runExportSample(const FFmpegWrapper& ffmpeg, const Context& ctx, const std::vector<std::string>& args) {
  CombinedRun run = ffmpeg.runCombined(ffmpeg.ffmpegPath(), args, ctx);
  if (run.ok()) return run.output;
  // When the context has ended, its own error is thrown instead of the message of an FFmpeg
  // process that was merely stopped by it.
  if (ctx.done()) ctx.check();
  const std::string& out = run.output;
  const std::string tail = out.size() > kKeptOutput ? out.substr(out.size() - kKeptOutput) : out;
  Error e(run.error->message() + ": " + tail);
  // The new error carries longer text, so the kinds of the first are copied over; otherwise
  // callers that test for a kind would no longer recognise it.
  for (const Sentinel* kind : run.error->kinds()) e.with(*kind);
  throw e;
}

// Gives (start, length) pairs in output seconds. Up to 3 s there is one window from 0, at most 2 s
// long. Longer outputs get three windows of one second: for d = 11 they start at 1, 5 and 9.
// Scaling by d - 1 keeps the last window inside the output.
std::vector<std::pair<double, double>> exportQualitySampleWindows(double d) {
  if (d <= 3) return {{0, std::min(2.0, d)}};
  const double len = std::min(1.0, d);
  return {{0.1 * (d - 1), len}, {0.5 * (d - 1), len}, {0.9 * (d - 1), len}};
}

std::string exportQualityReferenceCodec(const ExportPlanPicture& picture) {
  // Every trial decodes the reference twice (to encode it and to compare with it), and FFV1 is slow
  // both ways: about 45 ms to encode and 13 ms to decode a 1080p frame here, on one thread whatever
  // its slices. Ut Video keeps 8-bit planar YUV losslessly at a quarter of that. Any other picture,
  // or one whose files differ or cannot be read here, stays on FFV1, which keeps every format as it
  // is, where Ut Video would convert it.
  std::string format = picture.Concat ? picture.Concat->PixelFormat : "";
  if (!picture.Concat) {
    std::vector<std::string> files;
    // Slices of one file are read once.
    for (const exportPicturePiece& p : picture.Pieces) {
      if (std::find(files.begin(), files.end(), p.SourcePath) == files.end()) files.push_back(p.SourcePath);
    }
    if (files.empty()) files.push_back(picture.InputPath);
    for (const std::string& file : files) {
      const auto media = probeMediaInProcess(file);
      const ProbedStream* video = media ? media->first("video") : nullptr;
      // One unreadable file, or two files with different pixel formats, settles it for FFV1. An
      // empty format means no file has been read yet, so the first one sets the format the others
      // must match.
      if (!video || (!format.empty() && video->pixelFormat != format)) return "ffv1";
      format = video->pixelFormat;
    }
  }
  if (format == "yuv420p" || format == "yuv422p" || format == "yuv444p") return "utvideo";
  return "ffv1";
}

// Renders each sample window to a lossless file as the export would show it, subtitles included,
// and returns the path of an ffconcat list joining them with their total length in seconds. That
// length is what measureExportQualityShared divides a trial's size by, so the two must describe
// the same windows.
std::pair<std::string, double> prepareExportQualityReference(const FFmpegWrapper& ffmpeg, const Context& ctx,
                                                             const ExportPlanInputs& in,
                                                             const std::string& samplingFolder,
                                                             const ExportQualityHooks& hooks) {
  const std::string codec = exportQualityReferenceCodec(in.Picture);
  const auto windows = exportQualitySampleWindows(in.OutputDuration);
  // The windows are rendered side by side, sharing the processors; a test's replacement runner
  // sees them one at a time with the whole budget, in order.
  const bool together = !hooks.runSample && windows.size() > 1;
  auto [threads, filterThreads] = together ? sharedThreadLimits(windows.size()) : exportEncodingThreadLimits();
  auto run = [&](const std::vector<std::string>& args) {
    if (hooks.runSample) {
      hooks.runSample(ctx, args);
    } else {
      runExportSample(ffmpeg, ctx, args);
    }
  };
  const std::string subtitleFilter = in.SubtitlePath.empty() ? "" : exportASSFilter(in.SubtitlePath);
  std::vector<std::vector<std::string>> commands;
  std::string list = "ffconcat version 1.0\n";
  double sampled = 0;
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto [offset, length] = windows[i];
    const fs::path file = fs::path(samplingFolder) / format("reference-%zu.mkv", i);
    std::vector<std::string> args;
    if (!in.Picture.Pieces.empty()) {
      const exportPictureGraph g =
          buildExportPictureGraph(in.Picture.Pieces, in.Picture.Layout, subtitleFilter, offset, length,
                                  together ? threads : exportPictureDecoderThreads(in.Picture.Pieces.size()));
      args = {"-v",          "error",    "-y",   "-filter_threads", filterThreads, "-filter_complex_threads",
              filterThreads, "-threads", threads};
      args.insert(args.end(), g.InputArgs.begin(), g.InputArgs.end());
      args.insert(args.end(), {"-filter_complex", g.Graph, "-map", g.Output, "-an", "-c:v", codec, "-threads", threads,
                               file.string()});
    } else {
      // Seeking before the input makes the window's timestamps start near 0, but subtitles are
      // timed on the whole output. With an offset of 5 the frames are stamped from 5 s for the
      // subtitle filter, then moved back to 0 for the file.
      const std::string filter = subtitleFilter.empty() ? "setpts=PTS-STARTPTS"
                                                        : format("setpts=PTS-STARTPTS+%.6f/TB,%s,setpts=PTS-STARTPTS",
                                                                 offset, subtitleFilter.c_str());
      args = {"-v",       "error", "-y",  "-filter_threads",     filterThreads,
              "-threads", threads, "-ss", format("%.6f", offset)};
      if (in.Picture.Concat) args.insert(args.end(), {"-f", "concat", "-safe", "0", "-auto_convert", "1"});
      args.insert(args.end(), {"-i", in.Picture.InputPath, "-t", format("%.6f", length), "-map", "0:v:0", "-an", "-vf",
                               filter, "-c:v", codec, "-threads", threads, file.string()});
    }
    commands.push_back(std::move(args));
    // Only the bare file name is listed: the concat reader resolves it against the list's own
    // folder, so the list must be written beside the windows.
    list += "file '" + file.filename().string() + "'\n";
    sampled += length;
  }
  // The commands are built in window order first, so the list keeps that order whichever render
  // ends first.
  forEachConcurrently(commands.size(), together ? commands.size() : 1, [&](size_t i) { run(commands[i]); });
  const fs::path listPath = fs::path(samplingFolder) / "reference.ffconcat";
  export_detail::writePrivateFile(listPath.string(), list);
  return {listPath.string(), sampled};
}

exportQualitySample measureExportQuality(const FFmpegWrapper& ffmpeg, const Context& ctx,
                                         const std::string& referenceList, const std::string& samplingFolder,
                                         double sampledSeconds, const exportEncodingPlan& plan) {
  return measureExportQualityShared(ffmpeg, ctx, referenceList, samplingFolder, sampledSeconds, plan, 1);
}

// Encodes the reference at the plan's CRF, then compares the result with the reference in a second
// FFmpeg run. Audio is left out, so the size measured reflects the video. Throws if either run
// fails, no SSIM is reported or the encoded file is missing or empty.
exportQualitySample measureExportQualityShared(const FFmpegWrapper& ffmpeg, const Context& ctx,
                                               const std::string& referenceList, const std::string& samplingFolder,
                                               double sampledSeconds, const exportEncodingPlan& plan, size_t sharing) {
  auto [threads, filterThreads] = sharedThreadLimits(sharing);
  // The CRF is in the name so that trials running at once in the same folder don't overwrite each
  // other.
  const fs::path candidate =
      fs::path(samplingFolder) / format("candidate-%d.%s", plan.CRF, plan.Codec == "libvpx-vp9" ? "webm" : "mp4");
  std::vector<std::string> encode = {"-v", "error",  "-y",    "-threads", threads, "-filter_threads", filterThreads,
                                     "-f", "concat", "-safe", "0",        "-i",    referenceList,     "-an"};
  // The encoder keeps the final encode's threads, so a trial's bytes are those it would make alone.
  const std::vector<std::string> encoder = exportVideoEncodingArgs(plan);
  encode.insert(encode.end(), encoder.begin(), encoder.end());
  encode.push_back(candidate.string());
  runExportSample(ffmpeg, ctx, encode);

  // Unlike the encode, this run doesn't lower the log level to errors, because FFmpeg prints the
  // SSIM summary as an information message. Both inputs get the same time base and start at 0, so
  // the filter pairs matching frames.
  const std::string output = runExportSample(
      ffmpeg, ctx,
      {"-hide_banner",
       "-nostats",
       "-threads",
       threads,
       "-filter_complex_threads",
       filterThreads,
       "-f",
       "concat",
       "-safe",
       "0",
       "-i",
       referenceList,
       "-threads",
       threads,
       "-i",
       candidate.string(),
       "-filter_complex",
       "[0:v]settb=AVTB,setpts=PTS-STARTPTS[ref];[1:v]settb=AVTB,setpts=PTS-STARTPTS[enc];[enc][ref]ssim=shortest=1",
       "-an",
       "-f",
       "null",
       "-"});
  const auto at = output.find("All:");
  std::string value;
  if (at != std::string::npos) {
    // Reads digits and dots after the label and stops at the first other character: "All:0.991234
    // (20.57)" gives 0.991234.
    for (size_t i = at + 4;
         i < output.size() && (std::isdigit(static_cast<unsigned char>(output[i])) || output[i] == '.'); ++i) {
      value += output[i];
    }
  }
  if (value.empty()) throw Error("未获得 SSIM 结果");

  std::error_code ec;
  const auto size = fs::file_size(candidate, ec);
  if (ec) throw Error("试编码文件无效: stat " + candidate.string() + ": " + ec.message());
  if (size == 0) throw Error("试编码文件无效: " + candidate.string() + " is empty");
  exportQualitySample s;
  s.CRF = plan.CRF;
  // Bits per second over the sampled time, not the whole output: 1,500,000 bytes over 3 s is
  // 4,000,000 bit/s.
  s.Bitrate = sampledSeconds > 0 ? static_cast<double>(size) * 8 / sampledSeconds : 0;
  s.SSIM = exportPositiveNumber(value);
  return s;
}

exportEncodingPlan planSourceMatchedExport(const FFmpegWrapper& ffmpeg, const ExportPlanInputs& in,
                                           const ExportQualityHooks& hooks) {
  const LogFunc log = in.Log ? in.Log : noLog();
  const auto progress = in.Progress ? in.Progress : [](double) {};
  const ExportOptions& o = in.Options;

  exportEncodingPlan plan = defaultPlan();
  if (o.quality > 0) plan.CRF = o.quality;
  // The container sets the codecs first, and codecs named in the options then replace them one by
  // one.
  if (gostr::toLower(o.format) == "webm") {
    plan.Codec = "libvpx-vp9";
    plan.AudioCodec = "libopus";
  }
  if (!o.videoCodec.empty()) plan.Codec = o.videoCodec;
  if (!o.audioCodec.empty()) plan.AudioCodec = o.audioCodec;
  // A quality set by the user is final: nothing is probed or sampled, and the audio bitrate stays
  // at its default.
  if (o.quality > 0) return plan;

  const auto start = std::chrono::steady_clock::now();
  // One deadline covers the probe, the reference and the trials together, so a slow reference
  // leaves less time for the search.
  const Context ctx = in.Ctx.withTimeout(hooks.deadline);

  exportSourceProbe source;
  try {
    source = hooks.probeSource ? hooks.probeSource(ctx, in.SourcePath) : probeExportSource(ffmpeg, ctx, in.SourcePath);
  } catch (const std::exception& e) {
    log(std::string("[ExportQuality] 原片探测失败，保留高质量参数: ") + e.what());
    return plan;
  }

  // A source in one of these efficient codecs would need more bits in H.264 for the same quality,
  // so H.265 is preferred when the user named no codec. The encoder list is searched with a space
  // on both sides so that only the whole name matches.
  if (o.videoCodec.empty() && plan.Codec != "libvpx-vp9" &&
      (source.Codec == "hevc" || source.Codec == "av1" || source.Codec == "vp9")) {
    bool available = false;
    try {
      const std::vector<std::string> args = {"-hide_banner", "-encoders"};
      const std::string list = hooks.runSample ? hooks.runSample(ctx, args) : runExportSample(ffmpeg, ctx, args);
      available = list.find(" libx265 ") != std::string::npos;
    } catch (const std::exception&) {
      available = false;
    }
    if (available) {
      plan.Codec = "libx265";
      plan.CRF = 20;
    } else {
      log("[ExportQuality] H.265 编码器不可用，回退 H.264 并重新评估");
    }
  }

  if (source.AudioBitrate > 0) {
    const double clamped = std::clamp(source.AudioBitrate, 96000.0, 160000.0);
    // Rounds up to a multiple of 8000 after limiting the range: 130,000 becomes 136,000, and
    // 320,000 becomes 160,000.
    plan.AudioBitrate = static_cast<std::int64_t>(std::ceil(clamped / 8000) * 8000);
  }

  // Without a source rate there is no budget to compare with, and the CRF ranges are meant for
  // these three encoders.
  if (source.VideoBitrate <= 0 || in.OutputDuration <= 0 ||
      (plan.Codec != "libx264" && plan.Codec != "libx265" && plan.Codec != "libvpx-vp9")) {
    log("[ExportQuality] 无可靠原片码率/时长或使用自定义编码器，保留高质量参数");
    return plan;
  }

  const double budget = kBudgetFactor * source.VideoBitrate;
  log(
      format("[ExportQuality] source=%s codec=%s source_video_kbps=%.0f source_duration=%.3fs "
             "output_duration=%.3fs target_video_kbps=%.0f audio_kbps=%lld encoder=%s",
             in.SourcePath.c_str(), source.Codec.c_str(), source.VideoBitrate / 1000, source.Duration,
             in.OutputDuration, budget / 1000, static_cast<long long>(plan.AudioBitrate / 1000), plan.Codec.c_str()));

  // Declared outside the try block so the folder lasts until the function returns; on each later
  // way out its destructor clears the samples.
  std::unique_ptr<SamplingFolder> folder;
  try {
    folder = std::make_unique<SamplingFolder>(in.WorkFolder);
  } catch (const std::exception& e) {
    log(std::string("[ExportQuality] 无法创建抽样目录，保留高质量参数: ") + e.what());
    return plan;
  }

  std::pair<std::string, double> reference;
  try {
    reference = hooks.reference ? hooks.reference(ctx, folder->path())
                                : prepareExportQualityReference(ffmpeg, ctx, in, folder->path(), hooks);
  } catch (const std::exception& e) {
    log(std::string("[ExportQuality] 抽样失败，保留高质量参数: ") + e.what());
    return plan;
  }
  progress(20);

  auto [lo, hi] = crfRange(plan.Codec);
  std::vector<exportQualitySample> samples;
  // Trials measured ahead of the search, side by side: besides the trial the search needs now, the
  // next two on the way a source within its budget goes (a better quality, then a better one
  // still), else the one after it fails. The search takes whichever it needs, so it and the CRF it
  // settles on are the same as one trial at a time. Three at most: each trial's encoder has half
  // the processors, and on 8 of them four trials at once took 4.3 s where three took 3.4 s, so a
  // fourth slows the trials the search needs more than it may save it.
  std::map<int, std::variant<exportQualitySample, std::string>> measured;
  // For 18 to 28 with nothing measured, the candidates are 23, 20, 18 and 26, cut to the first
  // three. The CRF the search needs now is added first, so the cut can't drop it, and the lookup
  // after this call relies on that.
  auto measureAhead = [&](int low, int high) {
    std::vector<int> crfs;
    auto add = [&](int from, int to) {
      if (from > to) return std::optional<int>();
      const int crf = (from + to) / 2;
      if (!measured.count(crf) && std::find(crfs.begin(), crfs.end(), crf) == crfs.end()) crfs.push_back(crf);
      return std::optional<int>(crf);
    };
    const int mid = *add(low, high);
    if (const std::optional<int> better = add(low, mid - 1)) add(low, *better - 1);
    add(mid + 1, high);
    // Never more than the trials the search has left.
    crfs.resize(std::min<size_t>({crfs.size(), kTrialsAtOnce, static_cast<size_t>(kMaxTrials) - samples.size()}));
    std::vector<std::variant<exportQualitySample, std::string>> results(crfs.size());
    forEachConcurrently(crfs.size(), crfs.size(), [&](size_t i) {
      exportEncodingPlan trial = plan;
      trial.CRF = crfs[i];
      // A failure is stored as text rather than thrown, so a trial run ahead that fails matters
      // only if the search reaches its CRF. Each worker writes its own slot, and the shared map is
      // filled after they have finished.
      try {
        results[i] = measureExportQualityShared(ffmpeg, ctx, reference.first, folder->path(), reference.second, trial,
                                                crfs.size());
      } catch (const std::exception& e) {
        results[i] = std::string(e.what());
      }
    });
    for (size_t i = 0; i < crfs.size(); ++i) measured[crfs[i]] = std::move(results[i]);
  };
  while (lo <= hi && static_cast<int>(samples.size()) < kMaxTrials) {
    const int mid = (lo + hi) / 2;
    exportEncodingPlan trial = plan;
    trial.CRF = mid;
    exportQualitySample s;
    try {
      if (hooks.measure) {
        s = hooks.measure(ctx, reference.first, reference.second, trial);
      } else {
        if (!measured.count(mid)) measureAhead(lo, hi);
        const auto& result = measured.at(mid);
        if (const std::string* failure = std::get_if<std::string>(&result)) throw Error(*failure);
        s = std::get<exportQualitySample>(result);
      }
    } catch (const std::exception& e) {
      log(std::string("[ExportQuality] 抽样中断，使用已通过画质检查的结果或高质量参数: ") + e.what());
      break;
    }
    s.CRF = mid;
    samples.push_back(s);
    log(format("[ExportQuality] sample crf=%d ssim=%.6f video_kbps=%.0f budget_kbps=%.0f", mid, s.SSIM,
               s.Bitrate / 1000, budget / 1000));
    progress(20 + 15 * static_cast<double>(samples.size()));
    // Too low a quality moves the search to lower CRFs, but so does a passing trial within budget,
    // since there may be room for better. Only good quality over budget goes higher. With a budget
    // of 5000 kbps and passing trials, 23 at 4000, 20 at 6000, 21 at 5400 and 22 at 4500 end the
    // search with 22 as the best fit.
    if (s.SSIM < kSSIMThreshold || budget >= s.Bitrate) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }

  const exportQualitySample* chosen = nullptr;
  std::string reason;
  for (const auto& s : samples) {
    // The lowest CRF that meets both limits wins. The pointer into samples stays valid because
    // nothing is added after the loop.
    if (s.SSIM >= kSSIMThreshold && s.Bitrate <= budget && (!chosen || s.CRF < chosen->CRF)) chosen = &s;
  }
  if (chosen) {
    reason = "抽样画质达标，预计体积在预算内";
  } else {
    for (const auto& s : samples) {
      // When no passing sample fits the budget, the smallest passing one is taken, so the size may
      // exceed the budget but the quality threshold holds. If none passed, the plan's CRF is left
      // as it was.
      if (s.SSIM >= kSSIMThreshold && (!chosen || s.Bitrate < chosen->Bitrate)) chosen = &s;
    }
    if (chosen) reason = "体积预算与抽样画质冲突，优先保留画质";
  }

  const double elapsed = export_detail::secondsSince(start);
  if (chosen) {
    plan.CRF = chosen->CRF;
    const double audio = in.IncludeAudio ? static_cast<double>(plan.AudioBitrate) : 0;
    // Bits to megabytes: 4,000,000 of video plus 128,000 of audio over 60 s is 30.96 MB.
    const double sizeMB = (chosen->Bitrate + audio) * in.OutputDuration / 8000000;
    log(
        format("[ExportQuality] selected encoder=%s crf=%d ssim=%.6f estimated_size_mb=%.2f elapsed=%.2fs "
               "reason=%s（抽样估计，不是文件大小保证）",
               plan.Codec.c_str(), plan.CRF, chosen->SSIM, sizeMB, elapsed, reason.c_str()));
  } else {
    log(format("[ExportQuality] 无抽样结果达到画质阈值，回退保守参数 encoder=%s crf=%d elapsed=%.2fs",
               plan.Codec.c_str(), plan.CRF, elapsed));
  }
  progress(100);
  return plan;
}

}  // namespace tarvio
