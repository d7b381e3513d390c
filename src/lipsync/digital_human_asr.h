#pragma once
#include <string>

#include "ai/local_ai_service.h"

// Which speech-recognition engine may transcribe a reference video for a digital-human script.
namespace tarvio {

// The engine for the chosen provider: "qk-a01" (the built-in engine, aliases included), or
// "volcano" (also named "volcengine" or "bytedance") when the configuration holds a speaker
// recognition entry of that family with an API key. Anything else, a blank provider or a missing
// configuration (nullptr) included, is refused with
// "所选说话人识别服务未配置或暂不支持，请在全局设置中配置后重新选择".
std::string ValidateContentASRProvider(const std::string& provider, const AIServiceConfigGetBody* body);

}  // namespace tarvio
