#pragma once
#include <string>
#include <vector>

namespace tarvio {

// One row of the built-in engine table: the product's engine codes with their display names and
// the model names (aliases, lower case) by which servers and users refer to them.
struct EngineInfo {
  std::string kind;  // clone, asr, separation, subtitle, digital_human
  std::string code;
  std::string displayName;
  std::vector<std::string> aliases;
};

// The table in its fixed order; a name matches the first row that fits.
const std::vector<EngineInfo>& engineTable();

// The engine code for a model name or alias, limited to rows of `kind` when kind is not empty
// (compared exactly). Returns the trimmed name, its case kept, when no row matches.
std::string CanonicalEngineCode(const std::string& name, const std::string& kind);
// The display name for a code or alias of any kind, else the trimmed input with its case kept.
std::string EngineDisplayName(const std::string& code);

}  // namespace tarvio
