// The App side of video generation: export names and targets, the reading of a Jianying export
// reply, reference-voice paths, uploaded narration refusals and the bound methods' refusals before
// a project is finished.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_generation.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Checks the naming, reply-reading and path helpers with tables of inputs, then drives a real App
// through its bindings by method name. The fixture gives each test its own working folder and App.
// Projects are created directly through the generation service and then addressed by id through
// the bound methods, so the two must see the same store. Most bound calls here are expected to
// fail, and the exact error text is compared.
TEST(GenerationExport, DefaultName) {
  struct Case {
    std::string title;
    std::string want;
  } names[] = {
      {"Lesson 3: a/b?.final", "Lesson 3_ a_b_.mp4"},
      {"   ", "   .mp4"},
      {"", "AI视频成片.mp4"},
      {".hidden", "AI视频成片.mp4"},
      {"a<b>c|d*e\"f\\g", "a_b_c_d_e_f_g.mp4"},
      {"v1.2/x", "v1.2_x.mp4"},  // a dot before the last slash starts no extension
  };
  // The part from the last dot on is dropped, characters unfit for file names become underscores,
  // and .mp4 is added. "Lesson 3: a/b?.final" loses ".final" and then its colon, slash and
  // question mark. A title with nothing left, such as ".hidden", takes the default name, while one
  // of spaces is kept untrimmed.
  for (const auto& c : names) EXPECT_EQ(generationExportFileName(c.title), c.want) << c.title;
}

// The server makes a folder named after the draft: the title as one plain name, or none.
TEST(GenerationExport, DraftNameIsOnePlainName) {
  struct Case {
    std::string title;
    std::string want;
  } names[] = {
      {"Lesson 3: a/b?.final", "Lesson 3_ a_b_.final"},
      {"../../x", ".._.._x"},
      {"a\\b\tc", "a_b_c"},
      {"勾股定理", "勾股定理"},
      {"..", ""},
      {" . ", ""},
      {"", ""},
  };
  // Unlike the export name, nothing is cut at a dot, so ".final" stays. Replacing the slashes
  // turns "../../x" into one harmless-looking name, while a title that is just dots and spaces
  // gives an empty result because it names no folder of its own.
  for (const auto& c : names) EXPECT_EQ(generationDraftName(c.title), c.want) << c.title;
}

TEST(GenerationExport, JianyingReply) {
  struct Case {
    json reply;
    std::string want;  // draft path, or the error
  } cases[] = {
      {json{{"code", 200}, {"data", {{{"code", 200}, {"data", {{"draft_path", "/drafts/1"}}}}}}}, "/drafts/1"},
      {json{{"code", 200}, {"message", "无数据"}, {"data", json::array()}}, "导出剪映草稿失败: 无数据"},
      {json{{"code", 200}, {"message", "top"}, {"data", {{{"code", 500}, {"message", "草稿目录不可写"}}}}},
       "导出剪映草稿失败: 草稿目录不可写"},
      {json{{"code", 200}, {"data", {{{"code", 200}, {"message", "no record"}, {"data", nullptr}}}}},
       "导出剪映草稿失败: no record"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Decoding and reading share one lambda, so a failure in either step lands in err. An outer
    // code of 200 is not enough: the first entry must also succeed and carry data. The entry's
    // message is preferred, so "top" is not shown in the third case; the outer one serves when
    // there are no entries.
    const std::string err =
        errorOf([&] { got = generationJianyingDraftPath(decodeJianyingBatchResponse(c.reply.dump())); });
    EXPECT_EQ(err.empty() ? got : err, c.want) << c.reply.dump();
  }
}

// The comparison works on the path text alone: doubled slashes and "." vanish and "x/.." folds
// away without the files having to exist. Letter case still matters.
TEST(GenerationVoice, SamePathAfterLexicalCleaning) {
  EXPECT_TRUE(sameGenerationPath("/voices/a.wav", "/voices//./a.wav"));
  EXPECT_TRUE(sameGenerationPath("/voices/x/../a.wav", "/voices/a.wav"));
  EXPECT_FALSE(sameGenerationPath("/voices/A.wav", "/voices/a.wav"));
}

// A real App in a fresh working folder; generation projects live in its generated_videos.
class GenerationApp : public ::testing::Test {
 protected:
  // The App must be made after the working folder is entered, because its projects go below that
  // folder. Members initialise in declaration order, so dir_, cwd_ and app_ must stay in this
  // order.
  GenerationApp() : cwd_(std::make_unique<ScopedCwd>(dir_.path())), app_(NewApp()) {}
  ~GenerationApp() override {
    // Tasks stop before the App is released, and the old working folder is restored before dir_,
    // destroyed last, goes away.
    app_->stopTasks();
    app_.reset();
    cwd_.reset();
  }
  json call(const std::string& method, json args) { return app_->bindings().call(method, args); }
  std::string refusal(const std::string& method, json args) {
    return errorOf([&] { call(method, std::move(args)); });
  }

  TempDir dir_;
  std::unique_ptr<ScopedCwd> cwd_;
  std::unique_ptr<App> app_;
};

TEST_F(GenerationApp, UploadedNarrationRefusals) {
  auto svc = app_->nativeVideoGenerationService();
  CreateGenerationProjectInput brief;
  brief.Title = "t";
  brief.Topic = "topic";
  const GenerationProject p = svc->Create(brief);
  struct Case {
    std::string payload;
    std::string ext;
    std::string want;
  } cases[] = {
      {"!!!", ".wav", "invalid recorded audio"},
      {"", ".wav", "invalid recorded audio"},
      {"AAAA", ".opus", "不支持的音频格式"},
      {"AAAA", "txt", "不支持的音频格式"},
  };
  // "AAAA" is valid base64 for three zero bytes, so in the last two cases the extension alone is
  // at fault. Scene "s" does not exist either, yet the audio errors win, which shows that payload
  // and extension are checked before the scene is looked up.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal("SaveRecordedVideoGenerationSceneAudio", {p.ID, "s", c.payload, c.ext}), c.want) << c.ext;
  }
  // An accepted upper-case extension reaches the import, which finds no such scene; the
  // temporary file is gone afterwards.
  EXPECT_EQ(refusal("SaveImportedVideoGenerationSceneAudio", {p.ID, "missing-scene", "AAAA", ".MP3"}),
            "storyboard scene not found");
  // This looks through the shared temporary folder, so a file with this prefix left by another
  // process would also fail the test.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_EQ(e.path().filename().string().rfind("kestrivo-audio-", 0), std::string::npos) << e.path();
  }
}

TEST_F(GenerationApp, FinishedVideoMethodsRefuseAnUnfinishedProject) {
  auto svc = app_->nativeVideoGenerationService();
  CreateGenerationProjectInput brief;
  brief.Title = "t";
  brief.Topic = "topic";
  const GenerationProject p = svc->Create(brief);
  for (const char* method : {"ImportGeneratedVideo", "GetVideoGenerationMediaURL", "ExportGeneratedVideoToJianying"}) {
    EXPECT_EQ(refusal(method, {p.ID}), "视频尚未生成完成") << method;
  }
  EXPECT_EQ(refusal("GetVideoGenerationSceneAudioURL", {p.ID, "nope"}), "storyboard scene not found");
  EXPECT_EQ(refusal("CancelVideoGeneration", {p.ID}), "该项目没有运行中的生成任务");
  EXPECT_EQ(refusal("ContinueVideoGeneration", {p.ID}), "当前阶段无需确认，不能继续");
  // An empty request stops at the model choice and stores nothing, which is why the list below
  // still holds one project.
  EXPECT_EQ(refusal("CreateVideoGenerationProject", {json::object()}), "请选择大模型");
  EXPECT_EQ(call("ListVideoGenerationProjects", json::array()).size(), 1u);
  EXPECT_EQ(call("GetVideoGenerationProject", {p.ID})["id"], p.ID);
  EXPECT_FALSE(call("ListBuiltInVideoGenerationStyleSkills", json::array()).empty());
  // Built once: every call reaches the same service.
  EXPECT_EQ(app_->nativeVideoGenerationService(), svc);
}

TEST_F(GenerationApp, VoiceMustComeFromTheCatalogue) {
  const fs::path voice = dir_ / "library/a.wav";
  writeFile(voice, "RIFF");
  EXPECT_EQ(errorOf([&] { resolveGenerationVoice(*app_, "  "); }), "请选择参考音色");
  // The file exists on disk, but that is not enough: a path is accepted for being listed, not for
  // being readable.
  EXPECT_EQ(errorOf([&] { resolveGenerationVoice(*app_, voice.string()); }),
            "参考音色必须来自客户端音色库或预置音色库");
  // The hook stands in for the voice library. Its lambda holds a copy of the path, so it does not
  // depend on the local variable's lifetime.
  app_->generationHooks().set(&GenerationAppHooks::libraryVoices,
                              std::function<std::vector<GenerationLibraryVoice>()>([voice] {
                                return std::vector<GenerationLibraryVoice>{{voice.string(), "我的声音"}};
                              }));
  // The request spells the same file differently, through "." and a folder x that was never
  // created, and still matches by its cleaned text.
  const ResolvedGenerationVoice found = resolveGenerationVoice(*app_, (dir_ / "library/./x/../a.wav").string());
  EXPECT_EQ(found.path, voice.string());  // the library's own path text is kept
  EXPECT_EQ(found.name, "我的声音");
}

}  // namespace
