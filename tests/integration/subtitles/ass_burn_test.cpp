// Real FFmpeg burns of generated ASS files: text that looks like ASS markup shows as written,
// Chinese is drawn with real glyphs through the default "Arial", sizes follow the frame, and lines
// break where the table the previews share says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/ffmpeg_wrapper.h"
#include "subtitles/ass_writer.h"
#include "support/media_support.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct Frame {
  std::string rgb;  // kWidth × kHeight × 3
  const unsigned char* px(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<size_t>(y) * kWidth + x) * 3;
  }
};

// A grey clip of a fraction of a second, made once per test.
fs::path greyClip(const TempDir& dir) {
  return makeColourClip(dir / "grey.mp4", 0.2, false, std::to_string(kWidth) + "x" + std::to_string(kHeight), "25",
                        "0x808080");
}

Frame firstFrame(const fs::path& video) {
  Frame f;
  f.rgb = runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", video.string(), "-frames:v", "1", "-f", "rawvideo",
                   "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(f.rgb.size(), static_cast<size_t>(kWidth) * kHeight * 3);
  return f;
}

// Burns the ASS text onto the clip the way exports do and returns the first frame.
Frame burn(const TempDir& dir, const fs::path& clip, const std::string& name, const std::string& ass) {
  const fs::path assPath = dir / (name + ".ass");
  writeFile(assPath, ass);
  const fs::path out = dir / (name + ".mp4");
  NewFFmpegWrapper().BurnSubtitles(clip.string(), assPath.string(), out.string());
  return firstFrame(out);
}

struct Diff {
  int changed = 0;  // pixels that differ clearly from the reference
  int red = 0;      // of them, pixels drawn in red
  int top = kHeight, bottom = -1;
};

Diff diff(const Frame& a, const Frame& ref) {
  Diff d;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const unsigned char* p = a.px(x, y);
      const unsigned char* q = ref.px(x, y);
      const int delta = std::max({std::abs(p[0] - q[0]), std::abs(p[1] - q[1]), std::abs(p[2] - q[2])});
      if (delta < 48) continue;
      ++d.changed;
      if (p[0] > 150 && p[1] < 100 && p[2] < 100) ++d.red;
      d.top = std::min(d.top, y);
      d.bottom = std::max(d.bottom, y);
    }
  }
  return d;
}

std::string assFor(const std::string& text) {
  SubtitleItem item;
  item.startTime = 0;
  item.endTime = 10;
  item.textTranslated = text;
  SubtitleStyle style;
  style.fontSize = 72;
  style.color = "#FFFFFF";
  style.backgroundColor = "#000000";
  style.width = 90;
  return renderASS({item}, kWidth, kHeight, style);
}

int rowsOf(const Diff& d) { return d.bottom < d.top ? 0 : d.bottom - d.top + 1; }

}  // namespace

TEST(ASSBurn, MarkupInTheTextIsShownAsWritten) {
  TempDir dir;
  const fs::path clip = greyClip(dir);
  const Frame plain = firstFrame(clip);

  const std::string text = "a{\\c&H0000FF&}b\\Nc\\hd\\";
  const std::string escaped = assFor(text);
  const Diff shown = diff(burn(dir, clip, "escaped", escaped), plain);
  const Diff oneLine = diff(burn(dir, clip, "reference", assFor("a{c&H0000FF&}bNchd")), plain);

  // The same text written unescaped, as a control that the checks below can see markup at work.
  std::string raw = escaped;
  const size_t at = raw.find(escapeASSText(text));
  ASSERT_NE(at, std::string::npos) << escaped;
  raw.replace(at, escapeASSText(text).size(), text);
  const Diff markup = diff(burn(dir, clip, "raw", raw), plain);

  ASSERT_GT(oneLine.changed, 500) << "nothing was burnt in";
  EXPECT_GT(markup.red, 50) << "the control's colour override should draw red";
  EXPECT_GT(rowsOf(markup), rowsOf(oneLine) * 3 / 2) << "the control's \\N should break the line";

  EXPECT_GT(shown.changed, oneLine.changed) << "braces and backslashes are drawn too";
  EXPECT_EQ(shown.red, 0) << "the colour override inside the text must not apply";
  EXPECT_LT(rowsOf(shown), rowsOf(oneLine) * 5 / 4) << "\\N inside the text must not break the line";
}

TEST(ASSBurn, ChineseIsDrawnThroughTheDefaultFont) {
  // The default font name resolves to a face with Arial's metrics; CJK glyphs come from the
  // fontconfig fallback.
  const std::string arial = runTool({"fc-match", "Arial"});
  EXPECT_NE(arial.find("Liberation Sans"), std::string::npos) << arial;

  TempDir dir;
  const fs::path clip = greyClip(dir);
  const Frame plain = firstFrame(clip);
  const Frame first = burn(dir, clip, "first", assFor("中文字幕测试"));
  const Frame second = burn(dir, clip, "second", assFor("你好世界再见"));
  const Diff a = diff(first, plain);
  const Diff b = diff(second, plain);
  ASSERT_GT(a.changed, 1000);
  ASSERT_GT(b.changed, 1000);
  EXPECT_GT(a.top, kHeight / 2) << "drawn in the bottom band";
  // Missing glyphs would be drawn as identical boxes: different characters must differ.
  EXPECT_GT(diff(first, second).changed, std::min(a.changed, b.changed) / 3);
}

// A Chinese line with a Latin digit in the Latin default face: the written file draws the whole line
// in one CJK family, so the burnt frame is exactly the frame of the line set in the CJK face alone,
// while the face's own fallback (Latin "1", CJK characters from elsewhere) gives a different picture.
TEST(ASSBurn, AChineseLineIsDrawnInOneFamily) {
  std::string cjk = runTool({"fc-match", "-f", "%{family[0]}", ":lang=zh-cn"});
  ASSERT_NE(cjk.find("CJK"), std::string::npos) << cjk;

  TempDir dir;
  const fs::path clip = greyClip(dir);
  const Frame plain = firstFrame(clip);
  SubtitleItem item;
  item.startTime = 0;
  item.endTime = 10;
  item.textTranslated = "第1集 共12段";
  SubtitleStyle style;
  style.fontFamily = "Arial";
  style.fontSize = 96;
  style.color = "#FFFFFF";
  style.backgroundColor = "#000000";
  style.width = 90;

  const fs::path written = dir / "written.ass";
  GenerateASSFile({item}, written.string(), kWidth, kHeight, style);
  const Frame burnt = burn(dir, clip, "burnt", readFile(written));

  SubtitleItem cjkOnly = item;
  cjkOnly.style.fontFamily = cjk;
  const Frame reference = burn(dir, clip, "reference", renderASS({cjkOnly}, kWidth, kHeight, style));
  const Frame mixed = burn(dir, clip, "mixed", renderASS({item}, kWidth, kHeight, style));

  ASSERT_GT(diff(reference, plain).changed, 1000) << "nothing was burnt in";
  EXPECT_EQ(diff(burnt, reference).changed, 0) << "one CJK family for the whole line";
  EXPECT_GT(diff(mixed, reference).changed, 100) << "the control should show the mixed faces";

  // Latin lines keep the style's face; the chosen face is only written where it differs.
  SubtitleItem latin = item;
  latin.textTranslated = "Episode 1 of 12";
  const auto faces = withFacesByScript({item, latin}, style);
  EXPECT_EQ(faces[0].style.fontFamily, cjk);
  EXPECT_EQ(faces[1].style.fontFamily, "");
}

// The burnt size for frames of any size and orientation: the style's size scaled by the frame
// height / 1080 and truncated (36, 108 and 192 below) is the span libass gives the face's ascent
// plus descent, whatever PlayResX and PlayResY are, since they are the frame's own. The editor's
// preview draws that same span; here Liberation Sans capitals stand 1409 of its 2288 units.
TEST(ASSBurn, TheBurntSizeFollowsTheFrameHeight) {
  struct Case {
    int width, height, burnt;
  };
  for (const Case c : {Case{640, 360, 36}, Case{1920, 1080, 108}, Case{1080, 1920, 192}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    TempDir dir;
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const fs::path clip = makeColourClip(dir / "black.mp4", 0.2, false, size, "25", "0x000000");
    SubtitleItem item;
    item.startTime = 0;
    item.endTime = 10;
    item.textTranslated = "HHH";
    SubtitleStyle style;
    style.fontFamily = "Arial";
    style.fontSize = 108;
    style.color = "#FFFFFF";
    style.backgroundColor = "#000000";
    style.width = 90;
    const fs::path ass = dir / "line.ass";
    GenerateASSFile({item}, ass.string(), c.width, c.height, style);
    EXPECT_NE(readFile(ass).find("Style: Default,Arial," + std::to_string(c.burnt) + ","), std::string::npos);
    const fs::path out = dir / "burnt.mp4";
    NewFFmpegWrapper().BurnSubtitles(clip.string(), ass.string(), out.string());
    const std::string grey = runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", out.string(), "-frames:v", "1", "-f",
                                      "rawvideo", "-pix_fmt", "gray", "-"});
    ASSERT_EQ(grey.size(), static_cast<size_t>(c.width) * c.height);
    int top = c.height, bottom = -1;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        if (static_cast<unsigned char>(grey[static_cast<size_t>(y) * c.width + x]) < 128) continue;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    ASSERT_GE(bottom, top) << "nothing was burnt in";
    EXPECT_NEAR(bottom - top + 1, c.burnt * 1409.0 / 2288.0, 1.5);
  }
}

namespace {

// The first frame of a video as one grey byte per pixel.
std::string greyFrame(const fs::path& video, int width, int height) {
  std::string grey = runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", video.string(), "-frames:v", "1", "-f",
                              "rawvideo", "-pix_fmt", "gray", "-"});
  EXPECT_EQ(grey.size(), static_cast<size_t>(width) * height);
  grey.resize(static_cast<size_t>(width) * height);
  return grey;
}

// Lines of white text on black: runs of rows with a lit pixel, apart by at least one dark row.
int litBands(const std::string& grey, int width, int height) {
  int bands = 0;
  bool inBand = false;
  for (int y = 0; y < height; ++y) {
    bool lit = false;
    for (int x = 0; x < width && !lit; ++x)
      lit = static_cast<unsigned char>(grey[static_cast<size_t>(y) * width + x]) >= 128;
    if (lit && !inBand) ++bands;
    inBand = lit;
  }
  return bands;
}

}  // namespace

// The table the previews share (tests/fixtures/subtitles/burn_lines.json) gives, for a line of text
// in a frame at a size and width, the lines the export writes and, where libass wraps a written
// line again (wider than the frame less the margins), how many lines are burnt. Both are checked
// against the writer and a real burn with FFmpeg and libass, so the table is the burn's own.
TEST(ASSBurn, LinesBreakWhereTheSharedTableSays) {
  const nlohmann::json cases =
      nlohmann::json::parse(readFile(fs::path(TARVIO_SOURCE_DIR) / "tests/fixtures/subtitles/burn_lines.json"));
  ASSERT_GE(cases.size(), 5u);
  for (const auto& c : cases) {
    const std::string name = c.at("name");
    SCOPED_TRACE(name);
    const int width = c.at("frame").at(0), height = c.at("frame").at(1);
    const std::string text = c.at("text");
    const std::vector<std::string> lines = c.at("lines");
    const size_t burnt = c.value("burnt", lines.size());
    EXPECT_EQ(burntLines(text, c.at("fontSize"), c.at("width"), width, height), lines);

    SubtitleItem item;
    item.startTime = 0;
    item.endTime = 10;
    item.textTranslated = text;
    item.style.fontFamily = c.value("face", "Arial");
    item.style.fontSize = c.at("fontSize");
    item.style.width = c.at("width");
    item.style.color = "#FFFFFF";
    SubtitleStyle style = item.style;
    style.backgroundColor = "#000000";
    TempDir dir;
    const fs::path ass = dir / "line.ass";
    GenerateASSFile({item}, ass.string(), width, height, style);
    std::string written;
    for (const std::string& line : lines) written += (written.empty() ? "" : "\\N") + escapeASSText(line);
    EXPECT_NE(readFile(ass).find("}" + written + "\n"), std::string::npos) << readFile(ass);

    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const fs::path clip = makeColourClip(dir / "black.mp4", 0.2, false, size, "25", "0x000000");
    const fs::path out = dir / "burnt.mp4";
    NewFFmpegWrapper().BurnSubtitles(clip.string(), ass.string(), out.string());
    EXPECT_EQ(litBands(greyFrame(out, width, height), width, height), static_cast<int>(burnt));
  }
}
