#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/free_json.h"
#include "models/project.h"

// The local AI server's segment record: the element of its translation.json (which it writes into
// the project folder and this system only reads) and of the data list of its clone and alignment
// replies. Keys are snake_case. Absent keys read as empty text, 0, false or null; where a reader
// must tell "not given" from an empty value the field is optional.
namespace tarvio {

inline constexpr const char* kTranslationFile = "translation.json";

struct DubbingGroupMember {
  std::string id;
  std::string text;
  std::string translation;
};

// The subtitle lines of one speaker that the server merged into one dubbing segment.
struct DubbingGroup {
  std::vector<DubbingGroupMember> members;
};

struct ApiCloneSegment {
  // Null or absent: no slices given. An empty list is given (and replaces the line's slices).
  std::optional<std::vector<SubtitleSlice>> subtitleSlices;  // subtitle_slices
  std::optional<DubbingGroup> dubbingGroup;                  // dubbing_group
  std::string id;
  double start = 0;
  double end = 0;
  std::string text;
  std::string speaker;
  std::string speakerName;  // speaker_name
  std::string translation;
  std::string oriAudioPath;                          // ori_audio_path
  double oriAudioDuration = 0;                       // ori_audio_duration
  std::optional<CloneReferenceInfo> cloneReference;  // clone_reference
  std::string finalAudioPath;                        // final_audio_path (older form of the reference)
  std::string finalText;                             // final_text
  std::string cloneAudioPath;                        // clone_audio_path
  std::string cloneAudioAdjustPath;                  // clone_audio_adjust_path
  double cloneAudioDuration = 0;                     // clone_audio_duration
  double cloneAudioAdjustDuration = 0;               // clone_audio_adjust_duration
  std::string segVideoPath;                          // seg_video_path
  double segVideoDuration = 0;                       // seg_video_duration
  std::string segAdjustVideoPath;                    // seg_adjust_video_path
  double segAdjustVideoDuration = 0;                 // seg_adjust_video_duration
  bool isBgm = false;                                // is_bgm
  std::string bgmPath;                               // bgm_path
  std::string bgmAdjustPath;                         // bgm_adjust_path
  double bgmDuration = 0;                            // bgm_duration
  double bgmAdjustedDuration = 0;                    // bgm_adjusted_duration
  // Null or absent: no volume given; 0 is a volume.
  std::optional<double> vocalVolume;  // vocal_volume
  std::optional<double> bgmVolume;    // bgm_volume
  std::string translationStyle;       // translation_style
  // Free objects kept exactly as given; null when absent or null.
  FreeJson durationFit;            // duration_fit
  FreeJson durationPolicy;         // duration_policy
  std::string candidateAudioPath;  // candidate_audio_path
  bool enableFineDubbing = false;  // enable_fine_dubbing
  // The segment's time in the original video, when the server gives it.
  std::optional<double> sourceStart;  // source_start
  std::optional<double> sourceEnd;    // source_end
};

// Decodes one segment; unknown keys are ignored. Throws tarvio::Error on a value of the wrong type.
ApiCloneSegment decodeApiCloneSegment(const nlohmann::json& j);
// Decodes a list of segments (a JSON null is an empty list). Throws on anything but a list of
// segment objects.
std::vector<ApiCloneSegment> decodeApiCloneSegments(const nlohmann::json& j);
// Parses translation.json text (or a reply's data list).
std::vector<ApiCloneSegment> parseApiCloneSegments(std::string_view text);

// The server's form: keys in order; the keys marked optional by the server (speaker_name, the
// durations, the reference forms, the volumes, dubbing_group, source times) are left out when
// empty, every other key is always written.
nlohmann::ordered_json toJson(const ApiCloneSegment& s);
nlohmann::ordered_json toJson(const std::vector<ApiCloneSegment>& segments);

CloneReferenceInfo decodeCloneReference(const nlohmann::json& j);

// Reads and parses <folder>/translation.json. Throws (ErrFileNotExist-carrying error from the
// store's reader when missing, parse errors otherwise).
std::vector<ApiCloneSegment> readTranslationSegments(const std::filesystem::path& folder);

// The candidate audio of a segment: its own candidate_audio_path, else the policy's when that is a
// text, else empty.
std::string segmentCandidateAudioPath(const ApiCloneSegment& s);

// The voice reference a segment names: its clone_reference, else one made from the older final_*
// fields (source "legacy"), else none.
std::optional<CloneReferenceInfo> segmentCloneReference(const ApiCloneSegment& s);

// The trimmed name, or the fallback when nothing is left.
std::string localSpeakerName(const std::string& name, const std::string& fallback);

// Merges one server segment into an item in place. Never touches id, audioUrl, style, locked,
// needsRedub or the original* baseline.
void applyLocalSegmentResult(SubtitleItem& item, const ApiCloneSegment& s);

}  // namespace tarvio
