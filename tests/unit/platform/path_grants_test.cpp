// A folder the folder dialog returned is granted for what it was chosen for: one to write into gives
// no file to read, one to read from gives the media files directly in it and nothing to write.
#include "platform/path_grants.h"

#include <filesystem>
#include <functional>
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

// A file whose bytes the page chose is never the application's own, inside its folders or not, in
// this run or the next; only the open dialog returning it grants it. The application writing the
// name anew (a new file) makes it its own again.
TEST(PathGrants, FilesThePageWroteAreNeverTheApplicationsOwn) {
  Folders f;
  const fs::path owned = f.tmp / "projects";
  fs::create_directories(owned / "p1");
  const fs::path record = owned / ".page-written.json";
  const fs::path written = owned / "p1" / "notes.md", mine = owned / "p1" / "mine.md";
  test::writeFile(written, "page's bytes");
  test::writeFile(mine, "application's bytes");
  {
    PathGrants grants;
    grants.attachPageWrittenRecord(record);
    grants.notePageWritten(written.string());
    for (const auto& check : {std::function<bool(const fs::path&)>(
                                  [&](const fs::path& p) { return grants.sourceGranted(p.string(), {owned}); }),
                              std::function<bool(const fs::path&)>(
                                  [&](const fs::path& p) { return grants.ownedSource(p.string(), {owned}); })}) {
      EXPECT_FALSE(check(written));
      EXPECT_FALSE(check(owned / "p1" / "." / "notes.md"));
      EXPECT_TRUE(check(mine));
    }
    // A link to it is the same file.
    fs::create_symlink(written, owned / "p1" / "link.md");
    EXPECT_FALSE(grants.sourceGranted((owned / "p1" / "link.md").string(), {owned}));
  }
  // The next run knows it too.
  PathGrants next;
  next.attachPageWrittenRecord(record);
  EXPECT_TRUE(next.pageWritten(written.string()));
  EXPECT_FALSE(next.sourceGranted(written.string(), {owned}));
  next.grantOpenedFile(written.string());
  EXPECT_TRUE(next.sourceGranted(written.string(), {owned}));
  // Replaced by the application (written anew and renamed over it): its own again, now and later.
  const fs::path fresh = owned / "p1" / "fresh.md";
  test::writeFile(fresh, "application's bytes");
  fs::rename(fresh, written);
  EXPECT_FALSE(next.pageWritten(written.string()));
  PathGrants third;
  third.attachPageWrittenRecord(record);
  EXPECT_TRUE(third.ownedSource(written.string(), {owned}));
}

}  // namespace
}  // namespace tarvio
