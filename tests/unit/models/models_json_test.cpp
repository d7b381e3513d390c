/*
 * Pins the JSON form of project and series records. Text is decoded into records, encoded again
 * and compared, either whole, so that key order and left-out keys count, or by a fragment. A
 * fixture supplies a richly filled project, records built in place give the empty and filled
 * forms, and input of the wrong type must raise an error naming the type and, where there is one,
 * the field. The last test covers the mode string: how it is normalised, and which modes may be
 * processed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/project.h"
#include "models/service_mode.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/json_io.h"

using namespace tarvio;

namespace {

std::string fixture(const std::string& name) {
  return tarvio::test::readFile(std::filesystem::path(TARVIO_SOURCE_DIR) / "tests/fixtures" / name);
}

}  // namespace

TEST(ModelsJson, RichProjectRoundTripsByteForByte) {
  std::string text = fixture("rich_project.json");
  ASSERT_FALSE(text.empty());
  Project p = decodeProject(text);
  // Compares whole texts, so the fixture has to be stored exactly as the encoder writes it: key
  // order, spacing, number format and line ends included.
  EXPECT_EQ(encodeProjectFile(p), text);

  // Spot checks that the values really went through the record, not around it.
  ASSERT_EQ(p.subtitles.size(), 2u);
  ASSERT_TRUE(p.subtitles[0].vocalVolume.has_value());
  // Volume 0 in the first subtitle and no volume in the second are different states. The optional
  // keeps them apart, so the key can be written for one and left out for the other.
  EXPECT_EQ(*p.subtitles[0].vocalVolume, 0);
  EXPECT_EQ(p.subtitles[0].style.shadow->offsetY, -1);
  EXPECT_EQ(p.subtitles[0].cloneReference->retryCount, 3);
  EXPECT_EQ(p.subtitles[0].durationPolicy.get()["integrity_check"]["status"], "passed");
  EXPECT_FALSE(p.subtitles[1].vocalVolume.has_value());
  // clips has two empty forms: track 2 holds an empty list and track 3 holds null. Folding them
  // into one would change the text on the way back out.
  EXPECT_TRUE(p.tracks[2].clips.empty());
  EXPECT_FALSE(p.tracks[2].clips.isNull());
  EXPECT_TRUE(p.tracks[3].clips.isNull());
  EXPECT_EQ(p.analysisSteps.at("lipsync").progress, 37.5);
  EXPECT_EQ(p.name, "第一集 <EP01> & \"quoted\" \\ back");
}

TEST(ModelsJson, MinimalSegmentKeepsItsAlwaysWrittenKeys) {
  SubtitleItem s;
  s.id = "s1";
  s.vocalVolume = 0;  // present though zero
  // The expected text also shows what disappears when unset: the style's shadow, cloneReference,
  // durationPolicy and durationFit have no key, while empty strings, zeros and false stay in.
  EXPECT_EQ(jsonio::encode(toJson(s)),
            R"({"id":"s1","startTime":0,"endTime":0,"textOriginal":"","textTranslated":"","subtitleSlicesStart":0,)"
            R"("subtitleSlicesEnd":0,"audioUrl":"","speakerId":"","speakerName":"","originAudioPath":"",)"
            R"("cloneAudioPath":"","isBgm":false,"vocalVolume":0,"style":{"fontFamily":"","fontSize":0,"color":"",)"
            R"("backgroundColor":"","position":"","alignment":""},"locked":false,"needsRedub":false,)"
            R"("originalTextOriginal":"","originalTextTranslated":"","originalStartTime":0,"originalEndTime":0,)"
            R"("originalSpeakerId":""})");
}

TEST(ModelsJson, EmptyRecordsOfTheSmallTypes) {
  EXPECT_EQ(jsonio::encode(toJson(AnalysisStepState{})), R"({"status":""})");
  EXPECT_EQ(jsonio::encode(toJson(LangChild{})), R"({"lang":"","projectId":""})");
  EXPECT_EQ(jsonio::encode(toJson(Clip{})),
            R"({"id":"","trackId":"","startTime":0,"duration":0,"offset":0,"sourceId":"","sourceUrl":"","type":""})");
  // A list that was never set is written as null here, as is projectIds in Series below. The unset
  // tgtLangs of Series gets no key at all.
  EXPECT_EQ(jsonio::encode(toJson(Track{})),
            R"({"id":"","type":"","name":"","clips":null,"muted":false,"locked":false,"hidden":false})");
  EXPECT_EQ(
      jsonio::encode(toJson(Series{})),
      R"({"id":"","name":"","projectIds":null,"totalDuration":0,"status":"","srcLang":"","tgtLang":"","createdAt":""})");
  SeriesLanguageProject slp;
  slp.episodeId = "e";
  slp.language = "en";
  slp.project.subtitles = NullableList<SubtitleItem>::emptyList();
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
  // what follows the nested project's id is not pinned.
  EXPECT_EQ(jsonio::encode(toJson(slp))
                .rfind(R"({"episodeId":"e","language":"en","ready":false,"project":{"serviceMode":"","id":"",)", 0),
            0u);
}

TEST(ModelsJson, FullSeriesKeepsKeyOrder) {
  Series s;
  s.id = "s";
  s.name = "剧";
  // Values other than the defaults are needed throughout: tgtLangs, speakerNum, autoMode and the
  // like are left out while empty, as the encoding of an empty Series shows.
  s.projectIds = std::vector<std::string>{"a", "b"};
  s.totalDuration = 12.5;
  s.status = "partial_failed";
  s.srcLang = "zh";
  s.tgtLang = "en";
  s.tgtLangs = {"en", "ja"};
  s.speakerNum = 2;
  s.createdAt = "t";
  s.autoMode = true;
  s.autoModeStatus = "completed";
  s.autoModeStep = "dubbing";
  s.currentEpisodeIndex = 1;
  s.autoModeError = "e";
  s.completedCount = 1;
  s.failedCount = 1;
  s.dubbingModel = "qk-v01";
  s.serviceMode = "local";
  s.asrProvider = "qk-a01";
  s.llmProvider = "deepseek";
  std::string text = jsonio::encode(toJson(s));
  EXPECT_EQ(
      text,
      R"({"id":"s","name":"剧","projectIds":["a","b"],"totalDuration":12.5,"status":"partial_failed",)"
      R"("srcLang":"zh","tgtLang":"en","tgtLangs":["en","ja"],"speakerNum":2,"createdAt":"t","autoMode":true,)"
      R"("autoModeStatus":"completed","autoModeStep":"dubbing","currentEpisodeIndex":1,"autoModeError":"e",)"
      R"("completedCount":1,"failedCount":1,"dubbingModel":"qk-v01","serviceMode":"local","asrProvider":"qk-a01",)"
      R"("llmProvider":"deepseek"})");
  // A key that the encoder writes but the decoder does not read would be missing from the second
  // text.
  EXPECT_EQ(jsonio::encode(toJson(decodeSeries(text))), text);
}

TEST(ModelsJson, DecodingRules) {
  // Free maps come out sorted whatever order they came in; unknown keys are dropped; keys match
  // without regard to case when no exact key is present; null leaves a field alone.
  Project p = decodeProject(
      R"({"ID":"x","Name":"n","extra":{"q":1},"status":null,"subtitles":[{"id":"a","durationFit":{"z":1,"a":{"y":2,"b":3}}}],"tracks":null})");
  EXPECT_EQ(p.id, "x");
  EXPECT_EQ(p.name, "n");
  // Sorting applies at both levels: z,a becomes a,z, and inside a, y,b becomes b,y.
  EXPECT_EQ(
      jsonio::encode(toJson(p.subtitles[0])).find(R"("durationFit":{"a":{"b":3,"y":2},"z":1})") != std::string::npos,
      true);
  EXPECT_TRUE(p.tracks.isNull());

  // An empty free map is left out, as an empty Go map would be.
  SubtitleItem s = decodeProject(R"({"subtitles":[{"durationPolicy":{}}]})").subtitles[0];
  EXPECT_EQ(jsonio::encode(toJson(s)).find("durationPolicy"), std::string::npos);
}

TEST(ModelsJson, WrongTypesAreRefused) {
  struct Case {
    const char* json;
    const char* needle;
  };
  for (const Case& c : {
           Case{R"({"duration":"12"})", "Project.duration"},
           Case{R"({"subtitles":{}})", "Project.subtitles"},
           Case{R"({"subtitles":[{"style":{"fontSize":12.5}}]})", "SubtitleStyle.fontSize"},
           // Beyond an int's range either way: refused before any conversion.
           Case{R"({"subtitles":[{"style":{"fontSize":1e30}}]})", "SubtitleStyle.fontSize"},
           Case{R"({"subtitles":[{"style":{"fontSize":-9.3e18}}]})", "SubtitleStyle.fontSize"},
           Case{R"({"isLangChild":"true"})", "Project.isLangChild"},
           Case{R"({"subtitles":[{"durationFit":[1]}]})", "SubtitleItem.durationFit"},
           Case{R"([1,2])", "Project"},
       }) {
    // The message has to be examined, so the error is caught by hand. ADD_FAILURE records the
    // failure without throwing an Error, so the catch below does not swallow it.
    try {
      decodeProject(c.json);
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
  // Text that is not JSON must also surface as Error, not as the parser's own exception type.
  EXPECT_THROW(decodeProject("{"), Error);
}

TEST(ServiceMode, NormaliseAndRequireLocal) {
  EXPECT_EQ(NormalizeProjectMode("  Local "), "local");
  EXPECT_EQ(NormalizeProjectMode(""), "local");
  EXPECT_EQ(NormalizeProjectMode("REMOTE"), "remote");
  EXPECT_NO_THROW(RequireLocalProjectMode(" LOCAL"));
  EXPECT_NO_THROW(RequireLocalProjectMode(""));
  try {
    // "Remote" is a known mode and gets the message for cloud projects. The unknown "cloud" below
    // gets a different one that quotes the value.
    RequireLocalProjectMode("Remote");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理");
  }
  try {
    RequireLocalProjectMode("cloud");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "无效的项目处理方式: \"cloud\"");
  }
}
