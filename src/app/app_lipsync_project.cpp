// The bound methods of lip-sync projects: create, open, save, list and delete projects, store
// recorded and imported narration audio, show a project's folder, and the voice library's list,
// save and delete as the lip-sync screens use them.
#include <nlohmann/json.hpp>

#include "analysis/voice_library.h"
#include "app/app.h"
#include "app/user_media.h"
#include "lipsync/lipsync_project_manager.h"
#include "media/media_handover.h"
#include "platform/bind.h"
#include "platform/path_grants.h"
#include "util/errors.h"
#include "util/quote.h"

namespace tarvio {

namespace {

LipSyncProjectManager& projects(App& app) {
  if (!app.lipSyncProjects) throw Error("lip-sync project store not available");
  return *app.lipSyncProjects;
}

[[noreturn]] void noVoiceLibrary() { throw Error("voice library not available"); }

}  // namespace

void registerLipSyncProjectBindings(App& app) {
  Bindings& b = app.bindings();
  bindMethod(b, "CreateLipSyncProject", {"faceVideoPath"}, [&app](const std::string& faceVideo) {
    app.log("[CreateLipSyncProject] faceVideo=" + faceVideo);
    const SourceFile video = openGrantedSource(app, faceVideo, kMaxMediaSourceBytes);
    checkUserVideo(video);
    return projects(app).Create(keptPath(video));
  });
  bindMethod(b, "GetLipSyncProject", {"id"}, [&app](const std::string& id) { return projects(app).Get(id); });
  bindMethod(b, "OpenLipSyncProjectFolder", {"id"},
             [&app](const std::string& id) { app.OpenFolder(projects(app).ProjectDirectory(id).string()); });
  bindMethod(b, "ListLipSyncProjects", [&app] { return projects(app).List(); });
  bindMethod(b, "SaveLipSyncProject", {"project"},
             [&app](const LipSyncProject& project) { projects(app).Update(project, addedRecordPathCheck(app)); });
  bindMethod(b, "SaveLipSyncRecordedAudio", {"id", "base64Data", "ext"},
             [&app](const std::string& id, const std::string& data, const std::string& ext) {
               return projects(app).SaveRecordedAudio(id, data, ext);
             });
  bindMethod(b, "ImportLipSyncAudio", {"id", "sourcePath"}, [&app](const std::string& id, const std::string& source) {
    // Opened once by the gate; the probe and the copy read that descriptor, never the name again.
    const SourceFile file = openGrantedSource(app, source, kMaxAudioSourceBytes);
    probeMediaFile(file, MediaNeed::Audio);
    return projects(app).ImportAudio(id, source, file.fd());
  });
  bindMethod(b, "DeleteLipSyncProject", {"id"}, [&app](const std::string& id) {
    app.log("[DeleteLipSyncProject] id=" + id);
    projects(app).Delete(id);
  });
  // The voice library App builds, unless something else was put in (tests). Read at each call.
  if (!app.customVoices.list) {
    auto library = [&app] {
      if (!app.voiceLibrary) noVoiceLibrary();
      return app.voiceLibrary;
    };
    app.customVoices.list = [library] { return nlohmann::ordered_json(toJson(library()->List())); };
    app.customVoices.save = [library](const std::string& name, const SourceFile& source, const std::string& tag) {
      return nlohmann::ordered_json(toJson(library()->Save(name, source, tag)));
    };
    app.customVoices.remove = [library](const std::string& id) { library()->Delete(id); };
  }
  bindMethod(b, "ListCustomVoices", [&app] {
    if (!app.customVoices.list) noVoiceLibrary();
    return app.customVoices.list();
  });
  bindMethod(b, "SaveCustomVoice", {"name", "sourcePath", "sourceTag"},
             [&app](const std::string& name, const std::string& source, const std::string& tag) {
               app.log("[SaveCustomVoice] name=" + quoteGo(name) + " src=" + source + " tag=" + tag);
               if (!app.customVoices.save) noVoiceLibrary();
               // The library's files are served as voices: only real sound the user pointed to goes in.
               const SourceFile file = openGrantedSource(app, source, kMaxAudioSourceBytes);
               probeMediaFile(file, MediaNeed::Audio);
               return app.customVoices.save(name, file, tag);
             });
  bindMethod(b, "DeleteCustomVoice", {"id"}, [&app](const std::string& id) {
    app.log("[DeleteCustomVoice] id=" + id);
    if (!app.customVoices.remove) noVoiceLibrary();
    app.customVoices.remove(id);
  });
}

}  // namespace tarvio
