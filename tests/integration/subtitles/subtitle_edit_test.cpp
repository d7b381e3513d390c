// Editing subtitle items and audio segments through the bound methods: the re-dub mark, clips that
// follow, style rules while removal runs, speakers across language children, and the server's
// segment edits against the local AI stand-in.
#include <gtest/gtest.h>

#include <filesystem>

#include "dubbing/dubbing_timeline.h"
#include "models/timeline_names.h"
#include "subtitle_rig.h"
#include "subtitles/subtitle_edit.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Speaker id and speaker name start out equal, so a later rename shows up as a name that differs
// from the id.
SubtitleItem item(const std::string& id, double start, double end, const std::string& speaker, bool dubbed) {
  SubtitleItem s;
  s.id = id;
  s.startTime = start;
  s.endTime = end;
  s.textOriginal = "原文" + id;
  s.textTranslated = "text " + id;
  s.speakerId = speaker;
  s.speakerName = speaker;
  s.style = defaultSubtitleStyle();
  // The snapshot fields copy the item's current text, times and speaker, so a freshly built dubbed
  // item has nothing to re-dub. The edits below are measured against this copy; without it the
  // tests could not show the mark turning on and off.
  if (dubbed) {
    s.cloneAudioPath = "clone/" + id + ".wav";
    s.originalTextOriginal = s.textOriginal;
    s.originalTextTranslated = s.textTranslated;
    s.originalStartTime = start;
    s.originalEndTime = end;
    s.originalSpeakerId = speaker;
  }
  return s;
}

// Five items (s1 and s3 dubbed), their timeline with a dubbing track for SPK_B, and the server's
// translation.json to match.
Project editable(SubtitleRig& rig, const std::string& name = "edit") {
  Project p = rig.newProject(name);
  // The items lie end to end, one second each from 0 to 5, and both speakers have a dubbed and an
  // undubbed item. The merge and clip checks below count on these exact times and on this order.
  p.subtitles = {item("s1", 0, 1, "SPK_A", true), item("s2", 1, 2, "SPK_A", false), item("s3", 2, 3, "SPK_B", true),
                 item("s4", 3, 4, "SPK_B", false), item("s5", 4, 5, "SPK_B", false)};
  // The dubbed audio lies where the server keeps it: in the project's folder.
  const std::filesystem::path folder = rig.store().EnsureProjectDirectory(p.id);
  // This has to run before the project is saved and before translation.json is written, so that
  // both hold the same full path. Items without dubbing keep their empty path; joining it would
  // turn it into the folder itself.
  for (SubtitleItem& s : p.subtitles) {
    if (!s.cloneAudioPath.empty()) s.cloneAudioPath = (folder / s.cloneAudioPath).string();
  }
  p.tracks = BuildInitialTracks(p, p.subtitles);
  Track dub;
  dub.id = std::string(kTrackDubPrefix) + "SPK_B";
  dub.type = "audio";
  dub.name = DubbingTrackName("SPK_B");
  Clip c;
  c.id = "clip_dub_s3";
  // The sourceId ties the clip to its item, and clipOf searches by it. Start 2 and duration 1
  // repeat the times of s3, so a moved item can be compared with a moved clip.
  c.sourceId = "s3";
  c.type = "dubbing";
  c.startTime = 2;
  c.duration = 1;
  dub.clips.push_back(c);
  p.tracks.push_back(dub);
  p.status = kStatusDubbed;
  rig.store().UpdateProject(p);
  json segments = json::array();
  for (const auto& s : p.subtitles) {
    segments.push_back({{"id", s.id},
                        {"start", s.startTime},
                        {"end", s.endTime},
                        {"text", s.textOriginal},
                        {"translation", s.textTranslated},
                        {"speaker", s.speakerId},
                        {"clone_audio_path", s.cloneAudioPath}});
  }
  writeFile(rig.store().EnsureProjectDirectory(p.id) / "translation.json", segments.dump());
  // The project is read back from the store, so the tests start from what was saved and not from
  // the local copy.
  return rig.store().GetProject(p.id);
}

// The reference points into p, so p must outlive its use. Passing the temporary project returned
// by edit works because it lives until the end of the full expression. A missing item throws,
// which fails the test with the id in the message.
const SubtitleItem& itemOf(const Project& p, const std::string& id) {
  for (const auto& s : p.subtitles) {
    if (s.id == id) return s;
  }
  throw std::runtime_error("no item " + id);
}

// The track id is part of the search because one item can have clips on several tracks, such as a
// subtitle clip and a dubbing clip.
const Clip& clipOf(const Project& p, const std::string& trackId, const std::string& sourceId) {
  for (const auto& t : p.tracks) {
    if (t.id != trackId) continue;
    for (const auto& c : t.clips) {
      if (c.sourceId == sourceId) return c;
    }
  }
  throw std::runtime_error("no clip for " + sourceId);
}

// Counts from the creation of the rig, since events pile up in the shell. The comparison gives
// true or false and adds 1 or 0, so announcements of other projects are left out.
size_t updates(SubtitleRig& rig, const std::string& id) {
  size_t n = 0;
  for (const auto& e : rig.f.shell.eventsNamed("project:updated")) n += e.payload == id;
  return n;
}

}  // namespace

TEST(SubtitleEdit, ItemEditsMarkRedubsAndMoveClips) {
  SubtitleRig rig;
  const Project p = editable(rig);
  // Reloads after the call, so the checks see the stored result. Every use adds one announcement
  // to the total compared at the end of the test; adding or removing an edit means changing that
  // number.
  auto edit = [&](const std::string& itemId, const json& changes) {
    rig.call("UpdateSubtitle", {p.id, itemId, changes});
    return rig.store().GetProject(p.id);
  };

  // The re-dub mark follows the dubbed snapshot both ways; an undubbed item never gets it.
  EXPECT_TRUE(itemOf(edit("s1", {{"textTranslated", "changed"}}), "s1").needsRedub);
  // Putting the dubbed text back clears the mark, so it is a comparison with the snapshot and not
  // a flag that stays once set. The end time does the same next: 1.2 differs from the dubbed 1,
  // and going back to 1 clears it, with the unknown field ignored.
  EXPECT_FALSE(itemOf(edit("s1", {{"textTranslated", "text s1"}}), "s1").needsRedub);
  EXPECT_TRUE(itemOf(edit("s1", {{"endTime", 1.2}}), "s1").needsRedub);
  EXPECT_FALSE(itemOf(edit("s1", {{"endTime", 1}, {"unknown", 5}}), "s1").needsRedub);
  EXPECT_FALSE(itemOf(edit("s2", {{"textOriginal", "other"}}), "s2").needsRedub);

  // A start alone moves the clip and keeps its length; start and end set both.
  Project moved = edit("s2", {{"startTime", 1.25}});
  EXPECT_DOUBLE_EQ(clipOf(moved, kTrackSubtitle, "s2").startTime, 1.25);
  EXPECT_DOUBLE_EQ(clipOf(moved, kTrackSubtitle, "s2").duration, 1);
  moved = edit("s2", {{"startTime", 1.1}, {"endTime", 1.9}, {"textTranslated", "新译文"}});
  EXPECT_DOUBLE_EQ(clipOf(moved, kTrackSubtitle, "s2").startTime, 1.1);
  // The length follows from the new times, 1.9 - 1.1 = 0.8. With the end alone sent next, the
  // stored start is used: 1.7 - 1.1 = 0.6.
  EXPECT_DOUBLE_EQ(clipOf(moved, kTrackSubtitle, "s2").duration, 0.8);
  EXPECT_EQ(clipOf(moved, kTrackSubtitle, "s2").text, "新译文");
  moved = edit("s2", {{"endTime", 1.7}});
  EXPECT_DOUBLE_EQ(clipOf(moved, kTrackSubtitle, "s2").duration, 0.6);
  moved = edit("s3", {{"startTime", 2.1}});
  EXPECT_DOUBLE_EQ(clipOf(moved, std::string(kTrackDubPrefix) + "SPK_B", "s3").startTime, 2.1) << "every track";

  // Times from the page or the agent that make no sense are refused and change nothing.
  for (const json& bad : {json{{"startTime", -0.5}}, json{{"endTime", 1.0}}, json{{"startTime", 3}, {"endTime", 2}},
                          json{{"endTime", -1}}}) {
    // At this point s2 runs from 1.1 to 1.7, so an end of 1.0 sent alone is refused against the
    // stored start, although it is a valid time by itself.
    EXPECT_EQ(rig.error("UpdateSubtitle", {p.id, "s2", bad}), kInvalidSubtitleTimes) << bad.dump();
  }
  EXPECT_DOUBLE_EQ(itemOf(rig.store().GetProject(p.id), "s2").startTime, 1.1);
  EXPECT_DOUBLE_EQ(itemOf(edit("s2", {{"startTime", "0"}}), "s2").startTime, 1.1) << "a time as text is ignored";

  // Style values: integers truncated, wrong types ignored, a shadow created on first use.
  Project styled = edit("s2", {{"style", {{"fontSize", 28.9}, {"borderWidth", 2.7}, {"shadow", json::object()}}}});
  EXPECT_EQ(itemOf(styled, "s2").style.fontSize, 28);
  EXPECT_EQ(itemOf(styled, "s2").style.borderWidth, 2);
  EXPECT_TRUE(itemOf(styled, "s2").style.shadow.has_value());
  styled = edit("s2", {{"style", {{"fontSize", "30"}, {"color", 5}, {"shadow", {{"blur", 3.9}}}}}});
  // The text "30" and the number given as a colour leave the earlier 28 and the default white in
  // place, while the valid blur in the same change still goes through, cut from 3.9 to 3.
  EXPECT_EQ(itemOf(styled, "s2").style.fontSize, 28);
  EXPECT_EQ(itemOf(styled, "s2").style.color, "#FFFFFF");
  EXPECT_EQ(itemOf(styled, "s2").style.shadow->blur, 3);

  // A speaker name becomes the speaker's override.
  EXPECT_EQ(edit("s1", {{"speakerName", "Alice"}}).speakerNameOverrides.at("SPK_A"), "Alice");

  EXPECT_EQ(rig.error("UpdateSubtitle", {p.id, "nope", json::object()}), "subtitle not found: nope");
  // A result of 0 from rfind with position 0 means the message begins with this prefix; the rest
  // of the message is left open.
  EXPECT_EQ(rig.error("UpdateSubtitle", {"missing-project", "s1", json::object()}).rfind("failed to get project: ", 0),
            0u);
  // The edit with the time sent as text counts too, because it succeeded without moving anything.
  // The refused times and the unknown ids add nothing.
  EXPECT_EQ(updates(rig, p.id), 13u) << "one announcement per successful edit";
}

TEST(SubtitleEdit, GeometryWaitsWhileRemovalRuns) {
  SubtitleRig rig;
  const Project p = editable(rig);
  rig.store().UpdateProjectAnalysisStep(p.id, kStepSubtitleRemove, "processing", "擦除中");
  // Mixes placement with a colour on purpose: while removal runs the call must succeed, apply the
  // colour and leave x, y and position alone.
  const json change = {{"style", {{"x", 30}, {"y", 40}, {"position", "top"}, {"color", "#00FF00"}}}};
  rig.call("UpdateSubtitle", {p.id, "s1", change});
  rig.call("UpdateAllSubtitlesStyle", {p.id, {{"width", 80}, {"fontFamily", "Noto Sans"}}});
  Project during = rig.store().GetProject(p.id);
  EXPECT_EQ(itemOf(during, "s1").style.color, "#00FF00");
  EXPECT_EQ(itemOf(during, "s1").style.x, 0);
  EXPECT_EQ(itemOf(during, "s1").style.position, "");
  EXPECT_EQ(itemOf(during, "s3").style.fontFamily, "Noto Sans");
  // The same call set the font family, so the width is held back field by field and the rest of
  // the change is kept.
  EXPECT_EQ(itemOf(during, "s3").style.width, 0);

  // Recognition running does not hold geometry back; only removal does.
  rig.store().UpdateProjectAnalysisStep(p.id, kStepSubtitleRemove, "completed", "完成");
  // Removal is completed before recognition starts, so recognition is the one step of the two
  // still processing when the same change is sent again.
  rig.store().UpdateProjectAnalysisStep(p.id, kStepSubtitleOCR, "processing", "识别中");
  rig.call("UpdateSubtitle", {p.id, "s1", change});
  rig.call("UpdateAllSubtitlesStyle", {p.id, {{"width", 80}}});
  Project after = rig.store().GetProject(p.id);
  EXPECT_EQ(itemOf(after, "s1").style.x, 30);
  EXPECT_EQ(itemOf(after, "s1").style.position, "top");
  EXPECT_EQ(itemOf(after, "s5").style.width, 80);
}

TEST(SubtitleEdit, RenamingASpeaker) {
  SubtitleRig rig;
  const Project p = editable(rig);
  rig.call("UpdateSpeaker", {p.id, "SPK_B", "Bob"});
  Project after = rig.store().GetProject(p.id);
  for (const char* id : {"s3", "s4", "s5"}) EXPECT_EQ(itemOf(after, id).speakerName, "Bob");
  EXPECT_EQ(itemOf(after, "s1").speakerName, "SPK_A");
  EXPECT_EQ(after.speakerNameOverrides.at("SPK_B"), "Bob");
  bool renamed = false;
  // The track keeps its id, which is built from the speaker id, and just its displayed name
  // changes. Code that finds the track by id goes on working after a rename.
  for (const auto& t : after.tracks) renamed = renamed || (t.id == "track_dub_SPK_B" && t.name == "配音 - Bob");
  EXPECT_TRUE(renamed);

  // A speaker nobody has: nothing is saved, the project is still announced.
  const fs::path file = rig.store().EnsureProjectDirectory(p.id) / "project.json";
  // The whole file is compared as text before and after, so even a save that changed a single
  // field would be noticed.
  const std::string stored = readFile(file);
  const size_t before = updates(rig, p.id);
  rig.call("UpdateSpeaker", {p.id, "SPK_Z", "Zed"});
  EXPECT_EQ(readFile(file), stored);
  EXPECT_EQ(updates(rig, p.id), before + 1);
}

TEST(SubtitleEdit, SpeakerOfOneItemInEveryLanguage) {
  SubtitleRig rig;
  Project parent = editable(rig, "parent");
  Project en = editable(rig, "en");
  Project ja = editable(rig, "ja");
  parent.langChildren = {{"en", en.id, "英语"}, {"ja", ja.id, "日语"}};
  rig.store().UpdateProject(parent);
  // The links are set in both directions, parent to children and child to parent. The two children
  // know each other through the parent alone, and all three projects use the same item ids, which
  // lets s1 be matched across languages.
  for (Project* child : {&en, &ja}) {
    child->parentId = parent.id;
    child->isLangChild = true;
    rig.store().UpdateProject(*child);
  }

  rig.call("UpdateSubtitleSpeakerAcrossLangs", {en.id, "s1", "SPK_C", "Carol"});
  const Project edited = rig.store().GetProject(en.id);
  EXPECT_EQ(itemOf(edited, "s1").speakerId, "SPK_C");
  // The snapshot still says SPK_A while the item now says SPK_C, so the dubbed audio has the wrong
  // voice and the mark is set.
  EXPECT_TRUE(itemOf(edited, "s1").needsRedub);
  EXPECT_EQ(edited.speakerNameOverrides.at("SPK_C"), "Carol");

  const Project sibling = rig.store().GetProject(ja.id);
  EXPECT_EQ(itemOf(sibling, "s1").speakerId, "SPK_C");
  EXPECT_EQ(itemOf(sibling, "s1").speakerName, "Carol");
  EXPECT_TRUE(itemOf(sibling, "s1").needsRedub) << "the sibling's dubbed line no longer matches its speaker";
  EXPECT_EQ(sibling.speakerNameOverrides.at("SPK_C"), "Carol");
  EXPECT_EQ(itemOf(rig.store().GetProject(parent.id), "s1").speakerId, "SPK_A") << "the parent is not changed";
  EXPECT_EQ(updates(rig, en.id), 1u);
  EXPECT_EQ(updates(rig, ja.id), 0u) << "siblings are not announced";
}

TEST(SubtitleEdit, SegmentEditsOnTheServer) {
  SubtitleRig rig;
  const Project p = editable(rig);

  EXPECT_EQ(rig.error("MergeSubtitleSegments", {p.id, {"s1"}}), "at least 2 subtitles required to merge");
  EXPECT_EQ(rig.error("MergeSubtitleSegments", {p.id, {"s3", "s5"}}), "subtitles must be adjacent to merge");
  // A repeated id counts twice in the request but matches one item, hence expected 2, got 1.
  EXPECT_EQ(rig.error("MergeSubtitleSegments", {p.id, {"s2", "s2"}}), "not all subtitles found: expected 2, got 1");
  EXPECT_EQ(rig.error("MergeSegments", {p.id, {"s2"}}), "至少需要选择 2 个片段");
  // The refusals above come before any request is sent, so a bad selection cannot change the
  // server's segments.
  EXPECT_TRUE(rig.server->requestsTo("/api/audio/merge").empty());

  const json merged = rig.call("MergeSubtitleSegments", {p.id, {"s1", "s2"}});
  EXPECT_EQ(merged["id"], "s1");
  EXPECT_DOUBLE_EQ(merged["endTime"].get<double>(), 2);
  Project after = rig.store().GetProject(p.id);
  EXPECT_EQ(after.subtitles.size(), 4u);
  // The project was built as dubbed; a merge takes it back to analyzed.
  EXPECT_EQ(after.status, kStatusAnalyzed);
  EXPECT_EQ(rig.server->lastRequestTo("/api/audio/merge")["body"]["ids"], json({"s1", "s2"}));

  // Only the pieces with new ids come back from a split.
  const json pieces =
      rig.call("SplitAudioSegment", {p.id,
                                     "s3",
                                     {{"seglist",
                                       {{{"start", 2.0}, {"end", 2.5}, {"text", "前"}, {"speaker", "SPK_B"}},
                                        {{"start", 2.5}, {"end", 3.0}, {"text", "后"}, {"speaker", "SPK_B"}}}},
                                      {"serviceMode", ""}}});
  // The first half keeps the id s3 and is left out of the answer; the second is new as s3_2. The
  // project goes from four items to five.
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0]["id"], "s3_2");
  EXPECT_EQ(rig.store().GetProject(p.id).subtitles.size(), 5u);
  EXPECT_EQ(rig.error("SplitAudioSegment", {p.id, "nope", {{"seglist", json::array()}}}), "subtitle nope not found");
  EXPECT_EQ(rig.error("SplitAudioSegment", {p.id, "s4", {{"seglist", json::array()}, {"serviceMode", "remote"}}}),
            "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理");

  // Volume: the changed item, then the project.
  rig.call("AdjustSegmentVolume", {p.id, "s4", 0.5, 0.25});
  const auto segmentEvents = rig.f.shell.eventsNamed("segment:updated");
  // A count of one also shows that the merge and the split before it sent no segment event.
  ASSERT_EQ(segmentEvents.size(), 1u);
  EXPECT_EQ(segmentEvents[0].payload["id"], "s4");
  EXPECT_EQ(segmentEvents[0].payload["vocalVolume"], 0.5);
  EXPECT_EQ(rig.f.shell.events.back().name, "project:updated");
  EXPECT_EQ(*itemOf(rig.store().GetProject(p.id), "s4").bgmVolume, 0.25);

  EXPECT_EQ(rig.call("RestoreSegmentToOriginal", {p.id, "s4"}), json(0.25));
  const Project restored = rig.store().GetProject(p.id);
  // s4 was built to end at 4, so the new end lies 0.25 later, the same amount the call answered.
  EXPECT_DOUBLE_EQ(itemOf(restored, "s4").endTime, 4.25);
  EXPECT_EQ(rig.f.shell.eventsNamed("segment:updated").size(), 2u);
  EXPECT_EQ(rig.error("AdjustSegmentVolume", {p.id, "gone", 1, 1}), "音量调节失败: API Error: 片段不存在: gone");

  // The plain merge answers the whole list.
  const json all = rig.call("MergeSegments", {p.id, {"s4", "s5"}});
  // The split left five items and joining s4 with s5 leaves four. MergeSubtitleSegments answered
  // with the merged item alone, so callers of the two methods must expect different shapes.
  EXPECT_EQ(all.size(), 4u);
}
