// A folder the folder dialog returned is granted for what it was chosen for: one to write into gives
// no file to read, one to read from gives the media files directly in it and nothing to write.
#include "platform/path_grants.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_checks.h"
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
  // Granted: a video or a sound directly inside, under any spelling without "..". Not: a hidden
  // file, another kind of file, a file in a sub-folder or outside, any link (one beside it is
  // read by its own name), a media name on a link to another kind of file.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {f.videos / "ep1.mp4", true},         {f.videos / "EP2.MKV", true},          {f.videos / "voice.wav", true},
      {f.videos / "." / "ep1.mp4", true},   {f.videos / "link-in.mp4", false},     {f.videos / ".hidden.mp4", false},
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

// Runs f in a child process in which openat2 fails with ENOSYS, as on a system without it: 0 when f
// held, 1 when it did not, more when the child could not be set up.
int withoutOpenat2(const std::function<bool()>& f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(2);
    }
    open_how how{};
    how.flags = O_RDONLY;
    if (::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) != -1 || errno != ENOSYS) ::_exit(3);
    ::_exit(f() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 4;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

// What a grant hands out is the file beneath it that the name reaches without a link or a "..":
// a picked folder holding a relative link into a private folder gives no way round to the private
// file of the same name, whichever grant the name falls under.
TEST(PathGrants, ANameIsResolvedBeneathItsGrantWithoutALinkOrAClimb) {
  test::TempDir tmp;
  const fs::path priv = tmp / "private", picked = tmp / "picked", owned = tmp / "owned";
  for (const auto& d : {priv / "sub", picked, owned / "dir"}) fs::create_directories(d);
  for (const auto& name : {"ep.mp4", "notes.md"}) {
    test::writeFile(priv / name, "private");
    test::writeFile(picked / name, "picked");
    test::writeFile(owned / name, "owned");
  }
  test::writeFile(owned / "dir" / "x.mp4", "owned x");
  for (const auto& base : {picked, owned}) fs::create_symlink("../private/sub", base / "l");
  fs::create_symlink("dir", owned / "dl");
  PathGrants grants;
  grants.grantReadFolder(picked.string());
  grants.grantOpenedFile((picked / "notes.md").string());
  const auto p = [](const fs::path& base, const std::string& rest) { return base.string() + "/" + rest; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      // name, the bytes read through the file handed out ("" when refused)
      {p(picked, "ep.mp4"), "picked"},
      {p(picked, "l/../ep.mp4"), ""},
      {p(picked, "notes.md"), "picked"},
      {p(picked, "l/../notes.md"), ""},
      {p(picked, "l/../../private/ep.mp4"), ""},
      {p(owned, "ep.mp4"), "owned"},
      {p(owned, "./dir//x.mp4"), "owned x"},
      {p(owned, "l/../ep.mp4"), ""},
      {p(owned, "dir/../ep.mp4"), ""},
      {p(owned, "dl/x.mp4"), ""},
      {p(owned, "l/../../private/notes.md"), ""},
  };
  // The names whose answer is not the one expected.
  const auto wrong = [&] {
    std::string out;
    for (const auto& [name, bytes] : cases) {
      std::optional<SourceFile> file = grants.openSource(name, kMaxDataSourceBytes, {owned});
      const std::string read = file ? test::readFile(file->readerPath()) : "";
      if (read != bytes || grants.sourceGranted(name, {owned}) != !bytes.empty()) out += name + " ";
    }
    // The application's side alike.
    for (const auto& [name, owns] : std::vector<std::pair<std::string, bool>>{{p(owned, "ep.mp4"), true},
                                                                              {p(owned, "new.wav"), true},
                                                                              {p(owned, "l/../ep.mp4"), false},
                                                                              {p(owned, "dl/x.mp4"), false},
                                                                              {p(owned, "l/new.wav"), false}}) {
      if (grants.ownedSource(name, {owned}) != owns) out += name + " ";
    }
    return out;
  };
  EXPECT_EQ(wrong(), "");
  // Where the system has no openat2, the walk of single steps answers the same.
  EXPECT_EQ(withoutOpenat2([&] { return wrong().empty(); }), 0);
}

// The open dialog grants the file it returned, known by device and inode: a picked link pointed
// elsewhere later, or another file put under the picked name, grants nothing; a file handed out
// before stays the one it was.
TEST(PathGrants, AFileTheOpenDialogReturnedIsGrantedOnlyWhileItIsThatFile) {
  test::TempDir tmp;
  const fs::path clip = tmp / "clip.mp4", secret = tmp / "secret.mp4", pick = tmp / "pick.mp4";
  test::writeFile(clip, "clip");
  test::writeFile(secret, "secret");
  fs::create_symlink(clip, pick);
  PathGrants grants;
  grants.grantOpenedFile(pick.string());
  std::optional<SourceFile> before = grants.openSource(pick.string(), kMaxDataSourceBytes);
  ASSERT_TRUE(before.has_value());
  fs::remove(pick);
  fs::create_symlink(secret, pick);
  EXPECT_FALSE(grants.sourceGranted(pick.string()));
  EXPECT_FALSE(grants.openSource(pick.string(), kMaxDataSourceBytes).has_value());
  EXPECT_EQ(test::readFile(before->readerPath()), "clip");
  EXPECT_FALSE(before->isAt(pick.string()));
  // A file renamed over the one picked.
  grants.grantOpenedFile(clip.string());
  EXPECT_TRUE(grants.sourceGranted(clip.string()));
  const fs::path fresh = tmp / "fresh";
  test::writeFile(fresh, "other bytes");
  fs::rename(fresh, clip);
  EXPECT_FALSE(grants.sourceGranted(clip.string()));
}

TEST(PathInside, StrictlyBelowAsWrittenAndNeverThroughAClimb) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  const Case cases[] = {
      {"/data/gen/x", "/data/gen", true},
      {"/data/gen/a/b.mp4", "/data/gen/", true},
      {"/data//gen/./x", "/data/./gen", true},
      {"/anything", "/", true},
      {"/data/gen", "/data/gen", false},
      {"/data/gen/a/../b", "/data/gen", false},
      {"/data/gen/../other/x", "/data/gen", false},
      {"/data/generated/x", "/data/gen", false},
      {"/data/Gen/x", "/data/gen", false},
      {"x", ".", true},
      {"../x", ".", false},
      {"", "/data", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace tarvio
