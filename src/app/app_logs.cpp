// Bound methods of the live log viewer: the listing and paged reading of the log folder, and
// opening that folder in the file manager.
#include "app/app_logs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/desktop_open.h"
#include "config/log_reader.h"
#include "util/errors.h"

namespace tarvio {

namespace {

std::string argString(const nlohmann::json& args, size_t i, const char* name) {
  if (i >= args.size() || args[i].is_null()) return "";
  if (!args[i].is_string()) throw Error(std::string("invalid argument ") + name + ": expected a string");
  return args[i].get<std::string>();
}

// Numbers from the page may arrive as floating-point JSON numbers; only whole values are taken.
int64_t argInt(const nlohmann::json& args, size_t i, const char* name) {
  if (i >= args.size() || args[i].is_null()) return 0;
  const auto& v = args[i];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  throw Error(std::string("invalid argument ") + name + ": expected a whole number");
}

}  // namespace

void registerLogBindings(Bindings& bindings, LogBindingDeps deps) {
  auto d = std::make_shared<LogBindingDeps>(std::move(deps));
  if (!d->openFolder) d->openFolder = openFolderInFileManager;

  bindings.add("ListLogFiles", [d](const nlohmann::json&) { return nlohmann::json(toJson(ListRuntimeLogs(d->logDir()))); });

  bindings.add("ReadLogPage", [d](const nlohmann::json& args) {
    const std::string name = argString(args, 0, "name");
    const int64_t offset = argInt(args, 1, "offset");
    const std::string direction = argString(args, 2, "direction");
    const int64_t limit = argInt(args, 3, "limit");
    const int lines = static_cast<int>(std::clamp<int64_t>(limit, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    return nlohmann::json(toJson(ReadRuntimeLog(d->logDir(), name, offset, direction, lines)));
  });

  bindings.add("OpenLogDirectory", [d](const nlohmann::json&) {
    const auto folder = d->logDir();
    if (d->log) d->log("[App] Opening log directory: " + folder.string());
    d->openFolder(folder);
    return nlohmann::json();
  });
}

}  // namespace tarvio
