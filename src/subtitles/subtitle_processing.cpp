/*
 * Runs the recognition and removal jobs for burnt-in subtitles. Both jobs follow one path:
 * prepareJob validates and stores the input, the step is set to processing, a monitor thread
 * copies server progress while the calling thread blocks in the server call, and the answer is
 * then applied to the project in one UpdateProjectFields call. The monitor must be stopped before
 * the step's final state is written, because both write the same step. The monitor's mutex guards
 * its stopped flag and covers its store writes.
 */
#include "subtitles/subtitle_processing.h"

#include <filesystem>
#include <map>

#include "ai/ai_service.h"
#include "dubbing/dubbing_timeline.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

namespace fs = std::filesystem;

bool isRunningSubtitleStatus(const std::string& status) {
  return status == "pending" || status == "processing" || status == "loading_model";
}

bool subtitleStepRunning(const Project& project, const std::string& step) {
  auto it = project.analysisSteps.find(step);
  return it != project.analysisSteps.end() && isRunningSubtitleStatus(it->second.status);
}

bool subtitleJobRunning(const Project& project) {
  return subtitleStepRunning(project, kStepSubtitleOCR) || subtitleStepRunning(project, kStepSubtitleRemove);
}

void validateSubtitleAreas(const std::vector<SubtitleArea>& areas) {
  if (areas.empty()) throw Error(kSubtitleAreasRequired);
  for (const SubtitleArea& a : areas) {
    if (a.xMin < 0 || a.yMin < 0 || a.xMin >= a.xMax || a.yMin >= a.yMax) throw Error(kSubtitleAreaInvalid);
  }
}

std::vector<Track> buildSubtitleOnlyTracks(const Project& project, const std::vector<SubtitleItem>& items,
                                           const std::string& videoPath) {
  std::vector<Track> tracks = BuildInitialTracks(project, items);
  for (Track& t : tracks) {
    if (t.type != "video") continue;
    t.muted = false;
    for (Clip& c : t.clips) c.sourceUrl = videoPath;
  }
  return tracks;
}

// ---- progress monitor ----------------------------------------------------------------------------

SubtitleProgressMonitor::SubtitleProgressMonitor(ProjectManager& store, LogFunc log, std::string projectId,
                                                 std::string step, IAIService& ai, std::chrono::milliseconds interval)
    : store_(store),
      log_(log ? std::move(log) : noLog()),
      projectId_(std::move(projectId)),
      step_(std::move(step)),
      ai_(ai),
      interval_(interval),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// stop() just signals; the join comes from the jthread, which is declared last and so destroyed
// first, while the mutex and condition variable it uses still exist. A query in flight therefore
// delays destruction.
SubtitleProgressMonitor::~SubtitleProgressMonitor() { stop(); }

void SubtitleProgressMonitor::stop() {
  {
    // run() holds this mutex while it writes to the store, so taking it waits for a write in
    // progress, and the flag then keeps a later one from starting.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  thread_.request_stop();
  wake_.notify_all();
}

void SubtitleProgressMonitor::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ProgressResponse answer;
    bool ok = true;
    try {
      // Asked without the lock, so a slow server does not hold up stop().
      answer = ai_.GetProgress(step_);
    } catch (const std::exception&) {
      ok = false;  // the next tick asks again
    }
    {
      std::unique_lock lock(mu_);
      // stop() may have come during the query; the answer is then stale and is dropped.
      if (stopped_) return;
      const std::string status = gostr::toLower(answer.Status);
      // Finished or failed states from the server are not copied: the job writes the final state
      // itself.
      if (ok && isRunningSubtitleStatus(status)) {
        // A store failure is logged and polling goes on; an exception leaving the thread function
        // would end the process.
        try {
          store_.UpdateProjectAnalysisStepProgress(projectId_, step_, status, answer.Message, answer.Progress);
        } catch (const std::exception& e) {
          log_("[SubtitleProcess] persist " + step_ + " progress: " + e.what());
        }
      }
      // The wait releases the lock, so stop() can set the flag and wake the thread before the
      // interval has passed.
      wake_.wait_for(lock, stop, interval_, [this] { return stopped_; });
      if (stopped_) return;
    }
  }
}

// ---- jobs ----------------------------------------------------------------------------------------

SubtitleProcessingService::SubtitleProcessingService(ProjectManager& store, LogFunc log)
    : store_(store), log_(log ? std::move(log) : noLog()) {}

std::unique_ptr<SubtitleProgressMonitor> SubtitleProcessingService::startProgressMonitor(const std::string& projectId,
                                                                                         const std::string& step,
                                                                                         IAIService& ai) {
  // The monitor keeps references to the store and the server client, so both must outlive it.
  return std::make_unique<SubtitleProgressMonitor>(store_, log_, projectId, step, ai, monitorInterval);
}

std::string SubtitleProcessingService::prepareJob(const std::string& projectId, const std::string& language,
                                                  const std::vector<SubtitleArea>& areas) {
  // Validated before the first write, so refused areas leave the stored record as it was.
  validateSubtitleAreas(areas);
  store_.GetProject(projectId);
  const std::string folder = store_.EnsureProjectDirectory(projectId).string();
  store_.UpdateProjectFields(projectId, [&](Project& p) {
    p.subtitleAreas = areas;
    if (!language.empty()) p.srcLang = language;
  });
  return folder;
}

void SubtitleProcessingService::markFailed(const std::string& projectId, const std::string& step,
                                           const std::string& message) {
  // Store errors end here, so callers can go on to throw the error that made the job fail.
  try {
    store_.UpdateProjectAnalysisStep(projectId, step, "failed", message);
  } catch (const std::exception& e) {
    log_("[SubtitleProcess] mark " + step + " failed: " + e.what());
  }
}

void SubtitleProcessingService::RunOCR(const std::string& projectId, const std::string& language,
                                       const std::vector<SubtitleArea>& areas, IAIService& ai) {
  const std::string folder = prepareJob(projectId, language, areas);
  const std::string videoPath = store_.GetProject(projectId).videoPath;

  store_.UpdateProjectAnalysisStep(projectId, kStepSubtitleOCR, "processing", "正在OCR识别");
  auto monitor = startProgressMonitor(projectId, kStepSubtitleOCR, ai);
  SubtitleProcessRequest request;
  request.ProjectPath = folder;
  request.VideoPath = videoPath;
  request.Language = language;
  request.Areas = areas;
  SubtitleProcessResult result;
  try {
    result = ai.RecognizeSubtitles(request);
  } catch (const std::exception& e) {
    // Stopped before the step is marked, or a late progress write could turn failed back into
    // processing.
    monitor->stop();
    markFailed(projectId, kStepSubtitleOCR, e.what());
    throw;
  }
  monitor->stop();

  // Applied to the record as stored now, under the store's lock.
  store_.UpdateProjectFields(projectId, [&](Project& p) {
    p.subtitles = result.Subtitles;
    p.subtitleOcrJsonPath = result.JSONPath;
    p.subtitleOcrSrtPath = result.SRTPath;
    p.subtitleOnly = true;
    p.status = kStatusAnalyzed;
    // After an earlier removal the clips play the cleaned video, though recognition itself was
    // given videoPath.
    p.tracks = buildSubtitleOnlyTracks(p, result.Subtitles,
                                       p.subtitleRemovedVideoPath.empty() ? p.videoPath : p.subtitleRemovedVideoPath);
    InitializeOriginalBaseline(p.subtitles);
  });
  // Set after the results are stored, so a reader that sees completed finds the new items.
  store_.UpdateProjectAnalysisStep(projectId, kStepSubtitleOCR, "completed", "OCR字幕识别完成");
}

void SubtitleProcessingService::runRemoval(const std::string& projectId, const std::string& language,
                                           const std::vector<SubtitleArea>& areas, IAIService& ai,
                                           const std::string& scope) {
  const std::string folder = prepareJob(projectId, language, areas);
  const std::string videoPath = store_.GetProject(projectId).videoPath;

  store_.UpdateProjectAnalysisStep(projectId, kStepSubtitleRemove, "processing", "正在识别并擦除字幕");
  auto monitor = startProgressMonitor(projectId, kStepSubtitleRemove, ai);
  SubtitleProcessRequest request;
  request.ProjectPath = folder;
  request.VideoPath = videoPath;
  request.Language = language;
  request.Areas = areas;
  request.RemoveScope = scope;
  SubtitleProcessResult result;
  try {
    result = ai.RemoveSubtitles(request);
  } catch (const std::exception& e) {
    monitor->stop();
    markFailed(projectId, kStepSubtitleRemove, e.what());
    throw;
  }
  monitor->stop();

  const std::string cleaned = gostr::trimSpace(result.ResultPath);
  if (scope == kRemoveScopeFullVideo && cleaned.empty()) {
    markFailed(projectId, kStepSubtitleRemove, kRemovalWithoutVideo);
    throw Error(kRemovalWithoutVideo);
  }

  // Applied to the record as stored now, under the store's lock.
  store_.UpdateProjectFields(projectId, [&](Project& p) {
    // Unlike in RunOCR, an empty path keeps the one stored by an earlier job.
    if (!result.JSONPath.empty()) p.subtitleOcrJsonPath = result.JSONPath;
    if (!result.SRTPath.empty()) p.subtitleOcrSrtPath = result.SRTPath;
    if (!result.ResultPath.empty()) {
      p.subtitleRemovedVideoPath = result.ResultPath;
      auto transcription = p.analysisSteps.find(kStepTranscription);
      const bool transcribed = transcription != p.analysisSteps.end() && transcription->second.status == "completed";
      // A project with a finished transcription keeps its timeline, and just its video clips
      // change source; otherwise the tracks are rebuilt from the items.
      if (transcribed && !p.subtitleOnly) {
        for (Track& t : p.tracks) {
          if (t.type != "video") continue;
          for (Clip& c : t.clips) c.sourceUrl = result.ResultPath;
        }
      } else {
        p.subtitleOnly = true;
        const std::vector<SubtitleItem> items(p.subtitles.begin(), p.subtitles.end());
        p.tracks = buildSubtitleOnlyTracks(p, items, result.ResultPath);
      }
    } else if (!result.Translation.empty()) {
      // No cleaned video came with these lines, so a path from an earlier removal is dropped.
      p.subtitleRemovedVideoPath.clear();
      // Points into p.subtitles, so that list must stay unchanged until the loop is done; it is
      // replaced last. For a duplicate id the first item counts.
      std::map<std::string, const SubtitleItem*> current;
      for (const SubtitleItem& item : p.subtitles) current.emplace(item.id, &item);
      std::vector<SubtitleItem> items = result.Translation;
      for (SubtitleItem& item : items) {
        auto it = current.find(item.id);
        if (it == current.end()) continue;
        // Style, lock and re-dub mark survive for items whose id is known; an item with a new id
        // keeps what the server sent.
        item.style = it->second->style;
        item.locked = it->second->locked;
        item.needsRedub = it->second->needsRedub;
      }
      InitializeOriginalBaseline(items);
      p.tracks = BuildInitialTracks(p, items);
      p.subtitles = std::move(items);
    }
    // An analysis still under way keeps its status, so this step does not make the whole project
    // look finished.
    if (p.status != kStatusAnalyzing) p.status = kStatusAnalyzed;
  });
  store_.UpdateProjectAnalysisStep(projectId, kStepSubtitleRemove, "completed", "字幕擦除完成");
}

}  // namespace tarvio
