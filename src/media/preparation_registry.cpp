#include "media/preparation_registry.h"

namespace tarvio {

PreparationRegistry::Claim& PreparationRegistry::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = other.registry_;
    projectId_ = std::move(other.projectId_);
    other.registry_ = nullptr;
  }
  return *this;
}

void PreparationRegistry::Claim::release() {
  if (!registry_) return;
  registry_->release(projectId_);
  registry_ = nullptr;
}

bool PreparationRegistry::running(const std::string& projectId) const {
  std::lock_guard lock(mu_);
  return running_.count(projectId) != 0;
}

std::optional<PreparationRegistry::Claim> PreparationRegistry::tryClaim(const std::string& projectId) {
  std::lock_guard lock(mu_);
  if (!running_.insert(projectId).second) return std::nullopt;
  return Claim(this, projectId);
}

bool PreparationRegistry::startIfIdle(const std::string& projectId, TaskGroup& tasks,
                                      std::function<void(std::stop_token)> run) {
  std::optional<Claim> claim = tryClaim(projectId);
  if (!claim) return false;
  // The task's function must be copyable; the claim travels in a shared holder and ends with the
  // run, or with the function itself when the group refuses to start it.
  auto held = std::make_shared<Claim>(std::move(*claim));
  return tasks.spawn([held, run = std::move(run)](std::stop_token stop) {
    struct End {
      Claim& claim;
      ~End() { claim.release(); }
    } end{*held};
    run(std::move(stop));
  });
}

void PreparationRegistry::release(const std::string& projectId) {
  std::lock_guard lock(mu_);
  running_.erase(projectId);
}

PreparationRegistry& mediaPreparationRegistry() {
  static PreparationRegistry registry;
  return registry;
}

}  // namespace tarvio
