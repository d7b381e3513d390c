/*
 * Decides whether a row of clips can be fed to FFmpeg as it stands, and writes the concat list
 * when it can. Clips are first screened on their own data, then probed by a small pool of threads,
 * and the results are compared with the first clip's in list order. Both probe paths, in-process
 * and FFprobe, fill the same struct, so the comparison needn't know which one ran. An unsuitable
 * clip comes back as a reason text instead of an exception, and the caller then builds the picture
 * another way.
 */
#include "export/export_concat_input.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "export/export_text.h"
#include "media/media_probe.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;
using export_detail::format;
using json = nlohmann::json;

namespace {

constexpr int kProbeWorkers = 4;
// In seconds, as is the clip duration it is compared with.
constexpr double kShortestClip = 0.04;
// Slack for taking a speed as 1 and an offset as 0: a speed of 1.0000005 counts as untouched,
// 1.00001 as a change.
constexpr double kExact = 0.000001;

// A missing or null field is fine and gives an empty text; another type clears ok. Nothing here
// sets ok back to true, so one flag can cover a whole run of reads.
std::string textOf(const json& obj, const char* key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) {
    ok = false;
    return "";
  }
  return it->get<std::string>();
}

int intOf(const json& obj, const char* key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // 1920 passes, while 1920.0 and "1920" are refused.
  if (!it->is_number_integer()) {
    ok = false;
    return 0;
  }
  const long long v = it->get<long long>();
  if (v < INT32_MIN || v > INT32_MAX) {
    ok = false;
    return 0;
  }
  return static_cast<int>(v);
}

// Go's strconv.ParseFloat as far as FFprobe's numbers need it.
bool parseGoFloat(const std::string& text, double& out) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  // strtod skips leading blanks and stops at the first character it can't use, so both ends are
  // checked: " 1.5", "1.5s" and "N/A" all fail, and out keeps its old value.
  if (end != begin + text.size() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
  out = v;
  return true;
}

}  // namespace

exportVideoStream decodeExportVideoStream(std::string_view reply) {
  const json doc = jsonio::parseSorted(reply);
  if (!doc.is_object()) throw Error("json: cannot unmarshal probe reply: not an object");
  auto streams = doc.find("streams");
  if (streams != doc.end() && !streams->is_null() && !streams->is_array()) {
    throw Error("json: cannot unmarshal probe reply: streams is not a list");
  }
  // The size is tested before element 0 is touched. A missing or null list lands here too and
  // counts as "not one video stream", not as a malformed reply.
  if (streams == doc.end() || !streams->is_array() || streams->size() != 1 || !(*streams)[0].is_object()) {
    throw Error(kClipNotSoleVideoStream);
  }
  const json& s = (*streams)[0];
  bool ok = true;
  exportVideoStream v;
  v.CodecType = textOf(s, "codec_type", ok);
  v.Codec = textOf(s, "codec_name", ok);
  v.Width = intOf(s, "width", ok);
  v.Height = intOf(s, "height", ok);
  v.PixelFormat = textOf(s, "pix_fmt", ok);
  v.FrameRate = textOf(s, "r_frame_rate", ok);
  v.TimeBase = textOf(s, "time_base", ok);
  v.AspectRatio = textOf(s, "sample_aspect_ratio", ok);
  v.StartTime = textOf(s, "start_time", ok);
  v.Duration = textOf(s, "duration", ok);
  // Tested before the codec type, so a codec_type that isn't text is reported as a malformed
  // reply, not as a clip without video.
  if (!ok) throw Error("json: cannot unmarshal probe reply: a stream field has the wrong type");
  if (v.CodecType != "video") throw Error(kClipNotSoleVideoStream);
  return v;
}

exportVideoStream probeExportVideoStream(const FFmpegWrapper& ffmpeg, const std::string& path, const Context& ctx,
                                         std::chrono::milliseconds timeout) {
  // FFprobe is started only when the in-process probe returns nothing. A file it could read but
  // that isn't a sole video stream fails here, without a second try.
  if (auto media = probeMediaInProcess(path)) {
    // The fields FFprobe would print for every stream of the file.
    if (media->streams.size() != 1 || media->streams[0].codecType != "video") throw Error(kClipNotSoleVideoStream);
    const ProbedStream& s = media->streams[0];
    exportVideoStream v;
    v.CodecType = s.codecType;
    v.Codec = s.codecName;
    v.Width = s.width;
    v.Height = s.height;
    v.PixelFormat = s.pixelFormat;
    v.FrameRate = s.frameRate;
    v.TimeBase = s.timeBase;
    v.AspectRatio = s.sampleAspectRatio;
    v.StartTime = s.startTime;
    v.Duration = s.duration;
    return v;
  }
  const Context limited = ctx.withTimeout(timeout);
  CombinedRun run = ffmpeg.runStdout(ffmpeg.resolveFFprobePath(),
                                     {"-v", "error", "-show_entries",
                                      "stream=codec_type,codec_name,width,height,pix_fmt,r_frame_rate,time_base,"
                                      "sample_aspect_ratio,start_time,duration",
                                      "-of", "json", path},
                                     limited);
  if (!run.ok()) throw *run.error;
  return decodeExportVideoStream(run.output);
}

// The order of the lines matters: in an ffconcat list, option and duration belong to the file line
// above them. A duration of 2.5 is written as 2.500000.
std::string exportConcatEntry(const std::string& absolutePath, double duration) {
  // The list's own reader passes its readers on to the entries: each entry names its own, so a
  // source that is itself a list is refused instead of followed.
  return "file " + concatQuotedPath(absolutePath) + "\n" + "option format_whitelist " + kMediaDemuxers + "\n" +
         format("duration %.6f\n", duration);
}

exportConcatCheck prepareExportConcatInput(const FFmpegWrapper& ffmpeg, const std::vector<VideoClipInfo>& clips,
                                           const std::string& pictureSource, const std::string& tempDir,
                                           const std::function<void(double)>& progress, const Context& ctx) {
  auto refuse = [](std::string reason) { return exportConcatCheck{std::nullopt, std::move(reason)}; };
  // Also covers an empty list, so streams[0] exists further down.
  if (clips.size() < 2) return refuse("单片段使用常规导出");

  std::vector<std::string> files;
  files.reserve(clips.size());
  for (const VideoClipInfo& c : clips) {
    // A speed of 0 or less counts as not set and so as normal speed, as RunExport treats it when
    // it builds its pieces.
    const bool slowed = c.Speed > 0 && std::fabs(c.Speed - 1) > kExact;
    if (c.Duration < kShortestClip || std::fabs(c.Offset) > kExact || slowed) return refuse("含裁剪、变速或极短片段");
    std::error_code ec;
    // Made absolute because FFmpeg resolves relative entries against the list's own folder, which
    // is tempDir.
    const fs::path file = fs::absolute(c.SourcePath.empty() ? pictureSource : c.SourcePath, ec);
    const std::string text = file.string();
    // The list is read line by line, so a line break in a path would cut its entry in two.
    if (ec || text.empty() || text.find_first_of("\r\n") != std::string::npos) {
      return refuse("片段路径无法用于连接清单");
    }
    files.push_back(text);
  }

  // Probes, at most four at a time; each slot is written by the one worker that took its index.
  const size_t n = clips.size();
  // Both vectors get their full size before the threads start. Each slot then has one writer and
  // nothing reallocates, so they need no lock.
  std::vector<exportVideoStream> streams(n);
  std::vector<std::optional<Error>> errors(n);
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;
  {
    // Leaving this block joins the threads, also when progress throws, so they can't outlive the
    // locals they refer to, and the slots are complete when read below.
    std::vector<std::jthread> workers;
    const int count = static_cast<int>(std::min<size_t>(kProbeWorkers, n));
    for (int w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < n; i = next++) {
          try {
            streams[i] = probeExportVideoStream(ffmpeg, files[i], ctx);
          } catch (const Error& e) {
            // An exception leaving a thread would end the process, so it is kept in the clip's
            // slot and looked at after the join.
            errors[i] = e;
          } catch (const std::exception& e) {
            errors[i] = Error(e.what());
          }
          {
            // Counted under the mutex, so the waiting loop can't miss the change between testing
            // its condition and going to sleep.
            std::lock_guard lock(mu);
            ++finished;
          }
          cv.notify_one();
        }
      });
    }
    // One report per finished probe, also when several finish together.
    size_t reported = 0;
    while (reported < n) {
      size_t done = 0;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return finished > reported; });
        // Copied so that progress runs without the lock, on the calling thread. With three clips,
        // one reported and all finished, the loop below sends 66.7 and then 100.
        done = finished;
      }
      while (reported < done) {
        ++reported;
        if (progress) progress(static_cast<double>(reported) / static_cast<double>(n) * 100);
      }
    }
  }

  const exportVideoStream& ref = streams[0];
  const double frame = exportFrameDuration(ref.FrameRate);
  if (ref.Codec != "h264" || ref.Width < 1 || ref.Height < 1 || !(frame > 0)) {
    return refuse("视频编码参数不满足直接连接条件");
  }

  std::string list = "ffconcat version 1.0\n";
  for (size_t i = 0; i < n; ++i) {
    const int k = static_cast<int>(i) + 1;
    // Looked at before the comparison: a failed probe leaves a default stream, which would
    // otherwise be reported as differing parameters.
    if (errors[i]) return refuse(format("片段 %d 探测失败: %s", k, errors[i]->what()));
    const exportVideoStream& s = streams[i];
    // Rates and ratios are compared as text, so "25/1" and "50/2" count as different.
    if (s.Codec != ref.Codec || s.Width != ref.Width || s.Height != ref.Height || s.PixelFormat != ref.PixelFormat ||
        s.FrameRate != ref.FrameRate || s.TimeBase != ref.TimeBase || s.AspectRatio != ref.AspectRatio) {
      return refuse(format("片段 %d 视频参数不一致", k));
    }
    double duration = 0;
    double start = 0;
    // The length may be off by one frame plus a millisecond. With a frame of 0.04 s and a clip of
    // 2 s, a stream of 2.03 s passes and one of 2.05 s is refused.
    if (!parseGoFloat(s.Duration, duration) || !parseGoFloat(s.StartTime, start) || std::fabs(start) > 0.001 ||
        duration <= 0 || std::fabs(duration - clips[i].Duration) > 0.001 + frame) {
      return refuse(format("片段 %d 需要重新裁剪时长", k));
    }
    // The entry gets the timeline's duration, not the probed one, because the concat reader starts
    // the next file after it; small differences then don't add up.
    list += exportConcatEntry(files[i], clips[i].Duration);
  }

  const std::string path = (fs::path(tempDir) / "export_input.ffconcat").string();
  try {
    // Written once all clips have passed, and a failed write is a refusal as well, so the export
    // can still go the other way.
    export_detail::writePrivateFile(path, list);
  } catch (const std::exception& e) {
    return refuse(std::string("创建连接清单失败: ") + e.what());
  }
  return exportConcatCheck{exportConcatInput{path, ref.Width, ref.Height, ref.FrameRate, ref.PixelFormat}, ""};
}

}  // namespace tarvio
