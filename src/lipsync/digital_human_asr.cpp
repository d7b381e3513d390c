/*
 * Turns the provider chosen for transcription into an engine code: the spelling is normalised
 * first, then the built-in engine passes at once, while the volcano family needs a configuration
 * entry with a key.
 */
#include "lipsync/digital_human_asr.h"

#include "config/engine_table.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

namespace {

bool volcanoFamily(const std::string& key) { return key == "volcano" || key == "volcengine" || key == "bytedance"; }

}  // namespace

std::string ValidateContentASRProvider(const std::string& provider, const AIServiceConfigGetBody* body) {
  std::string engine = CanonicalEngineCode(gostr::toLower(gostr::trimSpace(provider)), "asr");
  if (engine == "qk-a01") return engine;
  if (engine == "volcengine" || engine == "bytedance") engine = "volcano";
  if (engine == "volcano" && body) {
    for (const auto& e : body->SpeakerRecognition) {
      // An entry with a blank key is skipped, so a later one can still qualify.
      if (volcanoFamily(gostr::toLower(gostr::trimSpace(e.Provider))) && !gostr::trimSpace(e.APIKey).empty()) {
        return "volcano";
      }
    }
  }
  throw Error("所选说话人识别服务未配置或暂不支持，请在全局设置中配置后重新选择");
}

}  // namespace tarvio
