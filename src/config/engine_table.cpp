/*
 * Translates engine names between user spelling, engine code and display name, using a table
 * decoded once from an embedded JSON resource. Lookups trim and lower the input, then scan the
 * rows in order until one fits. Unmatched input comes back trimmed.
 */
#include "config/engine_table.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/embedded_files.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

std::vector<EngineInfo> loadEngineTable() {
  auto text = embedded::find("resources/engines.json");
  try {
    // Thrown so that a missing resource ends in the same message and abort as a malformed one;
    // at() likewise throws for an absent field.
    if (!text) throw std::runtime_error("missing");
    std::vector<EngineInfo> rows;
    for (const auto& r : jsonio::parse(*text)) {
      EngineInfo e;
      e.kind = r.at("kind").get<std::string>();
      e.code = r.at("code").get<std::string>();
      e.displayName = r.at("displayName").get<std::string>();
      for (const auto& a : r.at("aliases")) e.aliases.push_back(a.get<std::string>());
      rows.push_back(std::move(e));
    }
    return rows;
  } catch (const std::exception& e) {
    // Built into the program: only a broken build gets here.
    std::fprintf(stderr, "invalid embedded engine table: %s\n", e.what());
    std::abort();
  }
}

// Only the input is lowered, so codes and aliases in the table must be lower case to match.
bool rowMatches(const EngineInfo& row, const std::string& lowered) {
  if (lowered == row.code) return true;
  for (const auto& a : row.aliases) {
    if (lowered == a) return true;
  }
  return false;
}

}  // namespace

const std::vector<EngineInfo>& engineTable() {
  static const std::vector<EngineInfo> table = loadEngineTable();
  return table;
}

std::string CanonicalEngineCode(const std::string& name, const std::string& kind) {
  std::string trimmed = gostr::trimSpace(name);
  if (trimmed.empty()) return "";
  std::string lowered = gostr::toLower(trimmed);
  for (const auto& row : engineTable()) {
    // A kind found in no row skips them all, and the trimmed name is returned.
    if (!kind.empty() && kind != row.kind) continue;
    if (rowMatches(row, lowered)) return row.code;
  }
  return trimmed;
}

std::string EngineDisplayName(const std::string& code) {
  std::string trimmed = gostr::trimSpace(code);
  std::string lowered = gostr::toLower(trimmed);
  for (const auto& row : engineTable()) {
    if (rowMatches(row, lowered)) return row.displayName;
  }
  return trimmed;
}

}  // namespace tarvio
