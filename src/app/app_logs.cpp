// Bound methods of the live log viewer: the listing and paged reading of the log folder, and
// opening that folder in the file manager.
#include "app/app_logs.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/log_reader.h"
#include "platform/bind.h"
#include "platform/desktop_open.h"
#include "util/errors.h"

namespace tarvio {

void registerLogBindings(Bindings& bindings, LogBindingDeps deps) {
  auto d = std::make_shared<LogBindingDeps>(std::move(deps));
  if (!d->openFolder) d->openFolder = openFolderInFileManager;

  bindMethod(bindings, "ListLogFiles", [d] { return ListRuntimeLogs(d->logDir()); });

  bindMethod(bindings, "ReadLogPage", {"name", "offset", "direction", "limit"},
             [d](const std::string& name, int64_t offset, const std::string& direction, int64_t limit) {
               const int lines = static_cast<int>(
                   std::clamp<int64_t>(limit, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
               return ReadRuntimeLog(d->logDir(), name, offset, direction, lines);
             });

  bindMethod(bindings, "OpenLogDirectory", [d] {
    const auto folder = d->logDir();
    if (d->log) d->log("[App] Opening log directory: " + folder.string());
    d->openFolder(folder);
  });
}

}  // namespace tarvio
