// What the digital-human client makes of the local AI server's replies, and which speech
// recognition engine may transcribe a reference video.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lipsync/digital_human_asr.h"
#include "lipsync/digital_human_service.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
using test::errorOf;

namespace {

// Feeds literal JSON replies to the decoders and checks the values, the refusals and the JSON
// written back out. The code and message of a reply come back through the envelope argument,
// separately from the decoded data, so an error reply can decode normally and the caller has to
// look at the code. The provider test needs no reply: the check returns the engine to use or
// throws this one refusal text.
const std::string kASRRefusal = "所选说话人识别服务未配置或暂不支持，请在全局设置中配置后重新选择";

// Makes a configuration with one speaker recognition entry for each pair of provider and key,
// leaving the rest at its defaults.
AIServiceConfigGetBody speakers(std::vector<std::pair<std::string, std::string>> entries) {
  AIServiceConfigGetBody body;
  for (auto& [provider, key] : entries) {
    SpeakerRecognitionConfig e;
    e.Provider = provider;
    e.APIKey = key;
    body.SpeakerRecognition.push_back(e);
  }
  return body;
}

TEST(ContentASRProvider, BuiltInEngineOrAConfiguredVolcanoFamily) {
  // The padded, mixed-case provider shows that configured names are matched after trimming and
  // without regard to case. In the second body the key is only spaces, which counts as no key.
  const AIServiceConfigGetBody keyed = speakers({{"openai", "k"}, {" ByteDance ", "secret"}});
  const AIServiceConfigGetBody keyless = speakers({{"volcano", "   "}});
  // qk-a01 needs no configuration, so the body may be null. volcano, bytedance and volcengine name
  // one family: each resolves to "volcano", and the key stored under ByteDance serves them all.
  // openai is refused although it has a key.
  struct Case {
    const char* provider;
    const AIServiceConfigGetBody* body;
    std::string want;  // the engine, or the refusal
  } cases[] = {
      {"qk-a01", nullptr, "qk-a01"},     {"  QK-A01 ", nullptr, "qk-a01"},  {"volcano", &keyed, "volcano"},
      {"BYTEDANCE", &keyed, "volcano"},  {"VolcEngine", &keyed, "volcano"}, {"volcano", &keyless, kASRRefusal},
      {"volcano", nullptr, kASRRefusal}, {"", &keyed, kASRRefusal},         {"openai", &keyed, kASRRefusal},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = ValidateContentASRProvider(c.provider, c.body);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << "provider " << c.provider;
  }
}

TEST(DigitalHumanReplies, TranscriptionKeepsEverySegmentButJoinsOnlyTexts) {
  DHEnvelope env;
  const auto reply = decodeDHTranscribeReply(
      R"({"code":200,"message":"ok","data":{"src_lang":"zh","model":"qk-a01","segments":[
         {"start":0,"end":1.5,"text":"一","words":[{"text":"一","start":0,"end":1.5}]},
         {"start":1.5,"end":3,"text":""},
         {"start":3,"end":4,"text":" 三"}]}})",
      env);
  EXPECT_EQ(env.Code, 200);
  const TranscribeResult r = transcribeResultOf(reply, "/a.wav");
  // The empty middle segment adds no blank line to the text, yet it is still counted and kept in
  // the list. The space before the last text is preserved.
  EXPECT_EQ(r.Text, "一\n 三");
  EXPECT_EQ(r.SubtitleCount, 3);
  EXPECT_EQ(r.Language, "zh");
  // Times are held as floating point, so 3 in the reply is written as 3.0. A segment that came
  // without words has no words key.
  EXPECT_EQ(toJson(r).dump(), R"({"text":"一\n 三","audioPath":"/a.wav","language":"zh","subtitleCount":3,"segments":[)"
                              R"({"start":0.0,"end":1.5,"text":"一","words":[{"text":"一","start":0.0,"end":1.5}]},)"
                              R"({"start":1.5,"end":3.0,"text":""},{"start":3.0,"end":4.0,"text":" 三"}]})");

  DHEnvelope empty;
  const auto blank = decodeDHTranscribeReply(R"({"code":200,"data":{"segments":[{"text":""},{"text":""}]}})", empty);
  // Segments without any text are an error, not an empty transcript.
  EXPECT_EQ(errorOf([&] { transcribeResultOf(blank, "x"); }), "视频中未检测到有效语音内容");
}

TEST(DigitalHumanReplies, WrongKindsAreRefusedAndMissingPartsKeepDefaults) {
  DHEnvelope env;
  // Values are not coerced: a quoted number, an object in place of a list, a fractional index, a
  // code too large for an integer and a top-level array are all refused.
  EXPECT_NE(errorOf([&] { decodeDHTranscribeReply(R"({"code":"200"})", env); }), "");
  EXPECT_NE(errorOf([&] { decodeDHTranscribeReply(R"({"code":200,"data":{"segments":{}}})", env); }), "");
  EXPECT_NE(errorOf([&] { decodeDHSubtitleReply(R"({"code":200,"data":{"subtitles":[{"index":1.5}]}})", env); }), "");
  EXPECT_NE(errorOf([&] { decodeDHSubtitleReply(R"({"code":1e300})", env); }), "");
  EXPECT_NE(errorOf([&] { decodeDHTextReply("[1]", "response", env); }), "");
  EXPECT_NE(errorOf([&] { decodeCloneProgress(R"({"progress":"50"})"); }), "");

  DHEnvelope none;
  // A failed reply without data decodes to empty text and does not throw; the failure is visible
  // only in the envelope.
  EXPECT_EQ(decodeDHTextReply(R"({"code":500,"message":"boom"})", "response", none), "");
  EXPECT_EQ(none.Code, 500);
  EXPECT_EQ(none.Message, "boom");
  DHEnvelope nulls;
  // Null fields are accepted as if absent. The list reads as empty but is written back as null,
  // not as an empty array.
  const DHSubtitleResult r = decodeDHSubtitleReply(R"({"code":200,"data":{"subtitles":null,"srt_path":null}})", nulls);
  EXPECT_TRUE(r.Subtitles.empty());
  EXPECT_EQ(toJson(r).dump(), R"({"subtitles":null,"srtPath":"","srtContent":"","jsonPath":"","asrProvider":""})");
  const CloneProgressResponse p = decodeCloneProgress(R"({"code":500,"progress":40,"status":"running"})");
  // Here too a code of 500 does not throw, and it is kept in the result beside the progress.
  EXPECT_EQ(p.Code, 500);
  EXPECT_EQ(p.Progress, 40);
  EXPECT_EQ(toJson(p).dump(),
            R"({"code":500,"progress":40.0,"status":"running","message":"","sub_progress":0.0,"sub_message":""})");
}

}  // namespace
