// A renderer's runtime folder: an install built in its staging folder takes the root's place in one
// step, so a crash at any moment leaves a runtime at the root.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "generation/managed_runtime_folder.h"
#include "platform/file_descriptor.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using namespace tarvio::test;

namespace {

ManagedRuntimeFolder runtimeFolder(const fs::path& root) {
  ManagedRuntimeFolder folder;
  folder.root = root.string();
  folder.marker = ".staging-marker";
  folder.markerText = "ours";
  folder.refusal = "refused";
  folder.holdsRuntime = [](const std::string& path) { return fs::exists(fs::path(path) / "runtime.json"); };
  return folder;
}

// The names removed from a folder while `f` runs.
template <class F>
std::vector<std::string> namesRemovedDuring(const fs::path& folder, F f) {
  const FileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  EXPECT_TRUE(watch);
  EXPECT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_DELETE), 0);
  f();
  std::vector<std::string> removed;
  alignas(struct inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (e->len > 0) removed.emplace_back(e->name);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
  return removed;
}

}  // namespace

TEST(ManagedRuntimeFolder, TheRootIsNeverRemovedBeforeTheNewRuntimeTakesItsPlace) {
  TempDir dir;
  const fs::path root = dir / "runtime";
  writeFileMakingFolders(root / "runtime.json", "old");
  writeFile(root / "old-only.txt", "old");
  const ManagedRuntimeFolder folder = runtimeFolder(root);

  const std::vector<std::string> removed = namesRemovedDuring(dir.path(), [&] {
    RuntimeStaging stage(folder);
    fs::create_directory(stage.path());
    stage.mark();
    writeFile(fs::path(stage.path()) / "runtime.json", "new");
    stage.swapIn();
  });

  for (const std::string& name : removed) EXPECT_NE(name, "runtime") << "the root was removed before the swap";
  EXPECT_EQ(readFile(root / "runtime.json"), "new");
  EXPECT_FALSE(fs::exists(root / "old-only.txt"));
  EXPECT_FALSE(fs::exists(root / folder.marker));
  EXPECT_FALSE(fs::exists(folder.staging()));
}

// A swap interrupted after the exchange leaves the old runtime at the staging name: the next install
// takes it away instead of refusing for good.
TEST(ManagedRuntimeFolder, AnOldRuntimeLeftAtTheStagingNameGoesWithTheNextInstall) {
  TempDir dir;
  const fs::path root = dir / "runtime";
  writeFileMakingFolders(root / "runtime.json", "new");
  const ManagedRuntimeFolder folder = runtimeFolder(root);
  writeFileMakingFolders(fs::path(folder.staging()) / "runtime.json", "old");

  RuntimeStaging stage(folder);
  EXPECT_FALSE(fs::exists(folder.staging()));
  EXPECT_EQ(readFile(root / "runtime.json"), "new");

  // A folder of the user's at the staging name is still refused.
  writeFileMakingFolders(fs::path(folder.staging()) / "mine.txt", "the user's");
  EXPECT_EQ(errorOf([&] { RuntimeStaging again(folder); }), "refused");
  EXPECT_EQ(readFile(fs::path(folder.staging()) / "mine.txt"), "the user's");
}

// A swap in steps killed midway leaves the old runtime at the aside name: the next install takes
// it, and a folder of the user's there is refused, never removed.
TEST(ManagedRuntimeFolder, AnOldRuntimeLeftAsideGoesWithTheNextInstall) {
  TempDir dir;
  const fs::path root = dir / "runtime";
  const ManagedRuntimeFolder folder = runtimeFolder(root);
  writeFileMakingFolders(fs::path(folder.aside()) / "runtime.json", "old");

  { RuntimeStaging stage(folder); }
  EXPECT_FALSE(fs::exists(folder.aside()));

  writeFileMakingFolders(fs::path(folder.aside()) / "mine.txt", "the user's");
  EXPECT_EQ(errorOf([&] { RuntimeStaging again(folder); }), "refused");
  EXPECT_EQ(readFile(fs::path(folder.aside()) / "mine.txt"), "the user's");
}
