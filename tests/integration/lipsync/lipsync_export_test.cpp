// The digital-human exports and copy on a generated video: subtitles burnt into the picture, the
// plain copy when there is nothing to burn, and outputs that are replaced only on success.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "app/app.h"
#include "platform/file_writer.h"
#include "support/media_support.h"
#include "support/standin_launcher.h"
#include "support/store_fixtures.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::errorOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

struct ExportApp {
  ExportApp() {
    cwd = std::make_unique<test::ScopedCwd>(dir.path());
    app = NewApp();
    app->openInFileManager = [this](const fs::path& f) { opened.push_back(f.string()); };
    video = test::makeColourClip(dir / "result.mp4", 2.0, true, "320x240", "25", "0x336699");
    pick(video);
  }
  ~ExportApp() {
    app->stopTasks();
    app.reset();
    cwd.reset();
  }
  json call(const std::string& method, const json& args) { return app->bindings().call(method, args); }
  // What the save dialog returning `target` does: only such a target may be written.
  void grant(const fs::path& target) { app->pathGrants.grantSaveTarget(target.string()); }
  // What the open dialog returning `source` does: only such a file (or the application's own
  // output) may be read.
  void pick(const fs::path& source) { app->pathGrants.grantOpenedFile(source.string()); }
  // Other files than `keep` left in the folder (temporary outputs must not stay).
  std::vector<std::string> strays(const fs::path& folder, const std::set<std::string>& keep) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (!keep.count(e.path().filename().string())) out.push_back(e.path().filename().string());
    }
    return out;
  }

  TempDir dir;
  std::unique_ptr<test::ScopedCwd> cwd;
  std::unique_ptr<App> app;
  fs::path video;
  std::vector<std::string> opened;
};

// The luma plane of the frame at `time`.
std::string grayFrame(const fs::path& video, double time) {
  return test::runTool({"ffmpeg", "-v", "error", "-ss", std::to_string(time), "-i", video.string(), "-frames:v", "1",
                        "-f", "rawvideo", "-pix_fmt", "gray", "-"});
}

// Rows (of a 320-wide frame) in which some pixel differs by more than a coding error would.
std::vector<int> changedRows(const std::string& a, const std::string& b, int width = 320) {
  std::vector<int> rows;
  for (size_t y = 0; y * width < std::min(a.size(), b.size()); ++y) {
    for (int x = 0; x < width; ++x) {
      const int d =
          std::abs(static_cast<unsigned char>(a[y * width + x]) - static_cast<unsigned char>(b[y * width + x]));
      if (d > 40) {
        rows.push_back(static_cast<int>(y));
        break;
      }
    }
  }
  return rows;
}

double duration(const fs::path& f) { return test::formatDuration(test::probeMedia(f)); }

TEST(LipSyncExport, ScriptSubtitlesAreBurntIntoTheSubtitleBandOnly) {
  ExportApp e;
  const fs::path out = e.dir / "out" / "数字人_含字幕.mp4";
  fs::create_directories(out.parent_path());
  e.grant(out);
  e.call("ExportLipSyncWithSubtitle", {e.video.string(), "第一句。第二句！", out.string()});
  ASSERT_TRUE(fs::exists(out));
  EXPECT_NEAR(duration(out), duration(e.video), 0.04 + 1e-6);  // one frame at 25 fps
  EXPECT_TRUE(test::firstStream(test::probeMedia(out), "audio").is_object());
  // The first sentence shows in the first half, the second in the second half; above the band the
  // picture is the source's.
  for (double t : {0.5, 1.5}) {
    const auto rows = changedRows(grayFrame(e.video, t), grayFrame(out, t));
    ASSERT_FALSE(rows.empty()) << "no subtitle at " << t;
    EXPECT_GE(rows.front(), 240 * 70 / 100) << "changed above the subtitle band at " << t;
  }
  EXPECT_EQ(e.strays(out.parent_path(), {out.filename().string()}), std::vector<std::string>{});
}

TEST(LipSyncExport, TimedSubtitlesWithTheirStyle) {
  ExportApp e;
  const fs::path out = e.dir / "timed.mp4";
  e.grant(out);
  const json payload = {{"subtitles", {{{"index", 1}, {"start", 0.2}, {"end", 0.8}, {"text", "早上好"}}}},
                        {"style", {{"x", 50}, {"y", 20}, {"width", 80}, {"height", 10}, {"fontSize", 60}}}};
  e.call("ExportLipSyncWithTimedSubtitle", {e.video.string(), payload.dump(), out.string()});
  const auto during = changedRows(grayFrame(e.video, 0.5), grayFrame(out, 0.5));
  ASSERT_FALSE(during.empty());
  EXPECT_LT(during.back(), 240 / 2) << "the line sits near the top, as the style asks";
  EXPECT_TRUE(changedRows(grayFrame(e.video, 1.5), grayFrame(out, 1.5)).empty()) << "shown after its end";
  EXPECT_NEAR(duration(out), duration(e.video), 0.04 + 1e-6);
}

TEST(LipSyncExport, NothingToBurnIsAnIdenticalCopy) {
  ExportApp e;
  const std::string source = readFile(e.video);
  struct Case {
    const char* method;
    json text;
  } cases[] = {
      {"ExportLipSyncWithSubtitle", ""},
      {"ExportLipSyncWithTimedSubtitle", R"({"subtitles":[],"style":{"x":10}})"},
      {"ExportLipSyncWithTimedSubtitle", "null"},
      {"SaveLipSyncResult", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path out = e.dir / "copies" / ("copy" + std::to_string(n++) + ".mp4");
    fs::create_directories(out.parent_path());
    e.grant(out);
    json args = c.text.is_null() ? json{e.video.string(), out.string()} : json{e.video.string(), c.text, out.string()};
    e.call(c.method, args);
    EXPECT_EQ(readFile(out), source) << c.method;
  }
  EXPECT_EQ(errorOf([&] {
              e.call("ExportLipSyncWithTimedSubtitle", {e.video.string(), "{oops", "/tmp/x.mp4"});
            }).rfind("解析字幕数据失败: ", 0),
            0u);
  EXPECT_EQ(errorOf([&] {
              e.call("ExportLipSyncWithSubtitle", {"/no/v.mp4", "a", "/tmp/x.mp4"});
            }),
            "源视频文件不存在: /no/v.mp4");
  EXPECT_EQ(errorOf([&] {
              e.call("SaveLipSyncResult", {"/no/v.mp4", "/tmp/x.mp4"});
            }),
            "source file not found: /no/v.mp4");
}

TEST(LipSyncExport, SavingOntoTheSourceKeepsIt) {
  ExportApp e;
  const std::string source = readFile(e.video);
  std::set<std::string> before;
  for (const auto& f : fs::directory_iterator(e.dir.path())) before.insert(f.path().filename().string());
  e.grant(e.video);
  e.call("SaveLipSyncResult", {e.video.string(), e.video.string()});
  EXPECT_EQ(readFile(e.video), source);
  // Through another spelling of the same file, and through the exports' plain copies.
  e.call("SaveLipSyncResult", {e.video.string(), (e.dir / "." / "result.mp4").string()});
  e.call("ExportLipSyncWithSubtitle", {e.video.string(), "", e.video.string()});
  EXPECT_EQ(readFile(e.video), source);
  EXPECT_EQ(e.strays(e.dir.path(), before), std::vector<std::string>{});
  // Burning onto the source replaces it whole, with the subtitles in it.
  e.call("ExportLipSyncWithSubtitle", {e.video.string(), "一句。", e.video.string()});
  EXPECT_NE(readFile(e.video), source);
  EXPECT_GT(duration(e.video), 1.9);
}

TEST(LipSyncExport, AFailedExportLeavesTheEarlierTarget) {
  ExportApp e;
  const fs::path notVideo = e.dir / "broken.mp4";
  writeFile(notVideo, "not a video");
  e.pick(notVideo);
  const fs::path target = e.dir / "final" / "keep.mp4";
  fs::create_directories(target.parent_path());
  writeFile(target, "earlier export");
  e.grant(target);
  const std::string err = errorOf([&] {
    e.call("ExportLipSyncWithSubtitle", {notVideo.string(), "一句。", target.string()});
  });
  EXPECT_EQ(err.rfind("烧录字幕失败: ", 0), 0u) << err;
  const json timed = {{{"index", 1}, {"start", 0}, {"end", 1}, {"text", "x"}}};
  EXPECT_EQ(errorOf([&] {
              e.call("ExportLipSyncWithTimedSubtitle", {notVideo.string(), timed.dump(), target.string()});
            }).rfind("烧录字幕失败: ", 0),
            0u);
  // A copy that cannot read its source (a folder) fails too, and says so.
  fs::create_directories(e.dir / "folder.mp4");
  e.pick(e.dir / "folder.mp4");
  EXPECT_NE(errorOf([&] { e.call("SaveLipSyncResult", {(e.dir / "folder.mp4").string(), target.string()}); }), "");
  EXPECT_EQ(readFile(target), "earlier export");
  EXPECT_EQ(e.strays(target.parent_path(), {"keep.mp4"}), std::vector<std::string>{});
}

// The save dialog granted chosen/sub/结果.mp4; sub was then swapped for a link to another folder
// holding a file of that name. Neither the copy nor the exports write there.
TEST(LipSyncExport, AFolderSwappedForALinkAfterTheDialogIsRefused) {
  ExportApp e;
  const fs::path sub = e.dir / "chosen" / "sub";
  const fs::path target = sub / "结果.mp4";
  const fs::path elsewhere = e.dir / "elsewhere";
  fs::create_directories(sub);
  fs::create_directories(elsewhere);
  writeFile(elsewhere / "结果.mp4", "canary: must never change");
  e.grant(target);
  fs::rename(sub, sub.parent_path() / "kept");
  fs::create_directory_symlink(elsewhere, sub);
  const json timed = {{"subtitles", {{{"index", 1}, {"start", 0}, {"end", 1}, {"text", "x"}}}}};
  const std::vector<std::pair<std::string, json>> calls = {
      {"SaveLipSyncResult", {e.video.string(), target.string()}},
      {"ExportLipSyncWithSubtitle", {e.video.string(), "一句。", target.string()}},
      {"ExportLipSyncWithTimedSubtitle", {e.video.string(), timed.dump(), target.string()}},
  };
  for (const auto& [method, args] : calls) {
    const std::string err = errorOf([&] { e.call(method, args); });
    EXPECT_EQ(err.rfind(kSwappedFolderText, 0), 0u) << method << ": " << err;
  }
  EXPECT_EQ(readFile(elsewhere / "结果.mp4"), "canary: must never change");
  EXPECT_EQ(e.strays(elsewhere, {"结果.mp4"}), std::vector<std::string>{});
  EXPECT_EQ(e.strays(sub.parent_path() / "kept", {}), std::vector<std::string>{});
}

TEST(LipSyncExport, FoldersAreOpenedNeverFiles) {
  ExportApp e;
  e.call("OpenFolder", {e.video.string()});
  e.call("OpenLogDirectoryWithPath", {e.video.string()});
  // A folder only once a dialog returned it (or one of the application's own).
  const std::string refused = "只能打开应用自己的文件夹或通过对话框选择的位置: ";
  EXPECT_EQ(errorOf([&] { e.call("OpenFolder", {e.dir.path().string()}); }), refused + e.dir.path().string());
  e.app->pathGrants.grantFolder(e.dir.path().string());
  e.call("OpenFolder", {e.dir.path().string()});
  EXPECT_EQ(e.opened, (std::vector<std::string>{e.dir.path().string(), e.dir.path().string(), e.dir.path().string()}));
  EXPECT_EQ(errorOf([&] { e.call("OpenLogDirectoryWithPath", {"/no/such/folder"}); }), refused + "/no/such/folder");
  e.app->pathGrants.grantFolder((e.dir / "gone").string());
  EXPECT_EQ(errorOf([&] { e.call("OpenLogDirectoryWithPath", {(e.dir / "gone").string()}); }),
            "文件夹不存在: " + (e.dir / "gone").string());
  EXPECT_EQ(e.opened.size(), 3u);
}

}  // namespace
}  // namespace tarvio
