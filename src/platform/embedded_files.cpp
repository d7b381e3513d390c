/*
 * Looks files up by name in the table the build generated, going through the entries one by one
 * without copying any contents.
 */
#include "platform/embedded_files.h"

#include "platform/embedded_table.h"

namespace tarvio::embedded {

std::optional<std::string_view> find(std::string_view name) {
  for (unsigned long i = 0; i < tarvio_embedded_count; ++i) {
    const auto& e = tarvio_embedded_entries[i];
    // The length comes from the two pointers, so contents may hold null bytes.
    if (name == e.name) return std::string_view(e.start, static_cast<size_t>(e.end - e.start));
  }
  return std::nullopt;
}

std::vector<std::string> list(std::string_view prefix) {
  std::vector<std::string> out;
  for (unsigned long i = 0; i < tarvio_embedded_count; ++i) {
    // Results keep the table's order.
    std::string_view n = tarvio_embedded_entries[i].name;
    if (n.starts_with(prefix)) out.emplace_back(n);
  }
  return out;
}

}  // namespace tarvio::embedded
