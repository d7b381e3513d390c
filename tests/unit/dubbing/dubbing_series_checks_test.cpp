// Checks the series runners build on (dubbed media, the dubbing checkpoint, finished episodes) and
// what an alignment reply means for a project.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "dubbing/dubbing_alignment.h"
#include "dubbing/dubbing_series_checks.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::TempDir;
using tarvio::test::writeFile;

namespace {

// Sets a file's modification time (seconds and nanoseconds since the epoch).
void setMtime(const fs::path& p, time_t sec, long nsec) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // ASSERT_EQ leaves only this helper when it fails, so the calling test would run on with the old
  // time.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

// Fixture for lines whose dubbed media exist as real files, since the checks under test look at
// the disk as well as at the fields.
class DubbedMedia : public ::testing::Test {
 protected:
  // With `withFiles` false both media paths stay empty, which is a different state from a path to
  // a file that is gone. The text fields derive from the id, so two lines never share the same
  // text.
  SubtitleItem line(const std::string& id, bool withFiles = true) {
    SubtitleItem i;
    i.id = id;
    i.textOriginal = id + "-src";
    i.textTranslated = id + "-tr";
    i.speakerId = "spk";
    i.startTime = 1;
    i.endTime = 2.5;
    i.cloneModel = "qk-v01";
    if (withFiles) {
      i.cloneAudioPath = (dir_ / (id + ".wav")).string();
      i.segVideoPath = (dir_ / (id + ".mp4")).string();
      writeFile(i.cloneAudioPath, "audio");
      writeFile(i.segVideoPath, "video");
    }
    return i;
  }
  TempDir dir_;
};

// Ten entries end up in the project: "ok", "bgm" and m0 to m7. Eight of them are incomplete, each
// for one of four reasons, and the message must keep their order.
TEST_F(DubbedMedia, ValidateSeriesDubbingMediaListsIssues) {
  Project p;
  p.subtitles = {line("ok")};
  SubtitleItem bgm;
  bgm.id = "bgm";
  bgm.isBgm = true;
  p.subtitles.push_back(bgm);
  // The background piece has neither audio nor video and still passes, so only speech lines need
  // media.
  EXPECT_NO_THROW(ValidateSeriesDubbingMedia(p));

  for (int i = 0; i < 8; ++i) p.subtitles.push_back(line("m" + std::to_string(i), false));
  // Index 2 is m0, because "ok" and "bgm" take 0 and 1. Its files are missing too, but the
  // reference review kind takes precedence in the reported reason.
  p.subtitles[2].durationPolicy.set(nlohmann::json{{"review_kind", "reference"}});
  p.subtitles[3].cloneAudioPath = (dir_ / "ok.wav").string();  // audio there, video missing
  // Replaces m2 with a line whose files are both present, so the flag alone makes it incomplete.
  p.subtitles[4] = line("redub");
  p.subtitles[4].needsRedub = true;
  try {
    ValidateSeriesDubbingMedia(p);
    FAIL();
  } catch (const Error& e) {
    // The count covers all eight incomplete lines while only the first six are spelled out: m6 and
    // m7 are counted but not named.
    EXPECT_STREQ(
        e.what(),
        "8 个片段配音产物不完整，已有配音保留，待补配后再对齐字幕（m0: 参考音频不可靠，尚未生成配音，请更换该片段参考音频；"
        "m1: 视频文件缺失或为空；redub: 文案或说话人已修改；m3: 配音文件缺失或为空；m4: 配音文件缺失或为空；"
        "m5: 配音文件缺失或为空）");
  }
}

TEST_F(DubbedMedia, FingerprintFollowsFilesAndInputs) {
  Project p;
  p.srcLang = "zh";
  p.tgtLang = "en";
  p.videoPath = (dir_ / "source.mp4").string();
  writeFile(p.videoPath, "source");
  p.subtitles = {line("a"), line("b")};
  p.subtitles[1].cloneAudioAdjustPath = (dir_ / "b_adj.wav").string();
  writeFile(p.subtitles[1].cloneAudioAdjustPath, "fitted");
  // Pinning the time to the nanosecond lets the rewrite below differ by exactly 100 ns and nothing
  // else.
  setMtime(p.subtitles[0].cloneAudioPath, 1700000000, 100);

  const std::string fp = DubbingFingerprint(p, "qk-v01");
  // 64 lowercase hex digits, the text form of a 256-bit digest.
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(DubbingFingerprint(p, "qk-v01"), fp);

  // Same bytes, new modification time: a different checkpoint.
  writeFile(p.subtitles[0].cloneAudioPath, "audio");
  // The seconds stay at 1700000000 and only the nanoseconds go from 100 to 200, so a fingerprint
  // built on whole seconds would miss this rewrite. From here on `rewritten` is the value to
  // compare with, as the files now on disk belong to it.
  setMtime(p.subtitles[0].cloneAudioPath, 1700000000, 200);
  const std::string rewritten = DubbingFingerprint(p, "qk-v01");
  EXPECT_NE(rewritten, fp);

  // Background pieces do not count.
  Project withBgm = p;
  SubtitleItem bgm;
  bgm.id = "bgm";
  bgm.isBgm = true;
  bgm.textOriginal = "music";
  withBgm.subtitles.push_back(bgm);
  // The added piece has text but no media. It must neither alter the value nor empty it the way a
  // speech line without files does below.
  EXPECT_EQ(DubbingFingerprint(withBgm, "qk-v01"), rewritten);

  // Inputs that change it, and states that empty it.
  Project moved = p;
  // A shift of 0.1 s in one end time, from 2.5 to 2.6, is enough.
  moved.subtitles[1].endTime = 2.6;
  EXPECT_NE(DubbingFingerprint(moved, "qk-v01"), rewritten);
  EXPECT_NE(DubbingFingerprint(p, "qk-v02"), rewritten);
  Project redub = p;
  redub.subtitles[0].needsRedub = true;
  // An empty string, not an exception, says there is no usable checkpoint: a line waits for a
  // re-dub, a file is missing, or there are no lines.
  EXPECT_EQ(DubbingFingerprint(redub, "qk-v01"), "");
  Project noVideo = p;
  noVideo.subtitles[1].segVideoPath = (dir_ / "none.mp4").string();
  EXPECT_EQ(DubbingFingerprint(noVideo, "qk-v01"), "");
  Project empty;
  EXPECT_EQ(DubbingFingerprint(empty, "qk-v01"), "");
}

// Three shapes: null for an empty path, a pair of path and "missing" for an absent file, and a
// triple of path, size in bytes and modification time for a present one.
TEST_F(DubbedMedia, FileFingerprintForms) {
  EXPECT_TRUE(dubbingFileFingerprint("").is_null());
  auto missing = dubbingFileFingerprint((dir_ / "nope").string());
  EXPECT_EQ(missing, nlohmann::ordered_json::array({(dir_ / "nope").string(), "missing"}));
  writeFile(dir_ / "f", "12345");
  setMtime(dir_ / "f", 1700000000, 5);
  auto f = dubbingFileFingerprint((dir_ / "f").string());
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1], 5);
  // 1700000000 s times 10^9 plus 5 ns. The value has to stay an integer: a double holds whole
  // numbers exactly only up to about 9 * 10^15 and would lose the final 5.
  EXPECT_EQ(f[2], 1700000000000000005LL);
}

TEST(SeriesChecks, ProjectFinished) {
  struct Case {
    const char* name;
    std::string status;
    std::map<std::string, std::string> steps;
    std::string translateStep;
    // When false, a project can be finished by its translation alone, as the last three kinds of
    // row show.
    bool dubbingCounts;
    bool finished;
  };
  // A pending, blocked or processing step keeps a project open even if its status is "exported" or
  // "completed". A degraded alignment counts as done, and so does a dubbed project with no
  // alignment entry. A failed project is never finished, whatever its translation step says.
  const std::vector<Case> cases = {
      {"dubbed, alignment pending", "dubbed", {{"dubbing_alignment", "pending"}}, "", true, false},
      {"dubbed, no alignment entry", "dubbed", {{"separation", "completed"}}, "", true, true},
      {"dubbed, alignment degraded", "dubbed", {{"dubbing_alignment", "degraded"}}, "", true, true},
      {"a blocked step", "exported", {{"lipsync", "blocked"}}, "", true, false},
      {"a processing step", "completed", {{"transcription", "processing"}}, "", true, false},
      {"failed project", "failed", {}, "completed", false, false},
      {"analysed only, dubbing counts", "analyzed", {}, "completed", true, false},
      {"translated, dubbing does not count", "analyzed", {}, "completed", false, true},
      {"not translated", "analyzed", {}, "processing", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.status = c.status;
    p.translateStep = c.translateStep;
    // Only the listed steps are set, which keeps "alignment pending" apart from "no alignment
    // entry".
    for (const auto& [name, status] : c.steps) p.analysisSteps[name].status = status;
    EXPECT_EQ(SeriesProjectFinished(p, c.dubbingCounts), c.finished);
  }
}

TEST(DubbingAlignment, RequestBodiesAndReplies) {
  // Comparing the dumped text also fixes the order of the keys, not just their values.
  EXPECT_EQ(alignDubbingRequestBody("/p", "en", "s1").dump(),
            R"({"project_path":"/p","tgt_lang":"en","session_id":"s1"})");
  EXPECT_EQ(closeDubbingAlignmentRequestBody("s1").dump(), R"({"session_id":"s1"})");

  Project p;
  SubtitleItem a;
  a.id = "a";
  a.startTime = 1;
  a.endTime = 2;
  // The original times start equal to the current ones, so the accepted reply below can show that
  // both are moved.
  a.originalStartTime = 1;
  a.originalEndTime = 2;
  a.cloneAudioPath = "a.wav";
  p.subtitles = {a};

  auto reply = [](const char* json) { return decodeAlignDubbingReply(nlohmann::json::parse(json)); };
  // FAIL returns from this lambda only, so a reply that is wrongly accepted does not stop the
  // checks after it.
  auto expectError = [&](const char* json, const char* text) {
    try {
      alignDubbingResult(p, reply(json));
      FAIL() << json;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  expectError(R"({"code":500,"message":"busy"})", "字幕对齐失败: busy");
  // The data is filled in here, so the status "running" is the only ground for refusal.
  expectError(R"({"code":200,"alignment_status":"running","data":[{"id":"a"}]})", "字幕对齐未返回有效完成状态");
  expectError(R"({"code":200,"alignment_status":"completed","data":[]})", "字幕对齐返回为空，已有配音保留");

  // "degraded" is accepted like "completed" and handed back, so the caller can tell the two apart.
  auto [lines, status] = alignDubbingResult(
      p, reply(R"({"code":200,"alignment_status":"degraded","data":[{"id":"a","start":1.1,"end":2.2}]})"));
  EXPECT_EQ(status, "degraded");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_DOUBLE_EQ(lines[0].startTime, 1.1);
  EXPECT_DOUBLE_EQ(lines[0].originalStartTime, 1.1);
  // The reply carries no audio path; it comes from the project line with the same id.
  EXPECT_EQ(lines[0].cloneAudioPath, "a.wav");
  EXPECT_DOUBLE_EQ(p.subtitles[0].startTime, 1);  // the project is not changed

  // A reply without data is an error for a project with lines, as checked above, but a plain
  // success for one that has none.
  Project none;
  auto [noLines, ok] = alignDubbingResult(none, reply(R"({"code":200,"alignment_status":"completed"})"));
  EXPECT_TRUE(noLines.empty());
  EXPECT_EQ(ok, "completed");
}
