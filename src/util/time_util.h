#pragma once
#include <chrono>
#include <string>

namespace tarvio::timeutil {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in local time with the zone offset, to the second ("2026-03-09T14:15:03+08:00"; "Z" for UTC).
std::string rfc3339(SysTime t = std::chrono::system_clock::now());
// The same with nanoseconds, trailing zeros dropped (Go's RFC3339Nano).
std::string rfc3339Nano(SysTime t = std::chrono::system_clock::now());
// Parses RFC 3339 (with or without fraction); returns false when the text is not of that form or
// names a time the clock cannot hold (before 1678 or after 2261).
bool parseRFC3339(const std::string& text, SysTime& out);
// Local time through strftime.
std::string formatLocal(SysTime t, const char* strftimeFormat);

}  // namespace tarvio::timeutil
