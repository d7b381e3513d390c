/*
 * Keeps the status of a series in step with its run state and repairs what a cut-off run leaves
 * behind. Normalisation works on a Series in memory; recovery runs it inside the store's update
 * and, if the result is paused, goes on to the episodes and their language children. A project is
 * first tried on a loaded copy and written if that copy changed. The map at the end flattens a
 * series for events and queries.
 */
#include "series/series_execution.h"

#include <set>

#include "projects/busy_registry.h"
#include "projects/project_manager.h"

namespace tarvio {

bool NormalizeSeriesExecution(Series& s, bool owned) {
  // Copies, not references: the return value compares them with the fields after the rewrite.
  const std::string status = s.status;
  const std::string run = s.autoModeStatus;
  if (!owned) {
    const bool cutOff = s.autoModeStatus == "running" || s.autoModeStatus == "pausing" ||
                        (s.autoModeStatus.empty() && (s.status == "processing" || s.status == "pausing"));
    if (cutOff) {
      s.autoMode = true;
      s.autoModeStatus = "stopped";
      s.autoModeError = kSeriesInterruptedMessage;
    }
  }
  // Read after the rewrite above, so a cut-off "running" ends as "stopped" here and "paused" in
  // status. An empty or unlisted value leaves status as it is.
  const std::string& a = s.autoModeStatus;
  if (a == "running") {
    s.status = "processing";
  } else if (a == "pausing") {
    s.status = "pausing";
  } else if (a == "stopped" || a == "paused") {
    s.status = "paused";
  } else if (a == "completed") {
    s.status = s.failedCount > 0 ? "partial_failed" : "completed";
  } else if (a == "failed") {
    s.status = "failed";
  }
  return s.status != status || s.autoModeStatus != run;
}

bool resetInterruptedSeriesProject(Project& p) {
  bool changed = false;
  for (const char* key : {"separation", "transcription", "translation", "dubbing", "dubbing_alignment"}) {
    auto it = p.analysisSteps.find(key);
    if (it != p.analysisSteps.end() && it->second.status == "processing") {
      it->second.status = "pending";
      it->second.message = kSeriesStepPausedMessage;
      changed = true;
    }
  }
  if (p.translateStep == "processing") {
    p.translateStep = "pending";
    changed = true;
  }
  if (p.status == "analyzing" || p.status == "dubbing" || p.status == "processing") {
    p.status = "media_ready";
    // The steps were reset first, so an interrupted transcription is "pending" by now and the
    // project stays at "media_ready".
    auto it = p.analysisSteps.find("transcription");
    if (it != p.analysisSteps.end() && it->second.status == "completed") p.status = "analyzed";
    changed = true;
  }
  return changed;
}

Series RecoverSeriesExecution(ProjectManager& store, const std::string& seriesId, bool fromRun) {
  Series s = store.UpdateSeriesExecution(seriesId, [](Series& x) { NormalizeSeriesExecution(x, false); });
  if (s.status != "paused") return s;
  std::vector<std::string> ids;
  // The set drops duplicates while the vector keeps the order: episodes first, then their
  // children.
  std::set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(id);
  };
  for (const std::string& id : s.projectIds) add(id);
  for (const std::string& id : s.projectIds) {
    try {
      for (const LangChild& c : store.GetProject(id).langChildren) add(c.projectId);
    } catch (const std::exception&) {
      // A missing episode has no children to reset.
    }
  }
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    const std::optional<std::string> job = projectBusyRegistry().jobOf(id);
    if (job && !(fromRun && *job == kSeriesRunJob)) continue;
    Project p;
    try {
      p = store.GetProject(id);
    } catch (const std::exception&) {
      continue;
    }
    if (!resetInterruptedSeriesProject(p)) continue;
    // The reset runs again on the record the store hands in; writing p back could undo changes
    // made since it was loaded.
    store.UpdateProjectFields(id, [](Project& fresh) { resetInterruptedSeriesProject(fresh); });
  }
  return s;
}

nlohmann::json seriesAutoStatusMap(const Series& s) {
  return nlohmann::json{{"seriesId", s.id},
                        {"status", s.status},
                        {"autoMode", s.autoMode},
                        {"autoModeStatus", s.autoModeStatus},
                        {"autoModeStep", s.autoModeStep},
                        {"currentEpisodeIndex", s.currentEpisodeIndex},
                        {"autoModeError", s.autoModeError},
                        {"completedCount", s.completedCount},
                        {"failedCount", s.failedCount},
                        {"totalCount", s.projectIds.size()}};
}

}  // namespace tarvio
