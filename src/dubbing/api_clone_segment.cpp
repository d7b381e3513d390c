/*
 * Converts dubbing segments between JSON and ApiCloneSegment and merges a segment into the
 * project's SubtitleItem. Decoding goes through a small checked reader that leaves defaults in
 * place for missing or null keys and throws on a wrong type, naming the field. Encoding writes
 * keys in a fixed order and leaves some out when they are empty, zero or unset. The merge mostly
 * overwrites only what the segment really carries, so a partial result does not wipe earlier work;
 * a duration policy that is accepted or awaits review is the main exception. The code keeps no
 * state between calls.
 */
#include "dubbing/api_clone_segment.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "config/engine_table.h"
#include "dubbing/duration_review.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

using J = nlohmann::json;
using OJ = nlohmann::ordered_json;

// Words for error messages only. The three number representations share one word, and anything not
// listed reads as "null".
const char* kindName(const J& v) {
  switch (v.type()) {
    case J::value_t::string:
      return "string";
    case J::value_t::boolean:
      return "bool";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float:
      return "number";
    case J::value_t::array:
      return "array";
    case J::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Reads the keys of one JSON object; a missing key or a null leaves the target alone.
class Reader {
 public:
  // Only a reference to the JSON is kept, so the value must outlive the reader. Refusing
  // non-objects here lets the lookups below assume an object.
  Reader(const J& j, const char* record) : j_(j), record_(record) {
    if (!j.is_object()) {
      throw Error(std::string("json: cannot decode ") + kindName(j) + " into " + record + ": not an object");
    }
  }

  // Missing and null look the same to callers. The returned pointer points into the JSON being
  // read.
  const J* find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void str(const char* key, std::string& out) const {
    if (const J* v = find(key)) {
      if (!v->is_string()) fail(*v, key, "string");
      out = v->get_ref<const std::string&>();
    }
  }
  void num(const char* key, double& out) const {
    if (const J* v = find(key)) {
      if (!v->is_number()) fail(*v, key, "number");
      out = v->get<double>();
    }
  }
  // The target stays unset when the key is absent, so an explicit 0 remains different from no
  // value.
  void num(const char* key, std::optional<double>& out) const {
    if (const J* v = find(key)) {
      if (!v->is_number()) fail(*v, key, "number");
      out = v->get<double>();
    }
  }
  // The range is checked in the stored 64-bit type before narrowing, so 3000000000 is refused
  // instead of wrapping to a negative number. A value written as 3.0 is held as a float and is
  // refused too.
  void integer(const char* key, int& out) const {
    if (const J* v = find(key)) {
      if (v->is_number_integer() || v->is_number_unsigned()) {
        bool fits = v->is_number_unsigned() ? v->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                                            : (v->get<int64_t>() >= INT32_MIN && v->get<int64_t>() <= INT32_MAX);
        if (fits) {
          out = static_cast<int>(v->get<int64_t>());
          return;
        }
      }
      fail(*v, key, "integer");
    }
  }
  void boolean(const char* key, bool& out) const {
    if (const J* v = find(key)) {
      if (!v->is_boolean()) fail(*v, key, "bool");
      out = v->get<bool>();
    }
  }
  // Free-form data is kept whole, but it must be an object: the merge looks up keys in the
  // duration policy without checking its type again.
  void object(const char* key, FreeJson& out) const {
    if (const J* v = find(key)) {
      if (!v->is_object()) fail(*v, key, "object");
      out.set(*v);
    }
  }

  // A string under "start" gives "json: cannot decode string into field apiCloneSegment.start of
  // type number".
  [[noreturn]] void fail(const J& v, const char* key, const char* want) const {
    throw Error(std::string("json: cannot decode ") + kindName(v) + " into field " + record_ + "." + key + " of type " +
                want);
  }

 private:
  const J& j_;
  const char* record_;
};

SubtitleSlice decodeSlice(const J& j) {
  Reader r(j, "SubtitleSlice");
  SubtitleSlice s;
  r.num("start", s.start);
  r.num("end", s.end);
  r.str("translation", s.translation);
  return s;
}

DubbingGroup decodeGroup(const J& j) {
  Reader r(j, "dubbingGroup");
  DubbingGroup g;
  if (const J* members = r.find("members")) {
    if (!members->is_array()) r.fail(*members, "members", "array");
    for (const auto& m : *members) {
      // A null member becomes a blank one instead of being skipped, because the merge takes the
      // group size from the member count.
      if (m.is_null()) {
        g.members.emplace_back();
        continue;
      }
      Reader mr(m, "dubbingGroupMember");
      DubbingGroupMember member;
      mr.str("id", member.id);
      mr.str("text", member.text);
      mr.str("translation", member.translation);
      g.members.push_back(std::move(member));
    }
  }
  return g;
}

// Unset slices are written as null and an empty list as []. Decoding keeps that difference, and
// the merge depends on it: unset leaves the item's slices alone, while an empty list replaces
// them.
OJ encodeSlices(const std::optional<std::vector<SubtitleSlice>>& slices) {
  if (!slices) return nullptr;
  OJ out = OJ::array();
  for (const auto& s : *slices) out.push_back(toJson(s));
  return out;
}

OJ encodeGroup(const DubbingGroup& g) {
  OJ members = OJ::array();
  for (const auto& m : g.members) {
    OJ mj = OJ::object();
    mj["id"] = m.id;
    mj["text"] = m.text;
    mj["translation"] = m.translation;
    members.push_back(std::move(mj));
  }
  OJ out = OJ::object();
  out["members"] = std::move(members);
  return out;
}

OJ freeValue(const FreeJson& v) { return toOrderedJson(v.get()); }

}  // namespace

CloneReferenceInfo decodeCloneReference(const J& j) {
  Reader r(j, "CloneReferenceInfo");
  CloneReferenceInfo c;
  r.str("audio_path", c.audioPath);
  r.str("prompt_audio_path", c.promptAudioPath);
  r.str("text", c.text);
  r.str("source", c.source);
  r.str("source_path", c.sourcePath);
  r.str("source_segment_id", c.sourceSegmentId);
  r.str("text_source", c.textSource);
  r.boolean("cropped", c.cropped);
  r.num("duration", c.duration);
  r.boolean("needs_review", c.needsReview);
  r.str("review_message", c.reviewMessage);
  r.integer("retry_count", c.retryCount);
  return c;
}

// One value of the wrong type fails the whole segment, nested records included. Keys not listed
// here are ignored, so they are lost when the segment is written back with toJson.
ApiCloneSegment decodeApiCloneSegment(const J& j) {
  Reader r(j, "apiCloneSegment");
  ApiCloneSegment s;
  if (const J* v = r.find("subtitle_slices")) {
    if (!v->is_array()) r.fail(*v, "subtitle_slices", "array");
    std::vector<SubtitleSlice> slices;
    slices.reserve(v->size());
    // Null entries become default slices, which keeps the positions of the others.
    for (const auto& e : *v) slices.push_back(e.is_null() ? SubtitleSlice{} : decodeSlice(e));
    s.subtitleSlices = std::move(slices);
  }
  if (const J* v = r.find("dubbing_group")) s.dubbingGroup = decodeGroup(*v);
  r.str("id", s.id);
  r.num("start", s.start);
  r.num("end", s.end);
  r.str("text", s.text);
  r.str("speaker", s.speaker);
  r.str("speaker_name", s.speakerName);
  r.str("translation", s.translation);
  r.str("ori_audio_path", s.oriAudioPath);
  r.num("ori_audio_duration", s.oriAudioDuration);
  // Set only when the key holds an object. An unset reference makes segmentCloneReference fall
  // back to the final_* fields.
  if (const J* v = r.find("clone_reference")) s.cloneReference = decodeCloneReference(*v);
  r.str("final_audio_path", s.finalAudioPath);
  r.str("final_text", s.finalText);
  r.str("clone_audio_path", s.cloneAudioPath);
  r.str("clone_audio_adjust_path", s.cloneAudioAdjustPath);
  r.num("clone_audio_duration", s.cloneAudioDuration);
  r.num("clone_audio_adjust_duration", s.cloneAudioAdjustDuration);
  r.str("seg_video_path", s.segVideoPath);
  r.num("seg_video_duration", s.segVideoDuration);
  r.str("seg_adjust_video_path", s.segAdjustVideoPath);
  r.num("seg_adjust_video_duration", s.segAdjustVideoDuration);
  r.boolean("is_bgm", s.isBgm);
  r.str("bgm_path", s.bgmPath);
  r.str("bgm_adjust_path", s.bgmAdjustPath);
  r.num("bgm_duration", s.bgmDuration);
  r.num("bgm_adjusted_duration", s.bgmAdjustedDuration);
  r.num("vocal_volume", s.vocalVolume);
  r.num("bgm_volume", s.bgmVolume);
  r.str("translation_style", s.translationStyle);
  r.object("duration_fit", s.durationFit);
  r.object("duration_policy", s.durationPolicy);
  r.str("candidate_audio_path", s.candidateAudioPath);
  r.boolean("enable_fine_dubbing", s.enableFineDubbing);
  r.num("source_start", s.sourceStart);
  r.num("source_end", s.sourceEnd);
  return s;
}

// Null stands for an empty list, while any other non-array is an error. A null element becomes a
// default segment, so the indexes of the result match those of the input. The first segment that
// cannot be decoded fails the whole list.
std::vector<ApiCloneSegment> decodeApiCloneSegments(const J& j) {
  std::vector<ApiCloneSegment> out;
  if (j.is_null()) return out;
  if (!j.is_array()) {
    throw Error(std::string("json: cannot decode ") + kindName(j) + " into a list of segments");
  }
  out.reserve(j.size());
  for (const auto& e : j) out.push_back(e.is_null() ? ApiCloneSegment{} : decodeApiCloneSegment(e));
  return out;
}

std::vector<ApiCloneSegment> parseApiCloneSegments(std::string_view text) {
  return decodeApiCloneSegments(jsonio::parseSorted(text));
}

// Three rules decide what is written. Plain fields always appear, even when empty; some strings
// and most durations are left out when empty or 0; optional values are left out only when unset. A
// field added to the struct must be added both here and in decodeApiCloneSegment, or it is lost on
// a save and reload.
OJ toJson(const ApiCloneSegment& s) {
  OJ j = OJ::object();
  j["subtitle_slices"] = encodeSlices(s.subtitleSlices);
  if (s.dubbingGroup) j["dubbing_group"] = encodeGroup(*s.dubbingGroup);
  j["id"] = s.id;
  j["start"] = s.start;
  j["end"] = s.end;
  j["text"] = s.text;
  j["speaker"] = s.speaker;
  if (!s.speakerName.empty()) j["speaker_name"] = s.speakerName;
  j["translation"] = s.translation;
  j["ori_audio_path"] = s.oriAudioPath;
  if (s.oriAudioDuration != 0) j["ori_audio_duration"] = s.oriAudioDuration;
  if (s.cloneReference) j["clone_reference"] = toJson(*s.cloneReference);
  if (!s.finalAudioPath.empty()) j["final_audio_path"] = s.finalAudioPath;
  if (!s.finalText.empty()) j["final_text"] = s.finalText;
  j["clone_audio_path"] = s.cloneAudioPath;
  j["clone_audio_adjust_path"] = s.cloneAudioAdjustPath;
  if (s.cloneAudioDuration != 0) j["clone_audio_duration"] = s.cloneAudioDuration;
  if (s.cloneAudioAdjustDuration != 0) j["clone_audio_adjust_duration"] = s.cloneAudioAdjustDuration;
  j["seg_video_path"] = s.segVideoPath;
  if (s.segVideoDuration != 0) j["seg_video_duration"] = s.segVideoDuration;
  j["seg_adjust_video_path"] = s.segAdjustVideoPath;
  if (s.segAdjustVideoDuration != 0) j["seg_adjust_video_duration"] = s.segAdjustVideoDuration;
  j["is_bgm"] = s.isBgm;
  j["bgm_path"] = s.bgmPath;
  j["bgm_adjust_path"] = s.bgmAdjustPath;
  if (s.bgmDuration != 0) j["bgm_duration"] = s.bgmDuration;
  if (s.bgmAdjustedDuration != 0) j["bgm_adjusted_duration"] = s.bgmAdjustedDuration;
  // This tests whether a value is present, not whether it is non-zero, so a volume of 0 is written
  // and survives a reload.
  if (s.vocalVolume) j["vocal_volume"] = *s.vocalVolume;
  if (s.bgmVolume) j["bgm_volume"] = *s.bgmVolume;
  j["translation_style"] = s.translationStyle;
  j["duration_fit"] = freeValue(s.durationFit);
  j["duration_policy"] = freeValue(s.durationPolicy);
  j["candidate_audio_path"] = s.candidateAudioPath;
  j["enable_fine_dubbing"] = s.enableFineDubbing;
  if (s.sourceStart) j["source_start"] = *s.sourceStart;
  if (s.sourceEnd) j["source_end"] = *s.sourceEnd;
  return j;
}

OJ toJson(const std::vector<ApiCloneSegment>& segments) {
  OJ out = OJ::array();
  for (const auto& s : segments) out.push_back(toJson(s));
  return out;
}

std::vector<ApiCloneSegment> readTranslationSegments(const std::filesystem::path& folder) {
  return parseApiCloneSegments(readStoreFile(folder / kTranslationFile));
}

// The segment's own field wins; otherwise the path is taken from the duration policy if it is a
// string there. An empty result means there is no candidate.
std::string segmentCandidateAudioPath(const ApiCloneSegment& s) {
  if (!s.candidateAudioPath.empty()) return s.candidateAudioPath;
  const J& policy = s.durationPolicy.get();
  if (policy.is_object()) {
    auto it = policy.find("candidate_audio_path");
    if (it != policy.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// A stored reference is returned as it is. Without one, a non-empty final_audio_path is turned
// into a reference whose audio and prompt are the same file and whose source is "legacy". With
// neither, the result is empty, which the merge uses to decide whether to drop the item's old
// reference.
std::optional<CloneReferenceInfo> segmentCloneReference(const ApiCloneSegment& s) {
  if (s.cloneReference) return s.cloneReference;
  if (s.finalAudioPath.empty()) return std::nullopt;
  CloneReferenceInfo legacy;
  legacy.audioPath = s.finalAudioPath;
  legacy.promptAudioPath = s.finalAudioPath;
  legacy.text = s.finalText;
  legacy.source = "legacy";
  return legacy;
}

// A name of white space only counts as missing. The fallback is returned untrimmed.
std::string localSpeakerName(const std::string& name, const std::string& fallback) {
  std::string trimmed = gostr::trimSpace(name);
  return trimmed.empty() ? fallback : trimmed;
}

// Merges one segment into an item in place. Empty strings, zero durations and unset optionals
// generally mean "not supplied" and leave the item's value alone. The order matters: the speaker
// id is set before the name that may fall back to it, and the duration policy comes after the
// audio fields because it may overrule them.
void applyLocalSegmentResult(SubtitleItem& item, const ApiCloneSegment& s) {
  // Reference: the new form, else the older final_* form; new dubbed audio without either drops
  // a reference that belonged to the old audio.
  if (auto reference = segmentCloneReference(s)) {
    item.cloneReference = std::move(*reference);
  } else if (!s.cloneAudioPath.empty()) {
    item.cloneReference.reset();
  }

  // The times and translation are stored beside the slices as the segment gives them, even if the
  // guarded assignments below leave the item's own times or text unchanged.
  if (s.subtitleSlices) {
    item.subtitleSlices = *s.subtitleSlices;
    item.subtitleSlicesStart = s.start;
    item.subtitleSlicesEnd = s.end;
    item.subtitleSlicesText = s.translation;
  }
  if (s.dubbingGroup) item.dubbingGroupSize = static_cast<int>(s.dubbingGroup->members.size());

  // A range of 0 to 0 is taken as no timing. 0 to 2.5 passes by the first test, and 3 to 3 passes
  // by the second.
  if (s.end > s.start || s.start != 0) {
    item.startTime = s.start;
    item.endTime = s.end;
  }
  if (!s.text.empty()) item.textOriginal = s.text;
  if (!s.translation.empty()) item.textTranslated = s.translation;
  if (!s.speaker.empty()) item.speakerId = s.speaker;

  // A supplied name replaces the old one, and a blank one turns into the speaker id just set
  // above. Without a name, the id only fills an empty name, so a name the item already has is
  // kept.
  if (!s.speakerName.empty()) {
    item.speakerName = localSpeakerName(s.speakerName, item.speakerId);
  } else if (item.speakerName.empty() && !s.speaker.empty()) {
    item.speakerName = s.speaker;
  }

  if (!s.oriAudioPath.empty()) item.originAudioPath = s.oriAudioPath;
  if (s.oriAudioDuration > 0) item.originAudioDuration = s.oriAudioDuration;

  if (!s.cloneAudioPath.empty()) {
    item.cloneAudioPath = s.cloneAudioPath;
    // An adjusted file was made from the earlier dubbed audio, so it must not stay beside a new
    // one. If the segment brings its own adjusted path, the next statement sets it.
    if (s.cloneAudioAdjustPath.empty()) item.cloneAudioAdjustPath.clear();
  }
  if (!s.cloneAudioAdjustPath.empty()) item.cloneAudioAdjustPath = s.cloneAudioAdjustPath;
  if (s.cloneAudioDuration > 0) item.cloneAudioDuration = s.cloneAudioDuration;
  if (s.cloneAudioAdjustDuration > 0) item.cloneAudioAdjustDuration = s.cloneAudioAdjustDuration;

  if (!s.segVideoPath.empty()) item.segVideoPath = s.segVideoPath;
  if (!s.segAdjustVideoPath.empty()) item.segAdjustVideoPath = s.segAdjustVideoPath;
  if (s.segVideoDuration > 0) item.segVideoDuration = s.segVideoDuration;
  if (s.segAdjustVideoDuration > 0) item.segAdjustVideoDuration = s.segAdjustVideoDuration;

  // A false flag changes nothing, so this merge can mark an item but not unmark it.
  if (s.isBgm) item.isBgm = true;

  if (!s.bgmPath.empty()) item.bgmPath = s.bgmPath;
  if (!s.bgmAdjustPath.empty()) item.bgmAdjustPath = s.bgmAdjustPath;
  if (s.bgmDuration > 0) item.bgmDuration = s.bgmDuration;
  if (s.bgmAdjustedDuration > 0) item.bgmAdjustedDuration = s.bgmAdjustedDuration;

  // The optionals are tested for presence, so a volume of 0 does reach the item.
  if (s.vocalVolume) item.vocalVolume = s.vocalVolume;
  if (s.bgmVolume) item.bgmVolume = s.bgmVolume;

  if (!s.translationStyle.empty()) item.translationStyle = s.translationStyle;
  if (!s.durationFit.get().is_null()) item.durationFit = s.durationFit;

  const J& policy = s.durationPolicy.get();
  if (!policy.is_null()) {
    item.durationPolicy = s.durationPolicy;
    auto model = policy.find("model");
    // The engine is recorded only when the segment brings dubbed audio; otherwise the item would
    // name an engine that did not make the audio it still holds.
    if (model != policy.end() && model->is_string() && !model->get_ref<const std::string&>().empty() &&
        (!s.cloneAudioPath.empty() || !s.cloneAudioAdjustPath.empty())) {
      item.cloneModel = CanonicalEngineCode(model->get<std::string>(), "clone");
    }
    auto status = policy.find("status");
    // The type is checked before reading, because get<std::string>() throws on any other JSON
    // type.
    bool accepted = status != policy.end() && status->is_string() && status->get<std::string>() == "accepted";
    // These plain assignments overrule the guarded ones above and also copy empty values. If the
    // item holds "a.wav" and a segment awaiting review has no dubbed path but the candidate
    // "c.wav", the item ends with an empty dubbed path and "c.wav" as its candidate.
    if (accepted || durationNeedsReview(policy)) {
      // The server's word is final here: it may withdraw dubbed audio that awaits review.
      item.cloneAudioPath = s.cloneAudioPath;
      item.cloneAudioAdjustPath = s.cloneAudioAdjustPath;
      item.cloneAudioDuration = s.cloneAudioDuration;
      item.cloneAudioAdjustDuration = s.cloneAudioAdjustDuration;
      item.segAdjustVideoPath = s.segAdjustVideoPath;
      item.segAdjustVideoDuration = s.segAdjustVideoDuration;
      // Uses the lookup with the policy fallback, so a candidate named only inside the policy is
      // found. With no candidate the item's old one is cleared.
      item.candidateAudioPath = segmentCandidateAudioPath(s);
    }
  }

  // Copied without a condition, so unlike is_bgm it can also be switched off by a segment.
  item.enableFineDubbing = s.enableFineDubbing;
}

}  // namespace tarvio
