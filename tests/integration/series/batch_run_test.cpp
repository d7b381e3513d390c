// The multi-language batch run against the local AI stand-in: language children per episode,
// translations in parallel, dubbing and the central alignment, the refusal of a start with nothing
// to do, and the resume scan that takes episodes with complete dubbing straight to the alignment.
#include <gtest/gtest.h>

#include "series/series_execution.h"
#include "series/series_views.h"
#include "series_world.h"
#include "support/store_fixtures.h"

using namespace tarvio;
using namespace tarvio::test;

TEST(SeriesBatchRun, TwoEpisodesTwoLanguagesThenResumeScan) {
  SeriesWorld w;
  const std::string id = w.seriesOf({"a.mp4", "b.mp4"});
  EXPECT_EQ(errorOf([&] {
              w.call("StartSeriesAIProcess", {id, "zh", nlohmann::json::array(), "", "", "", "", 0});
            }),
            "请至少选择一个目标语种");

  w.post("/_standin/dubbing", {{"translate", {{"delay", 1.0}}}});
  // A dubbing that has returned is looked at at once, not one tick later.
  w.series().timings.dubbingTick = std::chrono::minutes(10);
  w.call("StartSeriesAIProcess", {id, "zh", {"en", "ja"}, "qk-v01", "local", "", "deepseek", 2});
  EXPECT_EQ(errorOf([&] {
              w.call("StartSeriesAIProcess", {id, "zh", {"en", "ja"}, "qk-v01", "local", "", "deepseek", 2});
            }),
            "该剧集的批量处理已在运行中");
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  Series done = w.seriesRecord(id);
  EXPECT_EQ(done.status, "completed") << done.autoModeError;
  EXPECT_EQ(done.completedCount, 2);
  EXPECT_EQ(done.tgtLangs, (std::vector<std::string>{"en", "ja"}));
  EXPECT_EQ(done.speakerNum, 2);
  // Four translations at once at the stand-in (an online provider allows ten).
  EXPECT_GE(w.get("/_standin/dubbing")["max_in_flight"].get<int>(), 2);
  for (const auto& pid : done.projectIds) {
    const Project e = w.store().GetProject(pid);
    EXPECT_EQ(e.status, "dubbed");
    EXPECT_EQ(e.analysisSteps.at("dubbing").message, "配音完成");
    EXPECT_EQ(e.analysisSteps.at("dubbing_alignment").status, "completed");
    ASSERT_EQ(e.langChildren.size(), 2u);
    for (const LangChild& c : e.langChildren) {
      const Project child = w.store().GetProject(c.projectId);
      EXPECT_EQ(child.status, "dubbed") << c.lang;
      EXPECT_EQ(child.translateStep, "completed");
      EXPECT_EQ(child.analysisSteps.at("dubbing_alignment").status, "completed");
    }
  }
  const auto cells = GetSeriesLanguageProjects(w.store(), id);
  ASSERT_EQ(cells.size(), 4u);
  for (const auto& cell : cells) {
    EXPECT_TRUE(cell.ready) << cell.language;
    EXPECT_TRUE(cell.project.subtitles.empty());
    EXPECT_EQ(cell.project.analysisSteps.at("separation").status, "completed");
  }

  // Nothing pending: refused, and a paused run's state stays as it was.
  w.store().UpdateSeriesExecution(id, [](Series& s) {
    s.autoModeStatus = "stopped";
    s.autoModeStep = "dubbing_alignment";
    s.completedCount = 1;
  });
  EXPECT_EQ(errorOf([&] {
              w.call("StartSeriesAIProcess", {id, "zh", {"en", "ja"}, "qk-v01", "local", "", "deepseek", 2});
            }),
            "没有待处理的分集（所有分集需要处于「媒体就绪」或「失败」状态）");
  done = w.seriesRecord(id);
  EXPECT_EQ(done.autoModeStatus, "stopped");
  EXPECT_EQ(done.autoModeStep, "dubbing_alignment");
  EXPECT_EQ(done.completedCount, 1);
  EXPECT_FALSE(w.series().running());

  // Cut off after the dubbing: every target still holds its checkpoint, the alignment is open.
  for (const auto& pid : done.projectIds) {
    w.store().UpdateProjectAnalysisStep(pid, "dubbing_alignment", "pending", "配音完成，等待集中字幕对齐");
    w.store().UpdateProjectStatus(pid, kStatusAnalyzed);
    for (const LangChild& c : w.store().GetProject(pid).langChildren) {
      w.store().UpdateProjectAnalysisStep(c.projectId, "dubbing_alignment", "pending", "配音完成，等待字幕对齐");
    }
  }
  const int before = w.inferenceCalls();
  const size_t aligns = w.requestsTo("/api/process/align-dubbing");
  w.call("StartSeriesAIProcess", {id, "zh", {"en", "ja"}, "qk-v01", "local", "", "deepseek", 2});
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  EXPECT_EQ(w.inferenceCalls(), before);
  EXPECT_EQ(w.requestsTo("/api/process/align-dubbing"), aligns + 4);
  EXPECT_EQ(w.seriesRecord(id).status, "completed");
  EXPECT_TRUE(w.fixture->appLog().find("配音检查点完整，直接进入集中字幕对齐") != std::string::npos);
}
