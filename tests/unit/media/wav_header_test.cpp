// Header shapes the in-process WAV reading must leave to FFprobe, and the rounding it shares with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "media/wav_header.h"

using namespace tarvio;

namespace {

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
          static_cast<char>(v >> 24 & 0xFF)};
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

std::string fmtChunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  return "fmt " + le32(16) + le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

// A header up to the data chunk's size field; the file is taken to hold `dataBytes` after it.
std::string header(const std::string& chunks, std::uint32_t dataBytes) {
  return "RIFF" + le32(0) + "WAVE" + chunks + "data" + le32(dataBytes);
}

}  // namespace

TEST(WavHeader, readsPlainPcmAndLeavesOtherShapesToFFprobe) {
  // 8 kHz mono 16-bit, 12,345 frames: 1.543125 s; 3 frames at 44.1 kHz round to 68 µs.
  std::string plain = header(fmtChunk(1, 1, 8000, 16), 24690);
  auto seconds = wavDurationFromHeader(plain, plain.size() + 24690);
  ASSERT_TRUE(seconds.has_value());
  EXPECT_EQ(*seconds, 1.543125);
  std::string tiny = header(fmtChunk(1, 2, 44100, 16), 12);
  EXPECT_EQ(wavDurationFromHeader(tiny, tiny.size() + 12).value_or(-1), 0.000068);

  struct Refused {
    const char* why;
    std::string head;
    std::uint64_t fileSize;
  };
  const std::string fmt = fmtChunk(1, 1, 8000, 16);
  const Refused refused[] = {
      {"data longer than the file", plain, plain.size() + 24689},
      {"open-ended data", header(fmt, 0xFFFFFFFFu), 1u << 30},
      {"empty data", header(fmt, 0), plain.size()},
      {"no format before data", header("", 100), 1000},
      {"odd chunk before data", header(fmt + "JUNK" + le32(3) + "abc", 100), 1000},
      {"a-law", header(fmtChunk(6, 1, 8000, 8), 100), 1000},
      {"12-bit samples", header(fmtChunk(1, 1, 8000, 12), 100), 1000},
      {"no channels", header(fmtChunk(1, 0, 8000, 16), 100), 1000},
      {"64-bit sizes", "RF64" + plain.substr(4), 1u << 30},
      {"unknown chunk", header(fmt + "ds64" + le32(4) + "abcd", 100), 1000},
      {"header cut short", plain.substr(0, 30), 1000},
      {"not RIFF", "OggS" + plain.substr(4), 1000},
  };
  for (const Refused& r : refused) EXPECT_FALSE(wavDurationFromHeader(r.head, r.fileSize).has_value()) << r.why;
}
