#pragma once
#include <string>
#include <vector>

namespace tarvio {

// One entry of the built-in language name table.
struct LanguageNameEntry {
  std::string code;
  std::string zh;  // name under "zh"
  std::string en;  // name under "en"
};

// The 26 built-in languages, in table order; read-only.
const std::vector<LanguageNameEntry>& languageNameTable();
// The built-in entry for a code exactly as stored (lower case), or nullptr.
const LanguageNameEntry* findLanguageName(const std::string& code);

// A language as the local AI server reports it.
struct LanguageDisplayName {
  std::string code;
  std::string name;
};

// Remembers server-given names for later lookups (a later entry for a code wins). Entries whose
// code or name is blank, or whose name is only the code in another case, are skipped.
void RegisterLanguageDisplayNames(const std::vector<LanguageDisplayName>& languages);
// True when a registered or built-in name exists for the trimmed, lower-cased code.
bool HasLanguageDisplayName(const std::string& code);
// The registered name, else the built-in Chinese name, else the input exactly as passed.
std::string LangDisplayName(const std::string& code);

}  // namespace tarvio
