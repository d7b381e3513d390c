// Import of a real video through the bound methods, with real FFmpeg on generated clips: the event
// sequence, the prepared files, failures, and preparation running beside other work on the project.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/startup_gate.h"
#include "media/media_preparation.h"
#include "media/preparation_registry.h"
#include "models/project.h"
#include "projects/project_manager.h"
#include "support/media_app.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::MediaApp;

std::vector<std::string> infoContaining(test::RecordingShell& shell, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& line : shell.info())
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

bool statusArrived(MediaApp& h, const std::string& id) { return !h.events("project:status", id).empty(); }

TEST(MediaImport, RealVideoImportsThroughTheBoundMethod) {
  MediaApp h;
  const fs::path video = test::makeColourClip(h.dir / "holiday clip.mp4", 3.0, true, "320x240");
  h.pick(video.string());
  json project = h.call("CreateProjectFromPath", json::array({"", video.string()}));
  const std::string id = project["id"];
  EXPECT_EQ(project["name"], "holiday clip.mp4");  // named after the file, extension included
  EXPECT_EQ(project["status"], "uploaded");
  EXPECT_EQ(project["videoPath"], video.string());

  ASSERT_TRUE(MediaApp::waitFor([&] { return statusArrived(h, id); }));
  auto progress = h.events("project:mediaPreparationProgress", id);
  auto status = h.events("project:status", id);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload, (json{{"projectId", id}, {"status", "media_ready"}}));

  // 2, 6, the proxy stage up to 84, 85, the sound stage up to 99, 100, then completed.
  ASSERT_GE(progress.size(), 7u);
  EXPECT_EQ(progress[0].payload,
            (json{{"projectId", id}, {"status", "processing"}, {"progress", 2.0}, {"message", "正在读取视频信息..."}}));
  EXPECT_EQ(progress[1].payload["progress"], 6.0);
  EXPECT_EQ(progress[1].payload["message"], "正在生成预览视频...");
  const json& completed = progress.back().payload;
  EXPECT_EQ(completed,
            (json{{"projectId", id}, {"status", "completed"}, {"progress", 100}, {"message", "视频加载完成"}}));
  EXPECT_TRUE(completed["progress"].is_number_integer());
  const json& done = progress[progress.size() - 2].payload;
  EXPECT_EQ(done["status"], "processing");
  EXPECT_EQ(done["progress"], 100.0);
  EXPECT_EQ(done["message"], "视频加载完成");

  double last = 0;
  bool sawProxyEnd = false, sawAudioStart = false, sawAudioEnd = false;
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    const json& p = progress[i].payload;
    const double value = p["progress"];
    const std::string message = p["message"];
    EXPECT_GE(value, last) << message;
    last = value;
    if (message.rfind("正在生成预览视频 ", 0) == 0) {
      EXPECT_GE(value, 6.0);
      EXPECT_LE(value, 84.0 + 1e-9);
      if (message == "正在生成预览视频 100%") sawProxyEnd = std::abs(value - 84.0) < 1e-9;
    } else if (message == "正在提取视频音频...") {
      sawAudioStart = value == 85.0;
    } else if (message.rfind("正在提取视频音频 ", 0) == 0) {
      EXPECT_GE(value, 85.0);
      EXPECT_LE(value, 99.0 + 1e-9);
      if (message == "正在提取视频音频 100%") sawAudioEnd = std::abs(value - 99.0) < 1e-9;
    }
  }
  EXPECT_TRUE(sawProxyEnd);
  EXPECT_TRUE(sawAudioStart);
  EXPECT_TRUE(sawAudioEnd);

  // The completion event comes before the status event.
  const auto all = h.shell.events;
  auto at = [&](const std::string& name, const std::string& st) {
    return std::find_if(all.begin(), all.end(), [&](const auto& e) {
      return e.name == name && e.payload.value("projectId", "") == id && e.payload.value("status", "") == st;
    });
  };
  EXPECT_LT(at("project:mediaPreparationProgress", "completed"), at("project:status", "media_ready"));

  Project stored = h.app->projectManager->GetProject(id);
  const fs::path folder = h.dir.path() / "projects" / id;
  EXPECT_EQ(stored.status, kStatusMediaReady);
  EXPECT_NEAR(stored.duration, 3.0, 0.1);
  EXPECT_EQ(stored.sourceDuration, stored.duration);
  EXPECT_EQ(stored.proxyVideoPath, (folder / "proxy.mp4").string());
  EXPECT_EQ(stored.oriAudioPath, (folder / "original_audio.wav").string());
  EXPECT_EQ(stored.videoPath, video.string());  // the source is never copied

  json proxy = test::probeMedia(stored.proxyVideoPath);
  EXPECT_EQ(test::firstStream(proxy, "video")["height"], 720);
  EXPECT_EQ(test::firstStream(proxy, "video")["codec_name"], "h264");
  EXPECT_EQ(test::firstStream(proxy, "audio")["codec_name"], "aac");
  test::WavFile wav = test::readWav(stored.oriAudioPath);
  EXPECT_EQ(wav.formatTag, 1);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.sampleRate, 44100);
  EXPECT_EQ(wav.bitsPerSample, 16);
  EXPECT_NEAR(wav.seconds(), 3.0, 0.1);

  // The editor's facts about the imported video: the source's size (not the proxy's), and frames.
  EXPECT_EQ(h.call("GetOriginalVideoDimensions", json::array({id})), (json{{"width", 320}, {"height", 240}}));
  json frames = h.call("ExtractVideoFrames", json::array({id}));
  ASSERT_EQ(frames.size(), 1u);  // one per 2 s of a 3 s video
  EXPECT_EQ(frames[0], (folder / "frames" / "frame_0001.jpg").string());
  EXPECT_EQ(test::firstStream(test::probeMedia(frames[0].get<std::string>()), "video")["width"], 160);
}

// Kinds of files users bring that the plain path does not cover: a video without sound (screen
// recordings, stock footage) gets a silent working WAV of its length, and 4:4:4 or RGB pictures
// give a 4:2:0 proxy that every player can decode.
TEST(MediaImport, VideosWithoutSoundOrWithout420PicturesImport) {
  MediaApp h;
  auto clip = [&](const std::string& name, std::vector<std::string> videoArgs, bool withAudio) {
    const fs::path path = h.dir / name;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2.5"};
    if (withAudio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2.5"});
    argv.insert(argv.end(), videoArgs.begin(), videoArgs.end());
    if (withAudio) argv.insert(argv.end(), {"-c:a", "aac"});
    argv.insert(argv.end(), {"-y", path.string()});
    test::runTool(argv);
    return path;
  };
  struct Case {
    const char* name;
    fs::path source;
    const char* sourcePixFmt;
    bool withAudio;
  } cases[] = {
      {"no sound",
       clip("screen recording [1].mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}, false),
       "yuv420p", false},
      {"4:4:4", clip("444.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p"}, true), "yuv444p",
       true},
      {"RGB", clip("rgb.mov", {"-c:v", "png", "-pix_fmt", "rgb24"}, true), "rgb24", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(test::firstStream(test::probeMedia(c.source), "video")["pix_fmt"], c.sourcePixFmt);
    h.pick(c.source.string());
    const std::string id = h.call("CreateProjectFromPath", json::array({"", c.source.string()}))["id"];
    ASSERT_TRUE(MediaApp::waitFor([&] { return statusArrived(h, id); }));
    EXPECT_EQ(h.events("project:status", id)[0].payload["status"], "media_ready");
    EXPECT_EQ(h.events("project:mediaPreparationProgress", id).back().payload["status"], "completed");

    Project p = h.app->projectManager->GetProject(id);
    EXPECT_EQ(p.status, kStatusMediaReady);
    const json proxyVideo = test::firstStream(test::probeMedia(p.proxyVideoPath), "video");
    EXPECT_EQ(proxyVideo["pix_fmt"], "yuv420p");
    EXPECT_EQ(proxyVideo["height"], 720);
    EXPECT_EQ(proxyVideo["profile"].get<std::string>().find("4:4:4"), std::string::npos) << proxyVideo["profile"];

    // The working WAV, sound or silence, always exists and lasts as long as the video.
    test::WavFile wav = test::readWav(p.oriAudioPath);
    EXPECT_EQ(wav.formatTag, 1);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 44100);
    EXPECT_EQ(wav.bitsPerSample, 16);
    EXPECT_NEAR(wav.seconds(), p.duration, c.withAudio ? 0.1 : 0.01);
    const bool silent = std::all_of(wav.samples.begin(), wav.samples.end(), [](int16_t v) { return v == 0; });
    EXPECT_EQ(silent, !c.withAudio);
    EXPECT_EQ(p.noAudioStream, !c.withAudio);
  }
  EXPECT_NE(h.log().find("No audio stream in the video of project"), std::string::npos);
}

TEST(MediaImport, MissingFileFailsClearlyAndLeavesNoOutputs) {
  MediaApp h;
  const std::string missing = (h.dir / "gone.mp4").string();
  // The import refuses it at once and makes no project.
  h.pick(missing);
  EXPECT_EQ(test::errorOf([&] {
              h.call("CreateProjectFromPath", json::array({"缺失", missing}));
            }),
            "文件不存在: " + missing);
  EXPECT_TRUE(h.call("ListProjects").empty());
  // A video that went away after its import fails its preparation clearly.
  const std::string id = h.app->projectManager->CreateProject("缺失", missing).id;
  h.app->startProjectMediaPreparation(id, missing);
  ASSERT_TRUE(MediaApp::waitFor([&] { return statusArrived(h, id); }));

  auto progress = h.events("project:mediaPreparationProgress", id);
  ASSERT_EQ(progress.size(), 2u);
  const json& failed = progress[1].payload;
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["progress"], 2.0);
  EXPECT_EQ(failed["message"], "视频加载失败");
  const std::string error = failed["error"];
  EXPECT_EQ(error.rfind("failed to get video duration: ", 0), 0u) << error;
  EXPECT_NE(error.find("gone.mp4"), std::string::npos) << error;

  auto status = h.events("project:status", id);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload, (json{{"projectId", id}, {"status", "failed"}, {"error", error}}));
  EXPECT_EQ(h.app->projectManager->GetProject(id).status, kStatusFailed);
  const fs::path folder = h.dir.path() / "projects" / id;
  EXPECT_FALSE(fs::exists(folder / "proxy.mp4"));
  EXPECT_FALSE(fs::exists(folder / "original_audio.wav"));

  EXPECT_EQ(test::errorOf([&] { h.call("CreateProjectFromPath", json::array({"x", ""})); }), "video path is required");
  // A cancelled dialog (the recording shell answers none).
  EXPECT_EQ(test::errorOf([&] { h.call("UploadVideo"); }), "no file selected");
}

// A path is only ever a local file for FFmpeg: an address (here one FFmpeg could fetch, from the
// media server itself) is not followed.
TEST(MediaImport, PathsAreReadAsLocalFilesOnly) {
  MediaApp h(true);
  const fs::path video = test::makeColourClip(h.dir / "real.mp4", 1.0, true);
  h.pick(video.string());
  const std::string address = h.call("GetMediaURL", json::array({video.string()}));
  for (const std::string& path : {address, "concat:" + video.string()}) {
    SCOPED_TRACE(path);
    // Refused at the import and by the store; a stored project holding one (a record an older
    // version wrote) fails its preparation.
    EXPECT_FALSE(test::errorOf([&] { h.call("CreateProjectFromPath", json::array({"x", path})); }).empty());
    EXPECT_FALSE(test::errorOf([&] { h.app->projectManager->CreateProject("x", path); }).empty());
    const std::string id = "older-" + std::to_string(std::hash<std::string>{}(path));
    fs::create_directories(h.root / "projects" / id);
    test::writeFile(
        h.root / "projects" / id / "project.json",
        json{{"id", id}, {"name", "x"}, {"status", "uploaded"}, {"serviceMode", "local"}, {"videoPath", path}}.dump());
    h.app->startProjectMediaPreparation(id, path);
    ASSERT_TRUE(MediaApp::waitFor([&] { return statusArrived(h, id); }));
    EXPECT_EQ(h.events("project:status", id)[0].payload["status"], "failed");
    EXPECT_EQ(h.app->projectManager->GetProject(id).videoPath, path);  // stored as given
  }
}

// A "video" that is really a playlist or a list of other files is refused at the import with a plain
// message; a stored project holding one (an older record) fails its preparation without a proxy or
// a working WAV; nothing the list names is ever opened.
TEST(MediaImport, ListsPosingAsVideoAreRefusedWithoutOpeningWhatTheyName) {
  MediaApp h;
  const fs::path segment = test::makeColourClip(h.dir / "segment.ts", 1.0);
  const fs::path canary = test::makeColourClip(h.dir / "canary.ts", 1.0);
  for (const test::ListPosingAsMedia& list : test::writeListsPosingAsMedia(segment, canary)) {
    SCOPED_TRACE(list.kind);
    const std::string path = list.path.string();
    test::OpenWatch watch({segment, canary});
    h.pick(path);
    EXPECT_EQ(test::errorOf([&] {
                h.call("CreateProjectFromPath", json::array({"", path}));
              }),
              "不是有效的视频文件（没有可读取的视频画面）: " + path);
    const std::string id = h.app->projectManager->CreateProject("x", path).id;
    h.app->startProjectMediaPreparation(id, path);
    ASSERT_TRUE(MediaApp::waitFor([&] { return statusArrived(h, id); }));
    EXPECT_EQ(h.events("project:status", id)[0].payload["status"], "failed");
    const fs::path folder = h.dir.path() / "projects" / id;
    EXPECT_FALSE(fs::exists(folder / "proxy.mp4"));
    EXPECT_FALSE(fs::exists(folder / "original_audio.wav"));
    EXPECT_EQ(watch.opens(), 0);
  }
}

// A stand-in FFmpeg that fails one step half-way (after reporting some progress and writing part
// of its output) and runs the real FFmpeg for everything else.
fs::path writeFailingFFmpeg(const fs::path& dir, const std::string& failWhenArg) {
  fs::create_directories(dir);
  const fs::path script = dir / "ffmpeg";
  test::writeFile(script,
                  "#!/bin/bash\n"
                  "for a in \"$@\"; do\n"
                  "  if [ \"$a\" = \"" +
                      failWhenArg +
                      "\" ]; then\n"
                      "    echo out_time_ms=1125000\n"
                      "    echo progress=continue\n"
                      "    printf 'partial' > \"${@: -1}\"\n"
                      "    echo 'Conversion failed!' >&2\n"
                      "    exit 1\n"
                      "  fi\n"
                      "done\n"
                      "exec ffmpeg \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  std::string ffprobe = test::runTool({"sh", "-c", "command -v ffprobe"});
  ffprobe.erase(ffprobe.find_last_not_of('\n') + 1);
  fs::create_symlink(ffprobe, dir / "ffprobe");
  return script;
}

TEST(MediaImport, StepFailingHalfWayRemovesItsOutputAndReportsItsLastPercent) {
  struct Case {
    const char* failWhenArg;
    double lastPercent;  // 37 % of the step: 6 + 0.78 * 37 or 85 + 0.14 * 37
    const char* errorStart;
    bool proxyKept;
  } cases[] = {
      {"scale=-2:720", 6 + 0.78 * 37, "failed to generate proxy video: failed to generate proxy video: exit status 1",
       false},
      {"pcm_s16le", 85 + 0.14 * 37, "failed to extract audio: failed to extract audio: exit status 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failWhenArg);
    test::StoreFixture store;
    const fs::path video = test::makeColourClip(store.root() / "in.mp4", 3.0, true);
    Project p = store.pm->CreateProject("in.mp4", video.string());
    MediaPreparationService service(FFmpegWrapper(writeFailingFFmpeg(store.root() / "bin", c.failWhenArg).string()),
                                    store.pm.get(), noLog());
    test::RecordingShell sink;
    std::vector<std::string> failures;
    MediaPreparationReport report{
        &sink, [&](const std::string& id, const std::string& error) { failures.push_back(id + ": " + error); }};
    runProjectMediaPreparation(service, *store.pm, p.id, video.string(), report);

    auto events = sink.eventsNamed("project:mediaPreparationProgress");
    ASSERT_FALSE(events.empty());
    const json& failed = events.back().payload;
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_DOUBLE_EQ(failed["progress"].get<double>(), c.lastPercent);
    const std::string error = failed["error"];
    EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], p.id + ": " + error);

    const fs::path folder = store.root() / "projects" / p.id;
    EXPECT_EQ(fs::exists(folder / "proxy.mp4"), c.proxyKept);
    EXPECT_FALSE(fs::exists(folder / "original_audio.wav"));
    Project stored = store.pm->GetProject(p.id);
    EXPECT_NEAR(stored.duration, 3.0, 0.1);  // what was stored before the failure stays
    EXPECT_EQ(!stored.proxyVideoPath.empty(), c.proxyKept);
    EXPECT_TRUE(stored.oriAudioPath.empty());
  }
}

// Links at the prepared files' names (a downloaded project may bring them) are replaced, never
// written through: what they lead to stays as it was.
TEST(MediaImport, PreparedFilesReplaceLinksAtTheirNames) {
  test::StoreFixture store;
  const fs::path video = test::makeColourClip(store.root() / "in.mp4", 1.0, true);
  Project p = store.pm->CreateProject("in.mp4", video.string());
  const fs::path folder = store.pm->EnsureProjectDirectory(p.id);
  for (const char* name : {"proxy.mp4", "original_audio.wav"}) {
    test::writeFile(store.root() / (std::string("outside-") + name), "kept");
    fs::create_symlink(store.root() / (std::string("outside-") + name), folder / name);
  }
  test::RecordingShell sink;
  std::vector<std::string> failures;
  MediaPreparationReport report{&sink,
                                [&](const std::string&, const std::string& error) { failures.push_back(error); }};
  runProjectMediaPreparation(MediaPreparationService(NewFFmpegWrapper(), store.pm.get(), noLog()), *store.pm, p.id,
                             video.string(), report);
  EXPECT_TRUE(failures.empty()) << failures.front();
  for (const char* name : {"proxy.mp4", "original_audio.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(test::readFile(store.root() / (std::string("outside-") + name)) == "kept")
        << "the prepared file was written through the link";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name)));
  }
}

TEST(MediaImport, TwoImportsAtOnceBothComplete) {
  MediaApp h;
  const fs::path a = test::makeColourClip(h.dir / "a.mp4", 3.0, true, "320x240", "25", "0x663399");
  const fs::path b = test::makeColourClip(h.dir / "b.mp4", 2.0, true, "240x320", "25", "0x339966");
  std::string idA, idB;
  h.pick(a.string());
  h.pick(b.string());
  std::thread other([&] { idB = h.call("CreateProjectFromPath", json::array({"", b.string()}))["id"]; });
  idA = h.call("CreateProjectFromPath", json::array({"", a.string()}))["id"];
  other.join();
  ASSERT_NE(idA, idB);
  ASSERT_TRUE(MediaApp::waitFor([&] { return statusArrived(h, idA) && statusArrived(h, idB); }));
  for (const auto& [id, seconds] : {std::pair{idA, 3.0}, std::pair{idB, 2.0}}) {
    EXPECT_EQ(h.events("project:status", id)[0].payload["status"], "media_ready");
    Project p = h.app->projectManager->GetProject(id);
    EXPECT_EQ(p.status, kStatusMediaReady);
    EXPECT_NEAR(p.duration, seconds, 0.1);
    EXPECT_EQ(test::firstStream(test::probeMedia(p.proxyVideoPath), "video")["height"], 720);
    EXPECT_NEAR(test::readWav(p.oriAudioPath).seconds(), seconds, 0.1);
  }
  // Both appear in the recent list, newest first, with their media.
  auto recent = h.app->projectManager->ListProjects();
  ASSERT_EQ(recent.size(), 2u);
  for (const auto& p : recent) EXPECT_FALSE(p.proxyVideoPath.empty());
}

// Analysis may start while the media are still being prepared; what it stores must survive the
// preparation's later writes.
TEST(MediaImport, AnalysisStartedDuringPreparationSurvivesIt) {
  MediaApp h;
  const fs::path video = test::makeColourClip(h.dir / "v.mp4", 3.0, true);
  h.pick(video.string());
  ProjectManager& store = *h.app->projectManager;
  Project p = store.CreateProject("v.mp4", video.string());

  // Right after the duration was stored and before the proxy exists, analysis starts.
  class StartAnalysis : public EventSink {
   public:
    StartAnalysis(ProjectManager& store, test::RecordingShell& out) : store_(store), out_(out) {}
    void emit(const std::string& name, const json& payload) override {
      if (!started_ && payload.value("message", "") == "正在生成预览视频...") {
        started_ = true;
        store_.UpdateProjectStatus(payload["projectId"], kStatusAnalyzing);
        store_.UpdateProjectAnalysisStep(payload["projectId"], kStepSeparation, "processing", "分离中");
      }
      out_.emit(name, payload);
    }

   private:
    ProjectManager& store_;
    test::RecordingShell& out_;
    bool started_ = false;
  } sink(store, h.shell);

  MediaPreparationService service(NewFFmpegWrapper(), &store, h.app->logFunc());
  MediaPreparationReport report{
      &sink, [&](const std::string& id, const std::string& e) { h.app->handleProcessingError(id, e); }};
  runProjectMediaPreparation(service, store, p.id, video.string(), report);

  Project stored = store.GetProject(p.id);
  EXPECT_EQ(stored.status, kStatusAnalyzing);
  ASSERT_TRUE(stored.analysisSteps.count(kStepSeparation));
  EXPECT_EQ(stored.analysisSteps[kStepSeparation].status, "processing");
  EXPECT_EQ(stored.analysisSteps[kStepSeparation].message, "分离中");
  EXPECT_FALSE(stored.proxyVideoPath.empty());
  EXPECT_FALSE(stored.oriAudioPath.empty());
  EXPECT_NEAR(stored.duration, 3.0, 0.1);

  // The same holds on disk, for the next start of the application.
  Project onDisk = decodeProject(test::readFile(h.dir.path() / "projects" / p.id / "project.json"));
  EXPECT_EQ(onDisk.status, kStatusAnalyzing);
  EXPECT_EQ(onDisk.analysisSteps[kStepSeparation].status, "processing");
  EXPECT_EQ(onDisk.proxyVideoPath, stored.proxyVideoPath);

  EXPECT_EQ(h.events("project:mediaPreparationProgress", p.id).back().payload["status"], "completed");
  auto status = h.events("project:status", p.id);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["status"], "analyzing");
  EXPECT_EQ(
      infoContaining(h.shell, "[MediaPreparation] Prepared media for project " + p.id + ", keeping status=analyzing")
          .size(),
      1u);
}

TEST(MediaImport, ClosingTheApplicationEndsAPreparationQuietly) {
  test::StoreFixture store;
  const fs::path video = test::makeColourClip(store.root() / "in.mp4", 3.0, true);
  Project p = store.pm->CreateProject("in.mp4", video.string());
  test::RecordingShell sink;
  std::stop_source stop;
  stop.request_stop();
  MediaPreparationReport report{&sink, [&](const std::string&, const std::string&) { ADD_FAILURE() << "reported"; }};
  runProjectMediaPreparation(NewMediaPreparationService(store.pm.get(), noLog()), *store.pm, p.id, video.string(),
                             report, stop.get_token());
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(store.pm->GetProject(p.id).status, kStatusUploaded);
}

}  // namespace
}  // namespace tarvio

namespace tarvio {
namespace {

size_t preparationsOf(MediaApp& h, const std::string& id) {
  size_t n = 0;
  for (const auto& e : h.events("project:mediaPreparationProgress", id))
    n += e.payload["message"] == "正在读取视频信息...";
  return n;
}

// The application closes while the proxy is being written: the close kills FFmpeg and leaves the
// project waiting for its media; the next start prepares it again without any user action, once,
// although the page opens the project meanwhile.
TEST(MediaImport, PreparationCutOffByACloseResumesAtTheNextStart) {
  MediaApp first;
  first.start();
  const fs::path video = test::makeColourClip(first.dir / "long.mp4", 12.0, true, "320x240");
  first.pick(video.string());
  const std::string id = first.call("CreateProjectFromPath", json::array({"", video.string()}))["id"];
  ASSERT_TRUE(MediaApp::waitFor([&] {
    for (const auto& e : first.events("project:mediaPreparationProgress", id)) {
      const std::string message = e.payload["message"];
      if (message.rfind("正在生成预览视频 ", 0) == 0 && message != "正在生成预览视频 0%") return true;
    }
    return false;
  }));
  first.shutdown();

  const fs::path folder = first.root / "projects" / id;
  EXPECT_EQ(first.app->projectManager->GetProject(id).status, kStatusUploaded);
  EXPECT_TRUE(first.events("project:status", id).empty());
  EXPECT_EQ(first.events("project:mediaPreparationProgress", id).back().payload["status"], "processing");
  EXPECT_FALSE(fs::exists(folder / "proxy.mp4"));  // the partial proxy went with the killed FFmpeg
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(folder / "proxy.mp4"));  // and nothing writes it any more
  first.app.reset();

  MediaApp second(false, first.root);
  second.start();
  // Nobody asks: the start-up pass takes the project up on its own.
  ASSERT_TRUE(MediaApp::waitFor([&] { return preparationsOf(second, id) > 0; }));
  // The page then opens the project (GetProject) while it is being prepared.
  const auto deadline = test::deadlineIn(std::chrono::seconds(60));
  while (!statusArrived(second, id) && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(second.call("GetProject", json::array({id}))["id"], id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto status = second.events("project:status", id);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["status"], "media_ready");
  EXPECT_EQ(preparationsOf(second, id), 1u);
  Project p = second.app->projectManager->GetProject(id);
  EXPECT_EQ(p.status, kStatusMediaReady);
  EXPECT_EQ(test::firstStream(test::probeMedia(p.proxyVideoPath), "video")["height"], 720);
  EXPECT_NEAR(test::formatDuration(test::probeMedia(p.proxyVideoPath)), 12.0, 0.2);
  EXPECT_NEAR(test::readWav(p.oriAudioPath).seconds(), 12.0, 0.1);
  EXPECT_NE(second.log().find("Resuming interrupted media preparation for project " + id), std::string::npos);
}

}  // namespace
}  // namespace tarvio

namespace tarvio {
namespace {

// Opening a project whose preparation was cut off starts it again, once the start-up gate is open;
// a project past its media, or one being prepared, is left alone.
TEST(MediaImport, OpeningAProjectStillWaitingForItsMediaPreparesIt) {
  MediaApp h;
  const fs::path video = test::makeColourClip(h.dir / "v.mp4", 1.0, true);
  h.pick(video.string());
  ProjectManager& store = *h.app->projectManager;
  auto projectIn = [&](const std::string& status) {
    Project p = store.CreateProject("v.mp4", video.string());
    store.UpdateProjectStatus(p.id, status);
    return p.id;
  };
  const std::string uploaded = projectIn(kStatusUploaded);
  const std::string legacy = projectIn(kStatusProcessing);
  const std::string failed = projectIn(kStatusFailed);
  const std::string analyzing = projectIn(kStatusAnalyzing);
  const std::string running = projectIn(kStatusUploaded);

  // Before the gate the start-up pass has not run yet; opening starts nothing.
  h.call("GetProject", json::array({uploaded}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(h.events("project:mediaPreparationProgress", uploaded).empty());

  h.app->startupOTADone->raise();
  // `running` stands for a project whose preparation runs elsewhere in the process.
  std::optional<PreparationRegistry::Claim> claim = mediaPreparationRegistry().tryClaim(running);
  ASSERT_TRUE(claim.has_value());
  for (const std::string& id : {uploaded, legacy, failed, analyzing, running}) h.call("GetProject", json::array({id}));
  ASSERT_TRUE(MediaApp::waitFor([&] { return statusArrived(h, uploaded) && statusArrived(h, legacy); }));
  h.app->stopTasks();
  claim->release();
  for (const std::string& id : {uploaded, legacy}) {
    EXPECT_EQ(store.GetProject(id).status, kStatusMediaReady);
    EXPECT_EQ(preparationsOf(h, id), 1u);
  }
  for (const std::string& id : {failed, analyzing, running}) {
    EXPECT_TRUE(h.events("project:mediaPreparationProgress", id).empty()) << id;
  }
  EXPECT_EQ(store.GetProject(analyzing).status, kStatusAnalyzing);
}

}  // namespace
}  // namespace tarvio
