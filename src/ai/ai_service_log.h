#pragma once
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvio {

// The AI clients' log callback: level ("INFO", "WARN", "ERROR", "DEBUG", "REQUEST", "RESPONSE"),
// message and any JSON data (null when none).
using LogCallback =
    std::function<void(const std::string& level, const std::string& message, const nlohmann::json& data)>;

}  // namespace tarvio
