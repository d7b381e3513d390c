// The remote client's reading of backend replies and its mapping of result segments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/cloud_names.h"
#include "cloud/file_client.h"
#include "cloud/remote_ai_service.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;

// The text comes from the first source that has a message: the error object, then the top-level
// message, then the raw body.
TEST(RemoteProtocol, FormatRemoteAPIError) {
  struct Row {
    int status;
    std::string body, want;
  };
  // An empty code drops the brackets. A code without any message is not enough, so the fifth row
  // shows the whole body, as does the last, where error is a string and not an object.
  for (const Row& r : std::vector<Row>{
           {400, R"({"error":{"code":"BAD","message":"m"}})", "HTTP 400 [BAD]: m"},
           {400, R"({"error":{"code":"","message":"m"}})", "HTTP 400: m"},
           {400, "oops", "HTTP 400: oops"},
           {500, R"({"message":"top"})", "HTTP 500: top"},
           {500, R"({"error":{"code":"X"},"message":""})", R"(HTTP 500: {"error":{"code":"X"},"message":""})"},
           {502, "", "HTTP 502: "},
           {400, R"({"error":"flat"})", R"(HTTP 400: {"error":"flat"})"},
       }) {
    EXPECT_EQ(formatRemoteAPIError(r.status, r.body), r.want) << r.body;
  }
}

TEST(RemoteProtocol, CreditsCostReadsNumbersTextsAndNull) {
  // The argument is spliced in as raw JSON, so cost("12.5") tests a number and cost("\"12.5\"") a
  // string.
  auto cost = [](const std::string& v) {
    return parseTaskResultReply(R"({"success":true,"data":{"taskId":"t","outputData":{},"creditsCost":)" + v + "}}")
        .creditsCost;
  };
  EXPECT_EQ(cost("12.5"), 12.5);
  EXPECT_EQ(cost("\"12.5\""), 12.5);
  // An empty string and the word null in quotes both count as no cost, like a real null, and do
  // not raise a parse error.
  EXPECT_EQ(cost("\"\""), 0);
  EXPECT_EQ(cost("\"null\""), 0);
  EXPECT_EQ(cost("null"), 0);
  // The wording is compared in full, so a change to any part of this message breaks the test.
  EXPECT_EQ(errorOf([&] { cost("\"abc\""); }),
            "FlexFloat64: cannot parse \"abc\" as float64: strconv.ParseFloat: parsing \"abc\": invalid syntax");
  EXPECT_NE(errorOf([&] { cost("true"); }), "");
  EXPECT_NE(errorOf([&] { cost("\"0x10\""); }), "") << "Go reads no hexadecimal floats";
}

TEST(RemoteProtocol, TaskReplies) {
  // The parser reads data even when success is false, and it passes over keys it does not know.
  const auto st = parseTaskStatusReply(
      R"({"success":false,"data":{"id":"r","status":"processing","progress":37,"progressMsg":"","extra":1}})");
  EXPECT_EQ(st.status, "processing");
  EXPECT_EQ(st.progress, 37);
  EXPECT_EQ(parseCreateTaskReply(R"({"data":{"taskId":"t-1","priority":2}})").taskId, "t-1");
  // A null data object is no error; it gives an empty task id, which a caller has to check for.
  EXPECT_EQ(parseCreateTaskReply(R"({"data":null})").taskId, "");
  // A missing value is tolerated but one of the wrong type throws: text for progress, an array for
  // outputData, or JSON that is cut off.
  EXPECT_NE(errorOf([] { parseTaskStatusReply(R"({"data":{"progress":"x"}})"); }), "");
  EXPECT_NE(errorOf([] { parseTaskResultReply(R"({"data":{"outputData":[1]}})"); }), "");
  EXPECT_NE(errorOf([] { parseTaskResultReply("{"); }), "");
}

TEST(RemoteProtocol, DurationsTakeOnlyPositiveNumbers) {
  SubtitleItem item;
  // These three start with values so that a refused field can be told from one that was
  // overwritten.
  item.cloneAudioDuration = 1.5;
  item.originAudioDuration = 2;
  item.bgmDuration = 3;
  // Zero, a negative number and a number in quotes are each refused and leave the old value. Only
  // 2.5 and 7 are taken.
  applyDurationFieldsFromMap(item, json{{"clone_audio_duration", 0},
                                        {"ori_audio_duration", -1},
                                        {"bgm_duration", "4"},
                                        {"seg_video_duration", 2.5},
                                        {"bgm_adjusted_duration", 7}});
  EXPECT_EQ(item.cloneAudioDuration, 1.5);
  EXPECT_EQ(item.originAudioDuration, 2);
  EXPECT_EQ(item.bgmDuration, 3);
  EXPECT_EQ(item.segVideoDuration, 2.5);
  EXPECT_EQ(item.bgmAdjustedDuration, 7);
  applyDurationFieldsFromMap(item, json::array());  // not an object: nothing
  EXPECT_EQ(item.segVideoDuration, 2.5);
}

TEST(RemoteProtocol, SegmentMappingTreatsOtherTypesAsAbsent) {
  // No value is converted: the number 7 is not an id, "1" is not a start time and 1 is not true.
  // Such fields fall back to their defaults, and the mapping does not throw.
  const ApiCloneSegment s = remoteSegmentToApiClone(json{{"id", 7},
                                                         {"text", "hi"},
                                                         {"start", "1"},
                                                         {"end", 2.5},
                                                         {"is_bgm", 1},
                                                         {"enable_fine_dubbing", true},
                                                         {"duration_fit", json::array()},
                                                         {"duration_policy", {{"status", "accepted"}}},
                                                         {"clone_audio_path", "/server/x.wav"}});
  EXPECT_EQ(s.id, "");
  EXPECT_EQ(s.text, "hi");
  EXPECT_EQ(s.start, 0);
  EXPECT_EQ(s.end, 2.5);
  EXPECT_FALSE(s.isBgm);
  EXPECT_TRUE(s.enableFineDubbing);
  // An array here counts as absent and becomes null, while the object given for duration_policy is
  // kept.
  EXPECT_TRUE(s.durationFit.get().is_null());
  EXPECT_FALSE(s.durationPolicy.get().is_null());
  EXPECT_EQ(s.cloneAudioPath, "") << "paths are not taken from the result";
}

TEST(RemoteProtocol, SegmentPayloadHas27Keys) {
  SubtitleItem s;
  s.id = "a";
  s.startTime = 1;
  s.endTime = 2;
  const auto p = buildRemoteSegmentPayload("fid", "fkey", s);
  // Fields without a value are sent as null and not left out, so the count stays at 27 even for
  // this nearly empty item.
  EXPECT_EQ(p.size(), 27u);
  EXPECT_EQ(p["ori_audio_file_key"], "fkey");
  EXPECT_TRUE(p["duration_fit"].is_null());
  EXPECT_EQ(p["is_bgm"], false);
}

TEST(RemoteProtocol, PlainFileNames) {
  // Only the exact names "." and ".." are refused, so leading dots as in "..a" are fine, and so
  // are names outside ASCII.
  for (const char* ok : {"seg-1", "a.b", "..a", "名字"}) EXPECT_TRUE(isPlainFileName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b", "/abs"}) EXPECT_FALSE(isPlainFileName(bad)) << bad;
  // The explicit length keeps the zero byte in the string. Built from the literal alone it would
  // be just "a", which is a plain name.
  EXPECT_FALSE(isPlainFileName(std::string("a\0b", 3)));
}

TEST(RemoteProtocol, ErrorTextsLoseTheDownloadAddress) {
  const std::string url = "https://store.example/k?sig=SECRET&exp=1";
  // The address is passed separately so that it can be found inside the message. Its signed query
  // must go, while the cause after it stays readable.
  const std::string text = withoutAddress("download request failed: Get \"" + url + "\": refused", url);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("refused"), std::string::npos);
}

TEST(RemoteProtocol, CatalogueAndProgressWithoutTheBackend) {
  TempDir dir;
  CloudClientOptions options;
  options.logDir = dir / "logs";
  // Nothing is expected to listen on this port, so the lists and the idle progress below have to
  // come from the client itself.
  auto service = NewRemoteAIService("http://127.0.0.1:1/api/v1", "tok", std::nullopt, options);
  const auto langs = service->GetLanguages();
  ASSERT_EQ(langs.size(), 7u);
  EXPECT_EQ(langs.front().Code, "zh");
  EXPECT_EQ(langs.back().Code, "es");
  EXPECT_EQ(service->GetModels("").size(), 3u);
  EXPECT_TRUE(service->GetSpeakers("x").empty());
  // No task has run, so asking for progress gives an idle reply with zero progress and not an
  // error.
  const ProgressResponse p = service->GetProgress("cloning");
  EXPECT_EQ(p.Progress, 0);
  EXPECT_EQ(p.Status, "idle");
  EXPECT_EQ(p.Message, "");
  // These two calls need the local service and fail with a fixed text, whereas the file client can
  // be had without it.
  EXPECT_EQ(errorOf([&] { service->GetAIServiceConfig(); }), "local AI service not initialized for config management");
  EXPECT_EQ(errorOf([&] { service->RecognizeSubtitles({}); }), "standalone subtitle OCR requires the local AI service");
  EXPECT_EQ(errorOf([&] { service->GetFileClient(); }), "");
}
