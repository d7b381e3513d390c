// The script-writing models offered from the local AI server's translation-LLM settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lipsync/digital_human_models.h"
#include "support/ai_service_fixtures.h"
#include "util/errors.h"

using namespace tarvio;

namespace {

using test::llmEntry;

TEST(DigitalHumanScriptModels, OneEntryPerProviderKeyWithTableLabelsAndDefaults) {
  AIServiceConfigGetBody body;
  body.TranslationLLM = {
      llmEntry("deepseek", ""),                         // no key: not ready, decides nothing
      llmEntry(" DeepSeek ", "k1"),                     // default model
      llmEntry("deepseek", "k2", "deepseek-reasoner"),  // second ready deepseek: skipped
      llmEntry("qwen", "k3"),                           // own key, own entry
      llmEntry("aliyun", "k4", " qwen-max "),           // separate from qwen
      llmEntry("volcano", "k5", "", " ", "ep-7"),       // endpoint id as the model
      llmEntry("doubao", "k6", "", "", "", ""),         // not ready: no id, endpoint, app or model
      llmEntry("kimi", "k7"),                           // default model
      llmEntry("moonshot", "k8", "moonshot-v1-32k"),    // ready, but not in the table
      llmEntry("openai", "k9", "gpt"),                  // not ready at all
  };
  EXPECT_EQ(toJson(DigitalHumanScriptModels(body)).dump(),
            R"([{"provider":"deepseek","modelName":"deepseek-flash","label":"DeepSeek · deepseek-flash"},)"
            R"({"provider":"qwen","modelName":"qwen3.8-flash","label":"阿里云 · qwen3.8-flash"},)"
            R"({"provider":"aliyun","modelName":"qwen-max","label":"阿里云 · qwen-max"},)"
            R"({"provider":"volcano","modelName":"ep-7","label":"火山引擎 · ep-7"},)"
            R"({"provider":"kimi","modelName":"moonshot-v1-8k","label":"Kimi · moonshot-v1-8k"}])");
}

TEST(DigitalHumanScriptModels, OnlyReadyEntriesDecideForTheirKey) {
  AIServiceConfigGetBody body;
  // A tencent entry needs a base address and a model name to be ready; one without a model name
  // decides nothing, so the later complete entry is offered.
  body.TranslationLLM = {llmEntry("tencent", "k1", " ", "", "", "https://api.example"),
                         llmEntry("tencent", "k2", "hunyuan-lite", "", "", "https://api.example")};
  EXPECT_EQ(toJson(DigitalHumanScriptModels(body)).dump(),
            R"([{"provider":"tencent","modelName":"hunyuan-lite","label":"腾讯云 · hunyuan-lite"}])");
  // A ready volcano entry known only by its app id yields no model, and still decides for its key.
  body.TranslationLLM = {llmEntry("volcano", "k1"), llmEntry("volcano", "k2", "doubao-pro")};
  body.TranslationLLM[0].AppID = "app-1";
  EXPECT_TRUE(DigitalHumanScriptModels(body).empty());
}

TEST(DigitalHumanScriptModels, SelectionByTrimmedLowerCaseProvider) {
  AIServiceConfigGetBody body;
  body.TranslationLLM = {llmEntry("kimi", "k")};
  EXPECT_EQ(SelectDigitalHumanScriptModel(body, " KIMI ").ModelName, "moonshot-v1-8k");
  try {
    SelectDigitalHumanScriptModel(body, "deepseek");
    FAIL() << "expected a refusal";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "所选改写模型未配置或已移除，请重新选择或检查全局设置的大模型翻译配置");
  }
}

}  // namespace
