/*
 * Normalises the language code, then tests three fixed engines against the built-in capability
 * table, so the result keeps the order written here and an engine absent from the table is
 * skipped.
 */
#include "dubbing/clone_languages.h"

#include <algorithm>

#include "config/engine_table.h"
#include "config/shared_values.h"
#include "util/go_strings.h"

namespace tarvio {

std::vector<Model> remoteCloneModelsForLanguage(const std::string& languageCode) {
  std::string code = gostr::toLower(gostr::trimSpace(languageCode));
  std::replace(code.begin(), code.end(), '_', '-');
  const CloneLanguageCapabilities& caps = cloneLanguageCapabilities();
  // The lookup comes after normalising, so " zh_CN " is searched as "zh-cn"; a code without an
  // alias stays as it is.
  if (auto alias = caps.aliases.find(code); alias != caps.aliases.end()) code = alias->second;

  std::vector<Model> out;
  for (const char* engine : {"qk-v01", "qk-v02", "qk-v03"}) {
    auto it = caps.models.find(engine);
    if (it == caps.models.end()) continue;
    const auto& langs = it->second;
    bool match = code.empty() ? !langs.empty() : std::find(langs.begin(), langs.end(), code) != langs.end();
    if (match) out.push_back(Model{engine, EngineDisplayName(engine), "vc"});
  }
  return out;
}

}  // namespace tarvio
