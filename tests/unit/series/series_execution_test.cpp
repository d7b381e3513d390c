// The run state of a series: the status rule, the recovery of a cut-off run, the one writer of the
// run fields, and the runner slot's claim and stop protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/gpu_guard.h"
#include "platform/bindings.h"
#include "projects/busy_registry.h"
#include "series/series_automation.h"
#include "series/series_execution.h"
#include "support/recording_sink.h"
#include "support/store_fixtures.h"
#include "util/json_io.h"
#include "util/task_group.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;

namespace {

// Gives a background run up to 20 seconds by default. Callers assert the result, because the reads
// that follow depend on the run having got that far.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  return test::eventually(pred, limit);
}

// Holds just the fields the status rule is tested on: the run state, the visible status and the
// number of failed episodes.
Series seriesWith(const std::string& run, const std::string& status, int failed = 0) {
  Series s;
  s.id = "s1";
  s.autoModeStatus = run;
  s.status = status;
  s.failedCount = failed;
  return s;
}

}  // namespace

TEST(SeriesExecution, NormalizeDerivesStatusAndStopsRunsNobodyOwns) {
  // "owned" says whether a live run holds the series; "changed" is the expected return value.
  struct Case {
    std::string run, status;
    int failed;
    bool owned;
    std::string wantRun, wantStatus;
    bool changed;
  };
  // A completed run gives "partial_failed" with 2 failed episodes and "completed" with none. A
  // running or pausing state without an owner becomes stopped and paused, and so does "processing"
  // with no run state at all. A failed run shows as failed even when owned. An unknown run state
  // and a series that was only created are left alone.
  const std::vector<Case> cases = {
      {"completed", "processing", 2, false, "completed", "partial_failed", true},
      {"completed", "processing", 0, false, "completed", "completed", true},
      {"running", "processing", 0, true, "running", "processing", false},
      {"running", "processing", 0, false, "stopped", "paused", true},
      {"pausing", "pausing", 0, false, "stopped", "paused", true},
      {"", "processing", 0, false, "stopped", "paused", true},
      {"", "created", 0, false, "", "created", false},
      {"paused", "processing", 0, false, "paused", "paused", true},
      {"failed", "processing", 1, true, "failed", "failed", true},
      {"odd", "created", 0, false, "odd", "created", false},
  };
  for (const Case& c : cases) {
    Series s = seriesWith(c.run, c.status, c.failed);
    EXPECT_EQ(NormalizeSeriesExecution(s, c.owned), c.changed) << c.run << "/" << c.status;
    EXPECT_EQ(s.autoModeStatus, c.wantRun) << c.run << "/" << c.status;
    EXPECT_EQ(s.status, c.wantStatus) << c.run << "/" << c.status;
    // Selects the rows in which this call did the stopping. There auto mode must be switched on
    // and the reason stored, so that the pause reads as an interrupted run.
    if (!c.owned && c.wantRun == "stopped" && c.run != "stopped") {
      EXPECT_TRUE(s.autoMode);
      EXPECT_EQ(s.autoModeError, kSeriesInterruptedMessage);
    }
  }
}

TEST(SeriesExecution, ResetOfInterruptedProjectSteps) {
  struct Case {
    std::string status;
    std::string transcription;
    std::string want;
  };
  // An interrupted status falls back to what the transcription proves: "analyzed" if it is
  // completed, otherwise "media_ready". A finished status such as "dubbed" does not move.
  for (const Case& c : std::vector<Case>{{"dubbing", "completed", "analyzed"},
                                         {"dubbing", "", "media_ready"},
                                         {"analyzing", "processing", "media_ready"},
                                         {"processing", "completed", "analyzed"},
                                         {"dubbed", "completed", "dubbed"}}) {
    Project p;
    p.status = c.status;
    // An empty value adds no step at all, so that row covers a project without any transcription
    // entry.
    if (!c.transcription.empty()) p.analysisSteps["transcription"].status = c.transcription;
    resetInterruptedSeriesProject(p);
    EXPECT_EQ(p.status, c.want) << c.status << "/" << c.transcription;
  }
  // The project status is already final here, yet a step left in "processing" must still be reset:
  // the steps are judged separately from the status.
  Project p;
  p.status = "dubbed";
  p.translateStep = "processing";
  p.analysisSteps["dubbing"] = {"processing", 40, "克隆中"};
  p.analysisSteps["dubbing_alignment"] = {"completed", 100, "字幕对齐完成"};
  EXPECT_TRUE(resetInterruptedSeriesProject(p));
  EXPECT_EQ(p.translateStep, "pending");
  EXPECT_EQ(p.analysisSteps["dubbing"].status, "pending");
  EXPECT_EQ(p.analysisSteps["dubbing"].message, kSeriesStepPausedMessage);
  // Only the status and the message are replaced; the progress of 40 is kept.
  EXPECT_EQ(p.analysisSteps["dubbing"].progress, 40);
  EXPECT_EQ(p.analysisSteps["dubbing_alignment"].status, "completed");
  // A second call finds nothing to reset and says so, which lets a caller use the result to decide
  // whether a save is needed.
  EXPECT_FALSE(resetInterruptedSeriesProject(p));
}

TEST(SeriesExecution, RecoveryPausesTheSeriesAndResetsIdleEpisodesOnly) {
  StoreFixture f;
  Project a = f.pm->CreateProject("ep1.mp4", "/v/ep1.mp4");
  Project b = f.pm->CreateProject("ep2.mp4", "/v/ep2.mp4");
  // Both episodes get the same stored state, so any difference after the recovery comes from the
  // lease on the second one.
  for (Project* p : {&a, &b}) {
    p->status = "analyzing";
    p->analysisSteps["transcription"].status = "completed";
    p->analysisSteps["translation"] = {"processing", 10, "翻译中"};
    f.pm->UpdateProject(*p);
  }
  Series s = f.pm->CreateSeries("剧", {a.id, b.id});
  s.autoModeStatus = "running";
  s.status = "processing";
  f.pm->UpdateSeries(s);
  // The user is dubbing the second episode by hand: its state is that job's.
  auto lease = projectBusyRegistry().acquire(b.id, "配音");
  // Stands in for a restart: recovery has to work from what was stored, while the lease is still
  // held in this process.
  f.reopen();
  const Series got = RecoverSeriesExecution(*f.pm, s.id);
  EXPECT_EQ(got.status, "paused");
  EXPECT_EQ(got.autoModeStatus, "stopped");
  EXPECT_EQ(got.autoModeError, kSeriesInterruptedMessage);
  const Project ra = f.pm->GetProject(a.id);
  // The completed transcription supports "analyzed", and the half-done translation goes back to
  // pending.
  EXPECT_EQ(ra.status, "analyzed");
  EXPECT_EQ(ra.analysisSteps.at("translation").status, "pending");
  EXPECT_EQ(ra.analysisSteps.at("translation").message, kSeriesStepPausedMessage);
  // The leased episode keeps its status although it looks just as interrupted as the first.
  EXPECT_EQ(f.pm->GetProject(b.id).status, "analyzing");
  // On disk too.
  f.reopen();
  EXPECT_EQ(f.pm->GetSeries(s.id).status, "paused");
  EXPECT_EQ(f.pm->GetProject(a.id).status, "analyzed");
}

TEST(SeriesExecution, UpdateNeverRecreatesADeletedSeries) {
  StoreFixture f;
  Series s = f.pm->CreateSeries("剧", {"p1"});
  // The call returns the series as it stands after the change, so callers need no second read.
  EXPECT_EQ(f.pm->UpdateSeriesExecution(s.id, [](Series& x) { x.autoModeStep = "dubbing"; }).autoModeStep, "dubbing");
  f.pm->DeleteSeries(s.id);
  // The update must fail once the series is gone. Otherwise a late report from a run could write
  // the file again and bring the series back, which the two checks below rule out.
  EXPECT_NE(errorOf([&] { f.pm->UpdateSeriesExecution(s.id, [](Series& x) { x.autoModeStep = "x"; }); }), "");
  EXPECT_FALSE(std::filesystem::exists(f.root() / "series" / s.id / "series.json"));
  EXPECT_TRUE(f.pm->ListSeries().empty());
}

// A runner slot over a store whose episodes wait for media that never comes: the run sits in its
// first stage until it is stopped.
class SeriesSlotTest : public ::testing::Test {
 protected:
  // Builds the slot with the default host. A test that needs another behaviour changes a callback
  // in a fresh host and builds again.
  void SetUp() override { build(host()); }
  SeriesHost host() {
    SeriesHost host;
    // The host holds plain pointers to the store and the sink, so both must outlive the
    // automation.
    host.pipeline.store = f.pm.get();
    host.pipeline.events = &sink;
    host.pipeline.log = [this](const std::string& m) {
      // The run logs from its own thread, so the list needs the lock.
      std::lock_guard lock(logMu);
      logs.push_back(m);
    };
    // Reaching a stage that asks for an AI service raises an error instead of calling a real one.
    host.pipeline.serviceForMode = [](const std::string&) -> std::shared_ptr<IAIService> {
      throw Error("no AI service in this test");
    };
    // Runs go through the fixture's task group, which allows them to be stopped and joined before
    // the objects they use are destroyed.
    host.spawn = [this](std::function<void(std::stop_token)> fn) { return tasks.spawn(std::move(fn)); };
    // Reports that no preparation was started, which keeps the run waiting in the media stage.
    host.startMediaPreparation = [](const std::string&, const std::string&) { return false; };
    return host;
  }
  // Replaces the previous automation, so it may only be called while no run is using that one.
  void build(SeriesHost host) {
    automation = std::make_unique<SeriesAutomation>(std::move(host));
    // Shortens the pause between two looks at the media, so a waiting run notices a stop quickly.
    automation->timings.mediaTick = 10ms;
  }
  // The order matters: a run body uses the automation, so the tasks must have ended before it is
  // destroyed.
  void TearDown() override {
    tasks.stopAndJoin();
    automation.reset();
  }
  // One episode per series, which is why the status reports a total count of 1.
  std::string newSeries(const std::string& name) {
    Project p = f.pm->CreateProject(name + ".mp4", "/v/" + name + ".mp4");
    return f.pm->CreateSeries(name, {p.id}).id;
  }

  StoreFixture f;
  RecordingSink sink;
  TaskGroup tasks;
  std::mutex logMu;
  std::vector<std::string> logs;
  std::unique_ptr<SeriesAutomation> automation;
};

TEST_F(SeriesSlotTest, OneRunPerProcessThenStopPersistsThePause) {
  const std::string a = newSeries("a");
  const std::string b = newSeries("b");
  automation->StartSeriesAutoMode(a, "zh", "en", "", "local", "", "");
  // The slot is taken before the start call returns, so the refusals below do not depend on how
  // fast the run's thread begins.
  EXPECT_TRUE(automation->running(a));
  // A second start of the same series and a start of another one are refused with different
  // messages. The one slot covers the whole process.
  EXPECT_EQ(errorOf([&] { automation->StartSeriesAutoMode(a, "zh", "en", "", "", "", ""); }),
            "该剧集的自动模式已在运行中");
  EXPECT_EQ(errorOf([&] { automation->StartSeriesAutoMode(b, "zh", "en", "", "", "", ""); }),
            "另一个剧集正在自动处理中，请先停止后再启动");
  EXPECT_EQ(errorOf([&] { automation->StopSeriesAutoMode(b); }), "该剧集的自动模式未在运行");
  EXPECT_EQ(errorOf([&] { automation->DeleteSeries(a); }), "该剧集正在自动处理中，请先停止后再删除");
  // The running series also holds the GPU guard, under its own id.
  EXPECT_EQ(processGPUGuard()->status().seriesId, a);

  const nlohmann::json running = automation->GetSeriesAutoStatus(a);
  EXPECT_EQ(running["autoModeStatus"], "running");
  EXPECT_EQ(running["status"], "processing");
  EXPECT_EQ(running["totalCount"], 1);

  // Waits for the stored step before stopping. A stop that came earlier could end the run before
  // it recorded the stage, and the check that the step survives would then be down to luck.
  ASSERT_TRUE(waitUntil([&] { return f.pm->GetSeries(a).autoModeStep == "media_prep"; }));
  automation->StopSeriesAutoMode(a);
  automation->StopSeriesAutoMode(a);  // writes "pausing" again; the signal closes once
  // A stop is only a request: the run ends on its own thread, and the final state can be read only
  // after the slot is free.
  ASSERT_TRUE(waitUntil([&] { return !automation->running(); }));
  const Series s = f.pm->GetSeries(a);
  EXPECT_EQ(s.autoModeStatus, "stopped");
  EXPECT_EQ(s.status, "paused");
  EXPECT_EQ(s.autoModeStep, "media_prep");
  // Ending the run must give back both holds, the GPU guard and the lease on the episode; a
  // leftover one would block later work.
  EXPECT_TRUE(processGPUGuard()->status().seriesId.empty());
  EXPECT_FALSE(projectBusyRegistry().busy(s.projectIds[0]));
  const auto statuses = sink.named("series:autoStatus");
  // Ends the test on an empty list, because taking its last element would be undefined.
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["status"], "paused");

  // A paused series resumes: its step stays, the slot is free again for another series.
  automation->StartSeriesAutoMode(b, "zh", "en", "", "", "", "");
  // The closing path takes no series id and pauses whichever run is active, with the same stored
  // result as a stop by the user.
  automation->pauseSeriesBeforeClose();
  ASSERT_TRUE(waitUntil([&] { return !automation->running(); }));
  EXPECT_EQ(f.pm->GetSeries(b).status, "paused");
}

TEST_F(SeriesSlotTest, StatusOfACutOffRunIsRecoveredAndStartUpRecoveryPausesIt) {
  const std::string a = newSeries("a");
  Series s = f.pm->GetSeries(a);
  // The stored state claims a run that nothing in this process owns, as after a crash.
  s.autoModeStatus = "running";
  s.status = "processing";
  f.pm->UpdateSeries(s);
  // Asking for the status is enough to repair it: the reply already carries the recovered state,
  // not the stale one.
  const nlohmann::json st = automation->GetSeriesAutoStatus(a);
  EXPECT_EQ(st["autoModeStatus"], "stopped");
  EXPECT_EQ(st["status"], "paused");
  EXPECT_EQ(st["autoMode"], true);
  EXPECT_EQ(st["autoModeError"], kSeriesInterruptedMessage);

  const std::string b = newSeries("b");
  s = f.pm->GetSeries(b);
  // The second series was cut off while pausing and is repaired by the start-up sweep, without
  // anyone asking for its status.
  s.autoModeStatus = "pausing";
  s.status = "pausing";
  f.pm->UpdateSeries(s);
  automation->recoverInterruptedSeries();
  EXPECT_EQ(f.pm->GetSeries(b).status, "paused");
  // A stop on a series that recovered to paused succeeds and tells the interface.
  automation->StopSeriesAutoMode(b);
  // Stopping a series without a run is normally refused; this one is already paused, so the call
  // succeeds and its event is the last one sent.
  EXPECT_EQ(sink.named("series:autoStatus").back()["seriesId"], b);
}

TEST_F(SeriesSlotTest, ProgressReportsAfterAStopStayPausing) {
  const std::string a = newSeries("a");
  // No run is started here: the reports are made directly on a stored series, which makes their
  // order certain.
  automation->updateAutoModeProgress(a, 0, "running", "separation", 0, "第1集失败: x", 1);
  EXPECT_EQ(f.pm->GetSeries(a).autoModeError, "第1集失败: x");
  // In a pausing report an empty step or error means "keep what is stored", so the reason and the
  // stage survive the stop.
  automation->updateAutoModeProgress(a, 0, "pausing", "", 0, "", 1);
  EXPECT_EQ(f.pm->GetSeries(a).autoModeError, "第1集失败: x");
  EXPECT_EQ(f.pm->GetSeries(a).autoModeStep, "separation");
  // In a running report an empty error clears the stored one, because the run has moved past it.
  automation->updateAutoModeProgress(a, 0, "running", "", 0, "", 1);
  EXPECT_EQ(f.pm->GetSeries(a).autoModeError, "");
  automation->finishAutoMode("missing-series", "failed", "x");  // nothing happens
}

// A start stores and announces the series as running only once its run exists; a start whose run
// cannot be spawned (the application closing) and a run body that throws leave it paused with the
// reason, nothing running.
TEST_F(SeriesSlotTest, AFailedSpawnOrAThrowingRunLeavesTheSeriesPausedWithTheReason) {
  SeriesHost closing = host();
  // Returning false is how the host refuses a new run.
  closing.spawn = [](std::function<void(std::stop_token)>) { return false; };
  build(std::move(closing));
  const std::string a = newSeries("spawn");
  // The caller gets the error directly, and the same text is stored as the reason for the pause,
  // so it can still be read later.
  EXPECT_EQ(errorOf([&] { automation->StartSeriesAutoMode(a, "zh", "en", "", "local", "", ""); }),
            "application is shutting down");
  Series s = f.pm->GetSeries(a);
  EXPECT_EQ(s.status, "paused");
  EXPECT_EQ(s.autoModeStatus, "paused");
  EXPECT_EQ(s.autoModeError, "application is shutting down");
  EXPECT_FALSE(automation->running(a));
  // Checks each event sent, not just the last: a short "running" followed by "paused" would also
  // be wrong.
  for (const auto& e : sink.named("series:autoStatus")) {
    EXPECT_NE(e.value("autoModeStatus", ""), "running") << "a run that never existed was announced";
  }

  SeriesHost throwing = host();
  // Throws an int on purpose. It is no std::exception, so only a catch-all handler stops it, and
  // with no message to read the stored reason becomes "unknown error".
  throwing.startMediaPreparation = [](const std::string&, const std::string&) -> bool { throw 42; };
  build(std::move(throwing));
  const std::string b = newSeries("throws");
  // This start succeeds, since the failure happens later inside the run. It is therefore visible
  // only in the stored series and not to the caller.
  automation->StartSeriesAutoMode(b, "zh", "en", "", "local", "", "");
  ASSERT_TRUE(waitUntil([&] { return !automation->running(b); }));
  s = f.pm->GetSeries(b);
  EXPECT_EQ(s.status, "paused");
  EXPECT_EQ(s.autoModeStatus, "paused");
  EXPECT_EQ(s.autoModeError, "unknown error");
  EXPECT_EQ(processGPUGuard()->status().seriesId, "") << "the run's hold is released";
}
