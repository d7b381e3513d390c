/*
 * Holds base64 encoding and decoding to fixed tables: round trips, line breaks inside the input,
 * and the byte offset named for corrupt input. The last table mixes valid and corrupt texts, so
 * decodeError turns each outcome into a string that one comparison can check. The tests share no
 * state and can run in any order.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include "util/errors.h"

using namespace tarvio;

namespace {

// An empty result stands for a successful decode; the decoded bytes are dropped.
std::string decodeError(const std::string& text) {
  try {
    base64::decode(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Base64, RoundTripsTheStandardVectors) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.plain), c.encoded) << c.encoded;
    EXPECT_EQ(base64::decode(c.encoded), c.plain) << c.encoded;
  }
  std::string all;
  // Since 7 is odd, i * 7 modulo 256 takes each byte value once per 256 steps, so the 768 bytes
  // hold every value three times.
  for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i * 7);
  EXPECT_EQ(base64::decode(base64::encode(all)), all);
}

TEST(Base64, LineBreaksAreSkippedAndUnusedBitsAllowed) {
  EXPECT_EQ(base64::decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(base64::decode("Zm\n8\r="), "fo");
  EXPECT_EQ(base64::decode("Zg\n=\n="), "f");
  EXPECT_EQ(base64::decode("\n"), "");
  // The last digit 'h' is 100001 in binary: its top two bits finish the byte 'f', and the low
  // four, 0001, are dropped.
  EXPECT_EQ(base64::decode("Zh=="), "f") << "non-zero unused bits pass, as in Go's standard decoder";
}

// The offsets Go reports for corrupt input; the interface shows them as they are.
TEST(Base64, CorruptInputReportsGosOffset) {
  struct Case {
    const char* input;
    int offset;  // -1: valid
  } cases[] = {
      {"", -1},     {"\n", -1},    {"AAA=\n", -1},  {"AAAA\n", -1},     {"!!!!", 0},  {"====", 0},
      {"x===", 1},  {"=AAA", 0},   {"A=AA", 1},     {"AA=A", 2},        {"AA==A", 4}, {"AAA=AAAA", 4},
      {"AAAAA", 4}, {"AAAAAA", 4}, {"A=", 1},       {"A==", 1},         {"AA=", 3},   {"AA==", -1},
      {"AAA=", -1}, {"AAAA", -1},  {"AAAAAA=", 7},  {"YWJjZA=====", 8}, {"A!\n", 1},  {"A=\n", 1},
      {"AA", 0},    {"AA= =", 2},  {"AAAA AAA", 4}, {"Zg==\nZg==", 5},
  };
  for (const auto& c : cases) {
    // Offsets count raw input bytes, line breaks included: in "Zg==\nZg==" the break is byte 4, so
    // the surplus text is reported at 5.
    const std::string want = c.offset < 0 ? "" : "illegal base64 data at input byte " + std::to_string(c.offset);
    EXPECT_EQ(decodeError(c.input), want) << '"' << c.input << '"';
  }
}
