#pragma once
#include <functional>
#include <memory>
#include <string>

#include "ai/ai_service.h"

namespace tarvio {

// Turns a project's service mode into the AI service that runs its processing. It keeps no state
// of its own: every call asks its function values afresh, and it takes no lock.
struct AIServiceRouter {
  // The application's local AI service: the local client or the mock.
  std::shared_ptr<IAIService> Local;
  // The project store's current service.
  std::function<std::shared_ptr<IAIService>()> Current;
  // The switch to the remote service with the cached cloud login; throws on failure.
  std::function<void()> SwitchToRemote;
  // Whether the local AI server is ready; may throw (the cause is logged by the check itself).
  std::function<bool()> CheckLocalReady;

  // The build's cloud switch, the one place every reader of it asks (router, cloud recovery, the
  // cloud-task and credit bindings). It is the embedded flag, off in the shipped build; only a
  // test program can replace it, by linking a definition of tarvio_cloud_enabled_test_override
  // (tests/support/cloud_switch.h), which the program itself never defines. No setting or
  // environment variable reaches it.
  static bool cloudEnabled();

  // The mode is compared exactly ("" counts as "local"); throws the user-facing refusals.
  std::shared_ptr<IAIService> Resolve(const std::string& mode) const;
};

}  // namespace tarvio
