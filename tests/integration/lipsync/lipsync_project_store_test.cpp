// The lip-sync project store on disk: records, the recent list, working folders, recordings made
// in the interface and imported audio.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "lipsync/lipsync_project_manager.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"
#include "util/base64.h"
#include "util/json_io.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::errorOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Ids that don't name a project are refused with this text by most store calls; SaveRecordedAudio
// words it differently, and the tests require just some error from Update.
const std::string kInvalid = "请选择有效的数字人项目";

// Member order matters: the initialiser of m calls open(), which uses root and hands out a
// callback writing to logs, so both have to be declared before m. They are then also destroyed
// after it. The callback holds this, so a Store must stay where it was built.
struct Store {
  TempDir root;
  std::vector<std::string> logs;
  std::shared_ptr<LipSyncProjectManager> m = open();
  // Builds another manager over the same root. Assigning the result to m stands for a restart:
  // what the new manager knows has to come from disk.
  std::shared_ptr<LipSyncProjectManager> open() {
    return NewLipSyncProjectManager(root.path(), [this](const std::string& l) { logs.push_back(l); });
  }
  fs::path recent() const { return root / "recent_lipsync_projects.json"; }
  // Reads project.json directly and not through the manager, so a test can tell what was written
  // from what Get returns.
  json stored(const std::string& id) const {
    return json::parse(readFile(root / "lipsync_projects" / id / "project.json"));
  }
  // Keeps the order and any repeats of List(), so comparing with a literal vector checks sorting
  // and duplicates together.
  std::vector<std::string> listedIDs() const {
    std::vector<std::string> ids;
    for (const auto& p : m->List()) ids.push_back(p.ID);
    return ids;
  }
};

TEST(LipSyncStore, CreateSaveListKeepModeAndNoDuplicates) {
  Store s;
  EXPECT_EQ(errorOf([&] { s.m->Create(""); }), "请选择原视频后再创建对口型项目");
  // The refusal comes before the first write: not even the projects folder has been created.
  EXPECT_FALSE(fs::exists(s.root / "lipsync_projects"));

  LipSyncProject a = s.m->Create("/videos/face one.mp4");
  EXPECT_TRUE(isLipSyncProjectID(a.ID));
  EXPECT_EQ(a.Name, "face one.mp4");
  EXPECT_EQ(a.Status, "draft");
  EXPECT_EQ(a.CloneLang, "zh");
  EXPECT_EQ(a.ServiceMode, "local");
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  const json file = s.stored(a.ID);
  // Empty subtitles are stored as an explicit null, while an unset scriptLLMProvider leaves its
  // key out.
  EXPECT_EQ(file["subtitles"], nullptr);
  EXPECT_FALSE(file.contains("scriptLLMProvider"));
  EXPECT_EQ(test::fileMode(s.root / "lipsync_projects" / a.ID / "project.json"), 0644u);
  LipSyncProject b = s.m->Create("/videos/b.mov");
  EXPECT_EQ(s.listedIDs(), (std::vector<std::string>{b.ID, a.ID}));

  // A save cannot move a project to another service mode; the saved project comes first, once.
  a.ServiceMode = "remote";
  a.ScriptText = "台词";
  a.Subtitles = {{1, 0, 1.5, "台词"}};
  a.ScriptLLMProvider = "deepseek";
  s.m->Update(a);
  EXPECT_EQ(s.m->Get(a.ID).ServiceMode, "local");
  EXPECT_EQ(s.stored(a.ID)["serviceMode"], "local");
  EXPECT_EQ(s.stored(a.ID)["scriptLLMProvider"], "deepseek");
  EXPECT_EQ(s.listedIDs(), (std::vector<std::string>{a.ID, b.ID}));
  const json recent = json::parse(readFile(s.recent()));
  ASSERT_EQ(recent.size(), 2u);
  // Entries in the list file carry the record's fields, not just its id, so a save has to refresh
  // this copy along with project.json.
  EXPECT_EQ(recent[0]["scriptText"], "台词");

  // An id without a stored file keeps its own (normalised) mode.
  LipSyncProject fresh = a;
  fresh.ID = "123e4567-e89b-42d3-a456-426614174000";
  fresh.ServiceMode = "  REMOTE ";
  s.m->Update(fresh);
  // The record copied from a has "local" on disk, but this id has no file to take a mode from, so
  // "  REMOTE " is trimmed, lower-cased and stored.
  EXPECT_EQ(s.stored(fresh.ID)["serviceMode"], "remote");
  EXPECT_EQ(errorOf([&] { s.m->Update(LipSyncProject()); }), "无效的对口型项目");

  // A new store reads the list back; the cache is not needed to get a project.
  s.m = s.open();
  EXPECT_EQ(s.listedIDs(), (std::vector<std::string>{fresh.ID, a.ID, b.ID}));
  EXPECT_EQ(s.m->Get(a.ID).Subtitles.size(), 1u);
  // rfind(prefix, 0) == 0 means "starts with". The text after the bracket is a detail of the
  // failure, so the test leaves it open.
  EXPECT_EQ(errorOf([&] {
              s.m->Get("00000000-0000-4000-8000-000000000000");
            }).rfind("对口型项目不存在: 00000000-0000-4000-8000-000000000000 (", 0),
            0u);

  s.m->Delete(b.ID);
  EXPECT_FALSE(fs::exists(s.root / "lipsync_projects" / b.ID));
  EXPECT_EQ(s.listedIDs(), (std::vector<std::string>{fresh.ID, a.ID}));
  s.m->Delete(b.ID);  // already gone: still fine
}

// Render states map to project states: "success" becomes completed, "processing" becomes
// rendering, and "failed" becomes completed or failed depending on whether an earlier result is
// stored.
TEST(LipSyncStore, RenderResults) {
  Store s;
  LipSyncProject p = s.m->Create("/v/face.mp4");
  EXPECT_EQ(errorOf([&] { s.m->SetRenderResult(p.ID, "success", ""); }), "对口型结果路径为空");
  // The refused success changed nothing: the project is still the draft that Create made.
  EXPECT_EQ(s.m->Get(p.ID).Status, "draft");
  // The path is recorded as given. No file is made for it here, so the store doesn't require one
  // to exist.
  s.m->SetRenderResult(p.ID, "success", "/r/one.mp4");
  EXPECT_EQ(s.m->Get(p.ID).Status, "completed");
  EXPECT_EQ(s.stored(p.ID)["resultVideoPath"], "/r/one.mp4");
  // A render over a result keeps it until a new one replaces it; a failed one leaves the project
  // finished with it.
  s.m->SetRenderResult(p.ID, "processing", "");
  EXPECT_EQ(s.stored(p.ID)["status"], "rendering");
  EXPECT_EQ(s.stored(p.ID)["resultVideoPath"], "/r/one.mp4");
  // The status has to reach the recent list as well as project.json, or the list would show a
  // stale state.
  EXPECT_EQ(json::parse(readFile(s.recent()))[0]["status"], "rendering");
  s.m->SetRenderResult(p.ID, "failed", "");
  EXPECT_EQ(s.m->Get(p.ID).Status, "completed");
  EXPECT_EQ(s.stored(p.ID)["resultVideoPath"], "/r/one.mp4");
  EXPECT_EQ(json::parse(readFile(s.recent()))[0]["status"], "completed");
  // Without a result a failed render is failed.
  LipSyncProject q = s.m->Create("/v/face.mp4");
  s.m->SetRenderResult(q.ID, "processing", "");
  s.m->SetRenderResult(q.ID, "failed", "");
  EXPECT_EQ(s.stored(q.ID)["status"], "failed");

  // Works on the stored record: a record removed from disk is not brought back from the cache.
  fs::remove(s.root / "lipsync_projects" / p.ID / "project.json");
  EXPECT_NE(errorOf([&] { s.m->SetRenderResult(p.ID, "failed", ""); }), "");
  EXPECT_FALSE(fs::exists(s.root / "lipsync_projects" / p.ID / "project.json"));
}

// Setting a new result deletes the file of the previous one, but just when that is a regular file
// lying directly in the project folder. The first part shows the deletion, the table the paths
// that must survive.
TEST(LipSyncStore, ANewResultReplacesTheEarlierFileInTheProjectFolder) {
  Store s;
  LipSyncProject p = s.m->Create("/v/face.mp4");
  const fs::path dir = s.root / "lipsync_projects" / p.ID;
  const fs::path outside = s.root / "elsewhere.mp4";
  // Inside the project but one level down, under inputs, where imported audio and recordings are
  // kept.
  const fs::path nested = dir / "inputs" / "kept.mp4";
  fs::create_directories(nested.parent_path());
  for (const fs::path& f : {dir / "one.mp4", dir / "two.mp4", dir / "three.mp4", outside, nested}) writeFile(f, "v");
  fs::create_directory(dir / "folder.mp4");
  fs::create_symlink(outside, dir / "link.mp4");

  s.m->SetRenderResult(p.ID, "success", (dir / "one.mp4").string());
  s.m->SetRenderResult(p.ID, "success", (dir / "two.mp4").string());
  EXPECT_FALSE(fs::exists(dir / "one.mp4"));
  EXPECT_EQ(s.stored(p.ID)["resultVideoPath"], (dir / "two.mp4").string());
  // The same result again removes nothing.
  s.m->SetRenderResult(p.ID, "success", (dir / "two.mp4").string());
  EXPECT_TRUE(fs::exists(dir / "two.mp4"));

  // What an earlier result names outside the project folder, below it, through a link, a folder or
  // the record itself stays.
  struct Case {
    // The last case starts with the project folder as text yet leaves it: inputs/.. is the
    // project, the next .. is lipsync_projects, the third is the root, which gives the outside
    // file. Comparing path prefixes without resolving the dots would accept it.
    fs::path earlier;
  } cases[] = {{outside},
               {nested},
               {dir / "link.mp4"},
               {dir / "folder.mp4"},
               {dir / "project.json"},
               {dir / "inputs" / ".." / ".." / ".." / "elsewhere.mp4"}};
  for (const auto& c : cases) {
    LipSyncProject r = s.m->Get(p.ID);
    r.ResultVideoPath = c.earlier.string();
    // Update plants the path as the stored earlier result. It does not delete the file named
    // before: from the second pass on that is three.mp4, which still exists after the loop.
    s.m->Update(r);
    s.m->SetRenderResult(p.ID, "success", (dir / "three.mp4").string());
    EXPECT_EQ(s.stored(p.ID)["resultVideoPath"], (dir / "three.mp4").string()) << c.earlier;
    // symlink_status looks at the entry itself, so link.mp4 is checked as a link. Its target is
    // checked separately after the loop.
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.earlier))) << c.earlier;
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_directory(dir / "folder.mp4"));
  EXPECT_TRUE(fs::exists(dir / "three.mp4"));
}

TEST(LipSyncStore, IdsThatAreNotProjectFoldersTouchNothingOutside) {
  Store s;
  LipSyncProject p = s.m->Create("/v/face.mp4");
  fs::create_directories(s.root / "victim");
  // With a project.json of its own this folder would pass for a project if "../victim" were simply
  // joined to lipsync_projects.
  writeFile(s.root / "victim" / "project.json", "{}");
  writeFile(s.root / "lipsync_projects" / "keep.txt", "x");
  const std::string inside = "../victim";
  // Joined to the projects folder, "" and "." name that folder itself, so a Delete would take all
  // projects with it. An absolute path replaces the left side of a path join. The id ending in a
  // slash has the 36 characters of a UUID, so a length check alone would let it through.
  for (const std::string& id : {std::string(""), inside, std::string("."), std::string("not-a-uuid"),
                                std::string("123e4567-e89b-42d3-a456-42661417400/"), s.root.path().string()}) {
    EXPECT_EQ(errorOf([&] { s.m->ProjectDirectory(id); }), kInvalid) << id;
    EXPECT_EQ(errorOf([&] { s.m->NewTaskDirectory(id, "audio"); }), kInvalid) << id;
    EXPECT_EQ(errorOf([&] { s.m->Get(id); }), kInvalid) << id;
    EXPECT_EQ(errorOf([&] { s.m->SetRenderResult(id, "failed", ""); }), kInvalid) << id;
    EXPECT_EQ(errorOf([&] { s.m->Delete(id); }), kInvalid) << id;
    LipSyncProject r = p;
    r.ID = id;
    EXPECT_NE(errorOf([&] { s.m->Update(r); }), "") << id;
    // "AAAA" is valid base64 and .wav an accepted format, so the id is what gets refused here.
    EXPECT_EQ(errorOf([&] { s.m->SaveRecordedAudio(id, "AAAA", ".wav"); }), "请先创建对口型项目") << id;
  }
  EXPECT_TRUE(fs::exists(s.root / "victim" / "project.json"));
  EXPECT_TRUE(fs::exists(s.root / "lipsync_projects" / "keep.txt"));
  EXPECT_TRUE(fs::exists(s.root / "lipsync_projects" / p.ID / "project.json"));
  // The other forms Go's UUID reader takes are plain names too.
  EXPECT_TRUE(isLipSyncProjectID("{123e4567-e89b-42d3-a456-426614174000}"));
  EXPECT_TRUE(isLipSyncProjectID("123e4567e89b42d3a456426614174000"));
}

TEST(LipSyncStore, WorkingFolders) {
  Store s;
  LipSyncProject p = s.m->Create("/v/face.mp4");
  const fs::path a = s.m->NewTaskDirectory(p.ID, "audio");
  const fs::path b = s.m->NewTaskDirectory(p.ID, "audio");
  // Two tasks of the same kind get separate folders, so neither can overwrite the other's files.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.is_absolute());
  EXPECT_EQ(a.parent_path(), s.root / "lipsync_projects" / p.ID / "audio");
  EXPECT_EQ(a.filename().string().rfind("task-", 0), 0u);
  EXPECT_TRUE(fs::is_empty(a));
  EXPECT_EQ(errorOf([&] { s.m->NewTaskDirectory(p.ID, "video"); }), "不支持的工程文件类型");
  fs::remove(s.root / "lipsync_projects" / p.ID / "project.json");
  // The project folder is still there, but without its project.json it no longer counts as a
  // project and gets no new task folders.
  EXPECT_EQ(errorOf([&] { s.m->NewTaskDirectory(p.ID, "audio"); }), "数字人项目文件不存在，请刷新项目列表");
}

TEST(LipSyncStore, ImportedAudioKeepsItsNameInFoldersOfItsOwn) {
  Store s;
  LipSyncProject p = s.m->Create("/v/face.mp4");
  TempDir src;
  // The contents are not real MP3 data and the import still succeeds, so it doesn't decode the
  // file. The capitals show that the extension is matched without regard to case.
  writeFile(src / "Voice.MP3", "mp3 bytes");
  writeFile(src / "notes.txt", "x");
  const std::string one = s.m->ImportAudio(p.ID, (src / "Voice.MP3").string());
  const std::string two = s.m->ImportAudio(p.ID, (src / "Voice.MP3").string());
  EXPECT_EQ(fs::path(one).filename(), "Voice.MP3");
  EXPECT_NE(fs::path(one).parent_path(), fs::path(two).parent_path());
  // The layout is inputs/<a folder per import>/Voice.MP3. The folder in between lets the same name
  // be imported twice without renaming or replacing.
  EXPECT_EQ(fs::path(one).parent_path().parent_path(), s.root / "lipsync_projects" / p.ID / "inputs");
  EXPECT_EQ(readFile(one), "mp3 bytes");
  EXPECT_EQ(errorOf([&] { s.m->ImportAudio(p.ID, (src / "notes.txt").string()); }), "不支持的音频文件格式");
  EXPECT_NE(errorOf([&] { s.m->ImportAudio(p.ID, (src / "missing.wav").string()); }), "");
}

TEST(LipSyncStore, RecordingsBecomeStereoWavAndTheSizeLimitIsExact) {
  Store s;
  LipSyncProject p = s.m->Create("/v/face.mp4");
  TempDir media;
  const fs::path webm = media / "take.webm";
  // The source is mono at 48000 Hz, unlike the expected stereo at 44100 Hz, so the checks below
  // pass only if the audio was really converted.
  test::runTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "1",
                 "-ar", "48000", "-c:a", "libopus", webm.string()});
  const std::string wav = s.m->SaveRecordedAudio(p.ID, base64::encode(readFile(webm)), ".WEBM");
  const fs::path folder = s.root / "lipsync_projects" / p.ID / "inputs" / "recordings";
  EXPECT_EQ(fs::path(wav).parent_path(), folder);
  const test::WavFile w = test::readWav(wav);
  EXPECT_EQ(w.sampleRate, 44100);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.bitsPerSample, 16);
  EXPECT_NEAR(w.seconds(), 1.0, 0.05);
  // Only the WAV stays: the temporary capture is gone.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  // Recordings accept fewer formats than imports: MP3 is refused here although ImportAudio takes
  // it.
  EXPECT_EQ(errorOf([&] { s.m->SaveRecordedAudio(p.ID, "AAAA", ".Mp3"); }), "不支持的录音格式");
  EXPECT_EQ(errorOf([&] { s.m->SaveRecordedAudio(p.ID, "", ".wav"); }), "录音内容为空或格式无效，请重新录制");
  EXPECT_EQ(errorOf([&] { s.m->SaveRecordedAudio(p.ID, "@@@@", ".wav"); }), "录音内容为空或格式无效，请重新录制");
  // 64 MiB of zeros is exactly this long: accepted (and then fails as audio); one more is refused.
  const std::string atLimit(89478488, 'A');
  // 64 MiB is 67108864 bytes. Base64 turns each started group of 3 bytes into 4 characters:
  // 22369622 groups make 89478488. Without padding this text decodes to 67108866 bytes, two more
  // than 64 MiB, and is still accepted, so the limit applies to the encoded length.
  const std::string accepted = errorOf([&] { s.m->SaveRecordedAudio(p.ID, atLimit, ".wav"); });
  EXPECT_EQ(accepted.rfind("保存录音失败，请检查 FFmpeg 运行环境或重新录制: ", 0), 0u) << accepted.substr(0, 200);
  // The extra character also breaks the groups of four, yet the answer is the size message and not
  // the invalid-content one: length is checked before decoding.
  EXPECT_EQ(errorOf([&] { s.m->SaveRecordedAudio(p.ID, atLimit + "A", ".wav"); }), "录音超过 64MB，请缩短录音后重试");
  files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // nothing of the failed conversion is left
}

TEST(LipSyncStore, AnUnreadableListIsSetAsideNotOverwritten) {
  TempDir root;
  writeFile(root / "recent_lipsync_projects.json", "[{\"id\": 5");
  std::vector<std::string> logs;
  auto m = NewLipSyncProjectManager(root.path(), [&](const std::string& l) { logs.push_back(l); });
  // A damaged list reads as empty instead of throwing, so the projects screen can still open.
  EXPECT_TRUE(m->List().empty());
  // Create rewrites the list. Had the damaged file not been moved away first, this save would have
  // replaced it.
  m->Create("/v/face.mp4");
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(root.path())) {
    if (e.path().filename().string().rfind("recent_lipsync_projects.json.unreadable-", 0) == 0)
      aside.push_back(e.path());
  }
  // The old bytes survive unchanged under the new name, and the fresh list holds just the project
  // created above.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0]), "[{\"id\": 5");
  EXPECT_EQ(json::parse(readFile(root / "recent_lipsync_projects.json")).size(), 1u);
  EXPECT_FALSE(logs.empty());

  // A missing list is simply empty.
  TempDir other;
  EXPECT_TRUE(NewLipSyncProjectManager(other.path())->List().empty());
}

TEST(LipSyncStore, ReferenceAudioOfAVideo) {
  TempDir t;
  const fs::path video = test::makeColourClip(t / "face.mp4", 1.0);
  // The test doesn't create the output folder; the call does.
  const std::string wav = ExtractLipSyncReferenceAudio(video.string(), (t / "ref").string());
  EXPECT_EQ(fs::path(wav).filename().string().rfind("voice_reference_", 0), 0u);
  EXPECT_EQ(test::readWav(wav).channels, 2);
  const fs::path silent = test::makeColourClip(t / "silent.mp4", 1.0, false);
  const std::string err = errorOf([&] { ExtractLipSyncReferenceAudio(silent.string(), (t / "ref2").string()); });
  EXPECT_EQ(err.rfind("提取视频参考音频失败: ", 0), 0u) << err;
  // is_empty throws for a missing path, so this shows both that the folder was created and that
  // the failed extraction left no partial WAV in it.
  EXPECT_TRUE(fs::is_empty(t / "ref2"));
}

}  // namespace
}  // namespace tarvio
