// The export picture graph: the frame grid that makes the pieces tile the timeline exactly, the
// windows the quality samples take, and the final encode's command line.
#include <gtest/gtest.h>

#include <algorithm>

#include "media/export_picture.h"

using namespace tarvio;

namespace {

// The cast to int lets the result be compared with plain literals without a signed and unsigned
// mismatch.
int count(const std::vector<std::string>& args, const std::string& what) {
  return static_cast<int>(std::count(args.begin(), args.end(), what));
}

// Value after the nth use of the key, counted from 0. The counter drops only when the key matches,
// and the loop ends one short of the list so that there is a value to return. An empty string
// means there were too few uses.
std::string after(const std::vector<std::string>& args, const std::string& key, int nth = 0) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == key && nth-- == 0) return args[i + 1];
  }
  return "";
}

// Searches from the back, because input options come before output options of the same name and
// the output one is wanted.
std::string last(const std::vector<std::string>& args, const std::string& key) {
  for (size_t i = args.size() - 1; i > 0; --i) {
    if (args[i - 1] == key) return args[i];
  }
  return "";
}

}  // namespace

TEST(ExportPicture, frameRates) {
  EXPECT_DOUBLE_EQ(exportFrameRateValue("25/1"), 25);
  EXPECT_NEAR(exportFrameRateValue("30000/1001"), 29.97, 0.001);
  EXPECT_DOUBLE_EQ(exportFrameRateValue("24"), 24);
  // An unusable rate gives 0 and does not throw, so callers have to test for 0. Zero on either
  // side of the slash, a negative rate and a second slash all count as unusable.
  for (const char* bad : {"", "0/1", "25/0", "x", "-25", "1/2/3"}) EXPECT_EQ(exportFrameRateValue(bad), 0) << bad;
}

// Slots are cut on the grid of their cumulative times, so odd lengths never add up to drift: three
// pieces of 1.02 s at 25 fps give 26 + 25 + 26 = 77 frames = round(3.06 × 25).
TEST(ExportPicture, slotsTileTheTimelineOnTheFrameGrid) {
  // The slots end at 1.02, 2.04, 3.06 and 3.07 s, which is 25.5, 51, 76.5 and 76.75 frames.
  // Rounded, the edges are 26, 51, 77 and 77, so the last piece gets no frame.
  std::vector<exportPicturePiece> pieces = {
      {"/v/a.mp4", 0, 1.02, 1}, {"/v/b.mp4", 3, 1.02, 1}, {"/v/a.mp4", 7.5, 1.02, 2}, {"/v/c.mp4", 0, 0.01, 1}};
  const auto g = buildExportPictureGraph(pieces, {320, 240, "25/1"}, "");
  EXPECT_EQ(g.Frames, 77);
  EXPECT_EQ(g.Inputs, 3) << "the 0.01 s piece holds no frame and is left out";
  EXPECT_NE(g.Graph.find("trim=end_frame=26,"), std::string::npos);
  EXPECT_NE(g.Graph.find("trim=end_frame=25,"), std::string::npos);
  EXPECT_NE(g.Graph.find("concat=n=3:v=1:a=0[vout]"), std::string::npos);
  // At speed 2 the timestamps are halved before the frame rate is set; the trim by frame count
  // then works on the frames of the export.
  EXPECT_NE(g.Graph.find("setpts=(PTS-STARTPTS)/2.0000000000,fps=25/1"), std::string::npos);
  EXPECT_NE(g.Graph.find("scale=320:240:force_original_aspect_ratio=decrease,pad=320:240"), std::string::npos);
  // Seeks and spans: the sped-up piece reads twice its slot.
  EXPECT_EQ(after(g.InputArgs, "-ss", 0), "3.000000");
  // The first piece starts at 0 and has no seek, so the seeks are counted from the second piece
  // on.
  EXPECT_EQ(after(g.InputArgs, "-ss", 1), "7.500000");
  // The third slot has 26 frames or 1.04 s and needs 2.08 s of source at speed 2. The span read is
  // a little longer, so the trim decides the exact count.
  EXPECT_EQ(after(g.InputArgs, "-t", 2), "2.180000");
  EXPECT_EQ(count(g.InputArgs, "-i"), 3);
}

TEST(ExportPicture, windowsTakeOnlyTheirFramesAndShiftSubtitlesToExportTime) {
  std::vector<exportPicturePiece> pieces = {{"/v/a.mp4", 0, 2, 1}, {"/v/b.mp4", 10, 2, 1}};
  // The window runs from 1.6 s to 2.6 s. It takes the last 0.4 s of the first piece, 10 frames
  // from its second 1.6, and the first 0.6 s of the other, 15 frames.
  const auto g = buildExportPictureGraph(pieces, {640, 360, "25/1"}, "ass=filename=/t/s.ass", 1.6, 1);
  EXPECT_EQ(g.Frames, 25);
  ASSERT_EQ(g.Inputs, 2);
  EXPECT_EQ(after(g.InputArgs, "-ss", 0), "1.600000");
  EXPECT_EQ(after(g.InputArgs, "-ss", 1), "10.000000");
  EXPECT_NE(g.Graph.find("trim=end_frame=10,"), std::string::npos);
  EXPECT_NE(g.Graph.find("trim=end_frame=15,"), std::string::npos);
  // The joined picture starts at 0, but the subtitles are timed for the whole export. The
  // timestamps are moved on by 1.6 s for the subtitle filter and set back to 0 after it.
  EXPECT_NE(g.Graph.find("[vcat]setpts=PTS+1.600000/TB,ass=filename=/t/s.ass,setpts=PTS-STARTPTS[vout]"),
            std::string::npos);

  // A window at the very start needs no shift, and the second piece, which begins at 2 s, is not
  // opened at all.
  const auto first = buildExportPictureGraph(pieces, {640, 360, "25/1"}, "ass=filename=/t/s.ass", 0, 1);
  EXPECT_NE(first.Graph.find("[vcat]ass=filename=/t/s.ass[vout]"), std::string::npos);
  EXPECT_EQ(first.Inputs, 1);
}

TEST(ExportPicture, refusesUnusableLayoutsAndEmptyPictures) {
  std::vector<exportPicturePiece> pieces = {{"/v/a.mp4", 0, 2, 1}};
  EXPECT_THROW(buildExportPictureGraph(pieces, {0, 240, "25/1"}, ""), Error);
  EXPECT_THROW(buildExportPictureGraph(pieces, {320, 240, "0/0"}, ""), Error);
  // A piece of 0.001 s is 0.025 frame at 25 fps. Nothing is left to encode, which is an error and
  // not an empty graph.
  EXPECT_THROW(buildExportPictureGraph({{"/v/a.mp4", 0, 0.001, 1}}, {320, 240, "25/1"}, ""), Error);
}

TEST(ExportPicture, finalEncodeArguments) {
  const auto g = buildExportPictureGraph({{"/v/a.mp4", 0, 2, 1}, {"/v/b.mp4", 0, 2, 1}}, {320, 240, "30000/1001"}, "");
  // The plan carries the codecs, quality and audio bitrate; the options below leave theirs empty.
  exportEncodingPlan plan{"libx265", 20, "aac", 136000};
  auto args = exportPictureVideoArgs(g, "/t/mix.wav", "/out.mp4", {true, "", "", 0}, 4, true, plan);
  EXPECT_EQ(after(args, "-map", 0), "[vout]");
  EXPECT_EQ(after(args, "-map", 1), "2:a:0") << "the audio input follows the pieces";
  EXPECT_EQ(after(args, "-r"), "30000/1001");
  EXPECT_EQ(after(args, "-tag:v"), "hvc1");
  EXPECT_EQ(after(args, "-b:a"), "136000");
  // Each piece has its own -t before its input, so only the last one in the list limits the
  // output.
  EXPECT_EQ(last(args, "-t"), "4.000000") << "the output is cut to the total after the inputs' own spans";
  EXPECT_EQ(count(args, "-shortest"), 1);
  EXPECT_EQ(args.back(), "/out.mp4");

  // Without sound there is no audio map and no -shortest. Without a plan the quality comes from
  // the options, and a given script path makes ffmpeg read the graph from that file.
  auto silent = exportPictureVideoArgs(g, "", "/out.mp4", {false, "", "", 23}, 4, true, std::nullopt, "/t/g.txt");
  EXPECT_EQ(count(silent, "-map"), 1);
  EXPECT_EQ(count(silent, "-shortest"), 0);
  EXPECT_EQ(after(silent, "-filter_complex_script"), "/t/g.txt");
  EXPECT_EQ(after(silent, "-crf"), "23");
  EXPECT_EQ(after(silent, "-preset"), "fast");
}
