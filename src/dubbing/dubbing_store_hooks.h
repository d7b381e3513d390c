#pragma once
#include <functional>

#include "models/project.h"
#include "util/log_func.h"

// How the dubbing pipeline plugs into the project store's load path and the bound project read.
namespace tarvio {

class ProjectManager;
struct ProjectStoreHooks;

// Fills the store's timeline-repair and hydration hooks (load from disk and project-file import).
void installDubbingStoreHooks(ProjectStoreHooks& hooks);

// The recovery the bound GetProject runs on the record it is about to return (a new DubbingService
// each time, saving through `store`).
std::function<bool(Project& project)> makeRecoverCompletedLocalDubbing(ProjectManager& store, LogFunc log);

}  // namespace tarvio
