#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Listing and paged reading of the log folder for the live log viewer. The reader keeps no state:
// each call opens, reads a bounded window and closes, so it can run beside the writers.
namespace tarvio {

struct LogFileInfo {
  std::string Name;      // name
  std::string Source;    // source: "digital-human", "server" or "client"
  int64_t Size = 0;      // size
  std::string Modified;  // modified: UTC, nine fractional digits, "Z"
};

struct LogPage {
  std::string Text;            // text
  int64_t Start = 0;           // start
  int64_t End = 0;             // end
  int64_t Size = 0;            // size
  bool Reset = false;          // reset
  bool TruncatedLine = false;  // truncatedLine
};

inline constexpr size_t kMaxLogListEntries = 200;
inline constexpr int64_t kLogReadWindow = 262144;
inline constexpr int kDefaultLogPageLines = 200;
inline constexpr int kMaxLogPageLines = 500;

// "digital-human", "server" or "client" by the file name's beginning (case-sensitive).
std::string logSourceForName(std::string_view name);

// The newest 200 regular ".log" files of the folder (links and folders skipped), newest first.
// Throws the error of reading the folder.
std::vector<LogFileInfo> ListRuntimeLogs(const std::filesystem::path& folder);

// One page of a log file; direction is "tail", "before" or "after". Throws the user-facing
// refusals ("无效日志文件名", "无效日志读取方向", "只允许读取普通日志文件") or the system error.
LogPage ReadRuntimeLog(const std::filesystem::path& folder, const std::string& name, int64_t offset,
                       const std::string& direction, int limit);

// The bytes without a trailing incomplete UTF-8 character.
std::string_view completeUTF8Prefix(std::string_view bytes);

// Invalid UTF-8 replaced by U+FFFD, one per run of bad bytes.
std::string toValidUTF8(std::string_view bytes);

nlohmann::ordered_json toJson(const LogFileInfo& info);
nlohmann::ordered_json toJson(const std::vector<LogFileInfo>& list);
nlohmann::ordered_json toJson(const LogPage& page);

}  // namespace tarvio
