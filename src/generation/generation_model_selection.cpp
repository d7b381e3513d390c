/*
 * Resolves a project's model choice against the entries configured now: a project that names no
 * provider gets a fallback, while one that does is held to its choice and fails rather than switch
 * silently.
 */
#include "generation/generation_model_selection.h"

#include "lipsync/digital_human_models.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

DigitalHumanScriptModel SelectGenerationModel(const AIServiceConfigGetBody& body, const GenerationProject& project,
                                              const std::string& defaultProvider) {
  const auto models = DigitalHumanScriptModels(body);
  if (models.empty()) throw Error("请在全局设置中配置大模型翻译服务商");
  const std::string provider = gostr::trimSpace(project.LLMProvider);
  if (provider.empty()) {
    for (const auto& m : models) {
      if (m.Provider == defaultProvider) return m;
    }
    return models.front();
  }
  for (const auto& m : models) {
    if (m.Provider != provider) continue;
    // A project with no stored model name accepts whichever model its provider has now.
    if (!project.LLMModelName.empty() && project.LLMModelName != m.ModelName) {
      throw Error("项目所选大模型配置已变更，请编辑项目重新选择大模型");
    }
    return m;
  }
  throw Error("项目大模型不可用，请编辑项目重新选择或检查全局设置的大模型翻译配置");
}

}  // namespace tarvio
