/*
 * Makes small media files with ffmpeg, inspects media with ffprobe or by decoding a pixel, and
 * parses WAV files directly. The generators and probes go through runTool, which turns a failed
 * command into an exception, so callers need not check exit codes. Separately, it writes playlists
 * under media file names and counts file opens through inotify, so a test can tell whether a file
 * named in a list was touched.
 */
#include "support/media_support.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/process.h"
#include "support/test_support.h"

namespace tarvio::test {

std::string runTool(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.argv = argv;
  o.captureStdout = true;
  o.captureStderr = true;
  ProcessResult r = runProcess(std::move(o));
  if (!r.ok()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd + "\n" + r.stderrText);
  }
  // Standard output is returned byte for byte and may be binary, as lumaAt needs.
  return r.stdoutText;
}

std::filesystem::path makeColourClip(const std::filesystem::path& path, double seconds, bool withAudio,
                                     const std::string& size, const std::string& rate, const std::string& colour) {
  // to_string writes six decimals, so 1.5 becomes "1.500000"; shorter fractions of a second are
  // rounded.
  std::string d = std::to_string(seconds);
  std::vector<std::string> argv = {
      "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size + ":r=" + rate + ":d=" + d};
  // The argument order matters: ffmpeg applies options to the next file named, so both inputs must
  // precede the codec options, and those must precede the output path. The tone lasts as long as
  // the picture.
  if (withAudio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + d});
  // yuv420p halves the colour planes in both directions, so libx264 needs an even width and height
  // in size.
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (withAudio) argv.insert(argv.end(), {"-c:a", "aac", "-ac", "2"});
  argv.insert(argv.end(), {"-y", path.string()});
  runTool(argv);
  return path;
}

std::filesystem::path makeToneWav(const std::filesystem::path& path, double seconds, int frequency, int channels) {
  // The sine source is mono; -ac 2 or more spreads that one tone over the requested channels.
  runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
           "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100:duration=" + std::to_string(seconds),
           "-c:a", "pcm_s16le", "-ac", std::to_string(channels), "-y", path.string()});
  return path;
}

std::vector<ListPosingAsMedia> writeListsPosingAsMedia(const std::filesystem::path& segment,
                                                       const std::filesystem::path& canary) {
  const std::filesystem::path folder = segment.parent_path();
  // Some entries below are bare file names, which a reader resolves against the list's own folder,
  // so both files must sit beside the lists.
  if (canary.parent_path() != folder) throw std::runtime_error("the lists name files of their own folder");
  const std::string seg = segment.string(), segName = segment.filename().string();
  const std::string can = canary.string(), canName = canary.filename().string();
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"hls",
       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + seg + "\n#EXTINF:1.0,\n" + canName + "\n#EXT-X-ENDLIST\n"},
      {"hls address", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile://" + seg + "\n#EXTINF:1.0,\nfile://" +
                          can + "\n#EXT-X-ENDLIST\n"},
      {"dash",
       "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
       "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\" "
       "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n<Period>\n"
       "<AdaptationSet mimeType=\"video/mp2t\">\n<Representation id=\"v\" bandwidth=\"100000\">\n<BaseURL>" +
           segName +
           "</BaseURL>\n</Representation>\n</AdaptationSet>\n"
           "<AdaptationSet mimeType=\"video/mp2t\">\n<Representation id=\"c\" bandwidth=\"100000\">\n<BaseURL>" +
           canName + "</BaseURL>\n</Representation>\n</AdaptationSet>\n</Period>\n</MPD>\n"},
      {"concat", "ffconcat version 1.0\nfile " + segName + "\nfile " + canName + "\n"},
  };
  std::vector<ListPosingAsMedia> out;
  for (const auto& [kind, text] : lists) {
    // The .mp4 ending contradicts the content: "hls address" becomes "hls address clip.mp4" but
    // holds playlist text.
    const std::filesystem::path path = folder / (kind + " clip.mp4");
    writeFile(path, text);
    out.push_back({kind, path});
  }
  return out;
}

// Non-blocking mode lets opens() drain the queue and return instead of waiting for the next event.
// Only opens after the watch is added are seen.
OpenWatch::OpenWatch(const std::vector<std::filesystem::path>& files) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
  for (const auto& f : files) {
    if (::inotify_add_watch(fd_, f.c_str(), IN_OPEN) < 0) {
      // close may overwrite errno, so it is saved first. The descriptor must be closed here
      // because a constructor that throws never runs its destructor.
      const int e = errno;
      ::close(fd_);
      throw std::runtime_error("inotify_add_watch " + f.string() + ": " + std::strerror(e));
    }
  }
}

OpenWatch::~OpenWatch() { ::close(fd_); }

// Adds newly queued events to a running total, so a second call without further opens returns the
// same number. The kernel may merge identical unread events, so the total can be lower than the
// real number of opens, though not zero after one.
int OpenWatch::opens() {
  // The buffer is aligned for the event struct because the loop below casts positions in it
  // directly.
  alignas(inotify_event) char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->mask & IN_OPEN) ++opens_;
      // Records vary in length: the fixed header is followed by len bytes of name. For a watched
      // file len is 0, so the step is just the 16-byte header.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return opens_;
}

namespace {

// The fmt fields and the data chunk of a RIFF/WAVE file, its samples read as Wav's sample type.
template <class Wav>
Wav readWavAs(const std::filesystem::path& path) {
  using Sample = typename decltype(Wav::samples)::value_type;
  std::string bytes = readFile(path);
  // Copying with memcpy avoids misaligned reads. The bytes are taken in host order, which matches
  // the format's little-endian fields on a little-endian machine.
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error("not a WAV file: " + path.string());
  }
  Wav w;
  // The first chunk follows the 12-byte header: "RIFF", a four-byte size and "WAVE".
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::string id = bytes.substr(at, 4);
    uint32_t size = u32(at + 4);
    size_t body = at + 8;
    if (id == "fmt ") {
      // Offsets count from the chunk body; bytes 8 to 13, the byte rate and block alignment, are
      // skipped.
      w.formatTag = u16(body);
      w.channels = u16(body + 2);
      w.sampleRate = static_cast<int>(u32(body + 4));
      w.bitsPerSample = u16(body + 14);
    } else if (id == "data") {
      // The declared size is capped at the bytes present, as a streamed file may carry a
      // placeholder size. With 7 bytes left and two-byte samples, 3 samples are kept and the odd
      // byte is dropped.
      size_t n = std::min<size_t>(size, bytes.size() - body) / sizeof(Sample);
      w.samples.resize(n);
      std::memcpy(w.samples.data(), bytes.data() + body, n * sizeof(Sample));
    }
    // Chunks are padded to an even length that size leaves out. A 5-byte chunk at 12 has its body
    // at 20, and the next chunk starts at 26.
    at = body + size + (size & 1);
  }
  return w;
}

}  // namespace

WavFile readWav(const std::filesystem::path& path) { return readWavAs<WavFile>(path); }

// The sample type comes from the function chosen, not from the file, so check formatTag and
// bitsPerSample before relying on the values.
FloatWavFile readFloatWav(const std::filesystem::path& path) { return readWavAs<FloatWavFile>(path); }

nlohmann::json probeMedia(const std::filesystem::path& path) {
  return nlohmann::json::parse(
      runTool({"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", path.string()}));
}

nlohmann::json firstStream(const nlohmann::json& probe, const std::string& kind) {
  for (const auto& s : probe.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == kind) return s;
  }
  // No matching stream gives a JSON null, which callers can test with is_null().
  return nullptr;
}

double formatDuration(const nlohmann::json& probe) {
  // ffprobe writes the duration as a JSON string, hence stod; a container without one makes at()
  // throw.
  return std::stod(probe.at("format").at("duration").get<std::string>());
}

int lumaAt(const std::filesystem::path& video, double time, int x, int y) {
  // Cropping to 1x1 in 8-bit grey makes the whole output one byte, the brightness at x, y.
  std::string frame = runTool({"ffmpeg", "-v", "error", "-ss", std::to_string(time), "-i", video.string(), "-frames:v",
                               "1", "-vf", "format=gray,crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-f",
                               "rawvideo", "-pix_fmt", "gray", "-"});
  if (frame.empty()) throw std::runtime_error("no frame decoded from " + video.string());
  // Without the cast, a brightness of 200 would come out as -56 where char is signed.
  return static_cast<unsigned char>(frame[0]);
}

}  // namespace tarvio::test
