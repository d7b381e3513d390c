// The cloud AI service on App's side: the cloud client a sign-in builds, the recovery of cloud tasks
// a restart cut off (with its events) and the four cloud-task queries. All but the builder and the
// dubbing cancel's question to the tracker stay off while the build's cloud switch is off.
#include <nlohmann/json.hpp>

#include "ai/ai_service_router.h"
#include "app/app.h"
#include "cloud/cloud_task_recovery.h"
#include "cloud/cloud_task_tracker.h"
#include "cloud/remote_ai_service.h"
#include "config/config_manager.h"
#include "platform/bind.h"
#include "platform/crash_log.h"
#include "projects/project_manager.h"

namespace tarvio {

using nlohmann::json;

namespace {

// The page can see three shapes from the list queries: an empty array while the cloud switch is
// off, null while it is on with no active task (or no tracker), and a filled array otherwise. Code
// that reads the result must accept null.
json entriesJson(const std::vector<CloudTaskEntry>& entries) {
  // With the cloud on and nothing active the interface gets no list at all.
  if (entries.empty()) return nullptr;
  json list = json::array();
  for (const auto& e : entries) list.push_back(json(toJson(e)));
  return list;
}

}  // namespace

// Builds and wires the client but does not install it: SwitchToRemoteServiceWithRefresh calls this
// after the heartbeat has accepted the token, then hands the result to the project manager.
std::shared_ptr<IRemoteAIService> App::newRemoteAIService(const std::string& accessToken) {
  CloudClientOptions options;
  options.logDir = LogDir();
  auto client = NewRemoteAIService(backendBaseURL(), accessToken, backendEncryption(), options);
  client->SetLogCallback(aiLogCallback());
  // Without a configuration store the defaults still supply a local AI service address.
  const AppConfig config = configManager ? configManager->GetConfig() : AppConfig();
  client->InitDependencies(configManager, config.EffectiveAIServiceURL());
  client->SetCloudTracker(cloudTaskTracker);
  // A wait for a backend task ends with the application; its tracker entry stays for the next run.
  client->SetStopToken(tasks.token());
  // Unset timings leave the client's own in place.
  if (cloudPollTimings) client->SetPollTimings(cloudPollTimings->first, cloudPollTimings->second);
  return client;
}

// Runs as a background task after each successful switch to the cloud, so it can run several times
// in one process. The shared pointer keeps this client alive even if another switch replaces it
// meanwhile.
void App::recoverCloudTasks(std::shared_ptr<IRemoteAIService> client) {
  if (!AIServiceRouter::cloudEnabled() || !cloudTaskTracker) return;
  // Recovery needs the concrete class, not the interface; a null client or another implementation
  // ends here without a log line.
  auto remote = std::dynamic_pointer_cast<RemoteAIService>(client);
  if (!remote) return;
  // This list serves only the early exit and the logged count. It is not passed to
  // RecoverAllTasks.
  const std::vector<CloudTaskEntry> active = cloudTaskTracker->GetActiveTasks();
  if (active.empty()) {
    log("[CloudRecovery] No active cloud tasks to recover");
    return;
  }
  log("[CloudRecovery] Found " + std::to_string(active.size()) + " active cloud tasks to recover");
  RecoveryCallbacks callbacks;
  // The callbacks hold App by bare pointer, so App must outlive the recovery work that calls them.
  callbacks.onTaskRecovered = [this](const CloudTaskEntry& e, const std::string& status, const std::string& message) {
    log("[CloudRecovery] Task " + e.localTaskId + " (" + e.taskType + "): " + status + " - " + message);
    emit("cloudTask:status", json{{"localTaskId", e.localTaskId},
                                  {"remoteTaskId", e.remoteTaskId},
                                  {"projectId", e.projectId},
                                  {"taskType", e.taskType},
                                  {"status", status},
                                  {"message", message}});
  };
  // This payload carries no remoteTaskId, so a listener has to match on localTaskId.
  callbacks.onTaskCompleted = [this](const CloudTaskEntry& e) {
    log("[CloudRecovery] Task " + e.localTaskId + " completed and applied");
    emit("cloudTask:completed",
         json{{"localTaskId", e.localTaskId}, {"projectId", e.projectId}, {"taskType", e.taskType}});
  };
  // The payload is the bare project id string, not an object as in the other events here.
  callbacks.onProjectUpdated = [this](const std::string& projectId) { emit("project:updated", projectId); };
  callbacks.onProjectStatus = [this](const std::string& projectId, const std::string& status) {
    emit("project:status", json{{"projectId", projectId}, {"status", status}});
  };
  RecoveryTimings timings{cloudRecoveryPollInterval, cloudRecoveryPollLimit};
  // The spawn function passes on the result of tasks.spawn, which is false once the application is
  // closing. This local reference ends with the function, so work that outlasts it needs its own.
  auto recovery = std::make_shared<CloudTaskRecoveryService>(
      cloudTaskTracker, projectManager.get(), logFunc(), std::move(callbacks),
      [this](std::function<void(std::stop_token)> task) { return tasks.spawn(std::move(task)); }, timings);
  recovery->RecoverAllTasks(remote);
}

void registerCloudTaskBindings(App& app) {
  Bindings& b = app.bindings();
  bindMethod(b, "GetActiveCloudTasks", [&app]() -> json {
    if (!AIServiceRouter::cloudEnabled()) return json::array();
    return entriesJson(app.cloudTaskTracker ? app.cloudTaskTracker->GetActiveTasks() : std::vector<CloudTaskEntry>{});
  });
  bindMethod(b, "GetActiveCloudTasksForProject", {"projectId"}, [&app](const std::string& projectId) -> json {
    if (!AIServiceRouter::cloudEnabled()) return json::array();
    return entriesJson(app.cloudTaskTracker ? app.cloudTaskTracker->GetActiveTasksForProject(projectId)
                                            : std::vector<CloudTaskEntry>{});
  });
  // False also covers a cloud switch that is off and an absent tracker.
  bindMethod(b, "HasActiveCloudTask", {"projectId", "taskType"},
             [&app](const std::string& projectId, const std::string& taskType) {
               if (!AIServiceRouter::cloudEnabled() || !app.cloudTaskTracker) return false;
               return app.cloudTaskTracker->HasActiveTask(projectId, taskType);
             });
  // Matches a task of any type, using the same tracker query as GetActiveCloudTasksForProject.
  bindMethod(b, "IsCloudTaskActive", {"projectId"}, [&app](const std::string& projectId) {
    if (!AIServiceRouter::cloudEnabled() || !app.cloudTaskTracker) return false;
    return !app.cloudTaskTracker->GetActiveTasksForProject(projectId).empty();
  });
}

}  // namespace tarvio
