#pragma once
#include <filesystem>

#include "models/project.h"

namespace tarvio {

// Fills, from <folder>/translation.json, the clone reference and the subtitle slices of dubbed lines
// that lack them, as long as the file still describes the line's dubbed audio. The file is read
// only when some line needs it; a missing or broken file changes nothing. In memory only.
void hydrateCloneReferences(Project& project, const std::filesystem::path& folder);

}  // namespace tarvio
