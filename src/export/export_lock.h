#pragma once
#include <stop_token>
#include <string>

#include "projects/busy_registry.h"

// Exports of one project run one after another, whoever starts them: the export worker and the
// series batch export both hold the project's export lock around each run. A second export of a
// busy project waits for the first instead of failing; a project held by another kind of job
// (analysis, dubbing, …) is refused by the busy registry as usual.
namespace tarvio {

// The job name exports use in the busy registry (shown in its refusals).
inline constexpr const char* kExportJobName = "导出";

// Holds the project's export lock and its busy-registry lease for one export. Movable; releasing
// (or destroying) it frees the lease first, then the lock.
class ProjectExportHold {
 public:
  ProjectExportHold() = default;
  ProjectExportHold(ProjectExportHold&& other) noexcept;
  ProjectExportHold& operator=(ProjectExportHold&& other) noexcept;
  ProjectExportHold(const ProjectExportHold&) = delete;
  ProjectExportHold& operator=(const ProjectExportHold&) = delete;
  ~ProjectExportHold() { release(); }

  void release();
  bool held() const { return !projectId_.empty(); }
  const std::string& projectId() const { return projectId_; }

 private:
  friend ProjectExportHold holdProjectForExport(const std::string& projectId, std::stop_token stop);
  std::string projectId_;
  ProjectBusyRegistry::Lease lease_;
};

// Waits for the project's export lock (until stop is requested: then throws ErrCanceled), then
// takes the project in the busy registry as kExportJobName (ErrProjectBusy when another job holds
// it; the lock is given back at once).
ProjectExportHold holdProjectForExport(const std::string& projectId, std::stop_token stop = {});

// Whether an export of the project holds its export lock right now.
bool projectExportRunning(const std::string& projectId);

}  // namespace tarvio
