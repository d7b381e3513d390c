// The log viewer's reader (ReadRuntimeLog): any bytes in a log file (the local servers write
// them, the application only reads), any name, offset, direction and line limit the page sends.
// A page is always inside the file, its text valid UTF-8, and paging makes progress: reading
// "before" a page start that is not the file's beginning moves back, so the viewer can reach the
// first line and never loops.
//
// Input: a byte for the direction, one for the line limit, eight for the offset, a name (up to a
// NUL; empty: a valid name), then the file's bytes.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/log_reader.h"
#include "fuzz/fuzz_support.h"
#include "util/errors.h"

using namespace tarvio;
namespace fs = std::filesystem;

namespace {

bool validUTF8(const std::string& s) { return toValidUTF8(s) == s; }

void checkPage(const LogPage& page, int64_t size) {
  FUZZ_CHECK(page.Size == size, "size %lld of a %lld-byte file", static_cast<long long>(page.Size),
             static_cast<long long>(size));
  FUZZ_CHECK(0 <= page.Start && page.Start <= page.End && page.End <= size, "page %lld-%lld of %lld",
             static_cast<long long>(page.Start), static_cast<long long>(page.End), static_cast<long long>(size));
  FUZZ_CHECK(validUTF8(page.Text), "text that is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const char* const kDirections[] = {"tail", "before", "after", "sideways"};
  const std::string direction = kDirections[in.byte() & 3];
  const int limit = static_cast<int>(in.byte()) - 8;
  int64_t offset = 0;
  for (int i = 0; i < 8; ++i) offset = static_cast<int64_t>(static_cast<uint64_t>(offset) << 8 | in.byte());
  std::string name(in.text());
  if (name.empty()) name = "client_2024-01-01.log";
  const std::string content(in.rest());

  const fs::path folder = fuzz::scratchDir() / "logs";
  fs::create_directories(folder);
  const fs::path file = folder / "client_2024-01-01.log";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  const int64_t fileSize = static_cast<int64_t>(content.size());

  LogPage page;
  try {
    page = ReadRuntimeLog(folder, name, offset, direction, limit);
  } catch (const Error&) {
    return 0;  // a refused name or direction, or a file that is not there
  }
  checkPage(page, fileSize);

  // Page back from the end to the beginning, as the viewer does when scrolled up.
  LogPage current = ReadRuntimeLog(folder, "client_2024-01-01.log", -1, "tail", limit);
  checkPage(current, fileSize);
  for (int steps = 0; current.Start > 0; ++steps) {
    FUZZ_CHECK(steps <= fileSize, "paging back does not reach the beginning");
    LogPage before = ReadRuntimeLog(folder, "client_2024-01-01.log", current.Start, "before", limit);
    checkPage(before, fileSize);
    FUZZ_CHECK(before.Start < current.Start, "paging back from %lld stays at %lld",
               static_cast<long long>(current.Start), static_cast<long long>(before.Start));
    current = before;
  }
  return 0;
}
