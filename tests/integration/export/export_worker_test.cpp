// The export queue and its worker inside a real App: the checks of ExportVideo, the worker that
// waits for the start-up gate, runs tasks in order and reports them by event, and exports of one
// project that come from the worker and from elsewhere at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "app/app_export.h"
#include "app/startup_gate.h"
#include "export/export_lock.h"
#include "export/export_pipeline.h"
#include "integration/export/export_rig.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "platform/path_grants.h"
#include "projects/busy_registry.h"
#include "support/media_app.h"
#include "support/store_fixtures.h"
#include "util/json_io.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;
using json = nlohmann::json;

namespace {

json exportOptions(const std::string& outputPath = "") {
  return json{{"format", "mp4"},
              {"burnSubtitle", true},
              {"useOriginalAudio", false},
              {"exportSubtitleFile", false},
              {"subtitleStyle", json{{"fontFamily", "Arial"}, {"fontSize", 24}}},
              {"videoCodec", ""},
              {"audioCodec", ""},
              {"quality", 23},
              {"outputPath", outputPath}};
}

struct WorkerApp {
  MediaApp m;
  // The media the projects are made of: a folder the user chose to read from.
  WorkerApp() {
    fs::create_directories(media());
    m.app->pathGrants.grantReadFolder(media().string());
  }
  ProjectManager& store() { return *m.app->projectManager; }
  fs::path media() const { return m.dir / "media"; }

  // The start-up hook's gated task, as lifecycle starts it.
  void startWorker() {
    auto gate = m.app->startupOTADone;
    m.app->tasks.spawn([this, gate](std::stop_token stop) {
      if (!gate->wait(stop)) return;
      m.app->startExportWorker(stop);
    });
  }
  void openGate() { m.app->startupOTADone->raise(); }

  std::vector<json> statuses(const std::string& taskId) {
    std::vector<json> out;
    for (const auto& e : m.shell.eventsNamed("export:status")) {
      if (e.payload.value("taskId", "") == taskId) out.push_back(e.payload);
    }
    return out;
  }
  json waitDone(const std::string& taskId) {
    json last;
    MediaApp::waitFor(
        [&] {
          last = m.call("GetExportStatus", json::array({taskId}));
          return last["status"] == "completed" || last["status"] == "failed";
        },
        std::chrono::seconds(120));
    return last;
  }
};

}  // namespace

TEST(ExportWorker, checksOfExportVideo) {
  WorkerApp w;
  EXPECT_NE(errorOf([&] { w.m.call("ExportVideo", json::array({"missing", exportOptions()})); }), "");
  EXPECT_EQ(errorOf([&] { w.m.call("GetExportStatus", json::array({"export_x_1"})); }), "task not found: export_x_1");

  // An episode of a series must have every line dubbed before it is queued.
  Project p = makeDubbedProject(w.store(), w.media(), "ep", 2, {0.2, 1});
  p.seriesId = w.store().CreateSeries("剧集", {p.id}).id;
  p.subtitles[1].cloneAudioPath.clear();
  w.store().UpdateProject(p);
  EXPECT_EQ(errorOf([&] {
              w.m.call("ExportVideo", json::array({p.id, exportOptions()}));
            }).rfind("配音素材缺失：1 个片段未生成有效配音。", 0),
            0u);
  json original = exportOptions();
  original["useOriginalAudio"] = true;
  EXPECT_EQ(w.m.call("ExportVideo", json::array({p.id, original})), "export_" + p.id + "_1");
  EXPECT_EQ(w.m.call("ExportVideo", json::array({p.id, original})), "export_" + p.id + "_2");
  const json task = w.m.call("GetExportStatus", json::array({"export_" + p.id + "_2"}));
  EXPECT_EQ(task["status"], "pending");
  EXPECT_EQ(task["options"]["useOriginalAudio"], true);
  EXPECT_EQ(task["resultURL"], "");
}

// Queued before the gate opens, the task waits; then the worker runs it and reports it in order.
TEST(ExportWorker, runsTasksAfterTheGateAndReportsThem) {
  WorkerApp w;
  const Project p = makeDubbedProject(w.store(), w.media(), "clip", 3, {1});
  w.startWorker();
  const std::string id = w.m.call("ExportVideo", json::array({p.id, exportOptions()}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(w.m.call("GetExportStatus", json::array({id}))["status"], "pending");

  w.openGate();
  const json done = w.waitDone(id);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["progress"], 100);
  const std::string output = done["resultURL"];
  EXPECT_NEAR(formatDuration(probeMedia(output)), 3, 0.041);

  const auto statuses = w.statuses(id);
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses.front(), (json{{"taskId", id}, {"projectId", p.id}, {"status", "processing"}, {"progress", 10}}));
  EXPECT_EQ(
      statuses.back(),
      (json{{"taskId", id}, {"projectId", p.id}, {"status", "completed"}, {"progress", 100}, {"resultUrl", output}}));
  for (size_t i = 1; i + 1 < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i]["status"], "processing");
    EXPECT_TRUE(statuses[i].contains("message"));
    EXPECT_FALSE(statuses[i]["progress"] == statuses[i - 1]["progress"] &&
                 statuses[i].value("message", "") == statuses[i - 1].value("message", ""))
        << "repeated reports are dropped";
  }
  // export:completed carries the bare id, between the last progress and the completed status.
  std::vector<RecordingShell::Event> all;
  {
    std::lock_guard lock(w.m.shell.mu);
    all = w.m.shell.events;
  }
  size_t completedAt = all.size(), statusAt = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == "export:completed" && all[i].payload == json(id)) completedAt = i;
    if (all[i].name == "export:status" && all[i].payload.value("status", "") == "completed") statusAt = i;
  }
  EXPECT_LT(completedAt, statusAt);
  EXPECT_NE(w.m.log().find("Processing export task " + id + " for project " + p.id), std::string::npos);
}

TEST(ExportWorker, failuresEndTheTaskNotTheWorker) {
  WorkerApp w;
  Project untranslated = makeDubbedProject(w.store(), w.media(), "raw", 2, {0.5});
  untranslated.subtitles[0].textTranslated = " ";
  w.store().UpdateProject(untranslated);
  const Project good = makeDubbedProject(w.store(), w.media(), "good", 2, {0.5});
  w.startWorker();
  w.openGate();
  const std::string bad = w.m.call("ExportVideo", json::array({untranslated.id, exportOptions()}));
  const std::string ok = w.m.call("ExportVideo", json::array({good.id, exportOptions()}));
  const json failed = w.waitDone(bad);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "项目还没有翻译字幕，请先执行翻译获取字幕后再导出");
  EXPECT_EQ(w.statuses(bad).back(), (json{{"taskId", bad},
                                          {"projectId", untranslated.id},
                                          {"status", "failed"},
                                          {"progress", 0},
                                          {"error", "项目还没有翻译字幕，请先执行翻译获取字幕后再导出"}}));
  EXPECT_EQ(w.waitDone(ok)["status"], "completed");

  // A project another kind of job holds is refused with the busy registry's text.
  auto lease = projectBusyRegistry().acquire(good.id, "配音");
  const std::string busy = w.m.call("ExportVideo", json::array({good.id, exportOptions()}));
  EXPECT_EQ(w.waitDone(busy)["error"], "项目正在配音，请等待当前任务完成后再试");
}

// The worker's export and an export started elsewhere (the series export's way) at the same time:
// the second waits for the first, both files are whole.
TEST(ExportWorker, workerAndAnotherExportOfOneProject) {
  WorkerApp w;
  const Project p = makeDubbedProject(w.store(), w.media(), "both", 3, {1});
  w.startWorker();
  w.openGate();
  const std::string viaWorker = (w.m.dir / "worker.mp4").string();
  w.m.app->pathGrants.grantSaveTarget(viaWorker);  // as the save dialog returning it does
  const std::string id = w.m.call("ExportVideo", json::array({p.id, exportOptions(viaWorker)}));
  std::string elsewhere;
  std::string error;
  std::thread other([&] {
    try {
      auto hold = holdProjectForExport(p.id);
      auto pipeline = NewExportPipeline(&w.store(), nullptr);
      ExportOptions o;
      o.format = "mp4";
      o.burnSubtitle = true;
      o.quality = 23;
      o.outputPath = (w.m.dir / "elsewhere.mp4").string();
      elsewhere = pipeline.RunExport(w.store().GetProject(p.id), p.id, nullptr, o);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  const json done = w.waitDone(id);
  other.join();
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(error, "");
  for (const std::string& out : {viaWorker, elsewhere}) {
    EXPECT_NEAR(formatDuration(probeMedia(out)), 3, 0.041) << out;
    EXPECT_EQ(toneOnsets(out).size(), 1u) << out;
  }
}

// The save dialog returned a file, and a symbolic link was put in its place before the export ran:
// the export replaces the link with the video and the file it pointed to stays as it was. Both
// runs (the dubbed export and the one with the original sound) write this way.
TEST(ExportWorker, aLinkInPlaceOfTheChosenFileIsReplacedNotWrittenThrough) {
  WorkerApp w;
  const Project p = makeDubbedProject(w.store(), w.media(), "linked", 2, {0.5});
  // Where the line sits in the source, for the export with the original sound.
  writeFile(w.store().EnsureProjectDirectory(p.id) / "translation.json",
            R"([{"id":"s1","source_start":0.5,"source_end":1.5}])");
  const fs::path canary = w.m.dir / "canary.txt";
  writeFile(canary, "canary: must never change");
  w.startWorker();
  w.openGate();
  for (const bool original : {false, true}) {
    const fs::path chosen = w.m.dir / (original ? "original.mp4" : "dubbed.mp4");
    w.m.shell.saveAnswers.push_back(chosen.string());
    ASSERT_EQ(w.m.call("SelectSaveLocation", json::array({"x.mp4"})), chosen.string());
    fs::create_symlink(canary, chosen);
    json options = exportOptions(chosen.string());
    options["useOriginalAudio"] = original;
    const json done = w.waitDone(w.m.call("ExportVideo", json::array({p.id, options})));
    ASSERT_EQ(done["status"], "completed") << done.dump();
    EXPECT_EQ(readFile(canary), "canary: must never change");
    EXPECT_FALSE(fs::is_symlink(chosen)) << chosen;
    EXPECT_NEAR(formatDuration(probeMedia(chosen.string())), 2, 0.041) << chosen;
  }
  // Nothing of the encode is left beside the file.
  for (const auto& e : fs::directory_iterator(w.m.dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// The save dialog granted chosen/sub/out.mp4; sub was then swapped for a link to another folder that
// holds a file of that name. The export is refused, whether the swap came before ExportVideo or
// while the export waited in its queue, and the other folder's file stays as it was.
TEST(ExportWorker, aFolderSwappedForALinkAfterTheDialogIsRefused) {
  WorkerApp w;
  const Project p = makeDubbedProject(w.store(), w.media(), "swapped", 2, {0.5});
  const fs::path sub = w.m.dir / "chosen" / "sub";
  const fs::path target = sub / "out.mp4";
  const fs::path elsewhere = w.m.dir / "elsewhere";
  fs::create_directories(sub);
  fs::create_directories(elsewhere);
  writeFile(elsewhere / "out.mp4", "canary: must never change");
  auto grant = [&] {
    w.m.shell.saveAnswers.push_back(target.string());
    ASSERT_EQ(w.m.call("SelectSaveLocation", json::array({"x.mp4"})), target.string());
  };
  auto swap = [&](const std::string& keptAs) {
    fs::rename(sub, sub.parent_path() / keptAs);
    fs::create_directory_symlink(elsewhere, sub);
  };
  auto expectElsewhereIntact = [&] {
    EXPECT_EQ(readFile(elsewhere / "out.mp4"), "canary: must never change");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(elsewhere)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.mp4"});
  };

  grant();
  swap("kept-before");
  const std::string refused = errorOf([&] {
    w.m.call("ExportVideo", json::array({p.id, exportOptions(target.string())}));
  });
  EXPECT_EQ(refused.rfind(kSwappedFolderText, 0), 0u) << refused;
  expectElsewhereIntact();

  // A real folder again, and the dialog asked again; the swap comes while the export is queued.
  fs::remove(sub);
  fs::create_directory(sub);
  grant();
  w.startWorker();
  const std::string id = w.m.call("ExportVideo", json::array({p.id, exportOptions(target.string())}));
  swap("kept-while-queued");
  w.openGate();
  const json done = w.waitDone(id);
  EXPECT_EQ(done["status"], "failed") << done.dump();
  EXPECT_NE(done.value("error", "").find(kSwappedFolderText), std::string::npos) << done.dump();
  expectElsewhereIntact();
}

// In a folder chosen to write into, only a name that is free may be written. Something put at the
// name while the export waited in its queue (a link to the user's file, or a file of the user's) is
// never replaced: the export fails with the grant's own text and both stay as they were.
TEST(ExportWorker, aNameTakenWhileQueuedInAChosenFolderIsNotReplaced) {
  WorkerApp w;
  const Project p = makeDubbedProject(w.store(), w.media(), "taken", 1, {0.2});
  const fs::path chosen = w.m.dir / "chosen";
  fs::create_directories(chosen);
  w.m.app->pathGrants.grantFolder(chosen.string());  // as the folder dialog returning it does
  const fs::path canary = w.m.dir / "canary.txt";
  writeFile(canary, "canary: must never change");
  w.startWorker();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
    std::function<void(const fs::path&)> expectKept;
  };
  const std::vector<Case> cases = {
      {"linked.mp4", [&](const fs::path& at) { fs::create_symlink(canary, at); },
       [&](const fs::path& at) {
         EXPECT_TRUE(fs::is_symlink(at)) << at;
         EXPECT_EQ(readFile(canary), "canary: must never change");
       }},
      {"users.mp4", [&](const fs::path& at) { writeFile(at, "the user's own"); },
       [&](const fs::path& at) { EXPECT_EQ(readFile(at), "the user's own"); }},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(w.m.call("ExportVideo", json::array({p.id, exportOptions((chosen / c.name).string())})));
    c.put(chosen / c.name);
  }
  w.openGate();
  for (size_t i = 0; i < cases.size(); ++i) {
    const json done = w.waitDone(ids[i]);
    EXPECT_EQ(done["status"], "failed") << done.dump();
    EXPECT_EQ(done.value("error", "").rfind(kExistingTargetText, 0), 0u) << done.dump();
    cases[i].expectKept(chosen / cases[i].name);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(chosen)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"linked.mp4", "users.mp4"})) << "nothing of the encodes is left";

  // A free name is written as before.
  const json done =
      w.waitDone(w.m.call("ExportVideo", json::array({p.id, exportOptions((chosen / "new.mp4").string())})));
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_NEAR(formatDuration(probeMedia((chosen / "new.mp4").string())), 1, 0.041);
}

// The subtitle file beside an export goes into the export's own sub-folder of the very folder the
// video went into: a link put in place of that sub-folder is refused, never followed, and the
// same-named file where it leads stays as it was. New files and folders honour the umask, so under
// umask 077 the video, the sub-folder and the subtitle file are the user's alone.
TEST(ExportWorker, theSubtitleFileBesideAnExportNeverFollowsALink) {
  WorkerApp w;
  const Project p = makeDubbedProject(w.store(), w.media(), "beside", 1, {0.2});
  const fs::path sub = w.m.dir / "chosen" / "sub", elsewhere = w.m.dir / "elsewhere";
  const fs::path target = sub / "out.mp4";
  fs::create_directories(sub);
  fs::create_directories(elsewhere);
  writeFile(elsewhere / "out.srt", "canary: must never change");
  fs::create_directory_symlink(elsewhere, sub / "字幕文件");
  w.m.shell.saveAnswers.push_back(target.string());
  ASSERT_EQ(w.m.call("SelectSaveLocation", json::array({"x.mp4"})), target.string());
  w.startWorker();
  w.openGate();
  json options = exportOptions(target.string());
  options["exportSubtitleFile"] = true;

  json done = w.waitDone(w.m.call("ExportVideo", json::array({p.id, options})));
  EXPECT_EQ(done["status"], "failed") << done.dump();
  EXPECT_EQ(done.value("error", "").rfind("视频已生成，但字幕文件保存失败: ", 0), 0u) << done.dump();
  EXPECT_EQ(readFile(elsewhere / "out.srt"), "canary: must never change");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(elsewhere)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"out.srt"});

  fs::remove(sub / "字幕文件");
  const mode_t previous = ::umask(077);
  done = w.waitDone(w.m.call("ExportVideo", json::array({p.id, options})));
  ::umask(previous);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(fileMode(target), 0600u);
  EXPECT_EQ(fileMode(sub / "字幕文件"), 0700u);
  EXPECT_EQ(fileMode(sub / "字幕文件" / "out.srt"), 0600u);
  EXPECT_NE(readFile(sub / "字幕文件" / "out.srt").find("-->"), std::string::npos);
}

// A kill during an export leaves its working folder in the project folder and its temporary beside
// the target; the next start removes them, but nothing an export still running holds.
TEST(ExportWorker, whatAKilledExportLeftGoesAtTheNextStart) {
  MediaApp first;
  fs::create_directories(first.dir / "media");
  first.app->pathGrants.grantReadFolder((first.dir / "media").string());
  const Project p = makeDubbedProject(*first.app->projectManager, first.dir / "media", "left", 1, {0.2});
  const fs::path folder = first.app->projectManager->EnsureProjectDirectory(p.id);
  fs::create_directories(folder / "temp");
  const std::vector<fs::path> left = {leaveKilledWorkFolder(folder, kOriginalAudioWorkPrefix, "subtitles.ass"),
                                      leaveKilledWorkFolder(folder / "temp", kExportWorkPrefix),
                                      leaveKilledTemporary(folder / "中文_left_20250101_120000.mp4", ".mp4")};
  // Folders of the user's, for a project opened from the user's own folder: names of the same shape.
  const std::vector<fs::path> users = {folder / "temp" / "export-backup" / "cut.mp4",
                                       folder / "original-export-draft1" / "notes.txt"};
  for (const auto& f : users) writeFileMakingFolders(f, "the user's");
  // An export running right now (in this process; another one's looks the same to the sweep).
  const HeldWorkFolder runningWork(folder, kOriginalAudioWorkPrefix);
  const HeldTemporary runningTemporary(folder / "running.mp4");

  MediaApp next(false, first.root);
  for (const auto& f : left) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : users) EXPECT_EQ(readFile(f), "the user's") << f;
  EXPECT_TRUE(fs::is_directory(runningWork.path()));
  EXPECT_TRUE(fs::exists(runningTemporary.path()));
  std::error_code ec;
  fs::remove(runningWork.path(), ec);
}
