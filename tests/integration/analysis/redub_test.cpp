// Re-dubbing of single lines, selections and speakers of a dubbed project: App's bound commands
// against the local AI stand-in, which writes real WAV files of each line's length.
#include <gtest/gtest.h>

#include "analysis/segment_redub.h"
#include "dubbing_world.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;

namespace {

// The result points into p, so the project must outlive it. Using it on a temporary works only
// within one expression, which is why the tests below keep a named Project when they hold on to a
// line. A missing line throws and fails the test.
const SubtitleItem& lineOf(const Project& p, const std::string& id) {
  for (const auto& s : p.subtitles) {
    if (s.id == id) return s;
  }
  throw std::runtime_error("no line " + id);
}

// The clips of every track that belong to a line, as (track type, clip).
std::vector<std::pair<std::string, Clip>> clipsOf(const Project& p, const std::string& lineId) {
  // Clips are copied, so the result may outlive the project. One line can have clips on several
  // tracks, hence the track type beside each.
  std::vector<std::pair<std::string, Clip>> out;
  for (const Track& t : p.tracks) {
    for (const Clip& c : t.clips) {
      if (c.sourceId == lineId) out.emplace_back(t.type, c);
    }
  }
  return out;
}

// A dubbed project of the default lines (model indextts, qk-v01).
std::string dubbedProject(DubbingWorld& w, const std::string& name) {
  const std::string id = w.seedProject(name);
  w.call("GenerateDubbingWithMode", {id, "indextts", json::object(), "local", false, false});
  // The status can be checked straight away because the call returns after the dubbing has ended.
  // Throwing here keeps a failed setup from looking like a failed re-dub.
  if (w.project(id).status != kStatusDubbed) throw std::runtime_error("seed dubbing failed");
  return id;
}

// Each edited value travels with its own "modified" flag, and the caller gives both. The service
// mode is filled in first, so a field of the same name would replace it.
json editRequest(const nlohmann::ordered_json& fields) {
  json req = {{"serviceMode", "local"}};
  for (auto& [k, v] : fields.items()) req[k] = v;
  return req;
}

}  // namespace

// Follows one edit through everything it touches: the returned line, the stored record, the clips,
// the request sent and the events. The shorter command is then run on the other line.
TEST(Redub, OneLineAfterAnEditGetsNewAudioAndItsClipsFollow) {
  DubbingWorld w;
  const std::string id = dubbedProject(w, "Edit");
  const std::string oldAudio = lineOf(w.project(id), "seg_002").cloneAudioAdjustPath;
  // Counted after the first dubbing, so that only events of the re-dub add to it.
  const size_t updatedBefore = w.events("project:updated", id).size();

  // New translation and a later start: the line is re-dubbed for its new slot.
  const json line = w.call("RegenerateSegmentWithParams", {id, "seg_002",
                                                           editRequest({{"textTranslated", "Today: rain."},
                                                                        {"isTextTranslatedModified", true},
                                                                        {"startTime", 3.5},
                                                                        {"isStartTimeModified", true}})});
  EXPECT_EQ(line["id"], "seg_002");
  EXPECT_EQ(line["textTranslated"], "Today: rain.");
  EXPECT_EQ(line.value("needsRedub", false), false);

  const Project p = w.project(id);
  const SubtitleItem& s = lineOf(p, "seg_002");
  // Only the start was flagged, so the end stays at 5.5 and the slot shrinks from 2.5 to 2.0
  // seconds. The WAV and its clip are measured against that length.
  EXPECT_DOUBLE_EQ(s.startTime, 3.5);
  EXPECT_DOUBLE_EQ(s.endTime, 5.5);
  EXPECT_EQ(s.originalTextTranslated, "Today: rain.") << "a fresh baseline";
  EXPECT_DOUBLE_EQ(s.originalStartTime, 3.5);
  EXPECT_FALSE(s.needsRedub);
  EXPECT_EQ(s.cloneModel, "qk-v01");
  // Stops the test here if the file is missing, since the next check reads it.
  ASSERT_TRUE(fs::exists(s.cloneAudioAdjustPath));
  EXPECT_NEAR(readWav(s.cloneAudioAdjustPath).seconds(), 2.0, 0.02) << "audio of the new slot";
  EXPECT_EQ(s.cloneAudioAdjustPath, oldAudio) << "the stand-in rewrites the line's own file";

  // Without these flags the loop would also pass if the line had lost all its clips.
  bool dubClip = false, subtitleClip = false;
  for (const auto& [type, clip] : clipsOf(p, "seg_002")) {
    EXPECT_DOUBLE_EQ(clip.startTime, 3.5) << type;
    if (clip.type == "dubbing") {
      dubClip = true;
      EXPECT_EQ(clip.sourceUrl, s.cloneAudioAdjustPath);
      EXPECT_NEAR(clip.duration, 2.0, 0.02);
    }
    // This looks at the type of the track, while the check above looks at the type of the clip.
    if (type == "overlay" || type == "subtitle") {
      subtitleClip = true;
      EXPECT_EQ(clip.text, "Today: rain.");
    }
  }
  EXPECT_TRUE(dubClip);
  EXPECT_TRUE(subtitleClip);

  const json sent = w.server->lastRequestTo("/api/process/clone-one")["body"];
  EXPECT_EQ(sent["target_id"], "seg_002");
  EXPECT_EQ(sent["model"], "qk-v01") << "the line's own model";
  EXPECT_EQ(sent["text_translated"], "Today: rain.");
  EXPECT_EQ(sent["is_text_translated_modified"], true);
  EXPECT_EQ(sent["is_start_time_modified"], true);
  // The edit named no end time, so its flag arrives as false. All three lines are sent, the
  // background piece included, though only one is the target.
  EXPECT_EQ(sent["is_end_time_modified"], false);
  EXPECT_EQ(sent["segments"].size(), 3u);

  const auto trail = w.trail(id);
  ASSERT_GE(trail.size(), 1u);
  EXPECT_EQ(w.events("project:updated", id).size(), updatedBefore + 1);
  // Asked for without a project id, so it counts the whole world: the re-dub sent one such event
  // and the full dubbing before it sent none.
  const auto segEvents = w.events("segment:updated");
  ASSERT_EQ(segEvents.size(), 1u);
  EXPECT_EQ(segEvents[0]["id"], "seg_002");

  // The bare form changes only the translation.
  w.call("RegenerateSegment", {id, "seg_001", "Hi all."});
  // Kept in a variable because the line below is a reference into it.
  const Project afterBare = w.project(id);
  const SubtitleItem& first = lineOf(afterBare, "seg_001");
  EXPECT_EQ(first.textTranslated, "Hi all.");
  EXPECT_DOUBLE_EQ(first.startTime, 0.5);
  EXPECT_EQ(first.speakerId, "SPEAKER_00");
  const json bare = w.server->lastRequestTo("/api/process/clone-one")["body"];
  EXPECT_EQ(bare["is_start_time_modified"], false);
  EXPECT_EQ(bare["is_speaker_modified"], false);

  EXPECT_EQ(w.refusal("RegenerateSegment", {id, "nope", "x"}), "subtitle nope not found");
  // A busy mark left behind by either re-dub or by the refused call would show up here.
  EXPECT_FALSE(projectBusyRegistry().busy(id));
}

// The edit is stored even though the dubbing fails, so text and audio disagree. The mark and the
// old baseline record that until a later dubbing succeeds, first for a selection and then for a
// speaker.
TEST(Redub, AFailedRedubKeepsTheEditAndTheLineMarked) {
  DubbingWorld w;
  const std::string id = dubbedProject(w, "Fails");
  const std::string oldAudio = lineOf(w.project(id), "seg_001").cloneAudioPath;
  // Only the single-line route is made to fail; selections and speakers use routes of their own.
  w.knobs({{"clone", {{"audio", "ffmpeg"}}}, {"fail", {{"/api/process/clone-one", "code500"}}}});

  EXPECT_EQ(
      w.refusal("RegenerateSegmentWithParams",
                {id, "seg_001", editRequest({{"textTranslated", "Changed."}, {"isTextTranslatedModified", true}})}),
      "配音服务错误（500）：模型调用失败");
  Project p = w.project(id);
  EXPECT_EQ(lineOf(p, "seg_001").textTranslated, "Changed.") << "the edit is kept";
  EXPECT_EQ(lineOf(p, "seg_001").cloneAudioPath, oldAudio);
  EXPECT_TRUE(lineOf(p, "seg_001").needsRedub) << "its audio still says the old text";
  // The baseline moves only with new audio, so it still holds the text the old audio speaks.
  EXPECT_EQ(lineOf(p, "seg_001").originalTextTranslated, "Hello everyone, welcome.");
  EXPECT_TRUE(w.events("segment:updated").empty());

  // Selections keep the mark of the lines they did not dub.
  w.knobs({{"clone", {{"audio", "ffmpeg"}}}});
  // Index 2 is seg_002, as the background piece takes index 1. This edit goes straight to the
  // store and not through a command, so the mark is set by hand.
  p.subtitles[2].textTranslated = "Edited too.";
  p.subtitles[2].needsRedub = true;
  w.store().UpdateProject(p);
  w.call("CloneManySegments", {id, {"seg_002"}, "indextts", false, false, "", false, ""});
  p = w.project(id);
  // The project counts as dubbed even while seg_001 is still marked.
  EXPECT_EQ(p.status, kStatusDubbed);
  EXPECT_FALSE(lineOf(p, "seg_002").needsRedub);
  EXPECT_EQ(lineOf(p, "seg_002").originalTextTranslated, "Edited too.");
  EXPECT_TRUE(lineOf(p, "seg_001").needsRedub) << "not in the selection";
  EXPECT_EQ(w.server->lastRequestTo("/api/process/clone-many")["body"]["target_ids"], json({"seg_002"}));

  // Re-dubbing that speaker clears it.
  w.call("CloneBySpeaker", {id, "SPEAKER_00", "indextts", false, false, "", false, ""});
  p = w.project(id);
  EXPECT_FALSE(lineOf(p, "seg_001").needsRedub);
  EXPECT_EQ(lineOf(p, "seg_001").originalTextTranslated, "Changed.");
  const json sent = w.server->lastRequestTo("/api/process/clone-by-speaker")["body"];
  EXPECT_EQ(sent["speaker"], "SPEAKER_00");
  EXPECT_EQ(sent["segments"].size(), 3u) << "every line goes with it";

  w.knobs({{"clone", {{"audio", "ffmpeg"}}}, {"fail", {{"/api/process/clone-many", "code500"}}}});
  // Finding the prefix at position 0 means the message starts with it; the rest is left open.
  EXPECT_EQ(w.refusal("CloneManySegments", {id, {"seg_002"}, "indextts", false, false, "", false, ""})
                .rfind("多条克隆失败: ", 0),
            0u);
}

// Covers a list of ids in which some, all or none fail.
TEST(Redub, SeveralLinesOneAfterAnother) {
  DubbingWorld w;
  const std::string id = dubbedProject(w, "Several");
  Project p = w.project(id);
  // Only the text is stored, with no flags, so the command has to work out the change itself by
  // comparing with the baseline "Hello everyone, welcome."
  p.subtitles[0].textTranslated = "Hello there.";
  w.store().UpdateProject(p);

  const json done = w.call("RegenerateMultipleSegments", {id, {"nope", "seg_001"}, "local"});
  ASSERT_EQ(done.size(), 1u) << "an unknown id among valid ones is passed over";
  EXPECT_EQ(done[0]["id"], "seg_001");
  EXPECT_EQ(done[0]["textTranslated"], "Hello there.");
  const json sent = w.server->lastRequestTo("/api/process/clone-one")["body"];
  EXPECT_EQ(sent["is_text_translated_modified"], true) << "compared with the line's baseline";
  EXPECT_EQ(sent["is_text_original_modified"], false);
  EXPECT_EQ(sent["is_start_time_modified"], false);
  // The unknown id produced no event of its own.
  EXPECT_EQ(w.events("segment:updated").size(), 1u);

  // An error comes back only when no line succeeded, and it joins the reason for each id.
  EXPECT_EQ(w.refusal("RegenerateMultipleSegments", {id, {"a", "b"}, "local"}),
            "all regenerations failed: [subtitle a not found subtitle b not found]");
  // An empty list has nothing that failed, so it gives an empty result and not the error above.
  EXPECT_EQ(w.call("RegenerateMultipleSegments", {id, json::array(), "local"}), json::array());
}
