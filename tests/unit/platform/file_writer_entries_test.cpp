// The writer's entries for folders, first-time files and removals: existing folders keep their
// modes, new ones honour the umask, a file made only where none is never replaces what is there,
// and a removal never follows a link out of the tree it removes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_writer.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;

namespace {

// The umask belongs to the whole process, not to one thread, so the old value has to come back on
// every way out of the scope, an early return from a failed ASSERT included. umask() sets the new
// mask and returns the previous one in the same call.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : before(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before); }
  mode_t before;
};

}  // namespace

TEST(WriterFolders, ExistingFoldersKeepTheirModeAndNewOnesHonourTheUmask) {
  TempDir dir;
  fs::create_directory(dir / "mine");
  ::chmod((dir / "mine").c_str(), 0700);
  makeFolders(dir / "mine");
  EXPECT_EQ(fileMode(dir / "mine"), 0700u);

  // Set only after the existing folder was checked, and in force to the end of the test. With 077
  // the group and other bits are dropped: a folder asked for as 0777 ends as 0700, a file asked
  // for as 0666 as 0600.
  const ScopedUmask mask(077);
  makeFolders(dir / "a" / "b" / "c");
  EXPECT_EQ(fileMode(dir / "a"), 0700u);
  EXPECT_EQ(fileMode(dir / "a" / "b" / "c"), 0700u);
  writeFileAtomic(dir / "a" / "file.txt", "x");
  EXPECT_EQ(fileMode(dir / "a" / "file.txt"), 0600u);

  // A regular file where a folder is needed: the overload with an error_code reports it there, the
  // one without throws.
  writeFile(dir / "plain", "x");
  std::error_code ec;
  makeFolders(dir / "plain" / "sub", ec);
  EXPECT_TRUE(ec);
  EXPECT_THROW(makeFolders(dir / "plain"), Error);
}

TEST(WriterNewFile, WhatIsThereStaysAndOneOfManyWins) {
  TempDir dir;
  writeFile(dir / "victim.txt", "kept");
  // The link leads to an existing file, so a writer that followed it would change victim.txt, and
  // one that renamed over it would turn the link into a plain file. Both are checked below.
  fs::create_symlink(dir / "victim.txt", dir / "link.key");
  EXPECT_FALSE(writeNewFileAtomic(dir / "link.key", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.key"));
  EXPECT_EQ(readFile(dir / "victim.txt"), "kept");

  std::vector<std::thread> writers;
  // Sized before any thread starts, and int rather than bool: each thread writes an element of its
  // own, while vector<bool> packs neighbours into shared bytes and would race.
  std::vector<int> won(8, 0);
  for (size_t i = 0; i < won.size(); ++i) {
    // The index is captured by value because the loop moves on while the thread runs.
    writers.emplace_back([&, i] { won[i] = writeNewFileAtomic(dir / "one.key", std::to_string(i), 0600) ? 1 : 0; });
  }
  for (auto& t : writers) t.join();
  int winners = 0;
  for (size_t i = 0; i < won.size(); ++i) {
    // Each writer's content is its own index, so if won[5] is set the file must hold "5"; a later
    // writer replacing it would show here.
    if (won[i]) {
      ++winners;
      EXPECT_EQ(readFile(dir / "one.key"), std::to_string(i));
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(fileMode(dir / "one.key"), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.key", "one.key", "victim.txt"})) << "no temporary is left";
}

TEST(WriterRemoval, ALinkInsideGoesAsALinkAndIsNeverFollowed) {
  TempDir dir;
  writeFileMakingFolders(dir / "outside" / "keep.txt", "kept");
  writeFileMakingFolders(dir / "work" / "sub" / "piece.mp4", "x");
  fs::create_directory_symlink(dir / "outside", dir / "work" / "sub" / "out");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "work" / "keep.txt");
  std::error_code ec;
  removeTree(dir / "work", ec);
  EXPECT_FALSE(ec) << ec.message();
  // symlink_status looks at the name itself, so even a dangling link left behind would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "work")));
  EXPECT_EQ(readFile(dir / "outside" / "keep.txt"), "kept");

  // The path itself a link: the link goes, not what it leads to.
  fs::create_directory_symlink(dir / "outside", dir / "swapped");
  removeTree(dir / "swapped", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "swapped")));
  EXPECT_EQ(readFile(dir / "outside" / "keep.txt"), "kept");

  removeTree(dir / "missing", ec);
  EXPECT_FALSE(ec) << "a missing path is no error";
}

// A leftover of the application's own goes only when it is a regular file: a link at its name goes
// nowhere and leads nowhere, a folder swapped in stays with what it holds.
TEST(WriterRemoval, AMadeFileGoesOnlyAsARegularFile) {
  TempDir dir;
  writeFile(dir / "outside.txt", "kept");
  writeFile(dir / "piece.mp4", "piece");
  fs::create_symlink(dir / "outside.txt", dir / "link.mp4");
  fs::create_directory(dir / "folder.mp4");
  writeFile(dir / "folder.mp4" / "inside.txt", "kept");
  // `gone` means a file was there and got removed, so it is false for the missing name too, which
  // the check below has to except.
  struct Case {
    const char* name;
    bool gone;
  } cases[] = {{"piece.mp4", true}, {"link.mp4", false}, {"folder.mp4", false}, {"missing.mp4", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    removeMadeFile(dir / c.name, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.gone && std::string(c.name) != "missing.mp4");
  }
  EXPECT_EQ(readFile(dir / "outside.txt"), "kept");
  EXPECT_EQ(readFile(dir / "folder.mp4" / "inside.txt"), "kept");
  std::error_code ec;
  removeMadeFile(dir / "no-folder" / "piece.mp4", ec);
  EXPECT_FALSE(ec) << "a missing folder is no error";
}

TEST(WriterFolders, ANewSubfolderIsMadeByThisCallOnly) {
  TempDir dir;
  const WriteFolder folder(dir.path());
  EXPECT_TRUE(folder.newSubfolder("task-1").has_value());
  EXPECT_FALSE(folder.newSubfolder("task-1").has_value());
  // The link leads to a real folder, so a check that followed it would find one.
  fs::create_directory_symlink(dir / "task-1", dir / "task-2");
  EXPECT_FALSE(folder.newSubfolder("task-2").has_value()) << "a link in its place is no new folder";
  EXPECT_THROW(folder.newSubfolder("../escape"), Error);
}
