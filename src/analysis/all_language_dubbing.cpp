/*
 * Dubs the language children of a project in sequence and reports them as one batch. prepare does
 * the checks and takes the busy leases, and the batch it returns carries those leases into run,
 * which gives each child up as soon as it is done and the parent at the end. Per-child errors
 * become events and log lines, and the loop moves on to the next language.
 */
#include "analysis/all_language_dubbing.h"

#include <nlohmann/json.hpp>

#include "config/engine_table.h"
#include "models/service_mode.h"
#include "projects/project_manager.h"
#include "util/go_strings.h"

namespace tarvio {

using json = nlohmann::json;

std::string defaultLanguageCloneModel(const std::vector<Model>& models) {
  for (const char* preferred : {"voxcpm", "indextts", "omnivoice"}) {
    // The outer loop goes over the preferences, so their order wins over the list's: with the
    // omnivoice code listed before the voxcpm code, voxcpm is still chosen.
    const std::string code = CanonicalEngineCode(preferred, "clone");
    for (const Model& m : models) {
      if (m.ID == code) return m.ID;
    }
  }
  return models.empty() ? std::string() : models.front().ID;
}

// The leases are taken last, so a refused mode, a missing child or an unfinished translation
// leaves nothing to release. One untranslated child refuses the whole batch.
AllLanguageBatch AllLanguageDubbing::prepare(const std::string& parentId,
                                             const std::map<std::string, std::string>& models, const std::string& mode,
                                             bool enableLipSync) {
  if (!host_.store) throw Error("project store not available");
  if (host_.checkExecutionMode) host_.checkExecutionMode(parentId, mode);
  Project parent = host_.store->GetProject(parentId);
  if (parent.langChildren.empty()) throw Error(kNoLangChildren);
  std::vector<std::string> held{parentId};
  for (const LangChild& c : parent.langChildren) {
    Project child;
    try {
      child = host_.store->GetProject(c.projectId);
    } catch (const std::exception& e) {
      throw Error(std::string("加载子项目失败: ") + e.what());
    }
    if (child.translateStep != "completed") throw Error("语种 " + c.lang + " 尚未翻译完成，请先翻译");
    held.push_back(c.projectId);
  }

  AllLanguageBatch batch;
  batch.parentId = parentId;
  batch.children = parent.langChildren;
  batch.models = models;
  batch.mode = mode.empty() ? std::string(kModeLocal) : mode;
  batch.enableLipSync = enableLipSync;
  batch.parentLease = projectBusyRegistry().acquire(parentId, kAllLanguageDubbingJob);
  // The first element of held is the parent, taken just above under its own job name, so it is
  // left out here. The rest follow langChildren, which is why run can pair lease i with child i.
  batch.childLeases = projectBusyRegistry().acquireAll({held.begin() + 1, held.end()}, kDubbingJob);
  return batch;
}

void AllLanguageDubbing::run(AllLanguageBatch batch, const std::function<bool()>& stopped) {
  const std::string& parentId = batch.parentId;
  const size_t n = batch.children.size();
  host_.emit("project:cloningStatus", {{"projectId", parentId},
                                       {"status", "processing"},
                                       {"progress", 0},
                                       {"message", "正在准备多语种配音..."},
                                       {"batch", true}});
  DubbingPipeline dubbing(host_);
  for (size_t i = 0; i < n; ++i) {
    const LangChild& child = batch.children[i];
    // The lease is shared because both this loop and the beforeOutcome callback release it. A
    // child without a matching lease gets an empty one, so the index stays in range.
    auto lease = std::make_shared<ProjectBusyRegistry::Lease>(
        i < batch.childLeases.size() ? std::move(batch.childLeases[i]) : ProjectBusyRegistry::Lease());
    // Asked once per child before its work starts; this loop does not interrupt a child that is
    // already being dubbed.
    if (stopped && stopped()) {
      host_.logLine("[CloneAllLangs] stopped before lang=" + child.lang);
      return;
    }
    // Each child gets an equal part of the parent's scale. With 4 children share is 25, so the
    // third (i = 2) starts at 50 and is shown as "3/4".
    const double share = 100.0 / static_cast<double>(n);
    const double start = static_cast<double>(i) * share;
    const std::string position = std::to_string(i + 1) + "/" + std::to_string(n);
    host_.emit("project:cloningStatus", {{"projectId", parentId},
                                         {"status", "processing"},
                                         {"batch", true},
                                         {"progress", start},
                                         {"message", "正在准备第 " + position + " 个语种配音..."},
                                         {"lang", child.lang}});

    std::string model;
    // A blank choice counts as none and leads to the default model below.
    if (auto it = batch.models.find(child.lang); it != batch.models.end()) model = gostr::trimSpace(it->second);
    if (model.empty() && host_.models) {
      try {
        model = defaultLanguageCloneModel(host_.models(child.lang));
      } catch (const std::exception& e) {
        // A failed lookup leaves model empty, so this language is skipped below and the batch goes
        // on.
        host_.logLine("[CloneAllLangs] lang=" + child.lang + ": model list unavailable: " + e.what());
      }
    }
    if (model.empty()) {
      host_.logLine("[CloneAllLangs] lang=" + child.lang + ": no model available, skipping");
      // Released before the event goes out, so a listener that reacts to it finds the child free.
      lease->release();
      host_.emit("lang:cloneError", {{"projectId", child.projectId}, {"lang", child.lang}, {"error", kNoCloneModel}});
      continue;
    }

    host_.logLine("[CloneAllLangs] lang=" + child.lang + " model=" + model + " mode=" + batch.mode);
    host_.emit("lang:cloning", {{"projectId", child.projectId}, {"lang", child.lang}});
    host_.emit("project:cloningStatus", {{"projectId", child.projectId},
                                         {"lang", child.lang},
                                         {"status", "processing"},
                                         {"progress", start},
                                         {"message", "正在克隆 " + position + " ..."}});

    // The child's own run reports on the batch's one scale: its 0..100 is this child's share.
    DubbingRunOptions options;
    // With 4 children the second has offset 25 and scale 0.25, so its own 40 percent appears as 25
    // + 40 * 0.25 = 35.
    options.progress.offset = start;
    options.progress.scale = share / 100.0;
    options.progress.extra = {{"lang", child.lang}};
    options.progress.reviewEndsMonitor = false;
    // Lets the run give the child up before control returns here. The releases after the call
    // cover runs that ended without using the callback, so releasing twice has to stay harmless.
    options.beforeOutcome = [lease] { lease->release(); };
    try {
      dubbing.GenerateDubbing({child.projectId, model, {}, false, batch.enableLipSync}, options);
    } catch (const std::exception& e) {
      lease->release();
      host_.logLine("[CloneAllLangs] lang=" + child.lang + " failed: " + e.what());
      host_.emit("lang:cloneError", {{"projectId", child.projectId}, {"lang", child.lang}, {"error", e.what()}});
      host_.emit("project:cloningStatus",
                 {{"projectId", child.projectId}, {"lang", child.lang}, {"status", "failed"}, {"error", e.what()}});
      continue;
    }
    lease->release();
    host_.emit("lang:cloned", {{"projectId", child.projectId}, {"lang", child.lang}});
    host_.emit(
        "project:cloningStatus",
        {{"projectId", child.projectId}, {"lang", child.lang}, {"status", "completed"}, {"progress", start + share}});
  }
  // The parent is given up before the closing events, so a listener can start another batch on it
  // straight away.
  batch.parentLease.release();
  host_.emit("project:cloningStatus",
             {{"projectId", parentId}, {"batch", true}, {"status", "completed"}, {"progress", 100}});
  host_.emit("lang:cloneAllDone", parentId);
}

}  // namespace tarvio
