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
  // The build's cloud switch (featureflags::CloudEnabled); replaceable for tests only.
  std::function<bool()> CloudEnabled;

  // The mode is compared exactly ("" counts as "local"); throws the user-facing refusals.
  std::shared_ptr<IAIService> Resolve(const std::string& mode) const;
};

}  // namespace tarvio
