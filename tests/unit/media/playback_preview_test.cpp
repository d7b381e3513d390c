// Planning of the continuous playback preview: the clip layout, the revision, the answers that
// start no build, the lip-sync stand-in, and the source-playback restore of undubbed projects.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_media.h"
#include "dubbing/dubbing_timeline.h"
#include "media/playback_preview.h"
#include "media/project_lipsync.h"
#include "models/project.h"
#include "projects/project_manager.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::TempDir;

// Real files are needed because the layout looks at the disk: a segment path that is missing or
// has no bytes is passed over. The default content is therefore not empty. The paths point into
// dir, so keep this object in scope as long as they are used.
struct Files {
  TempDir dir;
  std::string make(const std::string& name, const std::string& content = "video") {
    fs::path p = dir / name;
    test::writeFile(p, content);
    return p.string();
  }
};

// An empty adjusted or source path means the line has no such segment. sourceDuration is the
// length of the source segment itself and may differ from end - start; line("a", 0, 3, adj1, seg1,
// 4) is a 3 s line whose source segment runs 4 s.
SubtitleItem line(const std::string& id, double start, double end, const std::string& adjusted = "",
                  const std::string& source = "", double sourceDuration = 0) {
  SubtitleItem s;
  s.id = id;
  s.startTime = start;
  s.endTime = end;
  s.segAdjustVideoPath = adjusted;
  s.segVideoPath = source;
  s.segVideoDuration = sourceDuration;
  return s;
}

// Renders each clip as "name offset+source length->timeline length; " so that a whole layout
// compares as one string. Four decimals hide floating-point noise but still show half a
// millisecond. Only the file name is kept, since the folder differs from run to run.
std::string describe(const std::vector<PreviewVideoClip>& clips, const Files& f) {
  std::string out;
  char buf[160];
  for (const auto& c : clips) {
    // The path temporary lives until the end of this full expression, so its c_str() is valid
    // during the call. A text longer than the buffer would be cut, not written past its end.
    std::snprintf(buf, sizeof buf, "%s %.4f+%.4f->%.4f; ", fs::path(c.SourcePath).filename().c_str(), c.SourceOffset,
                  c.SourceDuration, c.TimelineDuration);
    out += buf;
  }
  (void)f;
  return out;
}

// All rows share proxy as the project video. It fills the stretches no usable segment covers, read
// at the same offset as its place on the timeline: the gap after a line ending at 5 s starts 5 s
// into proxy.mp4.
TEST(PlaybackPreviewPlan, ClipLayoutTable) {
  Files f;
  const std::string proxy = f.make("proxy.mp4");
  const std::string adj1 = f.make("adj1.mp4"), adj2 = f.make("adj2.mp4");
  const std::string seg1 = f.make("seg1.mp4"), seg2 = f.make("seg2.mp4");
  // Exists but has no bytes, while missing.mp4 below is never created. Both must lead to the
  // project video.
  const std::string empty = f.make("empty.mp4", "");

  struct Case {
    const char* name;
    // May be unsorted and may overlap. In the overlap row, a fills 0-3 and moves the cursor to 3.
    // b ends at 2 and is dropped. d (2.5-3.5) starts at the cursor, so it plays 0.5 s from offset
    // 0.5, and c (3-4) then does the same from 3.5.
    std::vector<SubtitleItem> lines;
    // True asks for the source segments, stretched onto their lines. False asks for the adjusted
    // videos, which play one to one; when a line has no adjusted path its source segment is used,
    // also one to one.
    bool original;
    // End of the timeline; lines are cut there. A line from 1 to 4 with a 6 s source segment keeps
    // 2 of its 3 s when the duration is 3, so it uses 6 * 2 / 3 = 4 s of source for 2 s of
    // timeline.
    double duration;
    std::string expected;
  } cases[] = {
      {"one line on a 10 s timeline",
       {line("a", 2, 5, adj1)},
       false,
       10,
       "proxy.mp4 0.0000+2.0000->2.0000; adj1.mp4 0.0000+3.0000->3.0000; proxy.mp4 5.0000+5.0000->5.0000; "},
      {"a gap of 0.5 ms makes no clip",
       {line("a", 0, 2, adj1), line("b", 2.0005, 4, adj2)},
       false,
       4,
       "adj1.mp4 0.0000+2.0000->2.0000; adj2.mp4 0.0000+1.9995->1.9995; "},
      {"the source segment is stretched onto its line",
       {line("a", 0, 3, adj1, seg1, 4)},
       true,
       3,
       "seg1.mp4 0.0000+4.0000->3.0000; "},
      {"a line cut by the duration takes the proportional part",
       {line("a", 1, 4, adj1, seg1, 6)},
       true,
       3,
       "proxy.mp4 0.0000+1.0000->1.0000; seg1.mp4 0.0000+4.0000->2.0000; "},
      {"without an adjusted video the dubbed picture uses the source segment, one to one",
       {line("a", 0, 2, "", seg1, 4)},
       false,
       2,
       "seg1.mp4 0.0000+2.0000->2.0000; "},
      {"an empty or missing segment file falls back to the project video",
       {line("a", 0, 2, empty), line("b", 2, 3, (f.dir / "missing.mp4").string())},
       false,
       3,
       "proxy.mp4 0.0000+2.0000->2.0000; proxy.mp4 2.0000+1.0000->1.0000; "},
      {"the original preview without source segments is the project video",
       {line("a", 1, 2, adj1)},
       true,
       3,
       "proxy.mp4 0.0000+1.0000->1.0000; proxy.mp4 1.0000+1.0000->1.0000; proxy.mp4 2.0000+1.0000->1.0000; "},
      {"lines are taken in start order; a covered line is skipped; an overlap starts at the cursor",
       {line("c", 3, 4, adj2), line("a", 0, 3, adj1), line("b", 1, 2, adj2), line("d", 2.5, 3.5, adj1)},
       false,
       4,
       "adj1.mp4 0.0000+3.0000->3.0000; adj1.mp4 0.5000+0.5000->0.5000; adj2.mp4 0.5000+0.5000->0.5000; "},
      {"lines past the duration and empty lines are skipped",
       {line("a", 1, 1, adj1), line("b", 5, 6, adj2), line("c", 0, 1, adj1)},
       false,
       2,
       "adj1.mp4 0.0000+1.0000->1.0000; proxy.mp4 1.0000+1.0000->1.0000; "},
  };
  for (const auto& c : cases) {
    // A failed EXPECT does not end the loop, so the trace is what tells which row a message
    // belongs to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(buildPlaybackPreviewClips(c.lines, proxy, c.original, c.duration), f), c.expected);
  }

  // With no project video the first uncovered stretch is an error. The line starts at 2, so 0-2 is
  // reported and the later hole 5-10 is not reached.
  EXPECT_EQ(errorOf([&] { buildPlaybackPreviewClips({line("a", 2, 5, adj1)}, "", false, 10); }),
            "continuous preview has an uncovered range 0.000-2.000 and no project video fallback");
  // A duration of 0 leaves no range to cover, so there is no hole to report; the empty result is
  // refused with its own message.
  EXPECT_EQ(errorOf([&] { buildPlaybackPreviewClips({line("a", 0, 1, adj1)}, "", false, 0); }),
            "continuous preview has no usable video clips");
}

TEST(PlaybackPreviewPlan, RevisionFollowsLayoutDurationAndSourceFiles) {
  Files f;
  const std::string a = f.make("a.mp4"), b = f.make("b.mp4");
  // b is used by the dubbed layout alone, so the later changes to that file can reach the revision
  // only through this list.
  std::vector<PreviewVideoClip> dubbed{{a, 0, 2, 2}, {b, 0, 1, 1}};
  std::vector<PreviewVideoClip> original{{a, 0, 3, 3}};
  const std::string first = playbackPreviewRevision(dubbed, original, 3);
  // The revision also names the cache folder, so its fixed length and plain hex digits matter
  // beyond this comparison.
  EXPECT_EQ(first.size(), 24u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(playbackPreviewRevision(dubbed, original, 3), first);
  EXPECT_NE(playbackPreviewRevision(dubbed, original, 3.5), first);
  std::vector<PreviewVideoClip> moved = dubbed;
  // Only the offset changes; both durations stay, which shows that the start within the source
  // file counts by itself.
  moved[1].SourceOffset = 0.25;
  EXPECT_NE(playbackPreviewRevision(moved, original, 3), first);

  // UTIME_OMIT leaves the access time alone. The modification time gets a fixed value so that the
  // same one can be set again after the file is rewritten.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 890}};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
  const std::string touched = playbackPreviewRevision(dubbed, original, 3);
  EXPECT_NE(touched, first);
  // Writing moves the modification time, so it is put back below. What remains different is the
  // size, 5 bytes before and 12 now.
  test::writeFile(b, "longer video");
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
  EXPECT_NE(playbackPreviewRevision(dubbed, original, 3), touched);  // same time, new size

  fs::remove(b);
  // rfind with position 0 matches only at the start, which makes this a prefix check; the reason
  // after the path is left open.
  EXPECT_EQ(errorOf([&] {
              playbackPreviewRevision(dubbed, original, 3);
            }).rfind("preview source is unavailable: " + b + ": ", 0),
            0u);
}

// The status callback captures this, so a harness must stay where it was constructed. Members are
// destroyed in reverse order: the service goes first, before the vector, files and store it was
// given access to.
struct PreviewHarness {
  test::StoreFixture store;
  Files files;
  std::vector<PlaybackPreviewStatus> emitted;
  std::unique_ptr<PlaybackPreviewService> service;
  PreviewHarness() {
    // An FFmpeg that cannot start: these cases must never reach a build.
    service = std::make_unique<PlaybackPreviewService>(
        FFmpegWrapper("/nonexistent/ffmpeg"), store.pm.get(), noLog(),
        [this](const PlaybackPreviewStatus& s) { emitted.push_back(s); },
        [](Project& p) { synchronizeDubbedTimeline(p); });
  }
  // The project is created through the store, so it has an ID and a folder. The single line covers
  // 2-5 of 10 s, which leaves gaps that need the proxy. adj.mp4 holds plain text: good enough for
  // the layout, but no video for a build.
  Project project() {
    Project p = store.pm->CreateProject("p", files.make("source.mp4"));
    p.duration = 10;
    p.proxyVideoPath = files.make("proxy.mp4");
    p.subtitles = NullableList<SubtitleItem>(std::vector<SubtitleItem>{line("a", 2, 5, files.make("adj.mp4"))});
    return p;
  }
};

// The variants are copies of one project and share its ID, so the order counts: every case that
// must stay silent runs before the one that starts a build and fills emitted.
TEST(PlaybackPreviewPrepare, AnswersThatStartNoBuildAndAFailedBuild) {
  PreviewHarness h;
  Project p = h.project();

  Project dubbing = p;
  dubbing.status = kStatusDubbing;
  PlaybackPreviewStatus wait = h.service->Prepare(dubbing);
  // Comparing the whole JSON instead of single fields also catches any other serialized field that
  // Prepare might set.
  EXPECT_EQ(nlohmann::json(toJson(wait)).dump(),
            nlohmann::json(toJson(PlaybackPreviewStatus{
                               .projectId = p.id, .status = "building", .message = "正在生成配音或精准对口型，请稍候"}))
                .dump());

  Project lipSyncing = p;
  // The project's own status is untouched here; a lip-sync step in progress is enough to make the
  // answer wait.
  lipSyncing.analysisSteps[kStepLipSync].status = "processing";
  EXPECT_EQ(h.service->Prepare(lipSyncing).message, "正在生成配音或精准对口型，请稍候");

  Project noSegments = p;
  // The proxy still exists, so a layout could be made from it alone. Without an adjusted segment
  // Prepare declines anyway and gives no revision.
  noSegments.subtitles = NullableList<SubtitleItem>(std::vector<SubtitleItem>{line("a", 2, 5)});
  PlaybackPreviewStatus none = h.service->Prepare(noSegments);
  EXPECT_EQ(none.status, "unavailable");
  EXPECT_EQ(none.message, "project has no adjusted video segments");
  EXPECT_TRUE(none.revision.empty());

  Project noVideo = p;
  noVideo.proxyVideoPath.clear();
  // This file is never created, so neither video path can serve as a fallback. The layout error
  // then comes back as an "unavailable" status, whereas the missing ID below is thrown.
  noVideo.videoPath = (h.files.dir / "gone.mp4").string();
  PlaybackPreviewStatus uncovered = h.service->Prepare(noVideo);
  EXPECT_EQ(uncovered.status, "unavailable");
  EXPECT_EQ(uncovered.message, "continuous preview has an uncovered range 0.000-2.000 and no project video fallback");

  Project noId = p;
  noId.id.clear();
  EXPECT_EQ(errorOf([&] { h.service->Prepare(noId); }), "project ID is required");
  EXPECT_TRUE(h.emitted.empty());

  // A failed project does not wait for its lip sync; its build fails (the clips are not videos),
  // leaving no temporary file, and the failure is announced.
  lipSyncing.status = kStatusFailed;
  PlaybackPreviewStatus building = h.service->Prepare(lipSyncing);
  EXPECT_EQ(building.status, "building");
  EXPECT_EQ(building.revision.size(), 24u);
  // Waits at most 1000 * 10 ms = 10 s for the background build. The loop ends as soon as the
  // status is no longer "building", and the last check then accepts nothing but "failed".
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && h.service->statusOf(p.id).status == "building"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return h.service->statusOf(p.id).status == "failed";
  }());
  // Stop comes before emitted is read, because the callback appends to that vector without a lock.
  h.service->Stop();
  ASSERT_EQ(h.emitted.size(), 2u);
  EXPECT_EQ(h.emitted[0].status, "building");
  EXPECT_EQ(h.emitted[1].status, "failed");
  EXPECT_EQ(h.emitted[1].message.rfind("failed to generate dubbed playback preview: ", 0), 0u) << h.emitted[1].message;
  // The folder named by the revision stays after a failure; only the unfinished output must be
  // gone.
  const fs::path cache = h.store.root() / "projects" / p.id / "playback_preview" / building.revision;
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_FALSE(fs::exists(cache / "dubbed.tmp.mp4"));
}

TEST(PlaybackPreviewPrepare, PublishedFilesOfARevisionAnswerReadyAtOnce) {
  PreviewHarness h;
  Project p = h.project();
  // Built from the same project and folder lookup as the service uses, so it gives the revision
  // and paths that Prepare will look for. Files put there count as an earlier build's output.
  PlaybackPreviewSpec spec =
      buildPlaybackPreviewSpec(p, [&](const std::string& id) { return h.store.pm->EnsureProjectDirectory(id); });
  EXPECT_EQ(spec.cacheDir, fs::absolute(h.store.root() / "projects" / p.id / "playback_preview" / spec.revision));
  fs::create_directories(spec.cacheDir);
  // Plain text is enough. FFmpeg cannot start in this harness, so "ready" can come only from
  // finding both files in place.
  test::writeFile(spec.dubbedPath, "dubbed");
  test::writeFile(spec.originalPath, "original");
  PlaybackPreviewStatus ready = h.service->Prepare(p);
  EXPECT_EQ(ready.status, "ready");
  EXPECT_EQ(ready.progress, 100);
  EXPECT_EQ(ready.dubbedVideoPath, spec.dubbedPath);
  EXPECT_EQ(ready.originalVideoPath, spec.originalPath);
  EXPECT_TRUE(h.emitted.empty());
  // The caller's record is never changed.
  EXPECT_EQ(p.duration, 10);
}

TEST(PlaybackPreviewPrepare, ValidLipSyncStandsInForTheDubbedPicture) {
  PreviewHarness h;
  Project p = h.project();
  const fs::path folder = h.store.pm->EnsureProjectDirectory(p.id);
  auto dir = [&](const std::string& id) { return h.store.pm->EnsureProjectDirectory(id); };

  // No state file: lip sync is off, without error.
  EXPECT_FALSE(CurrentProjectLipSync(p, folder).enabled);
  // Taken before any state file exists, as the value the lip-sync revision must differ from.
  const std::string plainRevision = buildPlaybackPreviewSpec(p, dir).revision;

  // The lip-sync run writes its result and voice inside the project's folder.
  const std::string result = (folder / "lipsync" / "lipsync.mp4").string();
  const std::string voice = (folder / "lipsync" / "voice.wav").string();
  test::writeFileMakingFolders(result, "data");
  test::writeFileMakingFolders(voice, "data");
  // CurrentProjectLipSync compares the stored revision with one computed from the project, so it
  // must come from p as it stands. The numbers agree with each other: 25 fps * 10 s = 250 frames.
  nlohmann::ordered_json state{{"renderProfile", kProjectLipSyncRenderProfile},
                               {"enabled", true},
                               {"status", "ready"},
                               {"revision", projectLipSyncRevision(p)},
                               {"voicePath", voice},
                               {"resultPath", result},
                               {"fps", 25},
                               {"frames", 250},
                               {"duration", 10}};
  test::writeFile(folder / "lipsync_state.json", state.dump());
  PlaybackPreviewSpec spec = buildPlaybackPreviewSpec(p, dir);
  // The result file is used directly as the dubbed video and is not encoded again into the cache.
  // The original side keeps its path in the cache folder.
  EXPECT_EQ(spec.dubbedPath, result);
  ASSERT_EQ(spec.dubbed.size(), 1u);
  EXPECT_EQ(spec.dubbed[0].SourcePath, result);
  EXPECT_EQ(spec.dubbed[0].TimelineDuration, 10);
  EXPECT_NE(spec.revision, plainRevision);
  EXPECT_EQ(spec.originalPath, (spec.cacheDir / "original.mp4").string());

  // A change of the timeline makes the state stale: no preview, with the lip-sync message.
  Project moved = p;
  // Moving one end time from 5 to 6 changes the project's lip-sync revision, while the state file
  // on disk still holds the old one.
  moved.subtitles[0].endTime = 6;
  PlaybackPreviewStatus stale = h.service->Prepare(moved);
  EXPECT_EQ(stale.status, "unavailable");
  EXPECT_EQ(stale.message, kProjectLipSyncInvalid);

  // The store marks a completed lip-sync step of a stale project for review when it is saved.
  ProjectStoreHooks hooks;
  // Installed only now, so nothing earlier in this test went through the hooks. UpdateProject
  // below then finds the stale state file and changes the step before it is stored.
  installPlaybackPreviewStoreHooks(hooks);
  h.store.pm->setHooks(hooks);
  moved.analysisSteps[kStepLipSync].status = "completed";
  h.store.pm->UpdateProject(moved);
  EXPECT_EQ(h.store.pm->GetProject(p.id).analysisSteps[kStepLipSync].status, "needs_review");

  // Unlike a missing file, which means off, an unreadable one is an error.
  test::writeFile(folder / "lipsync_state.json", "{broken");
  EXPECT_FALSE(errorOf([&] { CurrentProjectLipSync(p, folder); }).empty());
}

Track track(const std::string& id, const std::string& type, const std::string& name, bool muted,
            std::vector<Clip> clips = {}) {
  Track t;
  t.id = id;
  t.type = type;
  t.name = name;
  t.muted = muted;
  t.clips = NullableList<Clip>(std::move(clips));
  return t;
}

TEST(PlaybackPreviewRestore, UndubbedProjectsPlayTheSourceWithItsSound) {
  // Starts in the arrangement of a dubbed project: picture muted, separate audio tracks audible.
  // Each case makes one change to a fresh copy.
  auto base = [] {
    Project p;
    p.subtitles = NullableList<SubtitleItem>(std::vector<SubtitleItem>{line("a", 0, 1)});
    p.tracks = NullableList<Track>(std::vector<Track>{
        track("track_video_1", "video", "视频", true), track("track_bgm_1", "audio", "背景音乐", false),
        track("track_vocal_1", "audio", "原声人声", false), track("track_subtitle_1", "subtitle", "Subtitles", false)});
    return p;
  };
  // One letter per track in list order, M for muted; "-MM-" is an audible video track, two muted
  // audio tracks and an audible subtitle track.
  auto mutes = [](const Project& p) {
    std::string out;
    for (const auto& t : p.tracks) out += t.muted ? "M" : "-";
    return out;
  };

  Project undubbed = base();
  restoreUndubbedSourcePlayback(undubbed);
  EXPECT_EQ(mutes(undubbed), "-MM-");

  Project withVoice = base();
  // No file is made at this path. A dubbed-audio path on a line is enough to count the project as
  // dubbed, and the mutes stay as they were.
  withVoice.subtitles[0].cloneAudioAdjustPath = "/x/dub.wav";
  restoreUndubbedSourcePlayback(withVoice);
  EXPECT_EQ(mutes(withVoice), "M---");

  Clip dubClip;
  dubClip.sourceUrl = "/x/dub.wav";
  dubClip.duration = 1;
  Project withTrack = base();
  // Here no line has dubbed audio; the clip on the added track is what counts. The result has five
  // letters because of that fifth track.
  withTrack.tracks.push_back(track("track_dub_1", "audio", "配音 A", false, {dubClip}));
  restoreUndubbedSourcePlayback(withTrack);
  EXPECT_EQ(mutes(withTrack), "M----");

  Project alreadyAudible = base();
  // With the video track already audible nothing is changed, so the audio tracks are not muted
  // either.
  alreadyAudible.tracks[0].muted = false;
  restoreUndubbedSourcePlayback(alreadyAudible);
  EXPECT_EQ(mutes(alreadyAudible), "----");

  // On the store's load path.
  test::StoreFixture store;
  Project stored = base();
  stored.id = "p1";
  stored.serviceMode = "local";
  store.writeProject(stored);
  ProjectStoreHooks hooks;
  installPlaybackPreviewStoreHooks(hooks);
  // The project was written to disk with its video muted. Reopening with the hooks makes the load
  // itself apply the restore.
  store.reopen(hooks);
  EXPECT_EQ(mutes(store.pm->GetProject("p1")), "-MM-");
}

}  // namespace
}  // namespace tarvio
