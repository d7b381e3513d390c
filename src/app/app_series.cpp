// Bound series methods: the two runners and their stop and status, the series views, import,
// grouping, deletion and batch export. The work lives in the series area; App hands it its store,
// events, log, AI services, media preparation, background tasks and the folder dialog.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_export.h"
#include "app/app_pipeline.h"
#include "platform/bind.h"
#include "projects/project_manager.h"
#include "series/series_automation.h"
#include "series/series_views.h"
#include "util/errors.h"

namespace tarvio {

// Creates the runner on the first call and returns the same object afterwards. The lock covers
// both the test and the creation, so two threads calling at once cannot end up with two runners.
// The callbacks put into the host hold a plain this pointer: a runner kept alive by a returned
// shared pointer must not call them once App is gone.
std::shared_ptr<SeriesAutomation> App::seriesAutomation() {
  std::lock_guard lock(seriesAutomationMu);
  if (!seriesAutomationPtr) {
    SeriesHost host;
    host.pipeline = pipelineHost(*this);
    // Reads the member when the runner asks, so a service assigned after the runner was made is
    // the one it gets.
    host.appService = [this] { return localAIService; };
    host.startMediaPreparation = [this](const std::string& projectId, const std::string& videoPath) {
      return startProjectMediaPreparation(projectId, videoPath);
    };
    host.prepareMedia = [this](const std::string& projectId, const std::string& videoPath, std::stop_token stop) {
      prepareProjectMedia(projectId, videoPath, std::move(stop));
    };
    host.spawn = [this](std::function<void(std::stop_token)> fn) { return tasks.spawn(std::move(fn)); };
    host.selectDirectory = [this](const std::string& title, FolderUse use) { return SelectDirectory(title, use); };
    // If the constructor throws, the member stays empty and the next call tries again.
    seriesAutomationPtr = std::make_shared<SeriesAutomation>(std::move(host));
  }
  return seriesAutomationPtr;
}

// Returns before touching the runner when there is no store, so none is made in that case.
void App::recoverInterruptedSeries() {
  if (!projectManager) return;
  seriesAutomation()->recoverInterruptedSeries();
}

// Reads the pointer directly, because seriesAutomation() would create a runner only to pause it.
void App::pauseSeriesRunForClose() {
  std::shared_ptr<SeriesAutomation> series;
  {
    // Held just long enough to copy the pointer. The pause then runs without the lock, so other
    // threads can still reach the runner meanwhile, and the copy keeps it alive.
    std::lock_guard lock(seriesAutomationMu);
    series = seriesAutomationPtr;
  }
  // No runner was ever made: no series can be running.
  if (series) series->pauseSeriesBeforeClose();
}

// The handlers refer to App by reference, so App has to outlive the bindings.
void registerSeriesBindings(App& app) {
  Bindings& b = app.bindings();
  // Looks the runner up on each method call, so registration itself makes none. The handlers copy
  // this small lambda, since the local one ends with the function.
  auto series = [&app] { return app.seriesAutomation(); };
  auto store = [&app]() -> ProjectManager& {
    if (!app.projectManager) throw Error("project store not available");
    return *app.projectManager;
  };

  // All seven parameters are strings, so a swapped pair would still compile: keep the name list
  // and the lambda's parameters in the same order.
  bindMethod(b, "StartSeriesAutoMode",
             {"seriesId", "srcLang", "tgtLang", "dubbingModel", "serviceMode", "asrProvider", "llmProvider"},
             [series](const std::string& id, const std::string& src, const std::string& tgt, const std::string& model,
                      const std::string& mode, const std::string& asr,
                      const std::string& llm) { series()->StartSeriesAutoMode(id, src, tgt, model, mode, asr, llm); });
  bindMethod(
      b, "StartSeriesAIProcess",
      {"seriesId", "srcLang", "tgtLangs", "dubbingModel", "serviceMode", "asrProvider", "llmProvider", "speakerNum"},
      [series](const std::string& id, const std::string& src, const std::vector<std::string>& tgts,
               const std::string& model, const std::string& mode, const std::string& asr, const std::string& llm,
               int speakers) { series()->StartSeriesAIProcess(id, src, tgts, model, mode, asr, llm, speakers); });
  bindMethod(b, "StopSeriesAutoMode", {"seriesId"},
             [series](const std::string& id) { series()->StopSeriesAutoMode(id); });
  bindMethod(b, "GetSeriesAutoStatus", {"seriesId"},
             [series](const std::string& id) { return series()->GetSeriesAutoStatus(id); });
  bindMethod(b, "GetSeriesProjects", {"seriesId"},
             [series](const std::string& id) { return series()->GetSeriesProjects(id); });
  bindMethod(b, "GetSeriesProjectSummaries", {"seriesId"},
             [store](const std::string& id) { return GetSeriesProjectSummaries(store(), id); });
  bindMethod(b, "GetSeriesLanguageProjects", {"seriesId"}, [store](const std::string& id) {
    // Starts as an explicit array so that a series without cells answers [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const SeriesLanguageProject& cell : GetSeriesLanguageProjects(store(), id)) out.push_back(toJson(cell));
    return out;
  });
  bindMethod(b, "BatchImportSeries", {"seriesName"},
             [series](const std::string& name) { return series()->BatchImportSeries(name); });
  bindMethod(b, "ScanVideoDirectory", {"dirPath"}, [&app](const std::string& dir) {
    if (dir.empty()) throw Error("directory path is required");
    // The names in a folder are the user's to show: only a folder they chose to read from.
    if (!app.pathGrants.readFolderGranted(dir)) throw Error("只能读取通过文件夹选择对话框选择的文件夹: " + dir);
    return ScanVideoDirectorySorted(dir);
  });
  bindMethod(b, "CreateSeries", {"name", "projectIds"},
             [series](const std::string& name, const std::vector<std::string>& ids) {
               return series()->CreateSeries(name, ids);
             });
  bindMethod(b, "ListSeries", [store] { return store().ListSeries(); });
  bindMethod(b, "GetSeries", {"seriesId"}, [store](const std::string& id) { return store().GetSeries(id); });
  // Deletion goes through the runner, unlike the two reads above, which ask the store and work
  // without one.
  bindMethod(b, "DeleteSeries", {"seriesId"}, [series](const std::string& id) { series()->DeleteSeries(id); });
  bindMethod(b, "ExportSeries", {"seriesId", "options"}, [series](const std::string& id, const ExportOptions& options) {
    // Its result is not used, so it can refuse a format only by throwing, and then the runner is
    // never asked to export.
    checkExportFormat(options.format);
    series()->ExportSeries(id, options);
  });
}

}  // namespace tarvio
