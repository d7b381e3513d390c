#pragma once
#include <functional>
#include <string>

namespace tarvio {

// The application's logging function handed to services as a plain value. Messages arrive already
// formatted (never used as a format string).
using LogFunc = std::function<void(const std::string& message)>;

// A LogFunc that drops everything, for services built without a logger.
inline LogFunc noLog() {
  return [](const std::string&) {};
}

}  // namespace tarvio
