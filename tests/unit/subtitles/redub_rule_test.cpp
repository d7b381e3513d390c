#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/project.h"
#include "subtitles/subtitle_edit.h"
#include "support/test_support.h"

using namespace tarvio;

// The page reads the same table (frontend/src/lib/redub.test.ts): the subtitle table's banner and
// the series views must agree on which lines need re-dubbing.
TEST(RedubRule, TheSharedTableOfLines) {
  const auto cases = nlohmann::ordered_json::parse(
      test::readFile(std::filesystem::path(TARVIO_SOURCE_DIR) / "tests/fixtures/redub/cases.json"));
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    SubtitleItem item;
    fromJson(c.at("item"), item);
    EXPECT_EQ(lineAwaitsRedub(item), c.at("awaits").get<bool>()) << c.at("name").get<std::string>();
  }
}
