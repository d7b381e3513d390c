#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "analysis/pipeline_host.h"
#include "models/ai_records.h"
#include "models/project.h"

// Whole-project dubbing: every line of one project in one voice-clone request to the local AI
// server, the results applied to the stored project and its timeline rebuilt, then optionally the
// whole dubbed video lip-synced while the local GPU is reserved for this one job. The run occupies
// the calling thread; one monitor turns the server's progress into project:cloningStatus events.
namespace tarvio {

inline constexpr const char* kDubbingJob = "配音";
inline constexpr const char* kPreparingLocalDubbing = "正在准备本地配音...";
inline constexpr const char* kLipSyncNeedsLocalService = "整段精准对口型需要本地配音服务";
inline constexpr const char* kLipSyncNotAvailable = "整段精准对口型功能不可用";
inline constexpr const char* kLipSyncPreparing = "正在准备整段精准对口型";
inline constexpr const char* kLipSyncDone = "整段精准对口型完成";
inline constexpr const char* kLipSyncRetry = "配音已保留，可重试整段精准对口型";

// The arguments of one dubbing run.
struct DubbingArgs {
  std::string projectId;
  std::string model;                                 // default model: engine code, alias or server name
  std::map<std::string, std::string> speakerModels;  // speaker id -> model; blank entries fall back
  bool enableFineDubbing = false;
  bool enableLipSync = false;
};

// Where a run's progress lands. The run counts 0..100 (the clone 0..70 and the lip sync 70..100
// when lip sync is on); each event carries offset + scale × that count and the extra keys. An
// all-language batch gives each child its share of the batch's one scale.
struct DubbingProgressScale {
  double offset = 0;
  double scale = 1;
  nlohmann::json extra = nlohmann::json::object();
  // A server "needs_review" status ends the monitor and is reported as such (a single run), or is
  // reported as "processing" so the batch's bar stays (a child of a batch).
  bool reviewEndsMonitor = true;

  double map(double local) const { return offset + scale * local; }
};

struct DubbingRunOptions {
  DubbingProgressScale progress;
  // Runs once, right before the events that tell the run's outcome (frees the project's lease).
  std::function<void()> beforeOutcome;
};

// The GPU reservation of a lip-sync dubbing: the workflow token and its release (acts once).
struct DubbingGPUWorkflow {
  std::string token;
  std::function<void()> release;
};

// Shares the install lock, then reserves the process's GPU guard for one workflow token. Refused
// with the guard's busy error wrapped in "%w：请等待其他本地任务结束后开始整段精准对口型".
DubbingGPUWorkflow BeginDubbingGPUWorkflow(const std::filesystem::path& appDir);

class DubbingPipeline {
 public:
  explicit DubbingPipeline(PipelineHost host) : host_(std::move(host)) {}

  // The working copy with per-line models and the checked clone request; stores the new default
  // model. Throws the mode check's, the store's, the folder's ("无法准备项目目录: %w"), the
  // check's (DUBBING_INPUT_INVALID) or the save's ("保存配音设置失败: %w") error.
  // `read`, when given, gets the record as read, before the request's changes: the base the
  // result is merged against.
  std::pair<Project, CloneAllRequest> prepareDubbingRequest(const DubbingArgs& args, Project* read = nullptr);

  // The whole run; throws its failure after reporting it.
  void GenerateDubbing(const DubbingArgs& args, const DubbingRunOptions& options = {});
  // The mode check, the run and its final project:cloningStatus event; returns the error text
  // ("" on success).
  std::string GenerateDubbingWithMode(const DubbingArgs& args, const std::string& mode,
                                      const DubbingRunOptions& options = {});

  // The lip sync of a dubbed project; throws its failure (the dubbing stays).
  void renderDubbingLipSync(const Project& project, const std::filesystem::path& folder, const std::string& token,
                            const DubbingRunOptions& options = {});

  // Polls the server's "cloning" progress every interval and reports it on the project until the
  // returned function is called (exactly once; it waits for a poll in progress). A "needs_review"
  // status counts only after a "processing" or "loading_model" of this run.
  std::function<void()> startCloneProgressMonitor(const std::string& projectId, const DubbingProgressScale& scale,
                                                  double localScale);

 private:
  void emitCloning(const std::string& projectId, const DubbingProgressScale& scale, const std::string& status,
                   double local, const std::string& message);

  PipelineHost host_;
};

}  // namespace tarvio
