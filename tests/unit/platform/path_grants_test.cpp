// A folder the folder dialog returned is granted for what it was chosen for: one to write into gives
// no file to read, one to read from gives the media files directly in it and nothing to write.
#include "platform/path_grants.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;

struct Folders {
  test::TempDir tmp;
  fs::path home, videos, elsewhere;
  Folders() {
    home = tmp / "home";
    videos = home / "videos";
    elsewhere = tmp / "elsewhere";
    for (const auto& d : {videos / "sub", home / ".ssh", elsewhere}) fs::create_directories(d);
    for (const auto& f :
         {videos / "ep1.mp4", videos / "EP2.MKV", videos / "voice.wav", videos / ".hidden.mp4", videos / "notes.txt",
          videos / "sub" / "ep3.mp4", home / "clip.mp4", home / ".ssh" / "key", elsewhere / "private.mp4"}) {
      test::writeFile(f, "bytes");
    }
    fs::create_symlink(elsewhere / "private.mp4", videos / "link-out.mp4");
    fs::create_symlink(videos / "ep1.mp4", videos / "link-in.mp4");
    fs::create_symlink(home / ".ssh" / "key", videos / "key.mp4");
  }
};

TEST(PathGrants, AFolderChosenToReadFromGrantsTheMediaDirectlyInIt) {
  Folders f;
  PathGrants grants;
  grants.grantReadFolder(f.videos.string());
  // Granted: a video or a sound directly inside, under any spelling, a link to one beside it.
  // Not: a hidden file, another kind of file, a file in a sub-folder or outside, a link out, a
  // media name on a link to another kind of file.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {f.videos / "ep1.mp4", true},         {f.videos / "EP2.MKV", true},          {f.videos / "voice.wav", true},
      {f.videos / "." / "ep1.mp4", true},   {f.videos / "link-in.mp4", true},      {f.videos / ".hidden.mp4", false},
      {f.videos / "notes.txt", false},      {f.videos / "sub" / "ep3.mp4", false}, {f.videos / "link-out.mp4", false},
      {f.videos / "key.mp4", false},        {f.videos / ".." / "clip.mp4", false}, {f.home / ".ssh" / "key", false},
      {f.elsewhere / "private.mp4", false},
  };
  for (const auto& [path, granted] : cases) EXPECT_EQ(grants.sourceGranted(path.string()), granted) << path;
  // Nothing in it may be written.
  EXPECT_NE(test::errorOf([&] { grants.checkWriteTarget((f.videos / "new.mp4").string()); }), "");
}

TEST(PathGrants, AFolderChosenToWriteIntoGrantsNoReads) {
  Folders f;
  PathGrants grants;
  grants.grantFolder(f.home.string());
  for (const auto& path : {f.home / "clip.mp4", f.videos / "ep1.mp4", f.home / ".ssh" / "key"}) {
    EXPECT_FALSE(grants.sourceGranted(path.string())) << path;
  }
  EXPECT_EQ(grants.checkWriteTarget((f.home / "export.mp4").string()).path(), f.home / "export.mp4");
  // The open dialog's answer is read as before.
  grants.grantOpenedFile((f.home / "clip.mp4").string());
  EXPECT_TRUE(grants.sourceGranted((f.home / "clip.mp4").string()));
}

}  // namespace
}  // namespace tarvio
