// Probes: durations, picture size, frame rate and the presence of video or audio streams.
#include <charconv>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/ffmpeg_internal.h"
#include "media/ffmpeg_wrapper.h"
#include "media/media_probe.h"
#include "media/wav_header.h"
#include "util/ascii.h"
#include "util/json_io.h"
#include "util/quote.h"

namespace tarvio {

using namespace ffmpeg_detail;

namespace {

// The reply is the bare number: noprint_wrappers drops the section lines and nokey drops the
// "duration=" prefix, so the trimmed output can go straight to parseFloat.
const std::vector<std::string> kDurationArgs = {
    "-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1"};

// The argument list is taken by value, so the shared kDurationArgs constant stays as it is between
// calls. The path goes last, as FFprobe's input.
std::vector<std::string> withPath(std::vector<std::string> args, const std::string& path) {
  args.push_back(path);
  return args;
}

// No stream is selected here, because a cover picture may come before the real video stream;
// parseProbedVideoKind picks the right one from the full list.
std::vector<std::string> videoKindArgs(const std::string& path) {
  return {"-v",
          "error",
          "-show_entries",
          "stream=codec_type,codec_name:stream_disposition=attached_pic:format=format_name",
          "-of",
          "json",
          path};
}

// With a selector such as "a:0" the reply is the one word "audio", or nothing when no stream
// matches.
std::vector<std::string> streamTypeArgs(const char* selector, const std::string& path) {
  return {"-v",
          "error",
          "-select_streams",
          selector,
          "-show_entries",
          "stream=codec_type",
          "-of",
          "default=noprint_wrappers=1:nokey=1",
          path};
}

}  // namespace

// Takes the text between the first "Duration: " and the next comma, so "Duration: 00:01:02.50,
// start: 0" hands "00:01:02.50" to parseDuration. When the key or the comma is missing, or
// parseDuration throws an Error, the result is false and seconds keeps its old value.
bool parseBannerDuration(const std::string& output, double& seconds) {
  static constexpr std::string_view kKey = "Duration: ";
  auto at = output.find(kKey);
  if (at == std::string::npos) return false;
  auto from = at + kKey.size();
  auto comma = output.find(',', from);
  if (comma == std::string::npos) return false;
  try {
    seconds = parseDuration(output.substr(from, comma - from));
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Returns the size as shown on screen, width first, from the first stream alone. Both FFprobe's
// reply and the JSON that GetVideoResolution builds itself come through here, so a change to the
// rotation rules reaches both.
std::pair<int, int> parseProbedResolution(const std::string& text) {
  auto unparsable = [&] { return Error("could not parse video resolution: " + text); };
  nlohmann::json doc = jsonio::parseSortedOrDiscarded(text);
  if (doc.is_discarded() || !doc.is_object()) throw unparsable();
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array() || streams->empty()) throw unparsable();
  const nlohmann::json& s = streams->front();
  if (!s.is_object()) throw unparsable();
  // A missing or null field reads as 0: a missing width then ends in the invalid-size error, and a
  // missing rotation means none. A field of another type, such as a string or a fraction, rejects
  // the whole reply.
  auto integer = [&](const nlohmann::json& obj, const char* key) -> long long {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) throw unparsable();
    return it->get<long long>();
  };
  long long width = integer(s, "width");
  long long height = integer(s, "height");
  if (width <= 0 || height <= 0) {
    throw Error("video resolution is invalid: " + std::to_string(width) + "x" + std::to_string(height));
  }

  // The rotate tag is text. from_chars reads a minus sign but not a plus, so "+90" loses its plus
  // first. The whole text has to be a number: "90deg" leaves the rotation at 0 and is not an
  // error.
  long long rotation = 0;
  if (auto tags = s.find("tags"); tags != s.end() && tags->is_object()) {
    if (auto rot = tags->find("rotate"); rot != tags->end() && rot->is_string()) {
      long long v = 0;
      const std::string& t = rot->get_ref<const std::string&>();
      std::string_view digits = t;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) rotation = v;
    }
  }
  // A rotation other than zero in the first side data entry wins over the tag; a zero or absent
  // one leaves the tag's value in force.
  if (auto side = s.find("side_data_list"); side != s.end() && side->is_array() && !side->empty()) {
    if (side->front().is_object()) {
      long long v = integer(side->front(), "rotation");
      if (v != 0) rotation = v;
    }
  }
  // The remainder keeps the sign in C++, so a negative angle is moved up by one turn: -90 becomes
  // 270, and 450 becomes 90. Either one swaps the sides, so 1920x1080 is returned as 1080x1920; 0
  // and 180 leave them in place.
  rotation %= 360;
  if (rotation < 0) rotation += 360;
  if (rotation == 90 || rotation == 270) return {static_cast<int>(height), static_cast<int>(width)};
  return {static_cast<int>(width), static_cast<int>(height)};
}

// Returns the container's format name and the codec of the first video stream that is not a cover
// picture. A reply with no such stream, or with no stream list at all, is no error: the codec
// fields stay unset and the caller decides. A list or an entry of the wrong JSON type does throw.
ProbedVideoKind parseProbedVideoKind(const std::string& text) {
  auto unparsable = [&] { return Error("could not parse video streams: " + text); };
  nlohmann::json doc = jsonio::parseSortedOrDiscarded(text);
  if (doc.is_discarded() || !doc.is_object()) throw unparsable();
  // An absent or non-text field becomes an empty string, so a stream without a codec name can
  // still be accepted.
  auto text_of = [](const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ProbedVideoKind kind;
  if (auto format = doc.find("format"); format != doc.end()) {
    if (!format->is_object()) throw unparsable();
    kind.format = text_of(*format, "format_name");
  }
  auto streams = doc.find("streams");
  if (streams == doc.end()) return kind;
  if (!streams->is_array()) throw unparsable();
  for (const nlohmann::json& s : *streams) {
    if (!s.is_object()) throw unparsable();
    if (text_of(s, "codec_type") != "video") continue;
    // A stream is skipped only when attached_pic is an integer other than zero; without a
    // disposition it counts as ordinary video.
    if (auto d = s.find("disposition"); d != s.end() && d->is_object()) {
      if (auto pic = d->find("attached_pic");
          pic != d->end() && pic->is_number_integer() && pic->get<long long>() != 0) {
        continue;
      }
    }
    kind.codecType = "video";
    kind.codecName = text_of(s, "codec_name");
    break;
  }
  return kind;
}

// The names have to match exactly, except for the "_pipe" ending: "png_pipe" is refused, while a
// list of names such as "mov,mp4" passes. Either the format or the codec is enough to refuse the
// stream.
bool isRealVideo(const std::string& format, const std::string& codec) {
  // Text-mode pictures: a terminal screen (tty, which takes any long .txt) and the text-art formats.
  static const std::set<std::string> kTextFormats = {"tty", "bin", "xbin", "adf", "idf"};
  static const std::set<std::string> kTextCodecs = {"ansi", "bintext", "xbin", "idf"};
  if (kTextFormats.count(format) || kTextCodecs.count(codec)) return false;
  // Still pictures: the image readers ("image2", and "<format>_pipe" for one read by its content).
  if (format == "image2" || format == "image2pipe") return false;
  constexpr std::string_view kPipe = "_pipe";
  // The size test comes first so that the subtraction cannot wrap below zero for a short name.
  if (format.size() > kPipe.size() && format.compare(format.size() - kPipe.size(), kPipe.size(), kPipe) == 0) {
    return false;
  }
  return true;
}

// Reads a fraction such as "30000/1001" (about 29.97) or a plain number. For "0/0" the division is
// skipped, the whole text then fails as a plain number, and the method throws.
double parseProbedFrameRate(const std::string& text) {
  // Exactly one slash makes a fraction; "1/2/3" goes on to the plain number test and fails there.
  if (auto slash = text.find('/'); slash != std::string::npos && text.find('/', slash + 1) == std::string::npos) {
    double num = 0, den = 0;
    if (parseFloat(std::string_view(text).substr(0, slash), num) &&
        parseFloat(std::string_view(text).substr(slash + 1), den) && den != 0) {
      return num / den;
    }
  }
  double value = 0;
  if (parseFloat(text, value) && value > 0) return value;
  throw Error("could not parse video frame rate " + quoteGo(text));
}

namespace {

// The format duration read in-process; empty when it is not a number there (FFprobe then has its say).
std::optional<double> inProcessDuration(const std::string& path) {
  auto media = probeMediaInProcess(path);
  double seconds = 0;
  if (media && parseFloat(media->duration, seconds)) return seconds;
  return std::nullopt;
}

}  // namespace

// Tries the in-process reader, then FFprobe, then the banner FFmpeg prints, and returns the first
// usable answer. The first two have to give a value above zero, so a reported 0 moves on to the
// next source.
double FFmpegWrapper::GetVideoDuration(const std::string& path) const {
  if (std::optional<double> seconds = inProcessDuration(path); seconds && *seconds > 0) return *seconds;
  CombinedRun probe = runFFprobe(withPath(kDurationArgs, path));
  // FFprobe's text is kept beyond the parse because the final error quotes it beside FFmpeg's.
  std::string text = trimASCIISpace(probe.output);
  double seconds = 0;
  if (probe.ok() && parseFloat(text, seconds) && seconds > 0) return seconds;

  // Only the headers are read: the same limit as FFprobe's (a FIFO or a stalled disk never ends).
  CombinedRun banner = runCombined(ffmpegPath(), {"-hide_banner", "-i", path}, Context().withTimeout(kFFprobeTimeout));
  // The run's status is not tested: FFmpeg given an input and no output ends with an error even
  // after it has printed a good banner.
  if (parseBannerDuration(banner.output, seconds)) return seconds;
  throw Error("could not read video duration: ffprobe=" + text + ", ffmpeg=" + trimASCIISpace(banner.output));
}

// Goes from the cheapest source to the dearest: the WAV header, the in-process reader, FFprobe,
// then a full decode. Unlike GetVideoDuration it accepts a length of 0 from the earlier sources.
double FFmpegWrapper::GetAudioDuration(const std::string& path) const {
  // Dubbed lines are plain WAV: their header gives FFprobe's answer without starting it.
  if (std::optional<double> wav = readWavDuration(path)) return *wav;
  if (std::optional<double> seconds = inProcessDuration(path)) return *seconds;
  CombinedRun probe = runFFprobe(withPath(kDurationArgs, path));
  double seconds = 0;
  if (probe.ok() && parseFloat(trimASCIISpace(probe.output), seconds)) return seconds;
  return getAudioDurationFallback(path);
}

// Decodes the file into the null output, which writes nothing, and reads the length from the text
// of that run. Its status is not looked at; a missing or unreadable length is what throws.
double FFmpegWrapper::getAudioDurationFallback(const std::string& path) const {
  CombinedRun decode = runFFmpeg({"-i", path, "-f", "null", "-"});
  double seconds = 0;
  if (parseBannerDuration(decode.output, seconds)) return seconds;
  throw Error("could not parse audio duration from: " + path);
}

// When the in-process reader finds a video stream, its values are put into the JSON shape of an
// FFprobe reply, and parseProbedResolution applies the rotation. Otherwise FFprobe is run for the
// first video stream.
std::pair<int, int> FFmpegWrapper::GetVideoResolution(const std::string& path) const {
  auto media = probeMediaInProcess(path);
  if (const ProbedStream* v = media ? media->first("video") : nullptr) {
    // The same reply FFprobe would give, read by the same reader.
    nlohmann::json stream = {{"width", v->width}, {"height", v->height}};
    if (!v->rotateTag.empty()) stream["tags"] = {{"rotate", v->rotateTag}};
    if (v->hasSideData) {
      nlohmann::json side = nlohmann::json::object();
      // A zero rotation is left out, which the parser reads as 0, so the rotate tag still counts.
      if (v->sideDataRotation != 0) side["rotation"] = v->sideDataRotation;
      stream["side_data_list"] = nlohmann::json::array({side});
    }
    return parseProbedResolution(nlohmann::json{{"streams", nlohmann::json::array({stream})}}.dump());
  }
  CombinedRun probe =
      runFFprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream=width,height:stream_tags=rotate:stream_side_data=rotation", "-of", "json", path});
  std::string text = trimASCIISpace(probe.output);
  if (!probe.ok()) throw Error("could not read video resolution: " + probe.error->message() + ": " + text);

  return parseProbedResolution(text);
}

double FFmpegWrapper::GetVideoFrameRate(const std::string& path) const {
  auto media = probeMediaInProcess(path);
  // Once the in-process reader has a video stream its rate is final: a text that does not parse
  // throws here, with no second try through FFprobe.
  if (const ProbedStream* v = media ? media->first("video") : nullptr) return parseProbedFrameRate(v->averageFrameRate);
  CombinedRun probe = runFFprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate",
                                  "-of", "default=noprint_wrappers=1:nokey=1", path});
  std::string text = trimASCIISpace(probe.output);
  if (!probe.ok()) throw Error("cannot read video frame rate: " + probe.error->message() + ": " + text);
  return parseProbedFrameRate(text);
}

// Checks the path, then the file, then its size, so that these simple failures get their own
// message before a probe is started. It returns quietly when a real video stream exists and throws
// otherwise.
void FFmpegWrapper::ValidateVideoStream(const std::string& path) const {
  if (trimASCIISpace(path).empty()) throw Error("video path is empty");
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    // A missing file can be reported by the status alone, without an error code, so the system's
    // usual text for it is supplied.
    std::string why = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    throw Error("video file is unavailable: stat " + path + ": " + why);
  }
  // Only a regular file has a size that says something about its content. When the size cannot be
  // read, the probe below decides.
  if (std::filesystem::is_regular_file(st)) {
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size == 0) throw Error("video file is empty");
  }
  // A video stream alone is not enough: FFmpeg reads a long text file as a terminal screen and a
  // picture as a one-frame stream, and a sound file's cover picture is a video stream too.
  if (auto media = probeMediaInProcess(path)) {
    // The first video stream that is not a cover picture settles the matter, for or against. When
    // the loop finds none, FFprobe is still asked.
    for (const ProbedStream& s : media->streams) {
      if (s.codecType != "video" || s.attachedPicture) continue;
      if (!isRealVideo(media->formatName, s.codecName)) throw Error("no video stream found");
      return;
    }
  }
  CombinedRun probe = runFFprobe(videoKindArgs(path));
  std::string text = trimASCIISpace(probe.output);
  if (!probe.ok()) throw Error("cannot read video stream: " + probe.error->message() + ": " + text);
  const ProbedVideoKind kind = parseProbedVideoKind(text);
  if (kind.codecType != "video" || !isRealVideo(kind.format, kind.codecName)) throw Error("no video stream found");
}

// A sound stream found in-process is enough; finding none is not final, and FFprobe is asked
// before the method throws.
void FFmpegWrapper::ValidateAudioStream(const std::string& path) const {
  if (path.empty()) throw Error("media path is empty");
  if (auto media = probeMediaInProcess(path); media && media->first("audio")) return;
  CombinedRun probe = runFFprobe(streamTypeArgs("a:0", path));
  std::string text = trimASCIISpace(probe.output);
  if (!probe.ok()) throw Error("cannot read audio stream: " + probe.error->message() + ": " + text);
  // An empty reply from a successful run means that nothing matched "a:0".
  if (text != "audio") throw Error(ErrNoAudioStream);
}

// Looks for "Audio:" in FFmpeg's description of the input. The run's status is ignored, as a run
// without an output ends with an error anyway.
bool FFmpegWrapper::probeHasAudioStream(const std::string& path) const {
  if (auto media = probeMediaInProcess(path); media && media->first("audio")) return true;
  CombinedRun banner = runCombined(ffmpegPath(), {"-i", path, "-hide_banner"}, Context().withTimeout(kFFprobeTimeout));
  return banner.output.find("Audio:") != std::string::npos;
}

}  // namespace tarvio
