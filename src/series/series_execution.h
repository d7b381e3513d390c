#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "models/project.h"

// The run state of a series (its run fields and the status derived from them) and the recovery of
// a run that was cut off: the series comes back paused and the episode steps left "processing"
// wait to be continued.
namespace tarvio {

class ProjectManager;

inline constexpr const char* kSeriesInterruptedMessage = "上次处理已中断，已暂停；可继续处理未完成的步骤";
inline constexpr const char* kSeriesStepPausedMessage = "已暂停，等待继续";
// The job name a series run holds its projects under in the busy registry.
inline constexpr const char* kSeriesRunJob = "剧集自动处理";

// Derives status from autoModeStatus; with owned false (no runner of this process runs the series)
// a run left "running" or "pausing" is first turned into a stopped one. True when status or
// autoModeStatus changed.
bool NormalizeSeriesExecution(Series& series, bool owned);

// Steps left "processing" back to "pending", a processing project status back to "media_ready" or
// "analyzed". True when anything changed; saving is the caller's.
bool resetInterruptedSeriesProject(Project& project);

// Normalises the stored series as not owned; when it is now paused, resets the interrupted steps of
// its episodes and their language children, saving each changed project at once. Projects a live
// job holds in the busy registry are left alone: their steps are that job's (the series run's own
// hold counts as live unless the run itself asks, fromRun). Returns the stored series.
Series RecoverSeriesExecution(ProjectManager& store, const std::string& seriesId, bool fromRun = false);

// The map GetSeriesAutoStatus returns and series:autoStatus carries.
nlohmann::json seriesAutoStatusMap(const Series& series);

}  // namespace tarvio
