#pragma once
// An App whose local AI server and digital-human service are the stand-ins, with short polling
// intervals, the GPU guard reading a large GPU (its followers stopped, so only the App's own
// queries reach the services) and the file manager replaced by a recorder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "ai/hardware_probe.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "lipsync/lipsync_project_manager.h"
#include "support/local_app_fixture.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"

namespace tarvio::test {

inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  return test::eventually(pred, limit);
}

struct LipSyncAppRig {
  explicit LipSyncAppRig(const std::vector<std::string>& aiArgs = {}, const std::vector<std::string>& dhArgs = {}) {
    ai = Standin::localAI(aiArgs);
    std::vector<std::string> d = {"--task-seconds", "0"};
    d.insert(d.end(), dhArgs.begin(), dhArgs.end());
    dh = Standin::digitalHuman(ai->profilePath(), d);
    processGPUGuard()->setProbe([] { return std::pair<double, double>{48, 40}; });
    processGPUGuard()->stopWatchers();
    fixture = std::make_unique<LocalAppFixture>(ai->port(), dh->port());
    key = std::make_unique<ScopedEnv>("SHARED_PROFILE_PATH", ai->profilePath().string());
    app().lipSyncPollInterval = std::chrono::milliseconds(50);
    app().cloneProgressInterval = std::chrono::milliseconds(100);
    app().openInFileManager = [this](const std::filesystem::path& folder) {
      std::lock_guard lock(mu);
      opened.push_back(folder.string());
    };
    face = makeColourClip(fixture->dir / "face.mp4", 1.0).string();
    voice = makeToneWav(fixture->dir / "voice.wav", 1.0).string();
    // As the page's file pickers returned them: the commands copy in only what a dialog gave.
    app().pathGrants.grantOpenedFile(face);
    app().pathGrants.grantOpenedFile(voice);
  }
  ~LipSyncAppRig() {
    fixture.reset();
    key.reset();
    processGPUGuard()->setProbe(probeInferenceVRAM);
    gpuServiceAddresses()->configureServiceURLs(AppConfig());
  }

  App& app() { return *fixture->app; }
  LipSyncProjectManager& store() { return *app().lipSyncProjects; }
  nlohmann::json call(const std::string& method, const nlohmann::json& args) {
    return app().bindings().call(method, args);
  }
  std::string refusal(const std::string& method, const nlohmann::json& args) {
    return errorOf([&] { call(method, args); });
  }
  nlohmann::json dhKnobs(const nlohmann::json& body) { return dh->controlPost("/_standin/lipsync", body); }
  nlohmann::json aiKnobs(const nlohmann::json& body) { return ai->controlPost("/_standin/digital_human", body); }

  std::vector<nlohmann::json> events(const std::string& name, const std::string& projectId = "") {
    std::vector<nlohmann::json> out;
    for (auto& e : fixture->shell.eventsNamed(name)) {
      if (projectId.empty() || e.payload.value("projectId", "") == projectId) out.push_back(e.payload);
    }
    return out;
  }
  // The render's events of the project once one is final (not running).
  std::vector<nlohmann::json> renderUntilDone(const std::string& projectId) {
    EXPECT_TRUE(waitUntil([&] {
      auto ev = events("lipsync:progress", projectId);
      return !ev.empty() && !ev.back()["isRunning"].get<bool>();
    })) << "the render of "
        << projectId << " did not end";
    return events("lipsync:progress", projectId);
  }
  std::vector<std::string> openedFolders() {
    std::lock_guard lock(mu);
    return opened;
  }

  std::unique_ptr<Standin> ai;
  std::unique_ptr<Standin> dh;
  std::unique_ptr<LocalAppFixture> fixture;
  std::unique_ptr<ScopedEnv> key;
  std::string face, voice;
  std::mutex mu;
  std::vector<std::string> opened;
};

}  // namespace tarvio::test
