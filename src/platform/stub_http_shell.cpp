// Placeholder until the HTTP shell lands.
#include "platform/http_shell.h"
#include "util/errors.h"
namespace tarvio {
std::unique_ptr<WindowShell> makeHttpWindowShell() { throw Error("HTTP shell not built yet"); }
}  // namespace tarvio
