/*
 * Refuses ids that could act as more than one plain name in a path: record ids by a yes-or-no
 * answer, line ids by throwing.
 */
#include "models/record_id.h"

#include "util/errors.h"
#include "util/lexical_path.h"

namespace tarvio {

bool isSafeRecordId(std::string_view id) {
  size_t b = 0, e = id.size();
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (b < e && space(static_cast<unsigned char>(id[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(id[e - 1]))) --e;
  // The trimmed view serves only the blank and dot test: " .. " is refused, while " a " passes
  // with its spaces.
  std::string_view trimmed = id.substr(b, e - b);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." || id == "." || id == "..") return false;
  for (char ch : id) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and fail
    // the 0x20 test.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void checkLineIdForService(std::string_view id) {
  if (!id.empty() && !isPlainName(id)) throw Error(std::string(kLineIdText) + ": " + std::string(id));
}

void checkLineIdsForService(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) checkLineIdForService(id);
}

}  // namespace tarvio
