// What the application makes for passing use, on every road it marks by (mark_roads.h): a killed
// run's leftovers are told by their whole identity, never by a name; running out of descriptors
// leaves nothing and says so; a process that is not dumpable marks and sweeps as any other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "support/test_support.h"
#include "unit/platform/mark_roads.h"
#include "util/errors.h"

namespace {
std::atomic<bool> gRefuseAttributes{false};
std::atomic<bool> gRefuseUnnamedFiles{false};
std::atomic<bool> gRefuseNameExchange{false};

int openatRefusing(int dirFd, const char* path, int flags, mode_t mode) {
  if (gRefuseUnnamedFiles.load() && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, dirFd, path, flags, mode));
}

mode_t modeArgument(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}
}  // namespace

// The calls a file system without the feature refuses, refused here while the test says so.
extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  if (gRefuseAttributes.load()) {
    errno = ENOTSUP;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsetxattr, fd, name, value, size, flags));
}

extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) noexcept {
  if (gRefuseAttributes.load()) {
    errno = ENOTSUP;
    return -1;
  }
  return static_cast<ssize_t>(::syscall(SYS_fgetxattr, fd, name, value, size));
}

extern "C" int fremovexattr(int fd, const char* name) noexcept {
  if (gRefuseAttributes.load()) {
    errno = ENOTSUP;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fremovexattr, fd, name));
}

extern "C" int openat(int dirFd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArgument(flags, ap);
  va_end(ap);
  return openatRefusing(dirFd, path, flags, mode);
}

extern "C" int openat64(int dirFd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArgument(flags, ap);
  va_end(ap);
  return openatRefusing(dirFd, path, flags, mode);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
  if (gRefuseNameExchange.load() && (flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

namespace tarvio {

namespace test {

void refuseNameExchange(bool refuse) { gRefuseNameExchange = refuse; }

void refuseExtendedAttributes(bool refuse) { gRefuseAttributes = refuse; }
void refuseUnnamedFiles(bool refuse) { gRefuseUnnamedFiles = refuse; }

bool keepsExtendedAttributes(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / "xattr-probe";
  writeFile(probe, "");
  const bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  std::filesystem::remove(probe);
  return kept;
}

void MarkRoads::SetUp() {
  if (GetParam().attributes && !keepsExtendedAttributes(appFolder_.path())) {
    GTEST_SKIP() << "no extended attributes on " << appFolder_.path();
  }
  refuseExtendedAttributes(!GetParam().attributes);
  refuseUnnamedFiles(!GetParam().unnamedFiles);
  keepMadeFilesJournalIn(appFolder_.path());
}

void MarkRoads::TearDown() {
  keepMadeFilesJournalIn({});
  refuseExtendedAttributes(false);
  refuseUnnamedFiles(false);
}

std::string MarkRoads::journalText() const { return readFile(appFolder_.path() / kMadeFilesJournalName); }

}  // namespace test

namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::MarkRoads;
using test::readFile;
using test::writeFile;

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Runs f in a child process that ends without cleaning up (as a kill would end it) and returns
// the line it gave back ("" when it failed).
std::string inChild(const std::function<std::string()>& f) {
  int said[2];
  EXPECT_EQ(::pipe(said), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(said[0]);
    std::string line;
    try {
      line = f();
    } catch (const std::exception& e) {
      line = std::string("threw: ") + e.what();
    }
    if (::write(said[1], line.data(), line.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(said[1]);
  std::string line;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(said[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(said[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return line;
}

using MadeFilesOnEveryRoad = MarkRoads;
INSTANTIATE_TEST_SUITE_P(Roads, MadeFilesOnEveryRoad, test::kMarkRoads, test::markRoadName);

// What a killed run left is swept only while its name still leads to the very thing that was
// made there: the user's own file or folder put in a leftover's place under its name stays, and so
// does a copy of a leftover put in its place. Entries whose thing is gone are dropped.
TEST_P(MadeFilesOnEveryRoad, ALeftoverIsToldByItsIdentityNeverByItsName) {
  test::TempDir dir;
  const fs::path swept = test::leaveKilledTemporary(dir / "project.json");
  const fs::path replaced = test::leaveKilledTemporary(dir / "series.json");
  const fs::path copied = test::leaveKilledTemporary(dir / "config.json");
  const fs::path sweptFolder = test::leaveKilledWorkFolder(dir.path(), "export-");
  const fs::path replacedFolder = test::leaveKilledWorkFolder(dir.path(), "export-");
  writeFile(dir / "users", "the user's");
  fs::rename(dir / "users", replaced);
  fs::copy_file(copied, dir / "copy");
  fs::rename(dir / "copy", copied);
  test::writeFileMakingFolders(dir / "users" / "draft.mp4", "the user's");
  fs::remove(replacedFolder / "mixed_audio.wav");
  fs::rename(dir / "users", replacedFolder);

  removeStaleTemporaries(dir.path());
  removeUnheldWorkFolders(dir.path(), "export-");

  EXPECT_FALSE(fs::exists(swept));
  EXPECT_FALSE(fs::exists(sweptFolder));
  EXPECT_EQ(readFile(replaced), "the user's");
  EXPECT_EQ(readFile(copied), "partial");
  EXPECT_EQ(readFile(replacedFolder / "draft.mp4"), "the user's");
  // No entry outlives what it named.
  if (!GetParam().attributes) {
    EXPECT_EQ(journalText(), "");
  }
}

// A work folder placed under its final name is no leftover any more; one not placed is.
TEST_P(MadeFilesOnEveryRoad, APlacedWorkFolderLosesItsMark) {
  test::TempDir dir;
  {
    HeldWorkFolder work(dir.path(), ".install-");
    writeFile(fs::path(work.path()) / "SKILL.md", "x");
    EXPECT_TRUE(isMarkedWorkFolder(work.path()));
    work.placeAs("skill");
    EXPECT_EQ(work.path(), (dir / "skill").string());
    EXPECT_FALSE(isMarkedWorkFolder(dir / "skill"));
    HeldWorkFolder second(dir.path(), ".install-");
    EXPECT_EQ(errorOf([&] { second.placeAs("skill"); }),
              "rename " + second.path() + " " + (dir / "skill").string() + ": file exists");
    fs::remove(second.path());
  }
  removeUnheldWorkFolders(dir.path(), ".install-");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"skill"});
  EXPECT_EQ(readFile(dir / "skill" / "SKILL.md"), "x");
  if (!GetParam().attributes) {
    EXPECT_EQ(journalText(), "");
  }
}

// A process that is not dumpable reaches no program through its descriptors: its own writes
// still go through a marked temporary, a program's output is refused with a reason and leaves
// nothing, and what a kill leaves is swept.
TEST_P(MadeFilesOnEveryRoad, AProcessThatIsNotDumpableMarksAndIsSwept) {
  test::TempDir dir;
  const std::string said = inChild([&] {
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) return std::string("prctl failed");
    writeFileAtomic(dir / "settings.json", "{}");
    const std::string refused =
        errorOf([&] { replaceFileWith(dir / "out.mp4", [](const std::string& p) { writeFile(p, "x"); }); });
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto* left = new TemporaryFile(folder, dir / "project.json");
    if (::write(left->fd(), "partial", 7) != 7) return std::string("write failed");
    return left->name() + "\n" + refused;
  });
  const size_t cut = said.find('\n');
  ASSERT_NE(cut, std::string::npos) << said;
  const std::string left = said.substr(0, cut);
  EXPECT_EQ(said.substr(cut + 1), "open " + (dir / "out.mp4").string() + ": no path leads to the temporary file");
  EXPECT_EQ(readFile(dir / "settings.json"), "{}");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"settings.json", left}));
  removeStaleTemporaries(dir.path());
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"settings.json"});
  if (!GetParam().attributes) {
    EXPECT_EQ(journalText(), "");
  }
}

// Runs f with every descriptor but `spare` in use.
void withSpareDescriptors(int spare, const std::function<void()>& f) {
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  EXPECT_EQ(errno, EMFILE);
  for (int i = 0; i < spare && !taken.empty(); ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
  f();
  for (int fd : taken) ::close(fd);
}

// Every descriptor but a few in use: whatever cannot be made says why ("too many open files") and
// leaves nothing behind, however far it got; with enough spare, each is made.
TEST_P(MadeFilesOnEveryRoad, DescriptorsExhaustedLeaveNothingAndSayWhy) {
  test::TempDir dir;
  const int folderFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folderFd, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string tooMany = errnoMessage(EMFILE);
  for (int spare = 0; spare <= 4; ++spare) {
    std::optional<TemporaryFile> tmp;
    std::string error;
    withSpareDescriptors(spare, [&] { error = errorOf([&] { tmp.emplace(folderFd, dir / "out.mp4"); }); });
    if (tmp) {
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{tmp->name()});
    } else {
      EXPECT_EQ(error, "open " + (dir / "out.mp4").string() + ": " + tooMany) << spare;
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{}) << spare;
    }
    EXPECT_TRUE(tmp || spare < 4) << error;
    tmp.reset();

    std::optional<HeldWorkFolder> work;
    withSpareDescriptors(spare, [&] { error = errorOf([&] { work.emplace(dir.path(), "export-"); }); });
    if (work) {
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{fs::path(work->path()).filename().string()});
      ::rmdir(work->path().c_str());
    } else {
      EXPECT_EQ(error, "mkdirtemp " + (dir / "export-*").string() + ": " + tooMany) << spare;
      const std::set<std::string> left = namesIn(dir.path());
      EXPECT_TRUE(left.empty()) << spare << ": " << *left.begin() << " and " << left.size() - 1 << " more";
    }
    EXPECT_TRUE(work || spare < 4) << error;
    work.reset();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ::close(folderFd);
  if (!GetParam().attributes) {
    EXPECT_EQ(journalText(), "");
  }
}

}  // namespace
}  // namespace tarvio
