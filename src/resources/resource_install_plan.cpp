/*
 * Decides which resource packages to install next, one stage at a time. The planner is stateless:
 * it finds the lowest priority among the missing required rows and picks only packages of that
 * priority that are not busy. The batch wraps it with state under one mutex, narrowing the rows to
 * a selection and feeding packages it already handed out back in as pending. Plan has to be called
 * again with fresh rows to reach the next stage.
 */
#include "resources/resource_install_plan.h"

#include <algorithm>
#include <climits>

#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

int resourceInstallPriority(const ResourcePackageInfo& p) {
  if (p.Component == "runtime-7zip") return 0;
  if (p.Component.starts_with("runtime-")) return 1;
  if (p.Component == "model") {
    // The suffixes come off in this order, so " Mini_Models.zip.7z" also ends as "mini_models" and
    // gets 2.
    std::string name = gostr::toLower(gostr::trimSpace(p.Name));
    if (name.ends_with(".7z")) name.resize(name.size() - 3);
    if (name.ends_with(".zip")) name.resize(name.size() - 4);
    if (name == "mini_models") return 2;
  }
  return 3;
}

bool isBusyDownloadStatus(const std::string& s) {
  return s == "paused" || s == "pending" || s == "verifying" || s == "extracting" || s == "downloading";
}

bool isMissingRequired(const LocalResourceStatus& row) {
  // The Remote test comes first because the planner dereferences Remote once this returns true.
  return row.Remote && row.Remote->Required && (!row.Installed || row.NeedUpdate);
}

RequiredResourcePlan PlanRequiredResourceDownloads(const std::vector<LocalResourceStatus>& rows,
                                                   const std::vector<ResourceDownloadProgress>& progress,
                                                   bool sevenZipReady) {
  if (rows.empty()) throw Error("后台未返回可安装的运行环境资源，请检查资源发布配置");
  std::set<std::string> busy;
  for (const auto& r : progress) {
    if (isBusyDownloadStatus(r.Status)) busy.insert(r.PackageID);
  }
  // One above the largest priority, so with nothing missing no row matches and the plan stays
  // empty.
  int current = 4;
  for (const auto& row : rows) {
    // Busy rows count too: while a priority 0 package downloads, current stays 0 and missing
    // runtimes of priority 1 are held back.
    if (isMissingRequired(row)) current = std::min(current, resourceInstallPriority(*row.Remote));
  }
  RequiredResourcePlan plan;
  bool anyRequired = false;
  for (const auto& row : rows) {
    if (!row.Remote || !row.Remote->Required) continue;
    anyRequired = true;
    const ResourcePackageInfo& p = *row.Remote;
    if (!isMissingRequired(row) || busy.contains(p.ID) || resourceInstallPriority(p) != current) continue;
    if (gostr::toLower(p.FileFormat) != "7z" || sevenZipReady) {
      plan.startNow.push_back(p);
    } else {
      plan.waitFor7Zip.push_back(p);
    }
  }
  if (!anyRequired) throw Error("后台没有标记必需组件，请检查资源包 required 配置，或单独点击下载");
  if (!plan.waitFor7Zip.empty()) {
    std::erase_if(plan.startNow, [](const ResourcePackageInfo& p) { return p.Component == "runtime-7zip"; });
  }
  return plan;
}

void RequiredResourceBatch::Start() {
  std::lock_guard lock(mu_);
  active_ = true;
  submitted_.clear();
  selection_.reset();
}

void RequiredResourceBatch::StartPackages(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  active_ = !ids.empty();
  submitted_.clear();
  // An empty set still differs from no selection, which means every required package.
  selection_ = std::set<std::string>(ids.begin(), ids.end());
}

bool RequiredResourceBatch::Active() {
  std::lock_guard lock(mu_);
  return active_;
}

RequiredResourcePlan RequiredResourceBatch::Plan(const std::vector<LocalResourceStatus>& rows,
                                                 const std::vector<ResourceDownloadProgress>& progress,
                                                 bool sevenZipReady) {
  std::lock_guard lock(mu_);
  if (!active_) return {};
  std::vector<LocalResourceStatus> kept;
  if (selection_) {
    for (const auto& row : rows) {
      if (!row.Remote || !selection_->contains(row.Remote->ID)) continue;
      LocalResourceStatus copy = row;
      // Marks the copy required so the planner accepts an optional package that was selected; the
      // caller's row is unchanged.
      copy.Remote->Required = true;
      kept.push_back(std::move(copy));
    }
  } else {
    kept = rows;
  }
  // Covers the gap until the caller's progress lists a package that was just handed out.
  std::vector<ResourceDownloadProgress> rowsWithSubmitted = progress;
  for (const std::string& id : submitted_) {
    ResourceDownloadProgress r;
    r.PackageID = id;
    r.Status = "pending";
    rowsWithSubmitted.push_back(r);
  }
  RequiredResourcePlan plan;
  try {
    plan = PlanRequiredResourceDownloads(kept, rowsWithSubmitted, sevenZipReady);
  } catch (...) {
    active_ = false;
    throw;
  }
  // Packages waiting for 7-Zip are not recorded, so a later call can still start them.
  for (const auto& p : plan.startNow) submitted_.insert(p.ID);
  active_ = std::any_of(kept.begin(), kept.end(), [](const LocalResourceStatus& r) { return isMissingRequired(r); });
  return plan;
}

}  // namespace tarvio
