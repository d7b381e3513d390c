// The merges that turn the server's segments back into the project's subtitle items.
#include <gtest/gtest.h>

#include "dubbing/dubbing_clone_results.h"

using namespace tarvio;

namespace {

// Exercises the three merges that put server segments into a list of subtitle items. line builds
// an item whose baseline fields equal its current values, so it counts as unedited until a test
// changes one side. The full merge returns only what the segments name, the review merge also
// keeps items they do not cover, and the single merge updates one target while protecting the
// user's edits to its neighbours. Each returns a new list, whose order ids makes easy to compare.
SubtitleItem line(const std::string& id, double start, double end, const std::string& text = "t") {
  SubtitleItem i;
  i.id = id;
  i.startTime = start;
  i.endTime = end;
  i.textOriginal = text;
  i.textTranslated = text + "-tr";
  i.speakerId = "spk1";
  i.speakerName = "Anna";
  i.originalTextOriginal = i.textOriginal;
  i.originalTextTranslated = i.textTranslated;
  i.originalStartTime = start;
  i.originalEndTime = end;
  i.originalSpeakerId = i.speakerId;
  return i;
}

// Goes through the real parser, so keys left out of the JSON read the same way as in a server
// reply.
std::vector<ApiCloneSegment> segs(const std::string& json) { return parseApiCloneSegments(json); }

std::vector<std::string> ids(const std::vector<SubtitleItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

}  // namespace

TEST(CloneMerges, FullMergeKeepsBaselineDistanceAndBuildsNewItems) {
  std::vector<SubtitleItem> items = {line("a", 1, 2), line("b", 3, 4), line("c", 5, 6)};
  items[0].originalStartTime = 0.5;  // the user moved a by 0.5 s after it was dubbed
  items[0].style.fontFamily = "Heiti";
  const auto before = items;
  auto out = mergeFullCloneResults(items, segs(R"([
      {"id":"a","start":1.2,"end":2,"clone_audio_path":"a.wav"},
      {"id":"n","start":7,"end":8}])"));
  ASSERT_EQ(ids(out), (std::vector<std::string>{"a", "n"}));  // items no segment names are dropped
  // The start was 0.5 s away from its baseline (1 - 0.5). The segment moves it to 1.2 and the
  // distance is kept: 1.2 - 0.5 = 0.7.
  EXPECT_DOUBLE_EQ(out[0].originalStartTime, 0.7);
  EXPECT_DOUBLE_EQ(out[0].originalEndTime, 2);  // unchanged end keeps its baseline
  EXPECT_EQ(out[0].style.fontFamily, "Heiti");
  EXPECT_EQ(out[0].cloneAudioPath, "a.wav");
  // No item has the id n, so there is no style to take over and the defaults apply.
  EXPECT_EQ(out[1].style.fontFamily, "Arial");
  EXPECT_EQ(out[1].style.fontSize, 24);
  EXPECT_EQ(out[1].style.color, "#FFFFFF");
  EXPECT_EQ(out[1].style.backgroundColor, "");
  EXPECT_EQ(out[1].startTime, 7);
  EXPECT_EQ(items[0].cloneAudioPath, before[0].cloneAudioPath);  // the given items stay unchanged
}

TEST(CloneMerges, GroupSegmentInheritsStyleAndItsMembersAreNotReAdded) {
  std::vector<SubtitleItem> items = {line("a", 0, 1), line("b", 1, 2), line("c", 2, 3)};
  items[0].style.fontFamily = "Kaiti";
  items[0].style.fontSize = 40;
  // The group has an id of its own, so it matches no item directly; the style comes from its first
  // member, a.
  auto segments = segs(R"([{"id":"g1","start":0,"end":2,"clone_audio_path":"g.wav",
      "dubbing_group":{"members":[{"id":"a"},{"id":"b"}]},
      "duration_policy":{"status":"needs_review"}}])");
  auto full = mergeFullCloneResults(items, segments);
  ASSERT_EQ(ids(full), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(full[0].style.fontFamily, "Kaiti");
  EXPECT_EQ(full[0].style.fontSize, 40);
  EXPECT_EQ(full[0].dubbingGroupSize, 2);

  auto review = mergeReviewCloneResults(items, segments);
  // Item c is in no segment: the review merge keeps it, the full merge above drops it. Items a and
  // b are covered by g1 and must not come back next to it.
  EXPECT_EQ(ids(review), (std::vector<std::string>{"g1", "c"}));
}

TEST(CloneMerges, GroupWhoseFirstMemberIsUnknownGetsTheDefaultStyle) {
  std::vector<SubtitleItem> items = {line("a", 0, 1)};
  items[0].style.fontFamily = "Kaiti";
  // Only the first member is looked up. Member a is known and has a style, but it stands second
  // and is not used.
  auto out = mergeFullCloneResults(items, segs(R"([{"id":"g","dubbing_group":{"members":[{"id":"zz"},{"id":"a"}]}}])"));
  EXPECT_EQ(out[0].style.fontFamily, "Arial");
}

TEST(CloneMerges, LaterDuplicateItemIsTheBase) {
  std::vector<SubtitleItem> items = {line("a", 0, 1, "first"), line("a", 0, 1, "second")};
  // The segment carries no text, so the result shows which of the two items was taken as the base.
  auto out = mergeFullCloneResults(items, segs(R"([{"id":"a"}])"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].textOriginal, "second");
}

TEST(CloneMerges, SingleMergeKeepsTheUsersNeighbouringEdits) {
  std::vector<SubtitleItem> items = {line("a", 0, 2), line("b", 2, 4), line("c", 4, 6)};
  // The user edited b since it was dubbed: text, translation, speaker and a shift of +0.3 s.
  items[1].textOriginal = "edited";
  items[1].textTranslated = "edited-tr";
  items[1].speakerId = "spk2";
  items[1].speakerName = "Ben";
  items[1].startTime = 2.3;
  items[1].endTime = 4.3;
  // c was not edited.
  auto out = mergeSingleCloneResults(items, segs(R"([
      {"id":"a","start":0,"end":2.5,"text":"t","translation":"new-a","clone_audio_path":"a2.wav"},
      {"id":"b","start":2.5,"end":4.5,"text":"server","translation":"server-tr","speaker":"spk1"},
      {"id":"c","start":4.5,"end":6.5,"text":"t","translation":"t-tr"}])"),
                                     "a");
  ASSERT_EQ(ids(out), (std::vector<std::string>{"a", "b", "c"}));
  // The target comes from the review merge unchanged.
  EXPECT_EQ(out[0].textTranslated, "new-a");
  EXPECT_EQ(out[0].endTime, 2.5);
  EXPECT_EQ(out[0].cloneAudioPath, "a2.wav");
  // The re-timed neighbour keeps the user's edits and shift.
  EXPECT_EQ(out[1].textOriginal, "edited");
  EXPECT_EQ(out[1].textTranslated, "edited-tr");
  EXPECT_EQ(out[1].speakerId, "spk2");
  EXPECT_EQ(out[1].speakerName, "Ben");
  // The baseline follows the server's new times, so later comparisons start from what was last
  // dubbed.
  EXPECT_DOUBLE_EQ(out[1].originalStartTime, 2.5);
  EXPECT_DOUBLE_EQ(out[1].originalEndTime, 4.5);
  // The user's shift, 2.3 - 2 = 0.3, is added to the new baseline: 2.5 + 0.3 = 2.8, and 4.5 + 0.3
  // = 4.8 for the end.
  EXPECT_DOUBLE_EQ(out[1].startTime, 2.8);
  EXPECT_DOUBLE_EQ(out[1].endTime, 4.8);
  // An unedited neighbour follows the server.
  EXPECT_EQ(out[2].textOriginal, "t");
  // Item c sat exactly on its baseline, so there is no shift to add and both starts become 4.5.
  EXPECT_DOUBLE_EQ(out[2].startTime, 4.5);
  EXPECT_DOUBLE_EQ(out[2].originalStartTime, 4.5);
}

TEST(CloneMerges, SingleMergeWithoutTimesLeavesNeighbourTimes) {
  std::vector<SubtitleItem> items = {line("a", 0, 2), line("b", 2, 4)};
  items[1].startTime = 2.3;
  auto out =
      mergeSingleCloneResults(items, segs(R"([{"id":"a","start":0,"end":2},{"id":"b","start":0,"end":0}])"), "a");
  // Start 0 with end 0 means that the segment gives no times. Taking them literally would move b
  // to the beginning and lose its 0.3 s shift.
  EXPECT_DOUBLE_EQ(out[1].startTime, 2.3);
  EXPECT_DOUBLE_EQ(out[1].originalStartTime, 2);
}
