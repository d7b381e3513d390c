/*
 * Request layers for the local AI server that pass calls on to the next layer. The lease layer
 * asks a process-wide provider for a resource before work is submitted and holds it until the
 * response body is closed.
 */
#include "services/local_ai_layers.h"

#include <mutex>
#include <shared_mutex>

#include "services/local_ai_auth.h"

namespace tarvio {

namespace {

std::shared_mutex& providerMu() {
  static std::shared_mutex mu;
  return mu;
}

LocalResourceLeaseProvider& provider() {
  static LocalResourceLeaseProvider p;
  return p;
}

}  // namespace

void setLocalResourceLeaseProvider(LocalResourceLeaseProvider p) {
  std::unique_lock lock(providerMu());
  provider() = std::move(p);
}

bool localRequestNeedsLease(const HttpRequest& req) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  const std::string path = urlPathOf(req.url);
  // Matches anywhere in the path. Such calls free resources, so making them wait for a lease could
  // block the very call that would free it.
  for (const char* word : {"stop", "cancel", "release"}) {
    if (path.find(word) != std::string::npos) return false;
  }
  return true;
}

HttpResponse LocalResourceLeaseLayer::roundTrip(HttpRequest req) {
  LocalResourceLeaseProvider acquire;
  if (localRequestNeedsLease(req)) {
    // The provider is copied under the lock and called outside it, so a slow acquire does not hold
    // up setLocalResourceLeaseProvider.
    std::shared_lock lock(providerMu());
    acquire = provider();
  }
  std::function<void()> release;
  if (acquire) {
    try {
      release = acquire();
    } catch (const std::exception& e) {
      throw wrapText(std::string(ErrLocalTaskNotSubmitted.text) + "：" + e.what(), e).with(ErrLocalTaskNotSubmitted);
    }
  }
  if (!release) return next_->roundTrip(std::move(req));
  HttpResponse resp;
  try {
    resp = next_->roundTrip(std::move(req));
  } catch (...) {
    release();
    throw;
  }
  resp.body.addCloseHook(std::move(release));
  return resp;
}

HttpResponse LocalGPUGuardLayer::roundTrip(HttpRequest req) {
  (void)owner_;
  return next_->roundTrip(std::move(req));
}

}  // namespace tarvio
