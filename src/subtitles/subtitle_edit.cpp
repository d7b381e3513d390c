/*
 * Applies edits of subtitle lines, speakers and styles to a project and keeps track of which lines
 * need dubbing again. Simple edits change the passed project in memory, then hand the store a copy
 * from before together with the edited one and take back what the store returns. Splitting and
 * merging instead send the work to the AI server and let the dubbing service apply the returned
 * list, after which the new lines are found by comparing ids. Style changes arrive as loose JSON,
 * where a missing or mistyped field leaves the old value alone.
 */
#include "subtitles/subtitle_edit.h"

#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "ai/local_ai_service.h"
#include "dubbing/dubbing_service.h"
#include "dubbing/dubbing_timeline.h"
#include "models/timeline_names.h"
#include "projects/project_manager.h"
#include "subtitles/subtitle_processing.h"
#include "util/errors.h"

namespace tarvio {

using json = nlohmann::json;

namespace {

// Numbers for integer style fields, truncated toward zero (held within the int range).
int truncatedInt(double v) {
  // NaN has to go first, since it fails both range comparisons and would reach the cast. 23.9
  // gives 23 and -1.5 gives -1.
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Calls apply only when the key exists with the right type. Callers rely on this to tell "not
// sent" from "sent as empty": an empty string is still applied.
template <typename F>
void ifString(const json& map, const char* key, F&& apply) {
  auto it = map.find(key);
  if (it != map.end() && it->is_string()) apply(it->get<std::string>());
}

template <typename F>
void ifNumber(const json& map, const char* key, F&& apply) {
  auto it = map.find(key);
  if (it != map.end() && it->is_number()) apply(it->get<double>());
}

// Null counts as no changes. The result refers either to the argument or to a static empty object,
// so it is valid only as long as the argument is.
const json& objectOrEmpty(const json& v, const char* what) {
  static const json empty = json::object();
  if (v.is_null()) return empty;
  if (!v.is_object()) throw Error(std::string("invalid argument ") + what + ": expected object");
  return v;
}

// The style keys that place or size a line, held back by ApplyStyleFromMapForProject while
// subtitle removal runs.
constexpr const char* kGeometryKeys[] = {"x", "y", "width", "height", "position", "alignment"};

}  // namespace

// Null, for the whole request or for a field, leaves the target as it was; a wrong type throws and
// names the field. The caller's defaults therefore survive absent values.
void fromJson(const nlohmann::ordered_json& j, SplitAudioSegmentRequest& out) {
  if (j.is_null()) return;
  if (!j.is_object())
    throw Error("json: cannot unmarshal " + std::string(j.type_name()) + " into SplitAudioSegmentRequest");
  if (auto it = j.find("seglist"); it != j.end() && !it->is_null()) {
    if (!it->is_array())
      throw Error("json: cannot unmarshal " + std::string(it->type_name()) + " into SplitAudioSegmentRequest.seglist");
    // Cleared only once a real array is present, so the pieces replace an earlier list and are not
    // appended to it.
    out.seglist.clear();
    for (const auto& piece : *it) {
      SplitAudioSegment s;
      fromJson(piece, s);
      out.seglist.push_back(std::move(s));
    }
  }
  if (auto it = j.find("serviceMode"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      throw Error("json: cannot unmarshal " + std::string(it->type_name()) +
                  " into SplitAudioSegmentRequest.serviceMode");
    out.serviceMode = it->get<std::string>();
  }
}

// A partial update: {"fontSize": 23.9} sets the size to 23 and touches nothing else. Sizes,
// borders and shadow numbers are truncated to whole numbers, while x, y, width and height keep
// their fractions.
void ApplyStyleFromMap(SubtitleStyle& style, const json& map) {
  if (!map.is_object()) return;
  ifString(map, "fontFamily", [&](std::string v) { style.fontFamily = std::move(v); });
  ifNumber(map, "fontSize", [&](double v) { style.fontSize = truncatedInt(v); });
  ifString(map, "color", [&](std::string v) { style.color = std::move(v); });
  ifString(map, "backgroundColor", [&](std::string v) { style.backgroundColor = std::move(v); });
  ifString(map, "position", [&](std::string v) { style.position = std::move(v); });
  ifString(map, "alignment", [&](std::string v) { style.alignment = std::move(v); });
  ifString(map, "borderColor", [&](std::string v) { style.borderColor = std::move(v); });
  ifNumber(map, "borderWidth", [&](double v) { style.borderWidth = truncatedInt(v); });
  ifNumber(map, "x", [&](double v) { style.x = v; });
  ifNumber(map, "y", [&](double v) { style.y = v; });
  ifNumber(map, "width", [&](double v) { style.width = v; });
  ifNumber(map, "height", [&](double v) { style.height = v; });
  if (auto it = map.find("shadow"); it != map.end() && it->is_object()) {
    // A shadow is created only when the map brings one, and an existing shadow keeps the fields
    // the map does not mention.
    if (!style.shadow) style.shadow = ShadowStyle{};
    ShadowStyle& s = *style.shadow;
    ifNumber(*it, "offsetX", [&](double v) { s.offsetX = truncatedInt(v); });
    ifNumber(*it, "offsetY", [&](double v) { s.offsetY = truncatedInt(v); });
    ifNumber(*it, "blur", [&](double v) { s.blur = truncatedInt(v); });
    ifString(*it, "color", [&](std::string v) { s.color = std::move(v); });
  }
}

void ApplyStyleFromMapForProject(const Project& project, SubtitleStyle& style, const json& map) {
  if (!map.is_object() || !subtitleStepRunning(project, kStepSubtitleRemove)) {
    ApplyStyleFromMap(style, map);
    return;
  }
  // The keys are removed from a copy, so the caller's map stays whole. Fonts, colours and the
  // other keys still take effect while removal runs.
  json kept = map;
  for (const char* key : kGeometryKeys) kept.erase(key);
  ApplyStyleFromMap(style, kept);
}

// Compares the line with the values recorded as its originals. Without a clone or a recorded
// translation there is nothing to compare with, and the flag stays as it was. Otherwise it is set
// afresh in both directions: undoing an edit by restoring the exact old values clears it. Times
// are compared exactly, so even a tiny shift counts.
void recomputeNeedsRedub(SubtitleItem& item) {
  if (item.cloneAudioPath.empty() || item.originalTextTranslated.empty()) return;
  item.needsRedub = item.textOriginal != item.originalTextOriginal ||
                    item.textTranslated != item.originalTextTranslated || item.startTime != item.originalStartTime ||
                    item.endTime != item.originalEndTime || item.speakerId != item.originalSpeakerId;
}

// Broader than recomputeNeedsRedub and without changing the item: a raised flag is enough by
// itself, and a line with audio is compared even if no original translation was recorded. In that
// case any present text counts as changed. A line whose audio path is blank and whose flag is down
// has no dubbing that could be out of date.
bool lineAwaitsRedub(const SubtitleItem& item) {
  if (item.needsRedub) return true;
  if (item.cloneAudioPath.find_first_not_of(" \t\n\v\f\r") == std::string::npos) return false;
  auto text = [](const std::string& now, const std::string& then) { return then.empty() ? !now.empty() : now != then; };
  auto time = [](double now, double then) { return then == 0 ? now != 0 : now != then; };
  return text(item.textOriginal, item.originalTextOriginal) || text(item.textTranslated, item.originalTextTranslated) ||
         time(item.startTime, item.originalStartTime) || time(item.endTime, item.originalEndTime) ||
         text(item.speakerId, item.originalSpeakerId);
}

// An override that is empty or merely repeats the id carries no information and is not recorded.
void applySpeakerNameOverride(Project& project, const std::string& speakerId, const std::string& name) {
  if (speakerId.empty() || name.empty() || speakerId == name) return;
  project.speakerNameOverrides[speakerId] = name;
}

// An empty log function is replaced by noLog(), so the methods can call log_ without testing it.
SubtitleEditService::SubtitleEditService(ProjectManager& store, LogFunc log)
    : store_(store), log_(log ? std::move(log) : noLog()) {}

SubtitleEditService NewSubtitleEditService(ProjectManager& store, LogFunc log) {
  return SubtitleEditService(store, std::move(log));
}

// A failure is logged and becomes an empty string, so split and merge still go on to the server.
std::string SubtitleEditService::projectFolder(const std::string& projectId) const {
  try {
    return store_.EnsureProjectDirectory(projectId).string();
  } catch (const std::exception& e) {
    // The server decides what an unknown folder means.
    log_("[SubtitleEdit] project folder of " + projectId + " unavailable: " + e.what());
    return {};
  }
}

// Every check comes before the first change, so a bad argument, an unknown id or invalid times
// throw with the project untouched. Only the fields present in the changes are applied; after the
// item itself, its clips on the timeline are brought along and the result goes to the store.
void SubtitleEditService::UpdateSubtitle(Project& project, const std::string& itemId, const json& changesArg) {
  const json& changes = objectOrEmpty(changesArg, "updates");
  // Taken before any edit: ApplyProjectChange receives it as the state the change started from.
  const Project base = project;
  SubtitleItem* item = nullptr;
  for (SubtitleItem& s : project.subtitles) {
    if (s.id == itemId) {
      item = &s;
      break;
    }
  }
  if (!item) throw Error("subtitle not found: " + itemId);

  // Collected first and applied later, so that the times can be checked together before anything
  // is written.
  std::optional<std::string> textOriginal, textTranslated, speakerId, speakerName;
  std::optional<double> startTime, endTime;
  ifString(changes, "textOriginal", [&](std::string v) { textOriginal = std::move(v); });
  ifString(changes, "textTranslated", [&](std::string v) { textTranslated = std::move(v); });
  ifNumber(changes, "startTime", [&](double v) { startTime = v; });
  ifNumber(changes, "endTime", [&](double v) { endTime = v; });
  ifString(changes, "speakerId", [&](std::string v) { speakerId = std::move(v); });
  ifString(changes, "speakerName", [&](std::string v) { speakerName = std::move(v); });

  // Times from the page or the agent: an item never starts before 0 or ends before it starts.
  if (startTime || endTime) {
    const double start = startTime.value_or(item->startTime);
    const double end = endTime.value_or(item->endTime);
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || end < 0 || end < start) {
      throw Error(kInvalidSubtitleTimes);
    }
  }

  if (textOriginal) item->textOriginal = *textOriginal;
  if (textTranslated) item->textTranslated = *textTranslated;
  if (startTime) item->startTime = *startTime;
  if (endTime) item->endTime = *endTime;
  if (speakerId) item->speakerId = *speakerId;
  if (speakerName) item->speakerName = *speakerName;
  // Runs after the speaker id is assigned, so when both are sent the name is recorded under the
  // new speaker, not the old one.
  if (speakerName) applySpeakerNameOverride(project, item->speakerId, *speakerName);
  // Must follow the text, time and speaker changes, as it compares their final values. Style has
  // no part in that comparison, so restyling never asks for new dubbing.
  recomputeNeedsRedub(*item);
  if (auto it = changes.find("style"); it != changes.end() && it->is_object()) {
    ApplyStyleFromMapForProject(project, item->style, *it);
  }

  // Clips are tied to the line by sourceId, on whatever track they lie. Only overlay clips take
  // over the translated text.
  for (Track& track : project.tracks) {
    for (Clip& clip : track.clips) {
      if (clip.sourceId != itemId) continue;
      if (startTime) clip.startTime = *startTime;
      if (endTime) clip.duration = *endTime - (startTime ? *startTime : item->startTime);
      if (track.type == "overlay" && textTranslated) clip.text = *textTranslated;
    }
  }
  // The assignment replaces the subtitle list, so the item pointer must not be used after this.
  project = store_.ApplyProjectChange(base, project, ChangeOwner::User);
}

// Renames the speaker in each of its lines, in the override table and on its dubbing track. An id
// that no line uses ends quietly, without a store write.
void SubtitleEditService::UpdateSpeaker(Project& project, const std::string& speakerId, const std::string& newName) {
  const Project base = project;
  bool found = false;
  for (SubtitleItem& s : project.subtitles) {
    if (s.speakerId != speakerId) continue;
    s.speakerName = newName;
    found = true;
  }
  if (!found) return;
  applySpeakerNameOverride(project, speakerId, newName);
  // Dubbing tracks are found by an id made of the prefix and the speaker id, which does not change
  // with the name.
  const std::string trackId = std::string(kTrackDubPrefix) + speakerId;
  for (Track& t : project.tracks) {
    if (t.id == trackId) t.name = DubbingTrackName(newName);
  }
  project = store_.ApplyProjectChange(base, project, ChangeOwner::User);
}

std::vector<SubtitleItem> SubtitleEditService::SplitSubtitle(Project& project, const std::string& projectId,
                                                             const std::string& itemId,
                                                             const std::vector<SplitAudioSegment>& pieces,
                                                             IAIService& ai) {
  // Ids from before the split; they are compared again once the project has been updated to tell
  // new pieces from old lines.
  std::set<std::string> before;
  bool exists = false;
  for (const SubtitleItem& s : project.subtitles) {
    before.insert(s.id);
    exists = exists || s.id == itemId;
  }
  if (!exists) throw Error("subtitle " + itemId + " not found");

  const std::string folder = projectFolder(projectId);
  log_("[SplitAudioSegment] Splitting segment " + itemId + " into " + std::to_string(pieces.size()) + " parts");
  std::vector<SubtitleItem> items;
  try {
    items = ai.SplitAudio(SplitAudioRequest{folder, itemId, pieces});
  } catch (const std::exception& e) {
    throw wrap("split audio failed", e);
  }
  if (items.empty()) throw Error("split audio returned empty data");
  log_("[SplitAudioSegment] API returned " + std::to_string(items.size()) + " total segments (full translation_data)");
  try {
    // The server returns the full list of lines, not just the pieces, so it is applied to the
    // project as a whole. The callback sets the status back to analyzed, and the id of the split
    // line is passed along.
    NewDubbingService(&store_, log_)
        .ApplyAudioEditResults(project, std::move(items), [](Project& p) { p.status = kStatusAnalyzed; }, {itemId});
  } catch (const std::exception& e) {
    throw wrap("apply split result failed", e);
  }

  // Only ids unknown before the split are returned. A piece that kept an earlier id is in the
  // project but not in this list.
  std::vector<SubtitleItem> created;
  for (const SubtitleItem& s : project.subtitles) {
    if (!before.count(s.id)) created.push_back(s);
  }
  log_("[SplitAudioSegment] Identified " + std::to_string(created.size()) + " new sub-segments");
  return created;
}

// Checks that the lines exist and are neighbours, has the server merge them, applies the returned
// list and then looks for the merged line. The result is a copy, so changing it does not affect
// the project.
SubtitleItem SubtitleEditService::MergeSubtitles(Project& project, const std::string& projectId,
                                                 const std::vector<std::string>& itemIds, LocalAIService& ai) {
  if (itemIds.size() < 2) throw Error("at least 2 subtitles required to merge");
  const std::set<std::string> wanted(itemIds.begin(), itemIds.end());
  std::vector<size_t> positions;
  for (size_t i = 0; i < project.subtitles.size(); ++i) {
    if (wanted.count(project.subtitles[i].id)) positions.push_back(i);
  }
  // A repeated id fails here too: {a, a} asks for two lines but matches one position. Passing this
  // check also means that positions is not empty, which front() and back() below depend on.
  if (positions.size() != itemIds.size()) {
    throw Error("not all subtitles found: expected " + std::to_string(itemIds.size()) + ", got " +
                std::to_string(positions.size()));
  }
  // Positions are gathered in project order, so the order of itemIds does not matter: 3, 4, 5 pass
  // and 3, 5 do not.
  for (size_t i = 1; i < positions.size(); ++i) {
    if (positions[i] != positions[i - 1] + 1) throw Error("subtitles must be adjacent to merge");
  }
  // Saved now because the positions no longer fit once the new list has been applied; the search
  // by time below needs them.
  const double firstStart = project.subtitles[positions.front()].startTime;
  const double lastEnd = project.subtitles[positions.back()].endTime;

  log_("[MergeSubtitleSegments] Merging " + std::to_string(itemIds.size()) + " segments via ai-server");
  std::vector<SubtitleItem> items;
  try {
    items = ai.MergeAudio(projectFolder(projectId), itemIds);
  } catch (const std::exception& e) {
    throw wrap("merge audio failed", e);
  }
  if (items.empty()) throw Error("merge audio returned empty data");

  std::set<std::string> before;
  for (const SubtitleItem& s : project.subtitles) before.insert(s.id);
  try {
    NewDubbingService(&store_, log_)
        .ApplyAudioEditResults(
            project, std::move(items), [](Project& p) { p.status = kStatusAnalyzed; }, wanted);
  } catch (const std::exception& e) {
    throw wrap("apply merge result failed", e);
  }

  const SubtitleItem* merged = nullptr;
  for (const SubtitleItem& s : project.subtitles) {
    if (!before.count(s.id)) {
      merged = &s;
      break;
    }
  }
  // With no new id, the merged line must have kept an earlier one, so it is searched by time: the
  // first line that spans the old range, give or take 0.01 seconds. For lines covering 2 to 6
  // seconds it must start by 2.01 and end no earlier than 5.99.
  if (!merged) {
    for (const SubtitleItem& s : project.subtitles) {
      if (s.startTime <= firstStart + 0.01 && s.endTime >= lastEnd - 0.01) {
        merged = &s;
        break;
      }
    }
  }
  if (!merged) throw Error("failed to identify merged segment in response");
  return *merged;
}

}  // namespace tarvio
