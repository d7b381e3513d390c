#pragma once
#include <string_view>

namespace tarvio {

// A project or series id is joined into paths (projects/<id>, series/<id>), so it must be one
// plain path component: not blank, not "." or "..", and free of path separators, colons, NUL and
// control characters.
bool isSafeRecordId(std::string_view id);

}  // namespace tarvio
