// The pre-dubbing check of a clone request, the duration-review rule and the checks of clone replies.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "dubbing/dubbing_clone_results.h"
#include "dubbing/dubbing_validation.h"
#include "dubbing/duration_review.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::TempDir;
using tarvio::test::writeFile;
using J = nlohmann::json;

namespace {

// Passes every check as it stands, so a test spoils just the field it is about. The default
// reference is a relative name, looked up in the project folder.
SubtitleItem speech(const std::string& id, double start, double end, const std::string& ref = "ref.wav") {
  SubtitleItem i;
  i.id = id;
  i.startTime = start;
  i.endTime = end;
  i.textTranslated = "hello";
  i.speakerId = "spk1";
  i.originAudioPath = ref;
  return i;
}

// Has no times, text, speaker or reference: each would be an issue on a speech line.
SubtitleItem background(const std::string& id) {
  SubtitleItem i;
  i.id = id;
  i.isBgm = true;
  return i;
}

// The expected form of one reported issue. `index` counts from 0, with -1 for problems of the
// request as a whole, whereas the texts shown to users count from 1.
struct Issue {
  int index;
  std::string field;
  std::string reason;
};

}  // namespace

class CloneRequestValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A usable reference, an empty file and a folder named like an audio file. The content is not
    // real audio, because the check asks only for a regular file that is not empty.
    writeFile(dir_ / "ref.wav", "RIFF....");
    writeFile(dir_ / "empty.wav", "");
    fs::create_directories(dir_ / "folder.wav");
  }
  CloneAllRequest request(std::vector<SubtitleItem> items, const std::string& model = "qk-v01") {
    CloneAllRequest r;
    // Relative reference paths are resolved against this folder.
    r.ProjectPath = dir_.path().string();
    r.Model = model;
    r.Segments = std::move(items);
    return r;
  }
  TempDir dir_;
};

// Validation must not stop at the first problem: the whole list is compared, in order.
// Request-level issues come first, then the segments by position, and a segment can have several.
TEST_F(CloneRequestValidation, CollectsEveryIssueInOrder) {
  // Comparisons with NaN are false, so a test for "end <= start" alone would let a NaN start
  // through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<SubtitleItem> items;
    std::string model;
    std::vector<Issue> want;
  };
  // This helper and the next two take the item by value and return the changed copy, so they can
  // be nested around speech().
  auto withId = [](SubtitleItem i, const std::string& id) {
    i.id = id;
    return i;
  };
  auto noTranslation = [](SubtitleItem i) {
    i.textTranslated = "  ";
    return i;
  };
  auto noSpeaker = [](SubtitleItem i) {
    i.speakerId = "";
    return i;
  };
  // Ids are compared after trimming, so " a " repeats "a". Later repeats name the first holder,
  // not their direct predecessor: the third "a" also points to segment 1. Background pieces are
  // skipped by the checks but keep their place, so the speech line after one is reported at index
  // 1.
  const std::vector<Case> cases = {
      {"valid request", {speech("a", 0, 1), background("b"), speech("c", 1, 2)}, "qk-v01", {}},
      {"duplicate ids after trimming, then empty translation",
       {speech("a", 0, 1), speech(" a ", 1, 2), noTranslation(speech("c", 2, 3))},
       "qk-v01",
       {{1, "id", "与第 1 个字幕片段 ID 重复"}, {2, "translation", "译文为空"}}},
      {"later duplicates point to the first",
       {speech("a", 0, 1), speech("a", 1, 2), speech("a", 2, 3)},
       "qk-v01",
       {{1, "id", "与第 1 个字幕片段 ID 重复"}, {2, "id", "与第 1 个字幕片段 ID 重复"}}},
      {"times",
       {speech("a", 5, 5), speech("b", -0.1, 1), speech("c", nan, 1), speech("d", 2, 1)},
       "qk-v01",
       {{0, "time", "时间范围无效（结束时间必须晚于开始时间）"},
        {1, "time", "时间范围无效（结束时间必须晚于开始时间）"},
        {2, "time", "时间范围无效（结束时间必须晚于开始时间）"},
        {3, "time", "时间范围无效（结束时间必须晚于开始时间）"}}},
      {"missing id and speaker",
       {noSpeaker(withId(speech("x", 0, 1), "  "))},
       "qk-v01",
       {{0, "id", "缺少片段 ID"}, {0, "speaker", "未识别或未选择说话人"}}},
      {"reference audio: relative ok, missing, empty, folder, blank",
       {speech("a", 0, 1, "ref.wav"), speech("b", 0, 1, "nope.wav"), speech("c", 0, 1, "empty.wav"),
        speech("d", 0, 1, "folder.wav"), speech("e", 0, 1, " ")},
       "qk-v01",
       {{1, "originAudioPath", "原声参考音频不存在或为空"},
        {2, "originAudioPath", "原声参考音频不存在或为空"},
        {3, "originAudioPath", "原声参考音频不存在或为空"},
        {4, "originAudioPath", "缺少原声参考音频"}}},
      {"background pieces only, no model",
       {background("b1"), background("b2")},
       " ",
       {{-1, "model", "未选择配音模型"}, {-1, "segments", "没有可配音的语音片段"}}},
      {"background pieces are not checked and still count in positions",
       {background(""), noTranslation(speech("a", 0, 1))},
       "qk-v01",
       {{1, "translation", "译文为空"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ValidateCloneAllRequest(request(c.items, c.model));
      // Reached only when nothing was thrown, which is right just for rows that expect no issues.
      EXPECT_TRUE(c.want.empty());
    } catch (const DubbingValidationError& e) {
      // Has to be fatal, because the loop below indexes the issues by the expected count.
      ASSERT_EQ(e.Issues.size(), c.want.size()) << e.DebugSummary();
      for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ(e.Issues[i].SegmentIndex, c.want[i].index);
        EXPECT_EQ(e.Issues[i].Field, c.want[i].field);
        EXPECT_EQ(e.Issues[i].Reason, c.want[i].reason);
      }
      // The total includes background pieces, unlike the count of speech segments in the debug
      // line.
      EXPECT_EQ(e.TotalSegments, static_cast<int>(c.items.size()));
    }
  }
}

TEST_F(CloneRequestValidation, AbsoluteReferenceIsNotJoined) {
  TempDir other;
  writeFile(other / "abs.wav", "data");
  // The file exists only in the other folder, so putting the project folder in front of the path
  // would make it look missing.
  EXPECT_NO_THROW(ValidateCloneAllRequest(request({speech("a", 0, 1, (other / "abs.wav").string())})));
}

TEST_F(CloneRequestValidation, TextsAndDebugLine) {
  // The second id equals the first once trimmed, and the third line loses its text: two issues, of
  // which the user message describes only the first.
  std::vector<SubtitleItem> items = {speech("a", 0, 1), speech(" a", 1, 2), speech("c", 2, 3)};
  items[2].textTranslated = "";
  try {
    ValidateCloneAllRequest(request(items));
    FAIL() << "expected a validation error";
  } catch (const DubbingValidationError& e) {
    // The user text counts from 1 ("第 2 个"), shows the trimmed id and sums up the remaining issues
    // as a number.
    EXPECT_STREQ(e.what(),
                 "DUBBING_INPUT_INVALID: 配音前检查未通过：第 2 个字幕片段（ID: a）与第 1 个字幕片段 ID 重复，"
                 "另有 1 个问题。请在字幕或说话人页面修正后重试");
    // The debug line lists every issue and counts from 0, so the same segment appears as index=1.
    EXPECT_EQ(e.DebugSummary(),
              "code=DUBBING_INPUT_INVALID total=3 speech=3 invalid=2 issues=[index=1 id=a field=id "
              "reason=与第 1 个字幕片段 ID 重复; index=2 id=c field=translation reason=译文为空]");
    EXPECT_TRUE(isError(e, ErrDubbingInputInvalid));
    EXPECT_EQ(DubbingValidationDebugSummary(e), e.DebugSummary());
    // Thrown nested inside another error, the summary is still found.
    try {
      // Works only inside this handler: throw_with_nested attaches the exception being handled,
      // here the validation error, to the new one.
      std::throw_with_nested(Error("clone-all failed"));
    } catch (const std::exception& outer) {
      EXPECT_EQ(DubbingValidationDebugSummary(outer), e.DebugSummary());
      // Inside the inner handler the current exception is the outer error, so the exception_ptr
      // form has to unwrap it as well.
      EXPECT_EQ(DubbingValidationDebugSummary(std::current_exception()), e.DebugSummary());
    }
  }
  try {
    ValidateCloneAllRequest(request({background("b")}, ""));
  } catch (const DubbingValidationError& e) {
    // A problem at index -1 has no segment to name, so the text speaks of the dubbing settings
    // instead.
    EXPECT_STREQ(
        e.what(),
        "DUBBING_INPUT_INVALID: 配音前检查未通过：配音设置未选择配音模型，另有 1 个问题。请在字幕或说话人页面修正后重试");
    // The one background piece gives total=1 but speech=0, and a missing id is written as (empty).
    EXPECT_EQ(e.DebugSummary(),
              "code=DUBBING_INPUT_INVALID total=1 speech=0 invalid=2 issues=[index=-1 id=(empty) field=model "
              "reason=未选择配音模型; index=-1 id=(empty) field=segments reason=没有可配音的语音片段]");
  }
  // Without any issue there is nothing to describe, so a general text is used.
  EXPECT_EQ(DubbingValidationError(0, 0, {}).ErrorText(),
            "DUBBING_INPUT_INVALID: 配音输入检查未通过，请检查字幕和配音设置");
  // For an unrelated error only the type is given; its own message "other" does not appear.
  EXPECT_EQ(DubbingValidationDebugSummary(Error("other")),
            "code=DUBBING_INPUT_INVALID validation_error_type=tarvio::Error");
}

TEST(DurationReviewRule, ReasonTable) {
  struct Case {
    const char* policy;
    const char* reason;
  };
  // A needs_review status asks for review even when advisory, and `review_kind` picks the text.
  // Otherwise `integrity_required` asks for review until the check's status is "passed", unless
  // the policy is both accepted and advisory. Values of the wrong type count as not set: the
  // string "true" is no flag, and a bare string is no policy.
  const std::vector<Case> cases = {
      {"null", ""},
      {"{}", ""},
      {R"({"status":"accepted","advisory_only":true})", ""},
      {R"({"status":"accepted","advisory_only":true,"integrity_required":true})", ""},
      {R"({"status":"needs_review"})", "时长不匹配待处理"},
      {R"({"status":"needs_review","review_kind":"reference"})", "参考音频待处理"},
      {R"({"status":"needs_review","review_kind":"integrity"})", "配音完整性建议复核"},
      {R"({"status":"needs_review","advisory_only":true})", "时长不匹配待处理"},
      {R"({"status":"accepted","integrity_required":true})", "配音完整性待确认（要求校验但尚未通过）"},
      {R"({"integrity_required":true,"integrity_check":{"status":"passed"}})", ""},
      {R"({"integrity_required":true,"integrity_check":{"status":"failed"}})",
       "配音完整性待确认（要求校验但尚未通过）"},
      {R"({"integrity_required":true,"integrity_check":"passed"})", "配音完整性待确认（要求校验但尚未通过）"},
      {R"({"integrity_required":"true"})", ""},
      {R"({"status":"accepted","advisory_only":"true","integrity_required":true})",
       "配音完整性待确认（要求校验但尚未通过）"},
      {R"("needs_review")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    J policy = J::parse(c.policy);
    EXPECT_EQ(durationReviewReason(policy), c.reason);
    // Needing a review is the same as having a reason, and both yes/no functions must agree on
    // every row.
    EXPECT_EQ(durationNeedsReview(policy), std::string(c.reason) != "");
    EXPECT_EQ(durationPolicyNeedsReview(policy), durationNeedsReview(policy));
  }
}

TEST(CloneReplyChecks, ResponseErrorTable) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;  // empty: accepted; "*" prefix: error begins with the rest
  };
  // Codes 200 and 0 are accepted. A 409 passes only if a segment needs review, and otherwise
  // becomes an error like any other code. Messages are trimmed (" held " gives "held"), with a
  // general hint in place of a blank one. A code sent as a string counts as an unreadable reply.
  const std::vector<Case> cases = {
      {"code 200", R"({"code":200,"message":"ok","data":[]})", ""},
      {"code 0", R"({"code":0,"data":[]})", ""},
      {"409 with a review segment",
       R"({"code":409,"message":"review","data":[{"id":"a","duration_policy":{"status":"needs_review"}}]})", ""},
      {"409 without review",
       R"({"code":409,"message":" held ","data":[{"id":"a","duration_policy":{"status":"accepted","advisory_only":true}}]})",
       "配音服务错误（409）：held"},
      {"409 without data", R"({"code":409,"message":"x"})", "配音服务错误（409）：x"},
      {"409 with bad data", R"({"code":409,"message":"x","data":{"id":"a"}})", "配音服务错误（409）：x"},
      {"500 blank message", R"({"code":500,"message":"  "})",
       "配音服务错误（500）：本地配音服务处理失败，请查看服务日志"},
      {"undecodable", "<html>", "*无法解析本地配音服务响应: "},
      {"code of the wrong type", R"({"code":"200"})", "*无法解析本地配音服务响应: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = cloneResponseError(c.body);
    std::string want = c.error;
    if (want.empty()) {
      EXPECT_FALSE(err) << err->what();
    } else if (want[0] == '*') {
      ASSERT_TRUE(err);
      // Only the beginning is fixed, as the parser's own description follows it.
      EXPECT_EQ(std::string(err->what()).rfind(want.substr(1), 0), 0u) << err->what();
    } else {
      ASSERT_TRUE(err);
      EXPECT_STREQ(err->what(), c.error);
    }
  }
}

TEST(CloneReplyChecks, ValidateResponseTable) {
  // The rows below hold pointers to these three lists, so the lists must outlive the table.
  std::vector<ApiCloneSegment> none;
  std::vector<ApiCloneSegment> accepted =
      parseApiCloneSegments(R"([{"id":"a","duration_policy":{"status":"accepted","advisory_only":true}}])");
  // One segment out of two needing review is enough for a 409 to be accepted.
  std::vector<ApiCloneSegment> review =
      parseApiCloneSegments(R"([{"id":"a"},{"id":"b","duration_policy":{"status":"needs_review"}}])");
  struct Case {
    int code;
    const std::vector<ApiCloneSegment>* segments;
    const char* error;
  };
  // Code 0 is refused here, although cloneResponseError accepts it. The code is judged first, then
  // whether there are segments, then the review state: a 409 without segments reports the missing
  // data and not the missing review.
  const std::vector<Case> cases = {
      {0, &accepted, "API Error: m"},
      {500, &accepted, "API Error: m"},
      {200, &none, "配音响应缺少片段数据: m"},
      {409, &none, "配音响应缺少片段数据: m"},
      {200, &accepted, ""},
      {409, &accepted, "配音冲突响应缺少 needs_review 状态: m"},
      {409, &review, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto err = validateCloneResponse(c.code, "m", *c.segments);
    if (std::string(c.error).empty()) {
      EXPECT_FALSE(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_STREQ(err->what(), c.error);
    }
  }
}
