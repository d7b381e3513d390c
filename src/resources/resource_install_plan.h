#pragma once
// The staged install of every required package: the plan that picks the next stage (7-Zip, then
// the other runtimes, then the mini_models model, then the rest), and the batch that carries one
// install across package completions, starting each package at most once.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "resources/resource_manager.h"

namespace tarvio {

struct RequiredResourcePlan {
  std::vector<ResourcePackageInfo> startNow;
  std::vector<ResourcePackageInfo> waitFor7Zip;
};

// Statuses a package is not started again in.
bool isBusyDownloadStatus(const std::string& status);
// Whether a status row has a required catalogue entry that is not installed or needs an update.
bool isMissingRequired(const LocalResourceStatus& row);

// The packages of the lowest priority class that are still missing: those to start now and those
// that wait for 7-Zip. Throws when there are no rows or no required row.
RequiredResourcePlan PlanRequiredResourceDownloads(const std::vector<LocalResourceStatus>& rows,
                                                   const std::vector<ResourceDownloadProgress>& progress,
                                                   bool sevenZipReady);

class RequiredResourceBatch {
 public:
  // A batch over every required package.
  void Start();
  // A batch over the given packages only (active exactly when ids are given).
  void StartPackages(const std::vector<std::string>& ids);
  bool Active();
  // The next stage; nothing when the batch is not active. A planning error ends the batch.
  RequiredResourcePlan Plan(const std::vector<LocalResourceStatus>& rows,
                            const std::vector<ResourceDownloadProgress>& progress, bool sevenZipReady);

 private:
  std::mutex mu_;
  bool active_ = false;
  std::set<std::string> submitted_;
  std::optional<std::set<std::string>> selection_;
};

}  // namespace tarvio
