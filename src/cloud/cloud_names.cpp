/*
 * Tests a name against the reserved entries and three forbidden characters.
 */
#include "cloud/cloud_names.h"

namespace tarvio {

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the text would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace tarvio
