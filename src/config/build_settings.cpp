/*
 * Answers a compiled-in text setting unless a process-wide override has been set; both reads and
 * changes go through one mutex.
 */
#include "config/build_settings.h"

#include <mutex>

#ifndef TARVIO_FORCE_8GB_TEST_BUILD
#define TARVIO_FORCE_8GB_TEST_BUILD "false"
#endif

namespace tarvio {

namespace {

std::mutex& overrideMu() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string>& overrideValue() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace

std::string force8GBTestBuild() {
  std::lock_guard lock(overrideMu());
  // The text is returned by value, so the caller's copy stays valid if the override changes later.
  if (overrideValue()) return *overrideValue();
  return TARVIO_FORCE_8GB_TEST_BUILD;
}

bool force8GBTestBuildOn() { return force8GBTestBuild() == "true"; }

void overrideForce8GBTestBuild(std::optional<std::string> value) {
  std::lock_guard lock(overrideMu());
  overrideValue() = std::move(value);
}

}  // namespace tarvio
