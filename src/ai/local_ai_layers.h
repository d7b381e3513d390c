#pragma once
#include <functional>
#include <memory>

#include "platform/http_client.h"

// The two layers a local-service request passes before it is signed: the install-lock lease and
// the process-wide GPU guard with its model hand-off.
namespace tarvio {

class localAIAuthTransport;
struct gpuOperation;

// Takes shared use of the install lock for the request and returns its release, or throws when
// an outside installation holds the lock. Installed once at start-up; none means no lease.
using LocalResourceLeaseProvider = std::function<std::function<void()>()>;
void setLocalResourceLeaseProvider(LocalResourceLeaseProvider provider);

// POST, PUT, … requests whose path names none of "stop", "cancel" and "release" need the lease.
bool localRequestNeedsLease(const HttpRequest& req);

// Install-lock lease: the lease is held until the reply body is closed, and released at once when
// the send fails. A lease that cannot be taken fails with ErrLocalTaskNotSubmitted.
class LocalResourceLeaseLayer : public Transport {
 public:
  explicit LocalResourceLeaseLayer(std::unique_ptr<Transport> next) : next_(std::move(next)) {}
  HttpResponse roundTrip(HttpRequest req) override;

 private:
  std::unique_ptr<Transport> next_;
};

// GPU guard: admits or refuses inference requests (a refusal is never sent), hands the GPU over
// from the other server on a small GPU, and holds the slot and the request's lease until the
// caller closes the reply body, or, for an accepted lip-sync render, until the digital-human
// service reports the task finished.
class LocalGPUGuardLayer : public Transport {
 public:
  LocalGPUGuardLayer(localAIAuthTransport& owner, std::unique_ptr<Transport> next)
      : owner_(owner), next_(std::move(next)) {}
  HttpResponse roundTrip(HttpRequest req) override;

 private:
  // On a small GPU (and for a local-model translation) the other server releases its resident
  // models before the request is sent; throws when that cannot be confirmed.
  void releasePeerModels(const HttpRequest& req, const gpuOperation& op, const std::string& path);

  localAIAuthTransport& owner_;  // its log and its signed send, for the model hand-off
  std::unique_ptr<Transport> next_;
};

}  // namespace tarvio
