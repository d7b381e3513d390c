/*
 * Keeps a mutex-guarded map from project id to running job and hands out movable leases that
 * remove their entry when released or destroyed. Each hold gets a fresh token, which a release
 * must match to remove the entry. The mutex is not recursive, so a lease that still holds a
 * project must not be released by a thread inside a locked method.
 */
#include "projects/busy_registry.h"

#include <set>

namespace tarvio {

ProjectBusyRegistry::Lease& ProjectBusyRegistry::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives up the project this lease held before; otherwise its entry would stay in the map with
    // no lease to remove it.
    release();
    registry_ = other.registry_;
    projectId_ = std::move(other.projectId_);
    token_ = other.token_;
    other.registry_ = nullptr;
    other.token_ = 0;
  }
  return *this;
}

void ProjectBusyRegistry::Lease::release() {
  if (!registry_) return;
  registry_->release(projectId_, token_);
  registry_ = nullptr;
}

std::string ProjectBusyRegistry::refusalText(const std::string& runningJob) {
  return "项目正在" + runningJob + "，请等待当前任务完成后再试";
}

std::optional<ProjectBusyRegistry::Lease> ProjectBusyRegistry::tryAcquire(const std::string& projectId,
                                                                          const std::string& job) {
  std::lock_guard lock(mu_);
  if (jobs_.count(projectId)) return std::nullopt;
  const unsigned long token = nextToken_++;
  jobs_[projectId] = Entry{job, token};
  return Lease(this, projectId, token);
}

ProjectBusyRegistry::Lease ProjectBusyRegistry::acquire(const std::string& projectId, const std::string& job) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(projectId);
  if (it != jobs_.end()) throw Error(refusalText(it->second.job), ErrProjectBusy);
  const unsigned long token = nextToken_++;
  jobs_[projectId] = Entry{job, token};
  return Lease(this, projectId, token);
}

std::vector<ProjectBusyRegistry::Lease> ProjectBusyRegistry::acquireAll(const std::vector<std::string>& projectIds,
                                                                        const std::string& job) {
  std::vector<Lease> leases;
  std::set<std::string> seen;
  std::lock_guard lock(mu_);
  for (const auto& id : projectIds) {
    // A repeated id would meet the entry just made for it and be refused as busy; ["a", "b", "a"]
    // yields two leases.
    if (!seen.insert(id).second) continue;
    auto it = jobs_.find(id);
    if (it != jobs_.end()) {
      // Leases taken so far are handed back by their destructors once the lock is released.
      for (auto& l : leases) {
        // Erased under the lock already held; the null registry_ then makes the lease's destructor
        // do nothing. The iterator it stays valid, since map erasure affects only the erased
        // entries.
        jobs_.erase(l.projectId_);
        l.registry_ = nullptr;
      }
      throw Error(refusalText(it->second.job), ErrProjectBusy);
    }
    const unsigned long token = nextToken_++;
    jobs_[id] = Entry{job, token};
    // Growth of the vector moves leases while mu_ is held; the emptied ones have a null registry_,
    // so destroying them takes no lock.
    leases.push_back(Lease(this, id, token));
  }
  return leases;
}

std::optional<std::string> ProjectBusyRegistry::jobOf(const std::string& projectId) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(projectId);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.job;
}

void ProjectBusyRegistry::release(const std::string& projectId, unsigned long token) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(projectId);
  // A token mismatch means the entry belongs to a later holder; never free someone else's hold.
  if (it != jobs_.end() && it->second.token == token) jobs_.erase(it);
}

ProjectBusyRegistry& projectBusyRegistry() {
  static ProjectBusyRegistry registry;
  return registry;
}

}  // namespace tarvio
