#pragma once
// FFprobe's answers read in-process through libavformat, so a probe costs a file open instead of a
// process start (which loads hundreds of shared libraries). The values are the texts FFprobe
// prints for the same fields, so callers parse them exactly as they parse FFprobe's output.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvio {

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

// The probe of a regular file, or null when libavformat cannot open or read it (the caller then
// runs FFprobe, whose error text it reports). Answers are kept per path, size and modification
// time, so the slices of one source and repeated probes within an operation cost one open.
std::shared_ptr<const ProbedMedia> probeMediaInProcess(const std::string& path);

}  // namespace tarvio
