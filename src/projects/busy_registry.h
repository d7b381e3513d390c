#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/errors.h"

// Jobs on one project never overlap: analysis, translation, dubbing, re-dubbing, subtitle jobs,
// exports and series runs each hold their project here while they run. A second start is refused
// at once with a clear text instead of racing the first (and, worse, having the GPU guard's refusal
// of the second mark the running project failed).
namespace tarvio {

// The refusal of a start on a busy project; its text names the job already running.
inline const Sentinel ErrProjectBusy{"project is busy"};

class ProjectBusyRegistry {
 public:
  // Holds one project for one job; releasing (or destroying) it frees the project. Movable only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    void release();
    bool held() const { return registry_ != nullptr; }
    const std::string& projectId() const { return projectId_; }

   private:
    friend class ProjectBusyRegistry;
    Lease(ProjectBusyRegistry* registry, std::string projectId, unsigned long token)
        : registry_(registry), projectId_(std::move(projectId)), token_(token) {}
    ProjectBusyRegistry* registry_ = nullptr;
    std::string projectId_;
    unsigned long token_ = 0;
  };

  // Takes the project for `job` (a short Chinese name such as "分析" or "配音", used in refusals).
  // Throws ErrProjectBusy with "项目正在<running job>，请等待当前任务完成后再试" when it is taken.
  Lease acquire(const std::string& projectId, const std::string& job);
  // The same without throwing: an empty optional when the project is taken.
  std::optional<Lease> tryAcquire(const std::string& projectId, const std::string& job);
  // Takes every project or none (a series run, a batch over language children).
  std::vector<Lease> acquireAll(const std::vector<std::string>& projectIds, const std::string& job);

  // The job holding the project, if any.
  std::optional<std::string> jobOf(const std::string& projectId) const;
  bool busy(const std::string& projectId) const { return jobOf(projectId).has_value(); }

  // The text a refused start of a project held by `runningJob` carries.
  static std::string refusalText(const std::string& runningJob);

 private:
  void release(const std::string& projectId, unsigned long token);

  struct Entry {
    std::string job;
    unsigned long token = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> jobs_;
  unsigned long nextToken_ = 1;
};

// The one registry of the process.
ProjectBusyRegistry& projectBusyRegistry();

}  // namespace tarvio
