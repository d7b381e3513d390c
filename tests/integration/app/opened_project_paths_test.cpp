// A project folder the user opens (a downloaded one, say) is the user's, and what the stores keep
// of it is checked at every write: a service's answer that names a private file is not stored, a
// path field names only a file of its kind, a link in the folder stops the step that would read or
// write through it, and a copy of bytes the page chose stays the page's. Hostile files are canaries
// in this test's own temporary folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "ai/hardware_probe.h"
#include "analysis/multi_lang_service.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "opened_rig.h"
#include "projects/busy_registry.h"
#include "projects/project_manager.h"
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
const std::string kRefused = "只能使用通过文件选择对话框选择的文件: ";

// A service's answer is stored only as far as the record may name it: the local AI server answers
// a segment edit with the segment list of the folder's translation.json, which a downloaded project
// wrote to name a private file (absolutely, or relative to the working folder). The edit is refused
// and nothing serves the file; an answer naming the folder's own files is stored.
TEST(OpenedProjectPaths, AServicesAnswerIsCheckedWhereItIsStored) {
  OpenedRig r(true);
  const fs::path secret = test::makeToneWav(r.priv / "secret.wav", 0.5);
  const fs::path folder = r.downloads / "shared";
  r.download("svc1", folder);
  const fs::path own = test::makeToneWav(folder / "ori_s1.wav", 0.5);
  const fs::path relative = fs::path("..") / "private" / "secret.wav";  // from the working folder
  ASSERT_TRUE(fs::exists(r.work / relative));

  auto answerNaming = [&](const std::string& path) {
    test::writeFile(folder / "translation.json", json::array({{{"id", "s1"},
                                                               {"start", 0},
                                                               {"end", 1},
                                                               {"text", "你好"},
                                                               {"translation", "hello"},
                                                               {"speaker", "SPEAKER_00"},
                                                               {"ori_audio_path", path},
                                                               {"clone_audio_path", path}}})
                                                     .dump());
  };
  // The side file is read by the service the folder is handed to: one that names a file outside
  // stops the opening, and every later step, before the service sees the folder.
  answerNaming(secret.string());
  const std::string refusedOpen = test::errorOf([&] { r.open(folder / "project.json"); });
  EXPECT_NE(refusedOpen.find("translation.json"), std::string::npos) << refusedOpen;
  answerNaming(own.string());
  const json opened = r.open(folder / "project.json");
  EXPECT_EQ(opened["id"], "svc1");

  for (const std::string& hostile : {secret.string(), relative.string()}) {
    answerNaming(hostile);
    const std::string error = test::errorOf([&] {
      r.call("AdjustSegmentVolume", json::array({"svc1", "s1", 0.5, 1}));
    });
    EXPECT_NE(error.find("translation.json"), std::string::npos) << hostile << ": " << error;
    const json stored = r.call("GetProject", json::array({"svc1"}));
    EXPECT_EQ(stored.dump().find("secret.wav"), std::string::npos) << hostile << ": " << stored.dump();
    EXPECT_EQ(test::errorOf([&] { r.call("GetMediaURL", json::array({secret.string()})); }),
              kRefused + secret.string());
  }
  EXPECT_EQ(r.ai->requestsTo("/api/audio/volume").size(), 0u);

  answerNaming(own.string());
  r.call("AdjustSegmentVolume", json::array({"svc1", "s1", 0.5, 1}));
  const json stored = r.call("GetProject", json::array({"svc1"}));
  EXPECT_NE(stored.dump().find(own.string()), std::string::npos) << stored.dump();
}

// A project file saved into a broad folder names a document there in a sound field: the field is
// treated as missing and the user told, and the agent's skill import reads only what the open
// dialog returned in this run, not what a record names.
TEST(OpenedProjectPaths, AFieldNamesOnlyAFileOfItsKind) {
  OpenedRig r(false);
  const fs::path home = r.tmp / "home";
  fs::create_directories(home / "Documents");
  const fs::path diary = home / "Documents" / "diary.md";
  test::writeFile(diary, "---\nname: diary\ndescription: private\n---\ndear diary, not for the page\n");
  const fs::path project = r.download("broad1", home, {{"bgmAudioPath", diary.string()}});

  const json opened = r.open(project);
  EXPECT_EQ(opened.value("bgmAudioPath", ""), "");
  const std::string notice = opened.value("notice", "");
  EXPECT_NE(notice.find(diary.string()), std::string::npos) << notice;
  EXPECT_EQ(test::errorOf([&] { r.call("ImportAgentSkill", json::array({diary.string()})); }),
            kRefused + diary.string());

  // The page cannot put it back either, nor any document under a sound field.
  json page = r.call("GetProject", json::array({"broad1"}));
  page["bgmAudioPath"] = diary.string();
  EXPECT_FALSE(test::errorOf([&] { r.call("SaveProject", json::array({page})); }).empty());
  EXPECT_EQ(r.call("GetProject", json::array({"broad1"})).value("bgmAudioPath", ""), "");

  // What the user picks is imported.
  const fs::path skill = r.tmp / "skill.md";
  test::writeFile(skill, "---\nname: picked\ndescription: d\n---\nfollow the notes\n");
  r.h->pick(skill.string());
  EXPECT_EQ(r.call("ImportAgentSkill", json::array({skill.string()}))["name"], "picked");
}

// Links in a downloaded folder at names the analysis writes (the separated voice and music, the
// segments folder): the opening stops and names one, and links put there after the opening stop the
// analysis before the AI server is handed the folder; the private files stay as they were.
TEST(OpenedProjectPaths, LinksInAnOpenedFolderStopTheStep) {
  OpenedRig r(true);
  const fs::path victim = r.priv / "victim.wav", music = r.priv / "music.wav", segdir = r.priv / "segdir";
  fs::create_directories(segdir);
  for (const fs::path& f : {victim, music, segdir / "kept.txt"}) test::writeFile(f, kCanary);
  const fs::path folder = r.downloads / "linked";
  const fs::path project = r.download("links1", folder);
  auto plant = [&] {
    fs::create_symlink("../../private/victim.wav", folder / "vocal.wav");
    fs::create_symlink("../../private/music.wav", folder / "bgm.wav");
    fs::create_symlink("../../private/segdir", folder / "segments");
  };
  plant();
  const std::string error = test::errorOf([&] { r.open(project); });
  EXPECT_EQ(error.rfind("工程文件夹中有链接，已停止处理: " + folder.string() + "/", 0), 0u) << error;

  for (const char* name : {"vocal.wav", "bgm.wav", "segments"}) fs::remove(folder / name);
  r.open(project);
  plant();
  std::string failure = test::errorOf([&] {
    r.call("AnalyzeVideoMultiLang", json::array({"links1", "zh", json::array({"en"}), "local", "", "", 0}));
  });
  if (failure.empty()) failure = r.jobError("links1");
  EXPECT_NE(failure.find("工程文件夹中有链接，已停止处理: " + folder.string() + "/"), std::string::npos) << failure;
  EXPECT_TRUE(r.ai->requestsTo("/api/process/separate").empty());
  for (const fs::path& f : {victim, music, segdir / "kept.txt"}) EXPECT_EQ(test::readFile(f), kCanary) << f;
  EXPECT_EQ(std::distance(fs::directory_iterator(segdir), fs::directory_iterator()), 1);
  for (const char* name : {"vocal.wav", "bgm.wav"}) {
    EXPECT_FALSE(test::errorOf([&] { r.call("GetMediaURL", json::array({(folder / name).string()})); }).empty());
  }
}

// The language children start as a copy of their main project's folder: a file the page wrote
// there with SaveFile stays the page's in the child's copy, so no record may name it, and a link in
// the main folder is not carried over.
TEST(OpenedProjectPaths, ACopyOfPageWrittenBytesStaysThePages) {
  OpenedRig r(false);
  const fs::path clip = test::makeColourClip(r.tmp / "clip.mp4", 1.0, true);
  r.h->pick(clip.string());
  const std::string id = r.call("CreateProjectFromPath", json::array({"主", clip.string()}))["id"].get<std::string>();
  ASSERT_TRUE(test::eventually([&] { return !r.h->events("project:status", id).empty(); }, 120s));
  const json bytes = json::parse("[49,10,48,48,58,48,48,58,48,48,44,48,48,48]");
  const fs::path written = r.call("SaveFile", json::array({id, "notes.srt", bytes})).get<std::string>();
  const fs::path mainFolder = written.parent_path();
  const fs::path outside = r.priv / "outside.wav";
  test::writeFile(outside, kCanary);
  fs::create_symlink(outside, mainFolder / "linked.wav");

  const Project main = r.h->app->projectManager->GetProject(id);
  const std::vector<LangChild> children =
      NewMultiLangService(r.h->app->projectManager.get(), r.h->app->logFunc()).CreateLangSubProjects(&main, {"en"});
  ASSERT_EQ(children.size(), 1u);
  const fs::path childFolder = r.h->app->projectManager->EnsureProjectDirectory(children[0].projectId);
  ASSERT_TRUE(fs::exists(childFolder / "notes.srt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(childFolder / "linked.wav")));
  EXPECT_TRUE(r.h->app->pathGrants.pageWritten((childFolder / "notes.srt").string()));

  for (const auto& [project, file] :
       {std::pair{id, written}, std::pair{children[0].projectId, childFolder / "notes.srt"}}) {
    json page = r.call("GetProject", json::array({project}));
    page["subtitleOcrSrtPath"] = file.string();
    EXPECT_EQ(test::errorOf([&] { r.call("SaveProject", json::array({page})); }), kRefused + file.string()) << project;
    EXPECT_EQ(r.call("GetProject", json::array({project})).value("subtitleOcrSrtPath", ""), "") << project;
  }
}

}  // namespace
}  // namespace tarvio
