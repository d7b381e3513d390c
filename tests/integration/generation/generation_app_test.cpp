// The ways out of a finished generated video through App's bound methods: export to a chosen file
// (and a cancelled dialog), the media address, the Jianying hand-off and the import into an
// editing project with its subtitles and the video without the burnt-in ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_generation.h"
#include "config/config_manager.h"
#include "platform/process.h"
#include "support/media_app.h"
#include "support/media_support.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/uuid.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A shell whose save dialog answers with a prepared path (nullopt: the user cancelled).
class ChoosingShell : public test::RecordingShell {
 public:
  std::optional<std::string> saveFileDialog(const std::string& title, const std::string& defaultName,
                                            const std::vector<FileFilter>& filters) override {
    asked = {title, defaultName, filters.empty() ? "" : filters[0].displayName + "|" + filters[0].pattern};
    return answer;
  }
  std::optional<std::string> answer;
  std::vector<std::string> asked;
};

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
  ProcessResult r = runProcess({.argv = args, .captureStdout = true, .captureStderr = true});
  ASSERT_TRUE(r.ok()) << r.stderrText;
}

// The mean brightness (0 to 255) of the bottom sixth of the frame at `at` seconds, where the
// burnt-in subtitles lie.
double bottomBrightness(const fs::path& video, double at) {
  ProcessResult r =
      runProcess({.argv = {"ffmpeg", "-v", "error", "-ss", std::to_string(at), "-i", video.string(), "-frames:v", "1",
                           "-vf", "crop=iw:ih/6:0:ih*5/6,format=gray", "-f", "rawvideo", "-"},
                  .captureStdout = true,
                  .captureStderr = true});
  EXPECT_TRUE(r.ok()) << r.stderrText;
  if (r.stdoutText.empty()) return -1;
  double sum = 0;
  for (unsigned char c : r.stdoutText) sum += c;
  return sum / static_cast<double>(r.stdoutText.size());
}

TEST(GenerationApp, AFinishedVideoLeavesThroughEveryDoor) {
  test::TempDir work;
  test::ScopedCwd cwd(work.path());
  ChoosingShell shell;  // outlives the application, which emits into it
  test::MediaApp m(true);
  m.app->attachShell(&shell);
  auto svc = m.app->nativeVideoGenerationService();

  CreateGenerationProjectInput brief;
  brief.Title = "Lesson 3: a/b?.final";
  brief.Topic = "勾股定理";
  GenerationProject p = svc->Create(brief);
  const fs::path folder = svc->ProjectDirectory(p.ID);
  const fs::path finalVideo = folder / "final/video.mp4";
  fs::create_directories(finalVideo.parent_path());
  // The finished video carries its subtitles burnt in (a white band at the bottom here); each
  // scene's render and narration do not.
  ffmpeg({"-f",        "lavfi",
          "-i",        "color=c=navy:s=320x180:r=24:d=2",
          "-f",        "lavfi",
          "-i",        "sine=duration=2",
          "-vf",       "drawbox=x=0:y=150:w=320:h=30:color=white:t=fill",
          "-c:v",      "libx264",
          "-preset",   "ultrafast",
          "-pix_fmt",  "yuv420p",
          "-c:a",      "aac",
          "-shortest", finalVideo.string()});
  const fs::path render = folder / "render.mp4";
  const fs::path narration = folder / "narration.wav";
  ffmpeg({"-f", "lavfi", "-i", "color=c=navy:s=320x180:r=24:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", render.string()});
  ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", narration.string()});
  p = svc->store().Update(p.ID, [&](GenerationProject& s) {
    for (int i = 0; i < 2; ++i) {
      GenerationScene scene;
      scene.ID = newUUID();
      scene.OrderIndex = i;
      scene.Narration = "第 " + std::to_string(i + 1) + " 句旁白";
      scene.DurationMS = 1000;
      scene.StartTime = i;
      scene.EndTime = i + 1;
      scene.AudioStatus = scene.RenderStatus = scene.SourceStatus = scene.SubtitleStatus = "ready";
      scene.RenderPath = render.string();
      scene.AudioPath = narration.string();
      s.Scenes.push_back(scene);
    }
    s.DubbingModel = "model-x";
    s.Status = "completed";
    s.Stage = "idle";
    s.FinalVideoPath = finalVideo.string();
  });

  // Export: the default name from the title; exactly the file the dialog returned (the one the
  // dialog asked about replacing), so the user's own "成片.mp4" beside a bare "成片" stays; a cancel.
  fs::create_directories(work.path() / "out");
  test::writeFile(work.path() / "out/成片.mp4", "the user's own video");
  shell.answer = (work.path() / "out/成片").string();
  EXPECT_EQ(m.call("ExportGeneratedVideo", {p.ID}), (work.path() / "out/成片").string());
  EXPECT_EQ(shell.asked, (std::vector<std::string>{"导出 AI 视频成片", "Lesson 3_ a_b_.mp4", "MP4 视频|*.mp4"}));
  EXPECT_TRUE(test::readFile(work.path() / "out/成片") == test::readFile(finalVideo));
  EXPECT_EQ(test::readFile(work.path() / "out/成片.mp4"), "the user's own video");
  // An answer ending in a space is that very name, not the user's file without the space.
  shell.answer = (work.path() / "out/成片.mp4 ").string();
  EXPECT_EQ(m.call("ExportGeneratedVideo", {p.ID}), (work.path() / "out/成片.mp4 ").string());
  EXPECT_TRUE(test::readFile(work.path() / "out/成片.mp4 ") == test::readFile(finalVideo));
  EXPECT_EQ(test::readFile(work.path() / "out/成片.mp4"), "the user's own video");
  shell.answer = std::nullopt;
  EXPECT_EQ(m.call("ExportGeneratedVideo", {p.ID}), "");

  EXPECT_EQ(m.call("GetVideoGenerationMediaURL", {p.ID}).get<std::string>().rfind("http://127.0.0.1:", 0), 0u);

  // Jianying: the prepared folder goes to the local AI server as one item under a plain name made
  // from the title (the server makes a folder of that name), the draft path comes back.
  auto server = test::Standin::localAI();
  test::ScopedEnv key("SHARED_PROFILE_PATH", server->profilePath().string());
  AppConfig config = m.app->configManager->GetConfig();
  config.ServerPort = server->port();
  m.app->configManager->SaveConfig(config);
  const std::string draft = m.call("ExportGeneratedVideoToJianying", {p.ID});
  EXPECT_NE(draft.find("jianying_drafts"), std::string::npos) << draft;
  const json sent = server->lastRequestTo("/api/export/jianying");
  EXPECT_EQ(sent["status"], 200);
  EXPECT_EQ(sent["body"], json::array({{{"project_path", folder.string()}, {"project_name", "Lesson 3_ a_b_.final"}}}));
  const json segments = json::parse(test::readFile(folder / "translation.json"));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_DOUBLE_EQ(segments[1]["seg_video_duration"].get<double>(), 1.0);

  // Import: a new editing project with one subtitle per scene, linked back. Its video is the
  // finished one without the burnt-in subtitles, which the editor draws and exports itself.
  const json imported = m.call("ImportGeneratedVideo", {p.ID});
  EXPECT_EQ(imported["name"], "Lesson 3: a/b?.final");
  const fs::path editorVideo = folder / "editor/video.mp4";
  EXPECT_EQ(imported["videoPath"], editorVideo.string());
  std::vector<std::string> left;  // the scene pieces go once joined
  for (const auto& e : fs::directory_iterator(folder / "editor")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"video.mp4"});
  const json facts = test::probeMedia(editorVideo);
  EXPECT_NEAR(test::formatDuration(facts), 2.0, 0.1);
  EXPECT_FALSE(test::firstStream(facts, "audio").is_null());
  EXPECT_GT(bottomBrightness(finalVideo, 1.5), 200);
  EXPECT_LT(bottomBrightness(editorVideo, 1.5), 60);
  EXPECT_NEAR(bottomBrightness(editorVideo, 1.5), bottomBrightness(render, 0.5), 6);
  ASSERT_EQ(imported["subtitles"].size(), 2u);
  EXPECT_EQ(imported["subtitles"][1]["textTranslated"], "第 2 句旁白");
  EXPECT_EQ(imported["subtitles"][1]["cloneModel"], "model-x");
  EXPECT_EQ(svc->store().Get(p.ID).EditorProjectID, imported["id"]);
  // The media preparation of the new project runs on; it reports its end, and the project, which
  // came with its lines, reads analysed.
  std::string status;
  EXPECT_TRUE(test::MediaApp::waitFor([&] {
    for (const auto& e : shell.eventsNamed("project:status")) {
      if (e.payload.value("projectId", "") == imported["id"]) status = e.payload.value("status", "");
    }
    return !status.empty();
  }));
  EXPECT_EQ(status, "analyzed");
  EXPECT_EQ(m.call("GetProject", {imported["id"]})["status"], "analyzed");

  // A second import reuses the video made for the first.
  const auto made = fs::last_write_time(editorVideo);
  EXPECT_EQ(m.call("ImportGeneratedVideo", {p.ID})["videoPath"], editorVideo.string());
  EXPECT_EQ(fs::last_write_time(editorVideo), made);
}

}  // namespace
}  // namespace tarvio
