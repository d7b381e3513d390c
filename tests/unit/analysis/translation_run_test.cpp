// The pure parts of translation: which corrected lines travel as overrides, how translated lines
// replace a project's lines, and how many translations may run at once.
#include <gtest/gtest.h>

#include "analysis/translation_run.h"
#include "dubbing/dubbing_timeline.h"

using namespace tarvio;

namespace {

// Calls the translation helpers on lines and projects built in memory, with no server or disk
// involved. A line carries its current text beside the text first recognised, and the difference
// between the two decides whether it travels as an override. On the way back, the returned lines
// take the place of the project's own, gain a new baseline for later comparison, and have the
// timeline tracks rebuilt from them.
SubtitleItem line(const std::string& id, const std::string& text, const std::string& recognised, bool bgm = false) {
  SubtitleItem s;
  s.id = id;
  s.textOriginal = text;
  s.originalTextOriginal = recognised;
  s.isBgm = bgm;
  return s;
}

}  // namespace

TEST(TranslationRun, OnlyCorrectedSpeechLinesAreSentAsOverrides) {
  const std::vector<SubtitleItem> lines = {
      line("a", "改过的", "原来的"),   // corrected: sent with its current text
      line("b", "一样", "一样"),       // unchanged
      line("c", "", "原来的"),         // emptied: not sent
      line("d", "背景", "", true),     // background: never
      line("", "没有编号", "原来的"),  // no id: never
      line("e", "新识别", ""),         // no snapshot: counts as corrected
  };
  const auto overrides = collectTranslateOverrides(lines);
  ASSERT_EQ(overrides.size(), 2u);
  EXPECT_EQ(overrides[0].ID, "a");
  EXPECT_EQ(overrides[0].Text, "改过的");
  EXPECT_EQ(overrides[1].ID, "e");
}

// One translation at a time applies just when the provider is local and the mode is local or
// empty; the other rows get 10. Both values are compared trimmed and without regard to case, but
// as whole words, so "localx" is not local.
TEST(TranslationRun, ConcurrencyTable) {
  struct Row {
    std::string mode, provider;
    int want;
  };
  const std::vector<Row> rows = {
      {"local", "local", 1}, {"", " LOCAL ", 1},      {" Local ", "Local", 1}, {"local", "deepseek", 10},
      {"local", "", 10},     {"remote", "local", 10}, {"", "localx", 10},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(TranslationTaskConcurrency(r.mode, r.provider, "user_config"), r.want) << r.mode << "|" << r.provider;
  }
}

TEST(TranslationRun, ResultsReplaceLinesWithNamesBaselineAndFreshTracks) {
  Project p;
  p.id = "p";
  p.videoPath = "/v.mp4";
  p.duration = 8;
  p.speakerNameOverrides = {{"S1", "Alice"}};
  p.subtitles = NullableList<SubtitleItem>(std::vector<SubtitleItem>{line("old", "旧", "旧")});
  Track edited;
  edited.id = "user_track";
  p.tracks = NullableList<Track>(std::vector<Track>{edited});

  SubtitleItem a;
  a.id = "a";
  a.startTime = 1;
  a.endTime = 2;
  a.speakerId = "S1";
  a.speakerName = "server name";
  a.textOriginal = "你好";
  a.textTranslated = "Hello";
  // Copying a leaves b with the same times and texts, so the speaker fields and the id are what
  // tell the two apart.
  SubtitleItem b = a;
  b.id = "b";
  b.speakerId = "S2";
  b.speakerName = "Bob";
  SubtitleItem piece;
  piece.id = "bgm_1";
  piece.isBgm = true;

  EXPECT_EQ(applyTranslationResults(p, {}), 0u);
  EXPECT_EQ(p.subtitles.size(), 1u) << "nothing returned changes nothing";

  // The count includes the background piece, and the returned order is kept: the old line is gone
  // and the piece sits at index 1.
  EXPECT_EQ(applyTranslationResults(p, {a, piece, b}), 3u);
  ASSERT_EQ(p.subtitles.size(), 3u);
  // The project's own name for S1 beats the one the server returned.
  EXPECT_EQ(p.subtitles[0].speakerName, "Alice");
  EXPECT_EQ(p.subtitles[2].speakerName, "Bob") << "a speaker without an entry keeps the returned name";
  // The baseline is copied from the returned line, so right after a run the line compares as
  // unedited.
  EXPECT_EQ(p.subtitles[0].originalTextTranslated, "Hello");
  EXPECT_EQ(p.subtitles[0].originalEndTime, 2);
  EXPECT_EQ(p.subtitles[0].originalSpeakerId, "S1");
  EXPECT_TRUE(p.subtitles[1].originalTextOriginal.empty()) << "background lines get no baseline";
  for (const Track& t : p.tracks) EXPECT_NE(t.id, "user_track") << "earlier timeline edits are gone";
  bool subtitleClip = false;
  for (const Track& t : p.tracks) {
    for (const Clip& c : t.clips) subtitleClip |= c.text == "Hello";
  }
  EXPECT_TRUE(subtitleClip) << "the subtitle clips carry the translations";
}
