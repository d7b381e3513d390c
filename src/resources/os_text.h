#pragma once
// Small helpers the resource and update code shares: Go's text of a failed file operation, the
// wall clock as Unix numbers (names of staging folders, backups and logs), and how paths and
// percentages are written in logs and listings.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace tarvio {

// "<op> <path>: <text>", as Go's *PathError reads.
Error pathError(const std::string& op, const std::filesystem::path& p, int err);

std::int64_t unixSeconds();
std::int64_t unixNanos();

// The name with every backslash turned into a slash.
std::string slashes(std::string_view s);
// A percentage with one decimal place ("42.5").
std::string percentText(double v);

}  // namespace tarvio
