#pragma once
// An App whose local AI server is the stand-in, with helpers to call bound methods and to make
// projects over tiny real clips.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "models/project.h"
#include "projects/project_manager.h"
#include "support/local_app_fixture.h"
#include "support/media_support.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

namespace tarvio::test {

struct SubtitleRig {
  explicit SubtitleRig(const std::vector<std::string>& args = {})
      : server(Standin::localAI(args)),
        f(server->port(), freeLoopbackPort()),
        key("SHARED_PROFILE_PATH", server->profilePath().string()) {}

  ProjectManager& store() { return *f.app->projectManager; }

  nlohmann::json call(const std::string& method, const nlohmann::json& args = nlohmann::json::array()) {
    return f.app->bindings().call(method, args);
  }
  // Returns the exception's text, or "(no error)" when the call succeeds, so a comparison with an
  // expected refusal fails with a readable value.
  std::string error(const std::string& method, const nlohmann::json& args = nlohmann::json::array()) {
    try {
      call(method, args);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  // A project over a 3 s clip (320×240, grey with sound), stored as media_ready.
  Project newProject(const std::string& name = "clip") {
    // The file is named after the project, so two projects with the same name in one rig would use
    // the same clip path.
    const auto video = makeColourClip(f.dir / (name + ".mp4"), 3.0, true, "320x240", "25", "0x808080");
    f.app->pathGrants.grantOpenedFile(video.string());  // the user picked it
    Project p = store().CreateProject(name, video.string());
    p.duration = 3.0;
    p.status = kStatusMediaReady;
    store().UpdateProject(p);
    return store().GetProject(p.id);
  }

  // Waits for the n-th subtitle:processStatus of the project and returns it (null on time-out).
  nlohmann::json waitProcessStatus(const std::string& projectId, size_t n = 1,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Events are counted from the start of the rig, not from this call. After one finished job on
    // a project, waiting for a second needs n = 2; with n = 1 the first payload comes back at
    // once.
    const auto end = test::deadlineIn(limit);
    for (;;) {
      std::vector<nlohmann::json> mine;
      for (const auto& e : f.shell.eventsNamed("subtitle:processStatus")) {
        if (e.payload.value("projectId", "") == projectId) mine.push_back(e.payload);
      }
      if (mine.size() >= n) return mine[n - 1];
      // Checked after looking at the events, so they are examined at least once even when the
      // limit is very short.
      if (std::chrono::steady_clock::now() > end) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = test::deadlineIn(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline, for a condition that came true during the final sleep.
    return pred();
  }

  // Member order matters: the app fixture takes its port from the server, so the server must be
  // built first. It is also destroyed last, after the app that talks to it.
  std::unique_ptr<Standin> server;
  LocalAppFixture f;
  ScopedEnv key;
};

// Writes the camel-case keys the bound methods take, not the y_min form sent to the server.
// Starting from json::array() makes an empty input [] and not null.
inline nlohmann::json areasJson(const std::vector<SubtitleArea>& areas) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : areas) list.push_back({{"yMin", a.yMin}, {"yMax", a.yMax}, {"xMin", a.xMin}, {"xMax", a.xMax}});
  return list;
}

}  // namespace tarvio::test
