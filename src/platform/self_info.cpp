/*
 * Tells where the running program's file is, from /proc, and how many processors the scheduler
 * lets it use.
 */
#include "platform/self_info.h"

#include <sched.h>

#include <thread>

namespace tarvio {

std::optional<std::filesystem::path> runningExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  std::filesystem::path resolved = std::filesystem::canonical(exe, ec);
  if (ec) return exe;
  return resolved;
}

int availableProcessorCount() {
  static const int count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // This call fails when the kernel's mask outgrows cpu_set_t; hardware_concurrency() answers
    // then, with its "unknown" 0 turned into 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    unsigned hc = std::thread::hardware_concurrency();
    return hc > 0 ? static_cast<int>(hc) : 1;
  }();
  return count;
}

}  // namespace tarvio
