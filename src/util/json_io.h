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

// Parses text; throws tarvio::Error with the parser's message on invalid JSON.
nlohmann::ordered_json parse(std::string_view text);
nlohmann::json parseSorted(std::string_view text);

// Reads and parses a whole file; throws tarvio::Error when missing or invalid.
nlohmann::ordered_json readFile(const std::filesystem::path& path);

// Writes the indented form atomically: a temporary file in the same folder, flushed to disk and
// renamed over the target, so a crash never leaves a half-written file. An existing target keeps
// its mode; a new one gets `mode`.
void writeFile(const std::filesystem::path& path, const nlohmann::ordered_json& value, unsigned mode = 0644);
void writeFile(const std::filesystem::path& path, const nlohmann::json& value, unsigned mode = 0644);
// The same atomic write for raw bytes.
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Appends s as a JSON string literal (with the escapes above) to out.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace tarvio::jsonio
