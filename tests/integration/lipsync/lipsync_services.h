#pragma once
// Both local stand-ins for lip-sync tests: the local AI server (its .profile signs every request and
// it answers the GPU hand-off) and the digital-human service, with the GPU guard reading a chosen
// VRAM figure. The guard's background followers are stopped, so no query but the test's own
// reaches the service and an accepted task frees its GPU slot at once.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "ai/hardware_probe.h"
#include "ai/local_ai_auth.h"
#include "config/build_settings.h"
#include "config/config_manager.h"
#include "support/standin_launcher.h"
#include "util/log_func.h"

namespace tarvio::test {

struct LipSyncServices {
  std::unique_ptr<Standin> ai = Standin::localAI();
  std::unique_ptr<Standin> dh = Standin::digitalHuman(ai->profilePath(), {"--task-seconds", "0"});
  ScopedEnv key{"SHARED_PROFILE_PATH", ai->profilePath().string()};
  std::mutex mu;
  std::vector<std::string> logs;

  explicit LipSyncServices(std::pair<double, double> vram = {48, 40}) {
    setVRAM(vram);
    processGPUGuard()->stopWatchers();
    AppConfig c;
    c.ServerPort = ai->port();
    c.DigitalHumanPort = dh->port();
    gpuServiceAddresses()->configureServiceURLs(c);
  }
  ~LipSyncServices() {
    processGPUGuard()->setProbe(probeInferenceVRAM);
    gpuServiceAddresses()->configureServiceURLs(AppConfig());
    overrideForce8GBTestBuild(std::nullopt);
  }
  void setVRAM(std::pair<double, double> vram) {
    processGPUGuard()->setProbe([vram] { return vram; });
  }
  LogFunc logFunc() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    };
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mu);
    for (const auto& l : logs) {
      if (l == line) return true;
    }
    return false;
  }
  // The service's knobs (see LipSyncKnobs in the stand-in).
  nlohmann::json knobs(const nlohmann::json& body) { return dh->controlPost("/_standin/lipsync", body); }
  // Requests that reached the service's real API (control calls left out).
  std::vector<nlohmann::json> apiRequests() const {
    std::vector<nlohmann::json> out;
    for (auto& r : dh->requests()) {
      if (r["path"].get<std::string>().rfind("/api/", 0) == 0) out.push_back(r);
    }
    return out;
  }
};

}  // namespace tarvio::test
