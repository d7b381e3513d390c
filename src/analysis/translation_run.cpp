/*
 * Carries a project's translation from the stored copy to a saved result, and runs the same path
 * for a batch of language children. A run reads the project, sends its corrected source texts to
 * the AI service while a ticker polls for progress, then merges the returned lines into whatever
 * is stored by then. Progress and outcome reach callers only through translateStep, log lines and
 * events, since std::exception errors from the store and the service are caught here. Each exit
 * stops the monitor if it was started, then runs the caller's hook ahead of any outcome event. The
 * batch uses that hook to free a child's lease before listeners hear the result.
 */
#include "analysis/translation_run.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "dubbing/dubbing_timeline.h"
#include "platform/bindings.h"
#include "projects/project_manager.h"
#include "util/go_strings.h"
#include "util/ticker.h"

namespace tarvio {

using json = nlohmann::json;

// The event sink and the log are both optional, so the pipeline can report without checking for
// them first.
void PipelineHost::emit(const std::string& name, const nlohmann::json& payload) const {
  if (events) events->emit(name, payload);
}

void PipelineHost::logLine(const std::string& message) const {
  if (log) log(message);
}

int TranslationTaskConcurrency(const std::string& mode, const std::string& provider, const std::string& source) {
  (void)source;
  const std::string m = gostr::toLower(gostr::trimSpace(mode));
  // An empty mode counts as local, but an empty provider does not: mode "" with provider " Local "
  // gives 1, while mode "" with provider "" gives 10.
  const bool localMode = m.empty() || m == "local";
  const bool localProvider = gostr::toLower(gostr::trimSpace(provider)) == "local";
  return localMode && localProvider ? 1 : 10;
}

std::vector<TranslateOverride> collectTranslateOverrides(const std::vector<SubtitleItem>& lines) {
  std::vector<TranslateOverride> out;
  for (const auto& line : lines) {
    if (line.isBgm || line.id.empty() || line.textOriginal.empty()) continue;
    // An unchanged line is left out. A line reading "abc" whose baseline is empty also differs, so
    // it is sent.
    if (line.textOriginal == line.originalTextOriginal) continue;
    out.push_back({line.id, line.textOriginal});
  }
  return out;
}

size_t applyTranslationResults(Project& project, std::vector<SubtitleItem> lines) {
  if (lines.empty()) return 0;
  // The project's own speaker names win over those that came with the lines; a speaker without an
  // entry keeps the name it arrived with.
  if (!project.speakerNameOverrides.empty()) {
    for (auto& line : lines) {
      auto it = project.speakerNameOverrides.find(line.speakerId);
      if (it != project.speakerNameOverrides.end()) line.speakerName = it->second;
    }
  }
  InitializeOriginalBaseline(lines);
  const size_t n = lines.size();
  // Tracks are built while lines still holds its content, because the next statement moves it
  // away; the count is taken earlier for the same reason.
  project.tracks = NullableList<Track>(BuildInitialTracks(project, lines));
  project.subtitles = NullableList<SubtitleItem>(std::move(lines));
  return n;
}

void TranslationPipeline::setTranslateStep(const std::string& projectId, const std::string& step) {
  if (!host_.store) return;
  // A failure to store the step is only logged, so it neither ends a run nor hides the outcome
  // event that follows.
  try {
    host_.store->UpdateProjectFields(projectId, [&](Project& p) { p.translateStep = step; });
  } catch (const std::exception& e) {
    host_.logLine("[Translate] projectId=" + projectId + " could not record translateStep=" + step + ": " + e.what());
  }
}

// A service passed in is only borrowed and has to outlive the monitor until it is stopped. With
// null, one is obtained from progressSource and kept alive by the callback's shared pointer. If
// neither yields a service, the returned function does nothing, so callers can call it
// unconditionally.
std::function<void()> TranslationPipeline::startTranslateProgressMonitor(const std::string& projectId, IAIService* ai) {
  std::shared_ptr<IAIService> own;
  if (!ai && host_.progressSource) {
    own = host_.progressSource();
    ai = own.get();
  }
  if (!ai) return [] {};
  PipelineHost host = host_;
  auto ticker = std::make_shared<Ticker>(host_.translateMonitorInterval, [host, projectId, ai, own] {
    ProgressResponse r;
    try {
      r = ai->GetProgress("translation");
    } catch (const std::exception&) {
      return;  // a failed query is skipped
    }
    if (r.Status.empty() && r.Message.empty() && r.Progress == 0) return;  // an empty reply
    host.emit("project:translateStatus",
              {{"projectId", projectId}, {"status", "processing"}, {"progress", r.Progress}, {"message", r.Message}});
  });
  // The flag is shared because std::function may be copied and once_flag cannot be; all copies
  // together stop the ticker a single time.
  auto once = std::make_shared<std::once_flag>();
  return [ticker, once] { std::call_once(*once, [&] { ticker->stop(); }); };
}

void TranslationPipeline::failRun(const std::string& projectId, const std::string& stage, const std::string& text,
                                  const std::function<void()>& beforeOutcome) {
  host_.logLine("[Translate] projectId=" + projectId + " stage=" + stage + " status=failed error=" + text);
  // The step is written first, then the hook runs, then the event goes out, so a listener reacting
  // to the failure comes after both.
  setTranslateStep(projectId, "failed");
  if (beforeOutcome) beforeOutcome();
  host_.emit("project:translateStatus", {{"projectId", projectId}, {"status", "failed"}, {"error", text}});
}

void TranslationPipeline::runTranslateForProject(const std::string& projectId, const std::string& provider,
                                                 const std::string& source, IAIService& ai,
                                                 const std::function<void()>& beforeOutcome) {
  auto outcome = std::make_shared<std::once_flag>();
  const std::function<void()> before = [&] {
    if (beforeOutcome) std::call_once(*outcome, beforeOutcome);
  };
  // Even the early exits run the hook, so a caller that frees a resource in it is served on these
  // paths too.
  if (!host_.store) {
    before();
    return;
  }
  Project project;
  try {
    project = host_.store->GetProject(projectId);
  } catch (const std::exception& e) {
    host_.logLine("[Translate] projectId=" + projectId + " stage=translation.prepare status=failed error=" + e.what());
    setTranslateStep(projectId, "failed");
    before();
    return;
  }
  host_.logLine("[Translate] projectId=" + projectId + " stage=translation.process status=started segments=" +
                std::to_string(project.subtitles.size()) + " srcLang=" + project.srcLang +
                " tgtLang=" + project.tgtLang + " source=" + source + " provider=" + provider);
  setTranslateStep(projectId, "processing");
  host_.emit("project:translateStatus",
             {{"projectId", projectId}, {"status", "processing"}, {"progress", 0}, {"message", kTranslatingMessage}});
  std::function<void()> stopMonitor = startTranslateProgressMonitor(projectId, &ai);

  const std::vector<SubtitleItem> current(project.subtitles.begin(), project.subtitles.end());
  const std::vector<TranslateOverride> overrides = collectTranslateOverrides(current);
  if (!overrides.empty()) {
    host_.logLine("[Translate] project=" + projectId + " sending " + std::to_string(overrides.size()) +
                  " original-text overrides");
  }

  std::filesystem::path folder;
  try {
    folder = host_.store->EnsureProjectDirectory(projectId);
  } catch (const std::exception& e) {
    // Stopping comes before reporting, otherwise a late poll could send "processing" after
    // "failed".
    stopMonitor();
    failRun(projectId, "translation.prepare", std::string("无法准备翻译项目目录: ") + e.what(), before);
    return;
  }

  std::vector<SubtitleItem> translated;
  try {
    translated = ai.Translate(folder.string(), project.srcLang, project.tgtLang, provider, source, overrides);
  } catch (const std::exception& e) {
    stopMonitor();
    failRun(projectId, "translation.process", e.what(), before);
    return;
  }
  stopMonitor();
  // An empty result has to be caught here: applyTranslationResults would change nothing and return
  // 0, and the run would go on to be marked completed.
  if (translated.empty()) {
    host_.logLine("[Translate] projectId=" + projectId + " stage=translation.result status=failed reason=empty_result");
    setTranslateStep(projectId, "failed");
    before();
    host_.emit("project:translateStatus",
               {{"projectId", projectId}, {"status", "failed"}, {"error", kTranslationEmptyResult}});
    return;
  }

  // The result is merged line by line into the project as it is stored now: what the translation
  // changed relative to the copy it read goes in, edits saved while the request ran stay.
  const size_t returned = translated.size();
  size_t applied = 0;
  std::vector<std::string> notes;
  try {
    // The copy read at the start stays untouched as the base for comparison; only this second copy
    // receives the translation.
    Project mine = project;
    applied = applyTranslationResults(mine, std::move(translated));
    // The callback rebuilds the tracks from the merged lines, since those in mine reflect the
    // translation alone and would miss edits saved meanwhile. The completed step is set in the
    // same change as the lines.
    host_.store->ApplyProjectChange(project, mine, ChangeOwner::Job, &notes, [&](Project& fresh, const Project&) {
      const std::vector<SubtitleItem> lines(fresh.subtitles.begin(), fresh.subtitles.end());
      fresh.tracks = NullableList<Track>(BuildInitialTracks(fresh, lines));
      fresh.translateStep = "completed";
    });
  } catch (const std::exception& e) {
    failRun(projectId, "translation.save", std::string("保存翻译结果失败: ") + e.what(), before);
    return;
  }
  for (const auto& n : notes) host_.logLine("[Translate] projectId=" + projectId + " " + n);
  host_.logLine("[Translate] projectId=" + projectId + " stage=translation.apply returnedSegments=" +
                std::to_string(returned) + " appliedSegments=" + std::to_string(applied));
  before();
  host_.emit("project:translateStatus", {{"projectId", projectId}, {"status", "completed"}, {"progress", 100}});
  host_.emit("project:updated", projectId);
  host_.logLine("[Translate] projectId=" + projectId +
                " stage=translation.complete status=completed segments=" + std::to_string(applied));
}

void TranslationPipeline::translateChildren(const std::string& mainId, const std::vector<LangChild>& children,
                                            std::vector<ProjectBusyRegistry::Lease> leases, const std::string& provider,
                                            const std::string& source, const std::string& mode, IAIService& ai,
                                            int concurrency) {
  // With a limit of 0 the wait below could never be satisfied and the batch would hang.
  if (concurrency < 1) concurrency = 1;
  host_.logLine("[TranslateAllLanguages] Starting translation: projects=" + std::to_string(children.size()) +
                " maxConcurrent=" + std::to_string(concurrency) + " mode=" + mode + " provider=" + provider);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::thread> runs;
  runs.reserve(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    {
      // The slot is taken before the thread is created, so children start in order. With 12
      // children and a limit of 10, the eleventh waits until one run ends.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return running < concurrency; });
      ++running;
    }
    // The lease is held through a shared pointer because the hook is a std::function, which needs
    // a copyable callable. A child without a matching lease gets a default one.
    auto lease = std::make_shared<ProjectBusyRegistry::Lease>(i < leases.size() ? std::move(leases[i])
                                                                                : ProjectBusyRegistry::Lease());
    const std::string childId = children[i].projectId;
    // Lease and id are captured by value because they change with each pass. The rest is captured
    // by reference, which holds only because all threads are joined before this method returns.
    // The one ai object is used by several runs at once.
    runs.emplace_back([&, lease, childId] {
      runTranslateForProject(childId, provider, source, ai, [lease] { lease->release(); });
      // The hook has normally released the lease already, so release must tolerate a second call.
      lease->release();
      {
        std::lock_guard lock(mu);
        --running;
      }
      cv.notify_all();
    });
  }
  for (auto& t : runs) t.join();
  host_.logLine("[TranslateAllLanguages] Translation batch finished: projects=" + std::to_string(children.size()));
  // Sent once after all children have ended, whether they succeeded or failed.
  host_.emit("project:updated", mainId);
}

}  // namespace tarvio
