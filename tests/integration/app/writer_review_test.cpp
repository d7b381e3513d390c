// An outside review of the one writer: what the page and a downloaded project folder can make the
// application write beside the writer or through a link. Every hostile file is a canary in this
// test's own temporary folder; a canary that changes, or a mode the user set that is undone, fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analysis/multi_lang_service.h"
#include "config/config_manager.h"
#include "integration/resources/archive_fixtures.h"
#include "opened_rig.h"
#include "platform/made_files.h"
#include "platform/safe_extract.h"
#include "projects/project_manager.h"
#include "resources/ota_service.h"
#include "resources/resumable_download.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kCanary = "canary: must never change";

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A skill's SKILL.md the user made private (chmod 600) stays so when the skill is switched off and
// on or saved again: the writer keeps an existing file's mode, as it does for every other file
// that is replaced in place of the user's.
TEST(WriterReview, ASavedSkillKeepsTheModeTheUserGaveIt) {
  OpenedRig r(false);
  const json skill = {{"id", "private-notes"},
                      {"name", "私人笔记"},
                      {"description", "只给自己看的说明"},
                      {"content", "先读字幕，再翻译。"},
                      {"enabled", true}};
  r.call("SaveAgentSkill", json::array({skill}));
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(r.work)) {
    if (e.path().filename() == "SKILL.md" && e.path().parent_path().filename() == "private-notes") file = e.path();
  }
  ASSERT_FALSE(file.empty()) << "no SKILL.md under " << r.work;
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  r.call("SetAgentSkillEnabled", json::array({"private-notes", false}));
  EXPECT_EQ(modeOf(file), 0600u) << "switching the skill off undid the user's mode";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  r.call("SaveAgentSkill", json::array({skill}));
  EXPECT_EQ(modeOf(file), 0600u) << "saving the skill again undid the user's mode";
}

// A language child starts as a copy of its main project's folder. A downloaded project the user
// opened is the user's: a file or a sub-folder in it the user made private (chmod 600 / 700) must
// not come out of the copy readable by everyone.
TEST(WriterReview, ALanguageChildsCopyIsNoMoreOpenThanTheUsersFiles) {
  OpenedRig r(false);
  const mode_t previousMask = ::umask(022);
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{previousMask};
  const fs::path folder = r.downloads / "private-project";
  const fs::path project = r.downloadLine("priv1", folder);
  test::writeFile(folder / "notes.txt", kCanary);
  fs::create_directories(folder / "segments");
  test::writeFile(folder / "segments" / "ori_s1.txt", kCanary);
  ASSERT_EQ(::chmod((folder / "notes.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((folder / "segments" / "ori_s1.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((folder / "segments").c_str(), 0700), 0);
  r.open(project);

  const Project main = r.h->app->projectManager->GetProject("priv1");
  const std::vector<LangChild> children =
      NewMultiLangService(r.h->app->projectManager.get(), r.h->app->logFunc()).CreateLangSubProjects(&main, {"ja"});
  ASSERT_EQ(children.size(), 1u);
  const fs::path child = r.h->app->projectManager->EnsureProjectDirectory(children[0].projectId);
  ASSERT_EQ(test::readFile(child / "notes.txt"), kCanary);
  EXPECT_EQ(modeOf(child / "notes.txt") & 0077, 0u) << "the copy of a private file is open to others";
  EXPECT_EQ(modeOf(child / "segments") & 0077, 0u) << "the copy of a private folder is open to others";
  EXPECT_EQ(modeOf(child / "segments" / "ori_s1.txt") & 0077, 0u) << "the copy of a private file is open to others";
}

// A download's checkpoint (and a queued download's record) is rewritten as it goes. A process
// killed while one is written must leave nothing behind that the writer's sweep cannot take: the
// folder ends holding the checkpoint alone, whatever the moment of the kill.
TEST(WriterReview, AKillWhileACheckpointIsWrittenLeavesNothingTheSweepCannotTake) {
  test::TempDir tmp;
  const fs::path dir = tmp / "downloads";
  fs::create_directories(dir);
  const fs::path checkpoint = dir / "package.zip.checkpoint.json";
  // Large enough that a good share of the writer's time is spent between making the temporary and
  // renaming it.
  nlohmann::ordered_json value = {{"url", "http://127.0.0.1/package.zip"}, {"pad", std::string(8 << 20, 'x')}};
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> leftovers;
  for (int round = 0; round < 40 && leftovers.empty(); ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        for (;;) writeDownloadJSON(checkpoint, value);
      } catch (...) {
      }
      ::_exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 80));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    removeStaleTemporaries(dir);
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path() != checkpoint) leftovers.push_back(e.path().filename().string());
    }
  }
  EXPECT_TRUE(leftovers.empty()) << "a kill left " << leftovers.front() << " that no sweep takes";
}

// The AI server is installed by unpacking its release into a staging folder beside the install. A
// process killed while that folder exists (here: while it waits for the running server to stop)
// must not leave the staging folder, as large as the AI server, behind for good: once the next
// install has run, none is left.
struct BlockingStop : OTALifecycleHook {
  fs::path reached;
  void StopAIServer() override {
    test::writeFile(reached, "stopping");
    for (;;) ::pause();
  }
};
struct PlainStop : OTALifecycleHook {
  void StopAIServer() override {}
};

TEST(WriterReview, AKilledAIServerInstallLeavesNoStagingFolderAfterTheNextInstall) {
  test::TempDir tmp;
  const fs::path app = tmp / "app";
  const fs::path work = tmp / "work";
  fs::create_directories(app);
  fs::create_directories(work);
  const fs::path archive = tmp / "ai-server.zip";
  test::writeArchive(
      archive, {{"ai-server", 'f', "#!/bin/sh\necho v2\n", 0755}, {"lib/x.so", 'f', std::string(1 << 20, 'x')}}, true);
  OTAReleaseInfo release;
  release.Component = "ai-server";
  release.Version = "2.0.0";
  release.BuildNumber = 200;
  release.FileFormat = "zip";
  auto install = [&](std::shared_ptr<OTALifecycleHook> hook) {
    OTAServiceOptions o;
    o.appFolder = app;
    o.stopSettle = std::chrono::milliseconds(1);
    OTAService service(
        NewConfigManagerIn(work, nullptr), [](const std::string&) {}, "1.2.20", 71, "stable", std::move(hook), o);
    service.installAIServer(Context(), archive, release);
  };
  auto stagingLeft = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(app)) {
      const std::string name = e.path().filename().string();
      if (name.find("staging") != std::string::npos) out.push_back(name);
    }
    return out;
  };

  const fs::path reached = tmp / "reached";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      auto hook = std::make_shared<BlockingStop>();
      hook->reached = reached;
      install(hook);
    } catch (...) {
    }
    ::_exit(1);
  }
  const bool stopped = test::eventually([&] { return fs::exists(reached); }, std::chrono::seconds(60));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(stopped) << "the install never reached the server's stop";
  ASSERT_FALSE(stagingLeft().empty()) << "the kill came when no staging folder existed";

  install(std::make_shared<PlainStop>());
  EXPECT_EQ(test::readFile(app / "ai-server"), "#!/bin/sh\necho v2\n");
  const std::vector<std::string> left = stagingLeft();
  EXPECT_TRUE(left.empty()) << "the killed install's " << left.front() << " is still there";
}

// A runtime's archive unpacked under umask 077 into a folder that already holds a sub-folder the
// user made private: the existing folder keeps its mode, and what the archive adds is no more open
// than the umask lets it be.
TEST(WriterReview, AnUnpackedArchiveHonoursTheUmaskAndExistingFolders) {
  test::TempDir tmp;
  const fs::path archive = tmp / "runtime.zip";
  test::writeArchive(archive, {{"kept", 'd'}, {"kept/a.txt", 'f', "a"}, {"added", 'd'}, {"added/b.txt", 'f', "b"}},
                     true);
  const fs::path dest = tmp / "runtime";
  fs::create_directories(dest / "kept");
  ASSERT_EQ(::chmod((dest / "kept").c_str(), 0700), 0);
  {
    const mode_t previous = ::umask(077);
    struct RestoreMask {
      mode_t mask;
      ~RestoreMask() { ::umask(mask); }
    } restore{previous};
    extractArchiveSafely(archive, dest);
  }
  EXPECT_EQ(modeOf(dest / "kept"), 0700u) << "an existing folder's mode was changed";
  EXPECT_EQ(modeOf(dest / "added") & 0077, 0u) << "a new folder ignores the umask";
  EXPECT_EQ(modeOf(dest / "added" / "b.txt") & 0077, 0u) << "a new file ignores the umask";
}

// The local AI server names what it makes after the line's id (clone/<id>.wav, clone/<id>_adjust.wav),
// as it names a draft after a project name. A downloaded project whose line id is a path hands the
// server a name that leads out of the folder; the line id must be refused (or never handed over) as
// a draft name is, and a file of the user's at the name it leads to stays as it was.
TEST(WriterReview, ALineIdIsNeverHandedToTheServerAsAPath) {
  OpenedRig r(true);
  const fs::path victim = r.priv / "evil.wav";
  test::writeFile(victim, kCanary);
  const fs::path folder = r.downloads / "line-id";
  fs::create_directories(folder / "segments");
  const std::string lineId = "../../../private/evil";
  ASSERT_EQ(fs::weakly_canonical(folder / "clone" / (lineId + ".wav")), fs::weakly_canonical(victim));
  const fs::path ori = test::makeToneWav(folder / "segments" / "ori_1.wav", 1.0);
  test::makeToneWav(folder / "audio_vocals.wav", 1.0);
  test::makeToneWav(folder / "audio_bgm.wav", 1.0);
  const fs::path project = r.download("lineid1", folder,
                                      {{"vocalAudioPath", (folder / "audio_vocals.wav").string()},
                                       {"bgmAudioPath", (folder / "audio_bgm.wav").string()},
                                       {"subtitles", json::array({{{"id", lineId},
                                                                   {"startTime", 0},
                                                                   {"endTime", 1},
                                                                   {"textOriginal", "你好"},
                                                                   {"textTranslated", "hello"},
                                                                   {"speakerId", "SPEAKER_00"},
                                                                   {"originAudioPath", ori.string()}}})}});
  test::writeFile(folder / "translation.json", json::array({{{"id", lineId},
                                                             {"start", 0},
                                                             {"end", 1},
                                                             {"text", "你好"},
                                                             {"translation", "hello"},
                                                             {"speaker", "SPEAKER_00"},
                                                             {"ori_audio_path", ori.string()}}})
                                                   .dump());

  std::string error = test::errorOf([&] { r.open(project); });
  if (error.empty()) {
    error = test::errorOf([&] {
      r.call("GenerateDubbingWithMode", json::array({"lineid1", "indextts", json::object(), "local", false, false}));
    });
  }
  if (error.empty()) error = r.jobError("lineid1");
  EXPECT_TRUE(test::readFile(victim) == kCanary)
      << "the server wrote a line's voice outside the folder (" << error << ")";
  EXPECT_FALSE(fs::exists(r.priv / "evil_adjust.wav")) << error;
}

// Holds: the records the application rewrites (an opened project's project.json, the settings)
// keep the mode the user gave them, and a rewrite replaces the file rather than writing into it.
TEST(WriterReview, RewrittenRecordsKeepTheUsersModeAndInode) {
  OpenedRig r(false);
  const fs::path folder = r.downloads / "kept-modes";
  const fs::path project = r.download("mode1", folder);
  r.open(project);
  const fs::path config = r.work / "config.json";
  for (const fs::path& f : {project, config}) ASSERT_EQ(::chmod(f.c_str(), 0600), 0) << f;
  struct stat before {};
  ASSERT_EQ(::stat(project.c_str(), &before), 0);

  json page = r.call("GetProject", json::array({"mode1"}));
  page["name"] = "改过的名字";
  r.call("SaveProject", json::array({page}));
  json settings = r.call("GetConfig");
  settings["theme"] = settings.value("theme", "dark") == "dark" ? "light" : "dark";
  r.call("UpdateConfig", json::array({settings}));

  EXPECT_NE(test::readFile(project).find("改过的名字"), std::string::npos);
  struct stat after {};
  ASSERT_EQ(::stat(project.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "project.json was written in place";
  for (const fs::path& f : {project, config}) EXPECT_EQ(modeOf(f), 0600u) << f;
}

// Holds: the application's own folders the user made private (chmod 700) stay so when the
// application writes into them again: the voice library, the skills and a skill's own folder.
TEST(WriterReview, TheApplicationsFoldersKeepAModeTheUserGaveThem) {
  OpenedRig r(false);
  const json skill = {
      {"id", "kept"}, {"name", "保留"}, {"description", "说明"}, {"content", "先读字幕。"}, {"enabled", true}};
  r.call("SaveAgentSkill", json::array({skill}));
  const fs::path voices = r.work / "voice_library";
  fs::create_directories(voices);
  std::vector<fs::path> folders = {voices};
  for (const auto& e : fs::recursive_directory_iterator(r.work)) {
    if (e.path().filename() == "kept" && e.is_directory()) folders = {voices, e.path().parent_path(), e.path()};
  }
  ASSERT_EQ(folders.size(), 3u) << "no skill folder under " << r.work;
  for (const fs::path& f : folders) ASSERT_EQ(::chmod(f.c_str(), 0700), 0) << f;

  const fs::path tone = test::makeToneWav(r.tmp / "voice.wav", 1.0);
  r.h->pick(tone.string());
  r.call("SaveCustomVoice", json::array({"我的音色", tone.string(), "upload"}));
  r.call("ListCustomVoices");
  r.call("SaveAgentSkill", json::array({skill}));
  r.call("SetAgentSkillEnabled", json::array({"kept", false}));
  for (const fs::path& f : folders) EXPECT_EQ(modeOf(f), 0700u) << f;
}

}  // namespace
}  // namespace tarvio
