#pragma once
#include <string_view>

namespace tarvio {

// Natural order of names: digit runs compare as numbers (ep2 before ep10; ep7 and ep07 equal up to
// there), other bytes compare lower-cased; when one text runs out, the shorter text sorts first.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace tarvio
