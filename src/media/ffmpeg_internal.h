#pragma once
// Small helpers shared by the FFmpeg wrapper's source files; not for other code.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/ffmpeg_wrapper.h"

namespace tarvio::ffmpeg_detail {

// printf-style formatting ("%.3f" and friends print exactly as the command lines need).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A decimal floating-point text, the whole text (an optional leading sign, "inf" and "nan"
// accepted); false when it does not parse.
bool parseFloat(std::string_view text, double& out);

// "<context>: <error>, output: <combined output>", the plain runner's failure form.
Error commandError(std::string_view context, const CombinedRun& run);

// Writes a working file that FFmpeg reads (filter script, concat list) with mode 0644.
void writeWorkingFile(const std::filesystem::path& path, std::string_view content);
// Removes a working file; a file that is already gone is no failure.
void removeWorkingFile(const std::filesystem::path& path);

// The final encode's picture encoder: the plan's arguments, or else options.VideoCodec (libx264
// when empty) on `threads` threads, with the fast preset for x264 and x265.
void appendExportVideoEncoder(std::vector<std::string>& args, const FinalEncodeOptions& options,
                              const std::optional<exportEncodingPlan>& plan, const std::string& threads);
// The final encode's sound encoder: the plan's codec and bit rate, or else options.AudioCodec (aac
// when empty) at 192k.
void appendExportAudioEncoder(std::vector<std::string>& args, const FinalEncodeOptions& options,
                              const std::optional<exportEncodingPlan>& plan);

// The progress arguments that end every command run through the progress runner.
inline void appendProgressArgs(std::vector<std::string>& args) {
  args.insert(args.end(), {"-progress", "pipe:1", "-nostats", "-loglevel", "error"});
}

}  // namespace tarvio::ffmpeg_detail
