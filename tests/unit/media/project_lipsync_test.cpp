// The project's lip-sync state file, its revision and the validity rule every reader goes through.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/build_settings.h"
#include "media/export_encoding.h"
#include "media/project_lipsync.h"
#include "models/timeline_names.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"
#include "util/hex.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::fileMode;
using test::TempDir;

// Two lines back to back, 0-2 and 2-4, fill the 4 s project. Their segment and voice files are
// real because projectLipSyncRevision inspects them. source.mp4 is only named and never written,
// so the revision must not depend on its presence.
struct LipSyncProject {
  TempDir dir;
  // Initialized from dir, so it must stay declared after it. The project folder is a subfolder,
  // which leaves room beside it for files that count as outside.
  fs::path folder = dir / "project";
  Project project;

  LipSyncProject() {
    fs::create_directories(folder);
    project.id = "p1";
    project.duration = 4;
    project.videoPath = (dir / "source.mp4").string();
    for (int i = 0; i < 2; ++i) {
      SubtitleItem s;
      s.id = "s" + std::to_string(i);
      s.startTime = 2 * i;
      s.endTime = 2 * i + 2;
      s.textTranslated = "line <" + std::to_string(i) + ">";
      s.speakerId = "spk";
      s.cloneModel = "model";
      // These inputs lie beside the project folder, not in it. That is allowed for the timeline's
      // files; only the paths named in the state file are confined to the folder.
      s.segAdjustVideoPath = file("seg" + std::to_string(i) + ".mp4");
      s.cloneAudioAdjustPath = file("voice" + std::to_string(i) + ".wav");
      project.subtitles.push_back(s);
    }
    project.tracks.push_back(test::mainVideoTrack(project.videoPath, 4));
  }
  // Const because only the disk changes. Calling it again with the same name rewrites the file,
  // and a newer modification time alone changes the revision of a project that uses it.
  std::string file(const std::string& name, const std::string& content = "data") const {
    test::writeFile(dir / name, content);
    return (dir / name).string();
  }
  std::string inFolder(const std::string& name) const {
    test::writeFileMakingFolders(folder / "lipsync" / name, "data");
    return (folder / "lipsync" / name).string();
  }
  // A ready state whose result is valid for the project as it stands.
  ProjectLipSyncState ready() const {
    // Each call writes the three files again and computes the revision from the project as it is
    // now. A later edit to the project or its input files therefore makes an earlier returned
    // state stale. The frame count fits the rest: 25 fps * 4 s = 100.
    ProjectLipSyncState s;
    s.renderProfile = projectLipSyncProfileLabel();
    s.enabled = true;
    s.status = "ready";
    s.revision = projectLipSyncRevision(project);
    s.taskId = "task-1";
    // The run writes its driver and result inside the project's folder.
    s.voicePath = inFolder("driver-voice.wav");
    s.videoPath = inFolder("driver-video.mp4");
    s.resultPath = inFolder("lipsync-video.mp4");
    s.fps = 25;
    s.frames = 100;
    s.duration = 4;
    return s;
  }
};

// Matches the state file's name anywhere in an entry's name, so a leftover is found whatever
// prefix or suffix the save gave it. Subfolders are not searched.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name != "lipsync_state.json" && name.find("lipsync_state.json") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(ProjectLipSyncState, SaveWritesTheWholeFilePrivatelyAndReadsBack) {
  LipSyncProject p;
  ProjectLipSyncState s = p.ready();
  // Sets the one optional field that ready() leaves empty, so that all twelve keys must appear in
  // the file.
  s.error = "old";
  saveProjectLipSync(p.folder, s);
  const fs::path file = p.folder / "lipsync_state.json";
  EXPECT_EQ(fileMode(file), 0600u);
  EXPECT_TRUE(temporaries(p.folder).empty());
  // The ordered type keeps the keys as they stand in the file; the plain json type would sort them
  // and hide a change of order.
  const nlohmann::ordered_json written = nlohmann::ordered_json::parse(test::readFile(file));
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"renderProfile", "enabled", "status", "revision", "taskId", "videoPath",
                                            "voicePath", "resultPath", "error", "fps", "frames", "duration"}));
  // The file ends with the closing brace, without a newline.
  EXPECT_EQ(test::readFile(file).back(), '}');

  ProjectLipSyncState back = readProjectLipSync(p.folder);
  // Both sides are compared in encoded form, which covers every field the file can hold.
  EXPECT_EQ(encodeProjectLipSync(back), encodeProjectLipSync(s));

  // Empty optional fields stay out of the file.
  saveProjectLipSync(p.folder, ProjectLipSyncState{});
  // Pins the exact text, including the two-space indent. enabled, status, revision, fps, frames
  // and duration are written even when empty or zero; the other six keys are left out.
  EXPECT_EQ(test::readFile(file),
            "{\n  \"enabled\": false,\n  \"status\": \"\",\n  \"revision\": \"\",\n  \"fps\": 0,\n  \"frames\": 0,\n"
            "  \"duration\": 0\n}");
}

TEST(ProjectLipSyncState, AFailedSaveLeavesNothingAndALinkIsReplaced) {
  LipSyncProject p;
  // A folder at the file's name: the rename over it fails, and what was there stays as it was.
  fs::create_directories(p.folder / "lipsync_state.json" / "inside");
  // The error must reach the caller, and the temporary file must be removed on this path too.
  EXPECT_FALSE(errorOf([&] { saveProjectLipSync(p.folder, p.ready()); }).empty());
  EXPECT_TRUE(fs::is_directory(p.folder / "lipsync_state.json" / "inside"));
  EXPECT_TRUE(temporaries(p.folder).empty());
  fs::remove_all(p.folder / "lipsync_state.json");

  // A link at the file's name is replaced, never written through.
  test::writeFile(p.dir / "victim.txt", "the user's text");
  fs::create_symlink(p.dir / "victim.txt", p.folder / "lipsync_state.json");
  saveProjectLipSync(p.folder, p.ready());
  EXPECT_EQ(test::readFile(p.dir / "victim.txt"), "the user's text");
  EXPECT_FALSE(fs::is_symlink(p.folder / "lipsync_state.json"));
  EXPECT_EQ(readProjectLipSync(p.folder).status, p.ready().status);
  EXPECT_EQ(test::fileMode(p.folder / "lipsync_state.json"), 0600u);

  // Saving does not create the project folder; a missing one is an error.
  EXPECT_FALSE(errorOf([&] { saveProjectLipSync(p.dir / "missing-folder", p.ready()); }).empty());
}

TEST(ProjectLipSyncState, ReadingRefusesBrokenFiles) {
  LipSyncProject p;
  EXPECT_FALSE(readProjectLipSync(p.folder).enabled) << "no file: lip sync off";
  // In turn: broken syntax, a list where an object is needed, a string for a boolean, and a
  // fraction for a whole number. None may be read as "lip sync off", which is reserved for a
  // missing file.
  for (const char* text : {"{broken", "[]", R"({"enabled":"yes"})", R"({"frames":250.5})"}) {
    test::writeFile(p.folder / "lipsync_state.json", text);
    EXPECT_FALSE(errorOf([&] { readProjectLipSync(p.folder); }).empty()) << text;
  }
  // 250.0 is accepted since it has no fractional part, unlike 250.5 above. Unknown keys are
  // ignored.
  test::writeFile(p.folder / "lipsync_state.json", R"({"enabled":true,"frames":250.0,"unknown":1})");
  EXPECT_EQ(readProjectLipSync(p.folder).frames, 250);
}

TEST(ProjectLipSyncState, SwitchingOffMarksDisabledAndKeepsTheRest) {
  LipSyncProject p;
  // No state file exists yet, so this call has to create one. It sets the switch only; the status
  // stays empty until a run fills it.
  SetProjectLipSyncEnabled(p.folder, true);
  ProjectLipSyncState fresh = readProjectLipSync(p.folder);
  EXPECT_TRUE(fresh.enabled);
  EXPECT_EQ(fresh.status, "");

  const ProjectLipSyncState ready = p.ready();
  saveProjectLipSync(p.folder, ready);
  // Only the switch and the status change. The result path and task stay on record, so switching
  // off does not lose them.
  SetProjectLipSyncEnabled(p.folder, false);
  ProjectLipSyncState off = readProjectLipSync(p.folder);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.status, "disabled");
  EXPECT_EQ(off.resultPath, ready.resultPath);
  EXPECT_EQ(off.taskId, ready.taskId);
  // Switching on again does not bring "ready" back, so the kept result is not accepted until a run
  // writes a new status.
  SetProjectLipSyncEnabled(p.folder, true);
  EXPECT_EQ(readProjectLipSync(p.folder).status, "disabled") << "only a run changes it";

  test::writeFile(p.folder / "lipsync_state.json", "{broken");
  // The old state is read before anything is written, so a file that cannot be parsed stops the
  // change and keeps its bytes.
  EXPECT_FALSE(errorOf([&] { SetProjectLipSyncEnabled(p.folder, true); }).empty());
  EXPECT_EQ(test::readFile(p.folder / "lipsync_state.json"), "{broken") << "nothing written";
}

TEST(ProjectLipSyncRevision, FollowsWhatTheResultDependsOn) {
  LipSyncProject p;
  // Reference value for the unchanged project; the 64 characters are the hex form of a SHA-256
  // digest.
  const std::string base = projectLipSyncRevision(p.project);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(projectLipSyncRevision(p.project), base);

  // The stored form read back is the same project.
  EXPECT_EQ(projectLipSyncRevision(decodeProject(encodeProjectFile(p.project))), base);

  // Same bytes, new modification time: the file counts as rewritten.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The pause before this write keeps the two modification times apart even where the file clock
  // moves in coarse steps.
  test::writeFile(p.project.subtitles[1].cloneAudioAdjustPath, "data");
  EXPECT_NE(projectLipSyncRevision(p.project), base);
  // The rewrite has already moved the revision away from base, so the edits below need this new
  // reference. Compared with base they would differ even if the edit itself had no effect.
  const std::string rewritten = projectLipSyncRevision(p.project);

  Project moved = p.project;
  // Both edits are made on copies. A shift of 1 ms in a line, or a shorter clip on the main track,
  // is enough to change the revision.
  moved.subtitles[0].endTime = 1.999;
  EXPECT_NE(projectLipSyncRevision(moved), rewritten);
  Project touched = p.project;
  touched.tracks[0].clips[0].duration = 3.5;
  EXPECT_NE(projectLipSyncRevision(touched), rewritten);

  // A background line's dubbed audio is no part of it.
  Project bgm = p.project;
  bgm.subtitles[0].isBgm = true;
  // Taken after the flag is set, so the two values compared differ in the audio path alone and the
  // effect of the flag itself stays out of it.
  const std::string bgmRevision = projectLipSyncRevision(bgm);
  bgm.subtitles[0].cloneAudioAdjustPath = (p.dir / "missing.wav").string();
  EXPECT_EQ(projectLipSyncRevision(bgm), bgmRevision);

  Project missing = p.project;
  // A missing segment makes the revision fail with the path in the message instead of giving a
  // hash without that file. The empty file below is refused as well.
  missing.subtitles[1].segAdjustVideoPath = (p.dir / "gone.mp4").string();
  EXPECT_EQ(errorOf([&] { projectLipSyncRevision(missing); }), "对口型素材不存在: " + (p.dir / "gone.mp4").string());
  missing.subtitles[1].segAdjustVideoPath = p.file("empty.mp4", "");
  EXPECT_FALSE(errorOf([&] { projectLipSyncRevision(missing); }).empty());
}

TEST(ProjectLipSyncRevision, AnEmptyProjectHashesEmptyLists) {
  // The exact bytes that are hashed for a default project. Key order, number format and [] for
  // empty lists are all part of the revision, so a change to any of them makes the states already
  // stored on disk stale.
  const std::string bytes = R"({"Version":1,"Duration":0,"Source":"","Removed":"","Items":[],"Files":[],"Tracks":[]})";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  EXPECT_EQ(projectLipSyncRevision(Project{}), hexEncode(digest, sizeof digest));
}

TEST(CurrentProjectLipSync, AcceptsOnlyAReadyResultOfThisTimeline) {
  LipSyncProject p;
  EXPECT_FALSE(CurrentProjectLipSync(p.project, p.folder).enabled) << "no file";

  // Every case below starts from this state, and it is accepted first; otherwise a refusal could
  // come from the fixture and not from the change.
  const ProjectLipSyncState ready = p.ready();
  saveProjectLipSync(p.folder, ready);
  EXPECT_EQ(CurrentProjectLipSync(p.project, p.folder).resultPath, ready.resultPath);

  // Each case spoils one thing in a valid state. Some also create files or links, and these stay
  // on disk for the later cases, so their names must not clash.
  struct Case {
    const char* name;
    std::function<void(ProjectLipSyncState&)> change;
  };
  const std::vector<Case> invalid = {
      {"processing", [](ProjectLipSyncState& s) { s.status = "processing"; }},
      {"no profile", [](ProjectLipSyncState& s) { s.renderProfile.clear(); }},
      {"other profile", [](ProjectLipSyncState& s) { s.renderProfile = "wenet-minus120-v1/force8gb"; }},
      {"stale revision", [](ProjectLipSyncState& s) { s.revision = std::string(64, '0'); }},
      {"result missing", [&](ProjectLipSyncState& s) { s.resultPath = (p.dir / "none.mp4").string(); }},
      {"voice empty", [&](ProjectLipSyncState& s) { s.voicePath = p.file("empty.wav", ""); }},
      // The state file is read back from the project's folder (maybe one the user opened): it names
      // nothing outside it.
      {"result outside the folder", [&](ProjectLipSyncState& s) { s.resultPath = p.file("elsewhere.mp4"); }},
      {"voice outside the folder", [&](ProjectLipSyncState& s) { s.voicePath = p.file("elsewhere.wav"); }},
      {"result through ..",
       [&](ProjectLipSyncState& s) { s.resultPath = (p.folder / ".." / "lipsync-video.mp4").string(); }},
      // Nor through a link, even one that leads back inside: the name is what readers open later,
      // and a link can be pointed elsewhere by then.
      {"result a link in the folder",
       [&](ProjectLipSyncState& s) {
         // s still names the valid result here, so the link leads to a good file inside the
         // folder. The refusal is therefore due to the link itself and not to its target.
         fs::create_symlink(s.resultPath, p.folder / "lipsync" / "link.mp4");
         s.resultPath = (p.folder / "lipsync" / "link.mp4").string();
       }},
      {"result named outside, leading inside",
       [&](ProjectLipSyncState& s) {
         // The reverse position: the link lies outside the project folder and its target inside.
         // Resolving the path alone would accept it.
         fs::create_symlink(s.resultPath, p.dir / "outside.mp4");
         s.resultPath = (p.dir / "outside.mp4").string();
       }},
      {"voice through a linked folder",
       [&](ProjectLipSyncState& s) {
         // Here the last part of the path is an ordinary file and only a folder on the way is a
         // link, so checking just the file itself would miss it.
         fs::create_symlink(p.folder / "lipsync", p.folder / "via");
         s.voicePath = (p.folder / "via" / "driver-voice.wav").string();
       }},
  };
  for (const Case& c : invalid) {
    // A fresh copy per case, so that changes to the state do not add up.
    ProjectLipSyncState s = ready;
    c.change(s);
    saveProjectLipSync(p.folder, s);
    // Every reason gives the same message, so the case name is what tells the failures apart.
    EXPECT_EQ(errorOf([&] { CurrentProjectLipSync(p.project, p.folder); }), kProjectLipSyncInvalid) << c.name;
  }

  // Switched off, whatever else it holds, means plain dubbing.
  ProjectLipSyncState off = ready;
  // The switch is looked at before the rest: with it off, a failed status raises no error.
  off.enabled = false;
  off.status = "failed";
  saveProjectLipSync(p.folder, off);
  EXPECT_FALSE(CurrentProjectLipSync(p.project, p.folder).enabled);

  // A timeline whose files are gone is changed: the state no longer fits.
  saveProjectLipSync(p.folder, ready);
  // The revision cannot be computed without this file. An error is required, not a quiet "off";
  // its text is left open.
  fs::remove(p.project.subtitles[0].segAdjustVideoPath);
  EXPECT_FALSE(errorOf([&] { CurrentProjectLipSync(p.project, p.folder); }).empty());
}

TEST(CurrentProjectLipSync, AForce8GBBuildRecordsAndAcceptsItsOwnLabel) {
  LipSyncProject p;
  // Taken before the override, so it carries the plain label. It must be refused while the
  // override is active, even though the timeline has not changed.
  const ProjectLipSyncState shipped = p.ready();
  overrideForce8GBTestBuild("true");
  EXPECT_EQ(projectLipSyncProfileLabel(), "wenet-minus120-v1/force8gb");
  saveProjectLipSync(p.folder, shipped);
  EXPECT_EQ(errorOf([&] { CurrentProjectLipSync(p.project, p.folder); }), kProjectLipSyncInvalid);
  ProjectLipSyncState forced = shipped;
  forced.renderProfile = projectLipSyncProfileLabel();
  saveProjectLipSync(p.folder, forced);
  EXPECT_TRUE(CurrentProjectLipSync(p.project, p.folder).enabled);
  overrideForce8GBTestBuild("TRUE");  // only exactly "true" counts
  EXPECT_EQ(projectLipSyncProfileLabel(), "wenet-minus120-v1");
  // The override belongs to the process and not to this fixture, so it has to be cleared or the
  // tests that run later would see it.
  overrideForce8GBTestBuild(std::nullopt);
  EXPECT_EQ(force8GBTestBuild(), "false");
}

TEST(ExportFrameDuration, ReadsRateFractions) {
  struct Case {
    std::string text;
    double want;
  };
  // The frame time is denominator / numerator: 25/1 gives 1 / 25 = 0.04 s. Anything but two
  // positive whole numbers around a single slash gives 0, including a bare "25" and a leading
  // space. No input here raises an error, so 0 stands for an unusable rate.
  for (const Case& c : std::vector<Case>{{"25/1", 0.04},
                                         {"30000/1001", 1001.0 / 30000},
                                         {"24000/1001", 1001.0 / 24000},
                                         {"25", 0},
                                         {"0/1", 0},
                                         {"25/0", 0},
                                         {"-25/1", 0},
                                         {"a/1", 0},
                                         {"1/2/3", 0},
                                         {" 25/1", 0},
                                         {"", 0}}) {
    // Allows for the last bits of rounding in the division, which matters for rates such as 1001 /
    // 30000 that have no exact binary form.
    EXPECT_DOUBLE_EQ(exportFrameDuration(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarvio
