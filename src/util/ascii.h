#pragma once
#include <string>
#include <string_view>

// Letter case of ASCII only, as protocol names compare (HTTP header names and tokens, file
// extensions, JSON keys as Go's decoder folds them); other bytes are compared and kept as they are.
namespace tarvio {

bool equalFoldASCII(std::string_view a, std::string_view b);
std::string lowerASCII(std::string_view s);

// s without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string trimASCIISpace(std::string_view s);

}  // namespace tarvio
