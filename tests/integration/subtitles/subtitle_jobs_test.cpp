// Recognition and removal of burnt-in subtitles through the bound methods, against the local AI
// stand-in: what each answer does to the project, the refusals while a job runs, the CPU-OCR
// confirmation, the progress monitor and the cleaned video.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "ai/ai_service.h"
#include "dubbing/dubbing_timeline.h"
#include "models/timeline_names.h"
#include "projects/busy_registry.h"
#include "subtitle_rig.h"
#include "subtitles/subtitle_processing.h"
#include "support/ai_service_fixtures.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Field order is yMin, yMax, xMin, xMax, so this is the band y 200 to 230, x 40 to 280 near the
// foot of the rig's 320x240 picture. The pixel checks in the removal test depend on these numbers.
const std::vector<SubtitleArea> kBottom = {{200, 230, 40, 280}};

// Derives the translation from the text ("第一句" becomes "tr 第一句"), so an assertion can tell a line
// that survived a job from one the server supplied.
SubtitleItem line(const std::string& id, double start, double end, const std::string& text) {
  SubtitleItem s;
  s.id = id;
  s.startTime = start;
  s.endTime = end;
  s.textOriginal = text;
  s.textTranslated = "tr " + text;
  s.speakerId = "SPEAKER_00";
  s.style = defaultSubtitleStyle();
  return s;
}

// A project whose speech recognition completed: two lines, their timeline and a voice track.
Project transcribed(SubtitleRig& rig) {
  Project p = rig.newProject("talk");
  p.subtitles = {line("seg_001", 0.1, 1.4, "第一句"), line("seg_002", 1.6, 2.9, "第二句")};
  // Colour and lock mark seg_001, so a job that replaces the lines can be checked for what it
  // carries over to a line with the same id.
  p.subtitles[0].style.color = "#FF0000";
  p.subtitles[0].locked = true;
  // Built from the lines first; the voice track is appended afterwards by hand. Recognition must
  // drop that track, while removal must leave it where it was.
  p.tracks = BuildInitialTracks(p, p.subtitles);
  Track vocal;
  vocal.id = kTrackVocal;
  vocal.type = "audio";
  vocal.name = kVocalTrackName;
  Clip c;
  c.id = "clip_vocal";
  // Just a path in the project folder. The file is not written here, as the tests compare the
  // recorded name and do not play the sound.
  c.sourceUrl = (rig.store().EnsureProjectDirectory(p.id) / "vocal.wav").string();
  c.duration = 3;
  vocal.clips.push_back(c);
  p.tracks.push_back(vocal);
  p.analysisSteps[kStepTranscription].status = "completed";
  p.status = kStatusAnalyzed;
  rig.store().UpdateProject(p);
  // Read back from the store, so that tests compare a job's result with the stored form of the
  // project and not with this local copy.
  return rig.store().GetProject(p.id);
}

// Returns the first match, or null when no track has the type. The pointer refers into p.tracks,
// so p must outlive it and its tracks must not change meanwhile.
const Track* trackOfType(const Project& p, const std::string& type) {
  for (const auto& t : p.tracks) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

}  // namespace

// Starts the job through the binding, waits for its status event and then reads the stored
// project. The old lines, timeline and voice track must be gone together, since a leftover from
// any of them would no longer match the new lines.
TEST(SubtitleJobs, RecognitionReplacesTheLinesOfATranscribedProject) {
  SubtitleRig rig;
  const Project before = transcribed(rig);
  rig.call("StartSubtitleOCR", {before.id, "zh", areasJson(kBottom)});
  const json done = rig.waitProcessStatus(before.id);
  // Compares the whole payload, so a stray field such as an error on a successful run fails the
  // test too.
  ASSERT_EQ(done, json({{"projectId", before.id}, {"step", "subtitle_ocr"}, {"status", "completed"}}));

  const Project p = rig.store().GetProject(before.id);
  ASSERT_EQ(p.subtitles.size(), 3u);
  EXPECT_EQ(p.subtitles[0].id, "7");
  // The third line's id matches its position counted from one, while the first line has the id
  // "7".
  EXPECT_EQ(p.subtitles[2].id, "ocr_3");
  EXPECT_EQ(p.subtitles[1].textTranslated, "第二行字幕");
  EXPECT_EQ(p.subtitles[1].originalTextTranslated, "第二行字幕") << "the new lines are the baseline";
  // Set even though the project had been transcribed before: its lines now come from the picture
  // and the voice track is gone.
  EXPECT_TRUE(p.subtitleOnly);
  EXPECT_EQ(p.status, kStatusAnalyzed);
  EXPECT_EQ(p.srcLang, "zh");
  ASSERT_EQ(p.subtitleAreas.size(), 1u);
  EXPECT_EQ(p.subtitleAreas[0].xMax, 280);
  EXPECT_TRUE(fs::exists(p.subtitleOcrJsonPath));
  EXPECT_TRUE(fs::exists(p.subtitleOcrSrtPath));
  EXPECT_EQ(p.analysisSteps.at(kStepSubtitleOCR).status, "completed");
  EXPECT_EQ(p.analysisSteps.at(kStepSubtitleOCR).message, "OCR字幕识别完成");
  // The timeline is rebuilt: the source video plays with its sound, one subtitle clip per line.
  const Track* video = trackOfType(p, "video");
  ASSERT_TRUE(video);
  EXPECT_FALSE(video->muted);
  EXPECT_EQ(video->clips.at(0).sourceUrl, p.videoPath);
  EXPECT_EQ(trackOfType(p, "overlay")->clips.size(), 3u);
  EXPECT_EQ(trackOfType(p, "audio"), nullptr) << "the old voice track belongs to the replaced lines";

  // The request carried the source video (never the proxy) and the areas in the server's form.
  const json sent = rig.server->lastRequestTo("/api/subtitle/ocr")["body"];
  EXPECT_EQ(sent["video_path"], p.videoPath);
  EXPECT_EQ(sent["areas"], json::parse(R"([{"y_min":200,"y_max":230,"x_min":40,"x_max":280}])"));
  // The scope belongs to removal requests, where the tests below expect "full_video" or "auto".
  EXPECT_FALSE(sent.contains("remove_scope"));
  EXPECT_FALSE(projectBusyRegistry().busy(p.id)) << "the job let go of the project";
}

// Compares the project clip by clip with its state before the job. Clips on video tracks must
// point to the cleaned file; sources on other tracks, start times, clip counts and the lines
// themselves must be unchanged.
TEST(SubtitleJobs, RemovalRepointsOnlyTheVideoOfAnAnalysedProject) {
  SubtitleRig rig;
  const Project before = transcribed(rig);
  rig.call("StartSubtitleRemoval", {before.id, "", areasJson(kBottom)});
  ASSERT_EQ(rig.waitProcessStatus(before.id)["status"], "completed");

  const Project p = rig.store().GetProject(before.id);
  ASSERT_FALSE(p.subtitleRemovedVideoPath.empty());
  EXPECT_FALSE(p.subtitleOnly);
  EXPECT_EQ(p.srcLang, before.srcLang) << "no language given, none stored";
  ASSERT_EQ(p.tracks.size(), before.tracks.size());
  for (size_t i = 0; i < p.tracks.size(); ++i) {
    ASSERT_EQ(p.tracks[i].clips.size(), before.tracks[i].clips.size());
    for (size_t k = 0; k < p.tracks[i].clips.size(); ++k) {
      const std::string want =
          p.tracks[i].type == "video" ? p.subtitleRemovedVideoPath : before.tracks[i].clips[k].sourceUrl;
      EXPECT_EQ(p.tracks[i].clips[k].sourceUrl, want) << p.tracks[i].id;
      EXPECT_EQ(p.tracks[i].clips[k].startTime, before.tracks[i].clips[k].startTime);
    }
  }
  ASSERT_EQ(p.subtitles.size(), 2u);
  EXPECT_EQ(p.subtitles[0].textOriginal, "第一句");
  // A removal started through the binding asks for the full video. The "auto" scope is exercised
  // further down by calling the service directly.
  EXPECT_EQ(rig.server->lastRequestTo("/api/subtitle/remove")["body"]["remove_scope"], "full_video");
  EXPECT_EQ(rig.server->lastRequestTo("/api/subtitle/remove")["body"]["config"], json({{"mode", "qk-c02"}}));

  // The cleaned video is real: the framed area is blacked out, the rest of the picture is not.
  EXPECT_LT(lumaAt(p.subtitleRemovedVideoPath, 0.5, 160, 215), 40);
  EXPECT_GT(lumaAt(p.subtitleRemovedVideoPath, 0.5, 160, 100), 90);
}

// Unlike the transcribed case, this project has no lines when the job starts. Removal therefore
// has to give it a video track over the cleaned file, mark it analysed and store the language that
// was passed.
TEST(SubtitleJobs, RemovalMakesAFreshProjectSubtitleOnly) {
  SubtitleRig rig;
  const Project before = rig.newProject();
  rig.call("StartSubtitleRemoval", {before.id, "ja", areasJson(kBottom)});
  ASSERT_EQ(rig.waitProcessStatus(before.id)["status"], "completed");
  const Project p = rig.store().GetProject(before.id);
  EXPECT_TRUE(p.subtitleOnly);
  EXPECT_TRUE(p.subtitles.empty());
  EXPECT_EQ(p.status, kStatusAnalyzed);
  EXPECT_EQ(p.srcLang, "ja");
  const Track* video = trackOfType(p, "video");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->clips.at(0).sourceUrl, p.subtitleRemovedVideoPath);
  EXPECT_EQ(p.analysisSteps.at(kStepSubtitleRemove).message, "字幕擦除完成");
}

TEST(SubtitleJobs, RemovalWithoutAVideoFails) {
  SubtitleRig rig({"--remove-result", "none"});
  const Project before = transcribed(rig);
  rig.call("StartSubtitleRemoval", {before.id, "zh", areasJson(kBottom)});
  EXPECT_EQ(rig.waitProcessStatus(before.id), json({{"projectId", before.id},
                                                    {"step", "subtitle_remove"},
                                                    {"status", "failed"},
                                                    {"error", kRemovalWithoutVideo}}));
  const Project p = rig.store().GetProject(before.id);
  EXPECT_EQ(p.analysisSteps.at(kStepSubtitleRemove).status, "failed");
  EXPECT_EQ(p.analysisSteps.at(kStepSubtitleRemove).error, kRemovalWithoutVideo);
  EXPECT_EQ(p.subtitleAreas.size(), 1u) << "the areas stored before the call stay";
  EXPECT_TRUE(p.subtitleRemovedVideoPath.empty());
}

// Covers a removal that answers with lines in place of a video. The lines are merged by id:
// seg_001 keeps its style and lock, while seg_new starts fresh although it has the same times as
// the old seg_002.
TEST(SubtitleJobs, AutoRemovalAnsweredWithLinesReplacesTheItems) {
  SubtitleRig rig({"--remove-result", "translation"});
  Project p = transcribed(rig);
  p.status = kStatusAnalyzing;  // a multi-language analysis runs the removal
  // A leftover from an earlier run. The file is not created; the value is there so the test can
  // see the job clear it.
  p.subtitleRemovedVideoPath = (rig.store().EnsureProjectDirectory(p.id) / "old_cleaned.mp4").string();
  // Set on the line that gets replaced. If lines were matched by position or time instead of id,
  // seg_new would inherit this flag and the check below would fail.
  p.subtitles[1].needsRedub = true;
  rig.store().UpdateProject(p);
  const fs::path folder = rig.store().EnsureProjectDirectory(p.id);
  // The first entry has a translation and the second an empty one, which gives both outcomes
  // below: "First" is taken as it is, and the empty one ends up as "[erased] 新句".
  writeFile(folder / "translation.json", json::parse(R"([
    {"id": "seg_001", "start": 0.1, "end": 1.4, "text": "第一句", "translation": "First"},
    {"id": "seg_new", "start": 1.6, "end": 2.9, "text": "新句", "translation": ""}])")
                                             .dump());

  SubtitleProcessingService service(rig.store(), {});
  // Called on the service itself, because the binding sends the full-video scope. The call returns
  // when the job is over, so no event has to be awaited.
  service.runRemoval(p.id, "zh", kBottom, *rig.f.app->getAIServiceForMode("local"), kRemoveScopeAuto);

  const Project after = rig.store().GetProject(p.id);
  EXPECT_EQ(after.status, kStatusAnalyzing) << "a running analysis keeps its status";
  EXPECT_TRUE(after.subtitleRemovedVideoPath.empty());
  ASSERT_EQ(after.subtitles.size(), 2u);
  EXPECT_EQ(after.subtitles[0].textTranslated, "First");
  EXPECT_EQ(after.subtitles[0].style.color, "#FF0000") << "same id keeps its style";
  EXPECT_TRUE(after.subtitles[0].locked);
  EXPECT_EQ(after.subtitles[1].id, "seg_new");
  EXPECT_FALSE(after.subtitles[1].needsRedub);
  EXPECT_EQ(after.subtitles[1].originalTextTranslated, "[erased] 新句");
  EXPECT_FALSE(after.subtitleOnly);
  EXPECT_TRUE(fs::exists(after.subtitleOcrJsonPath));
  EXPECT_EQ(rig.server->lastRequestTo("/api/subtitle/remove")["body"]["remove_scope"], "auto");
}

// Uses the pending CPU question to hold a job open, which gives a steady moment for checking what
// is refused meanwhile. The order matters: the refusals must come before the accepting answer,
// since that lets the job finish.
TEST(SubtitleJobs, RefusalsWhileAJobRunsAndTheCPUConfirmation) {
  SubtitleRig rig({"--cpu-confirm", "30"});
  const Project before = transcribed(rig);
  EXPECT_EQ(rig.call("GetSubtitleCPUConfirmation"), json(nullptr)) << "no pending question: HTTP 404";
  // Refused before a job begins, so the start with real areas that follows is not turned away as a
  // second job.
  EXPECT_EQ(rig.error("StartSubtitleOCR", {before.id, "zh", json::array()}), "请先在视频画面中框选字幕区域");

  rig.call("StartSubtitleOCR", {before.id, "zh", areasJson(kBottom)});
  json question;
  // The question appears some time after the start call returns, so it is polled for; a null
  // result means it has not been asked yet.
  ASSERT_TRUE(SubtitleRig::waitFor([&] {
    question = rig.call("GetSubtitleCPUConfirmation");
    return !question.is_null();
  }));
  EXPECT_EQ(question["video_path"], before.videoPath);
  EXPECT_EQ(question["project_path"], rig.store().EnsureProjectDirectory(before.id).string());
  EXPECT_FALSE(question["reason"].get<std::string>().empty());
  // A value above 1.0e9 fits a point in time in Unix seconds and rules out a count of seconds
  // left.
  EXPECT_GT(question["expires_at"].get<double>(), 1.0e9);
  // The monitor copies the server's state into the step.
  ASSERT_TRUE(SubtitleRig::waitFor(
      [&] { return rig.store().GetProject(before.id).analysisSteps.at(kStepSubtitleOCR).status == "loading_model"; }));

  // Removal is refused with the same message as a second recognition: the two kinds of job exclude
  // each other within a project.
  EXPECT_EQ(rig.error("StartSubtitleRemoval", {before.id, "zh", areasJson(kBottom)}), kSubtitleJobRunning);
  EXPECT_EQ(rig.error("StartSubtitleOCR", {before.id, "zh", areasJson(kBottom)}), kSubtitleJobRunning);
  EXPECT_EQ(rig.error("SetSubtitleAreas", {before.id, json::array()}), kSubtitleAreasLocked);
  // The server refuses an answer it does not expect, and that is an error, not a success.
  EXPECT_EQ(rig.error("RespondSubtitleCPUConfirmation", {"not-the-question", true}), "确认请求不存在或已过期");

  // Must send back the id taken from the question; the made-up id above was turned down. Accepting
  // lets the held job go on to completion.
  rig.call("RespondSubtitleCPUConfirmation", {question["id"], true});
  EXPECT_EQ(rig.server->lastRequestTo("/api/subtitle/cpu-confirmation/respond")["body"],
            json({{"request_id", question["id"]}, {"accepted", true}}));
  ASSERT_EQ(rig.waitProcessStatus(before.id)["status"], "completed");
  EXPECT_EQ(rig.call("GetSubtitleCPUConfirmation"), json(nullptr));

  // Once the job ended the areas can change again.
  const json stored = rig.call("SetSubtitleAreas", {before.id, areasJson({{1, 2, 3, 4}})});
  EXPECT_EQ(stored["subtitleAreas"], areasJson({{1, 2, 3, 4}}));
  // Clearing is reported as null and not as [], so a reader of subtitleAreas has to accept both
  // null and a list.
  EXPECT_EQ(rig.call("SetSubtitleAreas", {before.id, json::array()})["subtitleAreas"], json(nullptr))
      << "an empty list clears them";
}

// Separates two moments of refusal. A busy project or an unknown id is rejected by the start call
// itself, whereas a malformed area lets the start succeed and shows up later as a failed job.
TEST(SubtitleJobs, OtherJobsAndBadAreas) {
  SubtitleRig rig;
  const Project p = transcribed(rig);
  {
    // Stands in for a dubbing job. The label given here reappears in the refusal text, and the
    // inner block ends the lease so that the next start is accepted.
    auto lease = projectBusyRegistry().acquire(p.id, "配音");
    EXPECT_EQ(rig.error("StartSubtitleOCR", {p.id, "zh", areasJson(kBottom)}),
              "项目正在配音，请等待当前任务完成后再试");
    EXPECT_FALSE(rig.store().GetProject(p.id).analysisSteps.count(kStepSubtitleOCR)) << "nothing was marked";
  }
  // An area with xMin equal to xMax passes the start but fails the job.
  rig.call("StartSubtitleOCR", {p.id, "zh", areasJson({{10, 20, 50, 50}})});
  const json failed = rig.waitProcessStatus(p.id);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], kSubtitleAreaInvalid);
  EXPECT_EQ(rig.store().GetProject(p.id).analysisSteps.at(kStepSubtitleOCR).status, "failed");
  // The area is rejected before the server is contacted, so the bad rectangle reaches no
  // recognition request.
  EXPECT_TRUE(rig.server->requestsTo("/api/subtitle/ocr").empty());
  // rfind with position 0 tests for a prefix: it gives 0 when the message starts with the text.
  // The rest of the message is left open.
  EXPECT_EQ(rig.error("StartSubtitleOCR", {"no-such-project", "zh", areasJson(kBottom)}).rfind("project not found", 0),
            0u);
}

TEST(SubtitleJobs, SlowProgressRepliesNeverOverwriteTheEnd) {
  SubtitleRig rig({"--progress-delay", "0.6"});
  const Project p = transcribed(rig);
  rig.call("StartSubtitleOCR", {p.id, "zh", areasJson(kBottom)});
  ASSERT_EQ(rig.waitProcessStatus(p.id)["status"], "completed");
  std::this_thread::sleep_for(900ms);  // a progress reply that was in flight has arrived by now
  const AnalysisStepState step = rig.store().GetProject(p.id).analysisSteps.at(kStepSubtitleOCR);
  EXPECT_EQ(step.status, "completed");
  EXPECT_EQ(step.message, "OCR字幕识别完成");
  EXPECT_EQ(step.progress, 100);
}

namespace {

// An AI service whose progress queries wait until the test lets them answer.
class HeldProgress : public test::EmptyAIService<> {
 public:
  // Guards release. The test changes the flag under this lock while a monitor is held in
  // GetProgress.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Atomic because the test polls it without taking mu.
  std::atomic<int> asked{0};

  ProgressResponse GetProgress(const std::string&) override {
    // Counted before blocking, so a count of 1 tells the test that the query has begun and that
    // its answer is still outstanding.
    ++asked;
    std::unique_lock lock(mu);
    // The predicate covers a release set beforehand as well: with the flag already true, the query
    // returns without waiting.
    cv.wait(lock, [&] { return release; });
    return {42, "processing", "服务端进度"};
  }
};

}  // namespace

// Forces the worst order by hand: a query is under way, the monitor is stopped, the job writes its
// last state, and only then does the answer arrive. That answer must be dropped. The second half
// shows that the same answer does get written by a monitor still running.
TEST(SubtitleJobs, AMonitorStoppedMidQueryWritesNothingMore) {
  TempDir dir;
  auto store = NewProjectManager(nullptr, {}, dir.path());
  Project p = store->CreateProject("p", "/v.mp4");
  store->UpdateProjectAnalysisStep(p.id, kStepSubtitleOCR, "processing", "开始");

  HeldProgress ai;
  SubtitleProcessingService service(*store, {});
  // Shortened so that queries start quickly, and so that a monitor which ignored stop() would soon
  // ask again and raise the count checked below.
  service.monitorInterval = 10ms;
  auto monitor = service.startProgressMonitor(p.id, kStepSubtitleOCR, ai);
  // The count cannot run past 1 here, because the first query stays blocked until release is set.
  ASSERT_TRUE(SubtitleRig::waitFor([&] { return ai.asked.load() == 1; }));
  monitor->stop();  // returns at once, with the query still waiting for its answer
  monitor->stop();  // and may be called again
  // The job's own last word, which a late progress write must not replace.
  store->UpdateProjectAnalysisStep(p.id, kStepSubtitleOCR, "pending", "作业的最终状态");
  {
    // Changing the flag under the lock means the waiting query cannot miss the change between
    // testing it and going to sleep.
    std::lock_guard lock(ai.mu);
    ai.release = true;
  }
  ai.cv.notify_all();
  // Has to come after the release, since joining a thread still held in GetProgress would hang.
  // Once it returns the late answer has been dealt with, so the reads below are final.
  monitor.reset();  // joins
  const AnalysisStepState step = store->GetProject(p.id).analysisSteps.at(kStepSubtitleOCR);
  EXPECT_EQ(step.status, "pending");
  EXPECT_EQ(step.message, "作业的最终状态");
  EXPECT_EQ(ai.asked.load(), 1);

  // Running normally, the same answer is written.
  HeldProgress live;
  // Set before the monitor exists, so no lock is needed. The monitor is declared after this object
  // and so is destroyed first, while the service it queries is still there.
  live.release = true;
  auto running = service.startProgressMonitor(p.id, kStepSubtitleOCR, live);
  ASSERT_TRUE(SubtitleRig::waitFor(
      [&] { return store->GetProject(p.id).analysisSteps.at(kStepSubtitleOCR).message == "服务端进度"; }));
  running->stop();
  EXPECT_EQ(store->GetProject(p.id).analysisSteps.at(kStepSubtitleOCR).progress, 42);
}

// Puts a recording script in place of the desktop opener, then tries a project without a cleaned
// video, a missing file, an empty one, a folder and a script. None of these may reach the opener;
// a real clip must.
TEST(SubtitleJobs, TheCleanedVideoOpensOnlyAsARealVideoFile) {
  SubtitleRig rig;
  // A desktop opener of our own that records what it was asked to open.
  const fs::path bin = rig.f.dir / "bin";
  fs::create_directories(bin);
  const fs::path opened = rig.f.dir / "opened.txt";
  // Writes its first argument to opened.txt without a newline, so the content can be compared
  // directly with a path. If the file does not exist, the opener was not run.
  writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // The folder goes in front of the existing PATH, so this xdg-open is found before an installed
  // one and the script's other commands still resolve.
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

  Project p = rig.newProject();
  EXPECT_EQ(rig.error("OpenSubtitleProcessedVideo", {p.id}), "当前工程没有完整的去字幕视频");
  // What an older record named (the user picked it now, so the store takes it).
  auto tryPath = [&](const fs::path& file) {
    // Granted first, so that a refusal is about the file itself and not about a path the user did
    // not pick.
    rig.f.app->pathGrants.grantOpenedFile(file.string());
    p.subtitleRemovedVideoPath = file.string();
    rig.store().UpdateProject(p);
    return rig.error("OpenSubtitleProcessedVideo", {p.id});
  };
  EXPECT_EQ(tryPath(rig.f.dir / "missing.mp4").rfind("去字幕视频不存在或无法读取: ", 0), 0u);
  writeFile(rig.f.dir / "empty.mp4", "");
  EXPECT_EQ(tryPath(rig.f.dir / "empty.mp4"), "去字幕视频文件无效");
  // A folder or a script the store does not even take.
  fs::create_directories(rig.f.dir / "folder.mp4");
  EXPECT_EQ(errorOf([&] { tryPath(rig.f.dir / "folder.mp4"); }),
            "工程记录中的文件不是普通文件: " + (rig.f.dir / "folder.mp4").string());
  writeFile(rig.f.dir / "run.sh", "#!/bin/sh\necho pwned\n");
  EXPECT_EQ(errorOf([&] { tryPath(rig.f.dir / "run.sh"); }),
            "工程记录的视频字段只能指向视频文件: " + (rig.f.dir / "run.sh").string());
  EXPECT_FALSE(fs::exists(opened)) << "nothing was handed to the desktop";

  // A relative name is the project folder's, as every reader of the record takes it.
  const fs::path folder = rig.store().EnsureProjectDirectory(p.id);
  fs::copy_file(p.videoPath, folder / "cleaned.mp4");
  p.subtitleRemovedVideoPath = "cleaned.mp4";
  rig.store().UpdateProject(p);
  rig.call("OpenSubtitleProcessedVideo", {p.id});
  // The opener runs as its own process, and the shell creates the output file before printf fills
  // it. Waiting for existence alone could read an empty file.
  ASSERT_TRUE(SubtitleRig::waitFor([&] { return fs::exists(opened) && !readFile(opened).empty(); }));
  EXPECT_EQ(readFile(opened), (folder / "cleaned.mp4").string());
}

// Replaces the server's replies with fixed ones to cover the forms an answer can take: no
// question, a question with unknown fields, an HTTP error, and an error code inside an HTTP 200
// reply.
TEST(SubtitleJobs, CPUConfirmationReplyForms) {
  SubtitleRig rig;
  rig.server->canned("GET", "/api/subtitle/cpu-confirmation", 200, R"({"code":200,"data":null})");
  EXPECT_EQ(rig.call("GetSubtitleCPUConfirmation"), json(nullptr));
  rig.server->canned("GET", "/api/subtitle/cpu-confirmation", 200,
                     R"({"code":200,"data":{"id":"q1","reason":"无 GPU","project_path":"/p","video_path":"/v.mp4",)"
                     R"("expires_at":1700000000.5,"extra":true}})");
  // The "extra" field is missing from the expected value: the binding passes on the five known
  // fields and drops others.
  EXPECT_EQ(rig.call("GetSubtitleCPUConfirmation"),
            json::parse(R"({"id":"q1","reason":"无 GPU","project_path":"/p","video_path":"/v.mp4",)"
                        R"("expires_at":1700000000.5})"));
  rig.server->canned("GET", "/api/subtitle/cpu-confirmation", 503, "busy");
  EXPECT_EQ(rig.error("GetSubtitleCPUConfirmation"), "读取 CPU OCR 确认状态失败: HTTP 503");

  // HTTP 200 is not enough for success; the code in the body decides as well. With an empty
  // message the error falls back to the number, here "code 409".
  rig.server->canned("POST", "/api/subtitle/cpu-confirmation/respond", 200, R"({"code":409,"message":""})");
  EXPECT_EQ(rig.error("RespondSubtitleCPUConfirmation", {"q1", false}), "CPU OCR 确认失败: code 409");
  rig.server->canned("POST", "/api/subtitle/cpu-confirmation/respond", 500, "down");
  EXPECT_EQ(rig.error("RespondSubtitleCPUConfirmation", {"q1", false}), "HTTP 500: down");
}
