#pragma once
#include <filesystem>
#include <string>

// Quick questions about what a path holds, for callers that only branch on the answer: a path that
// cannot be examined answers false.
namespace tarvio {

// Anything is at path (an empty path holds nothing).
bool fileExists(const std::string& path);

// Something other than a folder is at p.
bool isFile(const std::filesystem::path& p);

}  // namespace tarvio
