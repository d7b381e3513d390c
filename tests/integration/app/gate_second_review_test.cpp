// A second outside review of the path gate, after the first one's findings were mended: what a
// script holding the page's token, or a folder the user brings (a downloaded project, a lip-sync
// folder, a series folder), can still make the application read, serve, copy, hand to a service or
// store. Each test plants a private canary in its own temporary folder and looks for its bytes where
// the page could take them. Hostile writes aim only at those canaries.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "analysis/multi_lang_service.h"
#include "app/app.h"
#include "integration/lipsync/lipsync_services.h"
#include "lipsync/project_lipsync.h"
#include "models/project.h"
#include "opened_rig.h"
#include "projects/project_manager.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The bytes the media server answers for an address GetMediaURL gave ("" when it refuses).
std::string fetchMedia(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return "";
  const size_t slash = url.find('/', prefix.size());
  const int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get(url.substr(slash), {{"Host", "127.0.0.1:" + std::to_string(port)}});
  return res && res->status == 200 ? res->body : "";
}

// What the page gets of `path` through GetMediaURL and the media server ("" when refused).
std::string servedToPage(OpenedRig& r, const fs::path& path) {
  std::string served;
  const std::string error = test::errorOf(
      [&] { served = fetchMedia(r.call("GetMediaURL", json::array({path.string()})).get<std::string>()); });
  return error.empty() ? served : "";
}

// A downloaded project folder holds a second name (a hard link) of a private recording. A language
// child starts as a copy of the main folder; the copy takes every regular file at any depth, second
// name or not, into the store's own folder, where everything counts as the application's, so the
// page has the private recording served from the child's folder. Three levels down the opening's
// look at the folder stops the step (this holds); four levels down it looks no more and the
// recording is copied and served.
TEST(GateSecondReview, AHardLinkDeepInAnOpenedFolderIsCopiedIntoALanguageChild) {
  OpenedRig r(false);
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 1.0, 440);
  const std::string canary = test::readFile(secret);
  for (const fs::path& below : {fs::path("a") / "b", fs::path("a") / "b" / "c"}) {
    SCOPED_TRACE(below.string());
    const std::string id = "deepchild" + std::to_string(std::distance(below.begin(), below.end()));
    const fs::path folder = r.downloads / id;
    const fs::path project = r.download(id, folder);
    fs::create_directories(folder / below);
    std::error_code ec;
    fs::create_hard_link(secret, folder / below / "take.wav", ec);
    ASSERT_FALSE(ec) << ec.message();

    const std::string opened = test::errorOf([&] { r.open(project); });
    if (!opened.empty()) continue;  // refused at the opening: nothing copied
    const Project main = r.h->app->projectManager->GetProject(id);
    std::vector<LangChild> children;
    const std::string made = test::errorOf([&] {
      children =
          NewMultiLangService(r.h->app->projectManager.get(), r.h->app->logFunc()).CreateLangSubProjects(&main, {"en"});
    });
    if (!made.empty() || children.empty()) continue;  // the step stopped: nothing copied
    const fs::path childFolder = r.h->app->projectManager->EnsureProjectDirectory(children[0].projectId);
    const fs::path copy = childFolder / below / "take.wav";
    EXPECT_FALSE(fs::exists(copy)) << "the private recording was copied into the store's folder";
    EXPECT_FALSE(servedToPage(r, copy) == canary) << "the private recording's bytes were served";
  }
}

// The whole-project lip sync takes the digital-human service's result in only from the project's
// folder, as a regular file of one name: the check looks at the name's last entry alone (lstat),
// while the reader then opens the name and follows every link on the way. A project folder the user
// opened may hold a link to a private folder below the levels the opening looks at, and the
// service's answer names the result through it: the private video becomes the project's
// lip-synced picture, which the preview and the export show.
TEST(GateSecondReview, ALipSyncResultNamedThroughALinkedFolderIsNotTakenIn) {
  test::LipSyncServices services;
  test::TempDir dir;
  const fs::path folder = dir / "downloads" / "p1";
  fs::create_directories(folder / "media");
  fs::create_directories(folder / "a" / "b" / "c");
  fs::create_directories(dir / "private");
  fs::create_directory_symlink(dir / "private", folder / "a" / "b" / "c" / "out");
  // Sixty frames at 25 fps, as the driver: the frame check alone cannot tell it apart.
  const fs::path secret = test::makeColourClip(dir / "private" / "secret.mp4", 2.4, false, "160x120", "25", "0xff0000");
  Project project;
  project.id = "p1";
  project.duration = 2.4;
  project.videoPath = (dir / "source.mp4").string();
  SubtitleItem s;
  s.id = "line0";
  s.startTime = 0;
  s.endTime = 2.4;
  s.textTranslated = "text";
  s.speakerId = "speaker";
  s.cloneModel = "model";
  s.segAdjustVideoPath =
      test::makeColourClip(folder / "media" / "line0.mp4", 2.5, false, "160x120", "25", "0x336699").string();
  s.cloneAudioAdjustPath = test::makeToneWav(folder / "media" / "line0.wav", 2.38).string();
  project.subtitles.push_back(s);
  project.tracks.push_back(test::mainVideoTrack(project.videoPath, project.duration));

  services.knobs({{"final_result_path", (folder / "a" / "b" / "c" / "out" / "secret.mp4").string()}});
  const std::string error = test::errorOf([&] {
    RunProjectLipSync(
        Context(), project, folder, services.dh->baseURL(), "", [](const std::string&, double) {}, services.logFunc(),
        ProjectLipSyncRunOptions{std::chrono::milliseconds(10)});
  });
  const ProjectLipSyncState state = readProjectLipSync(folder);
  EXPECT_NE(state.status, "ready") << "the private video became the project's lip-synced picture: " << state.resultPath
                                   << " (" << error << ")";
  EXPECT_TRUE(state.resultPath.empty() || !fs::exists(state.resultPath))
      << "a picture was made from the private video: " << state.resultPath;
}

}  // namespace
}  // namespace tarvio
