/*
 * Drives the project store through its manager and checks both the records it hands back and the
 * files it leaves on disk. Tests that need a record from an earlier run write the file directly
 * and then read it through the manager, often after reopening the store, which stands for a
 * restart. Together they pin the file format, the locking and inheritance of the service mode,
 * step transitions, the recent list, the order of the load hooks, and what deletion may remove.
 * Many assertions compare exact text, so a change of wording, key order or indentation shows up
 * here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "models/project.h"
#include "projects/project_locations.h"
#include "projects/project_manager.h"
#include "support/store_fixtures.h"
#include "util/json_io.h"

using namespace tarvio;
using tarvio::test::errorOf;
using tarvio::test::fileMode;
using tarvio::test::StoreFixture;
namespace fs = std::filesystem;

namespace {

// Sets neither parent nor series, so the record counts as a project of its own and keeps the mode
// given here. The subtitles are an empty list rather than null, since the two are written
// differently. The mode is stored as passed, which lets tests feed in blanks and capitals.
Project mainProject(const std::string& id, const std::string& mode = "local") {
  Project p;
  p.id = id;
  p.name = id;
  p.serviceMode = mode;
  p.status = "analyzed";
  p.subtitles = NullableList<SubtitleItem>::emptyList();
  return p;
}

}  // namespace

// ---- file form ---------------------------------------------------------------------------------

TEST(ProjectStore, NewProjectFileAndRecentEntryGoldenBytes) {
  StoreFixture s;
  Project p = s.pm->CreateProject("演示 <1> & co", "/videos/demo.mp4");
  // The id has the form of a random UUID: 36 characters with the hyphens, and the version digit 4
  // at index 14.
  ASSERT_EQ(p.id.size(), 36u);
  EXPECT_EQ(p.id[14], '4');

  std::string head = "{\n  \"serviceMode\": \"local\",\n  \"id\": \"" + p.id +
                     "\",\n  \"name\": \"演示 \\u003c1\\u003e \\u0026 co\",\n  \"status\": \"uploaded\",\n"
                     "  \"duration\": 0,\n  \"videoPath\": \"/videos/demo.mp4\",\n  \"proxyVideoPath\": \"\",\n"
                     "  \"oriAudioPath\": \"\",\n  \"vocalAudioPath\": \"\",\n  \"bgmAudioPath\": \"\",\n"
                     "  \"srcLang\": \"\",\n  \"tgtLang\": \"\",\n";
  // The revision is the one key older versions of the file lack: their readers ignore it.
  std::string file = head + "  \"subtitles\": [],\n  \"tracks\": null,\n  \"createdAt\": \"" + p.createdAt +
                     "\",\n  \"revision\": 1\n}";
  EXPECT_EQ(s.read(s.projectFile(p.id)), file);
  EXPECT_EQ(fileMode(s.projectFile(p.id)), 0644u);
  EXPECT_EQ(fileMode(s.root() / "projects" / p.id), 0755u);

  // Shifts a nested object by two spaces after each newline. The first line gets its indent from
  // the "[\n  " that the expected list starts with.
  auto indent = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      out += c;
      if (c == '\n') out += "  ";
    }
    return out;
  };
  // Differs from the project file in one place: subtitles are null here, because the list carries
  // no segments, while the file holds an empty list.
  std::string entry = head + "  \"subtitles\": null,\n  \"tracks\": null,\n  \"createdAt\": \"" + p.createdAt +
                      "\",\n  \"revision\": 1\n}";
  EXPECT_EQ(s.read(s.root() / "recent_projects.json"), "[\n  " + indent(entry) + "\n]");
  EXPECT_EQ(fileMode(s.root() / "recent_projects.json"), 0644u);

  // No temporary files are left behind by the atomic writes.
  for (const auto& e : fs::directory_iterator(s.root() / "projects" / p.id)) {
    EXPECT_EQ(e.path().filename(), "project.json");
  }
}

TEST(ProjectStore, RecordsAreHandedOutAsCopies) {
  StoreFixture s;
  Project p = s.pm->CreateProject("a", "/v.mp4");
  Project copy = s.pm->GetProject(p.id);
  // Editing the returned record must not reach the store's own copy; the new name counts only
  // after UpdateProject.
  copy.name = "changed but never saved";
  EXPECT_EQ(s.pm->GetProject(p.id).name, "a");
  copy.name = "saved";
  s.pm->UpdateProject(copy);
  EXPECT_EQ(s.pm->GetProject(p.id).name, "saved");
  EXPECT_EQ(s.pm->ListProjects().front().name, "saved");
}

// ---- missing projects and ids ------------------------------------------------------------------

TEST(ProjectStore, MissingProjectText) {
  StoreFixture s;
  // The failed read still leaves an empty folder for the id, as the two checks on the directory
  // show. The message names the absolute path, hence fs::absolute for the expected text.
  std::string err = errorOf([&] { s.pm->GetProject("nope"); });
  fs::path file = fs::absolute(s.root() / "projects" / "nope" / "project.json");
  EXPECT_EQ(err, "project not found: nope (open " + file.string() + ": no such file or directory)");
  EXPECT_TRUE(fs::is_directory(s.root() / "projects" / "nope"));
  EXPECT_TRUE(fs::is_empty(s.root() / "projects" / "nope"));

  // Updates of an unknown project report the id alone, without the file error that GetProject adds
  // in brackets.
  EXPECT_EQ(errorOf([&] { s.pm->UpdateProjectStatus("gone", "failed"); }), "project not found: gone");
  EXPECT_EQ(errorOf([&] { s.pm->UpdateSubtitleAudio("gone", "s", "u"); }), "project not found: gone");
  Project p = s.pm->CreateProject("a", "/v.mp4");
  EXPECT_EQ(errorOf([&] { s.pm->UpdateSubtitleAudio(p.id, "s9", "u"); }), "subtitle not found: s9");

  std::string serr = errorOf([&] { s.pm->GetSeries("none"); });
  // A match at position 0 makes this a prefix test; the path and system text after it are not
  // compared.
  EXPECT_EQ(serr.rfind("series not found: none (open ", 0), 0u) << serr;
  EXPECT_TRUE(fs::is_empty(s.root() / "series" / "none"));
}

TEST(ProjectStore, UnsafeIdsAreRefusedEverywhere) {
  StoreFixture s;
  // Something that a path escape would hit.
  tarvio::test::writeFile(s.root() / "keep.txt", "x");
  fs::create_directories(s.root() / "projects");
  fs::create_directories(s.root() / "series");
  Series ser = s.pm->CreateSeries("s", {});

  // Covers blanks, dot names also with spaces around them, both kinds of slash, a colon and
  // control characters. The id with the NUL is built with an explicit length of 3, since a plain
  // literal would end at "a".
  const std::string ids[] = {
      "", "   ", ".", "..", " .. ", "../x", "a/b", "/etc", "a\\b", "c:x", std::string("a\0b", 3), "a\nb", "\x7f"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto mentionsId = [](const std::string& e) { return e.find("invalid project ID") == 0; };
    EXPECT_TRUE(mentionsId(errorOf([&] { s.pm->GetProject(id); })));
    EXPECT_TRUE(mentionsId(errorOf([&] { s.pm->DeleteProject(id); })));
    EXPECT_TRUE(mentionsId(errorOf([&] { s.pm->EnsureProjectDirectory(id); })));
    EXPECT_TRUE(mentionsId(errorOf([&] { s.pm->UpdateProjectStatus(id, "failed"); })));
    EXPECT_TRUE(mentionsId(errorOf([&] { s.pm->UpdateProject(mainProject(id)); })));
    EXPECT_EQ(errorOf([&] { s.pm->GetSeries(id); }).find("invalid series ID"), 0u);
    EXPECT_EQ(errorOf([&] { s.pm->DeleteSeries(id); }).find("invalid series ID"), 0u);
    // A copy of a valid series with only the id replaced, so the refusal can have no other cause.
    Series bad = ser;
    bad.id = id;
    EXPECT_EQ(errorOf([&] { s.pm->UpdateSeries(bad); }).find("invalid series ID"), 0u);
  }
  // A valid episode pointing at an unsafe series id is refused too, before anything is written.
  Project ep = mainProject("ep");
  ep.seriesId = "..";
  EXPECT_NE(errorOf([&] { s.pm->UpdateProject(ep); }), "");
  EXPECT_FALSE(fs::exists(s.projectFile("ep")));

  EXPECT_TRUE(fs::exists(s.root() / "keep.txt"));
  // Had "", "." or ".." been joined to the path and deleted, one of these folders or the file
  // beside them would be gone.
  EXPECT_TRUE(fs::is_directory(s.root() / "projects"));
  EXPECT_TRUE(fs::is_directory(s.root() / "series" / ser.id));
  EXPECT_EQ(errorOf([&] { s.pm->DeleteProject(".."); }), "invalid project ID: \"..\"");
}

// ---- service mode ------------------------------------------------------------------------------

TEST(ProjectStore, ModeIsLockedOnceSeen) {
  StoreFixture s;
  Project p = s.pm->CreateProject("a", "/v.mp4");
  // The change of mode is dropped without an error: the rest of the record is saved, and both
  // memory and file keep "local".
  p.serviceMode = "remote";
  s.pm->UpdateProject(p);
  EXPECT_EQ(s.pm->GetProject(p.id).serviceMode, "local");
  EXPECT_NE(s.read(s.projectFile(p.id)).find("\"serviceMode\": \"local\""), std::string::npos);

  // Files written by earlier runs are normalised on load and keep their mode.
  s.writeProject(mainProject("r", " Remote "));
  // A file without a mode reads as "local".
  s.writeProject(mainProject("e", ""));
  s.reopen();
  EXPECT_EQ(s.pm->GetProject("r").serviceMode, "remote");
  EXPECT_EQ(s.pm->GetProject("e").serviceMode, "local");
  Project r = mainProject("r", "local");
  s.pm->UpdateProject(r);
  EXPECT_NE(s.read(s.projectFile("r")).find("\"serviceMode\": \"remote\""), std::string::npos);

  // Never read in this process: UpdateProject loads the stored mode first.
  s.writeProject(mainProject("r2", "REMOTE"));
  // The stored "REMOTE" was written behind the store's back and never loaded, so trusting the
  // incoming "local" here would switch the project's mode.
  s.pm->UpdateProject(mainProject("r2", "local"));
  EXPECT_EQ(s.pm->GetProject("r2").serviceMode, "remote");

  // A brand-new record goes through with its own mode, normalised.
  s.pm->UpdateProject(mainProject("fresh", " LOCAL "));
  EXPECT_EQ(s.pm->GetProject("fresh").serviceMode, "local");
}

TEST(ProjectStore, ChildrenAndEpisodesInheritTheirMode) {
  StoreFixture s;
  // Parent and series exist only as files, so saving a child or an episode has to read the mode
  // from them.
  s.writeProject(mainProject("parent", "remote"));
  Series ser;
  ser.id = "ser";
  ser.serviceMode = "Remote";
  ser.status = "created";
  s.writeSeries(ser);

  Project child = mainProject("child", "local");
  child.parentId = "parent";
  child.isLangChild = true;
  s.pm->UpdateProject(child);
  EXPECT_EQ(s.pm->GetProject("child").serviceMode, "remote");

  Project orphan = mainProject("orphan", "local");
  // A missing parent is tolerated and the child keeps its own mode. A missing series is an error
  // instead, as the last case shows, and nothing is written for that episode.
  orphan.parentId = "missing-parent";
  s.pm->UpdateProject(orphan);
  EXPECT_EQ(s.pm->GetProject("orphan").serviceMode, "local");

  Project ep = mainProject("ep", "local");
  ep.seriesId = "ser";
  s.pm->UpdateProject(ep);
  EXPECT_EQ(s.pm->GetProject("ep").serviceMode, "remote");

  Project lost = mainProject("lost", "local");
  lost.seriesId = "no-such-series";
  std::string err = errorOf([&] { s.pm->UpdateProject(lost); });
  EXPECT_NE(err.find("no such file or directory"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(s.projectFile("lost")));
}

// ---- steps -------------------------------------------------------------------------------------

TEST(ProjectStore, StepTransitions) {
  StoreFixture s;
  Project p = s.pm->CreateProject("a", "/v.mp4");

  s.pm->UpdateProjectAnalysisStep(p.id, "separation", "processing", "开始");
  auto st = s.pm->GetProject(p.id).analysisSteps.at("separation");
  EXPECT_EQ(st.status, "processing");
  EXPECT_EQ(st.progress, 0);
  EXPECT_FALSE(st.startedAt.empty());
  // Kept for comparison: the first start time has to survive the failure, the completion and the
  // restart below.
  std::string started = st.startedAt;

  s.pm->UpdateProjectAnalysisStepProgress(p.id, "separation", "processing", "", 60);
  s.pm->UpdateProjectAnalysisStep(p.id, "separation", "failed", "boom");
  st = s.pm->GetProject(p.id).analysisSteps.at("separation");
  EXPECT_EQ(st.status, "failed");
  // Failing keeps the progress reached, 60, and copies the message into the error. Completing sets
  // 100 and clears the error.
  EXPECT_EQ(st.progress, 60);
  EXPECT_EQ(st.error, "boom");
  EXPECT_EQ(st.message, "boom");
  EXPECT_FALSE(st.completedAt.empty());
  EXPECT_EQ(st.startedAt, started);

  s.pm->UpdateProjectAnalysisStep(p.id, "separation", "completed", "done");
  st = s.pm->GetProject(p.id).analysisSteps.at("separation");
  EXPECT_EQ(st.progress, 100);
  EXPECT_EQ(st.error, "");

  s.pm->UpdateProjectAnalysisStep(p.id, "separation", "processing", "again");
  st = s.pm->GetProject(p.id).analysisSteps.at("separation");
  // Starting again resets progress and completion time, but startedAt still tells when the step
  // first ran.
  EXPECT_EQ(st.progress, 0);
  EXPECT_EQ(st.completedAt, "");
  EXPECT_EQ(st.startedAt, started);

  // Other statuses change nothing but status, message and update time.
  s.pm->UpdateProjectAnalysisStep(p.id, "dubbing_alignment", "blocked", "配音尚未完整生成，补配后再对齐字幕");
  st = s.pm->GetProject(p.id).analysisSteps.at("dubbing_alignment");
  EXPECT_EQ(st.startedAt, "");
  EXPECT_EQ(st.progress, 0);
  EXPECT_FALSE(st.updatedAt.empty());
}

TEST(ProjectStore, ProgressReports) {
  StoreFixture s;
  Project p = s.pm->CreateProject("a", "/v.mp4");
  struct Step {
    const char* status;
    double progress;
    const char* message;
    const char* wantStatus;
    double wantProgress;
    const char* wantMessage;
  };
  // The rows build on each other, since all report on the same step. After 60, the "idle" report
  // of 40 is read as processing and stays at 60; the next report of 100 is held at 99, so a
  // running step never looks finished. Under "loading_model" progress may fall again, from 100 to
  // 0. "error" is stored as "failed", and from then on a late report is ignored.
  const Step steps[] = {
      {"", 40, "加载", "processing", 40, "加载"},
      {"processing", 60, "", "processing", 60, "加载"},       // empty message keeps the last one
      {"idle", 40, "x", "processing", 60, "x"},               // never goes back while running
      {"processing", 100, "", "processing", 99, "x"},         // 100 while running is 99
      {"loading_model", 150, "", "loading_model", 100, "x"},  // clamped
      {"loading_model", -5, "", "loading_model", 0, "x"},
      {"error", 30, "坏了", "failed", 30, "坏了"},
      {"processing", 80, "late", "failed", 30, "坏了"},  // final: nothing changes
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.status) + "/" + std::to_string(step.progress));
    s.pm->UpdateProjectAnalysisStepProgress(p.id, "transcription", step.status, step.message, step.progress);
    auto st = s.pm->GetProject(p.id).analysisSteps.at("transcription");
    EXPECT_EQ(st.status, step.wantStatus);
    EXPECT_EQ(st.progress, step.wantProgress);
    EXPECT_EQ(st.message, step.wantMessage);
  }
  auto st = s.pm->GetProject(p.id).analysisSteps.at("transcription");
  // The failing report carried its reason as the message, which is stored as the error too.
  EXPECT_EQ(st.error, "坏了");
  EXPECT_FALSE(st.completedAt.empty());

  // Progress reports save the project but leave the recent list alone.
  auto listed = s.pm->ListProjects().front();
  // The listed entry dates from the creation of the project, so it has no step yet although the
  // record does.
  EXPECT_EQ(listed.analysisSteps.count("transcription"), 0u);
  EXPECT_EQ(s.pm->GetProject(p.id).analysisSteps.count("transcription"), 1u);
  s.reopen();
  EXPECT_EQ(s.pm->GetProject(p.id).analysisSteps.at("transcription").status, "failed");
}

TEST(ProjectStore, MediaReadyOnlyFromPendingStates) {
  StoreFixture s;
  for (auto [from, want] : std::vector<std::pair<std::string, std::string>>{{"", "media_ready"},
                                                                            {"uploaded", "media_ready"},
                                                                            {"processing", "media_ready"},
                                                                            {"analyzed", "analyzed"},
                                                                            {"failed", "failed"}}) {
    Project p = mainProject("p_" + (from.empty() ? std::string("empty") : from));
    p.status = from;
    s.pm->UpdateProject(p);
    // The returned status is the one in force afterwards, whether or not the call changed it; the
    // next line checks that the same value was stored.
    EXPECT_EQ(s.pm->MarkMediaReadyIfPending(p.id), want) << from;
    EXPECT_EQ(s.pm->GetProject(p.id).status, want);
  }
  // A project that came with spoken lines (a generated video brought into the editor) is analysed
  // once its media are ready; lines of background sound alone do not count.
  for (bool spoken : {true, false}) {
    Project p = mainProject(spoken ? "p_lines" : "p_bgm");
    p.status = "uploaded";
    SubtitleItem line;
    line.id = "l1";
    // The two rounds differ only in this flag: the spoken line leads to "analyzed", the background
    // line to "media_ready".
    line.isBgm = !spoken;
    p.subtitles = NullableList<SubtitleItem>{line};
    s.pm->UpdateProject(p);
    EXPECT_EQ(s.pm->MarkMediaReadyIfPending(p.id), spoken ? "analyzed" : "media_ready");
  }
}

// ---- recent list -------------------------------------------------------------------------------

TEST(ProjectStore, RecentListRules) {
  StoreFixture s;
  Project a = s.pm->CreateProject("a", "/a.mp4");
  Project b = s.pm->CreateProject("b", "/b.mp4");
  // Asks the store on every call, so each check sees the order at that moment.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& p : s.pm->ListProjects()) out.push_back(p.id);
    return out;
  };
  // The newest project comes first.
  EXPECT_EQ(ids(), (std::vector<std::string>{b.id, a.id}));

  // Saving moves a project to the front; the entry carries no segments or tracks.
  a = s.pm->GetProject(a.id);
  SubtitleItem seg;
  seg.id = "s1";
  a.subtitles.push_back(seg);
  a.tracks = std::vector<Track>{Track{}};
  s.pm->UpdateProject(a);
  EXPECT_EQ(ids(), (std::vector<std::string>{a.id, b.id}));
  EXPECT_TRUE(s.pm->ListProjects().front().subtitles.isNull());
  EXPECT_TRUE(s.pm->ListProjects().front().tracks.isNull());
  EXPECT_EQ(s.pm->GetProject(a.id).subtitles.size(), 1u);

  // Language children and episodes are never listed, and leave the list when they become one.
  Project child = mainProject("child");
  child.parentId = a.id;
  child.isLangChild = true;
  s.pm->UpdateProject(child);
  Series ser = s.pm->CreateSeries("s", {b.id});
  b = s.pm->GetProject(b.id);
  b.seriesId = ser.id;
  s.pm->UpdateProject(b);
  EXPECT_EQ(ids(), (std::vector<std::string>{a.id}));
  // A later status change of an episode must not bring it back into the list.
  s.pm->UpdateProjectStatus(b.id, "failed");
  EXPECT_EQ(ids(), (std::vector<std::string>{a.id}));

  // The file follows the list and survives a restart.
  s.reopen();
  EXPECT_EQ(ids(), (std::vector<std::string>{a.id}));
  auto list = jsonio::parse(s.read(s.root() / "recent_projects.json"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["subtitles"].is_null());

  s.pm->DeleteProject(a.id);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(s.read(s.root() / "recent_projects.json"), "[]");
}

TEST(ProjectStore, StartupCorrectsInterruptedDubbingInTheRecentList) {
  StoreFixture s;
  Project p = mainProject("busy");
  p.status = "dubbing";
  Project remote = mainProject("remote", "remote");
  remote.status = "dubbing";
  // Written directly, as a run that ended in the middle of a dubbing would have left it. There are
  // no project files behind the entries, so the correction has to work on the list alone.
  tarvio::test::writeFile(s.root() / "recent_projects.json",
                          jsonio::encodeIndented(toJson(std::vector<Project>{p, remote})));
  s.reopen();
  auto list = s.pm->ListProjects();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].status, "failed");
  // Remote dubbing is exempt, as in the recovery of a loaded record.
  EXPECT_EQ(list[1].status, "dubbing");
  EXPECT_NE(s.read(s.root() / "recent_projects.json").find("\"status\": \"failed\""), std::string::npos);

  // A damaged list starts empty.
  tarvio::test::writeFile(s.root() / "recent_projects.json", "[{");
  s.reopen();
  EXPECT_TRUE(s.pm->ListProjects().empty());
}

// ---- load path and hooks -----------------------------------------------------------------------

TEST(ProjectStore, LoadPathRecoversAndCallsHooksInOrder) {
  std::vector<std::string> calls;
  ProjectStoreHooks h;
  // Each hook notes its call together with the path it was given: the repair gets the project
  // file, the clone hook the project's folder.
  h.repairLoadedDubbedTimeline = [&](Project& p, const fs::path& file) {
    calls.push_back("repair:" + file.filename().string());
    p.tgtLang = "repaired";
  };
  h.hydrateCloneReferences = [&](Project&, const fs::path& dir) {
    calls.push_back("clone:" + dir.filename().string());
  };
  h.hydrateDurationReview = [&](Project&, const fs::path&) { calls.push_back("review"); };
  h.restoreUndubbedSourcePlayback = [&](Project&) { calls.push_back("playback"); };
  StoreFixture s(h);

  Project p = mainProject("dub");
  p.status = "dubbing";
  p.analysisSteps["dubbing_alignment"].status = "processing";
  p.analysisSteps["subtitle_remove"].status = "loading_model";
  s.writeProject(p);

  Project got = s.pm->GetProject("dub");
  // One load calls each hook once, in this order. The repair comes first, so the later hooks see
  // the record it produced.
  EXPECT_EQ(calls, (std::vector<std::string>{"repair:project.json", "clone:dub", "review", "playback"}));
  EXPECT_EQ(got.status, "failed");
  EXPECT_EQ(got.tgtLang, "repaired");  // hooks change the record in memory
  // The recovery was saved at once; the hooks' in-memory changes were not.
  std::string file = s.read(s.projectFile("dub"));
  EXPECT_NE(file.find("\"status\": \"failed\""), std::string::npos);
  // The file was saved before or without the hooks' changes, so "repaired" exists in the returned
  // record only.
  EXPECT_EQ(file.find("repaired"), std::string::npos);
  EXPECT_EQ(got.analysisSteps["subtitle_remove"].status, "failed") << "a subtitle step no job runs";
  EXPECT_EQ(file.find("loading_model"), std::string::npos);

  // A failing repair fails the load.
  h.repairLoadedDubbedTimeline = [](Project&, const fs::path&) { throw Error("保存时间轴失败: write=x close=y"); };
  s.reopen(h);
  // The hook's message takes the place in brackets that the open error has for a missing file, so
  // callers see one form for a load that failed.
  EXPECT_EQ(errorOf([&] { s.pm->GetProject("dub"); }), "project not found: dub (保存时间轴失败: write=x close=y)");
}

TEST(ProjectStore, LipSyncFreshnessOnSave) {
  // Captured by reference, so flipping it later changes the hook's answer without reopening the
  // store.
  bool current = true;
  ProjectStoreHooks h;
  // The hook reports a stale lip sync by throwing; returning normally means that the result still
  // fits the project.
  h.currentProjectLipSync = [&](const Project&, const fs::path&) {
    if (!current) throw Error("整段精准对口型尚未完成或已失效，请重新生成精准对口型（已有配音会保留）");
  };
  StoreFixture s(h);
  Project p = mainProject("lip");
  p.analysisSteps["lipsync"] = AnalysisStepState{"completed", 100, "ok", "", "t1", "t2", "t3"};
  s.pm->UpdateProject(p);
  EXPECT_EQ(s.pm->GetProject("lip").analysisSteps.at("lipsync").status, "completed");

  current = false;
  // Saves the same record, still marked "completed". The store lowers the step to "needs_review"
  // with its own message rather than the hook's, and leaves progress and completion time as they
  // were, so the earlier result remains visible.
  s.pm->UpdateProject(p);
  auto st = s.pm->GetProject("lip").analysisSteps.at("lipsync");
  EXPECT_EQ(st.status, "needs_review");
  EXPECT_EQ(st.message, "配音或视频已变化，请重新生成整段精准对口型");
  EXPECT_EQ(st.progress, 100);
  EXPECT_EQ(st.completedAt, "t2");
}

// ---- deletion ----------------------------------------------------------------------------------

TEST(ProjectStore, DeleteInternalAndExternalProjects) {
  StoreFixture s;
  Project in = s.pm->CreateProject("in", "/v.mp4");
  // A second file in the folder shows that deletion removes the whole directory and not just
  // project.json.
  tarvio::test::writeFile(s.root() / "projects" / in.id / "proxy.mp4", "x");
  s.pm->DeleteProject(in.id);
  EXPECT_FALSE(fs::exists(s.root() / "projects" / in.id));
  EXPECT_NE(errorOf([&] { s.pm->GetProject(in.id); }), "");

  tarvio::test::TempDir outside;
  Project ext = mainProject("ext");
  tarvio::test::writeFile(outside / "project.json", encodeProjectFile(ext));
  s.pm->OpenProjectFile((outside / "project.json").string());
  // Opening a file from elsewhere records its folder under the project's id; that record is how
  // the store finds the project later.
  EXPECT_EQ(importedProjectDirectory(s.root(), "ext"), outside.path().string());
  // For a project outside the root, deleting removes the folder record and the list entry but
  // leaves the user's files in place.
  s.pm->DeleteProject("ext");
  EXPECT_TRUE(fs::exists(outside / "project.json"));
  EXPECT_EQ(importedProjectDirectory(s.root(), "ext"), "");
  EXPECT_TRUE(s.pm->ListProjects().empty());
}

TEST(ProjectStore, ExternalFolderThatVanishedIsReported) {
  StoreFixture s;
  setImportedProjectDirectory(s.root(), "gone", (s.root() / "no-such-folder").string());
  std::string err = errorOf([&] { s.pm->EnsureProjectDirectory("gone"); });
  EXPECT_EQ(err.rfind("外部工程目录不可用，请重新打开 project.json: stat ", 0), 0u) << err;
  tarvio::test::writeFile(s.root() / "afile", "x");
  // The path exists this time but is a plain file, which gets its own message, separate from the
  // one for a folder that is gone.
  setImportedProjectDirectory(s.root(), "file", (s.root() / "afile").string());
  EXPECT_EQ(errorOf([&] { s.pm->EnsureProjectDirectory("file"); }),
            "外部工程路径不是文件夹: " + (s.root() / "afile").string());
  // Only the owner may read or write the folder record, unlike project.json and the recent list,
  // which are 0644.
  EXPECT_EQ(fileMode(s.root() / ".project-locations.json"), 0600u);

  tarvio::test::writeFile(s.root() / ".project-locations.json", "{oops");
  // A damaged folder record is an error even for an id it may not mention, whereas a damaged
  // recent list counts as empty. Without the record the store cannot tell whether a project lives
  // outside the root.
  EXPECT_EQ(errorOf([&] { s.pm->EnsureProjectDirectory("x"); }).rfind("读取外部工程目录记录失败: ", 0), 0u);
}

// A killed write leaves its temporary beside the file; the next start removes those of every
// folder the store writes, also the ones it will only read from then on.
TEST(ProjectStore, StartRemovesTemporariesKilledWritesLeft) {
  test::TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "projects" / "p1");
  std::filesystem::create_directories(root / "series" / "s1");
  // One leftover beside each kind of file the store writes: the recent list, the configuration, a
  // project and a series.
  const std::vector<std::filesystem::path> stale = {
      test::leaveKilledTemporary(root / "recent_projects.json"), test::leaveKilledTemporary(root / "config.json"),
      test::leaveKilledTemporary(root / "projects" / "p1" / "project.json"),
      test::leaveKilledTemporary(root / "series" / "s1" / "series.json")};
  // Has to stay in scope until the checks at the end, because the temporary is spared only while
  // it is held.
  test::HeldTemporary busy(root / "projects" / "p1" / "project.json");  // a writer running now holds it
  const std::vector<std::filesystem::path> kept = {
      root / "projects" / "p1" / "project.json.tmp-x1Y2z3",   // not our pattern
      root / "projects" / "p1" / ".project.json.tmp-x1Y2z3",  // our pattern, but not ours
      busy.path(),
  };
  // Only the first two are written here; the third already exists and is held by busy.
  for (const auto& p : {kept[0], kept[1]}) test::writeFile(p, "{\"half\":");

  // Creating the manager is enough to trigger the removal; no project or series is opened first.
  auto pm = NewProjectManager(nullptr, {}, root);
  for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}
