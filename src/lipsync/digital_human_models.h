#pragma once
#include <string>
#include <vector>

#include "ai/local_ai_service.h"
#include "ai/translation_models.h"

// The LLM models that may write narration scripts (and generation prompts), read from the
// translation-LLM entries of the local AI server's provider configuration.
namespace tarvio {

// One entry per provider key (the provider trimmed and lower-cased), in configuration order. Only
// entries TranslationConfigReady accepts count, and the first ready entry of a key decides for it,
// even when it yields no model. Labels and default models come from a fixed table; providers
// outside it give no entry.
std::vector<DigitalHumanScriptModel> DigitalHumanScriptModels(const AIServiceConfigGetBody& body);
// No configuration (nullptr) offers no model.
std::vector<DigitalHumanScriptModel> DigitalHumanScriptModels(const AIServiceConfigGetBody* body);

// The first model whose provider equals the requested one (trimmed, lower-cased); throws
// "所选改写模型未配置或已移除，请重新选择或检查全局设置的大模型翻译配置" when there is none.
DigitalHumanScriptModel SelectDigitalHumanScriptModel(const AIServiceConfigGetBody& body, const std::string& provider);

}  // namespace tarvio
