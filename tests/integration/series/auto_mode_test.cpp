// The auto-mode run over short generated episodes against the local AI stand-in: import from a
// folder, every stage in order, a pause and a restart in the middle, the resume, the batch export
// by language; failures, checkpoints and the local server going away.
#include <gtest/gtest.h>

#include <set>

#include "dubbing/dubbing_series_checks.h"
#include "series/series_execution.h"
#include "series_world.h"
#include "support/shell_over.h"
#include "support/store_fixtures.h"
#include "util/json_io.h"

using namespace tarvio;
using namespace tarvio::test;

namespace {

// Order matters, since the list is compared with the steps a run reports. A run started without a
// dubbing model reports only the first five.
const std::vector<std::string> kAllStages = {"media_prep",  "separation", "transcription",
                                             "translation", "dubbing",    "dubbing_alignment"};

// Session ids in the order the close requests arrived. A request without an id gives an empty
// string, so it still counts in the comparison.
std::vector<std::string> closeSessions(SeriesWorld& w) {
  std::vector<std::string> out;
  for (const auto& r : w.server->requestsTo("/api/process/align-dubbing/close")) {
    out.push_back(r["body"].value("session_id", ""));
  }
  return out;
}

// Goes through text because `fromJson` is given ordered JSON while the bound calls return the
// plain kind.
Series seriesOfJson(const nlohmann::json& j) {
  Series s;
  fromJson(nlohmann::ordered_json::parse(j.dump()), s);
  return s;
}

}  // namespace

// One series goes through its whole life, and each part depends on the state left by the one
// before: import, pause in translation, restart, resume to the end, a resume with nothing to do,
// and export.
TEST(SeriesAutoMode, ImportRunPauseRestartResumeAndExportByLanguage) {
  SeriesWorld w;
  // Three episodes, two of them with one stem.
  const std::filesystem::path folder = w.clips / "剧集A";
  std::filesystem::create_directories(folder);
  // Created out of order, so the sorted names checked below come from the import and not from the
  // order of creation.
  for (const char* n : {"ep2.mp4", "ep1.mkv", "ep1.mp4"}) makeColourClip(folder / n, 2.0);
  // Not a video, so it must not become a fourth episode.
  writeFile(folder / "notes.txt", "x");
  w.fixture->shell.folderAnswers.push_back(folder.string());
  // With an empty name the series takes the name of the chosen folder.
  const Series imported = seriesOfJson(w.call("BatchImportSeries", {""}));
  EXPECT_EQ(imported.name, "剧集A");
  ASSERT_EQ(imported.projectIds.size(), 3u);
  std::vector<std::string> names;
  for (const auto& id : imported.projectIds) names.push_back(w.store().GetProject(id).name);
  EXPECT_EQ(names, (std::vector<std::string>{"ep1.mkv", "ep1.mp4", "ep2.mp4"}));
  const std::string id = imported.id;

  // Translation takes a while, so the pause lands in it.
  w.post("/_standin/dubbing", {{"translate", {{"delay", 1.5}}}});
  // The fourth argument names the dubbing model. With it set, the run includes the alignment
  // stage.
  w.call("StartSeriesAutoMode", {id, "zh", "en", "qk-v01", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.seriesRecord(id).autoModeStep == "translation"; }));
  w.call("StopSeriesAutoMode", {id});
  // The stop is only a request. The record is read after the run has ended, or it could still show
  // the running state.
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  EXPECT_EQ(w.seriesRecord(id).status, "paused");
  EXPECT_EQ(w.seriesRecord(id).autoModeStep, "translation");
  EXPECT_EQ(w.seriesRecord(id).currentEpisodeIndex, 0);

  // A restart keeps it paused.
  w.restart();
  // Recovery deals with runs that were cut off; a series paused on purpose must come through
  // unchanged.
  w.app().recoverInterruptedSeries();
  EXPECT_EQ(w.seriesRecord(id).status, "paused");
  const nlohmann::json st = w.call("GetSeriesAutoStatus", {id});
  EXPECT_EQ(st["status"], "paused");

  w.post("/_standin/dubbing", {{"translate", {{"delay", 0}}}});
  w.call("StartSeriesAutoMode", {id, "zh", "en", "qk-v01", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.runEnded() && w.seriesRecord(id).autoModeStatus == "completed"; }));
  const Series done = w.seriesRecord(id);
  EXPECT_EQ(done.status, "completed") << done.autoModeError;
  EXPECT_EQ(done.completedCount, 3);
  EXPECT_EQ(done.failedCount, 0);
  // One past the last index, as all three episodes are done.
  EXPECT_EQ(done.currentEpisodeIndex, 3);
  // Up to the pause, then every stage again from the first (finished work is skipped).
  std::vector<std::string> steps = {"media_prep", "separation", "transcription", "translation"};
  // Four steps before the pause and six after it make ten entries, so the list spans the restart.
  steps.insert(steps.end(), kAllStages.begin(), kAllStages.end());
  EXPECT_EQ(w.reportedSteps(id), steps);
  for (const auto& pid : done.projectIds) {
    const Project p = w.store().GetProject(pid);
    EXPECT_EQ(p.status, "dubbed") << p.name;
    EXPECT_EQ(p.analysisSteps.at("dubbing_alignment").status, "completed") << p.name;
    EXPECT_FALSE(p.dubbingCheckpoint.empty());
    EXPECT_TRUE(SeriesProjectFinished(p, true)) << p.name;
  }
  // The alignment session was closed on both ways out: the pause and the end.
  EXPECT_EQ(closeSessions(w), (std::vector<std::string>{id, id}));

  // A resume of a finished series asks the server for nothing.
  const int before = w.inferenceCalls();
  // Counted before the call, so the comparison afterwards shows exactly what the repeated run
  // sent.
  const size_t alignsBefore = w.requestsTo("/api/process/align-dubbing");
  w.call("StartSeriesAutoMode", {id, "zh", "en", "qk-v01", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  EXPECT_EQ(w.inferenceCalls(), before);
  EXPECT_EQ(w.requestsTo("/api/process/align-dubbing"), alignsBefore);
  EXPECT_EQ(w.seriesRecord(id).status, "completed");
  EXPECT_EQ(w.seriesRecord(id).completedCount, 3);

  // Export by language: distinct files of the right length.
  const std::filesystem::path out = w.clips / "导出";
  std::filesystem::create_directories(out);
  w.fixture->shell.folderAnswers.push_back(out.string());
  ExportOptions options;
  options.format = "mp4";
  w.call("ExportSeries", {id, toJson(options)});
  // The export works in the background and reports its end as an event, so the call returning
  // proves nothing yet.
  ASSERT_TRUE(waitFor([&] { return !w.fixture->shell.eventsNamed("series:exportDone").empty(); }));
  const nlohmann::json doneEvent = w.fixture->shell.eventsNamed("series:exportDone").back().payload;
  EXPECT_EQ(doneEvent["status"], "completed") << doneEvent.dump();
  EXPECT_EQ(doneEvent["completedCount"], 3);
  std::set<std::string> paths;
  for (const auto& item : doneEvent["items"]) {
    const std::filesystem::path p = item["outputPath"].get<std::string>();
    paths.insert(p.string());
    // The files go into a subfolder named after the target language: "en" becomes "英语".
    EXPECT_EQ(p.parent_path(), out / "英语");
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
    // The clips are 2 seconds long; the margin allows for encoders and containers rounding to
    // whole frames.
    EXPECT_NEAR(formatDuration(probeMedia(p)), 2.0, 0.25) << p;
  }
  // ep1.mkv and ep1.mp4 both become ep1.mp4 on export, so the second gets " (2)". Had one
  // overwritten the other, the set would hold two paths instead of three.
  EXPECT_EQ(paths, (std::set<std::string>{(out / "英语" / "ep1.mp4").string(), (out / "英语" / "ep1 (2).mp4").string(),
                                          (out / "英语" / "ep2.mp4").string()}));
  const auto progress = w.fixture->shell.eventsNamed("series:exportProgress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().payload["message"], "正在检查导出素材");
  EXPECT_EQ(w.fixture->shell.eventsNamed("series:exportStart").size(), 1u);
}

// A failure must stay with its episode: the others finish, the counts add up, and the export names
// what it left out. The second half shows the limit case, where no episode succeeds and the series
// itself is failed.
TEST(SeriesAutoMode, FailedEpisodesAreSkippedAndCounted) {
  SeriesWorld w;
  const std::string id = w.seriesOf({"a.mp4", "b.mp4", "c.mp4"});
  const Series s = w.seriesRecord(id);
  // The second episode's video has gone: its separation fails.
  std::filesystem::remove(w.store().GetProject(s.projectIds[1]).videoPath);
  // The empty fourth argument means no dubbing model.
  w.call("StartSeriesAutoMode", {id, "zh", "en", "", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  const Series done = w.seriesRecord(id);
  EXPECT_EQ(done.status, "partial_failed") << done.autoModeError;
  EXPECT_EQ(done.completedCount, 2);
  EXPECT_EQ(done.failedCount, 1);
  // No dubbing model: five stages, no alignment session opened (but closed all the same).
  EXPECT_EQ(w.reportedSteps(id),
            (std::vector<std::string>{"media_prep", "separation", "transcription", "translation", "dubbing"}));
  EXPECT_EQ(w.requestsTo("/api/process/align-dubbing"), 0u);
  EXPECT_EQ(closeSessions(w), (std::vector<std::string>{id}));
  // Skipped after its failure: never transcribed or translated.
  const Project b = w.store().GetProject(s.projectIds[1]);
  EXPECT_EQ(b.status, "failed");
  EXPECT_EQ(b.analysisSteps.count("transcription"), 0u);
  // Three episodes less the failed one.
  EXPECT_EQ(w.requestsTo("/api/process/transcribe"), 2u);
  for (size_t i : {0u, 2u}) EXPECT_EQ(w.store().GetProject(s.projectIds[i]).translateStep, "completed");

  // Exported with the original sound: the two translated episodes are written, the failed one is
  // listed, and the export says so.
  const std::filesystem::path out = w.clips / "out";
  std::filesystem::create_directories(out);
  w.fixture->shell.folderAnswers.push_back(out.string());
  ExportOptions options;
  options.format = "mp4";
  // This run made no dubbing, so the export has to use the sound of the source video.
  options.useOriginalAudio = true;
  w.call("ExportSeries", {id, toJson(options)});
  ASSERT_TRUE(waitFor([&] { return !w.fixture->shell.eventsNamed("series:exportDone").empty(); }));
  const nlohmann::json exported = w.fixture->shell.eventsNamed("series:exportDone").back().payload;
  // The export event says "partial" where the series record says "partial_failed"; the two use
  // different words for a mixed result.
  EXPECT_EQ(exported["status"], "partial") << exported.dump();
  EXPECT_EQ(exported["completedCount"], 2);
  EXPECT_EQ(exported["failedCount"], 1);
  ASSERT_EQ(exported["errors"].size(), 1u);
  EXPECT_NE(exported["errors"][0].get<std::string>().find("没有翻译字幕"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(out / "英语" / "a.mp4"));
  EXPECT_TRUE(std::filesystem::exists(out / "英语" / "c.mp4"));

  // Every episode failing fails the run.
  const std::string all = w.seriesOf({"x.mp4", "y.mp4"});
  // Both videos are removed before the run starts, so neither episode can get through.
  for (const auto& pid : w.seriesRecord(all).projectIds) {
    std::filesystem::remove(w.store().GetProject(pid).videoPath);
  }
  w.call("StartSeriesAutoMode", {all, "zh", "en", "", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  EXPECT_EQ(w.seriesRecord(all).status, "failed");
  EXPECT_EQ(w.seriesRecord(all).failedCount, 2);
}

// Follows what is kept when a run fails late or the server disappears. The dubbing's fingerprint
// is stored even when the alignment fails, and that is what lets a later run skip the costly
// cloning.
TEST(SeriesAutoMode, ServerGoingDownPausesAndTheResumeReusesTheDubbing) {
  SeriesWorld w;
  const std::string id = w.seriesOf({"a.mp4", "b.mp4"});
  // The alignment answers nothing usable: the dubbing is kept, the alignment stays open.
  w.server->canned("POST", "/api/process/align-dubbing", 200,
                   R"({"code":200,"message":"ok","alignment_status":"running","data":[]})");
  w.call("StartSeriesAutoMode", {id, "zh", "en", "qk-v01", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  // Failed and not partially failed, because the alignment failed for both episodes.
  EXPECT_EQ(w.seriesRecord(id).status, "failed");
  const Series s = w.seriesRecord(id);
  for (const auto& pid : s.projectIds) {
    const Project p = w.store().GetProject(pid);
    EXPECT_EQ(p.analysisSteps.at("dubbing_alignment").status, "failed");
    // The stored value matches one computed from the project and the same model, so the dubbing
    // still counts as valid.
    EXPECT_EQ(p.dubbingCheckpoint, DubbingFingerprint(p, "qk-v01"));
  }
  w.server->clearCanned();

  // The resume goes straight to the alignment: one request per episode, nothing else.
  const int before = w.inferenceCalls();
  const size_t aligns = w.requestsTo("/api/process/align-dubbing");
  w.call("StartSeriesAutoMode", {id, "zh", "en", "qk-v01", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  EXPECT_EQ(w.inferenceCalls(), before);
  // One more request for each of the two episodes. The inference count above stays the same, so it
  // does not include alignment requests.
  EXPECT_EQ(w.requestsTo("/api/process/align-dubbing"), aligns + 2);
  EXPECT_EQ(w.seriesRecord(id).status, "completed");
  EXPECT_EQ(w.seriesRecord(id).completedCount, 2);

  // A valid checkpoint makes the dubbing phase reuse the dubbing without a clone request.
  const std::string first = s.projectIds[0];
  // Puts the project back to before the dubbing phase but leaves its checkpoint, so only the
  // fingerprint can tell the next call that the dubbing exists.
  w.store().UpdateProjectFields(first, [](Project& p) {
    p.status = kStatusAnalyzed;
    p.analysisSteps.erase("dubbing_alignment");
  });
  const nlohmann::json calls = w.get("/_standin/dubbing")["calls"];
  // Called directly and not through the auto mode, so it has finished when it returns and needs no
  // waiting.
  w.series().generateSeriesDubbing(first, "qk-v01");
  EXPECT_EQ(w.get("/_standin/dubbing")["calls"], calls);
  const Project reused = w.store().GetProject(first);
  EXPECT_EQ(reused.status, "dubbed");
  EXPECT_EQ(reused.analysisSteps.at("dubbing").message, "已复用有效配音");

  // The server goes away: the next run pauses with its message, steps back to pending.
  const std::string other = w.seriesOf({"c.mp4"});
  w.post("/_standin/series", {{"down", true}});
  w.call("StartSeriesAutoMode", {other, "zh", "en", "qk-v01", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  const Series paused = w.seriesRecord(other);
  EXPECT_EQ(paused.status, "paused");
  // Two fields describe the same pause: `status` says "paused" while `autoModeStatus` says
  // "stopped".
  EXPECT_EQ(paused.autoModeStatus, "stopped");
  EXPECT_EQ(paused.autoModeError, "本地服务中断，已暂停；已生成配音保留，请启动服务后继续");
  // An outage is not the episode's fault, so it does not count as a failure.
  EXPECT_EQ(paused.failedCount, 0);
  const Project c = w.store().GetProject(paused.projectIds[0]);
  EXPECT_NE(c.status, "analyzing");
  // A step left at "processing" would look like work in progress although no run owns it any more.
  for (const auto& [name, step] : c.analysisSteps) EXPECT_NE(step.status, "processing") << name;
  w.post("/_standin/series", {{"down", false}});
  // The same call continues the paused series once the server is back.
  w.call("StartSeriesAutoMode", {other, "zh", "en", "qk-v01", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  EXPECT_EQ(w.seriesRecord(other).status, "completed") << w.seriesRecord(other).autoModeError;
}

TEST(SeriesAutoMode, EpisodesLeftUploadedArePreparedByTheRun) {
  SeriesWorld w;
  // Imported before a restart: still "uploaded", and no preparation of this process owns them.
  std::vector<std::string> ids;
  for (const char* n : {"p1.mp4", "p2.mp4"}) {
    const std::string clip = makeColourClip(w.clips / n, 2.0).string();
    w.app().pathGrants.grantOpenedFile(clip);  // the user picked it
    // The project goes straight into the store, past the import that would have started its
    // preparation.
    ids.push_back(w.store().CreateProject(n, clip).id);
  }
  const std::string id = w.call("CreateSeries", {"剧集", ids})["id"].get<std::string>();
  w.call("StartSeriesAutoMode", {id, "zh", "en", "", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  EXPECT_EQ(w.seriesRecord(id).status, "completed") << w.seriesRecord(id).autoModeError;
  for (const auto& pid : ids) {
    const Project p = w.store().GetProject(pid);
    // A proxy path shows that the run prepared the media itself.
    EXPECT_FALSE(p.proxyVideoPath.empty());
    EXPECT_EQ(p.translateStep, "completed");
  }
}

TEST(SeriesAutoMode, SeriesDubbingLandsOnTheProjectAsStoredAfterTheClone) {
  TempDir holds;
  SeriesWorld w({"--hold-dir", holds.path().string()});
  // These two gates are opened in advance so the first run passes; the one for the clone stays
  // shut until the rename is stored.
  for (const char* gate : {"separate", "transcribe"}) writeFile(holds / (std::string(gate) + ".go"), "");
  const std::string id = w.seriesOf({"a.mp4"});
  w.call("StartSeriesAutoMode", {id, "zh", "en", "", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  const std::string pid = w.seriesRecord(id).projectIds[0];
  ASSERT_EQ(w.store().GetProject(pid).translateStep, "completed");

  // While the clone runs, the user renames the episode; the dubbing result keeps the new name.
  std::thread dubbing([&] { w.series().generateSeriesDubbing(pid, "qk-v01"); });
  // Kept in a variable instead of asserted here: leaving the test with the thread still joinable
  // would end the whole process. The check follows the join.
  const bool cloning =
      waitFor([&] { return w.get("/_standin/dubbing")["calls"].value("/api/process/clone-all", 0) > 0; },
              std::chrono::seconds(60));
  if (cloning) w.store().UpdateProjectFields(pid, [](Project& p) { p.name = "改名.mp4"; });
  // Written even when the wait failed, since the thread would otherwise stay held and the join
  // below would block.
  writeFile(holds / "clone-all.go", "");
  dubbing.join();
  ASSERT_TRUE(cloning);
  const Project p = w.store().GetProject(pid);
  EXPECT_EQ(p.name, "改名.mp4");
  EXPECT_EQ(p.status, "dubbed");
  EXPECT_EQ(p.analysisSteps.at("dubbing").message, "配音完成，等待字幕对齐");
  EXPECT_EQ(p.analysisSteps.at("dubbing_alignment").status, "pending");
  // Computed from the project as stored now, new name included, and it must still match.
  EXPECT_EQ(p.dubbingCheckpoint, DubbingFingerprint(p, "qk-v01"));
  const nlohmann::json request = w.server->lastRequestTo("/api/process/clone-all")["body"];
  // The alignment is left to a later stage, which is why its step above is still "pending".
  EXPECT_EQ(request["defer_subtitle_alignment"], true);
  EXPECT_EQ(request["resume_existing"], true);
}

TEST(SeriesAutoMode, FolderImportOverTheHttpShell) {
  SeriesWorld w;
  ShellOver http(w.app().bindings());
  // The shell is set in two places, on the App and in its stored context, and both are put back at
  // the end.
  w.app().attachShell(&http.shell());
  w.app().ctx.store(&http.shell());
  // The App outlives the HTTP shell: it goes back to the recording shell on every way out.
  struct Back {
    SeriesWorld& w;
    // `back` is declared after `http`, so this runs while the HTTP shell still exists. Tasks are
    // stopped first, as background preparation could otherwise still be using the shell when it is
    // swapped.
    ~Back() {
      w.app().stopTasks();
      w.app().attachShell(&w.fixture->shell);
      w.app().ctx.store(&w.fixture->shell);
    }
  } back{w};
  // Without an answer the dialog is cancelled.
  EXPECT_EQ(http.error("BatchImportSeries", {"剧"}), "no directory selected");
  const std::filesystem::path empty = w.clips / "空";
  std::filesystem::create_directories(empty);
  // The answer is posted before the call, so the folder dialog finds it waiting.
  ASSERT_EQ(http.post("/__tarvio/dialog-answer", {{"path", empty.string()}, {"dialog", "folder"}}), 200);
  EXPECT_EQ(http.error("BatchImportSeries", {"剧"}), "no video files found in directory");

  const std::filesystem::path folder = w.clips / "第二季";
  std::filesystem::create_directories(folder);
  for (const char* n : {"ep10.mp4", "EP2.mkv", "ep1.mov"}) makeColourClip(folder / n, 1.0);
  ASSERT_EQ(http.post("/__tarvio/dialog-answer", {{"path", folder.string()}, {"dialog", "folder"}}), 200);
  // A name given by the caller wins over the folder's name.
  const nlohmann::json s = http.result("BatchImportSeries", {"我的剧"});
  EXPECT_EQ(s["name"], "我的剧");
  EXPECT_EQ(s["status"], "created");
  std::vector<std::string> names;
  for (const auto& id : s["projectIds"]) names.push_back(w.store().GetProject(id.get<std::string>()).name);
  // Numbers are compared by value and case is ignored: 1, 2, 10. A plain byte order would give
  // EP2.mkv, ep1.mov, ep10.mp4.
  EXPECT_EQ(names, (std::vector<std::string>{"ep1.mov", "EP2.mkv", "ep10.mp4"}));
  EXPECT_EQ(http.result("ScanVideoDirectory", {folder.string()}).size(), 3u);
  EXPECT_EQ(http.error("ScanVideoDirectory", {""}), "directory path is required");
  // The episodes' media are prepared in the background.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& id : s["projectIds"]) {
      // One episode not ready yet is enough to keep waiting.
      if (w.store().GetProject(id.get<std::string>()).status != kStatusMediaReady) return false;
    }
    return true;
  }));
}

// Closing during a run takes two steps: the first attempt is answered with a question, and the
// window closes only after the confirmation. The series must end up paused at its current step,
// ready to be resumed.
TEST(SeriesAutoMode, ClosingTheApplicationPausesTheRunningSeries) {
  SeriesWorld w;
  const std::string id = w.seriesOf({"a.mp4"});
  // The delay keeps the run in translation long enough for the close to arrive there.
  w.post("/_standin/dubbing", {{"translate", {{"delay", 2.0}}}});
  w.call("StartSeriesAutoMode", {id, "zh", "en", "", "local", "", "deepseek"});
  ASSERT_TRUE(waitFor([&] { return w.seriesRecord(id).autoModeStep == "translation"; }));
  EXPECT_TRUE(w.app().beforeClose());
  w.fixture->shell.fire("app:close-response", nlohmann::json::array({1, "confirm"}));
  // Waits for the shell to be closed exactly once; the longer limit leaves time for the run to
  // wind down.
  ASSERT_TRUE(waitFor([&] { return w.fixture->shell.closed.load() == 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(waitFor([&] { return w.runEnded(); }));
  const Series s = w.seriesRecord(id);
  EXPECT_EQ(s.status, "paused");
  EXPECT_EQ(s.autoModeStatus, "stopped");
  // The step is kept, so the record still shows where the run was interrupted.
  EXPECT_EQ(s.autoModeStep, "translation");
}
