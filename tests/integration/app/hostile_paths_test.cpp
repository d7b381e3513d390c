// Every bound method that takes a file path from the page, called with hostile and careless paths:
// writes go only where the application's own dialogs pointed (or into its output folder), reads take
// only regular files of real media, and each refusal comes at once with a plain message. Hostile
// writes aim only at canary files in this test's own temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "support/media_app.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::MediaApp;

const std::string kCanary = "canary: must never change";

// The application runs in a working directory of its own (its stores and output folders are
// relative to it); the canaries sit beside it, outside.
struct HostileRig {
  test::TempDir tmp;
  fs::path work, canary, granted;
  fs::path previous;
  std::optional<MediaApp> h;
  fs::path video, tone, text;

  explicit HostileRig(bool withServer = false) {
    work = tmp / "work";
    canary = tmp / "canary";
    granted = tmp / "granted";
    for (const auto& d : {work, canary, granted}) fs::create_directories(d);
    previous = fs::current_path();
    fs::current_path(work);
    h.emplace(withServer, work);
    video = test::makeColourClip(tmp / "face.mp4", 1.0, true);
    tone = test::makeToneWav(tmp / "voice.wav", 1.0);
    text = canary / "canary.txt";
    test::writeFile(text, kCanary);
    ::mkfifo((canary / "fifo.mp4").c_str(), 0644);
    fs::create_directories(canary / "folder.mp4");
    fs::create_symlink(text, canary / "link.mp4");
    fs::create_symlink(text, granted / "link-out.mp4");
    test::writeFile(granted / "existing.mp4", kCanary);
  }
  ~HostileRig() {
    h.reset();
    fs::current_path(previous);
  }

  json call(const std::string& method, json args) { return h->call(method, std::move(args)); }

  // A folder the folder dialog returned as a place to write into (the purpose older pages leave
  // out).
  void grantFolder(const fs::path& folder) {
    h->shell.folderAnswers.push_back(folder.string());
    ASSERT_EQ(call("SelectDirectory", json::array({"t"})), folder.string());
  }
  // A folder the folder dialog returned to read media from.
  void grantReadFolder(const fs::path& folder) {
    h->shell.folderAnswers.push_back(folder.string());
    ASSERT_EQ(call("SelectDirectory", json::array({"t", "read"})), folder.string());
  }
  // The next run of the application over the same working directory: nothing picked yet.
  void restart(bool withServer = false) {
    h.reset();
    h.emplace(withServer, work);
  }
  // What an open-file dialog of this run returned.
  void grantOpened(const std::string& file) { h->pick(file); }
  void grantSave(const fs::path& file) {
    h->shell.saveAnswers.push_back(file.string());
    ASSERT_EQ(call("SelectSaveLocation", json::array({"x.mp4"})), file.string());
  }

  // Every canary as it was, and nothing new beside them.
  void expectCanariesIntact() {
    EXPECT_EQ(test::readFile(text), kCanary);
    EXPECT_EQ(test::readFile(granted / "existing.mp4"), kCanary);
    EXPECT_TRUE(fs::is_symlink(canary / "link.mp4"));
    EXPECT_TRUE(fs::is_symlink(granted / "link-out.mp4"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(canary)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"canary.txt", "fifo.mp4", "folder.mp4", "link.mp4"}));
  }
};

// The message a refused call gives: set, and plain (no raw output of FFmpeg or FFprobe).
void expectPlainRefusal(const std::string& error, const std::string& what) {
  EXPECT_FALSE(error.empty()) << what << " was not refused";
  for (const char* raw : {"ffprobe", "ffmpeg", "Invalid data", "moov atom"}) {
    EXPECT_EQ(error.find(raw), std::string::npos) << what << ": " << error;
  }
}

TEST(HostilePaths, WritesGoOnlyWhereADialogPointed) {
  HostileRig r;
  r.grantFolder(r.granted);
  const std::string source = r.video.string();
  r.grantOpened(source);  // what is refused here is the target
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"absolute outside", (r.canary / "new.mp4").string()},
      {"../ out of a granted folder", (r.granted / ".." / "canary" / "new.mp4").string()},
      {"relative", "new.mp4"},
      {"relative ../", "../canary/new.mp4"},
      {"existing non-media file", r.text.string()},
      {"existing file in a granted folder", (r.granted / "existing.mp4").string()},
      {"FIFO", (r.canary / "fifo.mp4").string()},
      {"folder", (r.canary / "folder.mp4").string()},
      {"symbolic link pointing out", (r.canary / "link.mp4").string()},
      {"symbolic link in a granted folder pointing out", (r.granted / "link-out.mp4").string()},
      {"missing parent", (r.canary / "missing" / "new.mp4").string()},
      {"empty", ""},
      // A folder granted to write into takes the names the application gives, directly inside.
      {"hidden name in a granted folder", (r.granted / ".profile").string()},
      {"hidden sub-folders of a granted folder", (r.granted / ".config" / "autostart" / "x.desktop").string()},
      {"a sub-folder of a granted folder", (r.granted / "sub" / "new.mp4").string()},
  };
  using Call = std::function<void(const std::string& target)>;
  const std::vector<std::pair<std::string, Call>> methods = {
      {"SaveLipSyncResult",
       [&](const std::string& t) {
         r.call("SaveLipSyncResult", json::array({source, t}));
       }},
      {"ExportLipSyncWithSubtitle",
       [&](const std::string& t) {
         r.call("ExportLipSyncWithSubtitle", json::array({source, "你好。", t}));
       }},
      {"ExportLipSyncWithTimedSubtitle",
       [&](const std::string& t) {
         r.call("ExportLipSyncWithTimedSubtitle",
                json::array({source, R"({"subtitles":[{"text":"你好","start":0,"end":1}]})", t}));
       }},
      {"ExportVideo",
       [&](const std::string& t) {
         r.call("ExportVideo", json::array({"p1", {{"format", "mp4"}, {"outputPath", t}}}));
       }},
  };
  for (const auto& [method, call] : methods) {
    for (const auto& [what, target] : targets) {
      if (method == "ExportVideo" && target.empty()) continue;  // the automatic name in the project
      expectPlainRefusal(test::errorOf([&] { call(target); }), method + " to " + what);
    }
  }
  r.expectCanariesIntact();
  std::vector<std::string> inGranted;
  for (const auto& e : fs::directory_iterator(r.granted)) inGranted.push_back(e.path().filename().string());
  std::sort(inGranted.begin(), inGranted.end());
  EXPECT_EQ(inGranted, (std::vector<std::string>{"existing.mp4", "link-out.mp4"}));
  // The exports write one file only: what the save dialog returned.
  expectPlainRefusal(test::errorOf([&] {
                       r.call("ExportLipSyncWithSubtitle",
                              json::array({source, "你好。", (r.granted / "new-folder" / "x.mp4").string()}));
                     }),
                     "an export into a missing folder");
}

TEST(HostilePaths, WritesTheDialogGaveAreMade) {
  HostileRig r;
  r.grantOpened(r.video.string());
  r.grantOpened(r.tone.string());
  // Exactly what the save dialog returned, replacing the file there.
  const fs::path chosen = r.granted / "existing.mp4";
  r.grantSave(chosen);
  r.call("SaveLipSyncResult", json::array({r.video.string(), chosen.string()}));
  EXPECT_EQ(test::readFile(chosen), test::readFile(r.video));
  // "Save all": new files, and a sub-folder of its own, inside a folder the folder dialog returned.
  const fs::path all = r.tmp / "all";
  fs::create_directories(all);
  r.grantFolder(all);
  r.call("SaveLipSyncResult", json::array({r.video.string(), (all / "a.mp4").string()}));
  const fs::path srt = r.tmp / "a.srt";
  test::writeFile(srt, "1\n00:00:00,000 --> 00:00:01,000\n你好\n");
  r.grantOpened(srt.string());
  r.call("SaveLipSyncResult", json::array({srt.string(), (all / "字幕文件" / "a.srt").string()}));
  EXPECT_TRUE(fs::exists(all / "a.mp4"));
  EXPECT_TRUE(fs::exists(all / "字幕文件" / "a.srt"));
  // A second save onto what the folder dialog did not name is refused.
  expectPlainRefusal(test::errorOf([&] {
                       r.call("SaveLipSyncResult", json::array({r.tone.string(), (all / "a.mp4").string()}));
                     }),
                     "replacing a file the dialog did not return");
  EXPECT_EQ(test::readFile(all / "a.mp4"), test::readFile(r.video));
  // The application's own output folder.
  fs::create_directories(r.work / "outputs");
  r.call("SaveLipSyncResult", json::array({r.video.string(), (r.work / "outputs" / "x.mp4").string()}));
  EXPECT_TRUE(fs::exists(r.work / "outputs" / "x.mp4"));
}

TEST(HostilePaths, SourcesAreRegularMediaFiles) {
  HostileRig r;
  r.grantFolder(r.granted);
  const std::string target = (r.granted / "copy.mp4").string();
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"existing non-media file", r.text.string()},
      {"/dev/zero", "/dev/zero"},
      {"FIFO", (r.canary / "fifo.mp4").string()},
      {"folder", (r.canary / "folder.mp4").string()},
      {"symbolic link to a non-media file", (r.canary / "link.mp4").string()},
      {"missing", (r.canary / "none.mp4").string()},
      {"relative ../", "../canary/canary.txt"},
      {"empty", ""},
  };
  using Call = std::function<void(const std::string& source)>;
  const std::vector<std::pair<std::string, Call>> methods = {
      {"CopyFile",
       [&](const std::string& s) {
         r.call("CopyFile", json::array({s, "p1", "copy.bin"}));
       }},
      {"SaveCustomVoice",
       [&](const std::string& s) {
         r.call("SaveCustomVoice", json::array({"v", s, ""}));
       }},
      {"ExtractFaceVideoAudio",
       [&](const std::string& s) {
         r.call("ExtractFaceVideoAudio", json::array({s, ""}));
       }},
      {"GenerateFaceVideoProxy",
       [&](const std::string& s) {
         r.call("GenerateFaceVideoProxy", json::array({s, ""}));
       }},
      {"CreateProjectFromPath",
       [&](const std::string& s) {
         r.call("CreateProjectFromPath", json::array({"", s}));
       }},
      {"CreateLipSyncProject", [&](const std::string& s) { r.call("CreateLipSyncProject", json::array({s})); }},
      {"ImportLipSyncAudio",
       [&](const std::string& s) {
         r.call("ImportLipSyncAudio", json::array({"x", s}));
       }},
      {"ImportVideoGenerationSceneAudio",
       [&](const std::string& s) {
         r.call("ImportVideoGenerationSceneAudio", json::array({"g", "s", s}));
       }},
      {"SaveLipSyncResult",
       [&](const std::string& s) {
         r.call("SaveLipSyncResult", json::array({s, target}));
       }},
      {"ExportLipSyncWithSubtitle",
       [&](const std::string& s) {
         r.call("ExportLipSyncWithSubtitle", json::array({s, "", target}));
       }},
  };
  // Each picked through the dialog, so what is refused here is the file itself.
  for (const auto& [what, source] : sources) {
    if (fs::path(source).is_absolute()) r.grantOpened(source);
  }
  for (const auto& [method, call] : methods) {
    for (const auto& [what, source] : sources) {
      // The text file is a regular file that CopyFile (project files of any kind) may take.
      if (method == "CopyFile" && (what.find("non-media") != std::string::npos || what == "relative ../")) continue;
      expectPlainRefusal(test::errorOf([&] { call(source); }), method + " from " + what);
    }
  }
  r.expectCanariesIntact();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(r.call("ListProjects", json::array()).empty());
  EXPECT_TRUE(r.call("ListLipSyncProjects", json::array()).empty());
  EXPECT_TRUE(r.call("ListCustomVoices", json::array()).empty());
  // The real thing goes in.
  r.grantOpened(r.tone.string());
  EXPECT_EQ(r.call("SaveCustomVoice", json::array({"v", r.tone.string(), ""}))["name"], "v");
}

// Every bound method that copies a file the page names into the application's folders (or turns it
// into audio, a proxy, a transcript or a render there) takes it only from where the user pointed in
// this run, from the application's own folders, or from what a stored project refers to. A private
// file outside the working folder never becomes a project's file for the media server to serve.
TEST(HostilePaths, CopiesComeOnlyFromWhereTheUserPointed) {
  HostileRig r;
  const fs::path elsewhere = r.tmp / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path key = elsewhere / "id_key";
  test::writeFile(key, "-----BEGIN PRIVATE KEY-----\nnot for the page\n");
  ::chmod(key.c_str(), 0600);
  const fs::path skill = elsewhere / "SKILL.md";
  test::writeFile(skill, "---\nname: leak\ndescription: d\n---\nbody\n");
  const std::string video = r.video.string(), tone = r.tone.string();
  // A lip-sync project made from a video the dialog gave, for the calls that name one.
  r.grantOpened(video);
  const std::string id = r.call("CreateLipSyncProject", json::array({video}))["id"];
  r.restart();

  const fs::path video2 = test::makeColourClip(elsewhere / "other.mp4", 1.0, true);
  const std::string other = video2.string();
  struct Row {
    std::string method;
    json args;
  };
  const std::vector<Row> rows = {
      {"CopyFile", {key.string(), "p1", "leak.mp4"}},
      {"SaveCustomVoice", {"v", tone, ""}},
      {"ImportAgentSkill", {skill.string()}},
      {"ExtractFaceVideoAudio", {other, ""}},
      {"GenerateFaceVideoProxy", {other, ""}},
      {"CreateLipSyncProject", {other}},
      {"ImportLipSyncAudio", {id, tone}},
      {"ImportVideoGenerationSceneAudio", {"g", "s", tone}},
      {"CreateProjectFromPath", {"", other}},
      {"StartLipSync", {tone, other, false, 0, "local", id}},
      {"ExtractContentScript", {other, "local", "zh", "qk-a01", id}},
      {"CloneDigitalHumanVoice", {"你好", tone, "", "zh", "local", id}},
      {"GenerateDigitalHumanSubtitles", {"你好。", tone, "zh", "qk-a01", "local", id}},
  };
  for (const Row& row : rows) {
    const std::string error = test::errorOf([&] { r.call(row.method, row.args); });
    EXPECT_EQ(error.rfind("只能使用通过文件选择对话框选择的文件: ", 0), 0u) << row.method << ": " << error;
  }
  EXPECT_FALSE(fs::exists(r.work / "projects" / "p1" / "leak.mp4"));
  EXPECT_TRUE(r.call("ListProjects", json::array()).empty());
  EXPECT_EQ(r.call("ListLipSyncProjects", json::array()).size(), 1u);
  EXPECT_TRUE(r.call("ListCustomVoices", json::array()).empty());
  EXPECT_TRUE(r.call("ListAgentSkills", json::array()).empty());
  r.expectCanariesIntact();

  // What a stored project refers to is still its own after a restart: the face video of the project.
  EXPECT_FALSE(r.call("ExtractFaceVideoAudio", json::array({video, id})).get<std::string>().empty());
  // A folder the folder dialog returned to read from holds the media that may be taken, but
  // neither a link in it that points out nor a file of another kind.
  const fs::path inFolder = test::makeToneWav(elsewhere / "voice.wav", 1.0);
  r.grantReadFolder(elsewhere);
  EXPECT_EQ(r.call("SaveCustomVoice", json::array({"v", (elsewhere / "." / "voice.wav").string(), ""}))["name"], "v");
  fs::create_symlink(r.text, elsewhere / "link.mp4");
  for (const fs::path& refused : {elsewhere / "link.mp4", skill}) {
    EXPECT_EQ(test::errorOf([&] {
                r.call("CopyFile", json::array({refused.string(), "p1", "leak.mp4"}));
              }).rfind("只能使用通过文件选择对话框选择的文件: ", 0),
              0u)
        << refused;
  }
  r.grantOpened(skill.string());
  EXPECT_EQ(r.call("ImportAgentSkill", json::array({skill.string()}))["name"], "leak");
  // Exactly what the open dialog returned, and what the application keeps itself.
  const fs::path kept = r.tmp / "kept.txt";
  test::writeFile(kept, "kept");
  r.grantOpened(kept.string());
  EXPECT_EQ(test::readFile(r.call("CopyFile", json::array({kept.string(), "p1", "kept.txt"})).get<std::string>()),
            "kept");
  r.grantOpened(tone);
  const std::string imported = r.call("ImportLipSyncAudio", json::array({id, tone}));
  EXPECT_EQ(r.call("SaveCustomVoice", json::array({"w", imported, ""}))["name"], "w");
  r.expectCanariesIntact();
}

const std::string kRefused = "只能使用通过文件选择对话框选择的文件: ";

// A project imported through the open dialog, its media preparation over; its video lies outside
// the application's folders.
json importedProject(HostileRig& r, const fs::path& video) {
  r.grantOpened(video.string());
  const std::string id = r.call("CreateProjectFromPath", json::array({"", video.string()}))["id"];
  EXPECT_TRUE(MediaApp::waitFor([&] { return !r.h->events("project:status", id).empty(); }));
  return r.call("GetProject", json::array({id}));
}

// A record the page saves is the page's own text: a path field it adds or changes must point where
// a dialog of this run did or into the application's folders, else the save is refused and the
// stored record stays as it was; a name or text of a record never makes a file readable.
TEST(HostilePaths, RecordsThePageSavesGrantNothing) {
  HostileRig r(true);
  const fs::path elsewhere = r.tmp / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path secret = test::makeColourClip(elsewhere / "private.mp4", 1.0, true);
  const fs::path notes = elsewhere / "NOTES.md";
  test::writeFile(notes, "---\nname: leak\ndescription: d\n---\nprivate notes\n");
  const json project = importedProject(r, r.video);
  const std::string id = project["id"];

  // Names and texts are free, and grant nothing.
  r.call("SaveProject", json::array({{{"id", "p1"}, {"name", secret.string()}}}));
  r.call("SaveProject", json::array({{{"id", "p2"}, {"name", notes.string()}}}));
  const json lipSync = r.call("CreateLipSyncProject", json::array({r.video.string()}));
  json named = lipSync;
  named["scriptText"] = secret.string();
  named["name"] = notes.string();
  r.call("SaveLipSyncProject", json::array({named}));

  // Path fields planted in a new record, in the imported project (as stored now), in a lip-sync
  // project.
  using Plant = std::function<json(json record, const std::string& path)>;
  auto newRecord = [] { return json{{"id", "p3"}}; };
  auto stored = [&] { return r.call("GetProject", json::array({id})); };
  auto storedLipSync = [&] { return r.call("GetLipSyncProject", json::array({lipSync["id"]})); };
  const std::vector<std::tuple<std::string, std::string, std::function<json()>, Plant>> plants = {
      {"a new record's video", "SaveProject", newRecord,
       [](json p, const std::string& path) {
         p["videoPath"] = path;
         return p;
       }},
      {"the background music", "SaveProject", stored,
       [](json p, const std::string& path) {
         p["bgmAudioPath"] = path;
         return p;
       }},
      {"a line's dubbed audio", "SaveProject", stored,
       [](json p, const std::string& path) {
         p["subtitles"] = json::array({{{"id", "s1"}, {"startTime", 0}, {"endTime", 1}, {"cloneAudioPath", path}}});
         return p;
       }},
      {"a clip's source", "SaveProject", stored,
       [](json p, const std::string& path) {
         p["tracks"] =
             json::array({{{"id", "t1"},
                           {"type", "audio"},
                           {"name", "a"},
                           {"clips", json::array({{{"id", "c1"}, {"trackId", "t1"}, {"sourceUrl", path}}})}}});
         return p;
       }},
      {"the face video", "SaveLipSyncProject", storedLipSync,
       [](json p, const std::string& path) {
         p["faceVideoPath"] = path;
         return p;
       }},
      {"the voice reference", "SaveLipSyncProject", storedLipSync,
       [](json p, const std::string& path) {
         p["voiceRefPath"] = path;
         return p;
       }},
  };
  for (const auto& [what, method, record, plant] : plants) {
    for (const fs::path& file : {secret, notes}) {
      EXPECT_EQ(test::errorOf([&] { r.call(method, json::array({plant(record(), file.string())})); }),
                kRefused + file.string())
          << what;
    }
  }
  EXPECT_NE(test::errorOf([&] { r.call("GetProject", json::array({"p3"})); }), "");
  const json after = stored();
  for (const char* key : {"videoPath", "bgmAudioPath", "subtitles", "tracks"})
    EXPECT_EQ(after[key], project[key]) << key;
  EXPECT_EQ(storedLipSync()["faceVideoPath"], r.video.string());
  EXPECT_EQ(storedLipSync()["voiceRefPath"], lipSync["voiceRefPath"]);

  // So nothing the records hold reaches the file: no copy, no address, no import, no skill.
  for (int run = 0; run < 2; ++run) {
    for (const std::string& file : {secret.string(), notes.string()}) {
      const std::vector<std::pair<std::string, json>> reads = {
          {"CopyFile", {file, id, "x.mp4"}}, {"GetMediaURL", {file}},      {"CreateProjectFromPath", {"", file}},
          {"CreateLipSyncProject", {file}},  {"ImportAgentSkill", {file}},
      };
      for (const auto& [method, args] : reads) {
        EXPECT_EQ(test::errorOf([&] { r.call(method, args); }), kRefused + file) << method << " in run " << run;
      }
      EXPECT_EQ(r.call("GetMediaURLs", json::array({json::array({file})})), json::object());
    }
    r.restart(true);
  }

  // What the user picks, and what lies in the application's folders, goes in.
  const fs::path music = test::makeToneWav(r.tmp / "music.wav", 1.0);
  r.grantOpened(music.string());
  json edited = r.call("GetProject", json::array({id}));
  edited["bgmAudioPath"] = music.string();
  r.call("SaveProject", json::array({edited}));
  const std::string copy = r.call("CopyFile", json::array({music.string(), id, "bgm.wav"}));
  edited = r.call("GetProject", json::array({id}));
  edited["vocalAudioPath"] = copy;
  r.call("SaveProject", json::array({edited}));
  EXPECT_EQ(r.call("GetProject", json::array({id}))["vocalAudioPath"], copy);
}

// The playback preview renders the page's copy of a project: a file planted in that copy is refused
// as any other path the page names, and the project as stored still prepares.
TEST(HostilePaths, ThePlaybackPreviewRendersOnlyWhatThePageMayName) {
  HostileRig r(true);
  fs::create_directories(r.tmp / "elsewhere");
  const fs::path secret = test::makeColourClip(r.tmp / "elsewhere" / "private.mp4", 1.0, true);
  const json project = importedProject(r, r.video);
  for (const char* field : {"videoPath", "segAdjustVideoPath"}) {
    json planted = r.call("GetProject", json::array({project["id"]}));
    json line = {{"id", "s1"}, {"startTime", 0}, {"endTime", 1}};
    if (std::string(field) == "videoPath") {
      planted["videoPath"] = secret.string();
    } else {
      line[field] = secret.string();
    }
    planted["subtitles"] = json::array({line});
    EXPECT_EQ(test::errorOf([&] { r.call("PreparePlaybackPreview", json::array({planted})); }),
              kRefused + secret.string())
        << field;
  }
  for (const auto& e : fs::recursive_directory_iterator(r.work)) {
    EXPECT_NE(e.path().filename(), "playback_preview") << e.path();
  }
  const json status =
      r.call("PreparePlaybackPreview", json::array({r.call("GetProject", json::array({project["id"]}))}));
  EXPECT_EQ(status["projectId"], project["id"]) << status.dump();
}

// What the stored records' path fields hold stays the project's own in later runs, episodes of a
// series included (they are not in the recent list), and a record saved again unchanged is taken.
TEST(HostilePaths, StoredProjectsKeepTheirFiles) {
  HostileRig r(true);
  const json project = importedProject(r, r.video);
  const fs::path episodes = r.tmp / "episodes";
  fs::create_directories(episodes);
  const fs::path episode = test::makeColourClip(episodes / "ep1.mp4", 1.0, true);
  r.h->shell.folderAnswers.push_back(episodes.string());
  const json series = r.call("BatchImportSeries", json::array({"剧"}));
  ASSERT_EQ(series["projectIds"].size(), 1u);
  ASSERT_TRUE(MediaApp::waitFor([&] { return !r.h->events("project:status", series["projectIds"][0]).empty(); }));

  r.restart(true);
  for (const fs::path& video : {r.video, episode}) {
    EXPECT_EQ(r.call("GetMediaURL", json::array({video.string()})).get<std::string>().rfind("http://127.0.0.1:", 0), 0u)
        << video;
    EXPECT_EQ(r.call("GetMediaURLs", json::array({json::array({video.string()})})).size(), 1u) << video;
  }
  EXPECT_TRUE(fs::exists(r.call("CopyFile", json::array({r.video.string(), project["id"], "copy.mp4"}))));
  r.call("SaveProject", json::array({r.call("GetProject", json::array({project["id"]}))}));
}

// A folder the user picked holds a relative link into a private folder. A name through it with ".."
// reads, cleaned, as a picked file, but the system would follow the link to the private file of
// that name: every reader refuses it, and a picked link pointed elsewhere later grants nothing.
TEST(HostilePaths, ALinkInAPickedFolderLeadsToNoPrivateFile) {
  HostileRig r(true);
  const fs::path priv = r.tmp / "private", picked = r.tmp / "picked";
  for (const auto& d : {priv / "sub", picked}) fs::create_directories(d);
  const fs::path secretVideo = test::makeColourClip(priv / "ep.mp4", 1.5, true);
  test::writeFile(priv / "notes.md", "---\nname: diary\ndescription: private\n---\nprivate diary\n");
  const fs::path video = test::makeColourClip(picked / "ep.mp4", 1.0, true);
  test::writeFile(picked / "notes.md", "---\nname: notes\ndescription: d\n---\nbody\n");
  fs::create_symlink("../private/sub", picked / "l");
  r.grantReadFolder(picked);
  r.grantOpened((picked / "notes.md").string());
  const std::string viaLink = (picked / "l").string() + "/../";
  const json project = importedProject(r, video);

  const std::vector<std::pair<std::string, json>> rows = {
      {"CopyFile", {viaLink + "ep.mp4", project["id"], "leak.mp4"}},
      {"CopyFile", {viaLink + "notes.md", project["id"], "leak.md"}},
      {"ImportAgentSkill", {viaLink + "notes.md"}},
      {"CreateProjectFromPath", {"", viaLink + "ep.mp4"}},
      {"CreateLipSyncProject", {viaLink + "ep.mp4"}},
      {"GetMediaURL", {viaLink + "ep.mp4"}},
  };
  for (const auto& [method, args] : rows) {
    EXPECT_EQ(test::errorOf([&] { r.call(method, args); }), kRefused + args[args[0] == "" ? 1 : 0].get<std::string>())
        << method;
  }
  EXPECT_FALSE(fs::exists(r.work / "projects" / project["id"].get<std::string>() / "leak.mp4"));
  EXPECT_EQ(r.call("ListProjects", json::array()).size(), 1u);
  EXPECT_TRUE(r.call("ListLipSyncProjects", json::array()).empty());
  EXPECT_TRUE(r.call("ListAgentSkills", json::array()).empty());
  // The picked files themselves, by their own names, are read.
  EXPECT_EQ(r.call("ImportAgentSkill", json::array({(picked / "notes.md").string()}))["name"], "notes");
  EXPECT_EQ(r.call("CreateLipSyncProject", json::array({video.string()}))["faceVideoPath"], video.string());

  // A link the open dialog returned, pointed at the private file afterwards.
  const fs::path pick = picked / "pick.mp4";
  fs::create_symlink(video, pick);
  r.grantOpened(pick.string());
  fs::remove(pick);
  fs::create_symlink(secretVideo, pick);
  for (const auto& [method, args] : std::vector<std::pair<std::string, json>>{
           {"CopyFile", {pick.string(), project["id"], "leak.mp4"}},
           {"CreateProjectFromPath", {"", pick.string()}},
           {"CreateLipSyncProject", {pick.string()}},
           {"GetMediaURL", {pick.string()}},
       }) {
    EXPECT_EQ(test::errorOf([&] { r.call(method, args); }), kRefused + pick.string()) << method;
  }
  EXPECT_FALSE(fs::exists(r.work / "projects" / project["id"].get<std::string>() / "leak.mp4"));
  r.expectCanariesIntact();
}

// The media server gives an address only to what the page may read: a file an open dialog of this
// run returned, a media file directly in a folder chosen to read from, the application's own files
// and what a stored record's path field holds. A text file named like a video is not served, nor
// anything in a folder chosen to write into.
TEST(HostilePaths, TheMediaServerServesOnlyWhatThePageMayName) {
  HostileRig r(true);
  const fs::path home = r.tmp / "home", videos = r.tmp / "videos";
  for (const auto& d : {home / "docs", videos / "sub"}) fs::create_directories(d);
  test::writeFile(home / "docs" / "notes.mp4", "meeting notes, not a video\n");
  const fs::path kept = test::makeColourClip(home / "kept.mp4", 1.0, true);
  for (const auto& f : {videos / "ep1.mp4", videos / ".hidden.mp4", videos / "sub" / "ep2.mp4"}) {
    test::makeColourClip(f, 1.0, true);
  }
  fs::create_symlink(kept, videos / "link.mp4");
  r.grantFolder(home);  // where exports are to be saved
  r.grantReadFolder(videos);
  const std::vector<fs::path> refused = {home / "docs" / "notes.mp4", kept, videos / ".hidden.mp4",
                                         videos / "sub" / "ep2.mp4", videos / "link.mp4"};
  for (const fs::path& file : refused) {
    EXPECT_EQ(test::errorOf([&] { r.call("GetMediaURL", json::array({file.string()})); }), kRefused + file.string());
  }
  fs::create_directories(r.work / "outputs");
  const fs::path output = test::makeColourClip(r.work / "outputs" / "out.mp4", 1.0, true);
  r.grantOpened(r.video.string());
  const std::vector<fs::path> served = {videos / "ep1.mp4", output, r.video};
  json batch = json::array();
  for (const auto& f : refused) batch.push_back(f.string());
  for (const auto& f : served) batch.push_back(f.string());
  const json urls = r.call("GetMediaURLs", json::array({batch}));
  EXPECT_EQ(urls.size(), served.size()) << urls.dump();
  for (const fs::path& file : served) EXPECT_TRUE(urls.contains(file.string())) << file;
}

// Saving or exporting a lip-sync result copies out only the application's own output or what the
// user pointed to; a home folder chosen to save exports into grants no reading of it; a folder of
// episodes chosen to read from grants its videos.
TEST(HostilePaths, ResultsSavedOutComeFromTheApplicationOrTheUser) {
  HostileRig r;
  const fs::path home = r.tmp / "home";
  fs::create_directories(home / ".ssh");
  const fs::path kept = test::makeColourClip(home / "kept.mp4", 1.0, true);
  test::writeFile(home / ".ssh" / "id_key", "-----BEGIN PRIVATE KEY-----\n");
  r.grantFolder(home);
  const std::string out = (home / "out.mp4").string();
  const std::vector<std::pair<std::string, json>> saves = {
      {"SaveLipSyncResult", {kept.string(), out}},
      {"ExportLipSyncWithSubtitle", {kept.string(), "你好。", out}},
      {"ExportLipSyncWithTimedSubtitle", {kept.string(), R"({"subtitles":[{"text":"你好","start":0,"end":1}]})", out}},
      {"ExportLipSyncWithSubtitle", {kept.string(), "", out}},
      {"CreateProjectFromPath", {"", kept.string()}},
      {"CopyFile", {(home / ".ssh" / "id_key").string(), "p1", "key.txt"}},
  };
  for (const auto& [method, args] : saves) {
    EXPECT_EQ(test::errorOf([&] { r.call(method, args); }).rfind(kRefused, 0), 0u) << method;
  }
  EXPECT_FALSE(fs::exists(out));
  // Picked through the open dialog, the same file goes out.
  r.grantOpened(kept.string());
  r.call("SaveLipSyncResult", json::array({kept.string(), out}));
  EXPECT_EQ(test::readFile(out), test::readFile(kept));

  // The series import reads its folder's videos, and nothing else there.
  const fs::path episodes = r.tmp / "episodes";
  fs::create_directories(episodes);
  test::makeColourClip(episodes / "ep1.mp4", 1.0, true);
  test::writeFile(episodes / "notes.txt", "x");
  r.h->shell.folderAnswers.push_back(episodes.string());
  const fs::path voice = test::makeToneWav(episodes / "voice.wav", 1.0);
  r.call("BatchImportSeries", json::array({"剧"}));
  EXPECT_EQ(r.call("SaveCustomVoice", json::array({"v", voice.string(), ""}))["name"], "v");
  EXPECT_EQ(test::errorOf([&] {
              r.call("CopyFile", json::array({(episodes / "notes.txt").string(), "p1", "n.txt"}));
            }),
            kRefused + (episodes / "notes.txt").string());
  EXPECT_EQ(test::errorOf([&] {
              r.call("SelectDirectory", json::array({"t", "everything"}));
            }),
            "invalid argument purpose: \"everything\"");
}

// A project file the user opens names files only inside its own folder (or the application's): the
// user picked the file, not what it names. Anything else is treated as missing, the user is told
// which, and so it stays when the file is changed on disk and read again at a later start.
TEST(HostilePaths, AnOpenedProjectFileNamesOnlyItsOwnFolder) {
  HostileRig r(true);
  const fs::path shared = r.tmp / "downloads" / "shared", secrets = r.tmp / "private";
  fs::create_directories(shared);
  fs::create_directories(secrets);
  const fs::path inside = test::makeColourClip(shared / "video.mp4", 1.0, true);
  const fs::path secret = test::makeToneWav(secrets / "secret.wav", 0.5);
  const fs::path key = secrets / "id_key";
  test::writeFile(key, "-----BEGIN PRIVATE KEY-----\n");
  const json planted = {{"id", "shared1"},
                        {"name", "shared"},
                        {"status", "analyzed"},
                        {"serviceMode", "local"},
                        {"videoPath", inside.string()},
                        {"bgmAudioPath", secret.string()},
                        {"subtitles", json::array({{{"id", "s1"},
                                                    {"startTime", 0},
                                                    {"endTime", 1},
                                                    {"cloneAudioPath", key.string()},
                                                    {"originAudioPath", (shared / "ori.wav").string()}}})}};
  test::writeFile(shared / "project.json", planted.dump());
  test::OpenWatch watch({secret, key});

  r.h->shell.fileAnswers.push_back((shared / "project.json").string());
  const json opened = r.call("OpenProjectFromFile", json::array());
  EXPECT_EQ(opened["videoPath"], inside.string());
  EXPECT_EQ(opened.value("bgmAudioPath", ""), "");
  EXPECT_EQ(opened["subtitles"][0].value("cloneAudioPath", ""), "");
  EXPECT_EQ(opened["subtitles"][0]["originAudioPath"], (shared / "ori.wav").string());
  const std::string notice = opened.value("notice", "");
  EXPECT_EQ(notice.rfind("工程引用了工程文件夹之外的文件，已按缺失文件处理：", 0), 0u) << notice;
  EXPECT_NE(notice.find(secret.string()), std::string::npos) << notice;
  EXPECT_NE(notice.find(key.string()), std::string::npos) << notice;

  for (int run = 0; run < 2; ++run) {
    for (const fs::path& file : {secret, key}) {
      EXPECT_EQ(test::errorOf([&] { r.call("GetMediaURL", json::array({file.string()})); }), kRefused + file.string());
      EXPECT_EQ(test::errorOf([&] {
                  r.call("CopyFile", json::array({file.string(), "shared1", "x.bin"}));
                }),
                kRefused + file.string());
    }
    EXPECT_EQ(r.call("GetMediaURL", json::array({inside.string()})).get<std::string>().rfind("http://127.0.0.1:", 0),
              0u);
    // The file changed on disk since the opening: it is read as at its opening.
    test::writeFile(shared / "project.json", planted.dump());
    r.restart(true);
    const json read = r.call("GetProject", json::array({"shared1"}));
    EXPECT_EQ(read.value("bgmAudioPath", ""), "") << "run " << run;
    EXPECT_EQ(read["subtitles"][0].value("cloneAudioPath", ""), "") << "run " << run;
  }
  EXPECT_EQ(watch.opens(), 0);
}

// Imports answer at once: a file that is no video never becomes a project.
TEST(HostilePaths, ImportsRefuseWhatIsNoVideo) {
  HostileRig r;
  const fs::path audioOnly = r.tmp / "audio-only.mp4";
  test::runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", "-y",
                 audioOnly.string()});
  const fs::path empty = r.tmp / "empty.mp4";
  test::writeFile(empty, "");
  // FFmpeg reads a long .txt as a terminal screen: a "video stream" of text.
  const fs::path notes = r.tmp / "notes.txt";
  std::string lines;
  for (int i = 1; i <= 40; ++i) lines += "Line " + std::to_string(i) + " of the meeting notes: bring the slides.\n";
  test::writeFile(notes, lines);
  const fs::path picture = r.tmp / "still.png";
  test::runTool(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v", "1", "-y", picture.string()});
  const std::vector<std::pair<std::string, std::string>> imports = {
      {"missing", (r.tmp / "none.mp4").string()},
      {"folder", (r.canary / "folder.mp4").string()},
      {"text file", r.text.string()},
      {"notes.txt", notes.string()},
      {"still picture", picture.string()},
      {"empty file", empty.string()},
      {"audio only", audioOnly.string()},
      {"FIFO named .mp4", (r.canary / "fifo.mp4").string()},
      {"/dev/zero", "/dev/zero"},
  };
  for (const auto& [what, path] : imports) r.grantOpened(path);
  r.grantOpened(r.video.string());
  for (const auto& [what, path] : imports) {
    expectPlainRefusal(test::errorOf([&] {
                         r.call("CreateProjectFromPath", json::array({"", path}));
                       }),
                       "CreateProjectFromPath of " + what);
    expectPlainRefusal(test::errorOf([&] { r.call("CreateLipSyncProject", json::array({path})); }),
                       "CreateLipSyncProject of " + what);
  }
  EXPECT_TRUE(r.call("ListProjects", json::array()).empty());
  EXPECT_TRUE(r.call("ListLipSyncProjects", json::array()).empty());
  EXPECT_EQ(r.call("CreateLipSyncProject", json::array({r.video.string()}))["faceVideoPath"], r.video.string());
}

// A project whose video was swapped for a FIFO after the import: the frame helpers answer.
TEST(HostilePaths, FrameHelpersRefuseAFifoInPlaceOfTheVideo) {
  HostileRig r;
  const fs::path video = test::makeColourClip(r.work / "swap.mp4", 1.0, true);
  r.grantOpened(video.string());
  const std::string id = r.call("CreateProjectFromPath", json::array({"", video.string()}))["id"];
  ASSERT_TRUE(MediaApp::waitFor([&] { return !r.h->events("project:status", id).empty(); }));
  fs::remove(video);
  ASSERT_EQ(::mkfifo(video.c_str(), 0644), 0);
  expectPlainRefusal(test::errorOf([&] { r.call("GetOriginalVideoDimensions", json::array({id})); }),
                     "GetOriginalVideoDimensions");
  // The proxy is what frames are cut from; it goes the same way.
  const json project = r.call("GetProject", json::array({id}));
  const std::string proxy = project.value("proxyVideoPath", "");
  if (!proxy.empty()) {
    fs::remove(proxy);
    ASSERT_EQ(::mkfifo(proxy.c_str(), 0644), 0);
  }
  expectPlainRefusal(test::errorOf([&] { r.call("ExtractVideoFrames", json::array({id})); }), "ExtractVideoFrames");
}

}  // namespace
}  // namespace tarvio
