#pragma once
#include <string>

#include "ai/local_ai_service.h"
#include "ai/translation_models.h"
#include "models/generation_project.h"

namespace tarvio {

// The configured LLM a generation project uses: its own provider (whose model must still be the
// one chosen), or for a project without one the default provider's entry, else the first entry.
// Throws "请在全局设置中配置大模型翻译服务商" without any entry,
// "项目大模型不可用，请编辑项目重新选择或检查全局设置的大模型翻译配置" when the project's provider is gone
// and "项目所选大模型配置已变更，请编辑项目重新选择大模型" when its model changed.
DigitalHumanScriptModel SelectGenerationModel(const AIServiceConfigGetBody& body, const GenerationProject& project,
                                              const std::string& defaultProvider);

}  // namespace tarvio
