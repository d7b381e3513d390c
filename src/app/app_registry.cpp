// Registers the bound methods of every feature area once App's services exist. Each area keeps its
// methods in its own app_*.cpp; this is the one place that hands them App's services.
#include "app/app.h"
#include "app/app_export.h"
#include "app/app_logs.h"
#include "app/app_media.h"
#include "app/app_project.h"
#include "app/user_media.h"
#include "dubbing/dubbing_store_hooks.h"
#include "media/media_handover.h"
#include "platform/crash_log.h"
#include "platform/desktop_open.h"
#include "projects/project_file_service.h"
#include "projects/project_manager.h"

namespace tarvio {

// Declared here by hand instead of through headers. The signature has to match the definition in
// its app_*.cpp: if a parameter changes there alone, this file still compiles and the build stops
// at the linker.
void configureLocalServiceLayers(App& app);
void registerLocalServerBindings(App& app);
void registerAICatalogueBindings(App& app);
void registerConfigBindings(App& app);
void registerSubtitleBindings(App& app);
void registerSegmentBindings(App& app);
void registerGenerationLLMBindings(App& app);
void registerAuthBindings(App& app);
void registerConnectionBindings(App& app);
void registerCloudTaskBindings(App& app);
void registerAnalysisBindings(App& app);
void registerTranslationBindings(App& app);
void registerDubbingBindings(App& app);
void registerLipSyncBindings(App& app);
void registerLipSyncProjectBindings(App& app);
void registerOTABindings(App& app);
void registerResourceBindings(App& app);
void registerGenerationBindings(App& app);
void registerSeriesBindings(App& app);
void registerAgentSkillBindings(App& app);
void registerAgentProxyBindings(App& app);

// Call once App's services are set up. Most closures below hold App by reference, so App has to
// outlive its bindings.
void registerAppBindings(App& app) {
  configureLocalServiceLayers(app);
  registerLocalServerBindings(app);
  registerAICatalogueBindings(app);
  registerConfigBindings(app);
  registerAuthBindings(app);
  registerConnectionBindings(app);
  registerCloudTaskBindings(app);
  registerOTABindings(app);
  registerResourceBindings(app);
  registerLogBindings(app.bindings(), {[] { return LogDir(); }, [&app](const std::string& m) { app.log(m); }, nullptr});
  // registerProjectBindings throws on a null store. Without a project manager the project methods
  // are left out and the other areas still register.
  if (app.projectManager) {
    ProjectBindingDeps deps;
    deps.store = app.projectManager.get();
    // The cast gives null when projectFiles is empty or is not a ProjectFileStore.
    // registerProjectBindings then makes its own store, rooted at the project store's root.
    deps.files = dynamic_cast<ProjectFileStore*>(app.projectFiles.get());
    deps.shell = [&app] { return app.shell(); };
    deps.log = [&app](const std::string& m) { app.log(m); };
    deps.openSource = [&app](const std::string& source) {
      return openGrantedSource(app, source, kMaxMediaSourceBytes);
    };
    deps.addedPathCheck = [&app] { return addedRecordPathCheck(app); };
    // OpenProjectFromFile calls this before it reads the chosen file, so the grant is already in
    // place by then.
    deps.fileChosen = [&app](const std::string& path) { app.pathGrants.grantOpenedFile(path); };
    // A throw from here is meaningful: SaveFile then removes the file it has just written and
    // reports the failure.
    deps.pageWrote = [&app](const std::string& path) { app.pathGrants.notePageWritten(path); };
    deps.checkMedia = [](const SourceFile& source) { probeMediaFile(source, MediaNeed::Any); };
    deps.outsideNotice = openedRecordNotice;
    deps.checkShown = [&app](const std::string& path) { checkShownPath(app, path); };
    installOpenedRecordGate(app);
    // Takes deps.log, so the log has to be assigned above this line. The store is dereferenced,
    // which the enclosing check allows.
    deps.recoverCompletedLocalDubbing = makeRecoverCompletedLocalDubbing(*app.projectManager, deps.log);
    deps.projectOpened = [&app](const Project& p) { app.resumeMediaPreparationIfPending(p.id, p.status); };
    // One file-manager opener for every command that shows a folder (tests record instead).
    deps.openFolder = [&app](const std::filesystem::path& folder) {
      // Tested on each call, not at registration, so an opener set on App later still takes
      // effect.
      if (app.openInFileManager) {
        app.openInFileManager(folder);
      } else {
        openFolderInFileManager(folder);
      }
    };
    // deps is moved from here and must not be used afterwards. showFile was left empty, so the
    // desktop default applies to it.
    registerProjectBindings(app.bindings(), std::move(deps));
  }
  registerMediaBindings(app);
  registerSubtitleBindings(app);
  registerSegmentBindings(app);
  registerGenerationLLMBindings(app);
  registerAnalysisBindings(app);
  registerGenerationBindings(app);
  registerTranslationBindings(app);
  registerDubbingBindings(app);
  registerLipSyncBindings(app);
  registerLipSyncProjectBindings(app);
  registerExportBindings(app);
  registerSeriesBindings(app);
  registerAgentSkillBindings(app);
  registerAgentProxyBindings(app);
}

}  // namespace tarvio
