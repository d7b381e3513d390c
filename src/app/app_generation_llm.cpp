// The generation LLM of App: the factory the generation service calls per run or operation, the
// check of the LLM chosen in the project form, and the list of configured script-writing models
// (also offered to the interface).
#include "ai/local_ai_service.h"
#include "ai/translation_models.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "generation/generation_model_selection.h"
#include "generation/local_generation_llm.h"
#include "lipsync/digital_human_models.h"
#include "models/generation_project.h"
#include "platform/bind.h"
#include "util/errors.h"

namespace tarvio {

std::vector<DigitalHumanScriptModel> App::GetDigitalHumanScriptModels() {
  std::shared_ptr<LocalAIService> client = getReadyLocalAIService();
  return DigitalHumanScriptModels(client->getAIServiceConfigBody());
}

std::shared_ptr<GenerationLLM> App::projectGenerationLLM(const GenerationProject& project) {
  std::shared_ptr<LocalAIService> client = getReadyLocalAIService();
  AIServiceConfigGetBody body;
  try {
    body = client->getAIServiceConfigBody();
  } catch (const std::exception& e) {
    throw wrap("读取本地大模型翻译配置失败", e);
  }
  const std::string defaultProvider = configManager ? configManager->GetConfig().DefaultTranslationProvider : "";
  const DigitalHumanScriptModel selected = SelectGenerationModel(body, project, defaultProvider);
  // Only the provider travels: the local AI server uses the model configured for it.
  const std::string provider = selected.Provider;
  return std::make_shared<OpenAICompatibleGenerationLLM>(
      [client, provider](const Context& ctx, const std::string& system, const std::string& user, bool jsonMode) {
        return ChatGeneration(*client, ctx, provider, system, user, jsonMode);
      });
}

void App::resolveGenerationLLMSelection(CreateGenerationProjectInput& input) {
  if (input.LLMProvider.empty()) throw Error("请选择大模型");
  for (const auto& m : GetDigitalHumanScriptModels()) {
    if (m.Provider == input.LLMProvider && m.ModelName == input.LLMModelName) {
      input.LLMLabel = m.Label;
      return;
    }
  }
  throw Error("所选大模型未配置或配置已变更，请刷新后重新选择");
}

void registerGenerationLLMBindings(App& app) {
  bindMethod(app.bindings(), "GetDigitalHumanScriptModels", [&app] { return app.GetDigitalHumanScriptModels(); });
}

}  // namespace tarvio
