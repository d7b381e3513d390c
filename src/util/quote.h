#pragma once
#include <string>
#include <string_view>

namespace tarvio {

// Go's %q: a double-quoted literal with printable characters kept and everything else escaped
// (\n, \t, \x.., \u...., \U........), used in error texts that name a user's value.
std::string quoteGo(std::string_view s);

}  // namespace tarvio
