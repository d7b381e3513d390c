/*
 * Lifts the soft descriptor limit to the hard one and lets a forked child undo that, using the old
 * values its copied memory carries across the fork.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <atomic>
#include <limits>

namespace tarvio {

namespace {

// Written once before any child starts; read in forked children, so plain atomics of the limits.
std::atomic<bool> gRaised{false};
std::atomic<rlim_t> gInheritedSoft{0};
std::atomic<rlim_t> gHard{0};

size_t asSize(rlim_t v) {
  if (v == RLIM_INFINITY || v > std::numeric_limits<size_t>::max()) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(v);
}

}  // namespace

size_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  // Nothing to raise: gRaised stays false, so the restore in a child does nothing.
  if (lim.rlim_cur == lim.rlim_max) return asSize(lim.rlim_cur);
  const rlim_t inherited = lim.rlim_cur;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return asSize(lim.rlim_cur);
  gInheritedSoft.store(inherited);
  gHard.store(lim.rlim_max);
  // Set last, so whoever reads true also finds both limits stored.
  gRaised.store(true);
  return asSize(raised.rlim_cur);
}

size_t openFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return asSize(lim.rlim_cur);
}

void restoreInheritedOpenFileLimit() noexcept {
  if (!gRaised.load()) return;
  rlimit lim{};
  lim.rlim_cur = gInheritedSoft.load();
  // setrlimit writes both limits; left at zero, this one would make the call fail, as soft may not
  // exceed hard.
  lim.rlim_max = gHard.load();
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace tarvio
