#include "media/wav_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tarvio {

namespace {

std::uint32_t le32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

std::uint16_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

constexpr std::uint16_t kFormatPCM = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The tail shared by the KSDATAFORMAT_SUBTYPE GUIDs after their leading format tag.
constexpr std::string_view kSubtypeTail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);

// Sample widths FFmpeg maps to a fixed-size PCM decoder for each format tag; any other width is
// left to FFprobe.
bool exactWidth(std::uint16_t format, std::uint16_t bits) {
  if (format == kFormatPCM) return bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if (format == kFormatFloat) return bits == 32 || bits == 64;
  return false;
}

// Reading stops here: a header this long is not a dubbed line's.
constexpr std::size_t kHeadBytes = 64 * 1024;

}  // namespace

std::optional<double> wavDurationFromHeader(std::string_view head, std::uint64_t fileSize) {
  if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return std::nullopt;
  std::size_t at = 12;
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool haveFormat = false;
  while (at + 8 <= head.size()) {
    const std::string_view tag = head.substr(at, 4);
    const std::uint32_t size = le32(head, at + 4);
    const std::uint64_t body = at + 8;
    if (tag == "data") {
      if (!haveFormat || size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
      if (body + size > fileSize) return std::nullopt;
      const std::uint64_t frameBits = static_cast<std::uint64_t>(channels) * bits;
      const std::uint64_t frames = (static_cast<std::uint64_t>(size) << 3) / frameBits;
      if (frames == 0) return std::nullopt;
      // Whole microseconds, halves away from zero, as FFprobe rescales the stream length.
      const std::uint64_t micros = (frames * 1000000 + rate / 2) / rate;
      return static_cast<double>(micros) / 1e6;
    }
    // FFmpeg does not pad odd chunks met before the data: leave such files to it.
    if (size & 1u) return std::nullopt;
    if (body + size >= fileSize) return std::nullopt;
    if (tag == "fmt ") {
      // Only the first format chunk counts, as in FFmpeg.
      if (!haveFormat) {
        if (size < 16 || body + 16 > head.size()) return std::nullopt;
        format = le16(head, body);
        channels = le16(head, body + 2);
        rate = le32(head, body + 4);
        bits = le16(head, body + 14);
        if (format == kFormatExtensible) {
          if (size < 40 || body + 40 > head.size()) return std::nullopt;
          if (head.substr(body + 26, 14) != kSubtypeTail) return std::nullopt;
          format = le16(head, body + 24);
        }
        if (!exactWidth(format, bits) || channels == 0 || rate == 0) return std::nullopt;
        haveFormat = true;
      }
    } else if (tag != "LIST" && tag != "JUNK" && tag != "fact" && tag != "bext" && tag != "PAD ") {
      // Other chunks (64-bit sizes, other codecs' headers, embedded tags) may change what FFmpeg
      // makes of the file: left to it.
      return std::nullopt;
    }
    at = body + size;
  }
  return std::nullopt;
}

std::optional<double> readWavDuration(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<double> seconds;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string head(std::min<std::uint64_t>(kHeadBytes, static_cast<std::uint64_t>(st.st_size)), '\0');
    std::size_t got = 0;
    while (got < head.size()) {
      const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    seconds = wavDurationFromHeader(head, static_cast<std::uint64_t>(st.st_size));
  }
  ::close(fd);
  return seconds;
}

}  // namespace tarvio
