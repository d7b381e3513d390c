// The checks and readers of the export area that need no media: the dubbed-audio check, captions on
// source times, the concat list entries and FFprobe replies, and the editor-draft replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "export/editor_draft_export.h"
#include "export/export_audio_check.h"
#include "export/export_concat_input.h"
#include "export/export_original_audio.h"
#include "export/export_text.h"
#include "media/media_probe.h"
#include "support/test_support.h"

using namespace tarvio;
using tarvio::test::TempDir;
using test::errorOf;

namespace {

// Feeds hand-built subtitles and literal JSON replies to the export helpers and compares the exact
// output or error text. The subtitle builder fills both the original and the translated text, so
// its result counts as a spoken line until a test blanks both or marks it as background music.
// Thrown errors are compared through their text, with an empty string standing for no error. Tests
// that need files write them into their own temporary folder, so no state passes between tests.
SubtitleItem line(const std::string& id, double start, double end, const std::string& text) {
  SubtitleItem s;
  s.id = id;
  s.startTime = start;
  s.endTime = end;
  s.textOriginal = text;
  s.textTranslated = "t " + id;
  return s;
}

}  // namespace

TEST(ExportAudioCheck, listsTheFirstThreeLinesWithoutDubbing) {
  TempDir dir;
  // Four bytes are enough here: the check wants an existing file that is not empty and does not
  // decode it as sound.
  tarvio::test::writeFile(dir / "ok.wav", "RIFF");
  tarvio::test::writeFile(dir / "empty.wav", "");
  Project p;
  auto ok = line("s1", 0, 1, "好");
  ok.cloneAudioPath = (dir / "ok.wav").string();
  p.subtitles.push_back(ok);
  // The message prints 1.234 as 1.23, trims the outer spaces and folds the newline and tab into
  // one space.
  auto empty = line("s2", 1.234, 2.5, "  第一行\n\t第二行  ");
  // A path alone is not dubbing: this file exists but holds nothing, so s2 is reported with the
  // same words as a line that has no path.
  empty.cloneAudioAdjustPath = (dir / "empty.wav").string();
  p.subtitles.push_back(empty);
  // Forty letters show the cut: the message keeps 32 and adds an ellipsis.
  auto reference = line("s3", 3, 4, std::string(40, 'a'));
  // A policy of the reference kind changes only the reason given. The line has no dubbing file, so
  // it is still counted, even with the status "accepted".
  reference.durationPolicy.set(nlohmann::json{{"review_kind", "reference"}, {"status", "accepted"}});
  p.subtitles.push_back(reference);
  auto silent = line("s4", 5, 6, "");
  // The builder always fills the translation, so it must be blanked too; a lone space counts as no
  // text.
  silent.textTranslated = " ";
  p.subtitles.push_back(silent);  // no text at all: not a spoken line
  auto bgm = line("s5", 6, 7, "bgm");
  bgm.isBgm = true;
  p.subtitles.push_back(bgm);
  p.subtitles.push_back(line("s6", 7, 8, "六"));
  p.subtitles.push_back(line("s7", 8, 9, "七"));

  ExportOptions o;
  // Of seven subtitles, s1 has a file, s4 has no text and s5 is background music. That leaves s2,
  // s3, s6 and s7: the total says 4, three are spelled out and the last line gives the remaining
  // 1.
  EXPECT_EQ(errorOf([&] { ValidateSeriesExportAudio(p, o); }),
            "配音素材缺失：4 个片段未生成有效配音。请先继续处理未完成分集，或为这些片段更换参考音频后补配，再重新导出；"
            "不会自动替换为原声。1.23–2.50秒「第一行 第二行」：配音文件不存在或为空（片段 s2）；3.00–4.00秒「" +
                std::string(32, 'a') +
                "…」：参考音频校验未通过，未生成配音（片段 s3）；7.00–8.00秒「六」：配音文件不存在或为空（片段 s6）；"
                "另有 1 个片段缺少配音");
  // Each of the two options is tried alone on the same failing project, which is why this one is
  // reset before subtitleOnly is set.
  o.useOriginalAudio = true;
  EXPECT_NO_THROW(ValidateSeriesExportAudio(p, o));
  o.useOriginalAudio = false;
  p.subtitleOnly = true;
  EXPECT_NO_THROW(ValidateSeriesExportAudio(p, o));

  EXPECT_TRUE(projectHasDubbing(p));
  Project undubbed;
  undubbed.subtitles.push_back(line("a", 0, 1, "一"));
  // The original voice is not dubbing, so a project holding only this path reports none.
  undubbed.subtitles.back().originAudioPath = "/voice.wav";
  EXPECT_FALSE(projectHasDubbing(undubbed));
}

TEST(ExportOriginalAudio, captionsOnSourceTimes) {
  TempDir dir;
  const auto path = (dir / "translation.json").string();
  std::vector<SubtitleItem> items = {line("a", 10, 11, "甲"), line("b", 12, 13, "乙"), line("c", 20, 21, "丙")};
  // A blank translation makes the caption fall back to the original text, and the text "x" of the
  // slice added next does not take its place.
  items[1].textTranslated = " ";
  items[1].subtitleSlices.push_back({12, 12.5, "x"});
  // Background music gets no caption, so three items give two results throughout this test.
  items[2].isBgm = true;

  // Without the file, undubbed items keep their own times.
  auto kept = originalAudioSubtitles(items, path);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].textTranslated, "乙") << "an empty translation shows the original text";

  // Entries are matched by id. Item a appears twice and takes 4 from the later entry, not 1.5;
  // item b has a null end and, being undubbed, falls back to its own start of 12.
  tarvio::test::writeFile(path, R"([{"id":"a","source_start":1.5,"source_end":2.5,"text":"x"},
    {"id":"b","source_start":3,"source_end":null},{"id":"a","source_start":4,"source_end":5}])");
  auto moved = originalAudioSubtitles(items, path);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_DOUBLE_EQ(moved[0].startTime, 4) << "a later entry of the same id wins";
  EXPECT_DOUBLE_EQ(moved[1].startTime, 12) << "an entry without its end counts as missing";

  // The file is unchanged, but b now has dubbing. A dubbed item may not fall back to its own
  // times, so the incomplete entry becomes an error.
  items[1].cloneAudioPath = "/dub.wav";
  EXPECT_EQ(errorOf([&] { originalAudioSubtitles(items, path); }),
            "字幕 b 缺少原视频时间，请重新识别/翻译后再导出原声字幕");
  // With b undubbed again, its absence from the next file is allowed and the error can only come
  // from a.
  items[1].cloneAudioPath.clear();
  // Start and end are both 2: an entry that is complete but has no length is refused, not treated
  // as missing.
  tarvio::test::writeFile(path, R"([{"id":"a","source_start":2,"source_end":2}])");
  EXPECT_EQ(errorOf([&] { originalAudioSubtitles(items, path); }), "字幕 a 的原视频时间无效");
  tarvio::test::writeFile(path, R"({"id":"a"})");
  // Only the start of the message is compared, because details of the failure follow the prefix.
  EXPECT_EQ(errorOf([&] { originalAudioSubtitles(items, path); }).rfind("读取原视频字幕时间失败: ", 0), 0u);
  // A JSON null is accepted as a file without entries, unlike the object above.
  tarvio::test::writeFile(path, "null");
  EXPECT_EQ(originalAudioSubtitles(items, path).size(), 2u);
}

TEST(ExportConcatInput, listEntriesQuoteEveryPathByteAsItIs) {
  // Each entry is read as media only, whatever the list's own reader would allow.
  const std::string asMedia = std::string("option format_whitelist ") + kMediaDemuxers + "\n";
  // A single quote cannot be escaped inside single quotes, so the text closes the quote, adds an
  // escaped one and opens it again. The doubled backslashes belong to the C++ literal. Durations
  // carry six decimals.
  EXPECT_EQ(exportConcatEntry("/w/it's here/a.mp4", 2.05),
            "file '/w/it'\\''s here/a.mp4'\n" + asMedia + "duration 2.050000\n");
  // Inside single quotes these characters have no special meaning, so escaping them would change
  // the path.
  EXPECT_EQ(exportConcatEntry("/w/back\\slash, [x]; y:z.mp4", 1),
            "file '/w/back\\slash, [x]; y:z.mp4'\n" + asMedia + "duration 1.000000\n");
  // The rate is inverted into seconds per frame: 1001 / 30000 is about 0.0334.
  EXPECT_NEAR(exportFrameDuration("30000/1001"), 0.0334, 0.0001);
  // Zero means no usable rate. A bare "25" is refused as well, since both parts of the fraction
  // are required, and "0/1" has no finite inverse.
  for (const char* bad : {"25", "0/1", "25/0", "a/b", "1/2/3", ""}) EXPECT_EQ(exportFrameDuration(bad), 0) << bad;
}

TEST(ExportConcatInput, probeReplies) {
  // The sizes are JSON numbers while the times and rates are strings that stay as written; the
  // unknown key "extra" is ignored.
  const auto v = decodeExportVideoStream(R"({"streams":[{"codec_type":"video","codec_name":"h264","width":320,
    "height":240,"pix_fmt":"yuv420p","r_frame_rate":"25/1","time_base":"1/12800","sample_aspect_ratio":"1:1",
    "start_time":"0.000000","duration":"2.000000","extra":1}]})");
  EXPECT_EQ(v.Codec, "h264");
  EXPECT_EQ(v.Width, 320);
  EXPECT_EQ(v.FrameRate, "25/1");
  EXPECT_EQ(v.Duration, "2.000000");
  // The reply must hold exactly one stream and it must be video, so an added audio stream, audio
  // alone and an empty list fail alike.
  EXPECT_EQ(errorOf([] { decodeExportVideoStream(R"({"streams":[{"codec_type":"video"},{"codec_type":"audio"}]})"); }),
            "片段不是独立视频流");
  EXPECT_EQ(errorOf([] { decodeExportVideoStream(R"({"streams":[{"codec_type":"audio"}]})"); }), "片段不是独立视频流");
  EXPECT_EQ(errorOf([] { decodeExportVideoStream(R"({"streams":[]})"); }), "片段不是独立视频流");
  // A width given as a string is an error, not converted. The wording is left open; only the
  // failure matters.
  EXPECT_NE(errorOf([] { decodeExportVideoStream(R"({"streams":[{"codec_type":"video","width":"320"}]})"); }), "");
  EXPECT_NE(errorOf([] { decodeExportVideoStream("not json"); }), "");
}

TEST(EditorDraftExport, repliesAndRows) {
  // The outer code covers the whole batch and each entry has its own, so one failed draft sits
  // beside a good one. A null data field must still decode.
  const auto reply = decodeJianyingBatchResponse(R"({"code":200,"message":"ok","data":[
    {"code":200,"message":"done","data":{"draft_path":"/d/1","project_path":"/p/1"}},
    {"code":500,"message":"坏了","data":null}]})");
  ASSERT_EQ(reply.data.size(), 2u);
  EXPECT_EQ(jianyingDraftPath(reply), "/d/1");

  // Three projects asked, two answered: the third gets a failure row of its own.
  const auto rows = jianyingBatchRows({"p1", "p2", "p3"}, reply);
  // Rows pair ids with entries by position.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].success);
  EXPECT_EQ(rows[0].draft_path, "/d/1");
  EXPECT_FALSE(rows[1].success);
  EXPECT_EQ(rows[1].message, "坏了");
  EXPECT_EQ(rows[2].project_id, "p3");
  EXPECT_FALSE(rows[2].success);
  EXPECT_FALSE(rows[2].message.empty());
  // More entries than ids keep an empty id.
  EXPECT_EQ(jianyingBatchRows({"p1"}, reply)[1].project_id, "");

  // With no entries, the batch's own message explains the failure.
  EXPECT_EQ(errorOf([] { jianyingDraftPath(decodeJianyingBatchResponse(R"({"code":200,"message":"空","data":[]})")); }),
            "导出失败: 空");
  // An entry with code 200 but no draft data still fails, and its own message is the one used.
  EXPECT_EQ(
      errorOf([&] { jianyingDraftPath(decodeJianyingBatchResponse(R"({"data":[{"code":200,"message":"m"}]})")); }),
      "导出失败: m");
  // An object where the entry list belongs is refused while decoding.
  EXPECT_NE(errorOf([] { decodeJianyingBatchResponse(R"({"data":{"code":1}})"); }), "");

  // Text without a usable reason, or not JSON at all, gives the fixed wording; otherwise "detail"
  // is preferred to "message".
  EXPECT_EQ(jianyingRefusalText("{}"), kJianyingDataMissing);
  EXPECT_EQ(jianyingRefusalText("not json"), kJianyingDataMissing);
  EXPECT_EQ(jianyingRefusalText(R"({"detail":"d","message":"m"})"), "d");
  EXPECT_EQ(jianyingRefusalText(R"({"message":"m"})"), "m");

  EXPECT_EQ(encodeJianyingItems({{"/p/a b&c", "名字"}, {"/p/2", ""}}),
            R"([{"project_path":"/p/a b\u0026c","project_name":"名字"},{"project_path":"/p/2"}])");
}

// A working file FFmpeg reads replaces whatever its name held: a link there is replaced, never
// written through, and the file is private whatever the older one's mode was.
TEST(ExportWorkingFiles, ALinkAtTheNameIsReplacedNotWrittenThrough) {
  TempDir dir;
  test::writeFile(dir / "victim.txt", "the user's text");
  // Opening this name for writing in the ordinary way would follow the link and overwrite
  // victim.txt.
  std::filesystem::create_symlink(dir / "victim.txt", dir / "concat.txt");
  export_detail::writePrivateFile((dir / "concat.txt").string(), "ffconcat version 1.0\n");
  EXPECT_EQ(test::readFile(dir / "victim.txt"), "the user's text");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "concat.txt"));
  EXPECT_EQ(test::readFile(dir / "concat.txt"), "ffconcat version 1.0\n");
  EXPECT_EQ(test::fileMode(dir / "concat.txt"), 0600u);
}
