#pragma once
// 7z archives through the 7-Zip command-line program: finding it, listing an archive's paths,
// extracting with progress, and killing it on cancellation.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "resources/archive_extract.h"
#include "util/context.h"

namespace tarvio {

// The percentages 7-Zip prints with -bsp1 (redrawn with backspaces, so never on lines of their
// own): each new highest figure 0..100 that follows white space or starts the output is reported
// as (figure, 100). The last 16 bytes are kept, so a figure split across two writes is still found.
class sevenZipProgressWriter {
 public:
  explicit sevenZipProgressWriter(ArchiveProgressFunc progress) : progress_(std::move(progress)) {}
  // Takes every byte; never fails.
  std::size_t write(std::string_view data);

 private:
  std::mutex mu_;
  std::string tail_;
  int last_ = 0;
  ArchiveProgressFunc progress_;
};

// KESTRIVO_7Z_PATH, then 7zz.exe, 7z.exe, 7za.exe, 7zz, 7z, 7za beside the executable (and in its
// tools, bin and dlenv folders), under ProgramFiles, ProgramW6432 and ProgramData's 7-Zip folder,
// then on the search path; "" when none exists.
std::filesystem::path sevenZipExecutable();

// How 7-Zip is started: no window, output captured; Process::wait(ctx) kills it when ctx ends.
ProcessOptions newSevenZipCommand(const std::filesystem::path& program, std::vector<std::string> arguments);

// Whether starting a program failed because it demands administrator rights.
bool isElevationRequiredError(std::string_view errorText);

// The entry paths of `7zz l -slt` output: every "Path = " line but the archive itself. A line
// longer than 64 KiB ends the reading with an error, the paths found before it kept.
struct sevenZipListing {
  std::vector<std::string> paths;
  std::string error;  // empty when the whole output was read
};
sevenZipListing parseSevenZipListing(std::string_view output, const std::filesystem::path& archive);

// Lists a 7z archive's entry paths (throws the install hint when no 7-Zip is found).
std::vector<std::string> listSevenZipPaths(const Context& ctx, const std::filesystem::path& archive);

// Extracts a 7z archive: paths are checked first ("7z 包含非法路径: %s"); with a root, 7-Zip
// unpacks beside the destination ("kestrivo-7z-*", always removed) and the root's entries are moved
// in; links that would leave the destination are removed before anything is moved.
void extractSevenZip(const Context& ctx, const std::filesystem::path& archive, const std::filesystem::path& dest,
                     const std::string& root, const ArchiveProgressFunc& progress);

}  // namespace tarvio
