/*
 * Decides whether the cloud path is on from an embedded JSON flag, read once on first use and then
 * fixed for the process.
 */
#include "config/feature_flags.h"

#include <nlohmann/json.hpp>

#include "platform/embedded_files.h"
#include "util/json_io.h"

namespace tarvio::featureflags {

bool parseCloudEnabled(std::string_view text) {
  try {
    auto doc = jsonio::parse(text);
    if (!doc.is_object()) return false;
    auto it = doc.find("cloudEnabled");
    // Only a JSON true counts; the text "true" or the number 1 gives false.
    return it != doc.end() && it->is_boolean() && it->get<bool>();
  } catch (const std::exception&) {
    // A broken flag text keeps the cloud path off.
    return false;
  }
}

bool CloudEnabled() {
  static const bool enabled = [] {
    auto text = embedded::find("resources/featureflags/flags.json");
    return text && parseCloudEnabled(*text);
  }();
  return enabled;
}

}  // namespace tarvio::featureflags
