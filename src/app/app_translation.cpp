// Bound translation commands: one project, or every language child of a main project with bounded
// parallelism. Each checks synchronously, holds its projects in the busy registry and runs in one
// background task whose outcome arrives by project:translateStatus and project:updated events.
#include <memory>
#include <tuple>

#include <nlohmann/json.hpp>

#include "analysis/translation_run.h"
#include "app/app.h"
#include "app/app_pipeline.h"
#include "app/app_project.h"
#include "models/project.h"
#include "models/service_mode.h"
#include "platform/bind.h"
#include "projects/busy_registry.h"
#include "projects/project_manager.h"
#include "util/errors.h"

namespace tarvio {

namespace {

ProjectManager& store(App& app) {
  if (!app.projectManager) throw Error("project store not available");
  return *app.projectManager;
}

// The mode and source of a translation command, as the run uses them.
std::pair<std::string, std::string> translationChoice(App& app, const std::string& projectId,
                                                      const std::string& serviceMode, const std::string& source) {
  // Receives the mode as the caller gave it, possibly empty, before the defaults are filled in.
  // Two empty arguments come back as kModeLocal and kTranslationSourceUserConfig. Any source other
  // than that one is refused, so the second value returned is the same in every accepted case.
  checkProjectExecutionMode(store(app), projectId, serviceMode);
  std::string mode = serviceMode.empty() ? std::string(kModeLocal) : serviceMode;
  std::string src = source.empty() ? std::string(kTranslationSourceUserConfig) : source;
  if (src != kTranslationSourceUserConfig) throw Error("不支持的翻译来源: " + source);
  return {mode, src};
}

// The checks and the hold happen on the calling thread, so their errors reach the caller directly.
// A normal return means the translation was queued, not that it is done.
void TranslateProject(App& app, const std::string& projectId, const std::string& provider,
                      const std::string& serviceMode, const std::string& translationSource) {
  // Plain variables, not a structured binding: the task lambdas below capture them.
  std::string mode, source;
  std::tie(mode, source) = translationChoice(app, projectId, serviceMode, translationSource);
  // This copy serves the checks and the log line. The task is given only the id.
  Project project = store(app).GetProject(projectId);
  if (project.tgtLang.empty()) throw Error("项目未设置目标语种，无法翻译");
  if (project.subtitles.empty()) throw Error("项目尚无识别结果，请先完成说话人识别");
  std::shared_ptr<IAIService> ai = app.getAIServiceForMode(mode);
  auto lease = std::make_shared<ProjectBusyRegistry::Lease>(projectBusyRegistry().acquire(projectId, kTranslationJob));

  app.log("[Translate] projectId=" + projectId + " stage=translation.queue status=accepted mode=" + mode +
          " source=" + source + " provider=" + provider + " segments=" + std::to_string(project.subtitles.size()) +
          " srcLang=" + project.srcLang + " tgtLang=" + project.tgtLang);
  TranslationPipeline pipeline(pipelineHost(app));
  // Marked before the task is queued, so the step already shows as processing while the task waits
  // to run.
  pipeline.setTranslateStep(projectId, "processing");
  // The captured shared pointer keeps the AI service alive for the whole run, although the
  // pipeline receives it as a plain reference. The pipeline itself is built anew inside the task,
  // because the one above ends with this function.
  const bool started = app.tasks.spawn([&app, lease, ai, projectId, provider, source](std::stop_token) {
    // The callback lets the run give the project up at a moment of its own choosing. The release
    // after it covers a run that returned without calling it, so release() has to accept a second
    // call.
    TranslationPipeline(pipelineHost(app)).runTranslateForProject(projectId, provider, source, *ai, [lease] {
      lease->release();
    });
    lease->release();
  });
  if (!started) {
    lease->release();
    throw Error("application is shutting down");
  }
}

// The mode is checked against the main project, while the projects held and translated are its
// language children.
void TranslateAllLanguages(App& app, const std::string& mainId, const std::string& provider,
                           const std::string& serviceMode, const std::string& translationSource) {
  std::string mode, source;
  std::tie(mode, source) = translationChoice(app, mainId, serviceMode, translationSource);
  Project main = store(app).GetProject(mainId);
  if (main.langChildren.empty()) throw Error("该项目没有语种子项目");
  std::shared_ptr<IAIService> ai = app.getAIServiceForMode(mode);
  const int concurrency = TranslationTaskConcurrency(mode, provider, source);
  std::vector<std::string> ids;
  for (const LangChild& c : main.langChildren) ids.push_back(c.projectId);
  // Asks for all children in one call, before any work starts. With three children the list has
  // three ids, and the main project's id is not among them.
  auto leases =
      std::make_shared<std::vector<ProjectBusyRegistry::Lease>>(projectBusyRegistry().acquireAll(ids, kTranslationJob));
  // A separate copy, so that the task captures the list and not the whole main project.
  const std::vector<LangChild> children = main.langChildren;
  const bool started =
      app.tasks.spawn([&app, leases, ai, mainId, children, provider, source, mode, concurrency](std::stop_token) {
        // The leases are moved out, so translateChildren() owns them from here on and the task
        // body can run only once. Captures are const in this lambda, but the vector behind the
        // shared pointer can still be moved from.
        TranslationPipeline(pipelineHost(app))
            .translateChildren(mainId, children, std::move(*leases), provider, source, mode, *ai, concurrency);
      });
  if (!started) throw Error("application is shutting down");
}

}  // namespace

// The handlers keep a reference to App, which must outlive the bindings.
void registerTranslationBindings(App& app) {
  Bindings& b = app.bindings();
  bindMethod(b, "TranslateProject", {"projectId", "provider", "serviceMode", "translationSource"},
             [&app](const std::string& projectId, const std::string& provider, const std::string& serviceMode,
                    const std::string& translationSource) {
               TranslateProject(app, projectId, provider, serviceMode, translationSource);
             });
  bindMethod(b, "TranslateAllLanguages", {"mainProjectId", "provider", "serviceMode", "translationSource"},
             [&app](const std::string& mainId, const std::string& provider, const std::string& serviceMode,
                    const std::string& translationSource) {
               TranslateAllLanguages(app, mainId, provider, serviceMode, translationSource);
             });
}

}  // namespace tarvio
