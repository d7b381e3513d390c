// Scripts and subtitles of digital-human projects through App against the local AI stand-in:
// transcription of a reference video, LLM writing in the six styles, subtitle alignment, and the
// scratch text-to-speech call.
#include <gtest/gtest.h>

#include <atomic>

#include "ai/mock_ai_service.h"
#include "integration/lipsync/lipsync_app_rig.h"
#include "util/json_io.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LipSyncAppRig;

// The stand-in's provider settings: one ready LLM and a keyed Volcano speech recogniser.
std::vector<std::string> configuredServer(test::TempDir& dir, const std::vector<std::string>& more = {}) {
  const json config = {
      {"translation_llm", {{{"provider", "deepseek"}, {"api_key", "sk-1"}, {"model_name", "deepseek-chat"}}}},
      {"speaker_recognition", {{{"provider", "volcengine"}, {"api_key", "vk"}}}}};
  test::writeFile(dir / "config.json", config.dump());
  std::vector<std::string> args = {"--config", (dir / "config.json").string()};
  // Further switches go after the configuration, so a test can add its own without repeating the
  // provider setup.
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(DigitalHumanScript, TranscriptionOfAReferenceVideo) {
  // Declared before the rig so that it is destroyed after it: the server is started with a path
  // into this folder.
  test::TempDir cfg;
  LipSyncAppRig r(configuredServer(cfg));
  const std::string id = r.store().Create(r.face).ID;
  EXPECT_EQ(r.refusal("ExtractContentScript", {r.face, "remote", "zh", "qk-a01", id}),
            "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理");
  EXPECT_EQ(r.refusal("ExtractContentScript", {r.face, "LOCAL", "zh", "qk-a01", id}),
            "无效的 AI 服务选项 \"LOCAL\"，请选择 local 或 remote");
  // A language of blanks counts as none chosen.
  EXPECT_EQ(r.refusal("ExtractContentScript", {r.face, "", " ", "qk-a01", id}), "请选择参考视频语种");
  // "openai" is missing from the speech services configured above, so it is refused before any
  // audio is sent.
  EXPECT_EQ(r.refusal("ExtractContentScript", {r.face, "", "zh", "openai", id}),
            "所选说话人识别服务未配置或暂不支持，请在全局设置中配置后重新选择");
  EXPECT_TRUE(r.ai->requestsTo("/api/digital_human/transcribe").empty());

  // The page may name the recogniser by another name and in mixed case: "Bytedance" finds the
  // configured "volcengine" and goes to the server as "volcano", as checked below.
  const json result = r.call("ExtractContentScript", {r.face, "local", "zh", "Bytedance", id});
  EXPECT_EQ(result["text"], "第一段参考文案。\n第二段参考文案。\n第三段参考文案。");
  EXPECT_EQ(result["subtitleCount"], 3);
  const fs::path wav = result["audioPath"].get<std::string>();
  // Two steps up from the WAV: the first is the task folder of this call, the second the project's
  // audio folder.
  EXPECT_EQ(wav.parent_path().parent_path(), r.store().ProjectDirectory(id) / "audio");
  EXPECT_EQ(test::readWav(wav).sampleRate, 44100);
  const json sent = r.ai->lastRequestTo("/api/digital_human/transcribe")["body"];
  EXPECT_EQ(sent["model"], "volcano");
  // The server is given the extracted WAV, the same path the page gets back, and not the video.
  EXPECT_EQ(sent["media_path"], wav.string());
  EXPECT_EQ(sent["media_type"], "voice");

  // Without a project the WAV lands in a scratch task folder.
  const json scratch = r.call("ExtractContentScript", {r.face, "", "zh", "qk-a01", ""});
  EXPECT_EQ(fs::path(scratch["audioPath"].get<std::string>()).parent_path().parent_path(),
            fs::absolute(r.fixture->dir / "projects" / "_lipsync_tts"));
}

TEST(DigitalHumanScript, AServerThatIsNotReadyComesFirst) {
  LipSyncAppRig r({"--not-ready"});
  // The language is empty too and would earn a message of its own, so this answer shows that
  // readiness is checked first.
  EXPECT_EQ(r.refusal("ExtractContentScript", {r.face, "", "", "qk-a01", ""}),
            "视频智能翻译服务未启动或尚未就绪，请先在功能中心启动翻译服务");
  EXPECT_EQ(r.call("CheckAIServerReady", json::array()), json(false));
}

TEST(DigitalHumanScript, WritingInTheChosenStyle) {
  test::TempDir cfg;
  LipSyncAppRig r(configuredServer(cfg));
  struct Case {
    const char* style;
    // Differs from style only in the last row, where an unknown style falls back to rewriting with
    // the meaning kept.
    const char* named;  // the instruction the stand-in recognised
  } cases[] = {{"expand", "expand"},
               {"condense", "condense"},
               {"new_topic", "new_topic"},
               {"rewrite_casual", "rewrite_casual"},
               {"rewrite_professional", "rewrite_professional"},
               {"rewrite_keep_meaning", "rewrite_keep_meaning"},
               {"忠实翻译", "rewrite_keep_meaning"}};
  for (const auto& c : cases) {
    // The provider is given with a leading blank and capitals; the request below must carry it as
    // "deepseek".
    const std::string script = r.call("GenerateDigitalHumanScript", {"", c.style, "原来的文案", " DeepSeek"});
    EXPECT_EQ(script.rfind(std::string("【") + c.named + "】", 0), 0u) << c.style << ": " << script;
    EXPECT_EQ(r.ai->lastRequestTo("/api/digital_human/llm")["body"]["model"], "deepseek");
  }
  // Taken from the last row of the loop, which had an original text and no topic.
  const std::string prompt = r.ai->lastRequestTo("/api/digital_human/llm")["body"]["prompt"];
  EXPECT_NE(prompt.find("\n\n原始文案：\n原来的文案"), std::string::npos);
  // An empty topic leaves its whole section out of the prompt; the call below shows the reverse,
  // with a topic and no original text.
  EXPECT_EQ(prompt.find("额外要求"), std::string::npos);
  r.call("GenerateDigitalHumanScript", {"讲讲天气", "new_topic", "", "deepseek"});
  const std::string topic = r.ai->lastRequestTo("/api/digital_human/llm")["body"]["prompt"];
  EXPECT_EQ(topic.find("原始文案"), std::string::npos);
  EXPECT_NE(topic.find("\n\n额外要求：讲讲天气"), std::string::npos);

  EXPECT_EQ(r.refusal("GenerateDigitalHumanScript", {"", "expand", "x", "kimi"}),
            "所选改写模型未配置或已移除，请重新选择或检查全局设置的大模型翻译配置");
  // A blank answer must not replace the user's script.
  r.ai->controlPost("/_standin/llm", {{"mode", "blank"}});
  // Only the start is compared, since the rest of the message is the detail of the failed call.
  EXPECT_EQ(r.refusal("GenerateDigitalHumanScript", {"", "expand", "x", "deepseek"}).rfind("LLM 调用失败: ", 0), 0u);

  const json models = r.call("GetDigitalHumanScriptModels", json::array());
  // The comparison covers the whole answer, so it also shows that the configured key is not handed
  // to the page.
  EXPECT_EQ(models,
            json::parse(R"([{"label":"DeepSeek · deepseek-chat","modelName":"deepseek-chat","provider":"deepseek"}])"));
}

TEST(DigitalHumanScript, NoLLMConfigured) {
  // Started without the configuration file, so the message is about having no LLM at all and not
  // about the one that was chosen.
  LipSyncAppRig r;
  EXPECT_EQ(r.refusal("GenerateDigitalHumanScript", {"", "expand", "x", "deepseek"}),
            "请先在本地 .config 中配置大模型翻译服务商");
}

TEST(DigitalHumanSubtitles, AlignmentInTheProjectsSubtitleFolder) {
  LipSyncAppRig r;
  const std::string id = r.store().Create(r.face).ID;
  // The audio path is empty in this row as well, so the refusal of "remote" has to come before the
  // check of the path.
  EXPECT_EQ(r.refusal("GenerateDigitalHumanSubtitles", {"一句。", "", "", "", "remote", id}),
            "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理");
  EXPECT_EQ(r.refusal("GenerateDigitalHumanSubtitles", {"一句。", "", "", "", "", id}), "配音音频路径不能为空");
  EXPECT_EQ(r.refusal("GenerateDigitalHumanSubtitles", {"一句。", "/no/a.wav", "", "", "", id}),
            "配音音频文件不存在: /no/a.wav");
  const json result = r.call("GenerateDigitalHumanSubtitles", {"第一句。第二句！", r.voice, "", "", "", id});
  // The script has two sentences, one ending in a full stop and one in an exclamation mark, and
  // each becomes a subtitle with its mark kept.
  ASSERT_EQ(result["subtitles"].size(), 2u);
  EXPECT_EQ(result["subtitles"][1]["text"], "第二句！");
  EXPECT_EQ(fs::path(result["srtPath"].get<std::string>()).parent_path().parent_path(),
            r.store().ProjectDirectory(id) / "subtitles");
  const json sent = r.ai->lastRequestTo("/api/digital_human/subtitles")["body"];
  // Language and recogniser were left blank in the call; these are the defaults filled in before
  // the request goes out.
  EXPECT_EQ(sent["src_lang"], "zh");
  EXPECT_EQ(sent["asr_provider"], "qk-a01");
  // An empty script asks the server to recognise the narration.
  EXPECT_FALSE(
      r.call("GenerateDigitalHumanSubtitles", {"", r.voice, "zh", "qk-a01", "local", id})["subtitles"].empty());
}

// GenerateTts against an AI service that watches its own requests.
class WatchingAI : public MockAIService {
 public:
  using MockAIService::MockAIService;
  // Stands in for the cloning of one segment: it records how many calls overlap and whether the
  // scratch file still belongs to its caller, then returns a path made from the text without
  // writing any sound.
  SubtitleItem CloneOne(const CloneOneRequest& req) override {
    const int now = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), now);
    // Holds the call open so that callers which were not serialised would overlap here and
    // overwrite each other's scratch file before it is read.
    std::this_thread::sleep_for(100ms);
    // The scratch file still holds this call's text.
    const json stored = json::parse(test::readFile(fs::path(req.ProjectPath) / "translation.json"));
    // The file holds a list with a single segment. If another call had written in the meantime,
    // its text would differ from the one in this request.
    if (stored[0]["translation"] != req.TextTranslated) mixedUp = true;
    requests.push_back(req);
    --inFlight;
    SubtitleItem out = req.Segments.at(0);
    // Putting the text into the file name lets the test match each result to the caller that asked
    // for it.
    out.cloneAudioPath = req.ProjectPath + "/" + req.TextTranslated + ".wav";
    return out;
  }
  std::atomic<int> inFlight{0}, maxInFlight{0};
  std::atomic<bool> mixedUp{false};
  std::vector<CloneOneRequest> requests;
};

TEST(DigitalHumanTts, CallsShareTheScratchFolderOneAtATime) {
  test::TempDir dir;
  // The scratch folder is found relative to the working folder, so this has to be in place before
  // the app is created and used.
  test::ScopedCwd cwd(dir.path());
  auto app = NewApp();
  auto ai = std::make_shared<WatchingAI>(dir.path());
  app->localAIService = ai;
  std::vector<std::thread> callers;
  // Sized beforehand so that each thread writes only its own element and the vector never grows
  // while they run.
  std::vector<std::string> results(4);
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The last
    // argument alternates, so calls with either value share the folder.
    callers.emplace_back([&, i] { results[i] = app->GenerateTts("line" + std::to_string(i), "en", "qk-v01", i % 2); });
  }
  // All callers have to be done before the results and the recorded requests are read.
  for (auto& t : callers) t.join();
  EXPECT_EQ(ai->maxInFlight, 1);
  EXPECT_FALSE(ai->mixedUp);
  const fs::path scratch = fs::absolute(dir / "projects" / "_lipsync_tts");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], scratch.string() + "/line" + std::to_string(i) + ".wav");
  EXPECT_EQ(fs::file_size(scratch / "vocal.wav"), 1u);
  // Which caller came first is not fixed, so only the fields that are the same for all four calls
  // are checked.
  const CloneOneRequest& req = ai->requests[0];
  EXPECT_EQ(req.TargetID, "tts_segment");
  EXPECT_EQ(req.SpeakerID, "SPEAKER_00");
  EXPECT_EQ(req.EndTime, 10);
  EXPECT_TRUE(req.IsTextTranslatedModified);
  EXPECT_FALSE(req.IsTextOriginalModified);
  // The file keeps what the last call wrote, so its translation is compared with the last recorded
  // request and not with a fixed line.
  EXPECT_EQ(json::parse(test::readFile(scratch / "translation.json")),
            json::parse(R"([{"id":"tts_segment","start":0,"end":10,"text":"","translation":")" +
                        ai->requests.back().TextTranslated + R"(","speaker":"SPEAKER_00","is_bgm":false}])"));
  app->stopTasks();
}

}  // namespace
}  // namespace tarvio
