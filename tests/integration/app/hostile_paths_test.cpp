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

  HostileRig() {
    work = tmp / "work";
    canary = tmp / "canary";
    granted = tmp / "granted";
    for (const auto& d : {work, canary, granted}) fs::create_directories(d);
    previous = fs::current_path();
    fs::current_path(work);
    h.emplace(false, work);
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

  void grantFolder(const fs::path& folder) {
    h->shell.folderAnswers.push_back(folder.string());
    ASSERT_EQ(call("SelectDirectory", json::array({"t"})), folder.string());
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
  // The exports write one file only: what the save dialog returned.
  expectPlainRefusal(test::errorOf([&] {
                       r.call("ExportLipSyncWithSubtitle",
                              json::array({source, "你好。", (r.granted / "new-folder" / "x.mp4").string()}));
                     }),
                     "an export into a missing folder");
}

TEST(HostilePaths, WritesTheDialogGaveAreMade) {
  HostileRig r;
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
  r.h.reset();
  r.h.emplace(false, r.work);  // the next run: nothing picked yet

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
  // A folder the folder dialog returned holds what may be taken, but a link in it that points out
  // does not.
  const fs::path inFolder = test::makeToneWav(elsewhere / "voice.wav", 1.0);
  r.grantFolder(elsewhere);
  EXPECT_EQ(r.call("SaveCustomVoice", json::array({"v", (elsewhere / "." / "voice.wav").string(), ""}))["name"], "v");
  fs::create_symlink(r.text, elsewhere / "link.txt");
  EXPECT_EQ(test::errorOf([&] {
              r.call("CopyFile", json::array({(elsewhere / "link.txt").string(), "p1", "leak.mp4"}));
            }).rfind("只能使用通过文件选择对话框选择的文件: ", 0),
            0u);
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
