/*
 * Derives the offered script models from the translation-LLM entries in one pass: skip what is not
 * ready, let the first ready entry of a provider decide, then settle the model name. Selection
 * runs the same pass again on the configuration it is given, so a provider that has since been
 * removed is refused.
 */
#include "lipsync/digital_human_models.h"

#include <optional>
#include <set>

#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

namespace {

struct ProviderRow {
  std::string label;
  std::optional<std::string> defaultModel;  // none: an entry without a model name gives no entry
  bool modelFromIDs = false;                // volcano: the entry's id, else its endpoint id
};

// Aliases share a row but remain separate keys: ready entries for both "qwen" and "aliyun" give
// two models with the same label prefix.
std::optional<ProviderRow> providerRow(const std::string& key) {
  if (key == "kimi") return ProviderRow{"Kimi", "moonshot-v1-8k"};
  if (key == "qwen" || key == "aliyun") return ProviderRow{"阿里云", "qwen3.8-flash"};
  if (key == "tencent") return ProviderRow{"腾讯云", std::nullopt};
  if (key == "volcano" || key == "doubao") return ProviderRow{"火山引擎", std::nullopt, true};
  if (key == "deepseek") return ProviderRow{"DeepSeek", "deepseek-flash"};
  return std::nullopt;
}

}  // namespace

std::vector<DigitalHumanScriptModel> DigitalHumanScriptModels(const AIServiceConfigGetBody& body) {
  std::vector<DigitalHumanScriptModel> out;
  std::set<std::string> decided;
  for (const auto& e : body.TranslationLLM) {
    if (!TranslationConfigReady(e.Provider, e.ID, e.AppID, e.EndpointID, e.APIKey, e.APIBase, e.ModelName)) continue;
    const std::string key = gostr::toLower(gostr::trimSpace(e.Provider));
    if (!decided.insert(key).second) continue;
    const auto row = providerRow(key);
    if (!row) continue;
    std::string model = gostr::trimSpace(e.ModelName);
    // A model name in the entry wins over ids and defaults. A ready "kimi" entry without one
    // becomes "moonshot-v1-8k", labelled "Kimi · moonshot-v1-8k".
    if (model.empty()) {
      if (row->modelFromIDs) {
        model = gostr::trimSpace(e.ID);
        if (model.empty()) model = gostr::trimSpace(e.EndpointID);
      } else if (row->defaultModel) {
        model = *row->defaultModel;
      }
    }
    // Reached, for example, by a "tencent" entry without a model name, as its row has no default.
    if (model.empty()) continue;
    out.push_back({key, model, row->label + " · " + model, ""});
  }
  return out;
}

std::vector<DigitalHumanScriptModel> DigitalHumanScriptModels(const AIServiceConfigGetBody* body) {
  if (!body) return {};
  return DigitalHumanScriptModels(*body);
}

DigitalHumanScriptModel SelectDigitalHumanScriptModel(const AIServiceConfigGetBody& body, const std::string& provider) {
  const std::string want = gostr::toLower(gostr::trimSpace(provider));
  for (const auto& m : DigitalHumanScriptModels(body)) {
    if (m.Provider == want) return m;
  }
  throw Error("所选改写模型未配置或已移除，请重新选择或检查全局设置的大模型翻译配置");
}

}  // namespace tarvio
