// A cloud dubbing cut off by the end of the application, and the next run that picks it up.
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "cloud/cloud_task_tracker.h"
#include "cloud/remote_ai_service.h"
#include "projects/project_manager.h"
#include "support/backend_standin_app.h"
#include "support/cloud_switch.h"
#include "support/media_support.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A fresh App in the same working directory, as a restart gives.
void restart(BackendStandinApp& a) {
  using namespace std::chrono_literals;
  // The old App is stopped and destroyed before the new one is made, so two never work on the same
  // directory. The shell outlives both, and its recorded events add up across restarts.
  a.app->stopTasks();
  a.app.reset();
  a.app = NewApp();
  a.app->attachShell(&a.shell);
  a.app->ctx = &a.shell;
  // These settings live in the App object and are lost with it, so each new one gets them again
  // before it is used. The 20ms polls keep recovery short enough for a test.
  a.app->appDir = a.dir / "app";
  a.app->backendEncryptionOverride = std::make_shared<APIEncryptionConfig>(standinEncryption());
  a.app->detectLocalHardwareEligibility = [] { return hardwareVerdict(true); };
  a.app->cloudRecoveryPollInterval = 20ms;
  a.app->cloudPollTimings = std::make_pair(20ms, 60000ms);
}

// Leaves a project as a dubbing under way would have it: status "dubbing" and two translated
// lines, at 0 to 0.8s and 1 to 1.8s. Both point at the same one-second tone as their original
// audio, and neither has cloned audio yet.
std::string dubbingProject(App& app) {
  const Project p = app.projectManager->CreateProject("Dub", "");
  const fs::path dir = app.projectManager->EnsureProjectDirectory(p.id);
  fs::create_directories(dir / "before_wavs");
  makeToneWav(dir / "before_wavs" / "0000.wav", 1.0);
  app.projectManager->UpdateProjectFields(p.id, [&](Project& project) {
    std::vector<SubtitleItem> lines;
    for (int i = 0; i < 2; ++i) {
      SubtitleItem s;
      s.id = "line-" + std::to_string(i);
      s.startTime = i;
      s.endTime = i + 0.8;
      s.textOriginal = "你好";
      s.textTranslated = "hello";
      s.speakerId = "SPEAKER_00";
      s.originAudioPath = (dir / "before_wavs" / "0000.wav").string();
      lines.push_back(s);
    }
    project.subtitles = NullableList<SubtitleItem>(lines);
    project.status = "dubbing";
  });
  return p.id;
}

}  // namespace

TEST(CloudRestart, ACutOffDubbingIsRecoveredByTheNextRun) {
  using namespace std::chrono_literals;
  auto server = Standin::backend();
  const json tokens = server->controlPost("/_standin/cloud", {{"issue", true}});
  const std::string access = tokens["accessToken"], refresh = tokens["refreshToken"];
  BackendStandinApp a(server->baseURL() + "/api/v1", true);
  // Restarted before anything happens, so the first run has the same short timings and overrides
  // as the second.
  restart(a);
  ScopedCloud cloud;

  // First run: the dubbing is submitted, then the application ends while it waits.
  const std::string id = dubbingProject(*a.app);
  a.call("SwitchToRemoteServiceWithRefresh", {access, refresh});
  // The cast gives null if the sign-in did not put the remote service in place, and the test stops
  // there.
  auto client = std::dynamic_pointer_cast<RemoteAIService>(a.app->projectManager->GetAIService());
  ASSERT_TRUE(client);
  // Keeps the cloud task from finishing, so the application is sure to close while the dubbing
  // still waits.
  server->controlPost("/_standin/cloud", {{"set", {{"neverEnds", true}}}});
  const Project project = a.app->projectManager->GetProject(id);
  client->SetProjectContext(id, a.app->projectManager->EnsureProjectDirectory(id).string());
  CloneAllRequest req;
  req.ProjectPath = a.app->projectManager->EnsureProjectDirectory(id).string();
  req.Segments = std::vector<SubtitleItem>(project.subtitles.begin(), project.subtitles.end());
  req.SrcLang = "zh";
  req.TgtLang = "en";
  req.Model = "qk-v01";
  std::string error;
  // CloneAll blocks until the dubbing ends, so it runs on its own thread. error is written there
  // and read only after the join.
  std::thread run([&] { error = errorOf([&] { client->CloneAll(req); }); });
  // The entry must be listed before the application stops, since it is all the next run has to
  // find the task by.
  ASSERT_TRUE(eventually([&] { return a.app->cloudTaskTracker->HasActiveTask(id, "clone_all"); }));
  client.reset();
  // Stopping the tasks is what makes the waiting CloneAll give up; the join then returns although
  // the cloud task never ended.
  a.app->stopTasks();
  run.join();
  EXPECT_NE(error.find("the application is closing"), std::string::npos) << error;

  // Next run: the entry is still listed, the cancel refuses, and with the cloud off nothing shows.
  restart(a);
  // This is a new App with a new tracker, so the entry can only have come from what the first run
  // left in the working directory.
  EXPECT_TRUE(a.app->cloudTaskTracker->HasActiveTask(id, "clone_all"));
  EXPECT_NE(errorOf([&] { a.call("CancelDubbing", {id}); }), "");
  {
    // Holds for this block only. After the brace the cloud is on again and the same entry shows,
    // so switching it off hides tasks without dropping them.
    ScopedCloud off(false);
    EXPECT_EQ(a.call("GetActiveCloudTasks"), json::array());
    EXPECT_EQ(a.call("GetActiveCloudTasksForProject", {id}), json::array());
    EXPECT_EQ(a.call("HasActiveCloudTask", {id, "clone_all"}), false);
    EXPECT_EQ(a.call("IsCloudTaskActive", {id}), false);
  }
  EXPECT_EQ(a.call("GetActiveCloudTasksForProject", {id}).size(), 1u);
  EXPECT_EQ(a.call("IsCloudTaskActive", {id}), true);

  // The sign-in recovers it: the project is dubbed with the result, the entry is gone.
  server->controlPost("/_standin/cloud", {{"set", {{"neverEnds", false}}}});
  // Comes after neverEnds is lifted, so the recovery started by this sign-in finds a task that can
  // finish.
  a.call("SwitchToRemoteServiceWithRefresh", {access, refresh});
  ASSERT_TRUE(eventually([&] { return !a.shell.eventsNamed("cloudTask:completed").empty(); }, 60s));
  // The local task id is not known beforehand, so it is taken from the event itself. Comparing the
  // whole payload still pins the other two fields and rules out extra ones.
  EXPECT_EQ(a.shell.eventsNamed("cloudTask:completed").at(0).payload,
            json({{"localTaskId", a.shell.eventsNamed("cloudTask:completed").at(0).payload["localTaskId"]},
                  {"projectId", id},
                  {"taskType", "clone_all"}}));
  const auto statuses = a.shell.eventsNamed("cloudTask:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().payload["status"], "completed");
  const Project dubbed = a.app->projectManager->GetProject(id);
  EXPECT_EQ(dubbed.status, "dubbed");
  for (const auto& line : dubbed.subtitles) {
    // Each line must have its own file on disk, not merely a path in the project.
    EXPECT_TRUE(fs::exists(line.cloneAudioPath)) << line.id;
    EXPECT_NE(line.cloneAudioPath.find("clone_audio"), std::string::npos);
  }
  EXPECT_TRUE(a.app->cloudTaskTracker->GetAllTasks().empty());
  // With the cloud on and no tasks left the call gives null, unlike the empty array it gives with
  // the cloud off.
  EXPECT_EQ(a.call("GetActiveCloudTasks"), nullptr);
  // The same call was refused while the entry was listed; with the entry gone it goes through.
  EXPECT_EQ(a.call("CancelDubbing", {id}), nullptr);

  // A second sign-in finds nothing left to apply.
  const size_t completed = a.shell.eventsNamed("cloudTask:completed").size();
  a.call("SwitchToRemoteServiceWithRefresh", {access, refresh});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.shell.eventsNamed("cloudTask:completed").size(), completed);
}
