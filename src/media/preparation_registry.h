#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "util/task_group.h"

// Which projects have a media preparation running, so that nothing starts a second one beside it.
// Everything that starts a preparation goes through here (a fresh import, the resumption of
// preparations cut off by a close, the opening of a project still waiting for its media, and the
// series work on episodes), so at most one preparation per project runs in the process; its claim
// lasts until the preparation returns.
namespace tarvio {

class PreparationRegistry {
 public:
  // The claim on one project; releasing (or destroying) it ends the claim. Movable only.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept { *this = std::move(other); }
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

    void release();
    bool held() const { return registry_ != nullptr; }
    const std::string& projectId() const { return projectId_; }

   private:
    friend class PreparationRegistry;
    Claim(PreparationRegistry* registry, std::string projectId)
        : registry_(registry), projectId_(std::move(projectId)) {}
    PreparationRegistry* registry_ = nullptr;
    std::string projectId_;
  };

  // Is a preparation of the project running?
  bool running(const std::string& projectId) const;
  // Claims the project for a preparation the caller runs itself; empty when one already runs.
  std::optional<Claim> tryClaim(const std::string& projectId);
  // Runs `run` on a task of `tasks` (which owns the thread: stopping the group stops and joins it)
  // unless a preparation of the project already runs. The claim is taken before this returns and
  // held until `run` returns. False when one runs already or the group no longer starts tasks.
  bool startIfIdle(const std::string& projectId, TaskGroup& tasks, std::function<void(std::stop_token)> run);

 private:
  void release(const std::string& projectId);

  mutable std::mutex mu_;
  std::set<std::string> running_;
};

// The one registry of the process.
PreparationRegistry& mediaPreparationRegistry();

}  // namespace tarvio
