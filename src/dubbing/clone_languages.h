#pragma once
#include <string>
#include <vector>

#include "models/ai_records.h"

namespace tarvio {

// The voice-clone engines whose built-in language list holds the code (trimmed, lower-cased, "_"
// read as "-", aliases resolved), in the order qk-v01, qk-v02, qk-v03; the empty code matches
// every engine with languages. Each as {engine code, display name, "vc"}.
std::vector<Model> remoteCloneModelsForLanguage(const std::string& languageCode);

}  // namespace tarvio
