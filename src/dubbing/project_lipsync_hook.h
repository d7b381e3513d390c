#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "models/project.h"
#include "util/context.h"
#include "util/log_func.h"

// What whole-project dubbing needs of whole-project lip sync, which sits above it in the layering:
// App installs the lip-sync area's functions here at construction, and the dubbing run calls them
// through this hook. Until they are installed the members are empty.
namespace tarvio {

// (message, percent 0..100) of a running lip sync.
using ProjectLipSyncProgress = std::function<void(const std::string& message, double percent)>;

struct ProjectLipSyncHook {
  // RunProjectLipSync: (context, project, project folder, service address "http://127.0.0.1:<port>",
  // the dubbing GPU workflow token, progress, log); throws the failure, which leaves the dubbing as
  // it is.
  std::function<void(const Context& ctx, const Project& project, const std::filesystem::path& folder,
                     const std::string& serviceURL, const std::string& workflowToken,
                     const ProjectLipSyncProgress& progress, const LogFunc& log)>
      run;
  // CanReuseProjectLipSyncDubbing: the dubbed lines may stand as they are for lip sync.
  std::function<bool(const Project& project, const std::filesystem::path& folder)> canReuseDubbing;
  // SetProjectLipSyncEnabled: switches lip sync on or off for the project folder; throws.
  std::function<void(const std::filesystem::path& folder, bool enabled)> setEnabled;
};

void setProjectLipSyncHook(ProjectLipSyncHook hook);
// A copy of the installed hook (safe to call from any thread).
ProjectLipSyncHook projectLipSyncHook();

}  // namespace tarvio
