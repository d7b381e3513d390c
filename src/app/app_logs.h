#pragma once
#include <filesystem>
#include <functional>

#include "platform/bindings.h"
#include "util/log_func.h"

namespace tarvio {

struct LogBindingDeps {
  // The log folder (LogDir in production).
  std::function<std::filesystem::path()> logDir;
  LogFunc log;
  // Starts the file manager on the folder without waiting; throws the start error.
  std::function<void(const std::filesystem::path&)> openFolder;
};

// Registers ListLogFiles, ReadLogPage and OpenLogDirectory.
void registerLogBindings(Bindings& bindings, LogBindingDeps deps);

}  // namespace tarvio
