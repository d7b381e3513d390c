// Writes to a target the save dialog granted, and what they leave behind: the write goes into the
// very folder the dialog showed or nowhere, a temporary or working folder a killed run left goes at
// the next write or sweep while one a running writer holds stays, and the umask is read without
// being set. Hostile swaps aim only at canary files in the test's own temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/atomic_file_writer.h"
#include "platform/file_lock.h"
#include "platform/path_grants.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace {
// Every umask() call of this program, from any thread: setting the mask, even for a moment, gives a
// file another thread creates meanwhile no mask at all.
std::atomic<int> gUmaskCalls{0};
}  // namespace

extern "C" mode_t umask(mode_t mask) noexcept {
  gUmaskCalls.fetch_add(1);
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::readFile;
using test::writeFile;

const std::string kCanary = "canary: must never change";

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Another process busy writing: it runs `work` (which says a line on `say` and then waits), and is
// then killed as a crash would end it, or let go to finish. The test runs in a process of its own,
// with no other thread, so the child may run anything.
class Child {
 public:
  explicit Child(const std::function<void(const std::function<void(const std::string&)>& say,
                                          const std::function<void()>& wait)>& work) {
    int said[2], go[2];
    EXPECT_EQ(::pipe(said), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(said[0]);
      ::close(go[1]);
      try {
        work(
            [&](const std::string& line) {
              const std::string text = line + "\n";
              if (::write(said[1], text.data(), text.size()) < 0) ::_exit(2);
            },
            [&] {
              char c;
              while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
              }
            });
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(said[1]);
    ::close(go[0]);
    release_ = go[1];
    char buf[4096];
    while (line_.empty() || line_.back() != '\n') {
      const ssize_t n = ::read(said[0], buf, sizeof buf);
      if (n <= 0) break;
      line_.append(buf, static_cast<size_t>(n));
    }
    ::close(said[0]);
    if (!line_.empty()) line_.pop_back();
  }
  ~Child() {
    if (pid_ > 0) kill();
  }
  const std::string& said() const { return line_; }
  void kill() {
    ::kill(pid_, SIGKILL);
    reap();
  }
  // Lets the child go on and waits for it; its exit status.
  int finish() {
    EXPECT_EQ(::write(release_, "x", 1), 1);
    return reap();
  }

 private:
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ::close(release_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  int release_ = -1;
  std::string line_;
};

// The save dialog granted chosen/sub/out.mp4; another folder holds a file of the same name.
struct SwapRig {
  test::TempDir tmp;
  fs::path sub = tmp / "chosen" / "sub";
  fs::path target = sub / "out.mp4";
  fs::path elsewhere = tmp / "elsewhere";
  PathGrants grants;

  SwapRig() {
    fs::create_directories(sub);
    fs::create_directories(elsewhere);
    writeFile(elsewhere / "out.mp4", kCanary);
    grants.grantSaveTarget(target.string());
  }
  void expectElsewhereIntact() {
    EXPECT_EQ(readFile(elsewhere / "out.mp4"), kCanary);
    EXPECT_EQ(namesIn(elsewhere), std::set<std::string>{"out.mp4"});
  }
};

TEST(WriteTarget, AFolderSwappedAfterTheDialogIsRefused) {
  const std::vector<std::pair<std::string, std::function<void(SwapRig&)>>> swaps = {
      {"the folder swapped for a link to another folder",
       [](SwapRig& r) {
         fs::rename(r.sub, r.tmp / "chosen" / "was-sub");
         fs::create_directory_symlink(r.elsewhere, r.sub);
       }},
      {"a folder above swapped for a link",
       [](SwapRig& r) {
         fs::create_directories(r.tmp / "other");
         fs::create_directory_symlink(r.elsewhere, r.tmp / "other" / "sub");
         fs::rename(r.tmp / "chosen", r.tmp / "was-chosen");
         fs::create_directory_symlink(r.tmp / "other", r.tmp / "chosen");
       }},
      {"the folder replaced by another one", [](SwapRig& r) {
         fs::rename(r.sub, r.tmp / "chosen" / "was-sub");
         fs::create_directory(r.sub);
       }}};
  for (const auto& [what, swap] : swaps) {
    SCOPED_TRACE(what);
    SwapRig r;
    // Checked while the folder is the one the dialog showed, written after the swap (the export
    // waits in its queue meanwhile).
    const fs::path checked = r.grants.checkWriteTarget(r.target.string());
    swap(r);
    const std::string refusal = errorOf([&] { r.grants.checkWriteTarget(r.target.string()); });
    EXPECT_EQ(refusal.rfind(kSwappedFolderText, 0), 0u) << refusal;
    const std::string late =
        errorOf([&] { replaceFileWith(checked, [](const std::string& tmp) { writeFile(tmp, "the export"); }); });
    EXPECT_EQ(late.rfind(kSwappedFolderText, 0), 0u) << late;
    r.expectElsewhereIntact();
  }

  // Untouched, the folder takes the write; a new dialog answer for the new folder grants it again.
  SwapRig r;
  replaceFileWith(r.grants.checkWriteTarget(r.target.string()), [](const std::string& tmp) { writeFile(tmp, "v1"); });
  EXPECT_EQ(readFile(r.target), "v1");
  fs::rename(r.sub, r.tmp / "chosen" / "was-sub");
  fs::create_directory(r.sub);
  r.grants.grantSaveTarget(r.target.string());
  replaceFileWith(r.grants.checkWriteTarget(r.target.string()), [](const std::string& tmp) { writeFile(tmp, "v2"); });
  EXPECT_EQ(readFile(r.target), "v2");
}

// The folder is swapped for a link while the export is encoding: the file still goes into the
// folder the dialog showed (under its old name now), and the same-named file the link leads to
// stays as it was.
TEST(WriteTarget, AFolderSwappedDuringTheWriteKeepsTheWriteInTheGrantedFolder) {
  SwapRig r;
  const fs::path checked = r.grants.checkWriteTarget(r.target.string());
  const fs::path moved = r.tmp / "chosen" / "was-sub";
  replaceFileWith(checked, [&](const std::string& tmp) {
    fs::rename(r.sub, moved);
    fs::create_directory_symlink(r.elsewhere, r.sub);
    writeFile(tmp, "the export");
  });
  r.expectElsewhereIntact();
  EXPECT_EQ(readFile(moved / "out.mp4"), "the export");
  EXPECT_EQ(namesIn(moved), std::set<std::string>{"out.mp4"});
}

// A kill during an export leaves its temporary beside the target; the next write there removes it,
// but never the temporary of an export another process is still writing.
TEST(ReplaceFileWith, StaleTemporariesBesideTheTargetGoThoseOfRunningWritersStay) {
  test::TempDir dir;
  const fs::path target = dir / "导出.mp4";
  auto busyWriter = [&](const fs::path& t) {
    return [t](const std::function<void(const std::string&)>& say, const std::function<void()>& wait) {
      replaceFileWith(t, [&](const std::string& tmp) {
        writeFile(tmp, "partial");
        say(fs::path(tmp).filename().string());
        wait();
      });
    };
  };
  Child killed(busyWriter(target));
  Child running(busyWriter(dir / "other.mkv"));
  ASSERT_TRUE(fs::exists(dir / killed.said())) << killed.said();
  ASSERT_TRUE(fs::exists(dir / running.said())) << running.said();
  EXPECT_EQ(fs::path(killed.said()).extension(), ".mp4");
  EXPECT_EQ(fs::path(running.said()).extension(), ".mkv");
  killed.kill();
  // Not ours though alike: left alone.
  writeFile(dir / ".notes.txt.tmp-a1B2c3.bak", "someone else's");

  replaceFileWith(target, [](const std::string& tmp) { writeFile(tmp, "whole"); });
  EXPECT_EQ(readFile(target), "whole");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"导出.mp4", running.said(), ".notes.txt.tmp-a1B2c3.bak"}));

  // The other writer finishes; nothing of it stays.
  EXPECT_EQ(running.finish(), 0);
  EXPECT_EQ(readFile(dir / "other.mkv"), "partial");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"导出.mp4", "other.mkv", ".notes.txt.tmp-a1B2c3.bak"}));
}

// A run's working folder goes once its run is gone, killed or not; one a run of this process or
// another still holds stays, and nothing that only looks like one is touched.
TEST(HeldWorkFolder, OnlyFoldersOfRunsThatAreGoneAreSwept) {
  test::TempDir dir;
  auto busyRun = [&](const std::function<void(const std::string&)>& say, const std::function<void()>& wait) {
    const HeldWorkFolder work(dir.path(), "export-");
    writeFile(fs::path(work.path()) / "mixed_audio.wav", "pieces");
    say(fs::path(work.path()).filename().string());
    wait();
  };
  Child killed(busyRun);
  Child running(busyRun);
  killed.kill();
  const HeldWorkFolder mine(dir.path(), "export-");
  fs::create_directories(dir / "export-abc");  // not mkdtemp's name
  fs::create_directories(dir / "canary");
  writeFile(dir / "canary" / "canary.txt", kCanary);
  fs::create_directory_symlink(dir / "canary", dir / "export-L1nk00");
  // A plain folder of the name, as a run of an earlier version left it.
  writeFile(dir / "export-0ld000" / "subtitles.ass", "x");

  removeUnheldWorkFolders(dir.path(), "export-");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{running.said(), fs::path(mine.path()).filename().string(),
                                                        "export-abc", "canary", "export-L1nk00"}));
  EXPECT_EQ(readFile(dir / "canary" / "canary.txt"), kCanary);
  EXPECT_TRUE(fs::exists(dir / running.said() / "mixed_audio.wav"));
}

// The mode a new output gets comes from the mask read without setting it, so no file another
// thread creates (and no child started) meanwhile misses the mask.
TEST(ReplaceFileWith, ReadsTheUmaskWithoutSettingIt) {
  test::TempDir dir;
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    const mode_t previous = ::umask(mask);
    gUmaskCalls = 0;
    EXPECT_EQ(processUmask(), mask);
    replaceFileWith(dir / "out.mp4", [](const std::string& tmp) { writeFile(tmp, "x"); });
    EXPECT_EQ(gUmaskCalls.load(), 0) << "the process's mask was changed during the write";
    EXPECT_EQ(test::fileMode(dir / "out.mp4"), 0666u & ~mask);
    ::umask(previous);
  }
}

}  // namespace
}  // namespace tarvio
