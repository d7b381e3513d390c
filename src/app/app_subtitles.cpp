// Bound methods of burnt-in subtitles: the subtitle areas, recognition and removal started in the
// background, the cleaned video, and the local AI server's question before OCR runs on the CPU.
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ai/local_ai_service.h"
#include "app/app.h"
#include "app/app_project.h"
#include "media/media_handover.h"
#include "models/service_mode.h"
#include "platform/bind.h"
#include "platform/desktop_open.h"
#include "projects/busy_registry.h"
#include "projects/project_manager.h"
#include "subtitles/subtitle_processing.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/time_util.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {

// Names of the jobs in the busy registry (they appear in its refusals).
constexpr const char* kJobOCR = "字幕识别";
// holdForSubtitleJob() compares against both names to recognise a subtitle job, so a further kind
// of subtitle job must be added to that test too.
constexpr const char* kJobRemoval = "字幕擦除";

ProjectManager& store(App& app) {
  if (!app.projectManager) throw Error("project store not available");
  return *app.projectManager;
}

// Holds the project for a subtitle job. A subtitle job already holding it is refused with the
// subtitle text; any other job with the registry's.
ProjectBusyRegistry::Lease holdForSubtitleJob(const std::string& projectId, const char* job) {
  // Testing and taking are one call, so no other job can slip in between.
  if (auto lease = projectBusyRegistry().tryAcquire(projectId, job)) return std::move(*lease);
  // The holder may have finished since the failed attempt, leaving no name here. The refusal then
  // falls back to the name of the requested job.
  const auto running = projectBusyRegistry().jobOf(projectId);
  if (running && (*running == kJobOCR || *running == kJobRemoval)) throw Error(kSubtitleJobRunning);
  throw Error(ProjectBusyRegistry::refusalText(running.value_or(job)), ErrProjectBusy);
}

// What differs between recognition and removal. The constexpr instances point to static strings,
// so the copy captured by the background task stays valid after startSubtitleJob() returns.
struct SubtitleJob {
  const char* job;
  // Key of the step in the project's analysisSteps, also sent as "step" in the status event.
  const char* step;
  const char* startMessage;
  // Chooses runRemoval() over RunOCR() in the task.
  bool removal;
};

constexpr SubtitleJob kOCRJob{kJobOCR, kStepSubtitleOCR, "正在启动字幕识别", false};
constexpr SubtitleJob kRemovalJob{kJobRemoval, kStepSubtitleRemove, "正在启动字幕擦除", true};

// Problems found before the task starts are thrown to the caller. A normal return means only that
// the job was accepted: its outcome comes later through the saved step and the
// subtitle:processStatus event.
void startSubtitleJob(App& app, const SubtitleJob& job, const std::string& projectId, const std::string& language,
                      const std::vector<SubtitleArea>& areas) {
  if (areas.empty()) throw Error(kSubtitleAreasRequired);
  ProjectManager& pm = store(app);
  // A quick refusal before anything is held. The state can change before the mark is written, so
  // the test is repeated inside the update below.
  if (subtitleJobRunning(pm.GetProject(projectId))) throw Error(kSubtitleJobRunning);
  // Shared because either side may have to release it: the task when it ends, or this function
  // when the task is not accepted.
  auto lease = std::make_shared<ProjectBusyRegistry::Lease>(holdForSubtitleJob(projectId, job.job));
  // Resolved before the step is marked, so a failure here leaves the saved step as it was.
  std::shared_ptr<IAIService> ai = getAIServiceForProject(
      pm, projectId, kModeLocal, [&app](const std::string& mode) { return app.getAIServiceForMode(mode); });

  // The running check and the "pending" mark in one store operation.
  pm.UpdateProjectFields(projectId, [&](Project& p) {
    // Thrown before any field of the step is changed.
    if (subtitleJobRunning(p)) throw Error(kSubtitleJobRunning);
    AnalysisStepState& s = p.analysisSteps[job.step];
    s.status = "pending";
    s.message = job.startMessage;
    s.updatedAt = timeutil::rfc3339();
  });

  app.log("[SubtitleProcess] start " + std::string(job.step) + " project=" + projectId +
          " areas=" + std::to_string(areas.size()));
  const bool started = app.tasks.spawn([&app, job, projectId, language, areas, ai, lease](std::stop_token) {
    // Assumes success, and the catch block below changes it. A failed recognition is thus sent
    // with status "failed" and an added "error" text.
    nlohmann::json status = {{"projectId", projectId}, {"step", job.step}, {"status", "completed"}};
    try {
      SubtitleProcessingService service(*app.projectManager, app.logFunc());
      if (job.removal) {
        service.runRemoval(projectId, language, areas, *ai, kRemoveScopeFullVideo);
      } else {
        service.RunOCR(projectId, language, areas, *ai);
      }
      app.log("[SubtitleProcess] " + std::string(job.step) + " completed project=" + projectId);
    } catch (const std::exception& e) {
      // Saving the failure can fail as well. Catching that here lets the release and the event
      // below still happen, with the job's own error in the event.
      try {
        app.projectManager->UpdateProjectAnalysisStep(projectId, job.step, "failed", e.what());
      } catch (const std::exception& saveErr) {
        app.log("[SubtitleProcess] mark " + std::string(job.step) + " failed: " + saveErr.what());
      }
      app.log("[SubtitleProcess] " + std::string(job.step) + " failed project=" + projectId + ": " + e.what());
      status["status"] = "failed";
      status["error"] = e.what();
    }
    // Released before the event goes out, so a page that starts the next job on receiving it does
    // not find the project still held by this one.
    lease->release();
    app.emit("subtitle:processStatus", status);
  });
  // The task will not run, so its clean-up is done here. Without it the saved step would stay
  // "pending" with no job behind it.
  if (!started) {
    lease->release();
    pm.UpdateProjectAnalysisStep(projectId, job.step, "failed", "application is closing");
    throw Error("application is closing");
  }
}

// Files the desktop may open as the cleaned video.
bool hasVideoExtension(const fs::path& path) {
  static const std::set<std::string> kVideo = {".mp4", ".mov", ".mkv", ".avi",  ".webm", ".flv", ".m4v",
                                               ".wmv", ".ts",  ".mts", ".m2ts", ".mpg",  ".mpeg"};
  // The extension keeps its dot and is lowered first: "clip.MP4" is looked up as ".mp4". A name
  // without an extension gives an empty string, which is not in the set.
  return kVideo.count(gostr::toLower(path.extension().string())) > 0;
}

void openProcessedVideo(App& app, const std::string& projectId) {
  const Project p = store(app).GetProject(projectId);
  if (p.subtitleRemovedVideoPath.empty()) throw Error("当前工程没有完整的去字幕视频");
  std::error_code ec;
  const fs::path abs = fs::absolute(p.subtitleRemovedVideoPath, ec);
  if (ec) throw wrap("去字幕视频不存在或无法读取", Error(ec.message()));
  const fs::file_status st = fs::status(abs, ec);
  // A missing file may show up in ec or only in the status, so both are tested. The fixed text
  // covers the case where ec is empty.
  if (ec || !fs::exists(st)) {
    throw wrap("去字幕视频不存在或无法读取",
               Error("stat " + abs.string() + ": " + (ec ? ec.message() : "no such file or directory")));
  }
  // The path comes from project.json, which anyone can edit: only a real video file is handed to
  // the desktop, never a folder, a program or a script.
  if (!fs::is_regular_file(st) || fs::file_size(abs, ec) == 0 || ec || !hasVideoExtension(abs)) {
    throw Error("去字幕视频文件无效");
  }
  // The desktop's player reads with every reader it has: a list posing as the video never reaches it.
  checkMediaHandOver(abs.string(), MediaNeed::Video);
  app.log("[SubtitleProcess] open cleaned video " + abs.string());
  try {
    openWithDefaultApplication(abs);
  } catch (const std::exception& e) {
    throw wrap("打开去字幕视频失败", e);
  }
}

}  // namespace

void registerSubtitleBindings(App& app) {
  Bindings& b = app.bindings();

  bindMethod(b, "StartSubtitleOCR", {"projectId", "language", "areas"},
             [&app](const std::string& id, const std::string& language, const std::vector<SubtitleArea>& areas) {
               startSubtitleJob(app, kOCRJob, id, language, areas);
             });

  bindMethod(b, "StartSubtitleRemoval", {"projectId", "language", "areas"},
             [&app](const std::string& id, const std::string& language, const std::vector<SubtitleArea>& areas) {
               startSubtitleJob(app, kRemovalJob, id, language, areas);
             });

  bindMethod(b, "SetSubtitleAreas", {"projectId", "areas"},
             [&app](const std::string& id, const std::vector<SubtitleArea>& areas) {
               return store(app).UpdateProjectFields(id, [&](Project& p) {
                 // Tested inside the store operation, as for starting a job, so no job can be
                 // marked between the test and the write.
                 if (subtitleJobRunning(p)) throw Error(kSubtitleAreasLocked);
                 p.subtitleAreas = areas;
               });
             });

  bindMethod(b, "OpenSubtitleProcessedVideo", {"projectId"},
             [&app](const std::string& id) { openProcessedVideo(app, id); });

  bindMethod(b, "GetSubtitleCPUConfirmation", [&app]() -> std::optional<SubtitleCPUConfirmation> {
    std::shared_ptr<LocalAIService> client = app.localAIClient();
    // Without a client the answer is empty, whereas responding without one throws.
    if (!client) return std::nullopt;
    return client->GetSubtitleCPUConfirmation();
  });

  bindMethod(
      b, "RespondSubtitleCPUConfirmation", {"requestId", "accepted"},
      [&app](const std::string& requestId, bool accepted) {
        std::shared_ptr<LocalAIService> client = app.localAIClient();
        if (!client) throw Error("翻译服务不可用，无法确认 CPU OCR");
        // Logged before the call, so the user's choice is on record even if passing it on fails.
        app.log("[SubtitleProcess] CPU OCR confirmation " + requestId + " accepted=" + (accepted ? "true" : "false"));
        client->RespondSubtitleCPUConfirmation(requestId, accepted);
      });
}

}  // namespace tarvio
