// DubbingService against the real project store and real WAV files made by FFmpeg: storing dubbing
// results and audio edits, the store's load path with the dubbing hooks, and the recovery of a
// finished local dubbing through the bound GetProject.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/app_project.h"
#include "dubbing/dubbing_service.h"
#include "dubbing/dubbing_store_hooks.h"
#include "dubbing/dubbing_timeline.h"
#include "dubbing/local_dubbing_recovery.h"
#include "platform/bindings.h"
#include "projects/project_manager.h"
#include "support/media_support.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::makeToneWav;
using tarvio::test::readFile;
using tarvio::test::TempDir;
using tarvio::test::writeFile;

namespace {

// Sets access and modification time together, on files and folders alike. It throws on failure
// because a test going on with the real times would compare the wrong ones.
void setMtime(const fs::path& p, time_t sec, long nsec = 0) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

// The texts follow from the id, as in "a-src" and "a-tr". The JSON results below repeat them
// literally, and recovery compares them, so a change here must be made there too. The original
// baseline is left unset.
SubtitleItem line(const std::string& id, double start, double end, const std::string& speaker = "spk1") {
  SubtitleItem i;
  i.id = id;
  i.startTime = start;
  i.endTime = end;
  i.textOriginal = id + "-src";
  i.textTranslated = id + "-tr";
  i.speakerId = speaker;
  return i;
}

}  // namespace

// Holds a real store in a temporary folder and collects what the service logs. The folder is
// declared before the store, so it is removed only after the store is gone.
class DubbingServiceStore : public ::testing::Test {
 protected:
  // The hooks are filled in before the store is created from them, so that the loads in these
  // tests run the dubbing repairs.
  DubbingServiceStore() {
    ProjectStoreHooks hooks;
    installDubbingStoreHooks(hooks);
    store_ = NewProjectManager(nullptr, hooks, root_.path());
  }
  fs::path folder(const std::string& id) { return store_->EnsureProjectDirectory(id); }
  // Writes a project file the way an earlier run left it.
  void writeProject(const Project& p) { writeFile(folder(p.id) / "project.json", encodeProjectFile(p)); }
  // Each call builds a new service on the same store, so what one call leaves for the next is in
  // the project, the store or the files. The log callback holds this fixture, which therefore has
  // to outlive the service.
  DubbingService service() {
    return NewDubbingService(store_.get(), [this](const std::string& m) { logs_.push_back(m); });
  }
  // Compares the start of a line only, so a test can leave the end of a message open.
  bool logged(const std::string& prefix) {
    for (const auto& l : logs_) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  TempDir root_;
  std::unique_ptr<ProjectManager> store_;
  std::vector<std::string> logs_;
};

TEST_F(DubbingServiceStore, ApplyDubbingResultsProbesSortsRebuildsAndSaves) {
  Project p = store_->CreateProject("demo", "/media/source.mp4");
  // The main clip starts at 3 s and the last line ends at 4.25 s, so the growth checked below is
  // visible.
  p.duration = 3;
  p.tracks = BuildInitialTracks(p, {});
  const fs::path dir = folder(p.id);

  SubtitleItem a = line("a", 0, 1.5);
  a.cloneAudioPath = makeToneWav(dir / "a.wav", 1.5).string();
  SubtitleItem b = line("b", 1.5, 4.25);
  // The plain clip lasts 3 s and the adjusted one 2.75 s, which is the line's own length, so the
  // durations below show which file was measured.
  b.cloneAudioPath = makeToneWav(dir / "b.wav", 3).string();
  b.cloneAudioAdjustPath = makeToneWav(dir / "b_adj.wav", 2.75).string();
  SubtitleItem c = line("c", 1.5, 2);  // same start as b: keeps its place after b
  c.cloneAudioPath = (dir / "missing.wav").string();
  c.needsRedub = true;
  SubtitleItem bgm = line("m", 0.5, 1);
  bgm.isBgm = true;
  bgm.bgmPath = "/bgm/m.wav";

  // Passed out of order on purpose. The starts 0, 0.5, 1.5 and 1.5 must give a, m, b, c, and b
  // stays before c only if the sort is stable.
  service().ApplyDubbingResults(p, {b, c, a, bgm});

  ASSERT_EQ(p.subtitles.size(), 4u);
  EXPECT_EQ(p.subtitles[0].id, "a");
  EXPECT_EQ(p.subtitles[1].id, "m");
  EXPECT_EQ(p.subtitles[2].id, "b");
  EXPECT_EQ(p.subtitles[3].id, "c");
  EXPECT_NEAR(p.subtitles[0].cloneAudioDuration, 1.5, 0.05);
  EXPECT_NEAR(p.subtitles[2].cloneAudioAdjustDuration, 2.75, 0.05);
  // Line b has an adjusted clip, so that one is measured and the plain duration stays 0, not 3.
  EXPECT_EQ(p.subtitles[2].cloneAudioDuration, 0);
  EXPECT_EQ(p.subtitles[3].cloneAudioDuration, 0);  // a failed probe changes nothing
  // The redub mark is cleared for every line that comes with a dubbing result, even where the
  // length could not be read.
  EXPECT_FALSE(p.subtitles[3].needsRedub);
  EXPECT_EQ(p.subtitles[2].originalEndTime, 4.25);
  EXPECT_EQ(p.status, "dubbed");
  EXPECT_DOUBLE_EQ(p.duration, 4.25);  // the managed main clip follows the speech
  EXPECT_DOUBLE_EQ(p.tracks[0].clips[0].duration, 4.25);
  // The audio count goes by the paths set on the lines, not by files on disk. That is why c counts
  // as having audio although its file does not exist.
  EXPECT_TRUE(logged("[Dubbing] project=" + p.id + " segments=4 speech=3 audio=3 missing_audio=0 bgm=1"));

  // Decoding the file directly shows what was saved, without the store and its load hooks in
  // between.
  Project onDisk = decodeProject(readFile(dir / "project.json"));
  EXPECT_EQ(onDisk.status, "dubbed");
  EXPECT_EQ(onDisk.tracks.size(), p.tracks.size());
  EXPECT_EQ(store_->GetProject(p.id).status, "dubbed");
}

TEST_F(DubbingServiceStore, AudioEditSplitKeepsWhatTheUserSet) {
  Project p = store_->CreateProject("demo", "/media/source.mp4");
  const fs::path dir = folder(p.id);
  SubtitleItem x = line("x", 10, 14);
  x.style.fontFamily = "Kaiti";
  x.style.fontSize = 30;
  x.locked = true;
  x.speakerName = "Anna";
  // Zero is a volume the user chose and differs from a volume that was never set, so it has to
  // reach the new half as a value.
  x.vocalVolume = 0;
  x.bgmVolume = 0.4;
  x.cloneModel = "qk-v02";
  x.cloneAudioPath = (dir / "x.wav").string();
  // The baseline text differs from the current "x-src", which marks the line as edited since it
  // was dubbed. The split must not lose that by taking a new baseline.
  x.originalTextOriginal = "before-src";
  x.originalTextTranslated = x.textTranslated;
  x.originalStartTime = 9.5;  // moved by +0.5 after it was dubbed
  x.originalEndTime = 13.5;
  x.originalSpeakerId = "spk1";
  x.needsRedub = true;
  p.subtitles = {x};
  store_->UpdateProject(p);  // the record as the caller read it

  // The server's answer: the first half keeps the id, the second half is new and undubbed.
  SubtitleItem first = line("x", 10, 12);
  first.originAudioPath = makeToneWav(dir / "x_ori.wav", 2).string();
  SubtitleItem second = line("x2", 12, 14);
  second.speakerName = "spk1";
  second.bgmPath = makeToneWav(dir / "x2_bgm.wav", 1).string();
  // The halves go in reversed, so the order checked below comes from sorting by start time.
  service().ApplyAudioEditResults(p, {second, first});

  ASSERT_EQ(p.subtitles.size(), 2u);
  const SubtitleItem& f = p.subtitles[0];
  EXPECT_EQ(f.id, "x");
  EXPECT_EQ(f.style.fontFamily, "Kaiti");
  EXPECT_TRUE(f.locked);
  EXPECT_EQ(f.originalTextOriginal, "before-src");
  EXPECT_DOUBLE_EQ(f.originalStartTime, 9.5);
  // The end went from 14 to 12, so its baseline goes from 13.5 to 11.5. The start did not move and
  // keeps 9.5. The user's earlier shift of 0.5 s is still there to be seen.
  EXPECT_DOUBLE_EQ(f.originalEndTime, 11.5);  // the end baseline moved with the end
  EXPECT_TRUE(f.needsRedub);
  EXPECT_NEAR(f.originAudioDuration, 2, 0.05);

  const SubtitleItem& s = p.subtitles[1];
  EXPECT_EQ(s.id, "x2");
  // The new half takes style, lock, volumes and clone model from the line it was cut from, as the
  // server's answer has none of them.
  EXPECT_EQ(s.style.fontFamily, "Kaiti");
  EXPECT_TRUE(s.locked);
  EXPECT_EQ(s.speakerName, "Anna");  // its own name equalled its speaker id
  EXPECT_EQ(s.cloneModel, "qk-v02");
  ASSERT_TRUE(s.vocalVolume);
  EXPECT_EQ(*s.vocalVolume, 0);
  EXPECT_EQ(*s.bgmVolume, 0.4);
  // The new half starts a baseline of its own from its current time and text, rather than a
  // shifted copy of the one x has.
  EXPECT_DOUBLE_EQ(s.originalStartTime, 12);
  EXPECT_EQ(s.originalTextOriginal, "x2-src");
  EXPECT_TRUE(s.needsRedub);  // x was dubbed, the new half is not
  EXPECT_NEAR(s.bgmDuration, 1, 0.05);
  EXPECT_EQ(p.status, "uploaded");

  EXPECT_EQ(decodeProject(readFile(dir / "project.json")).subtitles.size(), 2u);

  // An empty answer must be refused before the project is touched, or every subtitle would be
  // lost.
  Project unchanged = p;
  try {
    service().ApplyAudioEditResults(p, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "empty audio edit result");
  }
  EXPECT_EQ(p.subtitles.size(), unchanged.subtitles.size());
}

TEST_F(DubbingServiceStore, GeneratedSubtitlesRebuildOnlyTheSubtitleTrack) {
  Project p = store_->CreateProject("generated", "/media/gen.mp4");
  p.status = "media_ready";
  store_->UpdateProject(p);
  // Lines are sorted and get their baseline here as well, but the status stays as it was, while
  // dubbing results set it to "dubbed".
  service().ApplyGeneratedSubtitles(p, {line("b", 2, 3), line("a", 0, 1)});
  EXPECT_EQ(p.subtitles[0].id, "a");
  EXPECT_EQ(p.subtitles[0].originalEndTime, 1);
  ASSERT_EQ(p.tracks.size(), 1u);
  EXPECT_EQ(p.tracks[0].id, "track_subtitle_1");
  EXPECT_EQ(p.status, "media_ready");
}

TEST_F(DubbingServiceStore, LoadPathRepairsAndHydrates) {
  Project p;
  p.id = "loaded";
  p.name = "loaded";
  p.serviceMode = "local";
  p.status = kStatusDubbed;
  // The stored length is shorter than the last line, which ends at 63.5 s. This is the state that
  // the load has to repair.
  p.duration = 60;
  p.videoPath = "/media/source.mp4";
  p.tracks = BuildInitialTracks(p, {});
  SubtitleItem a = line("a", 0, 30);
  a.cloneAudioPath = "/dub/a.wav";
  SubtitleItem b = line("b", 30, 63.5);
  b.cloneAudioPath = "/dub/b.wav";
  p.subtitles = {a, b};
  InitializeOriginalBaseline(p.subtitles);
  // Written past the store, since a save or load through it might repair the length before the
  // test begins.
  writeProject(p);
  const fs::path dir = folder(p.id);
  writeFile(dir / "translation.json", R"([
    {"id":"a","text":"a-src","translation":"a-tr","start":0,"end":30,"clone_audio_path":"/dub/a.wav",
     "final_audio_path":"/ref/a.wav","final_text":"ref text","subtitle_slices":[{"start":0,"end":30,"translation":"a-tr"}]},
    {"id":"b","text":"b-src","translation":"b-tr","start":30,"end":63.5,"clone_audio_path":"/dub/b.wav",
     "duration_policy":{"status":"needs_review","candidate_audio_path":"/cand/b.wav"}}])");
  // Read before the first load, because that load rewrites the file and the backup is compared
  // with these exact bytes.
  const std::string original = readFile(dir / "project.json");

  Project loaded = store_->GetProject("loaded");
  EXPECT_DOUBLE_EQ(loaded.duration, 63.5);
  EXPECT_EQ(readFile(dir / kTimelineBackupFile), original);
  EXPECT_DOUBLE_EQ(decodeProject(readFile(dir / "project.json")).duration, 63.5);
  ASSERT_TRUE(loaded.subtitles[0].cloneReference);
  // The entry for a has final_audio_path and final_text but no explicit reference, and the
  // reference on the loaded line is marked as legacy.
  EXPECT_EQ(loaded.subtitles[0].cloneReference->source, "legacy");
  EXPECT_EQ(loaded.subtitles[0].subtitleSlices.size(), 1u);
  EXPECT_EQ(loaded.subtitles[1].durationPolicy.get()["status"], "needs_review");
  EXPECT_EQ(loaded.subtitles[1].candidateAudioPath, "/cand/b.wav");
  // Hydration stays in memory: the file has neither.
  EXPECT_FALSE(decodeProject(readFile(dir / "project.json")).subtitles[0].cloneReference);

  // Importing the same file from another folder runs the same hooks there.
  TempDir elsewhere;
  // The copy still has the 60 s length, as only the store's own object was repaired. This folder
  // has no translation.json, so the length repair must work without one.
  Project stale = p;
  stale.id = "imported";
  writeFile(elsewhere / "project.json", encodeProjectFile(stale));
  Project opened = store_->OpenProjectFile((elsewhere / "project.json").string());
  EXPECT_DOUBLE_EQ(opened.duration, 63.5);
  EXPECT_TRUE(fs::exists(elsewhere / kTimelineBackupFile));
}

// Recovery works from two files in the project folder: project.json, which still says "failed",
// and translation.json with the finished result. The tests vary their modification times and
// whether their contents agree.
class LocalDubbingRecovery : public DubbingServiceStore {
 protected:
  // A project left "failed" by an interrupted dubbing whose server run finished anyway.
  void SetUp() override {
    p_.id = "rec";
    p_.name = "rec";
    p_.serviceMode = "local";
    p_.status = kStatusFailed;
    p_.duration = 4;
    p_.videoPath = "/media/source.mp4";
    p_.tracks = BuildInitialTracks(p_, {});
    p_.subtitles = {line("a", 0, 1), line("b", 1, 2), line("c", 2, 3)};
    p_.subtitles[2].isBgm = true;
    // Run after c is marked as background, so the baseline belongs to the final lines and nothing
    // looks edited.
    InitializeOriginalBaseline(p_.subtitles);
    writeProject(p_);
    dir_ = folder(p_.id);
    // The files named in the result have to exist, because a missing product makes recovery
    // refuse. The group's adjusted clip lasts 2 s and the plain one 2.2 s, so the measured length
    // tells them apart.
    makeToneWav(dir_ / "g.wav", 2.2);
    makeToneWav(dir_ / "g_adj.wav", 2);
    // Plain bytes do for the videos, as recovery succeeds with them in these tests.
    writeFile(dir_ / "g.mp4", "video bytes");
    writeFile(dir_ / "c.mp4", "video bytes");
    // a and b were merged into one group segment of their speaker; c is a background piece.
    result_ = R"([
      {"id":"grp","text":"a-src b-src","translation":"a-tr b-tr","speaker":"spk1","start":0,"end":2.2,
       "clone_audio_path":")" +
              (dir_ / "g.wav").string() + R"(","clone_audio_adjust_path":")" + (dir_ / "g_adj.wav").string() +
              R"(","seg_adjust_video_path":")" + (dir_ / "g.mp4").string() + R"(",
       "dubbing_group":{"members":[{"id":"a","text":"a-src","translation":"a-tr"},{"id":"b","text":"b-src","translation":"b-tr"}]}},
      {"id":"c","text":"c-src","translation":"c-tr","is_bgm":true,"start":2.2,"end":3.2,
       "seg_adjust_video_path":")" +
              (dir_ / "c.mp4").string() + R"("}])";
    writeFile(dir_ / "translation.json", result_);
  }
  // Call this after the last write to either file, since writing sets a new modification time and
  // would undo it.
  void times(time_t project, time_t result) {
    setMtime(dir_ / "project.json", project);
    setMtime(dir_ / "translation.json", result);
  }
  Project p_;
  fs::path dir_;
  std::string result_;
};

TEST_F(LocalDubbingRecovery, GatedByModificationTimes) {
  // Loaded before the times are set, because a load may rewrite project.json and change its time.
  Project p = store_->GetProject("rec");
  // Equal times do not count as newer, so nothing is recovered. In the next case the project was
  // saved after the result, and that later save wins.
  times(1700000000, 1700000000);
  EXPECT_FALSE(service().RecoverCompletedLocalDubbing(p));
  times(1700000100, 1700000000);
  EXPECT_FALSE(service().RecoverCompletedLocalDubbing(p));
  // A refusal must leave nothing behind, and the backup is made only when recovery goes ahead.
  EXPECT_FALSE(fs::exists(dir_ / kRecoveryBackupFile));
  EXPECT_EQ(p.status, "failed");

  times(1700000000, 1700000000);
  setMtime(dir_ / "translation.json", 1700000000, 1);  // one nanosecond later is later
  const std::string original = readFile(dir_ / "project.json");
  ASSERT_TRUE(service().RecoverCompletedLocalDubbing(p));
  EXPECT_EQ(p.status, "dubbed");
  // Three lines become two: the group takes the place of a and b, and c stays as it is.
  ASSERT_EQ(p.subtitles.size(), 2u);
  EXPECT_EQ(p.subtitles[0].id, "grp");
  EXPECT_EQ(p.subtitles[0].dubbingGroupSize, 2);
  // The adjusted clip of 2 s is measured, not the plain one of 2.2 s.
  EXPECT_NEAR(p.subtitles[0].cloneAudioAdjustDuration, 2, 0.05);
  EXPECT_EQ(readFile(dir_ / kRecoveryBackupFile), original);
  // The backup can be read and written by its owner alone. The mask drops everything but the
  // permission bits before comparing.
  EXPECT_EQ(fs::status(dir_ / kRecoveryBackupFile).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(decodeProject(readFile(dir_ / "project.json")).status, "dubbed");
  EXPECT_TRUE(logged("[DubbingRecovery] project=rec 已从完整 translation.json 恢复配音及轨道: segments=2"));
  // Once dubbed it never acts again.
  EXPECT_FALSE(service().RecoverCompletedLocalDubbing(p));
}

TEST_F(LocalDubbingRecovery, SecondAttemptKeepsTheFirstBackup) {
  // A backup that exists already is kept, so the state before the first recovery is not replaced
  // by a later one. Recovery still goes ahead.
  writeFile(dir_ / kRecoveryBackupFile, "first backup");
  Project p = store_->GetProject("rec");
  times(1700000000, 1700000050);
  ASSERT_TRUE(service().RecoverCompletedLocalDubbing(p));
  EXPECT_EQ(readFile(dir_ / kRecoveryBackupFile), "first backup");
}

TEST_F(LocalDubbingRecovery, InconsistentResultsAreRefusedWithALogLine) {
  // The edit changes a copy of the project. An empty result stands for the fixture's own, and an
  // empty reason means that the pair must be accepted. Other reasons are compared as whole texts.
  struct Case {
    const char* name;
    std::function<void(Project&)> edit;
    std::string result;
    const char* reason;
  };
  // Several cases cut the project down to one line. Otherwise the lines not covered by the short
  // result would be refused first, and the check in question would never be reached. In the last
  // case start and end are both 1, so a line of zero length counts as invalid.
  const std::vector<Case> cases = {
      {"member translation edited", [](Project& p) { p.subtitles[1].textTranslated = "edited"; }, "",
       "台词组成员已变化: b"},
      {"a line in no segment", [](Project& p) { p.subtitles.push_back(line("d", 3, 4)); }, "",
       "台词组未覆盖全部原片段"},
      {"member speaker differs", [](Project& p) { p.subtitles[0].speakerId = "spk9"; }, "", "台词组成员已变化: a"},
      {"duplicate segment", [](Project&) {},
       R"([{"id":"c","text":"c-src","translation":"c-tr","is_bgm":true},{"id":"c"}])", "片段 ID 重复: c"},
      {"unknown single segment", [](Project&) {}, R"([{"id":"zz","start":0,"end":1}])", "未知片段: zz"},
      {"empty list", [](Project&) {}, "[]", "片段数量不一致"},
      {"missing produced file", [](Project& p) { p.subtitles = {p.subtitles[0]}; },
       R"([{"id":"a","text":"a-src","translation":"a-tr","start":0,"end":1,"clone_audio_path":"/nope.wav"}])",
       "片段产物未完整生成: a"},
      {"held for review counts as speech without files", [](Project& p) { p.subtitles = {p.subtitles[0]}; },
       R"([{"id":"a","text":"a-src","translation":"a-tr","start":0,"end":1,"duration_policy":{"status":"needs_review"}}])",
       ""},
      {"only background pieces", [](Project& p) { p.subtitles = {p.subtitles[2]}; },
       R"([{"id":"c","text":"c-src","translation":"c-tr","is_bgm":true,"start":2,"end":3,"duration_policy":{"status":"needs_review"}}])",
       "没有配音片段"},
      {"invalid time", [](Project& p) { p.subtitles = {p.subtitles[0]}; },
       R"([{"id":"a","text":"a-src","translation":"a-tr","start":1,"end":1}])", "片段时间无效: a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one edit from leaking into the next.
    Project p = p_;
    c.edit(p);
    const std::string result = c.result.empty() ? result_ : c.result;
    if (std::string(c.reason).empty()) {
      EXPECT_NO_THROW(completedLocalDubbing(p, result));
      continue;
    }
    try {
      completedLocalDubbing(p, result);
      // Reached only when nothing was thrown. It leaves the whole test, so later cases are not run
      // after it.
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.reason);
    }
  }

  // Through the service a refusal is a logged "not now", never an error.
  Project p = store_->GetProject("rec");
  // The edit is in memory only and project.json stays as it was, so the refusal comes from the
  // project the caller passed in.
  p.subtitles[1].textTranslated = "edited";
  times(1700000000, 1700000050);
  // The same mismatch that throws in completedLocalDubbing above comes back from the service as
  // false, with its reason in the log.
  EXPECT_FALSE(service().RecoverCompletedLocalDubbing(p));
  EXPECT_TRUE(logged("[DubbingRecovery] project=rec 暂不恢复: 台词组成员已变化: b"));
  EXPECT_FALSE(fs::exists(dir_ / kRecoveryBackupFile));
}

TEST_F(LocalDubbingRecovery, BoundGetProjectRecovers) {
  Bindings bindings;
  ProjectBindingDeps deps;
  // The bindings get a plain pointer to the store. The fixture owns it and outlives these locals.
  deps.store = store_.get();
  deps.recoverCompletedLocalDubbing =
      makeRecoverCompletedLocalDubbing(*store_, [this](const std::string& m) { logs_.push_back(m); });
  registerProjectBindings(bindings, std::move(deps));
  times(1700000000, 1700000050);
  nlohmann::json result = bindings.call("GetProject", nlohmann::json::array({"rec"}));
  EXPECT_EQ(result["status"], "dubbed");
  // Asked of the store again, to show that the recovery was saved and not just put into the reply.
  EXPECT_EQ(store_->GetProject("rec").status, "dubbed");

  // A recovery that cannot read its own files fails the read with the recovery text.
  Project failed = p_;
  failed.id = "rec2";
  writeProject(failed);
  // A folder under the result's name exists and can be newer than the project, so it passes the
  // time check and fails only when it is read. Unlike a refused result, that is reported as an
  // error.
  fs::create_directories(folder("rec2") / "translation.json");
  setMtime(folder("rec2") / "project.json", 1700000000);
  setMtime(folder("rec2") / "translation.json", 1700000050);
  try {
    bindings.call("GetProject", nlohmann::json::array({"rec2"}));
    FAIL();
  } catch (const Error& e) {
    // Only the start is compared, because the rest of the message depends on how the read failed.
    EXPECT_EQ(std::string(e.what()).rfind("恢复本地配音结果失败: ", 0), 0u) << e.what();
  }
}
