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

// Whether `p` lies strictly below `folder`, both taken as written (cleaned of "." and doubled
// separators; a relative one from the working directory). A ".." anywhere in `p` answers false:
// what it climbs through is only known once links are followed, and no caller follows them for
// this. The one containment question of the code; whether the file really is there is answered
// only by opening it beneath the folder (PathGrants).
bool pathInside(const std::filesystem::path& p, const std::filesystem::path& folder);

}  // namespace tarvio
