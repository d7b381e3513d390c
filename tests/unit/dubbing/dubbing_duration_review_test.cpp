// Advisory review text, the export gate on translation.json, the load-time hydration of review
// states and the export copy that keeps reviewed segments' full translated dubbing.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "dubbing/duration_review.h"
#include "projects/project_locations.h"
#include "projects/project_manager.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::TempDir;
using tarvio::test::writeFile;
using J = nlohmann::json;

namespace {

// Tests how segments marked for review are handled: the advisory text, the check before an export,
// the review state copied in on load and the project copy made for exporting. item derives its
// texts from the id, so a JSON record can match it or miss it in a single field, and review then
// attaches a policy. The export functions report through callbacks, which the fixtures record in
// vectors, and refuse by throwing Error, whose message the tests compare.
SubtitleItem item(const std::string& id, double start, double end) {
  SubtitleItem i;
  i.id = id;
  i.startTime = start;
  i.endTime = end;
  i.textOriginal = id + "-src";
  i.textTranslated = id + "-tr";
  i.speakerId = "spk";
  return i;
}

// The policy is kept as raw JSON, so a test can give just the keys it needs. Malformed text throws
// here, before the code under test runs.
void review(SubtitleItem& i, const std::string& policyJson) { i.durationPolicy.set(J::parse(policyJson)); }

}  // namespace

TEST(DurationReview, AdvisoryText) {
  Project p;
  p.subtitles = {item("a", 0, 1), item("b", 1, 2), item("c", 2, 3)};
  // No item has a policy yet, so there is no advisory at all rather than one that counts 0
  // segments.
  EXPECT_FALSE(ValidateDurationReview(p));
  review(p.subtitles[0], R"({"status":"needs_review"})");
  p.subtitles[2].isBgm = true;  // background items are listed too
  // The review kind selects the reason in the text: "reference" gives the one about reference
  // audio, while item a, which has no kind, gets the one about duration. Item b has no policy and
  // is left out, hence the count of 2.
  review(p.subtitles[2], R"({"status":"needs_review","review_kind":"reference"})");
  auto err = ValidateDurationReview(p);
  ASSERT_TRUE(err);
  EXPECT_STREQ(
      err->what(),
      "配音提示：2 个片段建议复核（a: 时长不匹配待处理, c: 参考音频待处理），不影响导出；超限时保留翻译配音并调整视频时长");
}

class ExportGate : public ::testing::Test {
 protected:
  // The manager works inside the temporary root, so project folders and imported locations made by
  // these tests stay there.
  ExportGate() : store_(NewProjectManager(nullptr, {}, root_.path())) {}
  // Creates the project directory when needed, so a test can write into it straight away.
  fs::path folder() { return store_->EnsureProjectDirectory("p1"); }
  // Runs the export check on a project whose only item needs review. When the check passes, the
  // first log line is therefore the advisory for that item, and notes found on disk come after it.
  void gate() {
    Project p;
    p.id = "p1";
    p.subtitles = {item("a", 0, 1)};
    review(p.subtitles[0], R"({"status":"needs_review"})");
    ValidateDurationReviewForExport(p, *store_, [this](const std::string& m) { logs_.push_back(m); });
  }
  // Must stay above store_: members are built in declaration order and the initializer of store_
  // uses root_.path(). Destruction runs the other way, so the manager goes before its directory.
  TempDir root_;
  std::unique_ptr<ProjectManager> store_;
  std::vector<std::string> logs_;
};

TEST_F(ExportGate, MissingFilePassesWithTheAdvisoryLogged) {
  EXPECT_NO_THROW(gate());
  ASSERT_EQ(logs_.size(), 1u);
  // rfind with position 0 matches only at the start of the string, so this compares the beginning
  // and leaves the rest of the message open.
  EXPECT_EQ(logs_[0].rfind("[ExportReview] 配音提示：1 个片段建议复核（a: 时长不匹配待处理）", 0), 0u);
}

TEST_F(ExportGate, DiskNotesAreLoggedAndBrokenFilesRefuse) {
  // Record x demands an integrity check but holds no result for one, so it counts as unresolved
  // even without a status. Record y has no policy, which keeps the count at 1.
  writeFile(folder() / "translation.json",
            R"([{"id":"x","duration_policy":{"integrity_required":true}},{"id":"y","text":"ignored"}])");
  EXPECT_NO_THROW(gate());
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[1],
            "[ExportReview] 磁盘结果提示: 配音提示：1 个片段建议复核（x: 配音完整性待确认（要求校验但尚未通过）），"
            "不影响导出；超限时保留翻译配音并调整视频时长");

  // Well-formed JSON that is not a list is refused like a file that cannot be parsed, because the
  // dubbing state cannot be read from it.
  writeFile(folder() / "translation.json", R"({"not":"a list"})");
  try {
    gate();
    // By default FAIL records the failure and returns from the test instead of throwing, so the
    // catch below cannot swallow it.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("导出前无法解析 translation.json，暂不能确认配音状态: ", 0), 0u) << e.what();
  }

  fs::remove(folder() / "translation.json");
  // A directory in the file's place exists but cannot be read as a file. That must refuse the
  // export, whereas a missing file lets it pass.
  fs::create_directories(folder() / "translation.json");
  try {
    gate();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("导出前无法读取 translation.json，暂不能确认配音状态: ", 0), 0u) << e.what();
  }
}

TEST_F(ExportGate, UnusableExternalFolderRefuses) {
  // Registers an external folder for p1 that was not created. The check must stop here and not
  // take the absent folder for a project without a result file.
  setImportedProjectDirectory(root_.path(), "p1", (root_ / "gone").string());
  try {
    gate();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("导出前无法检查配音状态: 外部工程目录不可用", 0), 0u) << e.what();
  }
}

TEST(DurationReviewHydration, CopiesReviewStateOntoUnchangedItemsOnly) {
  TempDir dir;
  // Each record tests one rule: "edited" differs in its translation, "decided" meets an item with
  // its own status, "plain" has a policy with nothing to review, and the dup records leave out
  // clone_audio_path, which still matches an item without dubbed audio.
  writeFile(dir / "translation.json", R"([
    {"id":"same","text":"same-src","translation":"same-tr","start":0,"end":1,"clone_audio_path":"",
     "duration_policy":{"status":"needs_review","candidate_audio_path":"policy.wav"},"candidate_audio_path":"own.wav"},
    {"id":"edited","text":"edited-src","translation":"old-tr","start":1,"end":2,"clone_audio_path":"",
     "duration_policy":{"status":"needs_review"}},
    {"id":"decided","text":"decided-src","translation":"decided-tr","start":2,"end":3,"clone_audio_path":"",
     "duration_policy":{"status":"needs_review"}},
    {"id":"integrity","text":"integrity-src","translation":"integrity-tr","start":3,"end":4,"clone_audio_path":"",
     "duration_policy":{"integrity_required":true,"candidate_audio_path":"int.wav"}},
    {"id":"plain","text":"plain-src","translation":"plain-tr","start":4,"end":5,"clone_audio_path":"",
     "duration_policy":{"review_kind":"reference"}},
    {"id":"dup","text":"dup-src","translation":"dup-tr","start":5,"end":6,"duration_policy":{"status":"first"}},
    {"id":"dup","text":"dup-src","translation":"dup-tr","start":5,"end":6,"duration_policy":{"status":"second"}}
  ])");
  Project p;
  p.subtitles = {item("same", 0, 1),  item("edited", 1, 2), item("decided", 2, 3), item("integrity", 3, 4),
                 item("plain", 4, 5), item("dup", 5, 6),    item("local", 6, 7)};
  review(p.subtitles[2], R"({"status":"accepted"})");
  // Item "local" has no record in the file, so its candidate path can only come from the policy it
  // already holds.
  review(p.subtitles[6], R"({"candidate_audio_path":"from-policy.wav"})");
  hydrateDurationReview(p, dir.path());

  EXPECT_EQ(p.subtitles[0].durationPolicy.get()["status"], "needs_review");
  // The record names two candidates; its own key beats the one inside the policy.
  EXPECT_EQ(p.subtitles[0].candidateAudioPath, "own.wav");
  EXPECT_TRUE(p.subtitles[1].durationPolicy.get().is_null());            // translation edited since
  EXPECT_EQ(p.subtitles[2].durationPolicy.get()["status"], "accepted");  // own status wins
  EXPECT_EQ(p.subtitles[3].durationPolicy.get()["integrity_required"], true);
  // This record has no candidate key of its own, so the path inside the copied policy is used.
  EXPECT_EQ(p.subtitles[3].candidateAudioPath, "int.wav");
  EXPECT_TRUE(p.subtitles[4].durationPolicy.get().is_null());  // no status, no integrity requirement
  EXPECT_EQ(p.subtitles[5].durationPolicy.get()["status"], "second");
  EXPECT_EQ(p.subtitles[6].candidateAudioPath, "from-policy.wav");  // step 1 works without the file

  Project q;
  q.subtitles = {item("same", 0, 1)};
  review(q.subtitles[0], R"({"candidate_audio_path":"kept.wav"})");
  // Unparsable JSON must neither throw nor prevent the candidate path from being taken out of the
  // item's own policy.
  writeFile(dir / "translation.json", "[{");
  hydrateDurationReview(q, dir.path());
  EXPECT_EQ(q.subtitles[0].candidateAudioPath, "kept.wav");
}

// Sets up three adjoining items of 2 s each, with b from 2 to 4 under review. Each test picks a
// candidate file for b and checks the returned copy, the log lines and the recorded adapter calls.
class ExportCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_ / "cand3.wav", "3 seconds");
    writeFile(dir_ / "cand203.wav", "2.03 seconds");
    writeFile(dir_ / "empty.wav", "");
    writeFile(dir_ / "plain.wav", "plain");
    p_.id = "p";
    p_.duration = 6;
    p_.subtitles = {item("a", 0, 2), item("b", 2, 4), item("c", 4, 6)};
    // This file is never created, so b has no usable dubbing of its own and the export depends on
    // the candidate.
    p_.subtitles[1].cloneAudioPath = (dir_ / "missing.wav").string();
    p_.subtitles[1].subtitleSlices = {{2, 3, "one"}, {3, 4, "two"}};
    p_.subtitles[1].subtitleSlicesStart = 2;
    p_.subtitles[1].subtitleSlicesEnd = 4;
    p_.subtitles[2].subtitleSlices = {{4, 6, "c"}};
    review(p_.subtitles[1], R"({"status":"needs_review","candidate_translation":"full translation"})");
  }
  // Lengths follow from the file name, since the files hold only text. Other names throw, which
  // plays the part of audio that exists but cannot be measured.
  double measure(const std::string& path) {
    if (path.find("cand3") != std::string::npos) return 3;
    if (path.find("cand203") != std::string::npos) return 2.03;
    throw Error("cannot measure");
  }
  // Gives b the named candidate, or none for an empty name, and runs the export preparation. The
  // adapter only notes its arguments; with withAdapter false it stays empty, as if the caller had
  // supplied none.
  Project copy(const std::string& candidate, bool withAdapter = true) {
    p_.subtitles[1].candidateAudioPath = candidate.empty() ? "" : (dir_ / candidate).string();
    ReviewVideoAdapter adapter;
    if (withAdapter) adapter = [this](SubtitleItem& i, double d) { adapted_.push_back({i.id, d}); };
    return prepareReviewExportProject(
        p_, [this](const std::string& path) { return measure(path); },
        [this](const std::string& m) { logs_.push_back(m); }, adapter);
  }
  TempDir dir_;
  Project p_;
  std::vector<std::pair<std::string, double>> adapted_;
  std::vector<std::string> logs_;
};

TEST_F(ExportCopy, LongerCandidateStretchesItsSlotAndPushesLaterItems) {
  const Project before = p_;
  Project out = copy("cand3.wav");
  EXPECT_DOUBLE_EQ(out.subtitles[1].startTime, 2);
  // The 3 s candidate exceeds the 2 s slot by 1 s, so b ends at 5 instead of 4. Item c moves from
  // 4-6 to 5-7 and the project grows from 6 to 7.
  EXPECT_DOUBLE_EQ(out.subtitles[1].endTime, 5);
  EXPECT_DOUBLE_EQ(out.subtitles[2].startTime, 5);
  EXPECT_DOUBLE_EQ(out.subtitles[2].endTime, 7);
  EXPECT_DOUBLE_EQ(out.duration, 7);
  EXPECT_EQ(out.subtitles[1].cloneAudioPath, (dir_ / "cand3.wav").string());
  EXPECT_DOUBLE_EQ(out.subtitles[1].cloneAudioDuration, 3);
  EXPECT_DOUBLE_EQ(out.subtitles[1].cloneAudioAdjustDuration, 3);
  // The text has to match the audio that is now used, so the policy's candidate_translation
  // replaces the translation.
  EXPECT_EQ(out.subtitles[1].textTranslated, "full translation");
  // Slices of the stretched item are rescaled, those of later items shifted.
  EXPECT_DOUBLE_EQ(out.subtitles[1].subtitleSlices[0].start, 2);
  // Slice times scale by 3/2 around the item's start at 2: the border at 3 becomes 2 + 1 * 1.5 =
  // 3.5 and the end at 4 becomes 5.
  EXPECT_DOUBLE_EQ(out.subtitles[1].subtitleSlices[0].end, 3.5);
  EXPECT_DOUBLE_EQ(out.subtitles[1].subtitleSlices[1].end, 5);
  EXPECT_DOUBLE_EQ(out.subtitles[1].subtitleSlicesEnd, 5);
  EXPECT_DOUBLE_EQ(out.subtitles[2].subtitleSlices[0].start, 5);
  // Only b changes its length and needs its video adapted; c just starts later.
  ASSERT_EQ(adapted_.size(), 1u);
  EXPECT_EQ(adapted_[0].first, "b");
  EXPECT_DOUBLE_EQ(adapted_[0].second, 3);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0],
            "[ExportReview] segment=b 保留完整翻译配音 path=" + (dir_ / "cand3.wav").string() + " duration=3.000s");
  // The project itself is untouched.
  EXPECT_DOUBLE_EQ(p_.subtitles[2].startTime, before.subtitles[2].startTime);
  EXPECT_DOUBLE_EQ(p_.subtitles[1].subtitleSlices[1].end, 4);
  EXPECT_EQ(p_.subtitles[1].textTranslated, "b-tr");
}

TEST_F(ExportCopy, CandidateWithinToleranceKeepsEverySlot) {
  // The candidate is 0.03 s longer than the slot, which is within the tolerance, so nothing is
  // stretched or shifted. The measured 2.03 is still stored as the audio length.
  Project out = copy("cand203.wav");
  EXPECT_DOUBLE_EQ(out.subtitles[1].endTime, 4);
  EXPECT_DOUBLE_EQ(out.subtitles[2].startTime, 4);
  EXPECT_DOUBLE_EQ(out.duration, 6);
  EXPECT_TRUE(adapted_.empty());
  EXPECT_DOUBLE_EQ(out.subtitles[1].cloneAudioDuration, 2.03);
}

TEST_F(ExportCopy, FailuresAndUsableAudio) {
  try {
    // A file of zero bytes exists but does not count as usable audio.
    copy("empty.wav");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "片段 b 没有可用翻译配音，请生成配音或恢复文件；不会自动替换为原声");
  }
  try {
    copy("plain.wav");  // usable, but cannot be measured
    FAIL();
  } catch (const Error& e) {
    // The error thrown by measure does not reach the caller; it becomes the same message about the
    // segment as for an unusable file.
    EXPECT_STREQ(e.what(), "片段 b 没有可用翻译配音，请生成配音或恢复文件；不会自动替换为原声");
  }
  try {
    // Stretching b would leave its video too short without an adapter, so the copy is refused.
    copy("cand3.wav", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "片段 b 缺少视频时长适配器");
  }
  // Usable plain audio: the fitted path is dropped, nothing else moves.
  p_.subtitles[1].cloneAudioPath = (dir_ / "plain.wav").string();
  p_.subtitles[1].cloneAudioAdjustPath = (dir_ / "missing_adj.wav").string();
  p_.subtitles[1].cloneAudioAdjustDuration = 1.5;
  // The plain.wav that failed as a candidate is accepted as the item's own audio, although measure
  // throws for it. The missing fitted file is no error either: its path and length are cleared.
  Project out = copy("");
  EXPECT_EQ(out.subtitles[1].cloneAudioAdjustPath, "");
  EXPECT_EQ(out.subtitles[1].cloneAudioAdjustDuration, 0);
  EXPECT_EQ(out.subtitles[1].cloneAudioPath, (dir_ / "plain.wav").string());
  EXPECT_DOUBLE_EQ(out.duration, 6);
}
