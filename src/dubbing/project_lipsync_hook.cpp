/*
 * Keeps one process-wide hook behind a mutex; installing replaces it whole and reading returns a
 * copy, so callers run its functions without holding the lock.
 */
#include "dubbing/project_lipsync_hook.h"

#include <mutex>

namespace tarvio {

namespace {

std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
}

ProjectLipSyncHook& hook() {
  static ProjectLipSyncHook h;
  return h;
}

}  // namespace

void setProjectLipSyncHook(ProjectLipSyncHook h) {
  std::lock_guard lock(hookMu());
  hook() = std::move(h);
}

ProjectLipSyncHook projectLipSyncHook() {
  std::lock_guard lock(hookMu());
  return hook();
}

}  // namespace tarvio
