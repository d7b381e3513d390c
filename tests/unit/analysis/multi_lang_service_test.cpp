// Language children of a main project: what a child record holds, what its folder copies (and
// never follows), reuse on a second call, and that a failed call leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "analysis/multi_lang_service.h"
#include "dubbing/dubbing_timeline.h"
#include "projects/opened_folder.h"
#include "support/store_fixtures.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;

namespace {

// A stored main project whose folder holds each kind of entry the copy must tell apart: plain
// files, nested folders, a link to a folder elsewhere and a named pipe. Its record points into
// that folder, so the tests can follow each path into the child.
struct Rig {
  StoreFixture store;
  TempDir outside;
  Project main;
  fs::path folder;

  Rig() {
    main = store.pm->CreateProject("Demo", "/videos/demo.mp4");
    folder = store.pm->EnsureProjectDirectory(main.id);
    const std::string f = folder.string();
    writeFile(folder / "vocal.wav", "vocal");
    writeFile(folder / "bgm.wav", "bgm");
    writeFile(folder / "proxy.mp4", "proxy");
    writeFile(folder / "subtitle_removed.mp4", "clean");
    writeFile(folder / "translation_data.json", "{}");
    fs::create_directories(folder / "segments");
    // Longer than 65,536 bytes, so a copy that works in blocks of that size or smaller needs more
    // than one round.
    writeFile(folder / "segments" / "ori_a.wav", std::string(70000, 'a'));
    writeFile(folder / "segments" / "bgm_b.wav", "b");
    fs::create_directories(folder / "keep");
    // These two share their names with the top-level files a child must not receive. They show
    // that the exclusion goes by place and not by name alone.
    writeFile(folder / "keep" / "project.json", "nested project file");
    writeFile(folder / "keep" / "translation_data.json", "nested data");
    // One path inside the folder and one outside it: the first must move to the child, the second
    // must stay.
    writeFile(folder / "transcript.json",
              json({{"segments", {{{"ori_audio_path", f + "/segments/ori_a.wav"}, {"start", 0.50}}}},
                    {"source", "/videos/demo.mp4"}})
                  .dump());
    // Written as plain text because a JSON library would print 2.250 as 2.25, and the test needs
    // the trailing zero.
    writeFile(folder / "translation.json", "[{\"bgm_path\":\"" + f + "/segments/bgm_b.wav\",\"end\":2.250}]");
    writeFile(outside / "secret.txt", "outside");
    // Points at a real folder with a file in it, so a copy that followed the link would visibly
    // bring secret.txt along.
    fs::create_symlink(outside.path(), folder / "linked");
    ::mkfifo((folder / "pipe").c_str(), 0644);

    main.duration = 10;
    main.status = kStatusAnalyzed;
    main.proxyVideoPath = f + "/proxy.mp4";
    main.vocalAudioPath = f + "/vocal.wav";
    main.bgmAudioPath = f + "/bgm.wav";
    // Set here so that its absence from the child is a real result; the speaker names and the
    // default clone model below serve the same purpose.
    main.separationBackend = "qk-s01";
    main.srcLang = "zh";
    main.tgtLang = "";
    main.subtitleAreas = {{600, 700, 0, 1280}};
    // No such file is written to the folder: the path in the record has to move whether or not the
    // file exists.
    main.subtitleOcrJsonPath = f + "/subtitle_ocr.json";
    main.subtitleRemovedVideoPath = f + "/subtitle_removed.mp4";
    main.speakerNameOverrides = {{"SPEAKER_00", "主持人"}};
    main.defaultCloneModel = "qk-v01";
    main.analysisSteps["separation"] = {"completed", 100, "音源分离完成", "", "t0", "t1", "t1"};
    main.analysisSteps["transcription"] = {"completed", 100, "说话人识别完成", "", "t1", "t2", "t2"};
    SubtitleItem a;
    a.id = "a";
    a.startTime = 0.5;
    a.endTime = 2;
    a.textOriginal = "你好";
    a.textTranslated = "hello";
    a.speakerId = "SPEAKER_00";
    a.originAudioPath = f + "/segments/ori_a.wav";
    // Results that belong to one language: the child must start without these paths, while the
    // original audio and the segment video are shared and move along.
    a.cloneAudioPath = f + "/clone/a.wav";
    a.cloneAudioAdjustPath = f + "/clone/a_adjust.wav";
    a.cloneAudioDuration = 1.2;
    a.segVideoPath = f + "/seg/a.mp4";
    a.candidateAudioPath = f + "/clone/cand.wav";
    SubtitleItem b;
    b.id = "bgm_2000_2250";
    b.startTime = 2;
    b.endTime = 2.25;
    b.isBgm = true;
    b.bgmPath = f + "/segments/bgm_b.wav";
    main.subtitles = std::vector<SubtitleItem>{a, b};
    // Built after the subtitles are set, since the tracks are made from them.
    main.tracks = BuildInitialTracks(main, main.subtitles);
    store.pm->UpdateProject(main);
    // Read back after saving, so the tests start from the record as the store returns it.
    main = store.pm->GetProject(main.id);
  }

  MultiLangService service() { return NewMultiLangService(store.pm.get(), nullptr); }
  // A set, so that comparing before and after does not depend on the order in which the folder is
  // listed.
  std::set<std::string> projectFolders() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(store.root() / "projects")) out.insert(e.path().filename().string());
    return out;
  }
};

TEST(MultiLang, ChildrenRecordsAndFolders) {
  Rig rig;
  auto svc = rig.service();
  // Three entries but two children: " en " is trimmed and the blank one is skipped.
  const std::vector<std::string> langs = {" en ", "", "ja"};
  std::vector<LangChild> children = svc.CreateLangSubProjects(&rig.main, langs);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].lang, "en");
  EXPECT_EQ(children[0].name, "Demo (英语)");
  EXPECT_EQ(children[1].lang, "ja");
  EXPECT_EQ(children[1].name, "Demo (日语)");

  Project main = rig.store.pm->GetProject(rig.main.id);
  // The main project keeps the list exactly as it was passed, with the blanks and the empty entry.
  EXPECT_EQ(main.targetLangs, langs);
  ASSERT_EQ(main.langChildren.size(), 2u);
  EXPECT_EQ(main.langChildren[1].projectId, children[1].projectId);

  const std::string f = rig.folder.string();
  const fs::path cf = rig.store.root() / "projects" / children[0].projectId;
  const std::string c = cf.string();
  Project child = rig.store.pm->GetProject(children[0].projectId);
  EXPECT_EQ(child.serviceMode, "local");
  EXPECT_EQ(child.status, kStatusAnalyzed);
  EXPECT_EQ(child.duration, 10);
  EXPECT_EQ(child.videoPath, "/videos/demo.mp4");
  EXPECT_EQ(child.proxyVideoPath, c + "/proxy.mp4");
  EXPECT_EQ(child.vocalAudioPath, c + "/vocal.wav");
  EXPECT_EQ(child.bgmAudioPath, c + "/bgm.wav");
  EXPECT_EQ(child.srcLang, "zh");
  EXPECT_EQ(child.tgtLang, "en");
  EXPECT_EQ(child.parentId, rig.main.id);
  EXPECT_TRUE(child.isLangChild);
  EXPECT_EQ(child.translateStep, "pending");
  EXPECT_EQ(child.analysisSteps.at("transcription").completedAt, "t2");
  EXPECT_FALSE(child.createdAt.empty());
  ASSERT_EQ(child.subtitleAreas.size(), 1u);
  EXPECT_EQ(child.subtitleOcrJsonPath, c + "/subtitle_ocr.json");
  EXPECT_EQ(child.subtitleRemovedVideoPath, c + "/subtitle_removed.mp4");
  // These four stay with the main project although the rig filled the first three of them.
  EXPECT_TRUE(child.separationBackend.empty());
  EXPECT_TRUE(child.speakerNameOverrides.empty());
  EXPECT_TRUE(child.defaultCloneModel.empty());
  EXPECT_TRUE(child.langChildren.empty());

  ASSERT_EQ(child.subtitles.size(), 2u);
  // The translation goes, while the source text and end time are also stored as the line's
  // original values. The duration of the removed clone audio stays at 1.2.
  const SubtitleItem& a = child.subtitles[0];
  EXPECT_TRUE(a.textTranslated.empty());
  EXPECT_TRUE(a.originalTextTranslated.empty());
  EXPECT_EQ(a.originalTextOriginal, "你好");
  EXPECT_EQ(a.originalEndTime, 2);
  EXPECT_TRUE(a.cloneAudioPath.empty());
  EXPECT_TRUE(a.cloneAudioAdjustPath.empty());
  EXPECT_EQ(a.cloneAudioDuration, 1.2);
  EXPECT_EQ(a.originAudioPath, c + "/segments/ori_a.wav");
  EXPECT_EQ(a.segVideoPath, c + "/seg/a.mp4");
  EXPECT_EQ(a.candidateAudioPath, f + "/clone/cand.wav") << "fields the rule does not name are kept";
  EXPECT_EQ(child.subtitles[1].bgmPath, c + "/segments/bgm_b.wav");
  // The background line has no source text, so there is nothing to store as its original.
  EXPECT_TRUE(child.subtitles[1].originalTextOriginal.empty());
  // The video track plays the source, not the cleaned copy.
  ASSERT_EQ(child.tracks.size(), 3u);
  EXPECT_EQ(child.tracks[0].clips[0].sourceUrl, "/videos/demo.mp4");
  EXPECT_EQ(child.tracks[1].clips[0].sourceUrl, c + "/segments/bgm_b.wav");

  // The folder: everything but the top-level project.json and translation_data.json.
  EXPECT_EQ(readFile(cf / "segments" / "ori_a.wav"), std::string(70000, 'a'));
  EXPECT_FALSE(fs::exists(cf / "translation_data.json"));
  EXPECT_EQ(readFile(cf / "keep" / "project.json"), "nested project file");
  EXPECT_EQ(readFile(cf / "keep" / "translation_data.json"), "nested data");
  // The child's folder does have a project.json, but it is the child's own record and not a copy
  // of the main one.
  EXPECT_NE(readFile(cf / "project.json").find("\"isLangChild\": true"), std::string::npos);
  // Only regular files come along: a link would lead elsewhere from the child's folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cf / "linked")));
  EXPECT_FALSE(fs::exists(cf / "pipe"));
  // Ten files for each of the two children: four media files, two result files, two in segments
  // and two in keep. The main project.json and translation_data.json are not counted.
  EXPECT_EQ(svc.lastCopyStats().files, 2u * 10u);

  json transcript = json::parse(readFile(cf / "transcript.json"));
  EXPECT_EQ(transcript["segments"][0]["ori_audio_path"], c + "/segments/ori_a.wav");
  EXPECT_EQ(transcript["source"], "/videos/demo.mp4");
  // Compared as text, not parsed, because 2.250 and 2.25 would be equal as numbers.
  EXPECT_EQ(readFile(cf / "translation.json"),
            "[\n  {\n    \"bgm_path\": \"" + c + "/segments/bgm_b.wav\",\n    \"end\": 2.250\n  }\n]");
  // The rewrite works on the child's copy: the main project's file is still on one line with its
  // own paths.
  EXPECT_EQ(readFile(rig.folder / "translation.json"),
            "[{\"bgm_path\":\"" + f + "/segments/bgm_b.wav\",\"end\":2.250}]");

  // A second call reuses both children and copies nothing.
  const auto folders = rig.projectFolders();
  main = rig.store.pm->GetProject(rig.main.id);
  // The result follows the order of this request, not that of the first call. A language without a
  // known name uses its code in the project name.
  auto again = svc.CreateLangSubProjects(&main, {"ja", "en", "xx"});
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].projectId, children[1].projectId);
  EXPECT_EQ(again[1].projectId, children[0].projectId);
  EXPECT_EQ(again[2].name, "Demo (xx)");
  EXPECT_EQ(rig.projectFolders().size(), folders.size() + 1);
  // The count starts again with each call: 10 for the new child xx, not 30 with the earlier two.
  EXPECT_EQ(svc.lastCopyStats().files, 10u);

  // Dropping a language only unlists it.
  main = rig.store.pm->GetProject(rig.main.id);
  auto fewer = svc.CreateLangSubProjects(&main, {"en"});
  ASSERT_EQ(fewer.size(), 1u);
  // The ja child is no longer returned, but its folder and record stay on disk.
  EXPECT_TRUE(fs::exists(rig.store.root() / "projects" / children[1].projectId / "project.json"));
}

TEST(MultiLang, AnUnreadableChildIsReplacedAndARepeatedLanguageCopiesOnce) {
  Rig rig;
  auto first = rig.service().CreateLangSubProjects(&rig.main, {"en"});
  // Removes the child's record and leaves the rest of its folder and the entry in the main
  // project, so the service finds a listed child it cannot load.
  fs::remove(rig.store.projectFile(first[0].projectId));
  rig.store.reopen();  // a later run of the application: nothing cached
  Project main = rig.store.pm->GetProject(rig.main.id);
  auto svc = NewMultiLangService(rig.store.pm.get(), nullptr);
  // Both entries trim to "en", so they must share one new child. Ten copied files, not twenty,
  // show that the folder was copied once.
  auto second = svc.CreateLangSubProjects(&main, {"en", " en"});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[0].projectId, first[0].projectId);
  EXPECT_EQ(second[1].projectId, second[0].projectId);
  EXPECT_EQ(svc.lastCopyStats().files, 10u);
}

TEST(MultiLang, AFailedCallLeavesNothingBehind) {
  Rig rig;
  // The main record and the set of folders are kept as they were before the call, to compare with
  // after the failure.
  const std::string mainFile = readFile(rig.store.projectFile(rig.main.id));
  const auto folders = rig.projectFolders();
  auto svc = rig.service();
  int copied = 0;
  // Throws on the third copy, when en and ja are already complete. The failure of fr must
  // therefore undo those two as well as its own folder.
  svc.childCopied = [&](const std::string& lang, const fs::path&) {
    if (++copied == 3) throw Error("disk full while copying for " + lang);
  };
  // The outer text names the language that failed and keeps the cause behind it.
  EXPECT_EQ(errorOf([&] {
              svc.CreateLangSubProjects(&rig.main, {"en", "ja", "fr", "de"});
            }),
            "create sub-project for lang fr: disk full while copying for fr");
  EXPECT_EQ(readFile(rig.store.projectFile(rig.main.id)), mainFile);
  EXPECT_TRUE(rig.store.pm->GetProject(rig.main.id).langChildren.empty());
  EXPECT_EQ(rig.projectFolders(), folders) << "no folder of the failed attempt remains";

  // A broken result file fails the child with the decoder's text, and nothing remains either.
  writeFile(rig.folder / "translation.json", "[{\"end\":2.250,}]");
  EXPECT_EQ(errorOf([&] { rig.service().CreateLangSubProjects(&rig.main, {"en"}); }),
            "create sub-project for lang en: rewrite shared artifact translation.json: invalid character '}' "
            "looking for beginning of object key string");
  EXPECT_EQ(rig.projectFolders(), folders);

  // A null main project is reported as an error before it is used.
  EXPECT_EQ(errorOf([&] { rig.service().CreateLangSubProjects(nullptr, {"en"}); }), "main project is nil");
}

TEST(MultiLang, ACopyNeverEntersItsOwnTarget) {
  TempDir dir;
  writeFile(dir / "a.txt", "a");
  fs::create_directories(dir / "sub");
  writeFile(dir / "sub" / "b.txt", "b");
  // The target lies inside the source. Without a stop at its own target, the walk would find the
  // new copy under sub and copy it into itself again. Two files of one byte each give the expected
  // counts.
  FolderCopyStats stats = copyProjectFolder(dir.path(), dir / "sub" / "copy");
  EXPECT_EQ(stats.files, 2u);
  EXPECT_EQ(stats.bytes, 2u);
  EXPECT_EQ(readFile(dir / "sub" / "copy" / "a.txt"), "a");
  EXPECT_EQ(readFile(dir / "sub" / "copy" / "sub" / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(dir / "sub" / "copy" / "sub" / "copy"));
}

// A second name (a hard link) at any depth of a folder the user opened is another name of a file
// elsewhere: the copy stops there and names it. The store's own folder has none but its own files.
TEST(MultiLang, AHardLinkInAnOpenedFolderStopsTheCopy) {
  TempDir dir;
  writeFileMakingFolders(dir / "private" / "secret.wav", "the user's secret");
  // Four folders down, so a check of the top level alone would miss it.
  const fs::path deep = dir / "main" / "a" / "b" / "c" / "d" / "take.wav";
  fs::create_directories(deep.parent_path());
  fs::create_hard_link(dir / "private" / "secret.wav", deep);
  // The message ends with the full path of the linked file in the source, so the user can find it.
  EXPECT_EQ(errorOf([&] { copyProjectFolder(dir / "main", dir / "opened", {}, CopySource::OpenedFolder); }),
            std::string(kLinkInOpenedFolderText) + deep.string());
  EXPECT_FALSE(fs::exists(dir / "opened" / "a" / "b" / "c" / "d" / "take.wav"));
  // The same tree is copied in full when it counts as the store's own folder: the refusal depends
  // on the kind of source, not on the files.
  copyProjectFolder(dir / "main", dir / "store", {}, CopySource::StoreFolder);
  EXPECT_EQ(readFile(dir / "store" / "a" / "b" / "c" / "d" / "take.wav"), "the user's secret");
}

// A folder of the source swapped for a link while the copy is inside it: the rest of the folder is
// read from the folder that was entered, never from where the link leads.
TEST(MultiLang, AFolderSwappedForALinkDuringTheCopyLeadsNowhereElse) {
  TempDir dir;
  writeFileMakingFolders(dir / "main" / "audio" / "a.wav", "ours a");
  writeFile(dir / "main" / "audio" / "z.wav", "ours z");
  // Has the same name as the second file in audio but different content, so the child's z.wav
  // shows which folder was read.
  writeFileMakingFolders(dir / "private" / "z.wav", "the user's secret");
  bool swapped = false;
  // The callback runs in the middle of the copy, which lets the test change the source at a known
  // point. The flag keeps the swap to one time, since a second rename would meet the link instead
  // of the folder.
  copyProjectFolder(dir / "main", dir / "child", [&](const struct stat&, const fs::path& copy) {
    if (swapped || copy.filename() != "a.wav") return;
    swapped = true;
    // The folder keeps its files under the new name, and the old path now leads to private. A copy
    // that opened z.wav by its full path from here on would read the wrong one.
    fs::rename(dir / "main" / "audio", dir / "main" / "audio-moved");
    fs::create_directory_symlink(dir / "private", dir / "main" / "audio");
  });
  // Without the swap, the two comparisons below would hold for an ordinary copy and prove nothing.
  ASSERT_TRUE(swapped);
  EXPECT_EQ(readFile(dir / "child" / "audio" / "a.wav"), "ours a");
  EXPECT_EQ(readFile(dir / "child" / "audio" / "z.wav"), "ours z");
}

}  // namespace
