#pragma once
#include <optional>
#include <string>

// Settings fixed when the program is built (CMake cache values compiled into this area).
namespace tarvio {

// force8GBTestBuild: "false" in the shipped build. A test build made with "true" submits every
// lip sync in low-VRAM mode, records the lip-sync profile as ".../force8gb" and lets the GPU guard
// see at most 8 GB, so the small-GPU road can be exercised on a large card.
std::string force8GBTestBuild();
// force8GBTestBuild() is exactly "true".
bool force8GBTestBuildOn();

// Replaces the built-in text for the rest of the process (nullopt: back to the built-in one), so
// tests can walk both roads in one build.
void overrideForce8GBTestBuild(std::optional<std::string> value);

}  // namespace tarvio
