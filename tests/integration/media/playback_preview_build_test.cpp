// Building continuous playback previews of a dubbed test project with real FFmpeg: the status
// sequence, the picture on the timeline, reuse of published files and new revisions.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dubbing/dubbing_timeline.h"
#include "media/playback_preview.h"
#include "models/project.h"
#include "projects/project_manager.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;

// Colours whose luma tells the pictures apart.
constexpr const char* kBlue = "0x0000ff";    // the project video
constexpr const char* kRed = "0xff0000";     // source segments
constexpr const char* kGreen = "0x00ff00";   // fitted segment of line a
constexpr const char* kYellow = "0xffff00";  // fitted segment of line b

struct PreviewBuild {
  test::StoreFixture store;
  std::mutex mu;
  std::vector<PlaybackPreviewStatus> emitted;
  std::unique_ptr<PlaybackPreviewService> service;
  Project project;

  PreviewBuild() {
    service = std::make_unique<PlaybackPreviewService>(
        NewFFmpegWrapper(), store.pm.get(), noLog(),
        [this](const PlaybackPreviewStatus& s) {
          std::lock_guard lock(mu);
          emitted.push_back(s);
        },
        [](Project& p) { synchronizeDubbedTimeline(p); });
    const fs::path media = store.root() / "media";
    fs::create_directories(media);
    const fs::path source = test::makeColourClip(media / "source.mp4", 6.0, true, "320x240", "25", kBlue);
    project = store.pm->CreateProject("dubbed", source.string());
    project.status = kStatusDubbed;
    project.duration = 6;
    project.proxyVideoPath = source.string();

    SubtitleItem a;
    a.id = "a";
    a.startTime = 1.0;
    a.endTime = 3.0;
    a.segVideoPath = test::makeColourClip(media / "seg_a.mp4", 2.0, false, "320x240", "25", kRed).string();
    a.segVideoDuration = 2.0;
    a.segAdjustVideoPath = test::makeColourClip(media / "adj_a.mp4", 2.0, false, "320x240", "25", kGreen).string();
    a.cloneAudioAdjustPath = test::makeToneWav(media / "dub_a.wav", 2.0).string();
    SubtitleItem b;
    b.id = "b";
    b.startTime = 4.0;
    b.endTime = 5.5;
    b.segVideoPath = test::makeColourClip(media / "seg_b.mp4", 1.0, false, "320x240", "25", kRed).string();
    b.segVideoDuration = 1.0;
    b.segAdjustVideoPath = test::makeColourClip(media / "adj_b.mp4", 1.5, false, "320x240", "25", kYellow).string();
    b.cloneAudioAdjustPath = test::makeToneWav(media / "dub_b.wav", 1.5).string();
    project.subtitles = NullableList<SubtitleItem>(std::vector<SubtitleItem>{a, b});
    store.pm->UpdateProject(project);
  }

  // The build's end: its state has left "building" and its last event has been delivered (the
  // state is set before the event goes out, so one can be seen without the other).
  PlaybackPreviewStatus waitReady() {
    test::eventually(
        [&] {
          const PlaybackPreviewStatus s = service->statusOf(project.id);
          if (s.status == "building") return false;
          std::lock_guard lock(mu);
          return !emitted.empty() && emitted.back().revision == s.revision && emitted.back().status == s.status;
        },
        std::chrono::seconds(60));
    return service->statusOf(project.id);
  }
  std::vector<PlaybackPreviewStatus> events() {
    std::lock_guard lock(mu);
    return emitted;
  }
  void clearEvents() {
    std::lock_guard lock(mu);
    emitted.clear();
  }
};

int64_t mtimeNanos(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

TEST(PlaybackPreviewBuild, BuildsBothPreviewsOfADubbedProject) {
  PreviewBuild b;
  PlaybackPreviewStatus first = b.service->Prepare(b.project);
  EXPECT_EQ(first.status, "building");
  EXPECT_EQ(first.progress, 0);
  // Asked again while it builds: the same build answers.
  PlaybackPreviewStatus again = b.service->Prepare(b.project);
  EXPECT_EQ(again.revision, first.revision);
  EXPECT_EQ(again.status, "building");

  PlaybackPreviewStatus ready = b.waitReady();
  ASSERT_EQ(ready.status, "ready") << ready.message;
  EXPECT_EQ(ready.progress, 100);
  EXPECT_TRUE(ready.message.empty());
  const fs::path cache = fs::absolute(b.store.root() / "projects" / b.project.id / "playback_preview" / first.revision);
  EXPECT_EQ(ready.dubbedVideoPath, (cache / "dubbed.mp4").string());
  EXPECT_EQ(ready.originalVideoPath, (cache / "original.mp4").string());

  // One build: a single start, progress never going back, the dubbed file announced at 50 before
  // the original exists, then ready.
  auto events = b.events();
  ASSERT_GE(events.size(), 4u);
  int starts = 0, last = 0;
  bool dubbedAtHalf = false;
  for (const auto& e : events) {
    EXPECT_EQ(e.revision, first.revision);
    if (e.progress == 0) ++starts;
    EXPECT_GE(e.progress, last);
    last = e.progress;
    if (e.progress == 50 && !e.dubbedVideoPath.empty() && e.originalVideoPath.empty()) dubbedAtHalf = true;
    if (e.progress < 50) {
      EXPECT_TRUE(e.dubbedVideoPath.empty());
    }
  }
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(dubbedAtHalf);
  EXPECT_EQ(events.back().status, "ready");

  // The two pictures on the 6 s timeline.
  for (const auto& file : {ready.dubbedVideoPath, ready.originalVideoPath}) {
    EXPECT_NEAR(test::formatDuration(test::probeMedia(file)), 6.0, 0.1) << file;
  }
  auto luma = [](const std::string& file, double t) { return test::lumaAt(file, t, 160, 120); };
  const int blue = luma(b.project.proxyVideoPath, 0.5);
  const int red = luma(b.project.subtitles[0].segVideoPath, 0.5);
  const int green = luma(b.project.subtitles[0].segAdjustVideoPath, 0.5);
  const int yellow = luma(b.project.subtitles[1].segAdjustVideoPath, 0.5);
  struct Sample {
    double t;
    int dubbed, original;
  } samples[] = {{0.5, blue, blue}, {2.0, green, red}, {3.5, blue, blue}, {4.75, yellow, red}, {5.8, blue, blue}};
  for (const auto& s : samples) {
    SCOPED_TRACE(s.t);
    EXPECT_NEAR(luma(ready.dubbedVideoPath, s.t), s.dubbed, 8);
    EXPECT_NEAR(luma(ready.originalVideoPath, s.t), s.original, 8);
  }
  // Nothing of the build is left beside the two previews: no temporary, no work folder.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cache)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dubbed.mp4", "original.mp4"}));

  // Published files answer at once, without an event.
  b.clearEvents();
  PlaybackPreviewStatus cached = b.service->Prepare(b.project);
  EXPECT_EQ(cached.status, "ready");
  EXPECT_EQ(cached.progress, 100);
  EXPECT_TRUE(b.events().empty());
}

TEST(PlaybackPreviewBuild, RebuildsOnlyWhatIsMissingAndNewRevisionsGoToNewFolders) {
  PreviewBuild b;
  const std::string revision = b.service->Prepare(b.project).revision;
  PlaybackPreviewStatus ready = b.waitReady();
  ASSERT_EQ(ready.status, "ready") << ready.message;

  // Without original.mp4 only the original is built again; the dubbed file stays as it was.
  const int64_t dubbedTime = mtimeNanos(ready.dubbedVideoPath);
  fs::remove(ready.originalVideoPath);
  b.clearEvents();
  PlaybackPreviewStatus resumed = b.service->Prepare(b.project);
  EXPECT_EQ(resumed.status, "building");
  EXPECT_EQ(resumed.progress, 50);
  EXPECT_EQ(resumed.dubbedVideoPath, ready.dubbedVideoPath);
  EXPECT_TRUE(resumed.originalVideoPath.empty());
  ASSERT_EQ(b.waitReady().status, "ready");
  for (const auto& e : b.events()) EXPECT_GE(e.progress, 50);
  EXPECT_EQ(mtimeNanos(ready.dubbedVideoPath), dubbedTime);
  EXPECT_TRUE(fs::exists(ready.originalVideoPath));

  // Touching a source file gives a new revision built into a new folder; the old folder stays.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.project.subtitles[1].segAdjustVideoPath.c_str(), times, 0), 0);
  PlaybackPreviewStatus next = b.service->Prepare(b.project);
  EXPECT_EQ(next.status, "building");
  EXPECT_NE(next.revision, revision);
  EXPECT_EQ(next.progress, 0);
  PlaybackPreviewStatus nextReady = b.waitReady();
  ASSERT_EQ(nextReady.status, "ready");
  EXPECT_NE(fs::path(nextReady.dubbedVideoPath).parent_path(), fs::path(ready.dubbedVideoPath).parent_path());
  EXPECT_TRUE(fs::exists(ready.dubbedVideoPath));
  EXPECT_TRUE(fs::exists(ready.originalVideoPath));
}

TEST(PlaybackPreviewBuild, ANewerRevisionStopsTheOlderBuildQuietly) {
  PreviewBuild b;
  PlaybackPreviewStatus older = b.service->Prepare(b.project);
  // Dubbing starts again at once: the older build must not announce anything more.
  Project dubbing = b.project;
  dubbing.status = kStatusDubbing;
  EXPECT_EQ(b.service->Prepare(dubbing).status, "building");
  b.service->Stop();  // waits for the running build to reach its next check
  for (const auto& e : b.events()) {
    EXPECT_EQ(e.revision, older.revision);
    EXPECT_NE(e.status, "ready");
    EXPECT_NE(e.status, "failed");
  }
  EXPECT_TRUE(b.service->statusOf(b.project.id).revision.empty());
}

}  // namespace
}  // namespace tarvio
