// Series management without a run: grouping, deletion (also of a series with a missing episode, and
// its refusal while an export runs) and the plan of a batch export.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "export/export_lock.h"
#include "platform/bindings.h"
#include "platform/file_writer.h"
#include "series/series_automation.h"
#include "support/recording_sink.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"
#include "util/task_group.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs a real SeriesAutomation against a store fixture, with the user interface replaced by
// recorders: events land in `sink`, and each folder prompt is noted in `titles` and `uses` and
// answered with `folder`. A test that exports sets `folder` first, calls ExportSeries, then polls
// `sink` for the done event, since the batch finishes after the call returns.
class SeriesManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeriesHost host;
    host.pipeline.store = f.pm.get();
    host.pipeline.events = &sink;
    host.pipeline.log = [](const std::string&) {};
    // Background work goes into the fixture's own group, so TearDown can stop and join it.
    host.spawn = [this](std::function<void(std::stop_token)> fn) { return tasks.spawn(std::move(fn)); };
    host.selectDirectory = [this](const std::string& title, FolderUse use) {
      titles.push_back(title);
      uses.push_back(use);
      return folder;
    };
    // The host is moved away here, but its picker captured `this` and reads `folder` at each call,
    // so a test may still change the folder later.
    series = std::make_unique<SeriesAutomation>(std::move(host));
  }
  // The join has to come before the members are destroyed: `series` is declared last and so goes
  // first, while `tasks` would still be running work that uses it.
  void TearDown() override { tasks.stopAndJoin(); }

  // Links both ways: each child project carries the parent's id, and the parent lists its
  // children. The returned copy matches what was saved, so tests can read the child ids from it.
  Project episode(const std::string& name, const std::vector<std::string>& langs = {}) {
    Project p = f.pm->CreateProject(name, "/v/" + name);
    for (const std::string& l : langs) {
      Project c = f.pm->CreateProject(name + "_" + l, "/v/" + name);
      c.isLangChild = true;
      c.parentId = p.id;
      c.tgtLang = l;
      f.pm->UpdateProject(c);
      p.langChildren.push_back({l, c.id, c.name});
    }
    p.tgtLang = "en";
    // Saved after the loop, so the stored parent holds the complete list of children.
    f.pm->UpdateProject(p);
    return p;
  }

  StoreFixture f;
  RecordingSink sink;
  TaskGroup tasks;
  std::string folder;
  std::vector<std::string> titles;
  std::vector<FolderUse> uses;
  std::unique_ptr<SeriesAutomation> series;
};

}  // namespace

TEST_F(SeriesManageTest, GroupingAndDeletion) {
  EXPECT_EQ(errorOf([&] { series->CreateSeries("", {"x"}); }), "series name is required");
  EXPECT_EQ(errorOf([&] { series->CreateSeries("s", {}); }), "at least one project ID is required");
  Project gone = episode("gone.mp4");
  Project kept = episode("kept.mp4", {"en", "ja"});
  // An id with no project behind it is accepted and kept, which is why the count is three and why
  // deletion has to cope with it.
  const Series s = series->CreateSeries("s", {gone.id, kept.id, "never-existed"});
  EXPECT_EQ(s.projectIds.size(), 3u);
  EXPECT_EQ(f.pm->GetProject(kept.id).seriesId, s.id);
  // Deleted directly in the store, so the series still lists the id. DeleteSeries now meets two
  // ids without a project and must still remove `kept`.
  f.pm->DeleteProject(gone.id);
  series->DeleteSeries(s.id);
  // The children are not in the series' own id list; deletion has to reach them through their
  // parent.
  for (const LangChild& c : kept.langChildren) EXPECT_NE(errorOf([&] { f.pm->GetProject(c.projectId); }), "");
  EXPECT_NE(errorOf([&] { f.pm->GetProject(kept.id); }), "");
  EXPECT_TRUE(f.pm->ListSeries().empty());
  EXPECT_FALSE(fs::exists(f.root() / "series" / s.id / "series.json"));
}

TEST_F(SeriesManageTest, ExportPlanNamesAndOutcome) {
  TempDir out;
  Project a = episode("第1集:上.final.mp4", {"en", "ja"});
  Project b = episode("b.mp4");
  const Series s = series->CreateSeries("s", {a.id, b.id});

  // `folder` is still unset here, as if the prompt had been dismissed. This call sends no start
  // event, since exactly one is counted after the second call.
  EXPECT_EQ(errorOf([&] { series->ExportSeries(s.id, ExportOptions{}); }), "未选择导出目录");
  folder = out.path().string();
  ExportOptions options;
  options.format = "mp4";
  series->ExportSeries(s.id, options);
  EXPECT_EQ(titles.back(), "选择批量导出目录");
  // The folder is a place to write the exports into, never one to read from.
  EXPECT_EQ(uses.back(), FolderUse::WriteInto);
  const auto start = sink.named("series:exportStart");
  ASSERT_EQ(start.size(), 1u);
  const nlohmann::json items = start[0]["items"];
  // One item per language child, or one for an episode without children: a gives en and ja, b
  // gives its own en, 2 + 1 = 3.
  ASSERT_EQ(items.size(), 3u);
  // Only the last extension is dropped and the colon becomes an underscore; the name then ends in
  // the chosen format.
  EXPECT_EQ(items[0]["outputPath"], (out / "英语" / "第1集_上.final.mp4").string());
  EXPECT_EQ(items[1]["outputPath"], (out / "日语" / "第1集_上.final.mp4").string());
  EXPECT_EQ(items[2]["outputPath"], (out / "英语" / "b.mp4").string());
  // episodeNumber counts episodes and index counts items, both from 1: b is the second episode but
  // the third item.
  EXPECT_EQ(items[2]["episodeNumber"], 2);
  EXPECT_EQ(items[2]["index"], 3);
  EXPECT_EQ(items[0]["status"], "pending");

  // The wait has a limit, so an event that never comes fails the size check below instead of
  // hanging the run.
  const auto end = test::deadlineIn(30s);
  while (sink.named("series:exportDone").empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  const auto done = sink.named("series:exportDone");
  ASSERT_EQ(done.size(), 1u);
  // No episode has subtitles, so each item fails; one failure does not stop the rest, and all
  // three are counted.
  EXPECT_EQ(done[0]["status"], "failed");
  EXPECT_EQ(done[0]["failedCount"], 3);
  ASSERT_EQ(done[0]["errors"].size(), 3u);
  // The batch's error line adds episode and language to the cause, while the item itself keeps the
  // bare cause.
  EXPECT_EQ(done[0]["errors"][2], "b(英语): 没有翻译字幕");
  EXPECT_EQ(done[0]["items"][2]["error"], "没有翻译字幕");
  EXPECT_FALSE(series->exporting(s.id));

  // A series whose episodes are all gone has nothing to export.
  f.pm->DeleteProject(b.id);
  f.pm->DeleteProject(a.id);
  EXPECT_EQ(errorOf([&] { series->ExportSeries(s.id, options); }), "没有可导出的分集（需要先完成翻译或配音）");
}

TEST_F(SeriesManageTest, NoDeletionWhileTheSeriesExports) {
  TempDir out;
  folder = out.path().string();
  Project a = episode("a.mp4");
  // One translated line keeps the item from failing for want of subtitles, as the items in the
  // test above do.
  SubtitleItem line;
  line.id = "s1";
  line.endTime = 1;
  line.textOriginal = "一";
  line.textTranslated = "one";
  a.subtitles.push_back(line);
  f.pm->UpdateProject(a);
  const Series s = series->CreateSeries("s", {a.id});
  // Another export of the episode holds it: the series export waits for its turn.
  auto hold = std::make_unique<ProjectExportHold>(holdProjectForExport(a.id));
  ExportOptions options;
  options.format = "mp4";
  options.useOriginalAudio = true;
  series->ExportSeries(s.id, options);
  EXPECT_TRUE(series->exporting(s.id));
  EXPECT_EQ(errorOf([&] { series->DeleteSeries(s.id); }), "该剧集正在批量导出中，请等待导出结束后再删除");
  // Until this point the export cannot get past the hold, so the two checks above do not race with
  // its end.
  hold.reset();
  const auto end = test::deadlineIn(60s);
  while (sink.named("series:exportDone").empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  // Only the end of the export matters here, so its outcome is not checked.
  ASSERT_EQ(sink.named("series:exportDone").size(), 1u);
  EXPECT_FALSE(series->exporting(s.id));
  series->DeleteSeries(s.id);
  EXPECT_TRUE(f.pm->ListSeries().empty());
}

// The language folders are the export's own, made and entered inside the chosen folder: one that is
// a link (to a private folder of the user's) is refused before anything is written, a folder there
// already keeps its mode, and a new one gets 0755 less the umask.
TEST_F(SeriesManageTest, LanguageFoldersAreNeverLinksAndKeepTheirModes) {
  TempDir out, hidden;
  ::chmod(hidden.path().c_str(), 0700);
  // It has the very name the English export would get, so writing through the link would overwrite
  // it.
  writeFile(hidden / "ep1.mp4", "canary: must never change");
  fs::create_directory_symlink(hidden.path(), out / "英语");
  Project a = episode("ep1.mp4", {"en", "ja"});
  const Series s = series->CreateSeries("s", {a.id});
  folder = out.path().string();
  ExportOptions options;
  options.format = "mp4";
  options.exportSubtitleFile = true;

  const std::string refused = errorOf([&] { series->ExportSeries(s.id, options); });
  // rfind with position 0 tests for a prefix; the system's own error text after it is not
  // compared.
  EXPECT_EQ(refused.rfind("无法创建导出目录: mkdir " + (out / "英语").string() + ": ", 0), 0u) << refused;
  EXPECT_TRUE(sink.named("series:exportStart").empty());
  EXPECT_EQ(fileMode(hidden.path()), 0700u);
  EXPECT_EQ(readFile(hidden / "ep1.mp4"), "canary: must never change");
  EXPECT_EQ(std::distance(fs::directory_iterator(hidden.path()), fs::directory_iterator()), 1);

  // Removes the link itself, not the folder it points to. The real folder that replaces it gets
  // 0700, which differs from the default, so a changed mode would show.
  fs::remove(out / "英语");
  fs::create_directory(out / "英语");
  ::chmod((out / "英语").c_str(), 0700);
  series->ExportSeries(s.id, options);
  EXPECT_EQ(fileMode(out / "英语"), 0700u);
  // With a umask of 022 this is 0755, with 077 it is 0700. The folder is looked at without
  // waiting, so it must exist when ExportSeries returns.
  EXPECT_EQ(fileMode(out / "日语"), 0755u & ~processUmask());
  const auto end = test::deadlineIn(30s);
  // The export should be over before `out` leaves scope, which happens ahead of the join in
  // TearDown.
  while (sink.named("series:exportDone").empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(sink.named("series:exportDone").size(), 1u);
}
