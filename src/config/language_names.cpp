/*
 * Looks up a display name for a language code, preferring names registered at run time over a
 * table embedded in the program. The table is parsed once on first use and does not change
 * afterwards, so it is read without a lock. The registry can grow while other threads look names
 * up, so a shared mutex guards it. Registration and the two public lookups normalise codes the
 * same way, which is what makes their keys meet.
 */
#include "config/language_names.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "platform/embedded_files.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

std::vector<LanguageNameEntry> loadTable() {
  auto text = embedded::find("resources/languages/language_names.json");
  try {
    // Thrown only to reach the handler below, so a missing table and a malformed one end the same
    // way: message, then abort.
    if (!text) throw std::runtime_error("missing");
    std::vector<LanguageNameEntry> out;
    for (const auto& r : jsonio::parse(*text)) {
      out.push_back({r.at("code").get<std::string>(), r.at("zh").get<std::string>(), r.at("en").get<std::string>()});
    }
    return out;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "invalid embedded language name table: %s\n", e.what());
    std::abort();
  }
}

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::string> names;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string registryKey(const std::string& code) { return gostr::toLower(gostr::trimSpace(code)); }

// Returns a copy, because a reference into the map could be overwritten by a registration once the
// shared lock is released. An empty result means nothing is registered, as blank names are refused
// on entry.
std::string registeredName(const std::string& key) {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.names.find(key);
  return it == r.names.end() ? std::string() : it->second;
}

}  // namespace

const std::vector<LanguageNameEntry>& languageNameTable() {
  static const std::vector<LanguageNameEntry> table = loadTable();
  return table;
}

const LanguageNameEntry* findLanguageName(const std::string& code) {
  for (const auto& e : languageNameTable()) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

void RegisterLanguageDisplayNames(const std::vector<LanguageDisplayName>& languages) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  for (const auto& lang : languages) {
    std::string code = registryKey(lang.code);
    std::string name = gostr::trimSpace(lang.name);
    if (code.empty() || name.empty()) continue;
    // A name such as "EN" for code "en" tells the user nothing and would hide the built-in name,
    // so it is not stored.
    if (gostr::toLower(name) == code) continue;
    r.names[code] = name;
  }
}

bool HasLanguageDisplayName(const std::string& code) {
  std::string key = registryKey(code);
  if (!registeredName(key).empty()) return true;
  const auto* e = findLanguageName(key);
  return e && !gostr::trimSpace(e->zh).empty();
}

std::string LangDisplayName(const std::string& code) {
  std::string key = registryKey(code);
  if (auto name = registeredName(key); !name.empty()) return name;
  if (const auto* e = findLanguageName(key)) {
    if (auto zh = gostr::trimSpace(e->zh); !zh.empty()) return zh;
  }
  return code;
}

}  // namespace tarvio
