// The media server's bound methods on a real App, as the window shells call them.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "projects/project_manager.h"
#include "support/media_app.h"
#include "support/media_support.h"
#include "support/raw_http.h"
#include "support/store_fixtures.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::errorOf;
using test::MediaApp;

TEST(MediaBindings, AddressesOnlyOnceTheServerRuns) {
  MediaApp h;
  const fs::path clip = h.dir / "clip.mp4";
  test::writeFile(clip, "video bytes");
  h.pick(clip.string());
  EXPECT_EQ(h.call("GetVideoServerPort"), 0);
  EXPECT_EQ(errorOf([&] { h.call("GetMediaURL", json::array({clip.string()})); }), "媒体服务尚未启动");
  EXPECT_EQ(h.call("GetMediaURLs", json::array({json::array({clip.string()})})), json::object());

  h.app->startVideoServer();
  const int port = h.call("GetVideoServerPort");
  ASSERT_GT(port, 0);
  const std::string address = h.call("GetMediaURL", json::array({clip.string()}));
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/media/";
  ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
  EXPECT_EQ(errorOf([&] { h.call("GetMediaURL", json::array({"relative.mp4"})); }), "媒体路径必须为本机绝对路径");

  // The page's own origin (the shell's) is accepted.
  const std::string target = address.substr(address.find("/media/"));
  test::RawResponse r = test::rawRequest(port, "GET", target, "127.0.0.1:" + std::to_string(port),
                                         "Origin: " + h.shell.interfaceOrigin() + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "video bytes");

  // Failing paths are left out; more than 500 paths get nothing.
  json urls =
      h.call("GetMediaURLs", json::array({json::array({clip.string(), "relative.mp4", (h.dir / "x.txt").string()})}));
  EXPECT_EQ(urls, (json{{clip.string(), address}}));
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back(clip.string());
  EXPECT_EQ(h.call("GetMediaURLs", json::array({many})), json::object());
  many.erase(many.begin());
  EXPECT_EQ(h.call("GetMediaURLs", json::array({many})).size(), 1u);

  h.app->closeMediaServer();
  EXPECT_THROW(test::rawRequest(port, "GET", target, "127.0.0.1:" + std::to_string(port), "", 2000),
               std::runtime_error);
}

TEST(MediaBindings, PlaybackDiagnosticsAreCleanedAndCapped) {
  MediaApp h;
  json lines = json::array({"seek failed at /media/" + std::string(64, 'c') + "?v=1-2", "   ", "\x01\x02"});
  for (int i = 0; i < 120; ++i) lines.push_back("line " + std::to_string(i));
  h.call("LogPlaybackDiagnostics", json::array({lines}));
  std::vector<std::string> logged;
  for (const auto& l : h.shell.info())
    if (l.rfind("[PlaybackDiag] ", 0) == 0) logged.push_back(l);
  ASSERT_EQ(logged.size(), 98u);  // the first 100 texts, two of them empty after cleaning
  EXPECT_EQ(logged[0], "[PlaybackDiag] seek failed at /media/[redacted]?v=1-2");
  EXPECT_EQ(logged.back(), "[PlaybackDiag] line 96");
  EXPECT_EQ(h.log().find(std::string(64, 'c')), std::string::npos);
}

TEST(MediaBindings, SmallMethods) {
  MediaApp h;
  EXPECT_EQ(h.call("Greet", json::array({"Ada"})), "Hello Ada, It's show time!");
  EXPECT_EQ(errorOf([&] {
              h.call("PreparePlaybackPreview", json::array({json{{"name", "x"}}}));
            }),
            "project ID is required");
  json status = h.call("PreparePlaybackPreview", json::array({json{{"id", "p1"}, {"status", "dubbing"}}}));
  EXPECT_EQ(status, (json{{"projectId", "p1"},
                          {"revision", ""},
                          {"status", "building"},
                          {"progress", 0},
                          {"message", "正在生成配音或精准对口型，请稍候"}}));
  EXPECT_TRUE(h.shell.eventsNamed("playback-preview:status").empty());
  EXPECT_NE(errorOf([&] { h.call("GetOriginalVideoDimensions", json::array({"missing"})); }).find("project not found"),
            std::string::npos);
  EXPECT_EQ(
      errorOf([&] { h.call("ExtractVideoFrames", json::array({"missing"})); }).rfind("failed to get project: ", 0), 0u);
}

// The picture of a project card: the first frame, 320 pixels wide, made once and then reused; a
// project without its video has none, and a file FFmpeg cannot read leaves nothing behind.
TEST(MediaBindings, ProjectThumbnailIsTheFirstFrameMadeOnce) {
  MediaApp h;
  ProjectManager& store = *h.app->projectManager;
  const fs::path clip = test::makeColourClip(h.dir / "clip.mp4", 1.0, false, "640x360");
  // What the records name the user picked (the store takes no other file of the user's).
  for (const fs::path& f : {clip, h.dir / "gone.mp4"}) h.pick(f.string());
  Project withVideo = store.CreateProject("clip.mp4", clip.string());

  const std::string path = h.call("GetProjectThumbnail", json::array({withVideo.id}));
  ASSERT_EQ(fs::path(path).filename(), "thumbnail.jpg");
  const json stream = test::firstStream(test::probeMedia(path), "video");
  EXPECT_EQ(stream["codec_name"], "mjpeg");
  EXPECT_EQ(stream["width"], 320);
  EXPECT_EQ(stream["height"], 180);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const auto made = fs::last_write_time(path);
  EXPECT_EQ(h.call("GetProjectThumbnail", json::array({withVideo.id})), path);
  EXPECT_EQ(fs::last_write_time(path), made) << "the picture is reused, not made again";

  Project moved = store.CreateProject("gone.mp4", (h.dir / "gone.mp4").string());
  EXPECT_EQ(h.call("GetProjectThumbnail", json::array({moved.id})), "");

  const fs::path broken = h.dir / "broken.mp4";
  test::writeFile(broken, "not a video");
  h.pick(broken.string());  // as the dialog returned it, once it was there
  Project unreadable = store.CreateProject("broken.mp4", broken.string());
  EXPECT_EQ(errorOf([&] {
              h.call("GetProjectThumbnail", json::array({unreadable.id}));
            }).rfind("failed to make thumbnail: ", 0),
            0u);
  const fs::path folder = store.EnsureProjectDirectory(unreadable.id);
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().find("thumbnail"), std::string::npos) << entry.path();
  }

  EXPECT_NE(errorOf([&] { h.call("GetProjectThumbnail", json::array({"missing"})); }).find("project not found"),
            std::string::npos);
}

// Timeline frames go into the project's own "frames" folder through the writer: a link a
// downloaded project folder brought at a frame's name is replaced, never written through, and a
// "frames" that is a link to another folder stops the step with that folder untouched. Nothing of
// the run's work is left behind.
TEST(MediaBindings, VideoFramesNeverGoThroughALinkTheProjectFolderBrought) {
  MediaApp h;
  ProjectManager& store = *h.app->projectManager;
  const fs::path clip = test::makeColourClip(h.dir / "clip.mp4", 4.5, false, "320x240");
  h.pick(clip.string());
  const Project p = store.CreateProject("clip.mp4", clip.string());
  const fs::path folder = store.EnsureProjectDirectory(p.id);
  const fs::path elsewhere = h.dir / "private", victim = elsewhere / "victim.txt", framesElsewhere = elsewhere / "f";
  fs::create_directories(framesElsewhere);
  const std::string canary = "the user's own text";
  test::writeFile(victim, canary);

  fs::create_directories(folder / "frames");
  fs::create_symlink(victim, folder / "frames" / "frame_0001.jpg");
  const json frames = h.call("ExtractVideoFrames", json::array({p.id}));
  EXPECT_TRUE(test::readFile(victim) == canary) << "a frame was written through the link";
  ASSERT_EQ(frames, json::array({(folder / "frames" / "frame_0001.jpg").string(),
                                 (folder / "frames" / "frame_0002.jpg").string()}));
  for (const json& frame : frames) {
    EXPECT_FALSE(fs::is_symlink(frame.get<std::string>()));
    EXPECT_EQ(test::firstStream(test::probeMedia(frame.get<std::string>()), "video")["codec_name"], "mjpeg");
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder / "frames")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"frame_0001.jpg", "frame_0002.jpg"}));

  fs::remove_all(folder / "frames");
  fs::create_directory_symlink(framesElsewhere, folder / "frames");
  EXPECT_EQ(errorOf([&] {
              h.call("ExtractVideoFrames", json::array({p.id}));
            }).rfind("failed to extract frames: mkdir " + (folder / "frames").string() + ": ", 0),
            0u);
  EXPECT_TRUE(fs::is_empty(framesElsewhere));
  EXPECT_TRUE(test::readFile(victim) == canary);
}

}  // namespace
}  // namespace tarvio
