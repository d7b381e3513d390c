#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Files built into the executable: "resources/<path>" for data tables, "frontend/<path>" for the
// built interface. Contents live for the whole process.
namespace tarvio::embedded {

std::optional<std::string_view> find(std::string_view name);
// Names that start with prefix, in ascending order.
std::vector<std::string> list(std::string_view prefix);

}  // namespace tarvio::embedded
