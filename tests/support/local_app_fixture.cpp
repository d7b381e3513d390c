#include "support/local_app_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/app.h"
#include "app/app_lifecycle.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "util/time_util.h"

namespace tarvio::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose an unused port; getsockname then reads the choice back into
  // addr. The socket is closed before returning, so the number is not reserved and should be used
  // soon.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Only a completed connection counts, so a refused one gives false. The probe itself reaches the
  // server as a connection that closes without sending anything.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void ClosingShell::quit() {
  quits++;
  if (duringQuit) duringQuit();
  // beforeClose returning true means the App holds the window open, so only a false result counts
  // as closed. Comparing quits with closed shows how many attempts were held back.
  if (app && !app->beforeClose()) closed++;
}

void ClosingShell::emit(const std::string& name, const nlohmann::json& payload) {
  RecordingShell::emit(name, payload);
  if (duringEmit) duringEmit(name);
}

std::function<void()> ClosingShell::onEvent(const std::string& name, EventHandler handler) {
  std::lock_guard lock(handlersMu_);
  handlers_[name].push_back(std::move(handler));
  // The returned unsubscribe function does nothing: a handler stays registered as long as the
  // shell lives.
  return [] {};
}

void ClosingShell::fire(const std::string& name, const nlohmann::json& values) {
  std::vector<EventHandler> hs;
  {
    std::lock_guard lock(handlersMu_);
    // Handlers are copied under the lock and called after it is released, so one that subscribes
    // or fires again does not deadlock on the non-recursive mutex. A name nobody subscribed to
    // gives an empty list.
    hs = handlers_[name];
  }
  for (auto& h : hs) h(values);
}

LocalAppFixture::LocalAppFixture(int serverPort, int digitalHumanPort) {
  appDir_ = dir / "app";
  fs::create_directories(appDir_);
  // The working directory, the profile variable and config.json are all in place before NewApp
  // runs, so the App never sees the test runner's own directory.
  cwd_ = std::make_unique<ScopedCwd>(dir.path());
  profileEnv_ = std::make_unique<ScopedEnv>("SHARED_PROFILE_PATH", profilePath().string());
  nlohmann::json config = {{"serverPort", serverPort}, {"digitalHumanPort", digitalHumanPort}};
  writeFile(dir / "config.json", config.dump());
  app = NewApp();
  app->attachShell(&shell);
  app->ctx.store(&shell);
  shell.app = app.get();
  app->appDir = appDir_;
  auto& t = app->localServerTimings;
  t.aiReadyAttempts = 100;
  t.aiReadyPause = 100ms;
  t.dhReadyAttempts = 100;
  t.dhReadyPause = 100ms;
  t.processExitWait = 3000ms;
  t.closeDeadline = 15000ms;
  t.stop.interval = 200ms;
  t.stop.resendAfter = 500ms;
  app->lifecycle->registerCloseEvents();
}

LocalAppFixture::~LocalAppFixture() {
  // Tasks stop first, then the App goes while the temporary directory is still current and the
  // shell it points to still exists. Only then is the old working directory restored; the folder
  // itself is deleted later, as a member.
  app->stopTasks();
  app.reset();  // kills what it still tracks
  cwd_.reset();
}

namespace {

void writeScript(const fs::path& path, const std::string& text) {
  writeFile(path, text);
  ::chmod(path.c_str(), 0755);
}

// Protects spaces and shell characters in paths; the text must not contain a single quote, which
// would end the quoting.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

void LocalAppFixture::installAIServer(int port, const std::vector<std::string>& args) {
  // With exec, Python replaces the shell and keeps its process id, so a signal sent to the
  // launched process reaches the server directly.
  std::string cmd = "exec " + standinPython() + " " +
                    quoted(std::string(TARVIO_SOURCE_DIR) + "/tests/standins/local_ai_server.py") + " --port " +
                    std::to_string(port) + " --dir " + quoted(appDir_.string()) + " --record " +
                    quoted((appDir_ / "ai_requests.jsonl").string());
  for (const auto& a : args) cmd += " " + quoted(a);
  writeScript(appDir_ / "ai-server", "#!/bin/sh\n" + cmd + "\n");
}

void LocalAppFixture::installDigitalHuman(int port, bool viaScript) {
  std::string cmd = standinPython() + " " +
                    quoted(std::string(TARVIO_SOURCE_DIR) + "/tests/standins/digital_human_server.py") + " --port " +
                    std::to_string(port) + " --profile " + quoted(profilePath().string()) + " --record " +
                    quoted((appDir_ / "dh_requests.jsonl").string());
  if (viaScript) {
    // Not exec: the script stays the recorded process and the service is its child.
    writeScript(appDir_ / "start_server.sh", "#!/bin/sh\n" + cmd + "\necho service ended\n");
  } else {
    writeScript(appDir_ / "digital-human", "#!/bin/sh\nexec " + cmd + "\n");
  }
}

void LocalAppFixture::writeProfile() {
  ProcessOptions o;
  o.argv = {standinPython(), "-c",
            "import sys; sys.path.insert(0, sys.argv[1]); import standin_common as sc; sc.write_profile(sys.argv[2])",
            std::string(TARVIO_SOURCE_DIR) + "/tests/standins", appDir_.string()};
  o.dieWithParent = false;
  runProcess(o);
}

std::vector<nlohmann::json> readRecorded(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped and a file that does not exist yet gives an empty list, but a
    // malformed line makes parse throw.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> LocalAppFixture::aiRequests() const { return readRecorded(appDir_ / "ai_requests.jsonl"); }
std::vector<nlohmann::json> LocalAppFixture::dhRequests() const { return readRecorded(appDir_ / "dh_requests.jsonl"); }

std::string LocalAppFixture::appLog() const {
  // Reads only the file of today's local date; without one the result is an empty string.
  const fs::path file =
      dir / "logs" / ("app_" + timeutil::formatLocal(std::chrono::system_clock::now(), "%Y-%m-%d") + ".log");
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void cannedReply(const std::string& base, const std::string& method, const std::string& path, int status,
                 const std::string& body) {
  HttpClient client;
  nlohmann::json control = {{"method", method}, {"path", path}, {"status", status}, {"body", body}};
  auto resp = client.postJSON(base + "/_standin/canned", control.dump());
  if (resp.status != 200) throw std::runtime_error("stand-in control failed: " + resp.body);
}

}  // namespace tarvio::test
