// The segment record of translation.json and of the clone replies: decoding, the server's written
// form, and the merge of one segment into a subtitle item.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dubbing/api_clone_segment.h"
#include "models/ai_records.h"
#include "util/errors.h"
#include "util/json_io.h"

using namespace tarvio;
using J = nlohmann::json;

namespace {

// Pins how a segment record travels from JSON to ApiCloneSegment, back to JSON and into a
// SubtitleItem. seg wraps one object in a list because the parser expects one. Two tables drive
// most of the checks: one decodes a record and repeats its checks after a round trip, the other
// prepares an item, applies a segment and looks at what changed. Absent, null, empty and zero
// values are kept apart throughout, because the merge acts on the difference.
ApiCloneSegment seg(const std::string& text) { return parseApiCloneSegments("[" + text + "]").at(0); }

}  // namespace

TEST(ApiCloneSegmentCodec, AbsentNullAndZeroStayApart) {
  // One row of the table. The check runs twice, on the decoded segment and on the one written and
  // read back, so it must not depend on the original JSON text.
  struct Case {
    const char* name;
    const char* json;
    std::function<void(const ApiCloneSegment&)> check;
  };
  const std::vector<Case> cases = {
      {"absent keys read as empty values", R"({"id":"a"})",
       [](const ApiCloneSegment& s) {
         EXPECT_EQ(s.id, "a");
         EXPECT_EQ(s.start, 0);
         EXPECT_EQ(s.text, "");
         EXPECT_FALSE(s.isBgm);
         // Volumes, slices, group, reference and source times are optional, so an absent key
         // leaves them unset. Plain fields such as start cannot tell absent from 0.
         EXPECT_FALSE(s.vocalVolume);
         EXPECT_FALSE(s.subtitleSlices);
         EXPECT_FALSE(s.dubbingGroup);
         EXPECT_FALSE(s.cloneReference);
         // A raw JSON field holds null when its key is absent, not an empty object.
         EXPECT_TRUE(s.durationPolicy.get().is_null());
         EXPECT_FALSE(s.sourceStart);
       }},
      {"null volume is no volume, 0 is a volume", R"({"vocal_volume":null,"bgm_volume":0})",
       [](const ApiCloneSegment& s) {
         EXPECT_FALSE(s.vocalVolume);
         // Zero is a real volume and must stay set; treating it as absent would make the merge
         // keep the old volume.
         ASSERT_TRUE(s.bgmVolume);
         EXPECT_EQ(*s.bgmVolume, 0);
       }},
      {"subtitle_slices null", R"({"subtitle_slices":null})",
       [](const ApiCloneSegment& s) { EXPECT_FALSE(s.subtitleSlices); }},
      {"subtitle_slices []", R"({"subtitle_slices":[]})",
       [](const ApiCloneSegment& s) {
         // An empty list is a given value and a null is not: the merge replaces an item's slices
         // with the first and leaves them alone for the second.
         ASSERT_TRUE(s.subtitleSlices);
         EXPECT_TRUE(s.subtitleSlices->empty());
       }},
      {"policy objects kept whole",
       R"({"duration_policy":{"status":"needs_review","x":{"deep":[1,2]}},"duration_fit":{"ratio":1.25}})",
       [](const ApiCloneSegment& s) {
         // The policy is not mapped to fields, so nested keys this code does not know survive
         // reading and writing.
         EXPECT_EQ(s.durationPolicy.get(), J::parse(R"({"status":"needs_review","x":{"deep":[1,2]}})"));
         EXPECT_EQ(s.durationFit.get(), J::parse(R"({"ratio":1.25})"));
       }},
      {"unknown keys ignored", R"({"id":"b","future_key":{"a":1},"another":[1]})",
       [](const ApiCloneSegment& s) { EXPECT_EQ(s.id, "b"); }},
      {"group, reference and source times", R"({"dubbing_group":{"members":[{"id":"x","text":"t","translation":"u"}]},
          "clone_reference":{"audio_path":"r.wav","retry_count":2,"needs_review":true},"source_start":0,"source_end":3.5})",
       [](const ApiCloneSegment& s) {
         ASSERT_TRUE(s.dubbingGroup);
         ASSERT_EQ(s.dubbingGroup->members.size(), 1u);
         EXPECT_EQ(s.dubbingGroup->members[0].translation, "u");
         ASSERT_TRUE(s.cloneReference);
         EXPECT_EQ(s.cloneReference->audioPath, "r.wav");
         EXPECT_EQ(s.cloneReference->retryCount, 2);
         EXPECT_TRUE(s.cloneReference->needsReview);
         ASSERT_TRUE(s.sourceStart);
         // The source start is optional so that 0, the very beginning, differs from no source
         // time.
         EXPECT_EQ(*s.sourceStart, 0);
         EXPECT_EQ(*s.sourceEnd, 3.5);
       }},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message; without it, a failing check would not show which
    // row it belongs to.
    SCOPED_TRACE(c.name);
    ApiCloneSegment s = seg(c.json);
    c.check(s);
    // Written and read back, the segment says the same.
    ApiCloneSegment back = decodeApiCloneSegment(toSortedJson(toJson(s)));
    // Comparing the encoded text also covers fields that the row's check does not look at.
    EXPECT_EQ(jsonio::encode(toJson(back)), jsonio::encode(toJson(s)));
    c.check(back);
  }
}

TEST(ApiCloneSegmentCodec, WrittenFormKeepsAlwaysKeysAndOmitsOptionalOnes) {
  ApiCloneSegment s;
  s.id = "a";
  s.bgmVolume = 0;
  auto j = toJson(s);
  // The key must be written even though its value is null. contains is asked first because
  // operator[] on a non-const JSON object inserts a null for a missing key, so is_null alone would
  // prove nothing.
  EXPECT_TRUE(j.contains("subtitle_slices") && j["subtitle_slices"].is_null());
  EXPECT_TRUE(j["duration_policy"].is_null());
  EXPECT_EQ(j["clone_audio_adjust_path"], "");
  EXPECT_EQ(j["enable_fine_dubbing"], false);
  EXPECT_FALSE(j.contains("speaker_name"));
  // A length of 0 is left out, while the empty adjust path and the false flag above are written.
  // Whether an empty value appears thus depends on the key.
  EXPECT_FALSE(j.contains("clone_audio_duration"));
  EXPECT_FALSE(j.contains("vocal_volume"));
  // The optional volumes are omitted when unset, not when zero, so this 0 is written and the unset
  // vocal volume is not.
  EXPECT_EQ(j["bgm_volume"], 0);
  EXPECT_FALSE(j.contains("dubbing_group"));
  EXPECT_FALSE(j.contains("source_start"));
  // The written form keeps a fixed key order and does not sort by name, so its first key can be
  // checked.
  EXPECT_EQ(j.begin().key(), "subtitle_slices");
}

TEST(ApiCloneSegmentCodec, RejectsWrongShapes) {
  EXPECT_THROW(parseApiCloneSegments(R"({"id":"a"})"), Error);
  // A number given as a string is rejected and not converted.
  EXPECT_THROW(parseApiCloneSegments(R"([{"start":"1"}])"), Error);
  EXPECT_THROW(parseApiCloneSegments(R"([{"duration_policy":"needs_review"}])"), Error);
  EXPECT_THROW(parseApiCloneSegments("[{"), Error);
  // A bare null stands for an empty list, the one input here that is not a list and still does not
  // throw.
  EXPECT_TRUE(parseApiCloneSegments("null").empty());
}

TEST(ApplyLocalSegmentResult, MapsTheServerSegment) {
  struct Case {
    const char* name;
    std::function<void(SubtitleItem&)> before;
    const char* segment;
    std::function<void(const SubtitleItem&)> check;
  };
  // Gives an item a full set of old dubbing results, so a row can show which of them survive the
  // merge.
  auto dubbed = [](SubtitleItem& i) {
    i.cloneAudioPath = "old.wav";
    i.cloneAudioAdjustPath = "old_adj.wav";
    i.cloneAudioDuration = 2;
    i.cloneReference = CloneReferenceInfo{.audioPath = "ref.wav"};
  };
  const std::vector<Case> cases = {
      {"start 0 end 0 keeps times", [](SubtitleItem& i) { i.startTime = 4, i.endTime = 5; }, R"({"start":0,"end":0})",
       [](const SubtitleItem& i) {
         // The pair 0 and 0 stands for no times and must not overwrite the item's own.
         EXPECT_EQ(i.startTime, 4);
         EXPECT_EQ(i.endTime, 5);
       }},
      {"start 3 end 2 sets times", [](SubtitleItem&) {}, R"({"start":3,"end":2})",
       [](const SubtitleItem& i) {
         // Other times are copied as they stand, here even with the end before the start.
         EXPECT_EQ(i.startTime, 3);
         EXPECT_EQ(i.endTime, 2);
       }},
      {"blank speaker name falls back to the speaker", [](SubtitleItem& i) { i.speakerName = "Old"; },
       R"({"speaker":"spk2","speaker_name":"   "})",
       [](const SubtitleItem& i) {
         EXPECT_EQ(i.speakerId, "spk2");
         // A name that is present but blank is replaced by the speaker id. The next row leaves the
         // key out, and then the old name stays.
         EXPECT_EQ(i.speakerName, "spk2");
       }},
      {"no speaker name keeps an existing one", [](SubtitleItem& i) { i.speakerName = "Old"; }, R"({"speaker":"spk2"})",
       [](const SubtitleItem& i) { EXPECT_EQ(i.speakerName, "Old"); }},
      {"needs_review withdraws dubbed audio", dubbed,
       R"({"clone_audio_path":"","duration_policy":{"status":"needs_review","candidate_audio_path":"cand.wav"}})",
       [](const SubtitleItem& i) {
         // An empty audio path alone would keep the old files. Together with needs_review it
         // withdraws them, and the fitted path and the length go too, as they describe the same
         // audio.
         EXPECT_EQ(i.cloneAudioPath, "");
         EXPECT_EQ(i.cloneAudioAdjustPath, "");
         EXPECT_EQ(i.cloneAudioDuration, 0);
         EXPECT_EQ(i.candidateAudioPath, "cand.wav");
         EXPECT_TRUE(i.cloneReference);  // no new audio: the reference stays
       }},
      {"other status keeps dubbed audio", dubbed, R"({"clone_audio_path":"","duration_policy":{"status":"fitted"}})",
       [](const SubtitleItem& i) {
         // The same empty path under a status that does not call for review changes nothing, so
         // the earlier dubbing stays in use.
         EXPECT_EQ(i.cloneAudioPath, "old.wav");
         EXPECT_EQ(i.cloneAudioAdjustPath, "old_adj.wav");
       }},
      {"integrity required without check is decisive", dubbed, R"({"duration_policy":{"integrity_required":true}})",
       [](const SubtitleItem& i) { EXPECT_EQ(i.cloneAudioPath, ""); }},
      {"integrity passed is not decisive", dubbed,
       R"({"duration_policy":{"status":"x","integrity_required":true,"integrity_check":{"status":"passed"}}})",
       [](const SubtitleItem& i) { EXPECT_EQ(i.cloneAudioPath, "old.wav"); }},
      {"new audio without reference clears it; no adjust clears adjust", dubbed, R"({"clone_audio_path":"new.wav"})",
       [](const SubtitleItem& i) {
         // The old reference and the fitted file belonged to the replaced audio, so new audio that
         // brings neither clears both.
         EXPECT_FALSE(i.cloneReference);
         EXPECT_EQ(i.cloneAudioPath, "new.wav");
         EXPECT_EQ(i.cloneAudioAdjustPath, "");
       }},
      {"legacy reference", [](SubtitleItem&) {}, R"({"final_audio_path":"f.wav","final_text":"hello"})",
       [](const SubtitleItem& i) {
         // Records without a clone_reference object get one built from final_audio_path and
         // final_text, marked "legacy" as its source.
         ASSERT_TRUE(i.cloneReference);
         EXPECT_EQ(i.cloneReference->audioPath, "f.wav");
         EXPECT_EQ(i.cloneReference->promptAudioPath, "f.wav");
         EXPECT_EQ(i.cloneReference->text, "hello");
         EXPECT_EQ(i.cloneReference->source, "legacy");
       }},
      {"empty slice list is given",
       [](SubtitleItem& i) {
         i.subtitleSlices = {{0, 1, "x"}};
       },
       R"({"start":1,"end":2,"translation":"tr","subtitle_slices":[]})",
       [](const SubtitleItem& i) {
         // The old slice is removed because an empty list was given. Times and translation are
         // stored with it and record which state of the item the list belongs to.
         EXPECT_TRUE(i.subtitleSlices.empty());
         EXPECT_EQ(i.subtitleSlicesStart, 1);
         EXPECT_EQ(i.subtitleSlicesEnd, 2);
         EXPECT_EQ(i.subtitleSlicesText, "tr");
       }},
      {"null slices change nothing",
       [](SubtitleItem& i) {
         i.subtitleSlices = {{0, 1, "x"}};
       },
       R"({"subtitle_slices":null,"dubbing_group":{"members":[{"id":"a"},{"id":"b"}]}})",
       [](const SubtitleItem& i) {
         // Null leaves the slices alone, but the group size is independent of them and still
         // updated.
         EXPECT_EQ(i.subtitleSlices.size(), 1u);
         EXPECT_EQ(i.dubbingGroupSize, 2);
       }},
      {"volumes: null keeps, 0 sets",
       [](SubtitleItem& i) {
         i.vocalVolume = 0.7;
         i.bgmVolume = 0.5;
       },
       R"({"vocal_volume":null,"bgm_volume":0})",
       [](const SubtitleItem& i) {
         // The null volume keeps 0.7, while the given 0 replaces 0.5.
         EXPECT_EQ(*i.vocalVolume, 0.7);
         EXPECT_EQ(*i.bgmVolume, 0);
       }},
      {"policy model sets the canonical clone model with audio", [](SubtitleItem&) {},
       R"({"clone_audio_path":"a.wav","duration_policy":{"model":"qk-v02"}})",
       [](const SubtitleItem& i) { EXPECT_EQ(i.cloneModel, "qk-v02"); }},
      {"policy model ignored without audio", [](SubtitleItem&) {}, R"({"duration_policy":{"model":"qk-v02"}})",
       [](const SubtitleItem& i) { EXPECT_EQ(i.cloneModel, ""); }},
      {"fine dubbing always copied; is_bgm never cleared",
       [](SubtitleItem& i) {
         i.enableFineDubbing = true;
         i.isBgm = true;
       },
       R"({"is_bgm":false})",
       [](const SubtitleItem& i) {
         // The flag is absent from the segment, reads as false and overwrites the item's true.
         // is_bgm works in one direction only: an explicit false does not clear it.
         EXPECT_FALSE(i.enableFineDubbing);
         EXPECT_TRUE(i.isBgm);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubtitleItem item;
    // These three values belong to the project and not to the server, so they are set before each
    // row and compared after it. The segments carry no id, so a merge that copied it would blank
    // "keep".
    item.id = "keep";
    item.locked = true;
    item.originalStartTime = 9;
    c.before(item);
    applyLocalSegmentResult(item, seg(c.segment));
    EXPECT_EQ(item.id, "keep");
    EXPECT_TRUE(item.locked);
    EXPECT_EQ(item.originalStartTime, 9);
    c.check(item);
  }
}

TEST(AIRecords, CloneAllRequestAndModelRoundTrip) {
  CloneAllRequest r;
  r.ProjectPath = "/p";
  r.Model = "qk-v01";
  r.DeferSubtitleAlignment = true;
  SubtitleItem it;
  it.id = "a";
  // Zero is set on purpose: the check after the round trip shows that it comes back as a value and
  // not as unset.
  it.vocalVolume = 0;
  r.Segments.push_back(it);
  auto j = toJson(r);
  EXPECT_EQ(j["project_path"], "/p");
  EXPECT_EQ(j["segments"][0]["id"], "a");
  CloneAllRequest back;
  fromJson(j, back);
  EXPECT_EQ(back.Model, "qk-v01");
  EXPECT_TRUE(back.DeferSubtitleAlignment);
  ASSERT_EQ(back.Segments.size(), 1u);
  ASSERT_TRUE(back.Segments[0].vocalVolume);

  Model m{"qk-v02", "Tarvio·Velin", "vc"};
  Model mb;
  fromJson(toJson(m), mb);
  // Comparing the encoded string also fixes the key order and shows that characters outside ASCII
  // are written as they are, not as escapes.
  EXPECT_EQ(jsonio::encode(toJson(mb)), R"({"id":"qk-v02","name":"Tarvio·Velin","type":"vc"})");
}
