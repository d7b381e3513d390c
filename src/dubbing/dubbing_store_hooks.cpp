/*
 * Connects the dubbing code to the project store through callbacks that forward to the matching
 * function.
 */
#include "dubbing/dubbing_store_hooks.h"

#include "dubbing/clone_reference.h"
#include "dubbing/dubbing_service.h"
#include "dubbing/dubbing_timeline.h"
#include "dubbing/duration_review.h"
#include "projects/project_manager.h"

namespace tarvio {

void installDubbingStoreHooks(ProjectStoreHooks& hooks) {
  // The lambda selects the two-argument overload, which replaces the file atomically.
  hooks.repairLoadedDubbedTimeline = [](Project& project, const std::filesystem::path& projectFile) {
    repairLoadedDubbedTimeline(project, projectFile);
  };
  hooks.hydrateCloneReferences = [](Project& project, const std::filesystem::path& folder) {
    hydrateCloneReferences(project, folder);
  };
  hooks.hydrateDurationReview = [](Project& project, const std::filesystem::path& folder) {
    hydrateDurationReview(project, folder);
  };
}

std::function<bool(Project& project)> makeRecoverCompletedLocalDubbing(ProjectManager& store, LogFunc log) {
  // The store is captured by reference and must outlive the returned function; the log is held by
  // value.
  return [&store, log = std::move(log)](Project& project) {
    DubbingService service = NewDubbingService(&store, log);
    return service.RecoverCompletedLocalDubbing(project);
  };
}

}  // namespace tarvio
