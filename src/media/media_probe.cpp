/*
 * Answers a probe in two layers. The outer function screens the path, builds a key from the file's
 * stat values and looks in a mutex-guarded map; on a miss the inner one opens the file with
 * libavformat and copies what it finds into plain strings. The finished record is const and
 * shared, so a caller may keep it after the cache drops it. Failures are not stored, so a file
 * that could not be read is tried afresh next time.
 */
#include "media/media_probe.h"

#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace tarvio {

namespace {

// As FFprobe reads headers: a file that takes longer than this is left to FFprobe's own time-out.
constexpr std::chrono::seconds kOpenLimit{60};
// Counts entries, not bytes. Reaching it empties the whole map; there is no eviction by age.
constexpr std::size_t kCacheLimit = 4096;

// Prints the pair as it stands, neither reduced nor divided, so a zero denominator does no harm:
// 30000 and 1001 with '/' give "30000/1001", an unset rate gives "0/0".
std::string rational(AVRational q, char sep) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d%c%d", q.num, sep, q.den);
  return buf;
}

// FFprobe's print_time: N/A (left out) for no timestamp, else seconds with "%f".
std::string seconds(int64_t ts, AVRational base) {
  if (ts == AV_NOPTS_VALUE) return "";
  char buf[64];
  // A timestamp of 135000 in base 1/90000 prints as "1.500000".
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(ts) * av_q2d(base));
  return buf;
}

// Identifies one state of a file. A rewrite that changes size or time, or a replacement with a new
// inode, yields another key, so the old answer is simply no longer found.
struct Key {
  std::string path;
  long long size;
  long long mtimeNs;
  long long inode;
  bool operator<(const Key& o) const {
    return std::tie(path, size, mtimeNs, inode) < std::tie(o.path, o.size, o.mtimeNs, o.inode);
  }
};

std::mutex cacheMu;
// Hold cacheMu for as long as the returned reference is used: the language guards only the
// construction of the static map, not access to it.
std::map<Key, std::shared_ptr<const ProbedMedia>>& cache() {
  static std::map<Key, std::shared_ptr<const ProbedMedia>> m;
  return m;
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
};

// libavformat polls this during blocking work and gives up on a non-zero return. The steady clock
// keeps the limit unaffected by changes to the system time.
int interrupted(void* opaque) { return std::chrono::steady_clock::now() > static_cast<Deadline*>(opaque)->at ? 1 : 0; }

std::shared_ptr<const ProbedMedia> probeNow(const std::string& path) {
  // The log level is global to the process, so it is set once rather than on each probe.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return nullptr;
  // An absolute end time, so opening and reading the stream information share one allowance. It
  // lives on this stack frame, and fmt, which points to it, is closed before the function returns.
  Deadline deadline{std::chrono::steady_clock::now() + kOpenLimit};
  fmt->interrupt_callback = {interrupted, &deadline};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "scan_all_pmts", "1", 0);
  // Only local files, and only read as media: a playlist or list posing as a video is refused
  // before any file it names is opened.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kMediaDemuxers, 0);
  const int opened = avformat_open_input(&fmt, path.c_str(), nullptr, &options);
  // The open call leaves unused entries in the dictionary, so it is freed before the result is
  // looked at, on success and failure alike.
  av_dict_free(&options);
  if (opened < 0) return nullptr;  // fmt is freed on failure
  std::shared_ptr<ProbedMedia> media;
  // On failure media stays null, but control still reaches the close below, which a return here
  // would skip.
  if (avformat_find_stream_info(fmt, nullptr) >= 0) {
    media = std::make_shared<ProbedMedia>();
    if (fmt->iformat && fmt->iformat->name) media->formatName = fmt->iformat->name;
    // The container's duration counts microseconds: 12500000 becomes "12.500000". Stream durations
    // below use each stream's own time base.
    media->duration = seconds(fmt->duration, AV_TIME_BASE_Q);
    if (fmt->bit_rate > 0) media->bitRate = std::to_string(fmt->bit_rate);
    if (const int64_t size = fmt->pb ? avio_size(fmt->pb) : -1; size >= 0) media->size = std::to_string(size);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      AVStream* st = fmt->streams[i];
      const AVCodecParameters* par = st->codecpar;
      ProbedStream s;
      if (const char* type = av_get_media_type_string(par->codec_type)) s.codecType = type;
      if (const AVCodecDescriptor* cd = avcodec_descriptor_get(par->codec_id)) s.codecName = cd->name;
      if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        s.width = par->width;
        s.height = par->height;
        if (const char* pix = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format))) s.pixelFormat = pix;
        const AVRational sar = av_guess_sample_aspect_ratio(fmt, st, nullptr);
        // A zero numerator means the ratio is unknown, so the text stays empty instead of reading
        // "0:1".
        if (sar.num) s.sampleAspectRatio = rational(sar, ':');
      }
      s.frameRate = rational(st->r_frame_rate, '/');
      s.averageFrameRate = rational(st->avg_frame_rate, '/');
      s.timeBase = rational(st->time_base, '/');
      s.startTime = seconds(st->start_time, st->time_base);
      s.duration = seconds(st->duration, st->time_base);
      if (st->nb_frames) s.frames = std::to_string(st->nb_frames);
      if (par->bit_rate > 0) s.bitRate = std::to_string(par->bit_rate);
      s.attachedPicture = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
      if (const AVDictionaryEntry* rotate = av_dict_get(st->metadata, "rotate", nullptr, 0)) {
        s.rotateTag = rotate->value;
      }
      if (st->nb_side_data > 0) {
        s.hasSideData = true;
        const AVPacketSideData& sd = st->side_data[0];
        // The matrix is nine 32-bit integers; anything shorter than 36 bytes would be read past
        // its end.
        if (sd.type == AV_PKT_DATA_DISPLAYMATRIX && sd.size >= 9 * 4) {
          // A degenerate matrix (no scale) has no angle: it reads as no rotation rather than as garbage.
          const double degrees = av_display_rotation_get(reinterpret_cast<const int32_t*>(sd.data));
          // The cast drops the fraction towards zero, so 89.9 becomes 89.
          if (std::isfinite(degrees)) s.sideDataRotation = static_cast<long long>(degrees);
        }
      }
      media->streams.push_back(std::move(s));
    }
  }
  // Everything in media was copied, so nothing in it points into the context freed here.
  avformat_close_input(&fmt);
  return media;
}

}  // namespace

// The pointer leads into the streams vector and is good only while this object lives unchanged. A
// cover picture also has the type "video"; check attachedPicture where that matters.
const ProbedStream* ProbedMedia::first(const std::string& type) const {
  for (const ProbedStream& s : streams) {
    if (s.codecType == type) return &s;
  }
  return nullptr;
}

std::shared_ptr<const ProbedMedia> probeMediaInProcess(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted and keyed by its target's size,
  // time and inode.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // A name libavformat would read as another protocol ("x:…") is left to FFprobe.
  if (path.find(':') != std::string::npos && path.front() != '/') return nullptr;
  Key key{path, static_cast<long long>(st.st_size),
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_ino)};
  {
    // The lock covers the lookup alone, so a slow file does not hold up other probes. Two threads
    // that miss together both probe, and the later one overwrites the entry.
    std::lock_guard lock(cacheMu);
    auto it = cache().find(key);
    if (it != cache().end()) return it->second;
  }
  std::shared_ptr<const ProbedMedia> media = probeNow(path);
  if (media) {
    std::lock_guard lock(cacheMu);
    if (cache().size() >= kCacheLimit) cache().clear();
    cache()[key] = media;
  }
  return media;
}

}  // namespace tarvio
