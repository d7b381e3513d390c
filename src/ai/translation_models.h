#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/local_ai_service.h"

namespace tarvio {

// A model the user may pick for a task (translation choices, script-writing models).
struct DigitalHumanScriptModel {
  std::string Provider;   // provider
  std::string ModelName;  // modelName
  std::string Label;      // label
  std::string Notice;     // notice, left out when empty
};
nlohmann::ordered_json toJson(const DigitalHumanScriptModel& m);
nlohmann::ordered_json toJson(const std::vector<DigitalHumanScriptModel>& v);

// The translation choices offered to the user: the AI server's local offline translator (when its
// catalogue has one) first, then the first ready translation-LLM entry of each provider.
std::vector<DigitalHumanScriptModel> ConfiguredTranslationModels(const std::optional<AIServiceConfigGetBody>& config,
                                                                 const std::vector<ProviderInfo>& catalogue);

}  // namespace tarvio
