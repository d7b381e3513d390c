// The translation choices offered to the user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/translation_models.h"
#include "support/ai_service_fixtures.h"

using namespace tarvio;

namespace {

using test::llmEntry;

// Feeds ConfiguredTranslationModels a provider catalogue and configured LLM entries, and compares
// the choices it returns, their order and their labels.
TEST(TranslationModels, LocalFirstThenTheFirstReadyEntryOfEachProvider) {
  std::vector<ProviderInfo> catalogue = {{"local", "本地翻译", "Local", "离线模型", ""},
                                         {"deepseek", "深度求索", "DeepSeek", "", ""},
                                         {"volcano", "", "Volcano", "", ""}};
  AIServiceConfigGetBody config;
  // Provider names are trimmed and compared without regard to case, so " DeepSeek " takes the
  // deepseek place and the k2 entry is dropped. The local choice comes from the catalogue, not
  // from this list.
  config.TranslationLLM = {
      llmEntry("deepseek", ""),                         // no key: not ready
      llmEntry(" DeepSeek ", "k1", " deepseek-chat "),  // first ready deepseek
      llmEntry("deepseek", "k2", "deepseek-reasoner"),  // a second one is not listed
      llmEntry("volcano", "k3", "", " ", "ep-123"),     // endpoint id as the model; no catalogue name
      llmEntry("kimi", "k4"),                           // no model at all
  };
  auto choices = ConfiguredTranslationModels(config, catalogue);
  // An empty model stays empty in modelName and only the label says that the service default
  // applies. The notice field appears only for the local choice.
  EXPECT_EQ(toJson(choices).dump(),
            R"([{"provider":"local","modelName":"auto","label":"本地离线翻译","notice":"离线模型"},)"
            R"({"provider":"deepseek","modelName":"deepseek-chat","label":"深度求索 · deepseek-chat"},)"
            R"({"provider":"volcano","modelName":"ep-123","label":"volcano · ep-123"},)"
            R"({"provider":"kimi","modelName":"","label":"kimi · 服务默认模型"}])");
}

TEST(TranslationModels, NoLocalEntryAndNoConfiguration) {
  std::vector<ProviderInfo> catalogue = {{"deepseek", "深度求索", "DeepSeek", "", ""}};
  // A catalogue entry other than local is no choice by itself; it needs a configured entry with a
  // key, as the second half shows.
  EXPECT_TRUE(ConfiguredTranslationModels(std::nullopt, catalogue).empty());
  AIServiceConfigGetBody config;
  config.TranslationLLM = {llmEntry("deepseek", "k")};
  auto choices = ConfiguredTranslationModels(config, catalogue);
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].Provider, "deepseek");
}

}  // namespace
