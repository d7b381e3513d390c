#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "util/secret_scrub.h"

using namespace tarvio;

// The page's scrubber reads the same table (frontend/src/lib/secrets.test.ts): the two
// implementations of the rule must agree on every case.
TEST(ScrubSecrets, TheSharedTableOfForms) {
  const auto cases = nlohmann::json::parse(
      test::readFile(std::filesystem::path(TARVIO_SOURCE_DIR) / "tests/fixtures/secret_scrub/cases.json"));
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    const std::string text = c.at("text");
    const std::string scrubbed = c.value("scrubbed", text);
    EXPECT_EQ(scrubSecrets(text), scrubbed) << text;
    // The logger scrubs what the application already scrubbed: a second pass changes nothing.
    EXPECT_EQ(scrubSecrets(scrubbed), scrubbed) << scrubbed;
  }
}

TEST(ScrubSecrets, SecretNamesAreReadAsWords) {
  for (const char* name : {"X-Amz-Signature", "access_token", "clientSecret", "APIKEY", "apiKey", "refresh.token",
                           "Set-Cookie", "sig", "credentials", "privateKey", "X-Goog-Api-Key"}) {
    EXPECT_TRUE(isSecretName(name)) << name;
  }
  for (const char* name : {"design", "monkey", "keys", "keyframe", "tokenizer", "signed", "Keyboard", "secretary",
                           "max_tokens", "passwordless", "", "-"}) {
    EXPECT_FALSE(isSecretName(name)) << name;
  }
}
