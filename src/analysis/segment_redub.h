#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "analysis/pipeline_host.h"
#include "models/project.h"

// Re-dubbing single lines of a dubbed project after the user corrected them (texts, times, speaker,
// model, reference tone or emotion), keeping the line's clips on the timeline in step with the new
// audio; re-dubbing a selection or one speaker's lines in one request; and the reset of a project
// left in the dubbing state. Every operation runs on the calling thread.
namespace tarvio {

class IAIService;

inline constexpr const char* kRedubJob = "重新配音";
inline constexpr const char* kCloudDubbingActive =
    "云端配音任务已提交且正在处理中，无法取消。任务完成后将自动应用结果。";

// What the page asks of one line (camelCase keys).
struct RegenerateSegmentRequest {
  std::string Model;  // model, left out when empty
  bool AllowDurationRewrite = false;
  std::string TextOriginal;
  std::string TextTranslated;
  double StartTime = 0;
  double EndTime = 0;
  std::string SpeakerID;
  bool IsTextOriginalModified = false;
  bool IsTextTranslatedModified = false;
  bool IsStartTimeModified = false;
  bool IsEndTimeModified = false;
  bool IsSpeakerModified = false;
  std::string ServiceMode;
  bool EnableFineDubbing = false;
  bool EnableLipsync = false;
  bool RefToneEnabled = false;
  std::string RefToneID;
  bool RefEmotionEnabled = false;
  std::string RefEmotionID;
};
nlohmann::ordered_json toJson(const RegenerateSegmentRequest& v);
void fromJson(const nlohmann::ordered_json& j, RegenerateSegmentRequest& out);

// The model of a re-dub, as an engine code (may be empty): the request's (when not blank), the
// line's, the project's default, the first line's that has one, else the first the AI service
// lists for the project's target language.
std::string chooseRedubModel(const std::string& requested, const SubtitleItem& line, const Project& project,
                             IAIService& ai);

// The working method: re-dubs one line of `project` (the caller's copy of the stored record, which
// this changes and stores) and returns the line. The edits are stored before the request; the line
// stays marked for re-dubbing until new audio is applied.
SubtitleItem RegenerateSegment(ProjectManager& store, const LogFunc& log, Project& project,
                               const std::string& projectId, const std::string& lineId, IAIService& ai,
                               const RegenerateSegmentRequest& req);
// Puts the line's background piece on the "背景音乐" track (a new clip when it has none there).
void updateBGMClip(Project& project, const std::string& lineId, const SubtitleItem& line);

class SegmentRedubbing {
 public:
  explicit SegmentRedubbing(PipelineHost host) : host_(std::move(host)) {}

  SubtitleItem RegenerateSegmentWithParams(const std::string& projectId, const std::string& lineId,
                                           const RegenerateSegmentRequest& req);
  // Each line one after another; the successes, or "all regenerations failed: %v" when every line
  // failed.
  std::vector<SubtitleItem> RegenerateMultipleSegments(const std::string& projectId,
                                                       const std::vector<std::string>& lineIds,
                                                       const std::string& mode);
  void CloneManySegments(const std::string& projectId, const std::vector<std::string>& lineIds,
                         const std::string& model, bool enableFineDubbing, bool refToneEnabled,
                         const std::string& refToneID, bool refEmotionEnabled, const std::string& refEmotionID);
  void CloneBySpeaker(const std::string& projectId, const std::string& speakerId, const std::string& model,
                      bool enableFineDubbing, bool refToneEnabled, const std::string& refToneID, bool refEmotionEnabled,
                      const std::string& refEmotionID);
  void CancelDubbing(const std::string& projectId);

  // The AI service for a project and mode: the execution-mode check, then the local service.
  std::function<std::shared_ptr<IAIService>(const std::string& projectId, const std::string& mode)> serviceForProject;

 private:
  void cloneSelection(const std::string& projectId, bool bySpeaker, const std::vector<std::string>& lineIds,
                      const std::string& speakerId, const std::string& model, bool enableFineDubbing,
                      bool refToneEnabled, const std::string& refToneID, bool refEmotionEnabled,
                      const std::string& refEmotionID);

  PipelineHost host_;
};

}  // namespace tarvio
