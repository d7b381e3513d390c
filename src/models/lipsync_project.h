#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/nullable_list.h"

// The records of standalone digital-human (lip-sync) projects, stored as
// lipsync_projects/<id>/project.json and listed in recent_lipsync_projects.json, and the payloads
// of the lip-sync render and voice-clone events. Field order is the key order of the JSON form;
// comments name the keys that are left out when empty.
namespace tarvio {

// Project status values; the store sets draft, rendering, completed and failed, the interface all.
inline constexpr const char* kLipSyncStatusDraft = "draft";
inline constexpr const char* kLipSyncStatusAudioReady = "audio_ready";
inline constexpr const char* kLipSyncStatusRendering = "rendering";
inline constexpr const char* kLipSyncStatusCompleted = "completed";
inline constexpr const char* kLipSyncStatusFailed = "failed";

struct LipSyncSubtitle {
  int64_t Index = 0;  // index
  double Start = 0;   // start (seconds)
  double End = 0;     // end (seconds)
  std::string Text;   // text
};

struct LipSyncProject {
  std::string ServiceMode;                  // serviceMode, stored normalised
  std::string ID;                           // id
  std::string Name;                         // name: the face video's file name at creation
  std::string Status;                       // status
  std::string CreatedAt;                    // createdAt (RFC 3339, local time)
  std::string UpdatedAt;                    // updatedAt
  std::string FaceVideoPath;                // faceVideoPath
  std::string FaceProxyVideoPath;           // faceProxyVideoPath
  std::string ScriptText;                   // scriptText
  bool SkipScript = false;                  // skipScript
  std::string ScriptLLMProvider;            // scriptLLMProvider, left out when empty
  std::string ContentVideoPath;             // contentVideoPath
  std::string ContentASRProvider;           // contentASRProvider, left out when empty
  std::string ContentSrcLang;               // contentSrcLang, left out when empty
  std::string VoiceVideoPath;               // voiceVideoPath, left out when empty
  std::string VoiceRefMode;                 // voiceRefMode: face, content, library, upload, direct
  std::string VoiceRefPath;                 // voiceRefPath
  std::string VoiceRefName;                 // voiceRefName
  std::string VoiceToneID;                  // voiceToneId
  std::string CloneLang;                    // cloneLang
  std::string CloneModel;                   // cloneModel
  std::string DubAudioPath;                 // dubAudioPath
  std::string DubAudioSource;               // dubAudioSource, left out when empty
  std::string ResultVideoPath;              // resultVideoPath
  std::string AsrProvider;                  // asrProvider
  NullableList<LipSyncSubtitle> Subtitles;  // subtitles (null until given)
  std::string SrtPath;                      // srtPath
  bool FineTune = false;                    // fineTune
  int64_t FaceID = 0;                       // faceId
};

// The state of a project's standalone render: the payload of lipsync:progress.
struct ActiveLipSyncState {
  std::string ProjectID;   // projectId
  bool IsRunning = false;  // isRunning
  double Progress = 0;     // progress, percent
  std::string Status;      // status: processing, success, failed; idle for a project never rendered
  std::string Message;     // message
  std::string ResultPath;  // resultPath
  std::string Error;       // error
};

// The payload of dhclone:progress.
struct CloneProgressState {
  bool IsRunning = false;  // isRunning
  double Progress = 0;     // progress
  std::string Status;      // status
  std::string Message;     // message
};

nlohmann::ordered_json toJson(const LipSyncSubtitle& v);
nlohmann::ordered_json toJson(const LipSyncProject& v);
nlohmann::ordered_json toJson(const std::vector<LipSyncProject>& v);
nlohmann::ordered_json toJson(const std::vector<LipSyncSubtitle>& v);
nlohmann::ordered_json toJson(const ActiveLipSyncState& v);
nlohmann::ordered_json toJson(const CloneProgressState& v);

// Keys match in any letter case, unknown keys are ignored, a value of the wrong kind is refused
// with the record and key named (as Go's decoder reads these files).
void fromJson(const nlohmann::ordered_json& j, LipSyncSubtitle& out);
void fromJson(const nlohmann::ordered_json& j, LipSyncProject& out);
void fromJson(const nlohmann::ordered_json& j, std::vector<LipSyncProject>& out);
void fromJson(const nlohmann::ordered_json& j, std::vector<LipSyncSubtitle>& out);

// The file forms: two-space indentation.
std::string encodeLipSyncProjectFile(const LipSyncProject& p);
LipSyncProject decodeLipSyncProject(std::string_view text);
std::string encodeLipSyncProjectList(const std::vector<LipSyncProject>& list);
// A null list reads as empty.
std::vector<LipSyncProject> decodeLipSyncProjectList(std::string_view text);

}  // namespace tarvio
