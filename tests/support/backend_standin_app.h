#pragma once
// An App for tests against the backend stand-in: its configuration names the stand-in as its
// backend (or none), it is installed in its own folder and runs on a machine the hardware gate
// accepts or refuses.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "support/backend_standin_keys.h"
#include "support/local_app_fixture.h"
#include "support/recording_shell.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

namespace tarvio::test {

inline LocalHardwareEligibility hardwareVerdict(bool capable) {
  LocalHardwareEligibility v;
  v.Capable = capable;
  v.Status = capable ? "eligible" : "unsupported";
  v.Message = capable ? "ok" : "显存不足";
  return v;
}

// The working directory is dir, the application folder dir/app; update downloads retry quickly.
class BackendStandinApp {
 public:
  BackendStandinApp(const std::string& backendURL, bool capable) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(dir / "app");
    cwd_ = std::make_unique<ScopedCwd>(dir.path());
    nlohmann::json config = {{"serverPort", freeLoopbackPort()}, {"digitalHumanPort", freeLoopbackPort()}};
    if (!backendURL.empty()) config["backendURL"] = backendURL;
    writeFile(dir / "config.json", config.dump());
    app = NewApp();
    app->attachShell(&shell);
    app->ctx = &shell;
    app->appDir = dir / "app";
    app->backendEncryptionOverride = std::make_shared<APIEncryptionConfig>(standinEncryption());
    app->otaTimings.retryDelay = 20ms;
    app->detectLocalHardwareEligibility = [capable] { return hardwareVerdict(capable); };
  }
  ~BackendStandinApp() {
    app->stopTasks();
    app.reset();
    cwd_.reset();
  }
  BackendStandinApp(const BackendStandinApp&) = delete;
  BackendStandinApp& operator=(const BackendStandinApp&) = delete;

  nlohmann::json call(const std::string& method, const nlohmann::json& args = nlohmann::json::array()) {
    return app->bindings().call(method, args);
  }

  TempDir dir;
  RecordingShell shell;
  std::unique_ptr<App> app;

 private:
  std::unique_ptr<ScopedCwd> cwd_;
};

}  // namespace tarvio::test
