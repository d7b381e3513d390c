#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "util/secret_scrub.h"
#include "util/utf8.h"

using namespace tarvio;

namespace {

const std::filesystem::path kFixtures = std::filesystem::path(TARVIO_SOURCE_DIR) / "tests/fixtures/secret_scrub";
const std::filesystem::path kCorpus = std::filesystem::path(TARVIO_SOURCE_DIR) / "tests/fuzz/corpus/secret_scrub";

nlohmann::ordered_json readCases() { return nlohmann::ordered_json::parse(test::readFile(kFixtures / "cases.json")); }

// The texts both scrubbers are held to. The page's test (frontend/src/lib/secrets.test.ts) builds
// the same texts the same way: cut and edited at code points, with the same generator.
using CodePoints = std::vector<std::string>;

std::optional<CodePoints> codePoints(std::string_view s) {
  CodePoints out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8::validLength(s, i);
    if (n == 0) return std::nullopt;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string joined(const CodePoints& cps, size_t from = 0, size_t to = SIZE_MAX) {
  std::string out;
  for (size_t k = from; k < std::min(to, cps.size()); ++k) out += cps[k];
  return out;
}

std::vector<std::string> prefixesOf(const CodePoints& cps) {
  std::vector<std::string> out;
  for (size_t n = 0; n <= cps.size(); ++n) out.push_back(joined(cps, 0, n));
  return out;
}

uint32_t fnv1a(uint32_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// What a scrubber answers for each text, as one digest (FNV-1a over the answers, each closed by a
// NUL byte).
std::string digestOfAnswers(const std::vector<std::string>& texts) {
  uint32_t h = 2166136261u;
  for (const auto& text : texts) h = fnv1a(fnv1a(h, scrubSecrets(text)), std::string_view("\0", 1));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", h);
  return hex;
}

// Every prefix of a corpus seed, then 64 edits of it: inserting pieces forms are made of, cutting
// out, repeating a slice of the seed, and cutting off, chosen by xorshift32 seeded by the file name.
std::vector<std::string> generatedTexts(const std::string& name, const CodePoints& seed) {
  static const std::array<std::string_view, 24> kPieces = {
      ":", "=", "\"", "'",   "\\",  " ",    "@",  "%",   ",",       "-",       "_",  "/",
      "{", "}", "\n", "%25", "%3D", "\\\"", "--", "sk-", "Bearer ", "api_key", ": ", "://"};
  uint32_t x = fnv1a(2166136261u, name) | 1u;
  auto rnd = [&x](size_t m) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<size_t>(x % m);
  };
  std::vector<std::string> out = prefixesOf(seed);
  for (int k = 0; k < 64; ++k) {
    CodePoints a = seed;
    const size_t ops = 1 + rnd(4);
    for (size_t o = 0; o < ops; ++o) {
      const size_t op = rnd(4);
      const size_t p = rnd(a.size() + 1);
      if (op == 0) {
        const CodePoints piece = *codePoints(kPieces[rnd(kPieces.size())]);
        a.insert(a.begin() + p, piece.begin(), piece.end());
      } else if (op == 1) {
        const size_t n = std::min(1 + rnd(3), a.size() - p);
        a.erase(a.begin() + p, a.begin() + p + n);
      } else if (op == 2) {
        const size_t q = rnd(seed.size() + 1);
        const size_t n = rnd(16);
        a.insert(a.begin() + p, seed.begin() + q, seed.begin() + std::min(q + n, seed.size()));
      } else {
        a.resize(p);
      }
    }
    out.push_back(joined(a));
  }
  return out;
}

// The digests of both runs: every prefix of every case of the table, and the texts generated from
// every corpus seed that is UTF-8 (the page reads the others differently).
nlohmann::ordered_json answerDigests() {
  nlohmann::ordered_json prefixes = nlohmann::ordered_json::object();
  for (const auto& c : readCases()) {
    const std::string text = c.at("text");
    prefixes[text] = digestOfAnswers(prefixesOf(*codePoints(text)));
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  nlohmann::ordered_json corpus = nlohmann::ordered_json::object();
  for (const auto& name : names) {
    const auto seed = codePoints(test::readFile(kCorpus / name));
    if (seed) corpus[name] = digestOfAnswers(generatedTexts(name, *seed));
  }
  return {{"prefixes", prefixes}, {"corpus", corpus}};
}

}  // namespace

// The page's scrubber reads the same table (frontend/src/lib/secrets.test.ts): the two
// implementations of the rule must agree on every case.
TEST(ScrubSecrets, TheSharedTableOfForms) {
  const auto cases = readCases();
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    const std::string text = c.at("text");
    const std::string scrubbed = c.value("scrubbed", text);
    EXPECT_EQ(scrubSecrets(text), scrubbed) << text;
    // A scrubbed text scrubbed again changes no more.
    EXPECT_EQ(scrubSecrets(scrubbed), scrubbed) << scrubbed;
  }
}

// Both scrubbers answer every prefix of every case and every text generated from the fuzz
// corpus; the page's test checks its answers against the same digests. After a change of the
// rule, TARVIO_UPDATE_SCRUB_EXPECTATIONS=1 writes them anew, and the page's scrubber must then be
// brought to the same answers.
TEST(ScrubSecrets, AnswersAgreeWithThePagesOnEveryPrefixAndCorpusText) {
  const auto digests = answerDigests();
  const auto path = kFixtures / "expectations.json";
  if (const char* update = std::getenv("TARVIO_UPDATE_SCRUB_EXPECTATIONS"); update && *update) {
    test::writeFile(path, digests.dump(2, ' ', false) + "\n");
    GTEST_SKIP() << "wrote " << path;
  }
  const auto expected = nlohmann::ordered_json::parse(test::readFile(path));
  for (const char* part : {"prefixes", "corpus"}) {
    EXPECT_EQ(expected.at(part).size(), digests.at(part).size()) << part << ": entries added or removed";
    for (const auto& [key, digest] : digests.at(part).items()) {
      EXPECT_EQ(expected.at(part).value(key, std::string()), digest.get<std::string>())
          << part << " \"" << key << "\": the answers changed";
    }
  }
}

TEST(ScrubSecrets, SecretNamesAreReadAsWords) {
  for (const char* name : {"X-Amz-Signature", "access_token", "clientSecret", "APIKEY", "apiKey", "refresh.token",
                           "Set-Cookie", "sig", "credentials", "privateKey", "X-Goog-Api-Key", "passwd", "pwd", "auth",
                           "session_id", "sessionId", "SESSIONID"}) {
    EXPECT_TRUE(isSecretName(name)) << name;
  }
  for (const char* name : {"design", "monkey", "keys", "keyframe", "tokenizer", "signed", "Keyboard", "secretary",
                           "max_tokens", "passwordless", "", "-", "author", "OAuth", "session", "user_id"}) {
    EXPECT_FALSE(isSecretName(name)) << name;
  }
}

// Every string of an event leaves scrubbed, whatever its field is called and however deep it
// sits; a payload with nothing to hide is not copied.
TEST(ScrubSecrets, EveryStringOfAnEventPayload) {
  const auto payload = nlohmann::json::parse(R"({
    "level": "ERROR",
    "data": {"detail": "HTTP 401: Incorrect API key provided: sk-live-9f8e7d6c5b4a.",
             "reasons": ["ok", "password=hunter2"], "count": 3},
    "reason": "Authorization: Bearer abc",
    "projectId": "p1"})");
  const auto scrubbed = scrubbedPayload(payload);
  ASSERT_TRUE(scrubbed);
  EXPECT_EQ(*scrubbed, nlohmann::json::parse(R"({
    "level": "ERROR",
    "data": {"detail": "HTTP 401: Incorrect API key provided: ***.",
             "reasons": ["ok", "password=***"], "count": 3},
    "reason": "Authorization: Bearer ***",
    "projectId": "p1"})"));
  EXPECT_FALSE(scrubbedPayload(nlohmann::json::parse(R"({"a": ["x", {"b": "y"}], "n": 1})")));
}
