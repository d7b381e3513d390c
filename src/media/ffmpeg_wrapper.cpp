#include "media/ffmpeg_wrapper.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/ffmpeg_internal.h"
#include "media/media_probe.h"
#include "platform/file_writer.h"
#include "platform/process.h"
#include "platform/self_info.h"
#include "util/ascii.h"

namespace tarvio {

namespace ffmpeg_detail {

std::string format(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

bool parseFloat(std::string_view text, double& out) {
  if (text.empty()) return false;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = negative ? -v : v;
  return true;
}

Error commandError(std::string_view context, const CombinedRun& run) {
  std::string cause = run.error ? run.error->message() : std::string("unknown error");
  Error e(std::string(context) + ": " + cause + ", output: " + run.output);
  if (run.error) {
    for (const Sentinel* kind : run.error->kinds()) e.with(*kind);
  }
  return e;
}

void writeWorkingFile(const std::filesystem::path& path, std::string_view content) {
  WriteFolder(path.parent_path()).writeFile(path.filename().string(), content, FileMode{0644, false});
}

void removeWorkingFile(const std::filesystem::path& path) {
  std::error_code ec;
  removeTree(path, ec);  // best effort: a leftover working file harms nothing
}

}  // namespace ffmpeg_detail

using namespace ffmpeg_detail;

namespace {

// Relative candidates under each base folder, in order. The product's Windows layout lists each
// of these with ".exe" first; here programs carry no extension, so each place is listed once.
constexpr const char* kCandidateNames[] = {
    "dlenv/ffmpeg/bin/ffmpeg",
    "dlenv/video_translator_env/ffmpeg/bin/ffmpeg",
    "dlenv/video_translator_env/ffmpeg/ffmpeg",
    "ffmpeg/bin/ffmpeg",
    "ffmpeg",
};

// FFmpeg writes its -progress feed in short lines; a longer one means the feed is broken.
constexpr size_t kMaxFeedLine = 64 * 1024;

std::string exitText(const ProcessResult& r) {
  if (r.termSignal != 0) {
    std::string name = ::strsignal(r.termSignal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(r.exitCode);
}

// Runs program with args, its output handled as opts says; a failure to start or a non-zero exit
// is kept in run.error instead of thrown (an empty result when the program could not run).
ProcessResult runRecorded(CombinedRun& run, ProcessOptions opts, const std::string& program,
                          const std::vector<std::string>& args, const Context& ctx) {
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  try {
    ProcessResult r = runProcess(std::move(opts), ctx);
    if (!r.ok()) run.error = Error(exitText(r));
    return r;
  } catch (const Error& e) {
    run.error = e;
  } catch (const std::exception& e) {
    run.error = Error(e.what());
  }
  return {};
}

}  // namespace

int feedPercent(std::string_view line, double total) {
  if (line.size() < 12) return -1;
  if (line.substr(0, 12) != "out_time_us=" && line.substr(0, 12) != "out_time_ms=") return -1;
  std::string value = trimASCIISpace(line.substr(line.find('=') + 1));
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long micros = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), micros);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return -1;
  double share = static_cast<double>(micros) / 1000000.0 / total * 100.0;
  if (!(share > 0)) return 0;
  if (share >= 100) return 99;
  return static_cast<int>(share);
}

std::vector<std::string> ffmpegCandidatesUnder(const std::vector<std::string>& bases) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& base : bases) {
    if (base.empty()) continue;
    bool repeated = false;
    for (const auto& s : seen) repeated = repeated || s == base;
    if (repeated) continue;
    seen.push_back(base);
    for (const char* name : kCandidateNames) out.push_back((std::filesystem::path(base) / name).string());
  }
  return out;
}

std::vector<std::string> collectFFmpegCandidates() {
  std::vector<std::string> bases;
  if (auto exe = runningExecutablePath()) bases.push_back(exe->parent_path().string());
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) bases.push_back(cwd.string());
  return ffmpegCandidatesUnder(bases);
}

std::string locateFFmpeg(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    std::error_code ec;
    auto st = std::filesystem::status(c, ec);
    // The bare "ffmpeg" candidate shares its name with the "ffmpeg/bin" folder, so a folder
    // never counts as the program.
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return c;
  }
  std::filesystem::path onPath = findExecutable("ffmpeg");
  if (!onPath.empty()) return onPath.string();
  return "ffmpeg";
}

FFmpegWrapper NewFFmpegWrapper() { return FFmpegWrapper(locateFFmpeg(collectFFmpegCandidates())); }

std::string FFmpegWrapper::resolveFFprobePath() const {
  std::filesystem::path ffmpeg(ffmpegPath_);
  std::string name = ffmpeg.filename().string();
  if (auto pos = name.find("ffmpeg"); pos != std::string::npos) name.replace(pos, 6, "ffprobe");
  std::filesystem::path beside = ffmpeg.has_parent_path() ? ffmpeg.parent_path() / name : std::filesystem::path(name);
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside.string();
  std::filesystem::path onPath = findExecutable("ffprobe");
  if (!onPath.empty()) return onPath.string();
  return "ffprobe";
}

void FFmpegWrapper::runWithProgress(const std::vector<std::string>& args, const ProgressFunc& progress,
                                    double totalDuration) const {
  auto [ctx, cancel] = Context().withStopToken(stop_).withCancel();
  const bool report = progress && totalDuration > 0;
  int last = -1;
  std::optional<Error> readError;
  std::exception_ptr callbackError;

  ProcessOptions opts;
  opts.argv.push_back(ffmpegPath_);
  const std::vector<std::string> confined = ffmpegArgs(args);
  opts.argv.insert(opts.argv.end(), confined.begin(), confined.end());
  opts.captureStderr = true;
  // Runs on the process's reader thread, one line at a time, and ends before wait() returns.
  opts.onStdoutLine = [&, cancel = cancel](std::string_view line) {
    if (readError || callbackError) return;
    if (line.size() > kMaxFeedLine) {
      readError = Error("bufio.Scanner: token too long");
      cancel();
      return;
    }
    if (!report) return;
    int pct = feedPercent(line, totalDuration);
    if (pct < 0 || pct == last) return;
    last = pct;
    try {
      progress(static_cast<double>(pct));
    } catch (...) {
      callbackError = std::current_exception();
      cancel();
    }
  };

  Process proc(std::move(opts));
  ProcessResult result;
  try {
    result = proc.wait(ctx);
  } catch (const Error&) {
    // Our own cancel (the feed broke or the callback failed) or the wrapper's stop ends the wait
    // early; only the latter is this run's failure.
    if (!readError && !callbackError) throw;
  }
  if (callbackError) std::rethrow_exception(callbackError);
  if (readError) throw *readError;
  if (!result.ok()) throw Error(exitText(result) + ", output: " + result.stderrText);
  if (progress) progress(100.0);
}

CombinedRun FFmpegWrapper::runCombined(const std::string& program, const std::vector<std::string>& args) const {
  return runCombined(program, args, Context());
}

CombinedRun FFmpegWrapper::runCombined(const std::string& program, const std::vector<std::string>& args,
                                       const Context& ctx) const {
  CombinedRun run;
  ProcessOptions opts;
  // Both streams come through one reader thread, so lines keep their order of arrival.
  auto collect = [&run](std::string_view line) {
    run.output.append(line);
    run.output += '\n';
  };
  opts.onStdoutLine = collect;
  opts.onStderrLine = collect;
  runRecorded(run, std::move(opts), program, confinedArgs(program, args), ctx.withStopToken(stop_));
  return run;
}

CombinedRun FFmpegWrapper::runStdout(const std::string& program, const std::vector<std::string>& args,
                                     const Context& ctx) const {
  CombinedRun run;
  ProcessOptions opts;
  opts.captureStdout = true;
  run.output =
      runRecorded(run, std::move(opts), program, confinedArgs(program, args), ctx.withStopToken(stop_)).stdoutText;
  return run;
}

FFmpegWrapper FFmpegWrapper::withOutputFormatFor(const std::string& fileName) const {
  std::string name = std::filesystem::path(fileName).filename().string();
  if (std::filesystem::path(name).extension().empty()) name += ".mp4";
  const AVOutputFormat* muxer = av_guess_format(nullptr, name.c_str(), nullptr);
  if (!muxer || !muxer->name) throw Error("no output format for " + fileName);
  FFmpegWrapper copy = *this;
  // A muxer's name may list aliases ("mov,mp4,..." is the demuxer's way, not the muxer's); the
  // first is the one "-f" takes.
  copy.outputFormat_ = std::string(muxer->name).substr(0, std::string(muxer->name).find(','));
  return copy;
}

std::vector<std::string> FFmpegWrapper::ffmpegArgs(const std::vector<std::string>& args) const {
  std::vector<std::string> out = confineFFmpegInputs(args);
  if (!outputFormat_.empty() && !out.empty()) out.insert(out.end() - 1, {"-f", outputFormat_});
  return out;
}

std::vector<std::string> FFmpegWrapper::confinedArgs(const std::string& program,
                                                     const std::vector<std::string>& args) const {
  if (program == ffmpegPath_) return ffmpegArgs(args);
  if (program == resolveFFprobePath()) return confineFFprobeInput(args);
  return args;
}

namespace {

constexpr std::string_view kFormatWhitelist = "-format_whitelist";

// The readers one input may be opened with, given its options (those between the previous input
// and its "-i"); empty when the options confine it already. A reader the caller names itself
// ("-f concat" for a list the application wrote, "-f lavfi") stays allowed. FFmpeg hands the same
// readers on to what that reader opens (a concat list's entries), so a list naming a user's files
// gives each entry the media readers alone (exportConcatEntry).
std::string allowedReaders(std::span<const std::string> options) {
  std::string named;
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] == kFormatWhitelist) return "";
    if (options[i] == "-f" && i + 1 < options.size()) named = options[i + 1];
  }
  return named.empty() ? std::string(kMediaDemuxers) : named + "," + kMediaDemuxers;
}

}  // namespace

std::vector<std::string> confineFFmpegInputs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 4);
  size_t optionsFrom = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-i" && i + 1 < args.size()) {
      const std::string readers = allowedReaders(std::span(args).subspan(optionsFrom, i - optionsFrom));
      if (!readers.empty()) out.insert(out.end(), {std::string(kFormatWhitelist), readers});
      out.push_back(args[i]);
      out.push_back(args[++i]);
      optionsFrom = i + 1;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

std::vector<std::string> confineFFprobeInput(const std::vector<std::string>& args) {
  const std::string readers = allowedReaders(args);
  if (readers.empty()) return args;
  std::vector<std::string> out = {std::string(kFormatWhitelist), readers};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

double parseDuration(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (true) {
    auto pos = rest.find(':');
    parts.push_back(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  if (parts.size() != 3) throw Error("invalid time format");
  double h = 0, m = 0, s = 0;
  if (!parseFloat(parts[0], h)) h = 0;
  if (!parseFloat(parts[1], m)) m = 0;
  if (!parseFloat(parts[2], s)) s = 0;
  return h * 3600 + m * 60 + s;
}

std::string atempoChain(double speed) {
  std::string chain;
  double s = speed;
  // Guard against values that would never reach the 0.5..2 band (0, negative, NaN, infinity).
  if (!(s > 0) || std::isinf(s)) s = 1;
  while (s > 2) {
    chain += "atempo=2.0,";
    s /= 2;
  }
  while (s < 0.5) {
    chain += "atempo=0.5,";
    s *= 2;
  }
  chain += format("atempo=%.4f", s);
  return chain;
}

std::string concatQuotedPath(const std::string& path) {
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string concatListText(const std::vector<std::filesystem::path>& files) {
  std::string text;
  for (const auto& f : files) text += "file " + concatQuotedPath(std::filesystem::absolute(f).string()) + "\n";
  return text;
}

void to_json(nlohmann::ordered_json& j, const PreviewVideoClip& c) {
  j = nlohmann::ordered_json{{"sourcePath", c.SourcePath},
                             {"sourceOffset", c.SourceOffset},
                             {"sourceDuration", c.SourceDuration},
                             {"timelineDuration", c.TimelineDuration}};
}

namespace {
template <typename J>
void readPreviewClip(const J& j, PreviewVideoClip& c) {
  c = PreviewVideoClip{};
  if (!j.is_object()) return;
  if (auto it = j.find("sourcePath"); it != j.end() && it->is_string()) c.SourcePath = it->template get<std::string>();
  auto num = [&](const char* key, double& field) {
    if (auto it = j.find(key); it != j.end() && it->is_number()) field = it->template get<double>();
  };
  num("sourceOffset", c.SourceOffset);
  num("sourceDuration", c.SourceDuration);
  num("timelineDuration", c.TimelineDuration);
}
}  // namespace

void from_json(const nlohmann::ordered_json& j, PreviewVideoClip& c) { readPreviewClip(j, c); }
void from_json(const nlohmann::json& j, PreviewVideoClip& c) { readPreviewClip(j, c); }

}  // namespace tarvio
