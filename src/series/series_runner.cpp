// The runner slot and the run state operations both runners build on.
#include <future>

#include "ai/gpu_guard.h"
#include "ai/local_ai_service.h"
#include "platform/bindings.h"
#include "projects/project_manager.h"
#include "series/series_automation.h"
#include "series/series_execution.h"
#include "util/errors.h"

namespace tarvio {

namespace {

constexpr const char* kSeriesSpawnFailed = "application is shutting down";

}  // namespace

nlohmann::json toJson(const SeriesExportItem& i) {
  nlohmann::json j{{"index", i.index},
                   {"projectId", i.projectId},
                   {"episodeNumber", i.episodeNumber},
                   {"episodeName", i.episodeName},
                   {"lang", i.lang},
                   {"outputPath", i.outputPath},
                   {"status", i.status}};
  // The key is left out when there is no error, so readers must not expect it in every item.
  if (!i.error.empty()) j["error"] = i.error;
  return j;
}

SeriesAutomation::SeriesAutomation(SeriesHost host) : host_(std::move(host)) {}
SeriesAutomation::~SeriesAutomation() = default;

ProjectManager& SeriesAutomation::store() {
  if (!host_.pipeline.store) throw Error("project store not available");
  return *host_.pipeline.store;
}

void SeriesAutomation::log(const std::string& message) { host_.pipeline.logLine(message); }

void SeriesAutomation::emit(const std::string& name, const nlohmann::json& payload) {
  host_.pipeline.emit(name, payload);
}

// Null when there is no service getter or the service is of another type; callers have to check.
std::shared_ptr<LocalAIService> SeriesAutomation::localClient() {
  if (!host_.appService) return nullptr;
  return std::dynamic_pointer_cast<LocalAIService>(host_.appService());
}

// An empty id asks whether any series is running at all.
bool SeriesAutomation::running(const std::string& seriesId) const {
  std::lock_guard lock(mu_);
  return running_ && (seriesId.empty() || seriesID_ == seriesId);
}

// Projects that cannot be loaded are logged and left out, so a position in the result may differ
// from the position in projectIds.
std::vector<Project> SeriesAutomation::GetSeriesProjects(const std::string& seriesId) {
  const Series s = store().GetSeries(seriesId);
  std::vector<Project> out;
  for (const std::string& id : s.projectIds) {
    try {
      out.push_back(store().GetProject(id));
    } catch (const std::exception&) {
      log("Warning: Project " + id + " in series " + seriesId + " not found");
    }
  }
  return out;
}

void SeriesAutomation::emitSeriesAutoStatus(const Series& series) {
  emit("series:autoStatus", seriesAutoStatusMap(series));
}

void SeriesAutomation::recoverLocked(const std::string& seriesId, bool fromRun) {
  RecoverSeriesExecution(store(), seriesId, fromRun);
}

void SeriesAutomation::StopSeriesAutoMode(const std::string& seriesId) {
  std::lock_guard lock(mu_);
  if (!(running_ && seriesID_ == seriesId)) {
    // Nothing runs here, but the store may still show a run that was cut off. Recovery turns that
    // into a pause, which counts as a successful stop; any other status is an error.
    const Series s = RecoverSeriesExecution(store(), seriesId);
    if (s.status != "paused") throw Error("该剧集的自动模式未在运行");
    emitSeriesAutoStatus(s);
    return;
  }
  const Series s = store().UpdateSeriesExecution(seriesId, [](Series& x) {
    x.autoModeStatus = "pausing";
    x.status = "pausing";
    x.autoModeError.clear();
  });
  // Closed after "pausing" is stored. If that write throws, the signal stays open and the run goes
  // on, which is why pauseSeriesBeforeClose closes it by itself on failure.
  if (stop_) stop_->close();
  emitSeriesAutoStatus(s);
}

nlohmann::json SeriesAutomation::GetSeriesAutoStatus(const std::string& seriesId) {
  std::lock_guard lock(mu_);
  Series s = store().GetSeries(seriesId);
  const bool owned = running_ && seriesID_ == seriesId;
  // Tried on a copy first, so a status query writes to the store only when something would change.
  Series copy = s;
  if (NormalizeSeriesExecution(copy, owned)) {
    if (owned) {
      s = store().UpdateSeriesExecution(seriesId, [](Series& x) { NormalizeSeriesExecution(x, true); });
    } else {
      s = RecoverSeriesExecution(store(), seriesId);
    }
  }
  return seriesAutoStatusMap(s);
}

void SeriesAutomation::updateAutoStep(const std::string& seriesId, const std::string& step) {
  try {
    const Series s = store().UpdateSeriesExecution(seriesId, [&](Series& x) { x.autoModeStep = step; });
    emitSeriesAutoStatus(s);
  } catch (const std::exception&) {
    // A step record that cannot be written is only a display detail.
  }
}

void SeriesAutomation::updateAutoModeProgress(const std::string& seriesId, int index, std::string runStatus,
                                              const std::string& step, int completed, const std::string& message,
                                              int failed) {
  std::lock_guard lock(mu_);
  // Once a stop was asked for, a late report must not put the run back to "running". This holds
  // for any reported status, "completed" included; completeSeriesRunner then stores the final
  // pause.
  if (running_ && seriesID_ == seriesId && stop_ && stop_->closed()) runStatus = "pausing";
  try {
    const Series s = store().UpdateSeriesExecution(seriesId, [&](Series& x) {
      x.currentEpisodeIndex = index;
      x.autoModeStatus = runStatus;
      if (!step.empty()) x.autoModeStep = step;
      // An empty message normally clears the error, but a report made while pausing keeps one
      // already recorded.
      if (!(message.empty() && runStatus == "pausing" && !x.autoModeError.empty())) x.autoModeError = message;
      x.completedCount = completed;
      x.failedCount = failed;
      // Must follow the failedCount assignment: "completed" with one failure becomes
      // "partial_failed" here.
      NormalizeSeriesExecution(x, true);
    });
    emitSeriesAutoStatus(s);
  } catch (const std::exception&) {
    // Progress reports that cannot be written are dropped; the next one tries again.
  }
}

// Changes the run status and message, reading the other progress values back from the store so
// that they are written again unchanged.
void SeriesAutomation::finishAutoMode(const std::string& seriesId, const std::string& runStatus,
                                      const std::string& message) {
  Series s;
  try {
    s = store().GetSeries(seriesId);
  } catch (const std::exception&) {
    return;
  }
  updateAutoModeProgress(seriesId, s.currentEpisodeIndex, runStatus, s.autoModeStep, s.completedCount, message,
                         s.failedCount);
}

void SeriesAutomation::completeSeriesRunner(const std::string& seriesId, const std::shared_ptr<StopSignal>& stop) {
  std::lock_guard lock(mu_);
  processGPUGuard()->EndSeriesGPU(seriesId);
  running_ = false;
  seriesID_.clear();
  // Without a stop, the final status was already written by the run itself or by pauseWithReason.
  if (!stop || !stop->closed()) return;
  Series paused;
  try {
    // The pause is stored before the steps are reset, so it survives a failing reset, and this
    // copy is then what gets announced.
    paused = store().UpdateSeriesExecution(seriesId, [](Series& x) {
      x.autoModeStatus = "stopped";
      x.status = "paused";
    });
  } catch (const std::exception& e) {
    log("[AutoMode] Failed to persist pause for " + seriesId + ": " + e.what());
    return;
  }
  try {
    emitSeriesAutoStatus(RecoverSeriesExecution(store(), seriesId));
  } catch (const std::exception& e) {
    log("[AutoMode] Failed to reset interrupted steps for " + seriesId + ": " + e.what());
    emitSeriesAutoStatus(paused);
  }
}

void SeriesAutomation::recoverInterruptedSeries() {
  std::lock_guard lock(mu_);
  std::vector<Series> list;
  try {
    list = store().ListSeries();
  } catch (const std::exception& e) {
    log(std::string("[AutoMode] Failed to list series: ") + e.what());
    return;
  }
  for (const Series& s : list) {
    if (running_ && seriesID_ == s.id) continue;
    const std::string& a = s.autoModeStatus;
    // Series already stopped or paused are included, since their pause may have been stored
    // without the step resets that follow it.
    const bool candidate = a == "running" || a == "pausing" || a == "stopped" || a == "paused" ||
                           s.status == "processing" || s.status == "pausing";
    if (!candidate) continue;
    try {
      RecoverSeriesExecution(store(), s.id);
    } catch (const std::exception& e) {
      log("[AutoMode] Failed to recover series " + s.id + ": " + e.what());
    }
  }
}

void SeriesAutomation::pauseSeriesBeforeClose() {
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    // Copied so that mu_ is released before StopSeriesAutoMode takes it.
    id = seriesID_;
  }
  try {
    StopSeriesAutoMode(id);
  } catch (const std::exception& e) {
    log(std::string("[AppClose] Failed to persist series pause: ") + e.what());
    std::lock_guard lock(mu_);
    // The run has to stop even if the pause could not be stored. The slot is checked again because
    // it may have changed hands while unlocked.
    if (running_ && seriesID_ == id && stop_) stop_->close();
  }
}

void SeriesAutomation::addRunLease(const std::string& projectId) {
  auto lease = projectBusyRegistry().tryAcquire(projectId, kSeriesRunJob);
  // A project already held is not an error: the run simply gets no lease on it. Leases obtained
  // here last until the run ends.
  if (!lease) return;
  std::lock_guard lock(leaseMu_);
  leases_.push_back(std::move(*lease));
}

// Store and emit errors are logged rather than thrown, so the clean-up that follows in the run
// task still happens.
void SeriesAutomation::pauseWithReason(const std::string& seriesId, const std::string& reason) {
  Series paused;
  try {
    paused = store().UpdateSeriesExecution(seriesId, [&](Series& x) {
      x.autoModeStatus = "paused";
      x.status = "paused";
      x.autoModeError = reason;
    });
  } catch (const std::exception& e) {
    log("[AutoMode] Failed to persist the pause of " + seriesId + ": " + e.what());
    return;
  }
  try {
    emitSeriesAutoStatus(paused);
  } catch (const std::exception& e) {
    log("[AutoMode] Failed to announce the pause of " + seriesId + ": " + e.what());
  }
}

// Writes the run slot without locking, so the caller must hold mu_. The order is: fill the slot,
// hand over the task, store the start, then open the gate that lets the task begin.
void SeriesAutomation::startRunLocked(const std::string& seriesId, std::vector<ProjectBusyRegistry::Lease> leases,
                                      const std::function<Series()>& markRunning,
                                      std::function<void(const std::shared_ptr<StopSignal>&)> body) {
  auto stop = std::make_shared<StopSignal>();
  // The task waits for its start to be stored; false: the start failed and the task is not the run.
  auto gate = std::make_shared<std::promise<bool>>();
  // Shared because the task is copied when passed to spawn, and a lambda holding a plain
  // std::future cannot be copied.
  std::shared_future<bool> go = gate->get_future().share();
  auto task = [this, seriesId, stop, go, body = std::move(body)](std::stop_token token) {
    // The failed start has already freed the slot; going on to the clean-up could clear a slot
    // that a later run has taken.
    if (!go.get()) return;
    // A closing application stops the run like a pause.
    std::stop_callback onClose(token, [stop] { stop->close(); });
    std::string failure;
    try {
      body(stop);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (!failure.empty()) {
      log("[AutoMode] Series " + seriesId + " run ended with an error: " + failure);
      pauseWithReason(seriesId, failure);
    }
    {
      std::lock_guard lock(leaseMu_);
      // Released before completeSeriesRunner, whose recovery skips projects still held by a series
      // run and would leave their steps at "processing".
      leases_.clear();
    }
    closeSeriesAlignment(seriesId);
    completeSeriesRunner(seriesId, stop);
  };
  auto reset = [&] {
    running_ = false;
    seriesID_.clear();
    stop_.reset();
    std::lock_guard lock(leaseMu_);
    leases_.clear();
  };
  {
    std::lock_guard lock(leaseMu_);
    leases_ = std::move(leases);
  }
  running_ = true;
  seriesID_ = seriesId;
  stop_ = stop;
  if (!host_.spawn || !host_.spawn(task)) {
    reset();
    pauseWithReason(seriesId, kSeriesSpawnFailed);
    throw Error(kSeriesSpawnFailed);
  }
  Series stored;
  try {
    stored = markRunning();
  } catch (...) {
    reset();
    // The task is already waiting, so it needs an answer before the exception leaves; false makes
    // it return at once.
    gate->set_value(false);
    throw;
  }
  // The run exists and its start is stored: it goes whatever becomes of the announcement.
  try {
    emitSeriesAutoStatus(stored);
  } catch (const std::exception& e) {
    log("[AutoMode] Failed to announce the start of " + seriesId + ": " + e.what());
  }
  // The body starts only now, so its progress reports cannot be overwritten by the start record.
  gate->set_value(true);
}

}  // namespace tarvio
