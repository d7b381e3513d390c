#pragma once
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/ai_service.h"
#include "models/project.h"
#include "util/log_func.h"

// The user's corrections of a project's subtitle items: texts, times, speakers and styles are
// changed on the record here; audio segments are split, merged, remixed or restored by the local AI
// server, whose complete segment list then replaces the items and rebuilds the timeline.
namespace tarvio {

class LocalAIService;
class ProjectManager;

inline constexpr const char* kInvalidSubtitleTimes = "字幕时间无效：时间不能为负数，结束时间不能早于开始时间";

// A split of one segment as the page asks for it: the pieces go to the server unchanged.
struct SplitAudioSegmentRequest {
  std::vector<SplitAudioSegment> seglist;  // seglist
  std::string serviceMode;                 // serviceMode; empty means local
};
void fromJson(const nlohmann::ordered_json& j, SplitAudioSegmentRequest& out);

// Style from a style map (a JSON object): each key present with its type overwrites that field,
// numbers for integer fields are truncated toward zero, other keys and types are ignored. A
// "shadow" object creates the shadow record when there is none.
void ApplyStyleFromMap(SubtitleStyle& style, const nlohmann::json& styleMap);
// The same, except that while the project's subtitle removal runs the geometry keys (x, y, width,
// height, position, alignment) are dropped: burnt subtitles are then placed over the areas.
void ApplyStyleFromMapForProject(const Project& project, SubtitleStyle& style, const nlohmann::json& styleMap);

// The re-dub mark of an item with dubbed audio and a snapshot: set while text, times or speaker
// differ from the snapshot, cleared when all are equal again. Other items are left alone.
void recomputeNeedsRedub(SubtitleItem& item);

// Whether an item's dubbing is out of date, by the rule the subtitle table's banner applies
// (frontend/src/lib/redub.ts, held together by tests/fixtures/redub/cases.json): the item is
// marked, or it has dubbed audio and a dubbed field differs from its snapshot (with no snapshot:
// holds a value at all; an empty text or a 0 counts as no value).
bool lineAwaitsRedub(const SubtitleItem& item);

// Maps the speaker id to the name in the project's overrides when both are set and differ.
void applySpeakerNameOverride(Project& project, const std::string& speakerId, const std::string& name);

class SubtitleEditService {
 public:
  SubtitleEditService(ProjectManager& store, LogFunc log);

  // Applies a change map ({textOriginal, textTranslated, startTime, endTime, speakerId, speakerName,
  // style}; other keys and types ignored) to one item, lets its clips follow and saves. Times that
  // would be negative or end before the start are refused with kInvalidSubtitleTimes.
  void UpdateSubtitle(Project& project, const std::string& itemId, const nlohmann::json& changes);

  // Splits an item on the server; returns the items of the new list whose ids are new.
  std::vector<SubtitleItem> SplitSubtitle(Project& project, const std::string& projectId, const std::string& itemId,
                                          const std::vector<SplitAudioSegment>& pieces, IAIService& ai);

  // Merges adjacent items on the server; returns the merged item.
  SubtitleItem MergeSubtitles(Project& project, const std::string& projectId, const std::vector<std::string>& itemIds,
                              LocalAIService& ai);

  // Renames a speaker on its items and its dubbing track; saves only when an item has the speaker.
  void UpdateSpeaker(Project& project, const std::string& speakerId, const std::string& newName);

  const LogFunc& log() const { return log_; }

 private:
  std::string projectFolder(const std::string& projectId) const;

  ProjectManager& store_;
  LogFunc log_;
};

// A service over the store; a missing log function logs nothing.
SubtitleEditService NewSubtitleEditService(ProjectManager& store, LogFunc log = {});

}  // namespace tarvio
