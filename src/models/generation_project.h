#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/nullable_list.h"

// The records of AI video generation projects, stored as generated_videos/<id>/generation.json.
// Field order is the key order of the JSON form; comments say which keys are left out when empty.
// Lists that may be absent (style skills, capabilities) keep absent apart from empty, because
// the source fingerprint of a scene tells null from [].
namespace tarvio {

// GenerationRendererMode: which renderers the scenes of a project use.
inline constexpr const char* kGenerationRendererModeWeb = "web";
inline constexpr const char* kGenerationRendererModeManim = "manim";
inline constexpr const char* kGenerationRendererModeAuto = "auto";

// GenerationRendererType: the renderer of one scene.
inline constexpr const char* kGenerationRendererHyperFrames = "hyperframes";
inline constexpr const char* kGenerationRendererManimCE = "manimce";

// GenerationSourceKind: the language of a scene source ("python" exactly for manimce scenes).
inline constexpr const char* kGenerationSourceHTML = "html";
inline constexpr const char* kGenerationSourcePython = "python";

// GenerationAssetStatus: to be made (again), being made, made and usable, failed.
inline constexpr const char* kGenerationAssetDirty = "dirty";
inline constexpr const char* kGenerationAssetRunning = "running";
inline constexpr const char* kGenerationAssetReady = "ready";
inline constexpr const char* kGenerationAssetError = "error";

// Project status values.
inline constexpr const char* kGenerationStatusDraft = "draft";
inline constexpr const char* kGenerationStatusRunning = "running";
inline constexpr const char* kGenerationStatusAwaitingReview = "awaiting_review";
inline constexpr const char* kGenerationStatusCompleted = "completed";
inline constexpr const char* kGenerationStatusFailed = "failed";
inline constexpr const char* kGenerationStatusCanceled = "canceled";

// Project stage values ("html" is the earlier name of "source" and is read as it).
inline constexpr const char* kGenerationStageIdle = "idle";
inline constexpr const char* kGenerationStageScript = "script";
inline constexpr const char* kGenerationStageStoryboard = "storyboard";
inline constexpr const char* kGenerationStageDubbing = "dubbing";
inline constexpr const char* kGenerationStageRuntime = "runtime";
inline constexpr const char* kGenerationStageSource = "source";
inline constexpr const char* kGenerationStageRender = "render";
inline constexpr const char* kGenerationStageReview = "review";
inline constexpr const char* kGenerationStageSubtitle = "subtitle";
inline constexpr const char* kGenerationStageCompose = "compose";
inline constexpr const char* kGenerationStageLegacyHTML = "html";

struct GenerationScriptLine {
  std::string ID;                   // id
  int64_t OrderIndex = 0;           // orderIndex
  std::string Text;                 // text
  int64_t EstimatedDurationMS = 0;  // estimatedDurationMs
};

struct GenerationScene {
  std::string ID;                          // id
  int64_t OrderIndex = 0;                  // orderIndex
  std::string Narration;                   // narration
  std::string TtsText;                     // ttsText, left out when empty
  std::string SubtitleText;                // subtitleText, left out when empty
  std::string VisualPrompt;                // visualPrompt
  std::string DubbingModel;                // dubbingModel, left out when empty
  std::string ReferenceVoicePath;          // referenceVoicePath, left out when empty
  std::string ReferenceVoiceName;          // referenceVoiceName, left out when empty
  int64_t DurationMS = 0;                  // durationMs
  double StartTime = 0;                    // startTime
  double EndTime = 0;                      // endTime
  std::string HTMLStatus;                  // htmlStatus (earlier name of sourceStatus)
  std::string SourceStatus;                // sourceStatus
  std::string AudioStatus;                 // audioStatus
  std::string SubtitleStatus;              // subtitleStatus
  std::string RenderStatus;                // renderStatus
  int64_t RenderProgress = 0;              // renderProgress, left out when 0
  std::string HTMLPath;                    // htmlPath, left out when empty (earlier name of sourcePath)
  std::string SourcePath;                  // sourcePath, left out when empty
  std::string SourceHash;                  // sourceHash, left out when empty
  std::string AudioPath;                   // audioPath, left out when empty
  std::string AudioSource;                 // audioSource, left out when empty
  std::string SubtitlePath;                // subtitlePath, left out when empty
  std::string RenderPath;                  // renderPath, left out when empty
  std::string ComposedPath;                // composedPath, left out when empty
  std::string Error;                       // error, left out when empty
  std::string RendererType;                // rendererType
  bool RendererLocked = false;             // rendererLocked
  NullableList<std::string> Capabilities;  // capabilities, left out when empty
  std::string SourceKind;                  // sourceKind
};

struct GenerationProject {
  std::string LLMProvider;                        // llmProvider, left out when empty
  std::string LLMModelName;                       // llmModelName, left out when empty
  std::string LLMLabel;                           // llmLabel, left out when empty
  std::string ServiceMode;                        // serviceMode
  std::string ID;                                 // id
  std::string Title;                              // title
  std::string Topic;                              // topic
  std::string Style;                              // style
  NullableList<std::string> StyleSkillIDs;        // styleSkillIds, left out when empty
  std::string StyleSkillPrompt;                   // styleSkillPrompt, left out when empty
  int64_t TargetDurationSec = 0;                  // targetDurationSec
  std::string Language;                           // language
  std::string DubbingModel;                       // dubbingModel
  std::string ReferenceVoicePath;                 // referenceVoicePath
  std::string ReferenceVoiceName;                 // referenceVoiceName
  std::string RendererMode;                       // rendererMode
  std::string Status;                             // status
  std::string Stage;                              // stage
  int64_t Progress = 0;                           // progress
  std::string Message;                            // message, left out when empty
  std::string Error;                              // error, left out when empty
  std::vector<GenerationScriptLine> ScriptLines;  // scriptLines, always a list
  std::vector<GenerationScene> Scenes;            // scenes, always a list
  std::string FinalVideoPath;                     // finalVideoPath, left out when empty
  std::string EditorProjectID;                    // editorProjectId, left out when empty
  std::string CreatedAt;                          // createdAt
  std::string UpdatedAt;                          // updatedAt
};

// The brief sent for creation and for a settings update; no key is left out.
struct CreateGenerationProjectInput {
  std::string LLMProvider;                  // llmProvider
  std::string LLMModelName;                 // llmModelName
  std::string LLMLabel;                     // llmLabel
  std::string ServiceMode;                  // serviceMode
  std::string Title;                        // title
  std::string Topic;                        // topic
  std::string Style;                        // style
  NullableList<std::string> StyleSkillIDs;  // styleSkillIds (null when absent)
  std::string StyleSkillPrompt;             // styleSkillPrompt
  int64_t TargetDurationSec = 0;            // targetDurationSec
  std::string Language;                     // language
  std::string DubbingModel;                 // dubbingModel
  std::string ReferenceVoicePath;           // referenceVoicePath
  std::string ReferenceVoiceName;           // referenceVoiceName
  std::string RendererMode;                 // rendererMode
};

nlohmann::ordered_json toJson(const GenerationScriptLine& v);
nlohmann::ordered_json toJson(const GenerationScene& v);
nlohmann::ordered_json toJson(const GenerationProject& v);
nlohmann::ordered_json toJson(const CreateGenerationProjectInput& v);
nlohmann::ordered_json toJson(const std::vector<GenerationScriptLine>& v);
nlohmann::ordered_json toJson(const std::vector<GenerationScene>& v);
nlohmann::ordered_json toJson(const std::vector<GenerationProject>& v);

// Decoding reads keys in any letter case, tolerates unknown and missing keys and throws
// tarvio::Error ("json: cannot decode ...") when a value has the wrong kind.
void fromJson(const nlohmann::ordered_json& j, GenerationScriptLine& out);
void fromJson(const nlohmann::ordered_json& j, GenerationScene& out);
void fromJson(const nlohmann::ordered_json& j, GenerationProject& out);
void fromJson(const nlohmann::ordered_json& j, CreateGenerationProjectInput& out);

// The file form of a project (two-space indentation) and its reading; decoding throws.
std::string encodeGenerationProjectFile(const GenerationProject& p);
GenerationProject decodeGenerationProject(std::string_view text);

}  // namespace tarvio
