// The subtitle files of exports: ASS for burning in, SRT beside videos and from translation.json,
// with line breaking, slices and placement over the subtitle areas.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "subtitles/ass_writer.h"
#include "subtitles/srt_writer.h"
#include "subtitles/subtitle_file_export.h"
#include "subtitles/subtitle_placement.h"
#include "subtitles/subtitle_slices.h"
#include "subtitles/text_layout.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;

namespace {

// Original and translation get the same text, so a test need not care which of the two a writer
// reads. The copy must come before the move, which leaves `text` without a usable value.
SubtitleItem item(std::string id, double start, double end, std::string text) {
  SubtitleItem s;
  s.id = std::move(id);
  s.startTime = start;
  s.endTime = end;
  s.textOriginal = text;
  s.textTranslated = std::move(text);
  return s;
}

// The style the golden files are rendered with; items override single fields of it.
SubtitleStyle defaultStyle() {
  SubtitleStyle st;
  st.fontFamily = "Arial";
  st.fontSize = 24;
  st.color = "#FFFFFF";
  st.backgroundColor = "#000000";
  st.borderWidth = 2;
  return st;
}

// Chinese, English, emoji, combining marks, mixed lines, markup-like text and the odd cases.
std::vector<SubtitleItem> goldenItems() {
  // The golden files hold this list rendered in order, so a change to an item, or to the order,
  // changes them too.
  std::vector<SubtitleItem> items;
  // There are no spaces, so the wrapping has to find its breaks between characters.
  auto zh = item("zh", 0.5, 2.25, "这是一个很长的中文字幕用来测试自动换行效果是否正确无误");
  zh.style.fontSize = 36;
  items.push_back(zh);
  auto en = item("en", 2.25, 4.0, "Hello world, this subtitle is long enough that it has to wrap onto lines");
  en.style.color = "#1A2B3C";
  en.style.width = 30;
  items.push_back(en);
  auto emoji = item("emoji", 4.0, 5.5, "Great job 👍🏽 🇨🇳 ❤️ 👨‍👩‍👧 done");
  emoji.style.borderWidth = 4;
  items.push_back(emoji);
  // The escapes keep letter and mark as separate code points in the source, so clusters of more
  // than one code point are really tested.
  auto marks = item("marks", 5.5, 7.0, "Cafe\u0301 nai\u0308ve Z\u0335a\u0336l\u0337g\u0338o ก้ำ");
  marks.style.fontFamily = "Noto Sans";
  items.push_back(marks);
  // Holds a CRLF inside the text, which has to end a line just as a lone LF does.
  auto mixed = item("mixed", 7.0, 9.0, "中文 and English 混合 text，带标点。第二句话\r\n新的一段");
  mixed.style.x = 0;
  mixed.style.y = 90;
  items.push_back(mixed);
  // Text that looks like ASS override codes, line breaks and paths; it must appear as written and
  // not act as markup.
  auto markup = item("markup", 9.0, 10.0, "{\\b1}bold{\\b0} and C:\\new\\Notes \\h keep");
  markup.style.x = 25;
  markup.style.y = 10;
  items.push_back(markup);
  // Begins below zero, which the time formats show as zero.
  items.push_back(item("early", -1.5, 0.4, "starts before zero"));
  auto bgm = item("bgm", 10.0, 11.0, "♪ music ♪");
  bgm.isBgm = true;
  items.push_back(bgm);
  items.push_back(item("blank", 11.0, 12.0, "   "));
  auto sliced = item("sliced", 12.0, 16.0, "First half. Second half.");
  // The third slice spans nothing, from 2 to 2. The text recorded below equals the translation,
  // which is what keeps the slices valid.
  sliced.subtitleSlices = {{0, 1, "First half."}, {1, 2, "Second half."}, {2, 2, "empty span"}};
  sliced.subtitleSlicesStart = 0;
  sliced.subtitleSlicesEnd = 2;
  sliced.subtitleSlicesText = "First half. Second half.";
  items.push_back(sliced);
  // Runs past an hour, and its end of 3727.239 has a third decimal that SRT keeps and ASS does
  // not.
  items.push_back(item("long", 3725.5, 3727.239, "An hour later"));
  return items;
}

fs::path fixture(const std::string& name) { return fs::path(TARVIO_SOURCE_DIR) / "tests/fixtures/subtitles" / name; }

// Compares with the golden file; TARVIO_UPDATE_GOLDEN=1 rewrites it instead.
void expectGolden(const std::string& name, const std::string& actual) {
  // In this mode the file is written and nothing is compared, so such a run says nothing about
  // whether the output is right.
  if (const char* update = std::getenv("TARVIO_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    writeFile(fixture(name), actual);
    return;
  }
  // A mismatch does not end the test, so the remaining golden files are compared in the same run.
  EXPECT_EQ(readFile(fixture(name)), actual) << "golden file " << name;
}

}  // namespace

TEST(SubtitleFiles, ASSAndSRTMatchTheGoldenFiles) {
  const auto items = goldenItems();
  // The golden files hold plain renderASS output; the choice of faces by script is added only by
  // GenerateASSFile, checked further down.
  expectGolden("golden_1280x720.ass", renderASS(items, 1280, 720, defaultStyle()));
  expectGolden("golden_1920x1080.ass", renderASS(items, 1920, 1080, defaultStyle()));
  expectGolden("golden.srt", renderSRT(items));

  TempDir dir;
  GenerateASSFile(items, (dir / "out.ass").string(), 1280, 720, defaultStyle());
  GenerateSRTFile(items, (dir / "out.srt").string());
  // The file is what libass burns: each line in the face its script asks for.
  EXPECT_EQ(readFile(dir / "out.ass"), renderASS(withFacesByScript(items, defaultStyle()), 1280, 720, defaultStyle()));
  EXPECT_EQ(readFile(dir / "out.srt"), renderSRT(items));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out.ass").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SubtitleFiles, ASSHeaderScaleAndOverrides) {
  SubtitleStyle def;
  def.fontSize = 24;
  def.color = "#FFFFFF";
  auto big = item("a", 0, 1, "x");
  big.style.fontSize = 36;
  auto same = item("b", 0, 1, "y");
  same.style.fontSize = 24;
  // Font sizes are scaled by the height relative to 1080: on 720 lines the default 24 becomes 24 ×
  // 720 / 1080 = 16, and 36 becomes 24.
  const std::string small = renderASS({big, same}, 1280, 720, def);
  EXPECT_NE(small.find("PlayResX: 1280\nPlayResY: 720\n"), std::string::npos);
  EXPECT_NE(small.find("\nStyle: Default,Arial,16,&H00FFFFFF,&H00FFFFFF,&H000000,"), std::string::npos) << small;
  // Without a position of its own a line is centred at 85 percent of the height: 1280 / 2 = 640
  // and 720 × 0.85 = 612.
  EXPECT_NE(small.find("{\\an5\\pos(640,612)\\fs24}x\n"), std::string::npos) << small;
  // The item's size equals the default, so no size override is written for it.
  EXPECT_NE(small.find("{\\an5\\pos(640,612)}y\n"), std::string::npos) << small;

  auto corner = item("c", 0, 1, "z");
  // Only y is set, yet this switches off the default placement for both axes: x stays 0 and y is
  // 1080 × 0.9 = 972.
  corner.style.y = 90;
  // A width and height of 0 fall back to 1920 by 1080.
  const std::string full = renderASS({item("d", 0, 1, "w"), corner}, 0, 0, {});
  EXPECT_NE(full.find("PlayResX: 1920\nPlayResY: 1080\n"), std::string::npos);
  EXPECT_NE(full.find("{\\an5\\pos(960,918)}w\n"), std::string::npos) << full;
  EXPECT_NE(full.find("{\\an5\\pos(0,972)}z\n"), std::string::npos) << full;

  // An empty list still writes the whole header.
  const std::string empty = renderASS({}, 640, 360, def);
  // The output stops at the events' format line, with no dialogue after it.
  EXPECT_TRUE(empty.ends_with("Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"));
}

TEST(SubtitleFiles, ColoursTimesAndEscapes) {
  // ASS wants the channels reversed behind a leading 00, so 1A2B3C turns into 003C2B1A. The hash
  // is optional, digits after the sixth are dropped and their case is kept. Anything else gives
  // white; the last entry has the right length but no hex digits, so its braces never reach the
  // style line.
  struct {
    const char* in;
    const char* want;
  } colours[] = {{"#1A2B3C", "003C2B1A"}, {"1A2B3C", "003C2B1A"}, {"#abcdef99", "00efcdab"},
                 {"#FFF", "00FFFFFF"},    {"", "00FFFFFF"},       {"#12}{\\4", "00FFFFFF"}};
  for (const auto& c : colours) EXPECT_EQ(assColour(c.in), c.want) << c.in;

  // ASS times are cut to hundredths, not rounded: 1.239 gives .23. Negative times become zero,
  // 3725.5 is 1 h 2 min 5.5 s, and hours may grow past two digits, as 360000 seconds are 100
  // hours.
  struct {
    double t;
    const char* ass;
    const char* srt;
  } times[] = {{1.239, "0:00:01.23", "00:00:01,239"},
               {3725.5, "1:02:05.50", "01:02:05,500"},
               {-2.5, "0:00:00.00", "00:00:00,000"},
               {0, "0:00:00.00", "00:00:00,000"},
               {360000.25, "100:00:00.25", "100:00:00,250"}};
  for (const auto& t : times) {
    EXPECT_EQ(formatASSTime(t.t), t.ass) << t.t;
    EXPECT_EQ(formatSRTTime(t.t), t.srt) << t.t;
  }

  // Braces get a backslash. A backslash of the text gets an invisible word joiner (U+2060) behind
  // it, so that it no longer forms a code such as \N or \h with the next letter.
  EXPECT_EQ(escapeASSText("a{\\c&H0000FF&}b\\Nc\\hd"), "a\\{\\\u2060c&H0000FF&\\}b\\\u2060Nc\\\u2060hd");
  EXPECT_EQ(escapeASSText("纯文本 plain"), "纯文本 plain");
}

TEST(SubtitleFiles, WidthsAndLineBreaks) {
  // A wide cluster counts as the full font size, 2 × 40 = 80; a narrow one as 0.55 of it, so "ab"
  // is 2 × 22 = 44.
  EXPECT_EQ(EstimateTextWidth("中文", 40), 80);
  EXPECT_EQ(EstimateTextWidth("ab", 40), 44);
  EXPECT_EQ(EstimateTextWidth("e\u0301", 40), 22);   // one cluster, one column
  EXPECT_EQ(EstimateTextWidth("👍🏽", 40), 40);  // emoji with a skin tone: one wide cluster
  EXPECT_EQ(EstimateTextWidth("🇨🇳", 40), 40);        // a flag
  EXPECT_EQ(EstimateTextWidth("❤\uFE0F", 40), 40);   // emoji presentation
  EXPECT_EQ(EstimateTextWidth("\u200B\t", 40), 0);   // zero-width and control clusters
  EXPECT_EQ(EstimateTextWidth("", 40), 0);

  const std::string twenty = "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸";
  // Ten characters of 40 fill the 400 exactly, and a line that is just full still fits.
  EXPECT_EQ(InsertLineBreaks(twenty, 40, 400), "一二三四五六七八九十\\N甲乙丙丁戊己庚辛壬癸");

  // At size 20 a Latin letter takes 11 and a Chinese one 20. "hello" is 55 and fits into 70, but
  // "hello world" at 121 does not. In the punctuation case three characters fill the 60, yet the
  // comma may not start a line, so 三 moves down with it.
  struct {
    const char* text;
    int size;
    int width;
    const char* want;
  } cases[] = {
      // Latin words break at spaces only, and the space at the break is dropped.
      {"hello world again", 20, 70, "hello\\Nworld\\Nagain"},
      // A word wider than the line is never cut.
      {"supercalifragilistic word", 20, 50, "supercalifragilistic\\Nword"},
      // Line ends of every kind; each paragraph wraps by itself; an empty one stays.
      {"one\r\ntwo\rthree\n\nfour", 20, 1000, "one\\Ntwo\\Nthree\\N\\Nfour"},
      // No width or size: only the text's own line ends.
      {"a b\nc", 0, 100, "a b\\Nc"},
      {"a b\r\nc", 20, 0, "a b\\Nc"},
      // Closing punctuation stays with the character before it.
      {"一二三，四五", 20, 60, "一二\\N三，四\\N五"},
      // The last line keeps its trailing blanks.
      {"ab  ", 20, 1000, "ab  "},
  };
  for (const auto& c : cases) EXPECT_EQ(InsertLineBreaks(c.text, c.size, c.width), c.want) << c.text;
}

TEST(SubtitleFiles, SlicesExpandOnlyWhileTheyMatchTheTranslation) {
  auto s = item("s", 10, 14, "A. B.");
  // Slice positions are indexes, not seconds. Only the first two give captions: the third has a
  // blank text and the fourth runs backwards.
  s.subtitleSlices = {{1, 2, "A."}, {2, 3, "B."}, {3, 4, "  "}, {4, 3, "backwards"}};
  s.subtitleSlicesStart = 1;
  s.subtitleSlicesEnd = 3;
  s.subtitleSlicesText = "A. B.";
  auto out = expandSubtitleSlices({s});
  ASSERT_EQ(out.size(), 2u);
  // The item's 4 seconds are spread over indexes 1 to 3, 2 seconds each: slice 1–2 becomes 10–12
  // and slice 2–3 becomes 12–14.
  EXPECT_DOUBLE_EQ(out[0].startTime, 10);
  EXPECT_DOUBLE_EQ(out[0].endTime, 12);
  EXPECT_EQ(out[1].textTranslated, "B.");
  EXPECT_DOUBLE_EQ(out[1].startTime, 12);
  EXPECT_DOUBLE_EQ(out[1].endTime, 14);
  // A caption made from a slice carries no slices itself, so expanding the result again cannot
  // split it further.
  EXPECT_TRUE(out[1].subtitleSlices.empty());

  // The translation no longer equals subtitleSlicesText, so the slices are out of date and the
  // line is kept whole, with the edited text.
  s.textTranslated = "A. B. (edited)";
  out = expandSubtitleSlices({s});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].textTranslated, "A. B. (edited)");

  // SRT numbering skips nothing: background and blank items are left out.
  auto bgm = item("m", 0, 1, "music");
  bgm.isBgm = true;
  // The blanks around "two" are trimmed in the output.
  EXPECT_EQ(renderSRT({item("a", 0, 1, "one"), bgm, item("b", 1, 2, " \t"), item("c", 2, 3, " two ")}),
            "1\n00:00:00,000 --> 00:00:01,000\none\n\n2\n00:00:02,000 --> 00:00:03,000\ntwo\n\n");
}

TEST(SubtitleFiles, PlacementOverTheSubtitleAreas) {
  // An area is given as top, bottom, left, right. The two are merged into one box, 900–1000 by
  // 300–1500, whose centre and width become percentages of the frame: x = 900 / 1920 = 46.875 and
  // width = 1200 / 1920 = 62.5.
  auto p = CalculateSubtitlePlacement({{900, 980, 400, 1500}, {950, 1000, 300, 1200}}, 1920, 1080);
  ASSERT_TRUE(p.found);
  EXPECT_DOUBLE_EQ(p.x, (300 + 1500) * 0.5 / 1920 * 100);
  EXPECT_DOUBLE_EQ(p.y, 0.5 * (900 + 1000) / 1080 * 100);
  EXPECT_DOUBLE_EQ(p.width, 1200.0 / 1920 * 100);

  // 100 of 1920 pixels would be about 5.2 percent; the width is raised to the minimum of 10.
  EXPECT_DOUBLE_EQ(CalculateSubtitlePlacement({{10, 50, 100, 200}}, 1920, 1080).width, 10);
  // The part outside the frame is cut off, which leaves the full width.
  EXPECT_DOUBLE_EQ(CalculateSubtitlePlacement({{10, 50, -100, 5000}}, 1920, 1080).width, 100);
  EXPECT_FALSE(CalculateSubtitlePlacement({}, 1920, 1080).found);
  // A frame without a width gives no placement, so there is no division by zero.
  EXPECT_FALSE(CalculateSubtitlePlacement({{10, 50, 100, 200}}, 0, 1080).found);

  std::vector<SubtitleItem> items = {item("a", 0, 1, "x")};
  items[0].style.position = "bottom";
  // The area lies wholly outside the frame, so the call returns false and leaves the items
  // untouched.
  EXPECT_FALSE(ApplySubtitleAreaPlacement(items, {{2000, 2100, 2000, 2100}}, 1920, 1080));
  EXPECT_EQ(items[0].style.position, "bottom");
  EXPECT_TRUE(ApplySubtitleAreaPlacement(items, {{900, 1000, 460, 1460}}, 1920, 1080));
  // The named position is cleared in favour of the coordinates; the box from 460 to 1460 has its
  // centre at 960, which is 50 percent of 1920.
  EXPECT_EQ(items[0].style.position, "");
  EXPECT_EQ(items[0].style.alignment, "center");
  EXPECT_DOUBLE_EQ(items[0].style.x, 50);
}

TEST(SubtitleFiles, VideoExportSubtitlePath) {
  // Only the last extension is replaced, and the file goes into a subfolder beside the video.
  EXPECT_EQ(videoExportSubtitlePath("/out/clip.final.mp4"), "/out/字幕文件/clip.final.srt");
  EXPECT_EQ(videoExportSubtitlePath("/out/noext"), "/out/字幕文件/noext.srt");
  TempDir dir;
  const std::string path = writeVideoExportSubtitleFile({item("a", 0, 1, "hi")}, WriteFolder(dir.path()), "v.mp4");
  EXPECT_EQ(path, (dir / "字幕文件" / "v.srt").string());
  EXPECT_EQ(readFile(path), "1\n00:00:00,000 --> 00:00:01,000\nhi\n\n");
  // A file where the folder belongs: nothing is written.
  TempDir blocked;
  writeFile(blocked / "字幕文件", "file, not folder");
  // The call fails even with no items to write, because the subfolder cannot be made where a file
  // already has its name.
  EXPECT_NE(errorOf([&] { writeVideoExportSubtitleFile({}, WriteFolder(blocked.path()), "v.mp4"); }), "");
  EXPECT_EQ(readFile(blocked / "字幕文件"), "file, not folder");
}

TEST(SubtitleFiles, FilesFromTranslationJson) {
  TempDir dir;
  const std::string folder = dir.path().string();
  // Only the start of the message is compared; the reason that follows it may differ.
  EXPECT_TRUE(errorOf([&] {
                ExportAvailableSubtitleFiles(folder);
              }).starts_with("无法读取 translation.json，请先识别或翻译字幕: "));

  // A number where text belongs is a format error, and so is an object where the list belongs,
  // below.
  writeFile(dir / "translation.json", R"([{"start": 0, "end": 1, "text": 5}])");
  EXPECT_TRUE(errorOf([&] { ExportAvailableSubtitleFiles(folder); }).starts_with("translation.json 格式错误: "));
  writeFile(dir / "translation.json", R"({"start": 0})");
  EXPECT_TRUE(errorOf([&] { ExportAvailableSubtitleFiles(folder); }).starts_with("translation.json 格式错误: "));

  // A null start is still valid JSON and no format error. The segment merely lacks a usable time,
  // and with it gone neither language has anything to export.
  writeFile(dir / "translation.json", R"([{"start": null, "end": 1, "text": "x", "translation": "y"}])");
  EXPECT_EQ(errorOf([&] { ExportAvailableSubtitleFiles(folder); }),
            "原文和译文均无可导出的字幕，请先识别或翻译（字幕时间需有效）");

  // Only translations: only the target file; background, BGM speakers and bad times are skipped,
  // slices replace their segment when every slice gives a caption.
  writeFile(dir / "translation.json", R"([
    {"start": 0, "end": 1, "text": "", "translation": " Hello ", "extra": {"any": [1]}},
    {"start": 1, "end": 2, "text": "", "translation": "music", "is_bgm": true},
    {"start": 2, "end": 3, "text": "", "translation": "music", "speaker": "bgm"},
    {"start": 4, "end": 3, "text": "", "translation": "backwards"},
    {"start": 5, "end": 9, "text": "", "translation": "A B", "subtitle_slices": [
      {"start": 5, "end": 7, "translation": "A"}, {"start": 7, "end": 9, "translation": "B"}]},
    {"start": 10, "end": 12, "text": "", "translation": "C D", "subtitle_slices": [
      {"start": 10, "end": 11, "translation": "C"}, {"start": 11, "end": 12, "translation": ""}]}
  ])");
  // Six segments give four captions: Hello, the slices A and B in place of their segment, and "C
  // D" whole, because one of its slices has no text. The music lines and the backwards one drop
  // out, and the numbering has no gaps.
  auto files = ExportAvailableSubtitleFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].kind, "target");
  EXPECT_EQ(files[0].path, (dir / "字幕文件" / "subtitle_target.srt").string());
  EXPECT_EQ(readFile(files[0].path),
            "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n"
            "2\n00:00:05,000 --> 00:00:07,000\nA\n\n"
            "3\n00:00:07,000 --> 00:00:09,000\nB\n\n"
            "4\n00:00:10,000 --> 00:00:12,000\nC D\n\n");
  EXPECT_FALSE(fs::exists(dir / "字幕文件" / "subtitle_source.srt"));

  writeFile(dir / "translation.json", R"([{"start": 0, "end": 1, "text": "原文", "translation": "text"}])");
  files = ExportAvailableSubtitleFiles(folder);
  // With both texts present there are two files, the source listed before the target.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].kind, "source");
  EXPECT_EQ(readFile(files[0].path), "1\n00:00:00,000 --> 00:00:01,000\n原文\n\n");
}
