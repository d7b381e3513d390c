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

// Appends s as a JSON string literal (with the escapes above) to out.
void appendQuoted(std::string& out, std::string_view s);

// The member of a JSON object as Go's decoder finds a field: the exact spelling, or else the last
// member whose name matches it in ASCII letter case; nullptr when there is none.
const nlohmann::ordered_json* findMemberFold(const nlohmann::ordered_json& object, const char* key);

}  // namespace tarvio::jsonio
