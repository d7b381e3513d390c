// What may be handed to a reader the application does not confine (the AI server, the digital-human
// service): real media with what the step needs, checked at that moment; a list posing as media is
// refused without anything it names being opened.
#include "media/media_handover.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/media_support.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;

// The error text, or "" when accepted.
std::string handOver(const fs::path& path, MediaNeed need) {
  return test::errorOf([&] { checkMediaHandOver(path.string(), need); });
}

TEST(MediaHandOver, OnlyRealMediaWithWhatTheStepNeedsIsHandedOn) {
  test::TempDir dir;
  const fs::path video = test::makeColourClip(dir / "video.mp4", 0.5);
  const fs::path silent = test::makeColourClip(dir / "silent.mp4", 0.5, false);
  const fs::path tone = test::makeToneWav(dir / "tone.wav", 0.5);
  const fs::path text = dir / "notes.mp4";
  test::writeFile(text, "meeting notes, not a video\n");
  const fs::path fifo = dir / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir / "folder.mp4");
  struct Case {
    fs::path path;
    MediaNeed need;
    std::string refusal;  // the start of the message; "" when accepted
  };
  const std::vector<Case> cases = {
      {video, MediaNeed::Video, ""},
      {video, MediaNeed::Audio, ""},
      {video, MediaNeed::Any, ""},
      {tone, MediaNeed::Audio, ""},
      {tone, MediaNeed::Any, ""},
      {tone, MediaNeed::Video, "不是有效的视频文件（没有可读取的视频画面）: "},
      {silent, MediaNeed::Audio, "不是有效的音频文件（没有可读取的声音）: "},
      {silent, MediaNeed::Video, ""},
      {text, MediaNeed::Any, "不是有效的音频或视频文件: "},
      {fifo, MediaNeed::Audio, "不是普通文件: "},
      {dir / "folder.mp4", MediaNeed::Video, "不是普通文件: "},
      {dir / "missing.wav", MediaNeed::Audio, "文件不存在: "},
  };
  for (const Case& c : cases) {
    const std::string error = handOver(c.path, c.need);
    if (c.refusal.empty()) {
      EXPECT_EQ(error, "") << c.path;
    } else {
      EXPECT_EQ(error, c.refusal + c.path.string()) << c.path;
    }
  }
}

TEST(MediaHandOver, ListsPosingAsMediaAreRefusedWithoutOpeningWhatTheyName) {
  test::TempDir dir;
  const fs::path segment = test::makeColourClip(dir / "segment.ts", 0.5);
  const fs::path canary = test::makeColourClip(dir / "private.ts", 0.5);
  for (const test::ListPosingAsMedia& list : test::writeListsPosingAsMedia(segment, canary)) {
    SCOPED_TRACE(list.kind);
    // Named as a sound file too, as a voice reference would be.
    const fs::path wav = dir / (list.kind + " voice.wav");
    fs::copy_file(list.path, wav, fs::copy_options::overwrite_existing);
    test::OpenWatch watch({segment, canary});
    for (const MediaNeed need : {MediaNeed::Video, MediaNeed::Audio, MediaNeed::Any}) {
      EXPECT_NE(handOver(list.path, need), "");
      EXPECT_NE(handOver(wav, need), "");
    }
    EXPECT_NE(test::errorOf([&] { checkExistingAudioHandOver({wav.filename().string()}, dir.path().string()); }), "");
    EXPECT_EQ(watch.opens(), 0);
  }
}

// A line's sound files: a missing one is the service's to report, as before; one that exists is
// checked, a relative one in the project's folder.
TEST(MediaHandOver, LinesSoundFilesAreCheckedWhereTheServiceReadsThem) {
  test::TempDir dir;
  fs::create_directories(dir / "segments");
  test::makeToneWav(dir / "segments" / "ori_1.wav", 0.3);
  test::writeFile(dir / "segments" / "ori_2.wav", "#EXTM3U\n");
  EXPECT_EQ(test::errorOf([&] {
              checkExistingAudioHandOver(
                  {"segments/ori_1.wav", (dir / "segments" / "ori_1.wav").string(), "segments/none.wav", ""},
                  dir.path().string());
            }),
            "");
  EXPECT_EQ(test::errorOf([&] { checkExistingAudioHandOver({"segments/ori_2.wav"}, dir.path().string()); }),
            "不是有效的音频文件（没有可读取的声音）: " + (dir / "segments" / "ori_2.wav").string());
}

}  // namespace
}  // namespace tarvio
