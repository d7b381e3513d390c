// The series views: project summaries, the language grid, the folder scan, export file and folder
// names, and the series list measuring its videos outside the store's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "export/export_audio_check.h"
#include "series/series_automation.h"
#include "series/series_views.h"
#include "support/store_fixtures.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;

// The dubbing step claims to be completed, but the line has no audio and the project no
// checkpoint. The summary then shows dubbing as failed with progress 0 and blocks the alignment
// that depends on it.
TEST(SeriesViews, SummaryCarriesNoLinesAndFlagsAnIncompleteSeriesDubbing) {
  Project p;
  p.id = "p1";
  p.name = "ep1.mp4";
  p.status = "dubbed";
  p.serviceMode = " LOCAL ";
  p.subtitles.push_back(SubtitleItem{});
  p.analysisSteps["dubbing_alignment"] = {"pending", 0, "配音完成，等待字幕对齐"};
  p.analysisSteps["dubbing"] = {"completed", 100, "x"};
  Project s = seriesProjectSummary(p);
  EXPECT_TRUE(s.subtitles.empty());
  // The mode is trimmed and lowercased in the summary.
  EXPECT_EQ(s.serviceMode, "local");
  EXPECT_EQ(s.analysisSteps["dubbing"].status, "failed");
  EXPECT_EQ(s.analysisSteps["dubbing"].error, "配音产物未通过完整性检查，请继续处理或检查缺失配音的片段");
  EXPECT_EQ(s.analysisSteps["dubbing"].progress, 0);
  EXPECT_EQ(s.analysisSteps["dubbing_alignment"].status, "blocked");
  EXPECT_EQ(s.analysisSteps["dubbing_alignment"].message, "配音未完成，暂不能进行字幕对齐");
  // The correction is made on a copy: the project passed in keeps its own step.
  EXPECT_EQ(p.analysisSteps["dubbing"].status, "completed");
  // With a checkpoint present the same project's completed step is left as it is.
  p.dubbingCheckpoint = "abc";
  EXPECT_EQ(seriesProjectSummary(p).analysisSteps["dubbing"].status, "completed");
}

TEST(SeriesViews, SummaryCarriesTheLinesThatNeedReDubbing) {
  // `snapshot` stands for the translation the line's audio was made from; a line whose text has
  // moved away from it needs new audio.
  auto dubbed = [](const std::string& id, const std::string& text, const std::string& snapshot) {
    SubtitleItem s;
    s.id = id;
    s.textTranslated = text;
    s.originalTextTranslated = snapshot;
    s.cloneAudioPath = "/p/" + id + ".wav";
    return s;
  };
  Project p;
  p.id = "p1";
  p.status = "dubbed";
  p.subtitles.push_back(dubbed("same", "Hello", "Hello"));
  p.subtitles.push_back(dubbed("edited", "Hi there", "Hello"));
  // Its text still equals the snapshot, so the flag alone must bring it into the summary.
  SubtitleItem marked = dubbed("marked", "Bye", "Bye");
  marked.needsRedub = true;
  p.subtitles.push_back(marked);
  // Background music is left out, though it has text and an audio path like the others.
  SubtitleItem bgm = dubbed("bgm", "la", "");
  bgm.isBgm = true;
  p.subtitles.push_back(bgm);
  std::vector<std::string> ids;
  for (const auto& s : seriesProjectSummary(p).subtitles) ids.push_back(s.id);
  // Only the two lines to re-dub are left, in the order they have in the project.
  EXPECT_EQ(ids, (std::vector<std::string>{"edited", "marked"}));
}

TEST(SeriesViews, LanguageGrid) {
  StoreFixture f;
  // Each episode has a duration and a finished separation step, which the cells of its languages
  // are later expected to show.
  auto episode = [&](const std::string& name, const std::string& tgt) {
    Project p = f.pm->CreateProject(name, "/v/" + name);
    p.tgtLang = tgt;
    p.duration = 12;
    p.analysisSteps["separation"] = {"completed", 100, "音源分离完成"};
    f.pm->UpdateProject(p);
    return p;
  };
  // Takes the episode by reference because it extends its child list; a copy would lose the
  // earlier children when the next one is saved.
  auto child = [&](Project& main, const std::string& lang, const std::string& status, const std::string& step) {
    Project c = f.pm->CreateProject(main.name + "_" + lang, "/v/x");
    c.isLangChild = true;
    c.parentId = main.id;
    c.tgtLang = lang;
    c.status = status;
    c.translateStep = step;
    f.pm->UpdateProject(c);
    main.langChildren.push_back({lang, c.id, c.name});
    f.pm->UpdateProject(main);
    return c;
  };

  // tgtLangs trimmed and without repeats; a child whose folder is gone; a failed child.
  Project e1 = episode("e1", "");
  Project en = child(e1, "en", "failed", "completed");
  child(e1, "ja", "failed", "processing");
  // The id without a project adds no cells, so the grid below has only the two languages of e1.
  Series s = f.pm->CreateSeries("s", {e1.id, "missing"});
  s.tgtLangs = {"en", " en ", "ja", ""};
  f.pm->UpdateSeries(s);
  auto cells = GetSeriesLanguageProjects(*f.pm, s.id);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].language, "en");
  EXPECT_TRUE(cells[0].ready);
  // The child failed after its translation was completed, so the failure belongs to dubbing. The
  // ja child failed while still translating and therefore gets no dubbing step at all.
  EXPECT_EQ(cells[0].project.analysisSteps["dubbing"].status, "failed");
  // The child was created without this step; the cell takes it from the episode, as it does the
  // name "e1" instead of "e1_en".
  EXPECT_EQ(cells[0].project.analysisSteps["separation"].status, "completed");
  EXPECT_EQ(cells[0].project.name, "e1");
  EXPECT_EQ(cells[1].language, "ja");
  EXPECT_EQ(cells[1].project.analysisSteps.count("dubbing"), 0u);

  // The folder is removed behind the store's back and the store reopened, so the cell is built
  // from a child that is listed but cannot be loaded.
  fs::remove_all(f.root() / "projects" / en.id);
  f.reopen();
  cells = GetSeriesLanguageProjects(*f.pm, s.id);
  EXPECT_FALSE(cells[0].ready);
  EXPECT_EQ(cells[0].error, "该语种项目文件不可用");
  // The cell stays in the grid with a pending placeholder that still shows the episode's 12
  // seconds.
  EXPECT_EQ(cells[0].project.status, "pending_language");
  EXPECT_EQ(cells[0].project.translateStep, "pending");
  EXPECT_EQ(cells[0].project.duration, 12);

  // No tgtLangs: the series' language first, then what the episodes list.
  Project e2 = episode("e2", "");
  e2.targetLangs = {"ja"};
  f.pm->UpdateProject(e2);
  child(e2, "fr", "dubbing", "completed");
  Series s2 = f.pm->CreateSeries("s2", {e2.id});
  s2.tgtLang = "en";
  f.pm->UpdateSeries(s2);
  cells = GetSeriesLanguageProjects(*f.pm, s2.id);
  ASSERT_EQ(cells.size(), 3u);
  // Joining the codes checks the order in one go: en from the series, ja from the episode's
  // targetLangs, fr from its child.
  EXPECT_EQ(cells[0].language + cells[1].language + cells[2].language, "enjafr");
  EXPECT_EQ(cells[2].project.analysisSteps["dubbing"].status, "processing");

  // One language, no children: the episode itself is the cell; two languages: two pending cells.
  Project e3 = episode("e3", "en");
  Series s3 = f.pm->CreateSeries("s3", {e3.id});
  s3.tgtLang = "en";
  f.pm->UpdateSeries(s3);
  cells = GetSeriesLanguageProjects(*f.pm, s3.id);
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_TRUE(cells[0].ready);
  EXPECT_EQ(cells[0].project.id, e3.id);
  // With a second language the episode no longer stands in for its own en, so both cells wait for
  // a child.
  s3.tgtLangs = {"en", "ja"};
  f.pm->UpdateSeries(s3);
  cells = GetSeriesLanguageProjects(*f.pm, s3.id);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_FALSE(cells[0].ready);
  EXPECT_FALSE(cells[1].ready);
}

TEST(SeriesViews, FolderScanAndNaturalOrder) {
  TempDir d;
  // Extensions count in either case; the text file and the name without an extension must not
  // appear.
  for (const char* n : {"b.MP4", "a.mkv", "c.txt", "ep10.mp4", "EP2.mkv", "ep1.mov", "noext"}) writeFile(d / n, "x");
  // A folder named like a video and a link to a real video are both skipped.
  fs::create_directories(d / "d.mp4");
  fs::create_symlink(d / "a.mkv", d / "link.mp4");
  const auto raw = ScanVideoDirectory(d.path().string());
  std::vector<std::string> names;
  for (const auto& p : raw) names.push_back(fs::path(p).filename().string());
  // Plain byte order: capitals come before small letters, and "ep1." before "ep10" because the dot
  // sorts below the digit.
  EXPECT_EQ(names, (std::vector<std::string>{"EP2.mkv", "a.mkv", "b.MP4", "ep1.mov", "ep10.mp4"}));
  names.clear();
  for (const auto& p : ScanVideoDirectorySorted(d.path().string())) names.push_back(fs::path(p).filename().string());
  // Natural order ignores case and compares digits as numbers, so 1, 2, 10 follow each other.
  EXPECT_EQ(names, (std::vector<std::string>{"a.mkv", "b.MP4", "ep1.mov", "EP2.mkv", "ep10.mp4"}));
  // A missing folder is an error, not an empty list.
  EXPECT_NE(errorOf([&] { ScanVideoDirectory((d / "missing").string()); }), "");
}

TEST(SeriesViews, ExportFileAndFolderNames) {
  EXPECT_EQ(seriesEpisodeFileName("第1集.final.mp4"), "第1集.final");
  EXPECT_EQ(seriesEpisodeFileName("a:b?c*.mkv"), "a_b_c_");
  // The dot lies before the slash, so ".v2/name" is not taken for an extension; only the slash is
  // replaced.
  EXPECT_EQ(seriesEpisodeFileName("dir.v2/name"), "dir.v2_name");
  EXPECT_EQ(seriesEpisodeFileName("noext"), "noext");
  EXPECT_EQ(seriesSafeFolderName("英语"), "英语");
  // The slashes become underscores, giving ".._.._etc", and the leading dots go, so the result is
  // a single folder name.
  EXPECT_EQ(seriesSafeFolderName("../../etc"), "_.._etc");
  // Nothing is left once the dots are gone, so an underscore stands in for the name.
  EXPECT_EQ(seriesSafeFolderName(".."), "_");
  EXPECT_EQ(seriesSafeFolderName("a/b\\c\x01"), "a_b_c_");
  // Dots and blanks at the end are trimmed as well.
  EXPECT_EQ(seriesSafeFolderName("name. "), "name");
}

TEST(SeriesViews, SeriesListMeasuresVideosOutsideTheStoreLock) {
  TempDir videos;
  writeFile(videos / "a.mp4", "video");
  // Declared before the hook that captures it by reference; it is assigned only after the hooks
  // have been handed over.
  std::unique_ptr<ProjectManager> pm;
  std::atomic<bool> writerDone{false};
  ProjectStoreHooks hooks;
  hooks.probeVideoDuration = [&](const fs::path&) {
    // A writer of the store gets through while the list is measuring.
    auto writer = std::async(std::launch::async, [&] {
      Project p = pm->CreateProject("other", "/v/other.mp4");
      writerDone = true;
    });
    writer.wait_for(std::chrono::seconds(10));
    // A fixed length that the five bytes of text in a.mp4 could not yield, so 42 in the list must
    // come from this hook.
    return 42.0;
  };
  TempDir root;
  pm = NewProjectManager(nullptr, hooks, root.path());
  Project p = pm->CreateProject("a", (videos / "a.mp4").string());
  pm->CreateSeries("s", {p.id});
  const auto list = pm->ListSeries();
  // The flag is atomic because the writer sets it on another thread.
  EXPECT_TRUE(writerDone.load());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].totalDuration, 42.0);
}

TEST(SeriesViews, ExportAudioCheckCountsACandidateOnlyForAReviewedLine) {
  TempDir dir;
  // Four bytes are enough: the check passes with them, so it does not need a complete WAV file
  // here.
  writeFile(dir / "candidate.wav", "RIFF");
  Project p;
  SubtitleItem s;
  s.id = "s1";
  s.startTime = 0;
  s.endTime = 1;
  s.textOriginal = "一";
  s.candidateAudioPath = (dir / "candidate.wav").string();
  s.durationPolicy.set(nlohmann::json{{"status", "needs_review"}, {"review_kind", "duration"}});
  p.subtitles.push_back(s);
  EXPECT_NO_THROW(ValidateSeriesExportAudio(p, ExportOptions{}));
  // The candidate file is still on disk; only the policy changed. Without a pending review it no
  // longer stands in for the missing dubbing.
  p.subtitles[0].durationPolicy.set(nlohmann::json{{"status", "accepted"}});
  // The message names the line by time range, text and id, so the user can find it.
  EXPECT_EQ(errorOf([&] { ValidateSeriesExportAudio(p, ExportOptions{}); }),
            "配音素材缺失：1 个片段未生成有效配音。请先继续处理未完成分集，或为这些片段更换参考音频后补配，再重新导出；"
            "不会自动替换为原声。0.00–1.00秒「一」：配音文件不存在或为空（片段 s1）");
}
