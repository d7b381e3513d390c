#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The one JSON encoder of the system: every file and event payload goes through it, so they all
// share one form (see encode below). Records are nlohmann::ordered_json in field order; free maps
// kept as nlohmann::json come out in ascending byte order.
namespace tarvio::jsonio {

// Compact encoding. Inside strings "<", ">", "&", U+2028 and U+2029 are written as \u escapes and
// each invalid UTF-8 byte as \ufffd; numbers that hold an integral value carry no fraction;
// other floats use the shortest text that reads back the same.
std::string encode(const nlohmann::ordered_json& value);
std::string encode(const nlohmann::json& value);
// Two-space indented form used for files; no newline after the closing brace.
std::string encodeIndented(const nlohmann::ordered_json& value);
std::string encodeIndented(const nlohmann::json& value);

// Deepest nesting of arrays and objects a parse accepts. Every format we read stays far below it;
// the bound keeps a hostile text from exhausting the stack of code that walks the parsed value
// (copies, encoding, decoders), so every parse of outside JSON goes through the functions below.
inline constexpr int kMaxDepth = 512;

// Parses text as Go's encoding/json reads it: inside strings each invalid UTF-8 byte and each lone
// surrogate escape becomes U+FFFD, a valid surrogate pair the character it encodes. Invalid JSON
// and nesting deeper than kMaxDepth throw tarvio::Error ("invalid JSON ..." with where and why).
nlohmann::ordered_json parse(std::string_view text);
nlohmann::json parseSorted(std::string_view text);
// parseSorted for readers that treat every unreadable text alike: a discarded value
// (is_discarded()) instead of the error.
nlohmann::json parseSortedOrDiscarded(std::string_view text);

// Reads and parses a whole file; throws tarvio::Error when missing or invalid.
nlohmann::ordered_json readFile(const std::filesystem::path& path);

// Writes the indented form atomically: a temporary file in the same folder (see createTemporary),
// flushed to disk and renamed over the target, so a crash never leaves a half-written file. An
// existing target keeps its mode; a new one gets `mode`.
void writeFile(const std::filesystem::path& path, const nlohmann::ordered_json& value, unsigned mode = 0644);
void writeFile(const std::filesystem::path& path, const nlohmann::json& value, unsigned mode = 0644);
// The same atomic write for raw bytes.
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Temporary files of the atomic writers, named ".<target name>.tmp-XXXXXX" beside the target.
// createTemporary makes one (mode 0600) and holds it locked until releaseTemporary (call it once
// the name is renamed or removed; closing the returned descriptor does not end the hold). Before
// the first one in a folder it sweeps that folder (removeStaleTemporaries). Returns the open
// descriptor, or -1 with errno set.
int createTemporary(const std::filesystem::path& target, std::string& tmpPath);
void releaseTemporary(const std::string& tmpPath);
// Removes the temporaries a killed writer left in folder: regular files of either pattern (above
// and below) that no living writer holds (in this process or any other), however recent. Errors
// are ignored (the next process retries).
void removeStaleTemporaries(const std::filesystem::path& folder);
// The same in the folder open as folderFd (a descriptor that can be read as a folder).
void removeStaleTemporariesAt(int folderFd);

// Temporaries another program writes (FFmpeg picks the format by the name's end), named
// ".<target name>.tmp-XXXXXX<suffix>" with the suffix temporarySuffixFor gives, made in the folder
// open as folderFd (mode 0600). The returned descriptor holds the lock: close it only once the name
// is renamed or removed. Returns -1 with errno set on failure.
int createTemporaryAt(int folderFd, const std::string& targetName, std::string& tmpName);
// The target's extension, ".mp4" when it has none.
std::string temporarySuffixFor(const std::filesystem::path& target);
// Whether a file name is one of the temporaries above.
bool isTemporaryName(std::string_view name);

// Appends s as a JSON string literal (with the escapes above) to out.
void appendQuoted(std::string& out, std::string_view s);

// The member of a JSON object as Go's decoder finds a field: the exact spelling, or else the last
// member whose name matches it in ASCII letter case; nullptr when there is none.
const nlohmann::ordered_json* findMemberFold(const nlohmann::ordered_json& object, const char* key);

}  // namespace tarvio::jsonio
