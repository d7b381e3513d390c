#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "models/project.h"
#include "util/log_func.h"

// Burnt-in subtitles: the user frames them with subtitle areas, then the local AI server either
// recognises them (the recognised lines become the project's items) or erases them (the project gets
// a cleaned copy of its video). A job runs in the caller's task; its progress is copied from the
// server into the project's step (subtitle_ocr or subtitle_remove) by a monitor beside it.
namespace tarvio {

class IAIService;
class ProjectManager;

inline constexpr const char* kSubtitleAreasRequired = "请先在视频画面中框选字幕区域";
inline constexpr const char* kSubtitleAreaInvalid = "字幕区域坐标无效，请重新框选";
inline constexpr const char* kSubtitleJobRunning = "字幕任务正在处理中，请勿重复提交";
inline constexpr const char* kSubtitleAreasLocked = "字幕任务正在处理中，请完成后再修改区域";
inline constexpr const char* kRemovalWithoutVideo = "字幕擦除未返回完整视频，请确认翻译服务已更新后重试";

// Removal scopes: a whole cleaned video is required, or (multi-language analysis) the server may
// answer with a video, with recognised and translated lines, or with neither.
inline constexpr const char* kRemoveScopeFullVideo = "full_video";
inline constexpr const char* kRemoveScopeAuto = "auto";

// "pending", "processing" and "loading_model".
bool isRunningSubtitleStatus(const std::string& status);
// Whether that step of the project is running.
bool subtitleStepRunning(const Project& project, const std::string& step);
// Whether recognition or removal runs: no new job starts and the areas stay as they are meanwhile.
bool subtitleJobRunning(const Project& project);

// Throws kSubtitleAreasRequired for no areas, kSubtitleAreaInvalid for the first area that is not
// xMin ≥ 0, yMin ≥ 0, xMin < xMax, yMin < yMax. Areas are not clamped to the frame.
void validateSubtitleAreas(const std::vector<SubtitleArea>& areas);

// The initial tracks for the items, with every video track unmuted and playing videoPath.
std::vector<Track> buildSubtitleOnlyTracks(const Project& project, const std::vector<SubtitleItem>& items,
                                           const std::string& videoPath);

// Copies the server's progress of one step into the project every interval (the first query at
// once) while a job waits for the server. Once stop() has returned no progress is written any more,
// so the job's final state is never overwritten. The destructor stops and joins.
class SubtitleProgressMonitor {
 public:
  SubtitleProgressMonitor(ProjectManager& store, LogFunc log, std::string projectId, std::string step, IAIService& ai,
                          std::chrono::milliseconds interval);
  ~SubtitleProgressMonitor();
  SubtitleProgressMonitor(const SubtitleProgressMonitor&) = delete;
  SubtitleProgressMonitor& operator=(const SubtitleProgressMonitor&) = delete;

  // May be called any number of times; returns without waiting for a query in flight.
  void stop();

 private:
  void run(std::stop_token stop);

  ProjectManager& store_;
  LogFunc log_;
  const std::string projectId_;
  const std::string step_;
  IAIService& ai_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool stopped_ = false;
  std::jthread thread_;
};

class SubtitleProcessingService {
 public:
  // A missing log function logs nothing.
  SubtitleProcessingService(ProjectManager& store, LogFunc log);

  // Recognition: stores the areas (and the language when given), asks the server, then makes the
  // recognised lines the project's subtitle-only items with a rebuilt timeline. Server errors set
  // the step failed; earlier errors leave it as it was. Throws the error.
  void RunOCR(const std::string& projectId, const std::string& language, const std::vector<SubtitleArea>& areas,
              IAIService& ai);

  // Removal with a scope (kRemoveScopeFullVideo or kRemoveScopeAuto). The cleaned video replaces
  // the picture of an analysed project's video clips, or makes a fresh project subtitle-only; an
  // answer of translated lines (auto) replaces the items. Throws the error.
  void runRemoval(const std::string& projectId, const std::string& language, const std::vector<SubtitleArea>& areas,
                  IAIService& ai, const std::string& scope);

  std::unique_ptr<SubtitleProgressMonitor> startProgressMonitor(const std::string& projectId, const std::string& step,
                                                                IAIService& ai);

  // The monitor's pace (tests shorten it).
  std::chrono::milliseconds monitorInterval{1000};

 private:
  // Stores the areas and language before a job talks to the server; returns the project folder.
  std::string prepareJob(const std::string& projectId, const std::string& language,
                         const std::vector<SubtitleArea>& areas);
  void markFailed(const std::string& projectId, const std::string& step, const std::string& message);

  ProjectManager& store_;
  LogFunc log_;
};

}  // namespace tarvio
