#pragma once
#include <map>
#include <string>
#include <vector>

#include "analysis/dubbing_run.h"
#include "models/ai_records.h"
#include "models/project.h"
#include "projects/busy_registry.h"

// Dubbing of every language child of a multi-language project, one child after another, each by
// the whole-project dubbing run, reported on the parent as one batch and per language on each
// child. A failing language does not stop the others.
namespace tarvio {

inline constexpr const char* kAllLanguageDubbingJob = "多语种配音";
inline constexpr const char* kNoLangChildren = "该项目没有语种子项目";
inline constexpr const char* kNoCloneModel = "该语种没有可用的克隆模型";

// The model for a language without a chosen one: the first of voxcpm, indextts and omnivoice (by
// engine code) in the list, else the list's first entry, else none ("").
std::string defaultLanguageCloneModel(const std::vector<Model>& models);

// A checked batch, ready to run: the parent, its children in order and the projects it holds.
struct AllLanguageBatch {
  std::string parentId;
  std::vector<LangChild> children;
  std::map<std::string, std::string> models;  // language -> model
  std::string mode;
  bool enableLipSync = false;
  ProjectBusyRegistry::Lease parentLease;
  std::vector<ProjectBusyRegistry::Lease> childLeases;  // one per child, in order
};

class AllLanguageDubbing {
 public:
  explicit AllLanguageDubbing(PipelineHost host) : host_(std::move(host)) {}

  // The checks of CloneAllLanguages, in order; then the parent and every child are taken in the
  // busy registry (a second batch of the parent, or a batch over a busy child, is refused).
  AllLanguageBatch prepare(const std::string& parentId, const std::map<std::string, std::string>& models,
                           const std::string& mode, bool enableLipSync);
  // The batch on the caller's thread; `stopped` ends it between children.
  void run(AllLanguageBatch batch, const std::function<bool()>& stopped = {});

 private:
  PipelineHost host_;
};

}  // namespace tarvio
