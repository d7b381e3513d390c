// Bound dubbing commands: whole-project dubbing (also started after an analysis through App's
// generateDubbingWithMode), re-dubbing of lines, of a selection and of one speaker, the reset of a
// project left dubbing, all-language dubbing, speaker-role suggestions and the dubbing output
// folder. Every job holds its project in the busy registry while it runs.
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "ai/ai_server_manager.h"
#include "analysis/all_language_dubbing.h"
#include "analysis/dubbing_run.h"
#include "analysis/segment_redub.h"
#include "analysis/speaker_roles.h"
#include "app/app.h"
#include "app/app_pipeline.h"
#include "app/app_project.h"
#include "app/user_media.h"
#include "cloud/cloud_task_tracker.h"
#include "config/config_manager.h"
#include "config/daily_file_writer.h"
#include "models/service_mode.h"
#include "platform/bind.h"
#include "platform/desktop_open.h"
#include "platform/file_writer.h"
#include "projects/busy_registry.h"
#include "projects/project_manager.h"
#include "util/errors.h"

namespace tarvio {

namespace fs = std::filesystem;

// Each call builds a fresh host for one job. Most callbacks hold App by reference and look its
// services up when they run, so App must outlive the host, and a missing service shows up only
// when a job needs it. The store goes in as a plain pointer that may be null.
PipelineHost pipelineHost(App& app) {
  PipelineHost host;
  host.store = app.projectManager.get();
  host.events = &app;
  host.log = app.logFunc();
  // The null test runs at call time and turns a missing store into an Error, so the dereference
  // below is never reached with a null pointer.
  host.checkExecutionMode = [&app](const std::string& projectId, const std::string& mode) {
    if (!app.projectManager) throw Error("project store not available");
    checkProjectExecutionMode(*app.projectManager, projectId, mode);
  };
  host.serviceForMode = [&app](const std::string& mode) { return app.getAIServiceForMode(mode); };
  host.progressSource = [&app] { return app.localAIService; };
  host.models = [&app](const std::string& lang) {
    if (!app.localAIService) throw Error("local AI service not available");
    return app.localAIService->GetModels(lang);
  };
  host.processingError = [&app](const std::string& projectId, const std::string& text) {
    app.handleProcessingError(projectId, text);
  };
  // The port is read again on each call, so a changed setting reaches a job already running. 0
  // stands for no config manager.
  host.digitalHumanPort = [&app] { return app.configManager ? app.configManager->GetConfig().DigitalHumanPort : 0; };
  // Ties the job to the same stop token source as App's background tasks, so stopping those tasks
  // also reaches synchronous dubbing calls.
  host.context = Context().withStopToken(app.tasks.token());
  host.appDir = app.appDir;
  // Whatever the cloud switch says: a cloud dubbing still running must not be cancelled locally.
  host.cloudTaskActive = [tracker = app.cloudTaskTracker](const std::string& projectId, const std::string& type) {
    // The tracker was copied into the callback when the host was built, unlike the services read
    // through App. Without a tracker the answer is false, meaning no cloud task is running.
    return tracker && tracker->HasActiveTask(projectId, type);
  };
  host.translateMonitorInterval = app.translateMonitorInterval;
  host.cloneMonitorInterval = app.cloneMonitorInterval;
  return host;
}

namespace {

using SharedLease = std::shared_ptr<ProjectBusyRegistry::Lease>;

// The lease is shared because a handler and the beforeOutcome callback both keep it, and a
// callback stored in a std::function must be copyable. A refused project makes acquire throw, so
// no lease comes back.
SharedLease hold(const std::string& projectId, const char* job) {
  return std::make_shared<ProjectBusyRegistry::Lease>(projectBusyRegistry().acquire(projectId, job));
}

// Whole-project dubbing with its final event; "" on success, else the error text.
std::string dubWithMode(App& app, const DubbingArgs& args, const std::string& mode) {
  // Declared outside the try block so that it outlives the acquisition and stays held for the run
  // below.
  SharedLease lease;
  try {
    lease = hold(args.projectId, kDubbingJob);
  } catch (const std::exception& e) {
    // A refusal ends here as a log line and a returned text; the pipeline is never built, so
    // nothing about the project changes.
    app.log("[Dubbing] projectId=" + args.projectId + " stage=dubbing.request status=refused error=" + e.what());
    return e.what();
  }
  DubbingRunOptions options;
  // Gives the project up ahead of the outcome, so that a job started in response to it is not
  // refused because of this lease.
  options.beforeOutcome = [lease] { lease->release(); };
  return DubbingPipeline(pipelineHost(app)).GenerateDubbingWithMode(args, mode, options);
}

// Takes the common host and adds the one callback that redubbing needs besides: the service chosen
// for a project, with App's lookup by mode handed on as a function.
SegmentRedubbing redubbing(App& app) {
  SegmentRedubbing r(pipelineHost(app));
  r.serviceForProject = [&app](const std::string& projectId, const std::string& mode) {
    if (!app.projectManager) throw Error("project store not available");
    return getAIServiceForProject(*app.projectManager, projectId, mode,
                                  [&app](const std::string& m) { return app.getAIServiceForMode(m); });
  };
  return r;
}

// The dubbing output folder "./outputs/dubbing", made when missing (a failure is ignored); an
// existing one keeps the mode its owner gave it.
std::string dubbingOutputDir() {
  std::error_code ec;
  // The result depends on the working directory: from /home/a it is /home/a/outputs/dubbing. If
  // the absolute path can't be found, the relative one is used instead.
  fs::path dir = fs::absolute(fs::path("outputs") / "dubbing", ec);
  if (ec) dir = fs::path("outputs") / "dubbing";
  dir = dir.lexically_normal();
  // The error code is not read afterwards, so the path is returned even when the folder could not
  // be made.
  makeFolders(dir, ec);
  return dir.string();
}

}  // namespace

void registerDubbingBindings(App& app) {
  Bindings& b = app.bindings();

  // The automatic dubbing start after an analysis uses the same run.
  app.generateDubbingWithMode = [&app](const std::string& projectId, const std::string& model,
                                       const std::map<std::string, std::string>& speakerModels, const std::string& mode,
                                       bool fine, bool lipSync) {
    // The arguments are filled by position, and fine and lipSync are both bool: swapping them
    // would still compile. The mode travels separately.
    return dubWithMode(app, {projectId, model, speakerModels, fine, lipSync}, mode);
  };

  bindMethod(b, "GenerateDubbingWithMode",
             {"projectId", "model", "speakerModels", "serviceMode", "enableFineDubbing", "enableLipsync"},
             [&app](const std::string& projectId, const std::string& model,
                    const std::map<std::string, std::string>& speakerModels, const std::string& mode, bool fine,
                    bool lipSync) {
               // dubWithMode reports failure as text, which suits the App callback; here a
               // non-empty text becomes an exception for the bound call.
               const std::string error = dubWithMode(app, {projectId, model, speakerModels, fine, lipSync}, mode);
               if (!error.empty()) throw Error(error);
             });
  bindMethod(
      b, "GenerateDubbing", {"projectId", "model", "speakerModels", "enableFineDubbing", "enableLipsync"},
      [&app](const std::string& projectId, const std::string& model,
             const std::map<std::string, std::string>& speakerModels, bool fine, bool lipSync) {
        // Unlike in dubWithMode, a refusal leaves as the registry's own exception and is not
        // logged here.
        SharedLease lease = hold(projectId, kDubbingJob);
        DubbingRunOptions options;
        options.beforeOutcome = [lease] { lease->release(); };
        DubbingPipeline(pipelineHost(app)).GenerateDubbing({projectId, model, speakerModels, fine, lipSync}, options);
      });

  bindMethod(b, "RegenerateSegmentWithParams", {"projectId", "segmentId", "req"},
             [&app](const std::string& projectId, const std::string& segmentId, const RegenerateSegmentRequest& req) {
               // Both references are checked before the project is held, so a bad one is refused
               // without touching the registry.
               checkToneReference(app, req.RefToneID);
               checkToneReference(app, req.RefEmotionID);
               // The lease is a local, so the project stays held until the redubbing call has
               // returned or thrown.
               SharedLease lease = hold(projectId, kRedubJob);
               return redubbing(app).RegenerateSegmentWithParams(projectId, segmentId, req);
             });
  bindMethod(b, "RegenerateSegment", {"projectId", "segmentId", "newTranslation"},
             [&app](const std::string& projectId, const std::string& segmentId, const std::string& newTranslation) {
               SharedLease lease = hold(projectId, kRedubJob);
               RegenerateSegmentRequest req;
               req.TextTranslated = newTranslation;
               // Set whatever the text is: "Hello" and an empty string both count as a changed
               // translation.
               req.IsTextTranslatedModified = true;
               req.ServiceMode = kModeLocal;
               return redubbing(app).RegenerateSegmentWithParams(projectId, segmentId, req);
             });
  bindMethod(b, "RegenerateMultipleSegments", {"projectId", "segmentIds", "serviceMode"},
             [&app](const std::string& projectId, const std::vector<std::string>& ids, const std::string& mode) {
               // One lease covers the whole list, so no other job can take the project between two
               // segments.
               SharedLease lease = hold(projectId, kRedubJob);
               return redubbing(app).RegenerateMultipleSegments(projectId, ids, mode);
             });
  bindMethod(b, "CloneManySegments",
             {"projectId", "segmentIds", "model", "enableFineDubbing", "refToneEnabled", "refToneId",
              "refEmotionEnabled", "refEmotionId"},
             [&app](const std::string& projectId, const std::vector<std::string>& ids, const std::string& model,
                    bool fine, bool toneOn, const std::string& tone, bool emotionOn, const std::string& emotion) {
               // The ids are checked whether or not toneOn and emotionOn are set.
               checkToneReference(app, tone);
               checkToneReference(app, emotion);
               SharedLease lease = hold(projectId, kRedubJob);
               redubbing(app).CloneManySegments(projectId, ids, model, fine, toneOn, tone, emotionOn, emotion);
             });
  bindMethod(b, "CloneBySpeaker",
             {"projectId", "speakerId", "model", "enableFineDubbing", "refToneEnabled", "refToneId",
              "refEmotionEnabled", "refEmotionId"},
             [&app](const std::string& projectId, const std::string& speakerId, const std::string& model, bool fine,
                    bool toneOn, const std::string& tone, bool emotionOn, const std::string& emotion) {
               checkToneReference(app, tone);
               checkToneReference(app, emotion);
               SharedLease lease = hold(projectId, kRedubJob);
               redubbing(app).CloneBySpeaker(projectId, speakerId, model, fine, toneOn, tone, emotionOn, emotion);
             });
  // Takes no lease, since asking for one would be refused while another job holds the project.
  bindMethod(b, "CancelDubbing", {"projectId"},
             [&app](const std::string& projectId) { redubbing(app).CancelDubbing(projectId); });

  bindMethod(b, "CloneAllLanguages", {"projectId", "langModels", "serviceMode", "enableLipsync"},
             [&app](const std::string& parentId, const std::map<std::string, std::string>& models,
                    const std::string& mode, bool lipSync) {
               // Preparation runs inside the call, so its errors reach the caller directly; only
               // the run moves to the background. The batch is shared so that the task can own it
               // after this handler returns.
               auto batch = std::make_shared<AllLanguageBatch>(
                   AllLanguageDubbing(pipelineHost(app)).prepare(parentId, models, mode, lipSync));
               const bool started = app.tasks.spawn([&app, batch](std::stop_token stop) {
                 // The batch is moved out, so this task body can run only once. The new
                 // AllLanguageDubbing knows nothing of the first one except what the batch
                 // carries.
                 AllLanguageDubbing(pipelineHost(app)).run(std::move(*batch), [stop] { return stop.stop_requested(); });
               });
               if (!started) throw Error("application is shutting down");
             });

  bindMethod(b, "AnalyzeSpeakerRolesWithDeepSeek", {"projectId"}, [&app](const std::string& projectId) {
    std::error_code ec;
    // On failure the path is empty and the error is ignored; the program folder still gives a
    // place to look.
    const fs::path cwd = fs::current_path(ec);
    const fs::path exeDir = app.appDir.empty() ? applicationFolder() : app.appDir;
    std::shared_ptr<LineLogger> logger = app.logger;
    // Holds its own reference to the logger. A missing logger drops the line, and a failed write
    // is swallowed so that logging cannot end the analysis.
    LogFunc fileLog = [logger](const std::string& line) {
      if (!logger) return;
      try {
        logger->print(line);
      } catch (const std::exception&) {
      }
    };
    SpeakerRoleAnalyzer analyzer(app.projectManager.get(), fileLog, deepSeekConfigCandidates(cwd, exeDir));
    return analyzer.AnalyzeSpeakerRolesWithDeepSeek(projectId);
  });

  // Asking for the path also creates the folder when it is missing.
  bindMethod(b, "GetDubbingOutputDir", [] { return dubbingOutputDir(); });
  bindMethod(b, "OpenDubbingOutputDir", [&app] {
    const std::string dir = dubbingOutputDir();
    app.log("[App] Opening dubbing output directory: " + dir);
    openFolderInFileManager(dir);
  });
}

}  // namespace tarvio
