#pragma once
// The rig of the tests of project folders the user opened (a downloaded one, say).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "ai/hardware_probe.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "projects/busy_registry.h"
#include "support/local_app_fixture.h"
#include "support/media_app.h"
#include "support/media_support.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

namespace tarvio {

// The application over a working folder of its own, a private folder and a downloads folder beside
// it, and (withAI) the local AI server as a stand-in that reads and writes the folders it is handed.
struct OpenedRig {
  test::TempDir tmp;
  std::filesystem::path work, priv, downloads;
  std::unique_ptr<test::Standin> ai;
  std::unique_ptr<test::ScopedEnv> profileEnv;
  std::filesystem::path previousCwd;
  std::optional<test::MediaApp> h;

  explicit OpenedRig(bool withAI) {
    work = tmp / "work";
    priv = tmp / "private";
    downloads = tmp / "downloads";
    for (const auto& d : {work, priv, downloads}) std::filesystem::create_directories(d);
    int aiPort = test::freeLoopbackPort();
    if (withAI) {
      ai = test::Standin::localAI();
      profileEnv = std::make_unique<test::ScopedEnv>("SHARED_PROFILE_PATH", ai->profilePath().string());
      processGPUGuard()->setProbe([] { return std::pair<double, double>{48, 40}; });
      processGPUGuard()->stopWatchers();
      aiPort = ai->port();
    }
    test::writeFile(work / "config.json",
                    nlohmann::json{{"serverPort", aiPort}, {"digitalHumanPort", test::freeLoopbackPort()}}.dump());
    previousCwd = std::filesystem::current_path();
    std::filesystem::current_path(work);
    h.emplace(true, work);
    h->app->analysisMonitorInterval = std::chrono::milliseconds(50);
  }
  ~OpenedRig() {
    h.reset();
    std::filesystem::current_path(previousCwd);
    if (ai) {
      processGPUGuard()->setProbe(probeInferenceVRAM);
      gpuServiceAddresses()->configureServiceURLs(AppConfig());
    }
  }

  nlohmann::json call(const std::string& method, nlohmann::json args = nlohmann::json::array()) {
    return h->call(method, std::move(args));
  }
  // The user opens this project.json through the open dialog.
  nlohmann::json open(const std::filesystem::path& file) {
    h->shell.fileAnswers.push_back(file.string());
    return call("OpenProjectFromFile");
  }
  // A downloaded project: its folder, a real video in it and its project.json.
  std::filesystem::path download(const std::string& id, const std::filesystem::path& folder,
                                 const nlohmann::json& extra = nlohmann::json::object()) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path video = test::makeColourClip(folder / "video.mp4", 1.0, true);
    nlohmann::json record = {{"id", id},
                             {"name", "下载的项目"},
                             {"status", "analyzed"},
                             {"serviceMode", "local"},
                             {"videoPath", video.string()},
                             {"duration", 1.0},
                             {"srcLang", "zh"},
                             {"tgtLang", "en"},
                             {"subtitles", nlohmann::json::array({{{"id", "s1"},
                                                                   {"startTime", 0},
                                                                   {"endTime", 1},
                                                                   {"textOriginal", "你好"},
                                                                   {"textTranslated", "hello"},
                                                                   {"speakerId", "SPEAKER_00"}}})}};
    record.update(extra);
    test::writeFile(folder / "project.json", record.dump());
    return folder / "project.json";
  }
  // A downloaded project whose one line has `line`'s fields too, with the translation.json a local
  // AI server left beside it.
  std::filesystem::path downloadLine(const std::string& id, const std::filesystem::path& folder,
                                     const nlohmann::json& line = nlohmann::json::object()) {
    nlohmann::json subtitle = {{"id", "s1"},
                               {"startTime", 0},
                               {"endTime", 1},
                               {"textOriginal", "你好"},
                               {"textTranslated", "hello"},
                               {"speakerId", "SPEAKER_00"}};
    subtitle.update(line);
    const std::filesystem::path file = download(id, folder, {{"subtitles", nlohmann::json::array({subtitle})}});
    test::writeFile(folder / "translation.json", nlohmann::json::array({{{"id", "s1"},
                                                                         {"start", 0},
                                                                         {"end", 1},
                                                                         {"text", "你好"},
                                                                         {"translation", "hello"},
                                                                         {"speaker", "SPEAKER_00"}}})
                                                     .dump());
    return file;
  }
  // The first failure (or end) of a background job of the project, from the events since `from`.
  std::string jobError(const std::string& id) {
    EXPECT_TRUE(test::eventually([&] { return !projectBusyRegistry().busy(id); }, std::chrono::seconds(120)));
    std::string error;
    test::eventually(
        [&] {
          for (const auto& e : h->events("project:status", id)) {
            if (e.payload.value("status", "") == "failed" || e.payload.contains("error")) {
              error = e.payload.value("error", "failed");
              return true;
            }
            if (e.payload.value("status", "") == "analyzed") return true;
          }
          return false;
        },
        std::chrono::seconds(30));
    return error;
  }
};

}  // namespace tarvio
