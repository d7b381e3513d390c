// Moving a main project's result files into a language child: the path rule (golden table) and
// the JSON rewrite that keeps numbers exactly as the AI server wrote them (golden files).
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "analysis/artifact_rewrite.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;

namespace {

// Builds on the source folder set at compile time, so the fixtures are found whatever folder the
// test runs from.
fs::path fixture(const std::string& name) { return fs::path(TARVIO_SOURCE_DIR) / "tests/fixtures/analysis" / name; }

TEST(ArtifactRewrite, PathTable) {
  const json table = json::parse(readFile(fixture("path_rewrites.json")));
  // Guards the loop below: an emptied table would otherwise pass without checking a single row.
  ASSERT_GT(table.size(), 10u);
  for (const auto& row : table) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(rewriteArtifactPath(row["path"], row["main"], row["child"]), row["want"].get<std::string>());
  }
}

// Every string value under the main folder moves, wherever it sits; keys, numbers (digit for
// digit), literals and strings outside stay; keys come out sorted and <, >, & escaped as Go does.
TEST(ArtifactRewrite, JSONGoldenFile) {
  // The callback sees string values and leaves paths outside the main folder as they are. The
  // comparison is byte for byte, so indentation, key order and the end of the file count too.
  const std::string out = rewriteJSONStrings(readFile(fixture("artifact_input.json")), [](const std::string& s) {
    return rewriteArtifactPath(s, "C:/Data/Projects/M", "/srv/child");
  });
  EXPECT_EQ(out, readFile(fixture("artifact_expected.json")));
  // Already in the written form: a second pass changes nothing.
  EXPECT_EQ(rewriteJSONStrings(out, [](const std::string& s) { return s; }), out);
}

TEST(ArtifactRewrite, ScalarsAndEmptyContainersAtTheTop) {
  // Hands each string back unchanged, so what differs below comes from the writer alone.
  auto same = [](const std::string& s) { return s; };
  // The blanks around the value go, but the digits stay as text: read as a number and printed
  // again, -12.500e-3 would lose its trailing zeros.
  EXPECT_EQ(rewriteJSONStrings(" -12.500e-3 ", same), "-12.500e-3");
  // The input is the JSON text "a\/b"; the optional escape of the slash is decoded and not written
  // again.
  EXPECT_EQ(rewriteJSONStrings("\"a\\/b\"", same), "\"a/b\"");
  EXPECT_EQ(rewriteJSONStrings("[]", same), "[]");
  // Two spaces per level, keys sorted, and an empty container kept on one line even inside an
  // indented one.
  EXPECT_EQ(rewriteJSONStrings("{\"b\":[1],\"a\":{}}", same), "{\n  \"a\": {},\n  \"b\": [\n    1\n  ]\n}");
}

TEST(ArtifactRewrite, InvalidJSONIsRefusedWithTheDecodersText) {
  auto same = [](const std::string& s) { return s; };
  // Input that stops early gives the same text whether it is empty, cut inside an object or cut
  // inside a number. In "01" the zero already completes a number, so the 1 counts as following the
  // top-level value. The byte order mark is reported by its first byte, 0xEF, shown as ï.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(errorOf([&] { rewriteJSONStrings(text, same); }), want) << text;
  }
  // The brackets balance, so depth alone is the reason for refusal: 500 levels pass and 600 do
  // not.
  EXPECT_EQ(errorOf([&] { rewriteJSONStrings(std::string(600, '[') + std::string(600, ']'), same); }),
            "exceeded max depth");
  EXPECT_NO_THROW(rewriteJSONStrings(std::string(500, '[') + std::string(500, ']'), same));
}

TEST(ArtifactRewrite, FilesInPlace) {
  TempDir dir;
  // A file that is not there is no error: the call returns false and must not create it.
  EXPECT_FALSE(rewriteArtifactFile(dir / "translation.json", "/m", "/c"));
  EXPECT_FALSE(fs::exists(dir / "translation.json"));

  // 0.10 must come back with its zero while the path beside it moves from /m to /c.
  writeFile(dir / "translation.json", R"([{"ori_audio_path":"/m/seg/1.wav","start":0.10}])");
  EXPECT_TRUE(rewriteArtifactFile(dir / "translation.json", "/m", "/c"));
  EXPECT_EQ(readFile(dir / "translation.json"),
            "[\n  {\n    \"ori_audio_path\": \"/c/seg/1.wav\",\n    \"start\": 0.10\n  }\n]");
  EXPECT_EQ(fileMode(dir / "translation.json"), 0644u);

  writeFile(dir / "transcript.json", "{broken");
  // The text is refused before anything is written, so the broken file keeps its old content.
  EXPECT_EQ(errorOf([&] { rewriteArtifactFile(dir / "transcript.json", "/m", "/c"); }),
            "invalid character 'b' looking for beginning of object key string");
  EXPECT_EQ(readFile(dir / "transcript.json"), "{broken");
}

}  // namespace
