#pragma once
// An App against the local AI stand-in with series of short generated episodes, and the helpers
// the series journeys share: restarting the application on the same working folder, waiting for
// a run to end, and reading the stand-in's record of requests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "platform/http_client.h"
#include "projects/project_manager.h"
#include "series/series_automation.h"
#include "support/local_app_fixture.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"

namespace tarvio::test {

using namespace std::chrono_literals;

inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(300)) {
  return test::eventually(pred, limit);
}

class SeriesWorld {
 public:
  explicit SeriesWorld(const std::vector<std::string>& args = {}) {
    server = Standin::localAI(args);
    fixture = std::make_unique<LocalAppFixture>(server->port(), freeLoopbackPort());
    key = std::make_unique<ScopedEnv>("SHARED_PROFILE_PATH", server->profilePath().string());
    tune();
    post("/_standin/dubbing", {{"clone", {{"audio", "ffmpeg"}}}});
  }
  ~SeriesWorld() { fixture.reset(); }

  App& app() { return *fixture->app; }
  ProjectManager& store() { return *app().projectManager; }
  SeriesAutomation& series() { return *app().seriesAutomation(); }
  nlohmann::json call(const std::string& method, const nlohmann::json& args) {
    return app().bindings().call(method, args);
  }

  // A new App on the same working folder, as after a restart of the program (the old one is
  // closed first: its run, if any, ends paused).
  void restart() {
    App* old = fixture->app.get();
    old->stopTasks();
    fixture->app.reset();
    fixture->app = NewApp();
    App& a = *fixture->app;
    a.attachShell(&fixture->shell);
    a.ctx.store(&fixture->shell);
    fixture->shell.app = &a;
    a.appDir = fixture->appDir();
    tune();
  }

  // The stand-in's unsigned control routes.
  nlohmann::json post(const std::string& path, const nlohmann::json& body) { return server->controlPost(path, body); }
  nlohmann::json get(const std::string& path) {
    HttpClient client;
    return nlohmann::json::parse(client.get(server->baseURL() + path).body);
  }
  size_t requestsTo(const std::string& path) { return server->requestsTo(path).size(); }
  // Inference requests the stand-in really worked on (a resumed clone-all answered from stored
  // results does not count).
  int inferenceCalls() {
    const nlohmann::json dubbing = get("/_standin/dubbing");
    int n = static_cast<int>(requestsTo("/api/process/separate") + requestsTo("/api/process/transcribe"));
    for (const char* p : {"/api/process/translate", "/api/process/clone-all"}) n += dubbing["calls"].value(p, 0);
    return n;
  }

  // Episodes made of generated clips in a folder of their own, as media-ready projects.
  std::string seriesOf(const std::vector<std::string>& names, double seconds = 2.0) {
    std::vector<std::string> ids;
    for (const std::string& n : names) {
      const std::filesystem::path clip = makeColourClip(clips / n, seconds);
      app().pathGrants.grantOpenedFile(clip.string());  // the user picked it
      Project p = store().CreateProject(n, clip.string());
      p.status = kStatusMediaReady;
      p.duration = seconds;
      store().UpdateProject(p);
      ids.push_back(p.id);
    }
    return call("CreateSeries", {"剧集", ids})["id"].get<std::string>();
  }

  Series seriesRecord(const std::string& id) { return store().GetSeries(id); }
  bool runEnded() { return !series().running(); }
  // The distinct steps the run reported through series:autoStatus for the series, in order.
  std::vector<std::string> reportedSteps(const std::string& id) {
    std::vector<std::string> out;
    for (auto& e : fixture->shell.eventsNamed("series:autoStatus")) {
      if (e.payload.value("seriesId", "") != id) continue;
      const std::string step = e.payload.value("autoModeStep", "");
      if (!step.empty() && (out.empty() || out.back() != step)) out.push_back(step);
    }
    return out;
  }

  TempDir clipDir;
  std::filesystem::path clips = clipDir.path();
  std::unique_ptr<Standin> server;
  std::unique_ptr<LocalAppFixture> fixture;
  std::unique_ptr<ScopedEnv> key;

 private:
  void tune() {
    app().translateMonitorInterval = 30ms;
    app().cloneMonitorInterval = 30ms;
    SeriesTimings& t = series().timings;
    t.mediaTick = 30ms;
    t.statusTick = 30ms;
    t.translateTick = 30ms;
    t.dubbingTick = 30ms;
    t.progressTick = 30ms;
  }
};

}  // namespace tarvio::test
