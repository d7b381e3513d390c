#pragma once
// Tiny media files made with FFmpeg's lavfi sources, and independent readers to check results.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvio::test {

// Runs a program (argv), returns its standard output; throws std::runtime_error with the
// standard error when it fails.
std::string runTool(const std::vector<std::string>& argv);

// A colour video (H.264, yuv420p) of the given size and rate, with a 440 Hz AAC tone unless silent.
std::filesystem::path makeColourClip(const std::filesystem::path& path, double seconds = 2.0, bool withAudio = true,
                                     const std::string& size = "320x240", const std::string& rate = "25",
                                     const std::string& colour = "0x336699");
// A sine tone as 16-bit PCM WAV (44100 Hz, stereo unless channels says otherwise).
std::filesystem::path makeToneWav(const std::filesystem::path& path, double seconds, int frequency = 1000,
                                  int channels = 2);

// The fields of a PCM WAV file and its interleaved 16-bit samples.
struct WavFile {
  int formatTag = 0;
  int channels = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  std::vector<int16_t> samples;
  double seconds() const {
    return channels && sampleRate ? static_cast<double>(samples.size()) / channels / sampleRate : 0;
  }
};
WavFile readWav(const std::filesystem::path& path);

// The same for 32-bit float WAV (pcm_f32le): interleaved samples.
struct FloatWavFile {
  int formatTag = 0;  // 3 (IEEE float), or 0xFFFE (extensible) when a channel layout is set
  int channels = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  std::vector<float> samples;
  size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
};
FloatWavFile readFloatWav(const std::filesystem::path& path);

// ffprobe's -show_format -show_streams reply.
nlohmann::json probeMedia(const std::filesystem::path& path);
// The first stream of a kind ("video", "audio") of a probe reply, or null.
nlohmann::json firstStream(const nlohmann::json& probe, const std::string& kind);
double formatDuration(const nlohmann::json& probe);

// Media files that are really lists of other files, as a downloaded "video" may be: FFmpeg's HLS,
// DASH and concat readers would open what they name. Each list is a "<kind> clip.mp4" in the
// folder of `segment` and `canary` (real clips) and names both, by absolute path, relative name or
// file:// address.
struct ListPosingAsMedia {
  std::string kind;
  std::filesystem::path path;
};
std::vector<ListPosingAsMedia> writeListsPosingAsMedia(const std::filesystem::path& segment,
                                                       const std::filesystem::path& canary);

// Counts the openings of the watched files by any process (inotify), from its construction on.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<std::filesystem::path>& files);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  // The openings seen so far (an opening is queued before the open call returns).
  int opens();

 private:
  int fd_ = -1;
  int opens_ = 0;
};

// The luma of one pixel of the frame at `time` seconds.
int lumaAt(const std::filesystem::path& video, double time, int x, int y);

}  // namespace tarvio::test
