// The encoding plan's decisions with its steps replaced: the probe, the encoder list, the reference
// and the trial measurements are injected, so each rule shows in the plan and the log alone.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "export/export_quality.h"
#include "support/test_support.h"

using namespace tarvio;
using tarvio::test::TempDir;

namespace {

// Drives the choice of codec, CRF and audio bitrate without running FFmpeg. A test sets the fake
// source, encoder list or trial results and then asks for a plan; the planner calls back through
// the hooks, which count probes and record each CRF tried. The path runs from probe to codec
// choice, reference and trials, and may stop early at a fixed quality or a failure. The hooks
// point back into the object that holds them, so it must not be copied or moved.
struct Rig {
  TempDir dir;
  std::vector<std::string> log;
  std::vector<double> progress;
  std::vector<int> tried;
  int probes = 0;
  ExportQualityHooks hooks;
  exportSourceProbe source{"h264", 10, 2000000, 131000};
  bool x265 = true;
  // SSIM and bitrate of a trial by CRF.
  std::function<exportQualitySample(int crf)> sample = [](int crf) { return exportQualitySample{crf, 1000000, 0.99}; };

  // The functions read source, x265 and sample when called, so a test may change these after
  // construction as long as it does so before asking for the plan.
  Rig() {
    hooks.probeSource = [this](const Context&, const std::string&) {
      ++probes;
      return source;
    };
    hooks.runSample = [this](const Context&, const std::vector<std::string>& args) -> std::string {
      // Only the two-argument encoder query gets a real answer; other commands succeed with empty
      // output.
      if (args.size() == 2 && args[1] == "-encoders") return x265 ? " V..... libx265  H.265\n" : " V..... libx264\n";
      return "";
    };
    hooks.reference = [this](const Context&, const std::string& folder) {
      // The name prefix shows that sampling uses a folder of its own, which the failure tests
      // later expect to be gone.
      EXPECT_EQ(std::filesystem::path(folder).filename().string().rfind("quality-", 0), 0u);
      return std::pair<std::string, double>{folder + "/reference.ffconcat", 3};
    };
    hooks.measure = [this](const Context&, const std::string&, double, const exportEncodingPlan& plan) {
      // Recorded before the result is produced, so a trial that throws still counts as tried.
      tried.push_back(plan.CRF);
      return sample(plan.CRF);
    };
  }

  exportEncodingPlan plan(ExportOptions o, double duration = 10) {
    ExportPlanInputs in;
    in.SourcePath = "/v/src.mp4";
    in.Picture.InputPath = "/v/src.mp4";
    in.WorkFolder = dir.path().string();
    in.OutputDuration = duration;
    in.Options = std::move(o);
    in.IncludeAudio = true;
    in.Log = [this](const std::string& m) { log.push_back(m); };
    in.Progress = [this](double p) { progress.push_back(p); };
    // The program path is deliberately unusable: the hooks must supply each step the plan needs.
    return planSourceMatchedExport(FFmpegWrapper("/nonexistent/ffmpeg"), in, hooks);
  }

  bool logged(const std::string& part) const {
    for (const auto& l : log) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// Quality 0 asks for the search; a positive value is used directly as the CRF.
ExportOptions mp4(int quality = 0) {
  ExportOptions o;
  o.format = "mp4";
  o.quality = quality;
  return o;
}

void expectPlan(const exportEncodingPlan& p, const std::string& codec, int crf, const std::string& audio,
                std::int64_t bitrate) {
  EXPECT_EQ(p.Codec, codec);
  EXPECT_EQ(p.CRF, crf);
  EXPECT_EQ(p.AudioCodec, audio);
  EXPECT_EQ(p.AudioBitrate, bitrate);
}

}  // namespace

TEST(ExportQualityPlan, fixedQualityRunsNothing) {
  Rig r;
  expectPlan(r.plan(mp4(23)), "libx264", 23, "aac", 128000);
  // A fixed quality needs neither the source's codec nor its bitrates, so even the probe is
  // skipped.
  EXPECT_EQ(r.probes, 0);
  EXPECT_TRUE(r.tried.empty());
  ExportOptions o = mp4(30);
  o.videoCodec = "libsvtav1";
  o.audioCodec = "libmp3lame";
  expectPlan(r.plan(o), "libsvtav1", 30, "libmp3lame", 128000);
}

TEST(ExportQualityPlan, webmWithoutBitratesKeepsTheDefaults) {
  Rig r;
  // Without a video bitrate there is no size budget to test against, so no trial runs and the
  // starting CRF of 18 stays.
  r.source = {"h264", 10, 0, 0};
  ExportOptions o;
  // The mixed case shows that the format name is matched without regard to letter case.
  o.format = "WebM";
  expectPlan(r.plan(o), "libvpx-vp9", 18, "libopus", 128000);
  EXPECT_TRUE(r.logged("[ExportQuality] 无可靠原片码率/时长或使用自定义编码器，保留高质量参数"));
  EXPECT_TRUE(r.tried.empty());
}

TEST(ExportQualityPlan, audioBitrateFollowsTheSource) {
  // Low rates are raised to 96000, high ones held at 160000, and an unknown rate of 0 gives
  // 128000.
  const std::map<double, std::int64_t> cases = {{64000, 96000}, {131000, 136000}, {200000, 160000}, {0, 128000}};
  for (const auto& [source, expected] : cases) {
    Rig r;
    r.source.AudioBitrate = source;
    EXPECT_EQ(r.plan(mp4()).AudioBitrate, expected) << source;
  }
}

TEST(ExportQualityPlan, searchPicksTheLowestPassingCRFWithinBudget) {
  Rig r;
  const auto p = r.plan(mp4());
  // The search halves the range 18 to 28. Trial 23 passes within budget, so it looks for better
  // quality in 18 to 22 at 20, then in 18 to 19 at 18.
  EXPECT_EQ(r.tried, (std::vector<int>{23, 20, 18}));
  expectPlan(p, "libx264", 18, "aac", 136000);
  // Progress starts at 20, rises by 15 over each of the three trials and ends at 100; an exact
  // comparison also rules out repeats.
  EXPECT_EQ(r.progress, (std::vector<double>{20, 35, 50, 65, 100}));
  EXPECT_TRUE(r.logged("reason=抽样画质达标，预计体积在预算内（抽样估计，不是文件大小保证）"));
  EXPECT_TRUE(
      r.logged("source_video_kbps=2000 source_duration=10.000s output_duration=10.000s "
               "target_video_kbps=2500 audio_kbps=136 encoder=libx264"));
  EXPECT_TRUE(r.logged("[ExportQuality] sample crf=23 ssim=0.990000 video_kbps=1000 budget_kbps=2500"));
}

TEST(ExportQualityPlan, overBudgetClimbsAndKeepsQuality) {
  Rig r;
  // Even CRF 28 gives 9000 - 2800 = 6200 kbps, far over 2500, while quality passes each time. The
  // search climbs through 26 and 27 to 28, and the smallest passing result is kept.
  r.sample = [](int crf) { return exportQualitySample{crf, 9000000.0 - crf * 100000, 0.99}; };
  const auto p = r.plan(mp4());
  EXPECT_EQ(r.tried, (std::vector<int>{23, 26, 27, 28}));
  EXPECT_EQ(p.CRF, 28);
  EXPECT_TRUE(r.logged("reason=体积预算与抽样画质冲突，优先保留画质"));
}

TEST(ExportQualityPlan, noPassingSampleKeepsTheStartingCRF) {
  Rig r;
  // The bitrate is well under budget, so quality alone rejects these trials. A failed trial sends
  // the search towards lower CRF values.
  r.sample = [](int crf) { return exportQualitySample{crf, 100000, 0.9}; };
  EXPECT_EQ(r.plan(mp4()).CRF, 18);
  EXPECT_EQ(r.tried, (std::vector<int>{23, 20, 18}));
  EXPECT_TRUE(r.logged("[ExportQuality] 无抽样结果达到画质阈值，回退保守参数 encoder=libx264 crf=18"));
}

TEST(ExportQualityPlan, hevcSourcesUseX265WhenItExists) {
  Rig r;
  r.source.Codec = "hevc";
  r.sample = [](int crf) { return exportQualitySample{crf, 100000, 0.9}; };
  // No trial passes, so the plan returns to the lower end of the x265 range.
  expectPlan(r.plan(mp4()), "libx265", 20, "aac", 136000);
  EXPECT_EQ(r.tried.front(), 26) << "the x265 range is 20..32";

  Rig missing;
  // AV1 sources ask for x265 as well. When it is absent, the codec, CRF range and trials are those
  // of H.264, starting at 23 instead of 26.
  missing.source.Codec = "av1";
  missing.x265 = false;
  missing.sample = r.sample;
  expectPlan(missing.plan(mp4()), "libx264", 18, "aac", 136000);
  EXPECT_EQ(missing.tried.front(), 23);
  EXPECT_TRUE(missing.logged("[ExportQuality] H.265 编码器不可用，回退 H.264 并重新评估"));

  Rig chosen;
  chosen.source.Codec = "hevc";
  ExportOptions o = mp4();
  o.videoCodec = "libx264";
  EXPECT_EQ(chosen.plan(o).Codec, "libx264") << "a codec the user chose stays";
}

TEST(ExportQualityPlan, failuresFallBackAndTheSamplingFolderGoes) {
  Rig probe;
  probe.hooks.probeSource = [](const Context&, const std::string&) -> exportSourceProbe { throw Error("no file"); };
  // The probe failed, so the source's audio rate is unknown and the default of 128000 applies. The
  // next case fails after the probe and keeps 136000.
  expectPlan(probe.plan(mp4()), "libx264", 18, "aac", 128000);
  EXPECT_TRUE(probe.logged("[ExportQuality] 原片探测失败，保留高质量参数: no file"));

  Rig reference;
  reference.hooks.reference = [](const Context&, const std::string&) -> std::pair<std::string, double> {
    throw Error("render failed");
  };
  expectPlan(reference.plan(mp4()), "libx264", 18, "aac", 136000);
  EXPECT_TRUE(reference.logged("[ExportQuality] 抽样失败，保留高质量参数: render failed"));
  // The sampling folder must be removed on failure too, leaving the work folder empty.
  EXPECT_TRUE(std::filesystem::is_empty(reference.dir.path()));

  Rig interrupted;
  int n = 0;
  interrupted.sample = [&n](int crf) {
    // Trial 23 passes and trial 20 is interrupted, so the plan keeps 23 and does not drop back to
    // 18.
    if (++n == 2) throw Error(ErrDeadlineExceeded);
    return exportQualitySample{crf, 1000000, 0.99};
  };
  EXPECT_EQ(interrupted.plan(mp4()).CRF, 23) << "the samples measured before the interruption count";
  EXPECT_TRUE(interrupted.logged("抽样中断，使用已通过画质检查的结果或高质量参数: context deadline exceeded"));
  EXPECT_TRUE(std::filesystem::is_empty(interrupted.dir.path()));
}

TEST(ExportQualityPlan, sampleWindows) {
  using W = std::vector<std::pair<double, double>>;
  // Each pair is a start and a length. Sources of up to 3 s get one 2 s window from the beginning.
  EXPECT_EQ(exportQualitySampleWindows(2.5), (W{{0, 2}}));
  EXPECT_EQ(exportQualitySampleWindows(3), (W{{0, 2}}));
  const auto ten = exportQualitySampleWindows(10);
  ASSERT_EQ(ten.size(), 3u);
  // Longer sources get three 1 s windows. The room for a start is 10 - 1 = 9 s, and the starts are
  // 10, 50 and 90 percent of it, so the last window ends at 9.1.
  EXPECT_NEAR(ten[0].first, 0.9, 1e-9);
  EXPECT_NEAR(ten[1].first, 4.5, 1e-9);
  EXPECT_NEAR(ten[2].first, 8.1, 1e-9);
  EXPECT_EQ(ten[2].second, 1);
}

TEST(ExportQualityPlan, sourceProbeReplies) {
  // A cover picture is neither the codec source nor counted, so the size fallback still applies.
  const auto s = decodeExportSourceProbe(R"({"streams":[
    {"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1}},
    {"codec_type":"video","codec_name":"h264","duration":"9.5"},
    {"codec_type":"audio","codec_name":"aac"},
    {"codec_type":"audio","codec_name":"aac","bit_rate":"96000"}],
    "format":{"size":"2500000"}})");
  EXPECT_EQ(s.Codec, "h264");
  // The container gives no duration, so the video stream's own is used.
  EXPECT_DOUBLE_EQ(s.Duration, 9.5);
  // The first audio stream states no bitrate, so the value comes from the second.
  EXPECT_DOUBLE_EQ(s.AudioBitrate, 96000);
  // The rate is estimated from the file size: 98 percent of 2500000 * 8 / 9.5, minus the audio.
  // The stream without a rate is charged 128000 and the other its stated 96000, which leaves about
  // 1839158.
  EXPECT_NEAR(s.VideoBitrate, 0.98 * 2500000 * 8 / 9.5 - (128000 + 96000), 1e-6);

  // No video stream, no duration anywhere and an array in place of the object all end in the same
  // fixed error.
  for (const char* bad : {R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"3"}})",
                          R"({"streams":[{"codec_type":"video","codec_name":"h264"}]})", "[]"}) {
    try {
      decodeExportSourceProbe(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), kExportSourceInvalid);
    }
  }
  // Zero stands for unknown, so signs, infinities, overflow, plain text and even a leading space
  // all give 0, not an error.
  for (const char* text : {"", "0", "-1", "nan", "inf", "1e999", "abc", " 5"}) EXPECT_EQ(exportPositiveNumber(text), 0);
  EXPECT_EQ(exportPositiveNumber("2.5"), 2.5);
}
