#pragma once
// FFprobe's answers read in-process through libavformat, so a probe costs a file open instead of a
// process start (which loads hundreds of shared libraries). The values are the texts FFprobe
// prints for the same fields, so callers parse them exactly as they parse FFprobe's output.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvio {

// The readers (FFmpeg's demuxer names, as its format_whitelist option takes them) a file is opened
// with, in this process and in every FFmpeg and FFprobe run: the containers and plain streams that
// hold video or sound (MP4/MOV/M4A/3GP, Matroska/WebM, AVI, FLV, MPEG-TS, MPEG-PS, ASF/WMV, Ogg, WAV,
// AIFF, MP3, AAC, FLAC, H.264 and HEVC streams). Every reader that opens what a file names is left
// out (HLS and DASH playlists, concat lists, image sequences and the like): a user's "video" that is
// such a list must never make FFmpeg read another of the user's files. So are the readers of
// pictures and text, which the application never imports through FFmpeg.
inline constexpr char kMediaDemuxers[] = "mov,matroska,avi,flv,mpegts,mpeg,asf,ogg,wav,aiff,mp3,aac,flac,h264,hevc";

// One stream as FFprobe's -show_streams prints it; an empty text is a field FFprobe leaves out
// ("N/A" or unknown).
struct ProbedStream {
  std::string codecType;           // codec_type
  std::string codecName;           // codec_name
  int width = 0;                   // width (video)
  int height = 0;                  // height (video)
  std::string pixelFormat;         // pix_fmt (video)
  std::string sampleAspectRatio;   // sample_aspect_ratio "n:d" (video)
  std::string frameRate;           // r_frame_rate "n/d"
  std::string averageFrameRate;    // avg_frame_rate "n/d"
  std::string timeBase;            // time_base "n/d"
  std::string startTime;           // start_time "%f"
  std::string duration;            // duration "%f"
  std::string frames;              // nb_frames
  std::string bitRate;             // bit_rate
  bool attachedPicture = false;    // disposition.attached_pic (a cover picture)
  std::string rotateTag;           // tags.rotate
  bool hasSideData = false;        // side_data_list is present
  long long sideDataRotation = 0;  // the first side data's rotation (0 when it has none)
};

struct ProbedMedia {
  std::string formatName;  // format=format_name, the demuxer ("mov,mp4,m4a,3gp,3g2,mj2", "tty")
  std::string duration;    // format=duration "%f"; empty for N/A
  std::string bitRate;     // format=bit_rate
  std::string size;        // format=size, in bytes
  std::vector<ProbedStream> streams;
  // The first stream of a type ("video", "audio"), as -select_streams v:0 / a:0 picks it.
  const ProbedStream* first(const std::string& type) const;
};

// The probe of a regular file, or null when libavformat cannot open or read it with the readers of
// kMediaDemuxers (the caller then runs FFprobe, whose error text it reports). Answers are kept per path, size and
// modification time, so the slices of one source and repeated probes within an operation cost one open.
std::shared_ptr<const ProbedMedia> probeMediaInProcess(const std::string& path);

}  // namespace tarvio
