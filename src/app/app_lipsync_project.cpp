// The bound methods of lip-sync projects: create, open, save, list and delete projects, store
// recorded and imported narration audio, and show a project's folder.
#include "app/app.h"
#include "lipsync/lipsync_project_manager.h"
#include "platform/bind.h"
#include "util/errors.h"

namespace tarvio {

namespace {

LipSyncProjectManager& projects(App& app) {
  if (!app.lipSyncProjects) throw Error("lip-sync project store not available");
  return *app.lipSyncProjects;
}

}  // namespace

void registerLipSyncProjectBindings(App& app) {
  Bindings& b = app.bindings();
  bindMethod(b, "CreateLipSyncProject", {"faceVideoPath"}, [&app](const std::string& faceVideo) {
    app.log("[CreateLipSyncProject] faceVideo=" + faceVideo);
    return projects(app).Create(faceVideo);
  });
  bindMethod(b, "GetLipSyncProject", {"id"}, [&app](const std::string& id) { return projects(app).Get(id); });
  bindMethod(b, "OpenLipSyncProjectFolder", {"id"},
             [&app](const std::string& id) { app.OpenFolder(projects(app).ProjectDirectory(id).string()); });
  bindMethod(b, "ListLipSyncProjects", [&app] { return projects(app).List(); });
  bindMethod(b, "SaveLipSyncProject", {"project"},
             [&app](const LipSyncProject& project) { projects(app).Update(project); });
  bindMethod(b, "SaveLipSyncRecordedAudio", {"id", "base64Data", "ext"},
             [&app](const std::string& id, const std::string& data, const std::string& ext) {
               return projects(app).SaveRecordedAudio(id, data, ext);
             });
  bindMethod(b, "ImportLipSyncAudio", {"id", "sourcePath"}, [&app](const std::string& id, const std::string& source) {
    return projects(app).ImportAudio(id, source);
  });
  bindMethod(b, "DeleteLipSyncProject", {"id"}, [&app](const std::string& id) {
    app.log("[DeleteLipSyncProject] id=" + id);
    projects(app).Delete(id);
  });
}

}  // namespace tarvio
