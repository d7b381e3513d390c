// Writes the page causes, and what writes leave behind: a write goes into the very folder a dialog
// showed or nowhere (the folder of a save dialog's file and a folder chosen to write into alike),
// only under the names the application gives there, through a temporary handed over by its own
// descriptor, into sub-folders of the application's own that are never links and whose modes stay;
// what a killed run left goes at the next write or sweep, but only what carries the application's
// mark and no running writer holds, never a file of the user's that merely looks alike; new files
// honour the umask, read without being set. Hostile swaps aim only at canary files in the test's
// own temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "platform/path_grants.h"
#include "support/test_support.h"
#include "unit/platform/mark_roads.h"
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
using nlohmann::ordered_json;
using test::errorOf;
using test::readFile;
using test::writeFile;

const std::string kCanary = "canary: must never change";

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The one temporary beside target right now ("" when there is none).
std::string temporaryBeside(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) return name;
  }
  return "";
}

// A copy of a file with its bytes and every extended attribute, as a backup tool makes one.
void copyWithAttributes(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to);
  char names[4096];
  const ssize_t n = ::listxattr(from.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[4096];
    const ssize_t len = ::getxattr(from.c_str(), names + at, value, sizeof value);
    ASSERT_GE(len, 0);
    ASSERT_EQ(::setxattr(to.c_str(), names + at, value, static_cast<size_t>(len), 0), 0);
  }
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

// A dialog granted a place to write chosen/sub/out.mp4: the save dialog that file, or the folder
// dialog the folder sub to write into. Another folder holds a file of the same name.
struct SwapRig {
  test::TempDir tmp;
  fs::path sub = tmp / "chosen" / "sub";
  fs::path target = sub / "out.mp4";
  fs::path elsewhere = tmp / "elsewhere";
  PathGrants grants;

  explicit SwapRig(bool folderChosen = false) {
    fs::create_directories(sub);
    fs::create_directories(elsewhere);
    writeFile(elsewhere / "out.mp4", kCanary);
    if (folderChosen) {
      grants.grantFolder(sub.string());
    } else {
      grants.grantSaveTarget(target.string());
    }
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
  for (const bool folderChosen : {false, true}) {
    for (const auto& [what, swap] : swaps) {
      SCOPED_TRACE(what + (folderChosen ? " (a folder chosen to write into)" : " (a save dialog's file)"));
      SwapRig r(folderChosen);
      // Checked while the folder is the one the dialog showed, written after the swap (the export
      // waits in its queue meanwhile).
      const fs::path checked = r.grants.checkWriteTarget(r.target.string()).path();
      swap(r);
      const std::string late =
          errorOf([&] { replaceFileWith(checked, [](const std::string& tmp) { writeFile(tmp, "the export"); }); });
      EXPECT_EQ(late.rfind(kSwappedFolderText, 0), 0u) << late;
      EXPECT_NE(errorOf([&] { r.grants.checkWriteTarget(r.target.string()); }), "");
      r.expectElsewhereIntact();
    }
  }

  // Untouched, the folder takes the write; a new dialog answer for the new folder grants it again.
  SwapRig r;
  replaceFileWith(r.grants.checkWriteTarget(r.target.string()).path(),
                  [](const std::string& tmp) { writeFile(tmp, "v1"); });
  EXPECT_EQ(readFile(r.target), "v1");
  fs::rename(r.sub, r.tmp / "chosen" / "was-sub");
  fs::create_directory(r.sub);
  r.grants.grantSaveTarget(r.target.string());
  replaceFileWith(r.grants.checkWriteTarget(r.target.string()).path(),
                  [](const std::string& tmp) { writeFile(tmp, "v2"); });
  EXPECT_EQ(readFile(r.target), "v2");
}

// The folder is swapped for a link while the export is encoding: the file still goes into the
// folder the dialog showed (under its old name now), and the same-named file the link leads to
// stays as it was.
TEST(WriteTarget, AFolderSwappedDuringTheWriteKeepsTheWriteInTheGrantedFolder) {
  SwapRig r;
  const fs::path checked = r.grants.checkWriteTarget(r.target.string()).path();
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

// A folder chosen to write into takes new files directly inside under plain names, and the
// application's own sub-folders; no hidden name, no other sub-folder, no link put in place of an
// own sub-folder. (A home folder chosen for exports must not take start-up files.)
TEST(WriteTarget, AFolderToWriteIntoTakesOnlyTheNamesTheApplicationGives) {
  test::TempDir tmp;
  const fs::path home = tmp / "home", canary = tmp / "canary";
  for (const auto& d : {home / "sub", home / ".config", canary}) fs::create_directories(d);
  writeFile(canary / "x.srt", kCanary);
  PathGrants grants;
  grants.grantFolder(home.string());
  const fs::path real = fs::canonical(home);
  const std::vector<std::string> own = {"字幕文件"};

  for (const fs::path& refused :
       {home / ".profile", home / ".config" / "autostart" / "x.desktop", home / ".config" / "x.desktop",
        home / "sub" / "x.mp4", home / "missing" / "x.mp4", home / "字幕文件" / ".x.srt"}) {
    EXPECT_NE(errorOf([&] { grants.checkWriteTarget(refused.string(), own); }), "") << refused;
  }
  // An own sub-folder only where the caller makes it.
  EXPECT_NE(errorOf([&] { grants.checkWriteTarget((home / "字幕文件" / "x.srt").string()); }), "");

  const WriteTarget direct = grants.checkWriteTarget((home / "out.mp4").string(), own);
  EXPECT_EQ(direct.folder, real);
  EXPECT_EQ(direct.ownSubfolder, "");
  EXPECT_EQ(direct.name, "out.mp4");
  for (int round = 0; round < 2; ++round) {  // missing, then there
    const WriteTarget subtitle = grants.checkWriteTarget((home / "字幕文件" / "x.srt").string(), own);
    EXPECT_EQ(subtitle.folder, real);
    EXPECT_EQ(subtitle.ownSubfolder, "字幕文件");
    EXPECT_EQ(subtitle.name, "x.srt");
    fs::create_directory(home / "字幕文件");
  }
  // The own sub-folder swapped for a link to another folder.
  fs::remove(home / "字幕文件");
  fs::create_directory_symlink(canary, home / "字幕文件");
  EXPECT_NE(errorOf([&] { grants.checkWriteTarget((home / "字幕文件" / "x.srt").string(), own); }), "");
  EXPECT_NE(errorOf([&] { grants.checkWriteTarget((home / "字幕文件" / "new.srt").string(), own); }), "");
  EXPECT_EQ(readFile(canary / "x.srt"), kCanary);
  EXPECT_EQ(namesIn(home), (std::set<std::string>{"sub", ".config", "字幕文件"}));
  EXPECT_TRUE(fs::is_empty(home / ".config"));
}

// While a program writes the temporary, its name is swapped for a link to another file: the write
// still lands in the temporary (the path handed over leads through its own descriptor), the file
// the link points to stays as it was, and the write is reported as failed. The same for a write
// of this process.
TEST(WriteFolder, TheTemporaryIsHandedOverByItsOwnDescriptor) {
  test::TempDir tmp;
  const fs::path folder = tmp / "out", canary = tmp / "canary.txt";
  fs::create_directories(folder);
  writeFile(canary, kCanary);
  auto plantLink = [&](const fs::path& target) {
    const std::string name = temporaryBeside(target);
    EXPECT_NE(name, "");
    fs::remove(folder / name);
    fs::create_symlink(canary, folder / name);
    return name;
  };

  std::string planted;
  const std::string failure = errorOf([&] {
    replaceFileWith(folder / "out.mp4", [&](const std::string& path) {
      planted = plantLink(folder / "out.mp4");
      // As FFmpeg opens its output: for writing, created, truncated.
      writeFile(path, "the export");
    });
  });
  EXPECT_NE(failure, "");
  EXPECT_EQ(readFile(canary), kCanary);
  EXPECT_FALSE(fs::exists(folder / "out.mp4"));
  EXPECT_EQ(namesIn(folder), std::set<std::string>{planted});  // the link is not ours to remove
  fs::remove(folder / planted);

  EXPECT_NE(errorOf([&] {
              WriteFolder(folder).replaceWithWrites(
                  "copy.mp4",
                  [&](int fd) {
                    plantLink(folder / "copy.mp4");
                    ASSERT_EQ(::write(fd, "the copy", 8), 8);
                  },
                  kOutputMode);
            }),
            "");
  EXPECT_EQ(readFile(canary), kCanary);
  EXPECT_FALSE(fs::exists(folder / "copy.mp4"));
}

// The application's own sub-folders (the subtitle folder beside an export, a series export's
// language folders) are made inside the folder held open and entered without following a link: a
// link or a file of that name is refused and what it leads to stays as it was; a folder there
// already keeps its mode, a new one gets 0755 less the umask.
TEST(WriteFolder, OwnSubfoldersAreNeverLinksAndKeepTheirModes) {
  test::TempDir tmp;
  const fs::path chosen = tmp / "chosen", hidden = tmp / "private";
  fs::create_directories(chosen);
  fs::create_directories(hidden);
  ::chmod(hidden.c_str(), 0700);
  writeFile(hidden / "ep1.mp4", kCanary);
  fs::create_directory_symlink(hidden, chosen / "英语");
  writeFile(chosen / "file", "a file");
  fs::create_directory(chosen / "日语");
  ::chmod((chosen / "日语").c_str(), 0700);

  const WriteFolder folder(chosen);
  for (const char* name : {"英语", "file"}) {
    EXPECT_EQ(errorOf([&] { folder.ownSubfolder(name); }).rfind("mkdir " + (chosen / name).string() + ": ", 0), 0u)
        << name;
  }
  EXPECT_EQ(modeOf(hidden), 0700u);
  EXPECT_EQ(namesIn(hidden), std::set<std::string>{"ep1.mp4"});
  EXPECT_EQ(readFile(hidden / "ep1.mp4"), kCanary);

  folder.ownSubfolder("日语").writeFile("ep1.srt", "1");
  EXPECT_EQ(modeOf(chosen / "日语"), 0700u);
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    const mode_t previous = ::umask(mask);
    const std::string name = "new-" + std::to_string(mask);
    const WriteFolder made = folder.ownSubfolder(name);
    made.writeFile("ep1.srt", "1");
    made.replaceWith("ep1.mp4", [](const std::string& path) { writeFile(path, "v"); });
    ::umask(previous);
    EXPECT_EQ(modeOf(chosen / name), 0755u & ~mask);
    EXPECT_EQ(modeOf(chosen / name / "ep1.srt"), 0644u & ~mask);
    EXPECT_EQ(modeOf(chosen / name / "ep1.mp4"), 0666u & ~mask);
    EXPECT_EQ(made.path(), chosen / name);
  }
}

// A copy is streamed from the source's descriptor into a temporary and renamed over the name: the
// whole file whatever the descriptor's offset (which stays), from a file system the kernel cannot
// copy within and from a file that reports no size; a link at the name is replaced, never written
// through; a copy that fails half-way (the file size limit here) leaves the target as it was and
// no temporary; a source that is no regular file is refused.
TEST(WriteFolder, CopyFromStreamsTheWholeSourceAndReplacesOnlyWhenDone) {
  test::TempDir tmp;
  const fs::path folder = tmp / "out", canary = tmp / "canary.txt";
  fs::create_directories(folder);
  writeFile(canary, kCanary);
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  writeFile(tmp / "big.bin", big);
  const WriteFolder into(folder);

  const FileDescriptor source(::open((tmp / "big.bin").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(source.get(), 1000, SEEK_SET), 1000);
  fs::create_symlink(canary, folder / "copy.bin");
  into.copyFrom("copy.bin", source.get());
  EXPECT_EQ(readFile(folder / "copy.bin"), big);
  EXPECT_FALSE(fs::is_symlink(folder / "copy.bin"));
  EXPECT_EQ(readFile(canary), kCanary);
  EXPECT_EQ(::lseek(source.get(), 0, SEEK_CUR), 1000);
  EXPECT_EQ(modeOf(folder / "copy.bin"), 0644u & ~processUmask());

  // Another file system (the kernel declines to copy across) and a file reporting no size.
  char shm[] = "/dev/shm/write-target-XXXXXX";
  if (::mkdtemp(shm)) {
    writeFile(fs::path(shm) / "clip.bin", big);
    const FileDescriptor across(::open((fs::path(shm) / "clip.bin").c_str(), O_RDONLY | O_CLOEXEC));
    fs::remove_all(shm);
    copyFileFrom(folder / "across.bin", across.get());
  } else {
    writeFile(folder / "across.bin", big);
  }
  EXPECT_EQ(readFile(folder / "across.bin"), big);
  const FileDescriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  into.copyFrom("status.txt", status.get());
  EXPECT_NE(readFile(folder / "status.txt").find("Umask:"), std::string::npos);

  // Half-way: the target keeps its bytes and nothing else is left.
  writeFile(folder / "kept.bin", "the earlier copy");
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string failure = errorOf([&] { into.copyFrom("kept.bin", source.get()); });
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(failure, "write " + (folder / "kept.bin").string() + ": file too large");
  EXPECT_EQ(readFile(folder / "kept.bin"), "the earlier copy");
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"across.bin", "copy.bin", "kept.bin", "status.txt"}));

  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  EXPECT_EQ(errorOf([&] { into.copyFrom("fifo.bin", pipe[0]); }),
            "copy to " + (folder / "fifo.bin").string() + ": the source is not a regular file");
  ::close(pipe[0]);
  ::close(pipe[1]);
  EXPECT_FALSE(fs::exists(folder / "fifo.bin"));
}

// The sweeps run on every road the writer marks by: the extended attribute, and the journal where a
// file system keeps none; with unnamed files and without.
using SweepsOnEveryRoad = test::MarkRoads;
INSTANTIATE_TEST_SUITE_P(Roads, SweepsOnEveryRoad, test::kMarkRoads, test::markRoadName);

// A kill during an export leaves its temporary beside the target; the next write there removes it,
// but never the temporary of an export another process is still writing, nor a file of the user's
// that only looks like one (however exactly), nor a copy of a leftover the user kept.
TEST_P(SweepsOnEveryRoad, StaleTemporariesBesideTheTargetGoThoseOfRunningWritersStay) {
  test::TempDir dir;
  const fs::path target = dir / "导出.mp4";
  auto busyWriter = [&](const fs::path& t) {
    return [t](const std::function<void(const std::string&)>& say, const std::function<void()>& wait) {
      replaceFileWith(t, [&](const std::string& tmp) {
        writeFile(tmp, "partial");
        say(temporaryBeside(t));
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
  const std::set<std::string> users = {".notes.txt.tmp-backup", ".holiday.tmp-backup.mp4", ".draft.tmp-2024v2",
                                       ".导出.mp4.tmp-a1B2c3.mp4", ".notes.txt.tmp-a1B2c3.bak"};
  for (const std::string& name : users) writeFile(dir / name, "someone else's");
  copyWithAttributes(dir / killed.said(), dir / ".导出.mp4.tmp-K3pt00.mp4");

  replaceFileWith(target, [](const std::string& tmp) { writeFile(tmp, "whole"); });
  EXPECT_EQ(readFile(target), "whole");
  std::set<std::string> expected = users;
  expected.insert({"导出.mp4", running.said(), ".导出.mp4.tmp-K3pt00.mp4"});
  EXPECT_EQ(namesIn(dir.path()), expected);
  for (const std::string& name : users) EXPECT_EQ(readFile(dir / name), "someone else's") << name;

  // The other writer finishes; nothing of it stays.
  EXPECT_EQ(running.finish(), 0);
  EXPECT_EQ(readFile(dir / "other.mkv"), "partial");
  expected.erase(running.said());
  expected.insert("other.mkv");
  EXPECT_EQ(namesIn(dir.path()), expected);
}

// A run's working folder goes once its run is gone, killed or not; one a run of this process or
// another still holds stays, and nothing without the working folder's mark is touched: a folder of
// the user's whose name has the same shape (a project opened from the user's own folder) stays with
// its files.
TEST_P(SweepsOnEveryRoad, OnlyWorkFoldersOfRunsThatAreGoneAreSwept) {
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
  fs::create_directories(dir / "export-abc");
  fs::create_directories(dir / "canary");
  writeFile(dir / "canary" / "canary.txt", kCanary);
  fs::create_directory_symlink(dir / "canary", dir / "export-L1nk00");
  for (const char* users : {"export-backup", "export-0ld000"}) {
    test::writeFileMakingFolders(dir / users / "draft.mp4", "the user's");
  }

  removeUnheldWorkFolders(dir.path(), "export-");
  EXPECT_EQ(namesIn(dir.path()),
            (std::set<std::string>{running.said(), fs::path(mine.path()).filename().string(), "export-abc", "canary",
                                   "export-L1nk00", "export-backup", "export-0ld000"}));
  EXPECT_EQ(readFile(dir / "canary" / "canary.txt"), kCanary);
  EXPECT_EQ(readFile(dir / "export-backup" / "draft.mp4"), "the user's");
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

TEST(JsonFile, AtomicWriteKeepsModeHonoursTheUmaskAndLeavesNoTemporaries) {
  test::TempDir dir;
  const fs::path p = dir / "config.json";
  writeJsonFile(p, ordered_json{{"a", 1}}, 0600);
  EXPECT_EQ(test::fileMode(p), 0600u);
  EXPECT_EQ(readFile(p), "{\n  \"a\": 1\n}");
  ::chmod(p.c_str(), 0640);
  writeJsonFile(p, ordered_json{{"a", 2}});
  EXPECT_EQ(test::fileMode(p), 0640u);
  EXPECT_EQ(jsonio::readFile(p)["a"], 2);
  const mode_t previous = ::umask(077);
  writeJsonFile(dir / "new.json", ordered_json::object());
  ::umask(previous);
  EXPECT_EQ(test::fileMode(dir / "new.json"), 0600u);
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"config.json", "new.json"}));
  // A missing folder is an error, not a silent loss.
  EXPECT_THROW(writeJsonFile(dir / "missing/x.json", ordered_json::object()), Error);
}

// What killed writes of an earlier process left goes at the first write into the folder, however
// recent; a temporary a writer holds right now stays, and so does everything that only has a
// temporary's name (not hidden, five random characters, something after the pattern, no target
// name, another extension than the target's, a folder, a link, or the exact shape without the
// application's mark).
TEST_P(SweepsOnEveryRoad, StaleTemporariesOfEarlierProcessesAreRemovedOnTheFirstWrite) {
  test::TempDir dir;
  const std::vector<fs::path> stale = {
      test::leaveKilledTemporary(dir / "project.json"),
      test::leaveKilledTemporary(dir / "recent_projects.json"),
      // What another program (FFmpeg) wrote for a target: the target's extension follows, ".mp4"
      // when it has none.
      test::leaveKilledTemporary(dir / "导出.mp4", ".mp4"),
      test::leaveKilledTemporary(dir / "export", ".mp4"),
  };
  const test::HeldTemporary busy(dir / "project.json");
  std::vector<fs::path> kept = {busy.path()};
  for (const char* name : {"project.json.tmp-a1B2c3", ".project.json.tmp-a1B2c", ".project.json.tmp-a1B2c3.bak",
                           ".tmp-a1B2c3", ".clip.mkv.tmp-Q1w2E3.mp4", ".clip.mkv.tmp-Q1w2E.mkv",
                           ".project.json.tmp-x9y8z7", ".导出.mp4.tmp-Q1w2E3.mp4"}) {
    writeFile(dir / name, "partial");
    kept.push_back(dir / name);
  }
  fs::create_directory(dir / ".dir.tmp-abcdef");
  ::symlink("/nonexistent", (dir / ".link.tmp-abcdef").c_str());

  writeJsonFile(dir / "project.json", ordered_json{{"id", "p"}});

  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(dir / ".dir.tmp-abcdef"));
  EXPECT_TRUE(fs::is_symlink(dir / ".link.tmp-abcdef"));
  EXPECT_EQ(jsonio::readFile(dir / "project.json")["id"], "p");
}

// A restart right after a kill: the killed writer's temporary is as recent as can be, and goes all
// the same, because its writer is gone; the temporaries of a writer still running (another process,
// or this one) stay until that writer lets go.
TEST_P(SweepsOnEveryRoad, TemporariesGoByWhetherTheirWriterLivesNotByTheirAge) {
  test::TempDir dir;
  // A child holds a temporary, says its name, then waits (or is killed); it ends without letting
  // go, as a crash would.
  auto writer = [&](const std::string& target) {
    return [&dir, target](const std::function<void(const std::string&)>& say, const std::function<void()>& wait) {
      auto* held = new test::HeldTemporary(dir / target);
      say(held->path().string());
      wait();
      ::_exit(0);
    };
  };
  Child killed(writer("project.json"));
  Child running(writer("series.json"));
  ASSERT_TRUE(fs::exists(killed.said()));
  ASSERT_TRUE(fs::exists(running.said()));
  killed.kill();
  const test::HeldTemporary mine(dir / "config.json");

  removeStaleTemporaries(dir.path());
  EXPECT_FALSE(fs::exists(killed.said())) << "left by a killed writer a moment ago";
  EXPECT_TRUE(fs::exists(running.said())) << "held by a writer in another process";
  EXPECT_TRUE(fs::exists(mine.path())) << "held by this process";

  // The other writer ends (without cleaning up); its temporary is left behind now.
  EXPECT_EQ(running.finish(), 0);
  removeStaleTemporaries(dir.path());
  EXPECT_FALSE(fs::exists(running.said()));
  EXPECT_TRUE(fs::exists(mine.path()));
}

}  // namespace
}  // namespace tarvio
