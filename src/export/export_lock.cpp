/*
 * Keeps a process-wide table of the projects being exported and lets one export per project
 * through at a time. A hold is gained in two steps, table entry and then busy-registry lease, and
 * given up in reverse.
 */
#include "export/export_lock.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "util/errors.h"

namespace tarvio {

namespace {

// Projects whose export lock is taken, taken by an export right now.
struct ExportLocks {
  std::mutex mu;
  std::condition_variable_any cv;
  // A key's presence means taken; its value isn't read.
  std::map<std::string, bool> held;
};

ExportLocks& locks() {
  static ExportLocks l;
  return l;
}

void unlockProject(const std::string& projectId) {
  ExportLocks& l = locks();
  {
    std::lock_guard lock(l.mu);
    l.held.erase(projectId);
  }
  // One condition variable serves all projects, so waking a single waiter could pick one for
  // another project.
  l.cv.notify_all();
}

}  // namespace

ProjectExportHold::ProjectExportHold(ProjectExportHold&& other) noexcept { *this = std::move(other); }

ProjectExportHold& ProjectExportHold::operator=(ProjectExportHold&& other) noexcept {
  if (this != &other) {
    release();
    projectId_ = std::move(other.projectId_);
    lease_ = std::move(other.lease_);
    other.projectId_.clear();
  }
  return *this;
}

void ProjectExportHold::release() {
  if (projectId_.empty()) return;
  // Lease first: the next export would otherwise get the lock and find the project still busy.
  lease_.release();
  const std::string id = std::move(projectId_);
  projectId_.clear();
  unlockProject(id);
}

ProjectExportHold holdProjectForExport(const std::string& projectId, std::stop_token stop) {
  ExportLocks& l = locks();
  {
    std::unique_lock lock(l.mu);
    const bool free = l.cv.wait(lock, stop, [&] { return !l.held.count(projectId); });
    if (!free) throw Error(ErrCanceled);
    l.held[projectId] = true;
  }
  ProjectExportHold hold;
  try {
    hold.lease_ = projectBusyRegistry().acquire(projectId, kExportJobName);
  } catch (...) {
    unlockProject(projectId);
    throw;
  }
  // Set last, so a failed acquire leaves hold empty and the catch alone unlocks.
  hold.projectId_ = projectId;
  return hold;
}

bool projectExportRunning(const std::string& projectId) {
  std::lock_guard lock(locks().mu);
  return locks().held.count(projectId) > 0;
}

}  // namespace tarvio
