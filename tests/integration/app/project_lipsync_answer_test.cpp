// The whole-project lip-sync run against a digital-human service whose final answer names a private
// video of the right length outside the project's folder: the run must not take that file in as the
// project's lip-synced picture. The private video is a canary in the test's own temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "integration/lipsync/lipsync_services.h"
#include "lipsync/project_lipsync.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;

// Each answer names the private video by another road: from outside the folder, by a second name
// (a hard link) inside it, or through a ".." that climbs out of it.
TEST(ProjectLipSyncAnswer, AResultPathOutsideTheProjectIsNotTakenIn) {
  test::LipSyncServices services;
  test::TempDir dir;
  fs::create_directories(dir / "private");
  // Sixty frames at 25 fps, as the driver: the frame check alone cannot tell it apart.
  const fs::path secret = test::makeColourClip(dir / "private" / "secret.mp4", 2.4, false, "160x120", "25", "0xff0000");
  const std::vector<std::pair<std::string, std::function<fs::path(const fs::path& folder)>>> answers = {
      {"outside", [&](const fs::path&) { return secret; }},
      {"second name",
       [&](const fs::path& folder) {
         fs::create_hard_link(secret, folder / "media" / "result.mp4");
         return folder / "media" / "result.mp4";
       }},
      {"climbing",
       [&](const fs::path& folder) { return folder / "media" / ".." / ".." / ".." / "private" / "secret.mp4"; }},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    const fs::path folder = dir / "projects" / name;
    fs::create_directories(folder / "media");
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

    services.knobs({{"final_result_path", answer(folder).string()}});
    const std::string error = test::errorOf([&] {
      RunProjectLipSync(
          Context(), project, folder, services.dh->baseURL(), "", [](const std::string&, double) {}, services.logFunc(),
          ProjectLipSyncRunOptions{std::chrono::milliseconds(10)});
    });
    const ProjectLipSyncState state = readProjectLipSync(folder);
    EXPECT_NE(state.status, "ready") << "the private video became the project's lip-synced picture: "
                                     << state.resultPath << " (" << error << ")";
  }
}

}  // namespace
}  // namespace tarvio
