/*
 * Turns the server's configuration and provider catalogue into the list of translation choices,
 * and writes such choices as JSON. Local entries and configured providers are gathered in two
 * lists and joined at the end, which keeps local first whatever the order of the input. Without a
 * configuration only the local entries remain.
 */
#include "ai/translation_models.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "util/go_strings.h"

namespace tarvio {

nlohmann::ordered_json toJson(const DigitalHumanScriptModel& m) {
  nlohmann::ordered_json j;
  j["provider"] = m.Provider;
  j["modelName"] = m.ModelName;
  j["label"] = m.Label;
  if (!m.Notice.empty()) j["notice"] = m.Notice;
  return j;
}

nlohmann::ordered_json toJson(const std::vector<DigitalHumanScriptModel>& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : v) out.push_back(toJson(m));
  return out;
}

std::vector<DigitalHumanScriptModel> ConfiguredTranslationModels(const std::optional<AIServiceConfigGetBody>& config,
                                                                 const std::vector<ProviderInfo>& catalogue) {
  std::vector<DigitalHumanScriptModel> local;
  for (const auto& p : catalogue) {
    if (p.ID == "local") local.push_back({"local", "auto", "本地离线翻译", p.DescriptionZh});
  }
  std::vector<DigitalHumanScriptModel> providers;
  if (config) {
    std::map<std::string, std::string> names;
    // Keys are trimmed and lowercased like the provider below, so " ABC " in the catalogue still
    // names the entry "abc".
    for (const auto& p : catalogue) names[gostr::toLower(gostr::trimSpace(p.ID))] = p.NameZh;
    std::set<std::string> taken;
    for (const auto& e : config->TranslationLLM) {
      if (!TranslationConfigReady(e.Provider, e.ID, e.AppID, e.EndpointID, e.APIKey, e.APIBase, e.ModelName)) continue;
      const std::string provider = gostr::toLower(gostr::trimSpace(e.Provider));
      // Readiness is tested before this insert, so an incomplete entry does not use up its
      // provider's single place and a later complete one can take it.
      if (provider.empty() || !taken.insert(provider).second) continue;
      std::string model = gostr::trimSpace(e.ModelName);
      if (model.empty()) {
        // Without a model name the first non-blank of ID, endpoint id and app id stands in. If all
        // are blank, model stays empty and only the label says that the service's default is used.
        for (const std::string* alt : {&e.ID, &e.EndpointID, &e.AppID}) {
          std::string t = gostr::trimSpace(*alt);
          if (!t.empty()) {
            model = t;
            break;
          }
        }
      }
      std::string name = names.count(provider) ? names[provider] : "";
      if (name.empty()) name = provider;
      providers.push_back({provider, model, name + " · " + (model.empty() ? "服务默认模型" : model), ""});
    }
  }
  local.insert(local.end(), providers.begin(), providers.end());
  return local;
}

}  // namespace tarvio
