// What the application and its services write into a project folder the user opened (a downloaded
// one) and into its own working folder: a hard link a downloaded folder brings at a name a service
// writes by name leads the write into a file outside the folder, and a folder the user made private
// stays so. Hostile files are canaries in this test's own temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "ai/hardware_probe.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "opened_rig.h"
#include "support/local_app_fixture.h"
#include "support/media_app.h"
#include "support/media_support.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kCanary = "canary: must never change";

// A downloaded folder holds, at the name the AI server writes a subtitle export to, a hard link to
// a file of the user's outside it (an archive unpacked in the home folder can make one with a
// target relative to where it is unpacked). A service writes that name in place, so the step stops
// before the folder is handed over, as it does for a symbolic link, and the outside file stays.
TEST(OpenedFolderWrites, AHardLinkAtANameAServiceWritesStopsTheStep) {
  OpenedRig r(true);
  const fs::path victim = r.priv / "victim.txt";
  test::writeFile(victim, kCanary);
  const fs::path folder = r.downloads / "hardlinked";
  const fs::path project = r.downloadLine("hard1", folder);
  fs::create_directories(folder / "字幕文件");
  fs::create_hard_link(victim, folder / "字幕文件" / "server_en.srt");

  std::string error = test::errorOf([&] { r.open(project); });
  if (error.empty()) error = test::errorOf([&] { r.call("ExportSRT", json::array({"hard1", "en"})); });
  EXPECT_FALSE(error.empty()) << "the folder was handed over with a hard link in it";
  EXPECT_EQ(test::readFile(victim), kCanary) << "a file outside the opened folder was written through a hard link";
}

// The user made the dubbing output folder private (chmod 700); asking where it is must not open it
// to everyone again.
TEST(OpenedFolderWrites, AnExistingDubbingOutputFolderKeepsItsMode) {
  OpenedRig r(false);
  const fs::path dir = r.work / "outputs" / "dubbing";
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  r.call("GetDubbingOutputDir");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The editor's playback preview is built inside the opened folder, in playback_preview/<revision>/
// (the revision is a digest of the record and its files, which the folder's author wrote; learnt
// here from a first build). What the build then finds planted there by a downloaded folder:
// - a link at the concat list's name in dubbed-work/, one level below where the opened-folder
//   check looks: the list must replace the name, never be written into the private file or change
//   its mode;
// - a hard link at the temporary's name dubbed.tmp.mp4: the preview must not be written into it in
//   place, over the private file's content;
// - a symbolic or hard link at a clip's normalised piece (dubbed-work/preview_clip_00000.mp4,
//   original-work/ alike), FFmpeg's own output: the piece must not be written into the file it
//   leads to.
TEST(OpenedFolderWrites, APreviewBuildWritesNothingThroughAPlantedLink) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&, const fs::path&)>>> plants = {
      {"link below the checked depth",
       [](const fs::path& cache, const fs::path& victim) {
         fs::create_directories(cache / "dubbed-work");
         fs::create_symlink(victim, cache / "dubbed-work" / "concat_list.txt");
       }},
      {"hard link at the temporary's name",
       [](const fs::path& cache, const fs::path& victim) { fs::create_hard_link(victim, cache / "dubbed.tmp.mp4"); }},
      {"symbolic link at the first dubbed piece",
       [](const fs::path& cache, const fs::path& victim) {
         fs::create_directories(cache / "dubbed-work");
         fs::create_symlink(victim, cache / "dubbed-work" / "preview_clip_00000.mp4");
       }},
      {"hard link at the first original piece",
       [](const fs::path& cache, const fs::path& victim) {
         fs::create_directories(cache / "original-work");
         fs::create_hard_link(victim, cache / "original-work" / "preview_clip_00000.mp4");
       }},
  };
  for (const auto& [label, plant] : plants) {
    OpenedRig r(false);
    const fs::path victim = r.priv / "victim.txt";
    test::writeFile(victim, kCanary);
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const fs::path folder = r.downloads / "preview";
    fs::create_directories(folder / "segments");
    const fs::path adjusted = test::makeColourClip(folder / "segments" / "adj_s1.mp4", 1.0, false);
    const fs::path project = r.downloadLine("prev1", folder, {{"segAdjustVideoPath", adjusted.string()}});
    r.open(project);

    const json page = r.call("GetProject", json::array({"prev1"}));
    std::string revision;
    ASSERT_TRUE(test::eventually(
        [&] {
          const json status = r.call("PreparePlaybackPreview", json::array({page}));
          revision = status.value("revision", "");
          return status.value("status", "") == "ready";
        },
        120s))
        << label;
    ASSERT_FALSE(revision.empty()) << label;
    const fs::path cache = folder / "playback_preview" / revision;
    fs::remove(cache / "dubbed.mp4");
    fs::remove(cache / "original.mp4");
    plant(cache, victim);

    std::string status;
    test::eventually(
        [&] {
          const json s = r.call("PreparePlaybackPreview", json::array({page}));
          status = s.value("status", "") + " " + s.value("message", "");
          return s.value("status", "") != "building";
        },
        120s);
    EXPECT_EQ(test::readFile(victim), kCanary) << label << ": " << status;
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << label;
  }
}

}  // namespace
}  // namespace tarvio
