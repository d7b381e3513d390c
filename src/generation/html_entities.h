#pragma once
#include <optional>
#include <string_view>

namespace tarvio::html {

// The UTF-8 text of a named character reference ("amp;", "lt", "NotEqualTilde;"), or nullopt.
std::optional<std::string_view> lookupEntity(std::string_view name);

}  // namespace tarvio::html
