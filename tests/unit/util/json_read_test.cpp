// Reading outside JSON: the nesting bound, and invalid UTF-8 and surrogate escapes read as Go's
// encoding/json reads them (U+FFFD), in values and keys alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/errors.h"
#include "util/json_io.h"

using namespace tarvio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

std::string nested(int levels, const std::string& open = "[", const std::string& close = "]") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

std::string errorOf(std::string_view text) {
  try {
    jsonio::parse(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(JsonRead, NestingIsBoundedAtTheLimit) {
  const std::string tooDeep = "invalid JSON: nesting deeper than 512 levels";
  EXPECT_EQ(errorOf(nested(jsonio::kMaxDepth)), "");
  EXPECT_EQ(errorOf(nested(jsonio::kMaxDepth + 1)), tooDeep);
  EXPECT_EQ(errorOf(nested(100000)), tooDeep);
  // Objects and arrays count alike; a text that never closes is refused as soon as it is too deep.
  std::string mixed;
  for (int i = 0; i < jsonio::kMaxDepth; ++i) mixed += i % 2 ? "[" : "{\"k\":";
  EXPECT_EQ(errorOf(mixed + "[1]"), tooDeep);
  EXPECT_EQ(errorOf(std::string(100000, '[')), tooDeep);
  // Brackets inside strings are text, not nesting; closed levels free their depth again.
  std::string brackets(2000, '[');
  EXPECT_EQ(jsonio::parse("[\"" + brackets + "\"]")[0], brackets);
  EXPECT_EQ(jsonio::parse("[" + nested(500) + "," + nested(500) + "]").size(), 2u);
  EXPECT_THROW(jsonio::parseSorted(nested(600, "{\"a\":", "}")), Error);
  EXPECT_TRUE(jsonio::parseSortedOrDiscarded(nested(100000)).is_discarded());
  EXPECT_TRUE(jsonio::parseSortedOrDiscarded("{").is_discarded());
  EXPECT_EQ(jsonio::parseSortedOrDiscarded("{\"a\":1}")["a"], 1);
}

TEST(JsonRead, InvalidUtf8AndSurrogatesReadAsReplacementCharacters) {
  struct Case {
    const char* what;
    std::string literal;  // the JSON string literal, quotes included
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid text is unchanged", "\"a中😀\"", "a中😀"},
      {"one invalid byte",
       "\"a\xFF"
       "b\"",
       "a" + kFFFD + "b"},
      {"a lone continuation byte", "\"\x80\"", kFFFD},
      {"a cut sequence gives one per byte", "\"\xE2\x82z\"", kFFFD + kFFFD + "z"},
      {"an overlong form", "\"\xC0\xAF\"", kFFFD + kFFFD},
      {"a surrogate written as UTF-8", "\"\xED\xA0\x80\"", kFFFD + kFFFD + kFFFD},
      {"past U+10FFFF", "\"\xF4\x90\x80\x80\"", kFFFD + kFFFD + kFFFD + kFFFD},
      {"a cut sequence at the end", "\"x\xF0\x9F\x98\"", "x" + kFFFD + kFFFD + kFFFD},
      {"a lone high surrogate", R"("\ud83d")", kFFFD},
      {"a lone low surrogate", R"("\ude00")", kFFFD},
      {"a high surrogate before text", R"("\ud83dx")", kFFFD + "x"},
      {"a high surrogate before a non-surrogate escape", R"("\ud83d\u0041")", kFFFD + "A"},
      {"two highs, then a low", R"("\ud83d\ud83d\ude00")", kFFFD + "😀"},
      {"a low before a high", R"("\ude00\ud83d")", kFFFD + kFFFD},
      {"a valid pair", R"("\ud83d\ude00")", "😀"},
      {"a valid pair in upper case", R"("\uD83D\uDE00")", "😀"},
      {"an escaped backslash is not an escape", R"("\\ud83d")", "\\ud83d"},
      {"an escaped quote does not end the string", "\"\\\"\xFF\"", "\"" + kFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ordered_json v;
    ASSERT_NO_THROW(v = jsonio::parse("[" + c.literal + "]"));
    EXPECT_EQ(v[0].get<std::string>(), c.want);
    // Keys follow the same rules, and the sorted form reads the same.
    json o;
    ASSERT_NO_THROW(o = jsonio::parseSorted("{" + c.literal + ":1}"));
    EXPECT_TRUE(o.contains(c.want));
  }
  // What a replacement leaves behind encodes again, and reads back the same.
  auto v = jsonio::parse("{\"name\":\"a\xFF\\ud83d\"}");
  EXPECT_EQ(jsonio::encode(v), "{\"name\":\"a" + kFFFD + kFFFD + "\"}");
  EXPECT_EQ(v.dump(), "{\"name\":\"a" + kFFFD + kFFFD + "\"}");
}

TEST(JsonRead, ParseErrorsReadAsSentences) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello", "invalid JSON at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'h'"},
      {"{\"a\":",
       "invalid JSON at line 1, column 6: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"",
       "invalid JSON at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal"},
      {"[1e999]", "invalid JSON: number overflow parsing '1e999'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorOf(c.text), c.want);
  }
  // Bad bytes outside strings and malformed escapes stay errors.
  EXPECT_NE(errorOf("[1]\xFF"), "");
  EXPECT_NE(errorOf(R"(["\ud83"])"), "");
  EXPECT_NE(errorOf(R"(["\x"])"), "");
  EXPECT_NE(errorOf("[\"a\nb\"]"), "");
}
