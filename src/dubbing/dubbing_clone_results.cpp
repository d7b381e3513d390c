/*
 * Checks clone replies and merges their segments into subtitle items. The three merges build on
 * each other: the full merge makes one item per segment, the review merge appends the items no
 * segment accounts for, and the single merge then puts user edits back on the neighbours of the
 * target. Each works on copies and returns a new list. The single merge relies on the first items
 * of that list standing in segment order, so the lower merges must keep that order.
 */
#include "dubbing/dubbing_clone_results.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "dubbing/duration_review.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

using J = nlohmann::json;

// Only the outer fields of a reply; data stays raw JSON so that the code can be judged before the
// segments are decoded.
struct Envelope {
  int code = 0;
  std::string message;
  J data;
};

// Absent or null fields keep their defaults, so a null body gives code 0 with no message. A wrong
// type throws, as does a body that is neither null nor an object.
Envelope decodeEnvelope(std::string_view body) {
  J j = jsonio::parseSorted(body);
  Envelope env;
  if (j.is_null()) return env;
  if (!j.is_object()) throw Error("json: cannot decode reply envelope: not an object");
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    if (!(it->is_number_integer() || it->is_number_unsigned())) {
      throw Error("json: cannot decode field code of the reply envelope: not an integer");
    }
    int64_t code = it->get<int64_t>();
    // Checked before narrowing, since 4294967496 cut to 32 bits could otherwise pass as 200.
    if (code < INT32_MIN || code > INT32_MAX) throw Error("json: reply code out of range");
    env.code = static_cast<int>(code);
  }
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("json: cannot decode field message of the reply envelope: not a string");
    env.message = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end()) env.data = *it;
  return env;
}

std::map<std::string, const SubtitleItem*> indexById(const std::vector<SubtitleItem>& items) {
  std::map<std::string, const SubtitleItem*> idx;
  for (const auto& item : items) idx[item.id] = &item;  // a later item with the same id wins
  return idx;
}

// Absent times read as 0, so 0 to 0 means none were given. 0 to 3 counts because the end is later,
// and a start of 5 counts whatever the end is.
bool carriesTimes(const ApiCloneSegment& s) { return s.end > s.start || s.start != 0; }

}  // namespace

// Works on the raw body and reports failure as a return value: parse errors are caught and
// wrapped. Segments are decoded only for a 409, so a pass with code 0 or 200 says nothing about
// the data.
std::optional<Error> cloneResponseError(std::string_view body) {
  Envelope env;
  try {
    env = decodeEnvelope(body);
  } catch (const std::exception& e) {
    return wrap("无法解析本地配音服务响应", e);
  }
  if (env.code == 0 || env.code == 200) return std::nullopt;
  if (env.code == 409) {
    try {
      auto segments = decodeApiCloneSegments(env.data);
      if (!validateCloneResponse(409, env.message, segments)) return std::nullopt;
    } catch (const std::exception&) {
      // An undecodable 409 is a failure like any other code below.
    }
  }
  std::string msg = gostr::trimSpace(env.message);
  if (msg.empty()) msg = "本地配音服务处理失败，请查看服务日志";
  return Error("配音服务错误（" + std::to_string(env.code) + "）：" + msg);
}

// Stricter than cloneResponseError about the code: 0 is refused here. One segment needing review
// is enough to accept a 409.
std::optional<Error> validateCloneResponse(int code, const std::string& message,
                                           const std::vector<ApiCloneSegment>& segments) {
  if (code != 200 && code != 409) return Error("API Error: " + message);
  if (segments.empty()) return Error("配音响应缺少片段数据: " + message);
  if (code == 200) return std::nullopt;
  for (const auto& s : segments) {
    if (durationNeedsReview(s.durationPolicy)) return std::nullopt;
  }
  return Error("配音冲突响应缺少 needs_review 状态: " + message);
}

// Items that no segment names are dropped from the result, and a segment with an unknown id
// becomes a new item with a default style.
std::vector<SubtitleItem> mergeFullCloneResults(const std::vector<SubtitleItem>& items,
                                                const std::vector<ApiCloneSegment>& segments) {
  const auto idx = indexById(items);
  std::vector<SubtitleItem> out;
  out.reserve(segments.size());
  for (const auto& seg : segments) {
    auto it = idx.find(seg.id);
    const bool existing = it != idx.end();
    SubtitleItem item;
    if (existing) {
      item = *it->second;
    } else {
      item.id = seg.id;
      item.style.fontFamily = "Arial";
      item.style.fontSize = 24;
      item.style.color = "#FFFFFF";
      // A group segment looks like the first line it merged.
      if (seg.dubbingGroup && !seg.dubbingGroup->members.empty()) {
        auto first = idx.find(seg.dubbingGroup->members.front().id);
        if (first != idx.end()) item.style = first->second->style;
      }
    }
    // Taken before the segment is applied, because the shift between shown and baseline times
    // can't be recovered once the times are overwritten.
    const double oldStart = item.startTime;
    const double oldEnd = item.endTime;
    const double oldOriginalStart = item.originalStartTime;
    const double oldOriginalEnd = item.originalEndTime;
    applyLocalSegmentResult(item, seg);
    if (existing) {
      // Keeps the user's shift: with a start of 12 over a baseline of 10, a move to 15 puts the
      // baseline at 13. An unmoved time leaves its baseline alone.
      if (item.startTime != oldStart) item.originalStartTime = item.startTime - (oldStart - oldOriginalStart);
      if (item.endTime != oldEnd) item.originalEndTime = item.endTime - (oldEnd - oldOriginalEnd);
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Group members count as named because their lines were merged into the group's segment; appending
// them too would show the same speech twice. The remaining items go at the end in their old order,
// not sorted by time.
std::vector<SubtitleItem> mergeReviewCloneResults(const std::vector<SubtitleItem>& items,
                                                  const std::vector<ApiCloneSegment>& segments) {
  std::vector<SubtitleItem> out = mergeFullCloneResults(items, segments);
  std::set<std::string> named;
  for (const auto& seg : segments) {
    named.insert(seg.id);
    if (seg.dubbingGroup) {
      for (const auto& m : seg.dubbingGroup->members) named.insert(m.id);
    }
  }
  for (const auto& item : items) {
    if (!named.count(item.id)) out.push_back(item);
  }
  return out;
}

// The target takes the server's values as merged. For other segments with a known item, a field
// that differs from its baseline is treated as a user edit and restored from the old item.
std::vector<SubtitleItem> mergeSingleCloneResults(const std::vector<SubtitleItem>& items,
                                                  const std::vector<ApiCloneSegment>& segments,
                                                  const std::string& targetId) {
  std::vector<SubtitleItem> out = mergeReviewCloneResults(items, segments);
  const auto idx = indexById(items);
  for (size_t i = 0; i < segments.size(); ++i) {
    const ApiCloneSegment& seg = segments[i];
    if (seg.id == targetId) continue;
    auto it = idx.find(seg.id);
    if (it == idx.end()) continue;
    const SubtitleItem& old = *it->second;
    // Index i fits both lists because the full merge wrote one item per segment first; the review
    // merge only appends after them.
    SubtitleItem& r = out[i];
    if (old.textOriginal != old.originalTextOriginal) r.textOriginal = old.textOriginal;
    if (old.textTranslated != old.originalTextTranslated) r.textTranslated = old.textTranslated;
    if (old.speakerId != old.originalSpeakerId) {
      r.speakerId = old.speakerId;
      r.speakerName = old.speakerName;
    }
    // The segment's times become the new baseline and the old shift is added on top: an old start
    // of 12 over a baseline of 10 with a segment start of 20 gives 22. Without times in the
    // segment, the merged ones stay.
    if (carriesTimes(seg)) {
      r.originalStartTime = seg.start;
      r.originalEndTime = seg.end;
      r.startTime = old.startTime - old.originalStartTime + seg.start;
      r.endTime = old.endTime - old.originalEndTime + seg.end;
    }
  }
  return out;
}

}  // namespace tarvio
