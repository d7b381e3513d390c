// Every store keeps the record rule at its writes and at the side files it reads back, as the
// project store does: a path field names a file of its kind where the record's origin allows it,
// with no link on the way. Private files are canaries in this test's own temporary folder.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "generation/generation_project_manager.h"
#include "generation/native_video_generation_service.h"
#include "models/generation_project.h"
#include "opened_rig.h"
#include "support/media_support.h"
#include "support/test_support.h"
#include "util/uuid.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A generation project's fields, whoever sets them (the pipeline, a service's answer), name only
// files of their kind in the application's folders, reached with no link on the way; a refused
// write stores nothing.
TEST(StoreRecordPaths, TheGenerationStoreChecksEveryPathItWrites) {
  OpenedRig r(false);
  const fs::path secretVideo = test::makeColourClip(r.priv / "secret.mp4", 1.0, true);
  const fs::path secretVoice = test::makeToneWav(r.priv / "secret.wav", 0.5);
  auto service = r.h->app->nativeVideoGenerationService();
  CreateGenerationProjectInput brief;
  brief.Title = "课程";
  brief.Topic = "勾股定理";
  const GenerationProject created = service->Create(brief);
  const fs::path folder = service->ProjectDirectory(created.ID);
  fs::create_directories(folder / "renders");
  fs::create_symlink(secretVideo, folder / "renders" / "scene.mp4");
  fs::create_symlink(r.priv, folder / "through");
  test::writeFile(folder / "notes.md", "notes");
  const fs::path ownRender = test::makeColourClip(folder / "render.mp4", 1.0, true);

  using Set = std::function<void(GenerationProject&, const std::string&)>;
  const Set finalVideo = [](GenerationProject& p, const std::string& v) { p.FinalVideoPath = v; };
  const Set voice = [](GenerationProject& p, const std::string& v) { p.ReferenceVoicePath = v; };
  const Set sceneRender = [](GenerationProject& p, const std::string& v) { p.Scenes.at(0).RenderPath = v; };
  const Set sceneAudio = [](GenerationProject& p, const std::string& v) { p.Scenes.at(0).AudioPath = v; };
  service->store().Update(created.ID, [](GenerationProject& p) {
    GenerationScene scene;
    scene.ID = newUUID();
    p.Scenes.push_back(scene);
  });
  struct Case {
    const char* what;
    Set set;
    std::string path;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a private video", finalVideo, secretVideo.string(), false},
      {"a private voice", voice, secretVoice.string(), false},
      {"a climb out of the folder", sceneAudio, (folder / ".." / ".." / "private" / "secret.wav").string(), false},
      {"a link in the folder", sceneRender, (folder / "renders" / "scene.mp4").string(), false},
      {"a folder link on the way", voice, (folder / "through" / "secret.wav").string(), false},
      {"a file of another kind", sceneAudio, (folder / "notes.md").string(), false},
      {"its own render", sceneRender, ownRender.string(), true},
      {"its own video to be made", finalVideo, (folder / "final" / "video.mp4").string(), true},
  };
  for (const Case& c : cases) {
    const std::string error =
        test::errorOf([&] { service->store().Update(created.ID, [&](GenerationProject& p) { c.set(p, c.path); }); });
    const GenerationProject stored = service->store().Get(created.ID);
    const std::string dump = toJson(std::vector<GenerationProject>{stored}).dump();
    EXPECT_EQ(error.empty(), c.kept) << c.what << ": " << error;
    EXPECT_EQ(dump.find(c.path) != std::string::npos, c.kept) << c.what << ": " << dump;
  }
}

// A downloaded project's lip-sync state names its result: before anything hands out the folder
// (the export and the playback preview read the result from it), the names pass the record rule
// of the opened folder, however deep they lie.
TEST(StoreRecordPaths, AnOpenedFoldersLipSyncStatePassesTheRecordRule) {
  OpenedRig r(false);
  std::vector<fs::path> shown;
  r.h->app->openInFileManager = [&shown](const fs::path& folder) { shown.push_back(folder); };
  const fs::path secret = test::makeColourClip(r.priv / "secret.mp4", 1.0, true);
  const fs::path folder = r.downloads / "lipsync";
  fs::create_directories(folder / "a" / "b" / "c");
  const fs::path deep = folder / "a" / "b" / "c" / "result.mp4";
  fs::create_hard_link(secret, deep);
  test::writeFile(folder / "notes.txt", "notes");
  const fs::path own = test::makeColourClip(folder / "lipsync_result.mp4", 1.0, true);
  r.open(r.download("lip1", folder));

  const std::string state = "lipsync_state.json";
  struct Case {
    const char* what;
    std::string result;
    std::string refusal;  // empty: the folder is handed out
  };
  const std::vector<Case> cases = {
      {"a second name of a private video", deep.string(), "工程文件夹中有链接，已停止处理: " + deep.string()},
      {"a file of another kind", (folder / "notes.txt").string(), "工程记录的视频字段只能指向视频文件"},
      {"a private video", secret.string(), "工程文件夹之外的文件按缺失处理: " + secret.string()},
      {"its own result", own.string(), ""},
  };
  for (const Case& c : cases) {
    test::writeFile(folder / state, json{{"enabled", true}, {"status", "ready"}, {"resultPath", c.result}}.dump());
    shown.clear();
    const std::string error = test::errorOf([&] { r.call("OpenProjectFolder", json::array({"lip1"})); });
    if (c.refusal.empty()) {
      EXPECT_EQ(error, "") << c.what;
      EXPECT_EQ(shown.size(), 1u) << c.what;
    } else {
      EXPECT_NE(error.find(state), std::string::npos) << c.what << ": " << error;
      EXPECT_NE(error.find(c.refusal), std::string::npos) << c.what << ": " << error;
      EXPECT_TRUE(shown.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarvio
