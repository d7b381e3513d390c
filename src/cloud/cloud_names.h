#pragma once
#include <string_view>

namespace tarvio {

// True when `name` can stand alone as one file name inside a folder: not empty, not "." or "..",
// and without "/", "\" or NUL. Server-given ids and keys become file names only when this holds;
// anything else could name a place outside the project folder.
bool isPlainFileName(std::string_view name);

}  // namespace tarvio
