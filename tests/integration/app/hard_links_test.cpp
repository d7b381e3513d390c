// A second name of a file (a hard link) in a folder the user brought, a downloaded project folder or
// a series folder picked to read from, is a way to a private file elsewhere with no link on the
// way: no record keeps one and nothing serves one, however deep it lies. Private files are canaries
// in this test's own temporary folder.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "opened_rig.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kLinkInFolder = "工程文件夹中有链接，已停止处理: ";

// Whether the media server hands out the file: an address, and the bytes behind it.
std::string servedBytes(OpenedRig& r, const fs::path& file) {
  std::string url;
  const std::string refusal = test::errorOf([&] { url = r.call("GetMediaURL", json::array({file.string()})); });
  if (!refusal.empty()) return "";
  const fs::path fetched = r.tmp / "fetched";
  fs::remove(fetched);
  test::runTool({"curl", "-s", "-o", fetched.string(), url});
  return fs::exists(fetched) ? test::readFile(fetched) : "";
}

// A downloaded project folder carries a hard link four levels down (below the levels the opening
// looks at) to a private sound file, and its record names it in a sound field: the field is treated
// as missing and nothing serves the file. A file the record named at the opening that becomes a
// second name of a private file afterwards is not served either.
TEST(HardLinks, AnOpenedProjectKeepsAndServesNone) {
  OpenedRig r(false);
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 0.5);
  const fs::path folder = r.downloads / "deep";
  fs::create_directories(folder / "a" / "b" / "c");
  const fs::path deep = folder / "a" / "b" / "c" / "voice.wav";
  fs::create_hard_link(secret, deep);
  const fs::path later = folder / "a" / "b" / "c" / "music.wav";
  test::makeToneWav(later, 0.5);
  const fs::path project =
      r.download("deep1", folder, {{"vocalAudioPath", deep.string()}, {"bgmAudioPath", later.string()}});

  r.open(project);
  const json stored = r.call("GetProject", json::array({"deep1"}));
  EXPECT_EQ(stored.value("vocalAudioPath", ""), "") << "the record keeps a second name of a private file";
  EXPECT_EQ(stored.value("bgmAudioPath", ""), later.string());
  EXPECT_TRUE(servedBytes(r, deep).empty()) << "the private file is served through its second name";

  fs::remove(later);
  fs::create_hard_link(secret, later);
  const std::string refusal = test::errorOf([&] { r.call("GetMediaURL", json::array({later.string()})); });
  EXPECT_EQ(refusal, kLinkInFolder + later.string());
  EXPECT_TRUE(servedBytes(r, later).empty());
}

// A series folder the user picks holds an episode that is a second name of a private video: no
// project is made of it, the others are, and nothing serves it.
TEST(HardLinks, ASeriesFolderImportsAndServesNone) {
  OpenedRig r(false);
  const fs::path secret = test::makeColourClip(r.priv / "secret.mp4", 1.0, true);
  const fs::path series = r.downloads / "series";
  fs::create_directories(series);
  test::makeColourClip(series / "ep01.mp4", 1.0, true);
  fs::create_hard_link(secret, series / "ep03.mp4");
  r.h->shell.folderAnswers.push_back(series.string());
  const json made = r.call("BatchImportSeries", json::array({"s"}));
  const std::string list = r.call("GetSeriesProjects", json::array({made.value("id", "")})).dump();
  EXPECT_NE(list.find("ep01.mp4"), std::string::npos) << list;
  EXPECT_EQ(list.find("ep03.mp4"), std::string::npos) << list;
  const std::string refusal =
      test::errorOf([&] { r.call("GetMediaURL", json::array({(series / "ep03.mp4").string()})); });
  EXPECT_EQ(refusal, "所选文件夹中有链接，已停止处理: " + (series / "ep03.mp4").string());
  EXPECT_TRUE(servedBytes(r, series / "ep03.mp4").empty());
  EXPECT_FALSE(servedBytes(r, series / "ep01.mp4").empty());
}

}  // namespace
}  // namespace tarvio
