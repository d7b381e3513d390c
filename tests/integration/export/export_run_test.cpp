// Whole export runs with real FFmpeg on generated media: the dubbed source timeline, the adjusted
// timeline through the single-pass concat input and through the one-graph fallback, awkward folder
// names, the original-audio export and a real encoding plan.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

#include "export/export_concat_input.h"
#include "export/export_lock.h"
#include "export/export_quality.h"
#include "integration/export/export_rig.h"
#include "media/media_probe.h"
#include "subtitles/srt_writer.h"
#include "support/store_fixtures.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;

namespace {

ExportOptions options(int quality = 23) {
  ExportOptions o;
  o.format = "mp4";
  o.burnSubtitle = true;
  o.exportSubtitleFile = true;
  o.quality = quality;
  o.subtitleStyle.fontFamily = "DejaVu Sans";
  o.subtitleStyle.fontSize = 120;  // sizes are for a 1080-line frame: 27 px here
  o.subtitleStyle.color = "#FFFFFF";
  o.subtitleStyle.position = "bottom";
  return o;
}

std::vector<std::pair<int, std::string>> run(const ExportPipeline& p, const Project& project, const ExportOptions& o,
                                             std::string& output) {
  std::vector<std::pair<int, std::string>> reports;
  output = p.RunExport(
      project, project.id, [&](int pct, const std::string& m) { reports.emplace_back(pct, m); }, o);
  return reports;
}

bool folderEmpty(const fs::path& p) { return !fs::exists(p) || fs::is_empty(p); }

// A project whose picture is a row of retimed slices (the adjusted timeline).
Project slicedProject(ExportRig& rig, const std::string& name, const std::vector<std::string>& sizes,
                      const std::vector<std::string>& rates, const std::vector<double>& lengths,
                      const std::vector<double>& slots) {
  Project p = rig.dubbedProject(name,
                                0.1 +
                                    [&] {
                                      double t = 0;
                                      for (double s : slots) t += s;
                                      return t;
                                    }(),
                                {});
  p.subtitles.clear();
  double at = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto slice = rig.media(name + "_slice" + std::to_string(i) + ".mp4");
    runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
             "color=c=0x" + std::string(i % 2 ? "202020" : "2255aa") + ":s=" + sizes[i] + ":r=" + rates[i] +
                 ":d=" + std::to_string(lengths[i]),
             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", slice.string()});
    SubtitleItem item;
    item.id = "s" + std::to_string(i + 1);
    item.startTime = at;
    item.endTime = at + slots[i];
    item.textTranslated = "LINE " + std::to_string(i + 1);
    item.textOriginal = "句" + std::to_string(i + 1);
    item.segAdjustVideoPath = slice.string();
    item.segAdjustVideoDuration = slots[i];
    item.cloneAudioPath = rig.media("tone.wav").string();
    item.cloneAudioDuration = 0.5;
    p.subtitles.push_back(item);
    at += slots[i];
  }
  rig.store->UpdateProject(p);
  return rig.store->GetProject(p.id);
}

}  // namespace

// The dubbed 10-second project: the three dubbed tones start at their lines' times, the length is
// exact to a frame, the subtitles are burnt into the bottom band, and nothing of the run is left.
TEST(ExportRun, dubbedSourceTimeline) {
  ExportRig rig;
  const Project project = rig.dubbedProject("clip", 10, {2, 5, 8});
  EncodeCounter encodes;
  std::string output;
  const auto reports = run(rig.pipeline(), project, options(), output);

  ASSERT_TRUE(fs::exists(output));
  EXPECT_EQ(fs::path(output).parent_path(), rig.projectFolder(project.id));
  const auto probe = probeMedia(output);
  EXPECT_NEAR(formatDuration(probe), 10, 0.041);
  EXPECT_NEAR(static_cast<double>(countFrames(output)), 250, 1);
  ASSERT_FALSE(firstStream(probe, "audio").is_null());
  EXPECT_NEAR(std::stod(firstStream(probe, "audio").value("duration", "0")), 10, 0.05)
      << "the sound runs to the end although the last line ends at 8.5 s";
  const auto onsets = toneOnsets(output);
  ASSERT_EQ(onsets.size(), 3u) << nlohmann::json(onsets).dump();
  const double expected[] = {2, 5, 8};
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(onsets[i], expected[i], 0.02) << i;

  // Burnt in: the bottom band of a frame inside a line differs from the source, the top does not.
  const std::string burnt = greyFrame(output, 2.5);
  const std::string plain = greyFrame(project.videoPath, 2.5);
  EXPECT_GT(changedPixels(burnt, plain, 320, 180, 240), 100);
  EXPECT_EQ(changedPixels(burnt, plain, 320, 0, 120), 0);
  EXPECT_EQ(changedPixels(greyFrame(output, 4), plain, 320, 180, 240), 0) << "no line at 4 s";

  EXPECT_EQ(encodes.count(), 1u) << "one decode and one encode of the picture";
  EXPECT_TRUE(fs::exists(videoExportSubtitlePath(output)));
  EXPECT_TRUE(folderEmpty(rig.projectFolder(project.id) / "temp"));
  EXPECT_TRUE(rig.logged("[Export] Standard clip preparation: 单片段使用常规导出"));
  EXPECT_TRUE(rig.logged("[Export] Pipeline finished: elapsed="));

  // Rising reports in the run's bands, ending at 99.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (std::pair<int, std::string>{15, "正在准备导出素材"}));
  EXPECT_EQ(reports.back(), (std::pair<int, std::string>{99, "正在完成导出"}));
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
  auto has = [&](int pct, const char* m) {
    return std::find(reports.begin(), reports.end(), std::pair<int, std::string>{pct, m}) != reports.end();
  };
  EXPECT_TRUE(has(20, "正在准备音频轨道"));
  EXPECT_TRUE(has(45, "正在处理视频片段"));
  EXPECT_TRUE(has(70, "正在准备最终编码"));
  EXPECT_TRUE(has(75, "正在生成字幕轨道"));
}

// Dubbed speech that ends a frame before the picture: the timeline keeps the source's length and
// the export has every frame of the source.
TEST(ExportRun, dubbingKeepsTheSourceLengthToTheFrame) {
  ExportRig rig;
  Project project = rig.dubbedProject("frame", 12, {2, 5, 10.96});
  project.sourceDuration = 12;
  synchronizeDubbedTimeline(project);
  EXPECT_NEAR(project.duration, 12, 1e-9);
  rig.store->UpdateProject(project);
  project = rig.store->GetProject(project.id);

  ExportOptions o = options();
  o.burnSubtitle = false;
  std::string output;
  run(rig.pipeline(), project, o, output);
  ASSERT_TRUE(fs::exists(output));
  EXPECT_EQ(countFrames(output), countFrames(project.videoPath));
  EXPECT_NEAR(formatDuration(probeMedia(output)), 12, 0.021);
}

// Pieces of different sizes and rates cannot be read directly: the final encode's graph brings them
// to one size and rate, each exactly its slot long.
TEST(ExportRun, fallbackGraphNormalisesMixedPieces) {
  ExportRig rig;
  const Project project = slicedProject(rig, "mixed", {"320x240", "640x480", "160x120"}, {"25", "30", "24"},
                                        {1.0, 1.3, 0.6}, {1.0, 1.2, 1.04});
  EncodeCounter encodes;
  std::string output;
  ExportOptions o = options();
  o.burnSubtitle = false;
  run(rig.pipeline(), project, o, output);
  EXPECT_TRUE(rig.logged("[Export] Standard clip preparation: 片段 2 视频参数不一致"));
  const auto v = firstStream(probeMedia(output), "video");
  EXPECT_EQ(v["width"], 320);
  EXPECT_EQ(v["height"], 240);
  EXPECT_EQ(v["r_frame_rate"], "25/1");
  EXPECT_EQ(countFrames(output), 81) << "round(3.24 s × 25)";
  EXPECT_EQ(encodes.count(), 1u);
  // The pieces keep their order: the second slot is the dark slice.
  EXPECT_GT(lumaAt(output, 0.5, 160, 120), lumaAt(output, 1.5, 160, 120) + 10);
}

// Whole slices of one encoding go through the concat list: one pass, one encode.
TEST(ExportRun, singlePassConcatInput) {
  ExportRig rig;
  const Project project =
      slicedProject(rig, "whole", {"320x240", "320x240", "320x240"}, {"25", "25", "25"}, {1, 1.2, 0.8}, {1, 1.2, 0.8});
  EncodeCounter encodes;
  std::string output;
  run(rig.pipeline(), project, options(), output);
  EXPECT_TRUE(rig.logged("[Export] Single-pass export: clips=3"));
  EXPECT_EQ(countFrames(output), 75);
  EXPECT_EQ(encodes.count(), 1u);
  // The first line's tone starts at 0, so only the later two follow a silence.
  const auto onsets = toneOnsets(output);
  ASSERT_EQ(onsets.size(), 2u);
  EXPECT_NEAR(onsets[0], 1.0, 0.02);
  EXPECT_NEAR(onsets[1], 2.2, 0.02);
}

// Every character a filter graph or a concat list treats specially, in the project's folder.
TEST(ExportRun, awkwardFolderNamesWorkEndToEnd) {
  ExportRig rig("we ird, [x]; it's \"q\" a:b\\c");
  const Project whole = slicedProject(rig, "whole", {"320x240", "320x240"}, {"25", "25"}, {1, 1}, {1, 1});
  std::string output;
  run(rig.pipeline(), whole, options(), output);
  EXPECT_EQ(countFrames(output), 50);
  EXPECT_TRUE(rig.logged("[Export] Single-pass export"));
  EXPECT_GT(changedPixels(greyFrame(output, 0.5), greyFrame(whole.subtitles[0].segAdjustVideoPath, 0.5), 320, 180, 240),
            100)
      << "the subtitle file was found through the escaped filter";

  const Project mixed = slicedProject(rig, "mixed", {"320x240", "160x120"}, {"25", "25"}, {1, 1}, {1, 1});
  run(rig.pipeline(), mixed, options(), output);
  EXPECT_EQ(countFrames(output), 50);
}

// Exports of one project wait for each other, each in its own working folder.
TEST(ExportRun, twoExportsOfOneProjectBothSucceed) {
  ExportRig rig;
  const Project project = rig.dubbedProject("twice", 3, {1});
  std::string outputs[2];
  std::string errors[2];
  auto one = [&](int k) {
    try {
      auto hold = holdProjectForExport(project.id);
      ExportOptions o = options();
      o.outputPath = (rig.root / ("out" + std::to_string(k) + ".mp4")).string();
      outputs[k] = rig.pipeline().RunExport(project, project.id, nullptr, o);
    } catch (const std::exception& e) {
      errors[k] = e.what();
    }
  };
  std::thread a(one, 0);
  std::thread b(one, 1);
  a.join();
  b.join();
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(errors[k], "");
    EXPECT_NEAR(formatDuration(probeMedia(outputs[k])), 3, 0.041);
    EXPECT_EQ(toneOnsets(outputs[k]).size(), 1u);
  }
  EXPECT_TRUE(folderEmpty(rig.projectFolder(project.id) / "temp"));
}

TEST(ExportRun, partlyDubbedProjectsAreRefusedAndUndubbedOnesKeepTheirSound) {
  ExportRig rig;
  Project project = rig.dubbedProject("partial", 3, {0.5, 1.8}, true);
  project.subtitles[1].cloneAudioPath.clear();
  project.subtitles[1].originAudioPath = rig.media("tone.wav").string();
  std::string output;
  try {
    run(rig.pipeline(), project, options(), output);
    FAIL() << "a partly dubbed project was exported";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("配音素材缺失：1 个片段未生成有效配音"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(folderEmpty(rig.projectFolder(project.id) / "temp"));

  // Without any dubbing the export has the project's own sound once, never the voice twice.
  for (auto& s : project.subtitles) {
    s.cloneAudioPath.clear();
    s.originAudioPath = rig.media("tone.wav").string();
  }
  project.tracks.clear();
  Track video;
  video.type = "video";
  video.name = "Main Video";
  Clip c;
  c.sourceUrl = project.videoPath;
  c.duration = 3;
  video.clips.push_back(c);
  project.tracks.push_back(video);
  project.oriAudioPath = rig.media("hum.wav").string();
  run(rig.pipeline(), project, options(), output);
  EXPECT_TRUE(toneOnsets(output).empty()) << "the original voice pieces are not mixed in";
}

TEST(ExportRun, concatInputReasons) {
  TempDir dir;
  auto clipOf = [&](const std::string& name, const std::string& extra, double seconds = 1.0, bool audio = false) {
    std::vector<std::string> argv = {"ffmpeg",
                                     "-v",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "color=c=blue:s=160x120:" + extra + "d=" + std::to_string(seconds)};
    if (audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "anullsrc", "-shortest", "-c:a", "aac"});
    argv.insert(argv.end(),
                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", (dir / name).string()});
    runTool(argv);
    return (dir / name).string();
  };
  const auto a = clipOf("a.mp4", "r=25:");
  const auto b = clipOf("b.mp4", "r=25:", 2.0);
  const auto sound = clipOf("sound.mp4", "r=25:", 1.0, true);
  const auto thirty = clipOf("thirty.mp4", "r=30:");
  const FFmpegWrapper ff = NewFFmpegWrapper();
  auto reason = [&](std::vector<VideoClipInfo> clips) {
    auto r = prepareExportConcatInput(ff, clips, a, dir.path().string(), nullptr);
    return r.input ? std::string("ok") : r.reason;
  };
  EXPECT_EQ(reason({{a, 0, 0, 1, 1}}), "单片段使用常规导出");
  EXPECT_EQ(reason({{a, 0, 0, 1, 1}, {a, 1, 0.5, 1, 1}}), "含裁剪、变速或极短片段");
  EXPECT_EQ(reason({{a, 0, 0, 1, 1}, {a, 1, 0, 1, 1.25}}), "含裁剪、变速或极短片段");
  EXPECT_EQ(reason({{a, 0, 0, 1, 1}, {sound, 1, 0, 1, 1}}), "片段 2 探测失败: 片段不是独立视频流");
  EXPECT_EQ(reason({{sound, 0, 0, 1, 1}, {a, 1, 0, 1, 1}}), "视频编码参数不满足直接连接条件");
  EXPECT_EQ(reason({{a, 0, 0, 1, 1}, {thirty, 1, 0, 1, 1}}), "片段 2 视频参数不一致");
  EXPECT_EQ(reason({{a, 0, 0, 1, 1}, {b, 1, 0, 2.05, 1}}), "片段 2 需要重新裁剪时长");

  std::vector<double> progress;
  auto ok = prepareExportConcatInput(
      ff, {{a, 0, 0, 1, 1}, {"", 1, 0, 2.03, 0}, {b, 3, 0, 2, 1}, {a, 5, 0, 1, 1}, {a, 6, 0, 1, 1}}, b,
      dir.path().string(), [&](double p) { progress.push_back(p); });
  ASSERT_TRUE(ok.input) << ok.reason;
  EXPECT_EQ(ok.input->Width, 160);
  EXPECT_EQ(ok.input->FrameRate, "25/1");
  EXPECT_EQ(fileMode(ok.input->Path), 0600u);
  const std::string list = readFile(ok.input->Path);
  const std::string asMedia = std::string("option format_whitelist ") + kMediaDemuxers + "\n";
  EXPECT_EQ(list.rfind("ffconcat version 1.0\nfile '" + a + "'\n" + asMedia + "duration 1.000000\nfile '" + b + "'\n" +
                           asMedia + "duration 2.030000\n",
                       0),
            0u);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(progress.size(), 5u);
}

// A source of the direct join that is itself a list (swapped in after its check) is never followed:
// the join reads each entry as media only, so what that list names is not opened.
TEST(ExportRun, concatInputEntriesAreReadAsMediaOnly) {
  TempDir dir;
  const fs::path a = makeColourClip(dir / "a.mp4", 1.0, false);
  const fs::path canary = makeColourClip(dir / "canary.mp4", 1.0, false);
  const fs::path b = dir / "b.mp4";
  writeFile(b, "ffconcat version 1.0\nfile canary.mp4\n");
  const fs::path list = dir / "export_input.ffconcat";
  writeFile(list, "ffconcat version 1.0\n" + exportConcatEntry(a.string(), 1) + exportConcatEntry(b.string(), 1));
  OpenWatch watch({canary});
  const std::string output = (dir / "out.mp4").string();
  try {
    NewFFmpegWrapper().exportVideoProgress(list.string(), "", "", output, FinalEncodeOptions{}, 2.0,
                                           exportConcatInput{list.string(), 320, 240, "25/1"}, true, nullptr,
                                           std::nullopt);
  } catch (const Error&) {
    // FFmpeg may end the join at the entry it refused.
  }
  EXPECT_EQ(watch.opens(), 0);
}

TEST(ExportRun, unreadableOriginalFallsBackToTheProxy) {
  ExportRig rig;
  const auto proxy = makeColourClip(rig.tmp / "proxy.mp4", 1, false);
  writeFile(rig.tmp / "broken.mp4", "not a video");
  Project p;
  p.videoPath = (rig.tmp / "broken.mp4").string();
  std::vector<VideoClipInfo> clips = {{"", 0, 0, 1, 1}, {p.videoPath, 1, 0, 1, 1}, {"/other.mp4", 2, 0, 1, 1}};
  try {
    rig.pipeline().resolveVideoClipSources(p, clips);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("原始视频无法读取，且没有可用代理视频：", 0), 0u) << e.what();
  }
  p.proxyVideoPath = proxy.string();
  const auto resolved = rig.pipeline().resolveVideoClipSources(p, clips);
  EXPECT_EQ(resolved[0].SourcePath, proxy.string());
  EXPECT_EQ(resolved[1].SourcePath, proxy.string());
  EXPECT_EQ(resolved[2].SourcePath, "/other.mp4");
  EXPECT_TRUE(rig.logged("using proxy video: " + proxy.string()));
}

// The original sound with captions at the times the lines have in the source.
TEST(ExportRun, originalAudioExport) {
  ExportRig rig;
  Project project = rig.dubbedProject("orig", 4, {0.2}, true);
  project.subtitles[0].startTime = 0.2;  // its dubbed time; in the source it is at 2.5 to 3.5
  project.subtitles[0].endTime = 1.2;
  rig.store->UpdateProject(project);
  writeFile(rig.projectFolder(project.id) / "translation.json", R"([{"id":"s1","source_start":2.5,"source_end":3.5}])");
  ExportOptions o = options();
  o.useOriginalAudio = true;
  o.format = "";
  EncodeCounter encodes;
  std::string output;
  const auto reports = run(rig.pipeline(), project, o, output);
  EXPECT_EQ(fs::path(output).extension(), ".mp4");
  EXPECT_NE(fs::path(output).filename().string().find("_原声字幕_"), std::string::npos);
  EXPECT_EQ(encodes.count(), 1u);
  EXPECT_NEAR(formatDuration(probeMedia(output)), 4, 0.05);
  EXPECT_FALSE(firstStream(probeMedia(output), "audio").is_null());
  const std::string plain = greyFrame(project.videoPath, 3);
  EXPECT_GT(changedPixels(greyFrame(output, 3), plain, 320, 180, 240), 100);
  EXPECT_EQ(changedPixels(greyFrame(output, 0.7), plain, 320, 180, 240), 0) << "not at the dubbed time";
  EXPECT_EQ(reports.front(), (std::pair<int, std::string>{10, "正在准备原声和原视频字幕时间轴"}));
  for (const auto& entry : fs::directory_iterator(rig.projectFolder(project.id))) {
    EXPECT_EQ(entry.path().filename().string().rfind("original-export-", 0), std::string::npos);
  }

  // A source without sound gives a silent output.
  Project silent = rig.dubbedProject("silent", 2, {0.5}, false);
  silent.subtitles[0].cloneAudioPath.clear();
  run(rig.pipeline(), silent, o, output);
  EXPECT_TRUE(firstStream(probeMedia(output), "audio").is_null());

  // A subtitle-removed copy 0.2 s short of the source cannot carry source times.
  const auto shorter = makeColourClip(rig.media("cleaned.mp4"), 3.8, false);
  project.subtitleRemovedVideoPath = shorter.string();
  EXPECT_EQ(errorOf([&] { run(rig.pipeline(), project, o, output); }),
            "去字幕视频缺失或时长与原片不一致，无法使用原声时间轴");
}

// Trials measured ahead of the search, side by side, give the search the samples it gets one trial
// at a time, so it takes the same path and settles on the same CRF: a noisy picture whose budget
// makes the search climb and turn. FFmpeg's SSIM of the same pair may differ in its last printed
// digit from one run to the next on a busy machine, so the figures are compared within a margin
// far below any step between CRFs.
TEST(ExportRun, trialsMeasuredAheadSettleWhereOneAtATimeDoes) {
  ExportRig rig;
  const fs::path source = rig.tmp / "noisy.mp4";
  runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=5,noise=alls=24:allf=t", "-c:v",
           "libx264", "-preset", "ultrafast", "-crf", "30", "-pix_fmt", "yuv420p", "-y", source.string()});
  auto planWith = [&](const ExportQualityHooks& hooks, std::vector<std::string>& samples) {
    ExportPlanInputs in;
    in.SourcePath = source.string();
    in.Picture.InputPath = source.string();
    in.WorkFolder = rig.tmp.path().string();
    in.OutputDuration = 5;
    in.Options.format = "mp4";
    in.Log = [&samples](const std::string& m) {
      if (m.rfind("[ExportQuality] sample ", 0) == 0) samples.push_back(m);
    };
    return planSourceMatchedExport(NewFFmpegWrapper(), in, hooks);
  };
  std::vector<std::string> ahead, oneByOne;
  const exportEncodingPlan fast = planWith({}, ahead);
  ExportQualityHooks serial;
  serial.measure = [&](const Context& ctx, const std::string& list, double seconds, const exportEncodingPlan& plan) {
    const std::string folder = fs::path(list).parent_path().string();
    return measureExportQuality(NewFFmpegWrapper(), ctx, list, folder, seconds, plan);
  };
  const exportEncodingPlan slow = planWith(serial, oneByOne);
  EXPECT_GE(oneByOne.size(), 2u);
  ASSERT_EQ(ahead.size(), oneByOne.size());
  for (size_t i = 0; i < ahead.size(); ++i) {
    int crfA = 0, crfB = 0;
    double ssimA = 0, ssimB = 0, kbpsA = 0, kbpsB = 0;
    const char* shape = "[ExportQuality] sample crf=%d ssim=%lf video_kbps=%lf";
    ASSERT_EQ(std::sscanf(ahead[i].c_str(), shape, &crfA, &ssimA, &kbpsA), 3) << ahead[i];
    ASSERT_EQ(std::sscanf(oneByOne[i].c_str(), shape, &crfB, &ssimB, &kbpsB), 3) << oneByOne[i];
    EXPECT_EQ(crfA, crfB) << ahead[i] << " against " << oneByOne[i];
    EXPECT_NEAR(ssimA, ssimB, 1e-5) << ahead[i] << " against " << oneByOne[i];
    EXPECT_NEAR(kbpsA, kbpsB, kbpsB * 0.01) << ahead[i] << " against " << oneByOne[i];
  }
  EXPECT_EQ(fast.CRF, slow.CRF);
}

// A real plan on a 10 s source samples its way to a quality and cleans up after itself; an HEVC
// source is exported with x265 tagged for players that want hvc1.
TEST(ExportRun, realEncodingPlans) {
  ExportRig rig;
  const auto source = makeColourClip(rig.tmp / "src.mp4", 10, true, "320x240", "25", "0x808080");
  ExportPlanInputs in;
  in.SourcePath = source.string();
  in.Picture.InputPath = source.string();
  in.WorkFolder = rig.tmp.path().string();
  in.OutputDuration = 10;
  in.Options.format = "mp4";
  in.IncludeAudio = true;
  in.Log = rig.logFn();
  const auto plan = planSourceMatchedExport(NewFFmpegWrapper(), in);
  EXPECT_EQ(plan.Codec, "libx264");
  EXPECT_GE(plan.CRF, 18);
  EXPECT_LE(plan.CRF, 28);
  EXPECT_TRUE(rig.logged("[ExportQuality] sample crf=23"));
  for (const auto& e : fs::directory_iterator(rig.tmp.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("quality-", 0), std::string::npos);
  }

  Project hevc = rig.dubbedProject("hevc", 3, {0.5}, true);
  runTool({"ffmpeg",
           "-v",
           "error",
           "-f",
           "lavfi",
           "-i",
           "testsrc2=s=320x240:r=25:d=3",
           "-f",
           "lavfi",
           "-i",
           "sine=frequency=440:duration=3",
           "-c:v",
           "libx265",
           "-preset",
           "ultrafast",
           "-x265-params",
           "log-level=error",
           "-c:a",
           "aac",
           "-y",
           rig.media("hevc_src.mp4").string()});
  hevc.videoPath = rig.media("hevc_src.mp4").string();
  hevc.subtitles[0].cloneAudioPath.clear();
  rig.store->UpdateProject(hevc);
  ExportOptions o = options(0);
  o.useOriginalAudio = true;
  std::string output;
  run(rig.pipeline(), hevc, o, output);
  const auto v = firstStream(probeMedia(output), "video");
  EXPECT_EQ(v["codec_name"], "hevc");
  EXPECT_EQ(v["codec_tag_string"], "hvc1");
  EXPECT_TRUE(rig.logged("encoder=libx265"));
}

// The reference is what the trials are measured against, so it must be the picture itself: every
// frame of every window decodes to the bytes of the source's own frame, in 8-bit and in 10-bit.
TEST(ExportRun, referenceSamplesKeepThePictureExactly) {
  struct Case {
    std::string pixelFormat;
    std::string codec;
  };
  for (const Case& c : std::vector<Case>{{"yuv420p", "utvideo"}, {"yuv420p10le", "ffv1"}}) {
    SCOPED_TRACE(c.pixelFormat);
    ExportRig rig;
    const fs::path source = rig.tmp / ("src-" + c.pixelFormat + ".mp4");
    runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=5,noise=alls=20:allf=t", "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", c.pixelFormat, "-y", source.string()});
    ExportPlanInputs in;
    in.SourcePath = source.string();
    in.Picture.InputPath = source.string();
    in.OutputDuration = 5;
    EXPECT_EQ(exportQualityReferenceCodec(in.Picture), c.codec);
    const auto [list, seconds] =
        prepareExportQualityReference(NewFFmpegWrapper(), Context(), in, rig.tmp.path().string());
    EXPECT_DOUBLE_EQ(seconds, 3);
    const auto windows = exportQualitySampleWindows(5);
    ASSERT_EQ(windows.size(), 3u);
    // The frame hashes alone: the time stamps of the two differ by design.
    auto hashes = [](std::vector<std::string> argv) {
      argv.insert(argv.end(), {"-an", "-f", "framemd5", "-"});
      std::vector<std::string> out;
      std::istringstream lines(runTool(argv));
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
      }
      return out;
    };
    for (size_t i = 0; i < windows.size(); ++i) {
      const fs::path reference = fs::path(list).parent_path() / ("reference-" + std::to_string(i) + ".mkv");
      EXPECT_EQ(firstStream(probeMedia(reference), "video")["codec_name"], c.codec);
      const auto got = hashes({"ffmpeg", "-v", "error", "-i", reference.string()});
      const auto want = hashes({"ffmpeg", "-v", "error", "-ss", std::to_string(windows[i].first), "-i", source.string(),
                                "-t", std::to_string(windows[i].second)});
      EXPECT_EQ(got.size(), 25u) << "window " << i;
      EXPECT_EQ(got, want) << "window " << i;
    }
  }
}

// The reference codec follows the files the picture is made of: Ut Video only where all of them
// are 8-bit planar YUV of one format, so no file is converted on its way into the reference.
TEST(ExportRun, referenceCodecFollowsEveryFileOfThePicture) {
  ExportRig rig;
  auto clip = [&](const std::string& name, const std::string& pixelFormat) {
    const fs::path file = rig.tmp / name;
    runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=0.2", "-c:v", "libx264", "-preset",
             "ultrafast", "-pix_fmt", pixelFormat, "-y", file.string()});
    return exportPicturePiece{file.string(), 0, 0.2, 1};
  };
  const exportPicturePiece a = clip("a.mp4", "yuv420p"), b = clip("b.mp4", "yuv420p"), full = clip("j.mp4", "yuvj420p");
  ExportPlanPicture picture;
  picture.Pieces = {a, b};
  EXPECT_EQ(exportQualityReferenceCodec(picture), "utvideo");
  picture.Pieces = {a, full};
  EXPECT_EQ(exportQualityReferenceCodec(picture), "ffv1") << "full-range pieces would be converted";
  picture.Pieces = {a, {(rig.tmp / "missing.mp4").string(), 0, 0.2, 1}};
  EXPECT_EQ(exportQualityReferenceCodec(picture), "ffv1");
  ExportPlanPicture listed;
  listed.Concat = exportConcatInput{"list.ffconcat", 64, 48, "25/1", "yuv444p"};
  EXPECT_EQ(exportQualityReferenceCodec(listed), "utvideo");
  listed.Concat->PixelFormat = "yuv420p10le";
  EXPECT_EQ(exportQualityReferenceCodec(listed), "ffv1");
}

// The source read in-process gives the plan exactly what FFprobe's reply gives it: bit rates from
// the streams or from the container's size, a cover picture skipped.
TEST(ExportRun, sourceProbedInProcessReadsAsFFprobeReads) {
  ExportRig rig;
  const fs::path mp4 = rig.tmp / "av.mp4", mkv = rig.tmp / "av.mkv", webm = rig.tmp / "v.webm",
                 cover = rig.tmp / "cover.png", covered = rig.tmp / "covered.mp4";
  makeColourClip(mp4, 2, true, "160x120", "25", "0x336699");
  runTool({"ffmpeg", "-v", "error", "-i", mp4.string(), "-c", "copy", "-y", mkv.string()});
  runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-c:v", "libvpx-vp9",
           "-deadline", "realtime", "-y", webm.string()});
  runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x64:d=1", "-frames:v", "1", "-y",
           cover.string()});
  runTool({"ffmpeg", "-v", "error", "-i", mp4.string(), "-i", cover.string(), "-map", "0", "-map", "1", "-c", "copy",
           "-c:v:1", "png", "-disposition:v:1", "attached_pic", "-y", covered.string()});
  for (const fs::path& file : {mp4, mkv, webm, covered}) {
    SCOPED_TRACE(file.filename().string());
    const exportSourceProbe want =
        decodeExportSourceProbe(runExportProbe(NewFFmpegWrapper(), Context(), file.string()));
    const auto media = probeMediaInProcess(file.string());
    ASSERT_TRUE(media);
    const exportSourceProbe got = decodeExportSourceProbe(exportProbeReply(*media));
    EXPECT_EQ(got.Codec, want.Codec);
    EXPECT_DOUBLE_EQ(got.Duration, want.Duration);
    EXPECT_DOUBLE_EQ(got.VideoBitrate, want.VideoBitrate);
    EXPECT_DOUBLE_EQ(got.AudioBitrate, want.AudioBitrate);
    EXPECT_GT(got.VideoBitrate, 0);
  }
}
