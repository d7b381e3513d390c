#pragma once
// Small helpers shared by the FFmpeg wrapper's source files; not for other code.
#include <filesystem>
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
// White space trimmed from both ends.
std::string trimSpace(std::string_view text);

// "<context>: <error>, output: <combined output>", the plain runner's failure form.
Error commandError(std::string_view context, const CombinedRun& run);

// Writes a working file that FFmpeg reads (filter script, concat list) with mode 0644.
void writeWorkingFile(const std::filesystem::path& path, std::string_view content);
// Removes a working file; a file that is already gone is no failure.
void removeWorkingFile(const std::filesystem::path& path);

// The progress arguments that end every command run through the progress runner.
inline void appendProgressArgs(std::vector<std::string>& args) {
  args.insert(args.end(), {"-progress", "pipe:1", "-nostats", "-loglevel", "error"});
}

}  // namespace tarvio::ffmpeg_detail
