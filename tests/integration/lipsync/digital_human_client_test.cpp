// The digital-human client against the local AI stand-in: what each operation sends, what it makes
// of the replies, and a clone cancelled by its context.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "ai/hardware_probe.h"
#include "config/config_manager.h"
#include "lipsync/digital_human_service.h"
#include "support/media_support.h"
#include "support/standin_launcher.h"
#include "support/store_fixtures.h"
#include "util/errors.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::errorOf;
using test::Standin;

// The local AI stand-in with the GPU guard reading a large GPU (no model hand-off).
struct DH {
  explicit DH(const std::vector<std::string>& args = {})
      : ai(Standin::localAI(args)), key("SHARED_PROFILE_PATH", ai->profilePath().string()) {
    processGPUGuard()->setProbe([] { return std::pair<double, double>{48, 40}; });
    processGPUGuard()->stopWatchers();
    AppConfig c;
    c.ServerPort = ai->port();
    gpuServiceAddresses()->configureServiceURLs(c);
    fs::create_directories(work / "project");
    audio = test::makeToneWav(work / "voice.wav", 2.0).string();
  }
  ~DH() {
    processGPUGuard()->setProbe(probeInferenceVRAM);
    gpuServiceAddresses()->configureServiceURLs(AppConfig());
  }
  DigitalHumanService client() { return NewDigitalHumanService(ai->baseURL(), "", nullptr); }
  void knobs(const json& body) { ai->controlPost("/_standin/digital_human", body); }
  // Gives the body of the latest request to that path only, so read it before the next call to the
  // same operation.
  json sent(const std::string& path) { return ai->lastRequestTo(path)["body"]; }

  // Keep this above `key`: the constructor reads `ai->profilePath()` to initialise `key`.
  std::unique_ptr<Standin> ai;
  test::ScopedEnv key;
  test::TempDir work;
  std::string audio;
  std::string project() const { return (work / "project").string(); }
};

TEST(DigitalHumanClient, DefaultsAndAddresses) {
  DigitalHumanService s = NewDigitalHumanService("", "", nullptr);
  EXPECT_EQ(s.aiServerURL(), "http://127.0.0.1:11223");
  EXPECT_EQ(s.dhServerURL(), "http://127.0.0.1:11224");
}

// The three rows separate the text from the count. With an empty middle segment the text has two
// lines, but the count and the segment list still say 3. When all segments are empty the call
// throws, and its message is compared in place of the text.
TEST(DigitalHumanClient, TranscriptionTexts) {
  DH d;
  struct Case {
    const char* knob;
    std::string wantText;  // or the error
    int64_t wantCount;
  } cases[] = {
      {nullptr, "第一段参考文案。\n第二段参考文案。\n第三段参考文案。", 3},
      {"empty_middle", "第一段参考文案。\n第三段参考文案。", 3},
      {"all_empty", "视频中未检测到有效语音内容", 0},
  };
  for (const auto& c : cases) {
    // The first row has no knob and sends JSON null, so one loop covers the plain reply too.
    d.knobs({{"transcribe", c.knob ? json(c.knob) : json()}});
    std::string got;
    // Reset on each pass: the failing row never assigns it, so the expected 0 is this starting
    // value.
    int64_t count = 0;
    try {
      TranscribeResult r = d.client().TranscribeMedia(d.audio, "voice", "zh", "");
      got = r.Text;
      count = r.SubtitleCount;
      EXPECT_EQ(r.AudioPath, d.audio);
      EXPECT_EQ(r.Language, "zh");
      EXPECT_EQ(r.Segments.size(), 3u);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.wantText) << (c.knob ? c.knob : "plain");
    EXPECT_EQ(count, c.wantCount);
  }
  // Checks the request of the last row, which was recorded although the operation failed.
  // Comparing the whole object also catches an extra field, and shows the empty engine argument
  // going out as qk-a01.
  EXPECT_EQ(d.sent("/api/digital_human/transcribe"),
            json({{"media_path", d.audio}, {"media_type", "voice"}, {"src_lang", "zh"}, {"model", "qk-a01"}}));
}

// Each operation is called with a blank engine, either empty or only spaces, and must send its own
// default: qk-a01 for recognition, qk-v01 for cloning. A named engine is sent in lower case, so
// QK-V02 arrives as qk-v02.
TEST(DigitalHumanClient, EnginesSentAsCodes) {
  DH d;
  auto c = d.client();
  c.TranscribeMedia(d.audio, "voice", "zh", "  ");
  EXPECT_EQ(d.sent("/api/digital_human/transcribe")["model"], "qk-a01");
  c.GenerateSubtitles(d.project(), "一句。", d.audio, "zh", "");
  EXPECT_EQ(d.sent("/api/digital_human/subtitles")["asr_provider"], "qk-a01");
  c.CloneVoiceContext(Context(), d.project(), "hello", d.audio, "en", " ");
  EXPECT_EQ(d.sent("/api/digital_human/clone")["model"], "qk-v01");
  c.CloneVoiceContext(Context(), d.project(), "hello", d.audio, "en", "QK-V02");
  EXPECT_EQ(d.sent("/api/digital_human/clone")["model"], "qk-v02");
  // The LLM's model travels unchanged (the provider key).
  d.ai->controlPost("/_standin/canned", {{"method", "POST"},
                                         {"path", "/api/digital_human/llm"},
                                         {"status", 200},
                                         {"body", R"({"code":200,"data":{"response":"脚本"}})"}});
  // The capitals and the trailing space are deliberate: the normalising applied to engine codes
  // would turn this into another string and fail the next check.
  EXPECT_EQ(c.CallLLM("写一段", "DeepSeek "), "脚本");
  EXPECT_EQ(d.sent("/api/digital_human/llm"), json({{"prompt", "写一段"}, {"model", "DeepSeek "}}));
}

TEST(DigitalHumanClient, AlignmentWritesItsFilesIntoTheProjectFolder) {
  DH d;
  DHSubtitleResult r = d.client().GenerateSubtitles(d.project(), "第一句。第二句！", d.audio, "zh", "qk-a01");
  ASSERT_EQ(r.Subtitles.size(), 2u);
  EXPECT_EQ(r.Subtitles[0].Text, "第一句。");
  // The tone made by the fixture lasts 2.0 s, so the last of the two sentences has to end there,
  // within 0.05 s.
  EXPECT_NEAR(r.Subtitles[1].End, 2.0, 0.05);  // over the audio's real length
  EXPECT_TRUE(fs::exists(r.SrtPath));
  EXPECT_TRUE(fs::exists(r.JsonPath));
  EXPECT_EQ(fs::path(r.SrtPath).parent_path(), fs::path(d.project()));
  EXPECT_EQ(r.AsrProvider, "qk-a01");
  EXPECT_NE(r.SrtContent.find("第二句！"), std::string::npos);
}

TEST(DigitalHumanClient, FailuresCarryTheOperationsPrefix) {
  test::TempDir cfg;
  test::writeFile(cfg / "config.json",
                  json({{"translation_llm", {{{"provider", "deepseek"}, {"api_key", "sk-1"}}}}}).dump());
  // Only the two listed paths fail. Subtitles and the LLM call still answer normally, which the
  // later checks in this test depend on.
  DH d({"--fail", "code500", "--fail-path", "/api/digital_human/transcribe", "--fail-path", "/api/digital_human/clone",
        "--config", (cfg / "config.json").string()});
  auto c = d.client();
  EXPECT_EQ(errorOf([&] { c.TranscribeMedia(d.audio, "voice", "zh", ""); }), "转写失败: 模型加载失败");
  EXPECT_EQ(errorOf([&] { c.CloneVoiceContext(Context(), d.project(), "t", d.audio, "en", ""); }),
            "声音克隆失败: 模型加载失败");

  // An HTTP failure carries the whole reply body; the stand-in's 400 names what was wrong.
  const std::string missing = errorOf([&] { c.GenerateSubtitles("/no/such/folder", "x", d.audio, "zh", ""); });
  // `rfind(prefix, 0) == 0` is a starts-with test: the search may only match at position 0. The
  // rest of the message is the reply body, so it is searched for a phrase, not compared whole.
  EXPECT_EQ(missing.rfind("字幕生成失败: HTTP 400: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("project_path is not a folder"), std::string::npos) << missing;

  // A blank script or a clone without its file would be taken as success by the screens.
  d.ai->controlPost("/_standin/llm", {{"mode", "blank"}});
  EXPECT_EQ(errorOf([&] { c.CallLLM("写一段", "deepseek"); }), "LLM 调用失败: 大模型未返回任何内容");
  d.ai->controlPost("/_standin/llm", {{"mode", "code500"}});
  EXPECT_EQ(errorOf([&] { c.CallLLM("写一段", "deepseek"); }), "LLM 调用失败: 上游大模型服务商返回错误：余额不足");
}

TEST(DigitalHumanClient, EmptyCloneOutputIsAFailure) {
  DH d;
  d.knobs({{"clone_output", "empty"}});
  const std::string err =
      errorOf([&] { d.client().CloneVoiceContext(Context(), d.project(), "t", d.audio, "en", ""); });
  EXPECT_EQ(err.rfind("声音克隆失败: ", 0), 0u) << err;
  // Removes the knob set above. The second clone then succeeds with the same rig, which ties the
  // failure to the empty output alone.
  d.knobs({{"clear", true}});
  const std::string out = d.client().CloneVoiceContext(Context(), d.project(), "hello", d.audio, "en", "");
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(test::readWav(out).sampleRate, 44100);
}

// A code of 500 inside an HTTP 200 reply is an error for the other operations, but here it is
// handed back as data with the remaining fields. Only the HTTP status makes this call throw, and
// its message has no operation prefix.
TEST(DigitalHumanClient, CloneProgressIsReadWhateverItsCode) {
  DH d;
  d.ai->controlPost("/_standin/canned", {{"method", "GET"},
                                         {"path", "/api/progress"},
                                         {"status", 200},
                                         {"body", R"({"code":500,"progress":42.5,"status":"running","message":"m",)"
                                                  R"("sub_progress":10,"sub_message":"s"})"}});
  CloneProgressResponse p = d.client().GetCloneProgress();
  EXPECT_EQ(p.Code, 500);
  EXPECT_EQ(p.Progress, 42.5);
  EXPECT_EQ(p.Status, "running");
  EXPECT_EQ(p.SubMessage, "s");
  EXPECT_EQ(d.ai->lastRequestTo("/api/progress")["query"]["step_type"], "dh_clone");
  d.ai->controlPost("/_standin/canned",
                    {{"method", "GET"}, {"path", "/api/progress"}, {"status", 503}, {"body", "busy"}});
  EXPECT_EQ(errorOf([&] { d.client().GetCloneProgress(); }), "HTTP 503: busy");
}

TEST(DigitalHumanClient, CloneEndsWithItsContext) {
  DH d({"--slow", "600"});  // only the cancellation can end the clone within the test
  auto [ctx, cancel] = Context().withCancel();
  // The pause lets the clone request get under way first, so the cancellation meets a running call
  // and not one that has yet to start.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  std::string err;
  // Caught by hand because `isError` needs the exception object itself; `errorOf` would leave only
  // its text.
  try {
    d.client().CloneVoiceContext(ctx, d.project(), "hello", d.audio, "en", "");
  } catch (const std::exception& e) {
    err = e.what();
    EXPECT_TRUE(isError(e, ErrCanceled)) << err;
  }
  // Joined on both outcomes, since destroying a thread that is still joinable ends the process.
  canceller.join();
  // Also catches a clone that returns normally: `err` would then be empty and could not start with
  // the prefix.
  EXPECT_EQ(err.rfind("声音克隆失败: ", 0), 0u) << err;
}

}  // namespace
}  // namespace tarvio
