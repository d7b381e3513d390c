#pragma once
// Small helpers the fuzz targets share: a failed property stops the program (libFuzzer then keeps
// the input as a crash), a reader that splits one input into the parts a target needs, and a
// scratch folder for targets whose parser reads files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

// A property every input must keep; a violation is a finding, reported like a crash.
#define FUZZ_CHECK(cond, ...)                                                            \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: FUZZ_CHECK(%s) failed: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                                 \
      std::fprintf(stderr, "\n");                                                        \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace tarvio::fuzz {

// Takes an input apart from the front: single bytes for choices, and texts that end at a NUL
// byte (or the input's end), so that a seed stays readable and every part can grow freely.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next NUL (which is consumed).
  std::string_view text() {
    size_t end = rest_.find('\0');
    std::string_view out = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return out;
  }
  std::string_view rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

// A folder of this process, in memory where the system offers one (our atomic writes flush every
// file to disk, which would otherwise set the pace), removed when the process ends normally (a
// crash leaves it for inspection).
inline const std::filesystem::path& scratchDir() {
  // Never destroyed, so the clean-up at exit still has it.
  static const std::filesystem::path* dir = [] {
    const std::filesystem::path base =
        ::access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "tarvio-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* made = new std::filesystem::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchDir(), ec);
    });
    return made;
  }();
  return *dir;
}

}  // namespace tarvio::fuzz
