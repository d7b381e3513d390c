#pragma once
#include <string_view>

namespace tarvio::featureflags {

// The build's cloud switch: decoded "cloudEnabled", false when the text does not decode.
bool parseCloudEnabled(std::string_view text);
// The flag built into this program ("resources/featureflags/flags.json"). While it is false the
// remote service mode, credits, purchases and cloud task queries stay off.
bool CloudEnabled();

}  // namespace tarvio::featureflags
