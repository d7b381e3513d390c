#pragma once
#include <string_view>
#include <vector>

#include "models/project.h"

// A local dubbing run can finish on the server after the program lost track of it (a crash, a
// closed window): translation.json then holds the whole result while project.json still says
// "failed". The check below decides whether that file is a complete, consistent result for the
// project's current lines; RecoverCompletedLocalDubbing (DubbingService) applies it.
namespace tarvio {

inline constexpr const char* kRecoveryBackupFile = "project.before-dubbing-recovery.json";

// Checks that the file's segments cover every line of the project exactly once (directly or as
// members of a dubbing group), that no line changed since, and that every segment not held for
// review has its produced files; returns the full merge of the lines with the segments. Throws the
// first violation. Touches no file except the file checks.
std::vector<SubtitleItem> completedLocalDubbing(const Project& project, std::string_view translationJson);

}  // namespace tarvio
