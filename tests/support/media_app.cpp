/*
 * Builds a real App whose configuration, log and projects live in one test folder, and drives it
 * through its bound methods. The factory redirects the services to that folder, buildApp wires
 * them into the App, and start then runs the start-up hook and blocks until the gate opens.
 * Results are read back from the recording shell's events and from the log files.
 */
#include "support/media_app.h"

#include <stdexcept>
#include <thread>

#include "app/startup_gate.h"
#include "config/config_manager.h"
#include "projects/project_file_service.h"
#include "projects/project_manager.h"
#include "support/test_support.h"

namespace tarvio::test {

std::shared_ptr<ConfigManager> MediaAppFactory::newConfigManager() { return NewConfigManagerIn(dir_, nullptr); }

std::shared_ptr<ProjectManager> MediaAppFactory::newProjectManager(std::shared_ptr<IAIService> ai) {
  // The production hooks, on a store rooted in the test's folder.
  std::shared_ptr<ProjectManager> production = AppServiceFactory::newProjectManager(ai);
  // The production manager exists only to lend its hooks, so ai is copied for it above and moved
  // only here.
  return NewProjectManager(std::move(ai), production->hooks(), dir_);
}

// The folder passed in is ignored in favour of the test's own, so project files cannot land
// elsewhere.
std::shared_ptr<ProjectFileStore> MediaAppFactory::newProjectFileService(const std::filesystem::path&) {
  return NewProjectFileService(dir_.string());
}

MediaApp::MediaApp(bool withServer, std::filesystem::path storeDir) {
  root = storeDir.empty() ? dir.path() : storeDir;
  factory = std::make_unique<MediaAppFactory>(root);
  app = std::make_unique<App>();
  app->attachShell(&shell);
  buildApp(*app, *factory);
  app->ctx.store(&shell);
  if (withServer) app->startVideoServer();
}

void MediaApp::start() {
  app->automaticOTADelay = std::chrono::milliseconds(0);
  app->startup();
  // The gate pointer is tested on each poll before use, so a gate that is not set yet counts as
  // not open.
  if (!waitFor([this] { return app->startupOTADone && app->startupOTADone->raised(); })) {
    throw std::runtime_error("the start-up gate did not open");
  }
}

void MediaApp::shutdown() { app->shutdown(); }

MediaApp::~MediaApp() {
  if (!app) return;  // a test that let its application go already
  app->stopTasks();
  if (app->hasMediaServer()) app->closeMediaServer();
  app.reset();
}

nlohmann::json MediaApp::call(const std::string& method, nlohmann::json args) {
  return app->bindings().call(method, args);
}

void MediaApp::pick(const std::string& path) {
  {
    // The answer is queued before SelectFile asks for it, and the lock ends before the call so
    // that shell code taking mu is not blocked.
    std::lock_guard lock(shell.mu);
    shell.fileAnswers.push_back(path);
  }
  call("SelectFile", nlohmann::json::array({"选择文件", "*.*"}));
}

bool MediaApp::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = test::deadlineIn(timeout);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline catches a late success and means even a zero timeout
  // evaluates pred once.
  return pred();
}

std::vector<RecordingShell::Event> MediaApp::events(const std::string& name, const std::string& projectId) {
  std::vector<RecordingShell::Event> out;
  for (auto& e : shell.eventsNamed(name)) {
    // The object test comes first because value() throws on any other JSON type.
    if (e.payload.is_object() && e.payload.value("projectId", "") == projectId) out.push_back(e);
  }
  return out;
}

std::string MediaApp::log() {
  std::string all;
  std::error_code ec;
  // With the error code, a missing logs folder gives an empty string instead of an exception.
  // Several files are joined in directory order, which is unspecified.
  for (auto& e : std::filesystem::directory_iterator(root / "logs", ec)) all += readFile(e.path());
  return all;
}

}  // namespace tarvio::test
