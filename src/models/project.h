#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/free_json.h"
#include "models/nullable_list.h"

// The stored records of video projects and series. Field order is the key order of their JSON
// form; comments say which keys are left out when empty. The JSON mapping lives in
// project_json.cpp and goes through util/json_io like every other file of the system.
namespace tarvio {

// Project status values.
inline constexpr const char* kStatusUploaded = "uploaded";
inline constexpr const char* kStatusMediaReady = "media_ready";
inline constexpr const char* kStatusAnalyzing = "analyzing";
inline constexpr const char* kStatusAnalyzed = "analyzed";
inline constexpr const char* kStatusDubbing = "dubbing";
inline constexpr const char* kStatusDubbed = "dubbed";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusProcessing = "processing";  // legacy: read like "uploaded"
inline constexpr const char* kStatusExporting = "exporting";    // legacy: busy like "analyzing"

// Analysis step names.
inline constexpr const char* kStepSeparation = "separation";
inline constexpr const char* kStepTranscription = "transcription";
inline constexpr const char* kStepSubtitleOCR = "subtitle_ocr";
inline constexpr const char* kStepSubtitleRemove = "subtitle_remove";
inline constexpr const char* kStepDubbing = "dubbing";
inline constexpr const char* kStepDubbingAlignment = "dubbing_alignment";
inline constexpr const char* kStepLipSync = "lipsync";

struct AnalysisStepState {
  std::string status;
  double progress = 0;      // omitted when 0
  std::string message;      // omitted when empty
  std::string error;        // omitted when empty
  std::string startedAt;    // omitted when empty
  std::string completedAt;  // omitted when empty
  std::string updatedAt;    // omitted when empty
};

struct LangChild {
  std::string lang;
  std::string projectId;
  std::string name;  // omitted when empty
};

struct SubtitleSlice {
  double start = 0;
  double end = 0;
  std::string translation;
};

// Copied whole from the local AI server's segment record (snake_case keys), all keys written.
struct CloneReferenceInfo {
  std::string audioPath;        // audio_path
  std::string promptAudioPath;  // prompt_audio_path
  std::string text;
  std::string source;
  std::string sourcePath;       // source_path
  std::string sourceSegmentId;  // source_segment_id
  std::string textSource;       // text_source
  bool cropped = false;
  double duration = 0;
  bool needsReview = false;   // needs_review
  std::string reviewMessage;  // review_message
  int retryCount = 0;         // retry_count
};

struct ShadowStyle {
  int offsetX = 0;
  int offsetY = 0;
  int blur = 0;
  std::string color;
};

struct SubtitleStyle {
  std::string fontFamily;
  int fontSize = 0;
  std::string color;
  std::string backgroundColor;
  std::string position;
  std::string alignment;
  std::string borderColor;            // omitted when empty
  int borderWidth = 0;                // omitted when 0
  std::optional<ShadowStyle> shadow;  // omitted when absent
  double x = 0;                       // omitted when 0
  double y = 0;                       // omitted when 0
  double width = 0;                   // omitted when 0
  double height = 0;                  // omitted when 0
};

struct SubtitleArea {
  int yMin = 0;
  int yMax = 0;
  int xMin = 0;
  int xMax = 0;
};

struct SubtitleItem {
  std::string id;
  double startTime = 0;
  double endTime = 0;
  std::string textOriginal;
  std::string textTranslated;
  std::vector<SubtitleSlice> subtitleSlices;  // omitted when empty
  double subtitleSlicesStart = 0;
  double subtitleSlicesEnd = 0;
  std::string subtitleSlicesText;  // omitted when empty
  int dubbingGroupSize = 0;        // omitted when 0
  std::string audioUrl;
  std::string speakerId;
  std::string speakerName;
  std::string originAudioPath;
  double originAudioDuration = 0;                    // omitted when 0
  std::optional<CloneReferenceInfo> cloneReference;  // omitted when absent
  std::string cloneAudioPath;
  std::string cloneAudioAdjustPath;     // omitted when empty
  double cloneAudioDuration = 0;        // omitted when 0
  double cloneAudioAdjustDuration = 0;  // omitted when 0
  std::string segVideoPath;             // omitted when empty
  double segVideoDuration = 0;          // omitted when 0
  std::string segAdjustVideoPath;       // omitted when empty
  double segAdjustVideoDuration = 0;    // omitted when 0
  std::string cloneModel;               // omitted when empty
  bool isBgm = false;
  std::string bgmPath;                // omitted when empty
  std::string bgmAdjustPath;          // omitted when empty
  double bgmDuration = 0;             // omitted when 0
  double bgmAdjustedDuration = 0;     // omitted when 0
  std::optional<double> vocalVolume;  // omitted when absent (0 is kept)
  std::optional<double> bgmVolume;    // omitted when absent (0 is kept)
  std::string translationStyle;       // omitted when empty
  FreeJson durationFit;               // free object, omitted when empty
  FreeJson durationPolicy;            // free object, omitted when empty
  std::string candidateAudioPath;     // omitted when empty
  bool enableFineDubbing = false;     // omitted when false
  SubtitleStyle style;
  bool locked = false;
  bool needsRedub = false;
  std::string originalTextOriginal;
  std::string originalTextTranslated;
  double originalStartTime = 0;
  double originalEndTime = 0;
  std::string originalSpeakerId;
};

struct Clip {
  std::string id;
  std::string trackId;
  double startTime = 0;
  double duration = 0;
  double offset = 0;
  double autoDuration = 0;  // omitted when 0
  std::string sourceId;
  std::string sourceUrl;
  std::string type;
  std::string text;   // omitted when empty
  std::string color;  // omitted when empty
  bool wave = false;  // omitted when false
  double speed = 0;   // omitted when 0
};

struct Track {
  std::string id;
  std::string type;
  std::string name;
  NullableList<Clip> clips;
  bool muted = false;
  bool locked = false;
  bool hidden = false;
};

struct Project {
  std::string defaultCloneModel;  // omitted when empty
  std::string serviceMode;
  std::string dubbingCheckpoint;  // omitted when empty
  std::string id;
  std::string seriesId;  // omitted when empty
  std::string name;
  std::string status;
  double duration = 0;
  double sourceDuration = 0;  // omitted when 0
  std::string videoPath;
  std::string proxyVideoPath;
  std::string oriAudioPath;
  // The source video has no sound: oriAudioPath holds silence of its length, and speech analysis
  // cannot run.
  bool noAudioStream = false;  // omitted when false
  std::string vocalAudioPath;
  std::string bgmAudioPath;
  std::string separationBackend;  // omitted when empty
  std::string srcLang;
  std::string tgtLang;
  std::map<std::string, AnalysisStepState> analysisSteps;  // omitted when empty
  NullableList<SubtitleItem> subtitles;
  NullableList<Track> tracks;
  std::string createdAt;
  std::vector<SubtitleArea> subtitleAreas;                  // omitted when empty
  std::string subtitleOcrJsonPath;                          // omitted when empty
  std::string subtitleOcrSrtPath;                           // omitted when empty
  std::string subtitleRemovedVideoPath;                     // omitted when empty
  bool subtitleOnly = false;                                // omitted when false
  std::map<std::string, std::string> speakerNameOverrides;  // omitted when empty
  std::vector<std::string> targetLangs;                     // omitted when empty
  std::vector<LangChild> langChildren;                      // omitted when empty
  std::string parentId;                                     // omitted when empty
  bool isLangChild = false;                                 // omitted when false
  std::string translateStep;                                // omitted when empty
  // Raised by the store on every write, so a copy can tell whether the record moved on since it
  // was read; files of older versions have none (0).
  int64_t revision = 0;  // omitted when 0
};

struct Series {
  std::string id;
  std::string name;
  NullableList<std::string> projectIds;
  double totalDuration = 0;
  std::string status;
  std::string srcLang;
  std::string tgtLang;
  std::vector<std::string> tgtLangs;  // omitted when empty
  int speakerNum = 0;                 // omitted when 0
  std::string createdAt;
  bool autoMode = false;        // omitted when false
  std::string autoModeStatus;   // omitted when empty
  std::string autoModeStep;     // omitted when empty
  int currentEpisodeIndex = 0;  // omitted when 0
  std::string autoModeError;    // omitted when empty
  int completedCount = 0;       // omitted when 0
  int failedCount = 0;          // omitted when 0
  std::string dubbingModel;     // omitted when empty
  std::string serviceMode;      // omitted when empty
  std::string asrProvider;      // omitted when empty
  std::string llmProvider;      // omitted when empty
};

// The settings of one video export, as the interface sends them and the export task keeps them.
struct ExportOptions {
  std::string format;  // container and file extension ("mp4", "webm")
  bool burnSubtitle = false;
  bool useOriginalAudio = false;
  bool exportSubtitleFile = false;  // an SRT file beside the video
  SubtitleStyle subtitleStyle;      // default style of burnt subtitles
  std::string videoCodec;           // FFmpeg encoder; empty lets the encoding plan choose
  std::string audioCodec;
  int quality = 0;         // a fixed CRF; 0 lets the plan match the source
  std::string outputPath;  // empty: the automatic name in the project folder
  // The output's name was granted only while free: the finished video takes it only while it still
  // is. Set by the application from the write grant; no JSON field, so the page never sets it.
  bool outputMustBeNew = false;
};

// Built on request for the series view; never stored.
struct SeriesLanguageProject {
  std::string episodeId;
  std::string language;
  bool ready = false;
  std::string error;  // omitted when empty
  Project project;
};

// JSON mapping. Encoding gives the field-ordered form; decoding accepts missing and unknown keys,
// matches keys as written or, failing that, without regard to letter case, leaves a field alone
// for a JSON null, and throws tarvio::Error on a value of the wrong type.
nlohmann::ordered_json toJson(const AnalysisStepState& v);
nlohmann::ordered_json toJson(const LangChild& v);
nlohmann::ordered_json toJson(const SubtitleSlice& v);
nlohmann::ordered_json toJson(const CloneReferenceInfo& v);
nlohmann::ordered_json toJson(const ShadowStyle& v);
nlohmann::ordered_json toJson(const SubtitleStyle& v);
nlohmann::ordered_json toJson(const SubtitleArea& v);
nlohmann::ordered_json toJson(const SubtitleItem& v);
nlohmann::ordered_json toJson(const Clip& v);
nlohmann::ordered_json toJson(const Track& v);
nlohmann::ordered_json toJson(const Project& v);
nlohmann::ordered_json toJson(const Series& v);
nlohmann::ordered_json toJson(const SeriesLanguageProject& v);
nlohmann::ordered_json toJson(const std::vector<Project>& v);
nlohmann::ordered_json toJson(const std::vector<Series>& v);
nlohmann::ordered_json toJson(const ExportOptions& v);

void fromJson(const nlohmann::ordered_json& j, AnalysisStepState& out);
void fromJson(const nlohmann::ordered_json& j, SubtitleArea& out);
void fromJson(const nlohmann::ordered_json& j, SubtitleStyle& out);
void fromJson(const nlohmann::ordered_json& j, SubtitleItem& out);
void fromJson(const nlohmann::ordered_json& j, Track& out);
void fromJson(const nlohmann::ordered_json& j, Project& out);
void fromJson(const nlohmann::ordered_json& j, Series& out);
void fromJson(const nlohmann::ordered_json& j, SeriesLanguageProject& out);
void fromJson(const nlohmann::ordered_json& j, std::vector<Project>& out);
void fromJson(const nlohmann::ordered_json& j, std::vector<Series>& out);
void fromJson(const nlohmann::ordered_json& j, ExportOptions& out);

// Whole documents: parse text (throws tarvio::Error on invalid JSON or a wrong type).
Project decodeProject(std::string_view text);
Series decodeSeries(std::string_view text);
// The file form: two-space indentation, no newline after the closing brace.
std::string encodeProjectFile(const Project& p);
std::string encodeSeriesFile(const Series& s);

}  // namespace tarvio
