#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/pipeline_host.h"
#include "models/project.h"
#include "platform/file_writer.h"
#include "platform/path_grants.h"
#include "projects/busy_registry.h"
#include "series/stop_signal.h"

// The series runners: the auto-mode run for one target language and the multi-language batch run,
// both stage by stage over all episodes, sharing one runner slot per process, reporting through the
// run fields of the series and series:autoStatus; the series dubbing with its central alignment;
// the series import and batch export.
namespace tarvio {

class IAIService;
class LocalAIService;

// What the series runners need of the application. App fills one; tests may fill one directly.
struct SeriesHost {
  // Store, events, log, AI service choice, failure report, settings of the pipeline runs.
  PipelineHost pipeline;
  // The application's own AI service (the local AI client, or the mock when configured).
  std::function<std::shared_ptr<IAIService>()> appService;
  // Starts the media preparation of a project on a task of its own unless one of it already runs;
  // false when none was started.
  std::function<bool(const std::string& projectId, const std::string& videoPath)> startMediaPreparation;
  // One media preparation on the caller's task (with its own events).
  std::function<void(const std::string& projectId, const std::string& videoPath, std::stop_token stop)> prepareMedia;
  // Starts a background task of the application; false once it is closing.
  std::function<bool(std::function<void(std::stop_token)>)> spawn;
  // The window's folder dialog: the chosen folder, granted for `use` only; empty when cancelled.
  std::function<std::string(const std::string& title, FolderUse use)> selectDirectory;
};

// The waits and ticks of a run (the product's values; tests shorten them).
struct SeriesTimings {
  std::chrono::milliseconds mediaTick{2000};
  std::chrono::milliseconds mediaLimit{30 * 60 * 1000};
  std::chrono::milliseconds statusTick{3000};
  std::chrono::milliseconds statusLimit{60 * 60 * 1000};
  std::chrono::milliseconds translateTick{2000};
  std::chrono::milliseconds translateLimit{30 * 60 * 1000};
  // The batch run's wait for a dubbed target: rounds of one tick.
  std::chrono::milliseconds dubbingTick{3000};
  int dubbingRounds = 1200;
  std::chrono::milliseconds progressTick{2000};
  int importWorkers = 5;
};

// One planned output file of a series export.
struct SeriesExportItem {
  int index = 0;
  std::string projectId;
  int episodeNumber = 0;
  std::string episodeName;
  std::string lang;
  std::string outputPath;
  std::string status;
  std::string error;
};
nlohmann::json toJson(const SeriesExportItem& item);

class SeriesAutomation {
 public:
  explicit SeriesAutomation(SeriesHost host);
  ~SeriesAutomation();
  SeriesAutomation(const SeriesAutomation&) = delete;
  SeriesAutomation& operator=(const SeriesAutomation&) = delete;

  SeriesTimings timings;

  // ---- run state (series_runner.cpp) ----
  std::vector<Project> GetSeriesProjects(const std::string& seriesId);
  void StopSeriesAutoMode(const std::string& seriesId);
  nlohmann::json GetSeriesAutoStatus(const std::string& seriesId);
  void emitSeriesAutoStatus(const Series& series);
  void updateAutoStep(const std::string& seriesId, const std::string& step);
  void updateAutoModeProgress(const std::string& seriesId, int index, std::string runStatus, const std::string& step,
                              int completed, const std::string& message, int failed);
  void finishAutoMode(const std::string& seriesId, const std::string& runStatus, const std::string& message);
  void completeSeriesRunner(const std::string& seriesId, const std::shared_ptr<StopSignal>& stop);
  void recoverInterruptedSeries();
  // The close flow: pauses the series the slot runs, if any.
  void pauseSeriesBeforeClose();
  // Whether the slot runs a series (that one, or any when empty).
  bool running(const std::string& seriesId = "") const;

  // ---- auto mode (series_auto_mode.cpp) ----
  void StartSeriesAutoMode(const std::string& seriesId, const std::string& srcLang, const std::string& tgtLang,
                           const std::string& dubbingModel, const std::string& serviceMode,
                           const std::string& asrProvider, const std::string& llmProvider);

  // ---- multi-language batch (series_batch.cpp) ----
  void StartSeriesAIProcess(const std::string& seriesId, const std::string& srcLang,
                            const std::vector<std::string>& tgtLangs, const std::string& dubbingModel,
                            const std::string& serviceMode, const std::string& asrProvider,
                            const std::string& llmProvider, int speakerNum);

  // ---- series dubbing (series_dubbing.cpp) ----
  void generateSeriesDubbing(const std::string& projectId, const std::string& model);
  void alignSeriesDubbing(const std::string& projectId, const std::string& sessionId, const std::string& model);
  void recordSeriesDubbingFailure(const std::string& projectId, const std::string& step, const std::string& error);
  std::vector<std::string> seriesEpisodeTargets(const std::string& episodeId, const std::vector<std::string>& langs);
  bool seriesEpisodeFinished(const std::string& episodeId, const std::vector<std::string>& langs, bool dubbing);
  std::vector<std::string> reusableSeriesEpisodeTargets(const std::string& episodeId,
                                                        const std::vector<std::string>& langs,
                                                        const std::string& model);
  bool pauseSeriesIfOffline(const std::string& seriesId, const std::string& serviceMode, const std::string& stage,
                            int index, int completed, int failed);
  void closeSeriesAlignment(const std::string& seriesId);
  std::function<void()> startSeriesDubbingProgress(const std::string& projectId, const std::string& step);

  // ---- import, management, export (series_manage.cpp) ----
  Series BatchImportSeries(const std::string& name);
  Series CreateSeries(const std::string& name, const std::vector<std::string>& projectIds);
  void DeleteSeries(const std::string& seriesId);
  void ExportSeries(const std::string& seriesId, const ExportOptions& options);
  // Whether a series export of the series is running.
  bool exporting(const std::string& seriesId) const;
  // One episode's export: into `into` (the language folder the batch holds open) when given, else
  // into options.outputPath's folder.
  void performSeriesItemExport(const std::string& projectId,
                               const std::function<void(int, const std::string&)>& progress,
                               const ExportOptions& options, std::stop_token stop = {},
                               std::shared_ptr<const WriteFolder> into = nullptr);

 private:
  struct RunParams {
    std::string seriesId, srcLang, tgtLang, dubbingModel, serviceMode, asrProvider, llmProvider;
    std::shared_ptr<StopSignal> stop;
  };
  struct BatchParams {
    std::string seriesId, srcLang;
    std::vector<std::string> tgtLangs;
    std::string dubbingModel, serviceMode, asrProvider, llmProvider;
    int speakerNum = 0;
    std::vector<std::string> pending;  // episode ids in series order
    std::map<std::string, int> index;  // episode id -> position in the series' episode list
    int total = 0;
    int initialCompleted = 0;
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<IAIService> ai;
  };

  ProjectManager& store();
  void log(const std::string& message);
  void emit(const std::string& name, const nlohmann::json& payload);
  std::shared_ptr<LocalAIService> localClient();
  // Starts the run's task: the body, then the hold released, then closeSeriesAlignment and
  // completeSeriesRunner. Called with mu_ held.
  // Spawns the run, then stores its start (`markRunning`, whose result is announced) and lets the
  // body go: a series is never stored or announced as running without a run behind it. A failed
  // spawn, or a body that throws, leaves the series paused with the reason.
  void startRunLocked(const std::string& seriesId, std::vector<ProjectBusyRegistry::Lease> leases,
                      const std::function<Series()>& markRunning,
                      std::function<void(const std::shared_ptr<StopSignal>&)> body);
  // Stores the series as paused with `reason` and announces it.
  void pauseWithReason(const std::string& seriesId, const std::string& reason);
  void addRunLease(const std::string& projectId);
  void recoverLocked(const std::string& seriesId, bool fromRun);

  void runAutoModePipeline(const RunParams& run);
  void processEpisodeStage(const std::string& projectId, const std::string& stage, const RunParams& run);
  void waitForMediaReady(const std::string& projectId, const StopSignal* stop);
  void waitForStatus(const std::string& projectId, const std::vector<std::string>& statuses, const StopSignal* stop);
  void waitForTranslateComplete(const std::string& projectId, const StopSignal* stop);

  void runBatch(BatchParams& run);

  SeriesHost host_;
  // The runner slot: guards running_, stop_, seriesID_ and the run's leases.
  mutable std::mutex mu_;
  bool running_ = false;
  std::shared_ptr<StopSignal> stop_;
  std::string seriesID_;
  std::mutex leaseMu_;
  std::vector<ProjectBusyRegistry::Lease> leases_;

  mutable std::mutex exportMu_;
  std::set<std::string> exporting_;
};

// "剧集名" for a project name: the name without its extension, with the nine characters Windows
// refuses in file names replaced by "_".
std::string seriesEpisodeFileName(const std::string& projectName);
// A folder name made of a display name: path separators, the nine refused characters, control
// characters, a leading or trailing dot or blank made harmless; never empty, never "." or "..".
std::string seriesSafeFolderName(const std::string& name);

}  // namespace tarvio
