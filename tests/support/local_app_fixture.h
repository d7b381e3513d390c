#pragma once
// An App in a temporary working directory whose local servers are the stand-ins of
// tests/standins/, installed beside it as the application's own server programs.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/recording_shell.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

namespace tarvio {
class App;
}

namespace tarvio::test {

// A loopback port that nothing listened on a moment ago.
int freeLoopbackPort();

// Like the real shells, quit() asks the before-close hook first; event subscriptions are kept so
// a test can fire the interface's events.
class ClosingShell : public RecordingShell {
 public:
  App* app = nullptr;
  std::atomic<int> closed{0};                               // quits the hook let through
  std::function<void()> duringQuit;                         // runs inside quit(), before the hook
  std::function<void(const std::string& name)> duringEmit;  // runs inside emit(), after recording
  std::atomic<bool> page{true};                             // what pageConnected() answers

  bool pageConnected() const override { return page; }

  void quit() override;
  void emit(const std::string& name, const nlohmann::json& payload) override;
  std::function<void()> onEvent(const std::string& name, EventHandler handler) override;
  void fire(const std::string& name, const nlohmann::json& values);

 private:
  std::mutex handlersMu_;
  std::map<std::string, std::vector<EventHandler>> handlers_;
};

class LocalAppFixture {
 public:
  // Writes config.json with the two ports, builds the App (without its start-up hook), attaches
  // the shell and subscribes the close events. Waits are shortened.
  LocalAppFixture(int serverPort, int digitalHumanPort);
  ~LocalAppFixture();

  const std::filesystem::path& appDir() const { return appDir_; }
  std::filesystem::path profilePath() const { return appDir_ / ".profile"; }

  // appDir/ai-server: the local AI stand-in on `port`, its requests recorded in appDir.
  void installAIServer(int port, const std::vector<std::string>& args = {});
  // The digital-human stand-in on `port`: appDir/digital-human (exec), or with viaScript
  // appDir/start_server.sh, a script that runs the service as its child and waits for it.
  void installDigitalHuman(int port, bool viaScript);
  // Writes a key file at appDir/.profile (what the local AI server leaves when it starts).
  void writeProfile();

  std::vector<nlohmann::json> aiRequests() const;
  std::vector<nlohmann::json> dhRequests() const;
  std::string appLog() const;

  TempDir dir;
  ClosingShell shell;
  std::unique_ptr<App> app;

 private:
  std::filesystem::path appDir_;
  std::unique_ptr<ScopedCwd> cwd_;
  std::unique_ptr<ScopedEnv> profileEnv_;
};

// Sets a canned reply on a stand-in at base ("http://127.0.0.1:<port>").
void cannedReply(const std::string& base, const std::string& method, const std::string& path, int status,
                 const std::string& body);
// Requests recorded in a stand-in's JSON-lines file.
std::vector<nlohmann::json> readRecorded(const std::filesystem::path& file);
// True while something accepts connections on 127.0.0.1:port.
bool listening(int port);

}  // namespace tarvio::test
