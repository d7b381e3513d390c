#pragma once
// A real App over a store in a temporary folder, with a recording window shell: the media engine's
// bound methods run exactly as the window shells call them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_seams.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace tarvio::test {

// Builds the services an import needs (configuration, log, project store and files) in `dir`.
class MediaAppFactory : public AppServiceFactory {
 public:
  explicit MediaAppFactory(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::shared_ptr<ConfigManager> newConfigManager() override;
  std::filesystem::path logDir() override { return dir_ / "logs"; }
  std::shared_ptr<ProjectManager> newProjectManager(std::shared_ptr<IAIService> ai) override;
  std::shared_ptr<ProjectFileStore> newProjectFileService(const std::filesystem::path&) override;

 private:
  std::filesystem::path dir_;
};

struct MediaApp {
  TempDir dir;
  std::filesystem::path root;  // the store's folder: storeDir, or dir
  RecordingShell shell;
  std::unique_ptr<MediaAppFactory> factory;
  std::unique_ptr<App> app;

  // withServer starts the media server as the gated start-up task does. storeDir (default: dir)
  // holds the configuration, log and project store, so a second MediaApp over the first one's
  // folder is the next start of the same installation.
  explicit MediaApp(bool withServer = false, std::filesystem::path storeDir = {});
  ~MediaApp();

  // The window shell's start-up hook with an update pass that ends at once, so the start-up gate
  // opens right away; waits until it has.
  void start();
  // The window shell's shutdown hook (the application is closing).
  void shutdown();

  nlohmann::json call(const std::string& method, nlohmann::json args = nlohmann::json::array());
  // The user picks `path` in an open-file dialog (the page's pickers), so the commands that copy a
  // file into the application may take it.
  void pick(const std::string& path);
  // Waits until pred holds (polling); false after the timeout.
  static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The events of one name whose payload has this projectId.
  std::vector<RecordingShell::Event> events(const std::string& name, const std::string& projectId);
  // The application log so far.
  std::string log();
};

}  // namespace tarvio::test
