/*
 * Tests how a project file from an outside folder is taken into the store, how files are put into
 * a project's folder, and the rules for relative paths, name order and processing mode. The
 * opening tests write a record to a temporary folder, open it through the manager, then compare
 * the project, the recorded external folder and the files on disk, which have to agree. errorOf
 * turns a thrown error into its text, and an empty string means nothing was thrown.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "app/app_project.h"
#include "models/project.h"
#include "projects/project_file_service.h"
#include "projects/project_locations.h"
#include "projects/project_manager.h"
#include "support/store_fixtures.h"
#include "util/natural_order.h"

using namespace tarvio;
using tarvio::test::errorOf;
using tarvio::test::fileMode;
using tarvio::test::StoreFixture;
using tarvio::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The name follows from the ID, "n-rb" for "rb", so a test can tell from it which copy of a
// project it got back.
Project record(const std::string& id, const std::string& status = "analyzed") {
  Project p;
  p.id = id;
  p.name = "n-" + id;
  p.serviceMode = "local";
  p.status = status;
  p.subtitles = NullableList<SubtitleItem>::emptyList();
  return p;
}

// The file name is fixed, so a second write into the same folder replaces the first. Projects that
// are opened side by side each need their own TempDir, because the folder of the opened file
// becomes that project's folder.
fs::path writeOutside(const TempDir& d, const Project& p) {
  fs::path f = d / "project.json";
  tarvio::test::writeFile(f, encodeProjectFile(p));
  return f;
}

}  // namespace

// ---- OpenProjectFile ---------------------------------------------------------------------------

TEST(OpenProjectFile, CopyOutsideBecomesTheProjectFolder) {
  StoreFixture s;
  Project p = s.pm->CreateProject("orig", "/v.mp4");
  std::string internalBefore = s.read(s.projectFile(p.id));

  TempDir outside;
  // The copy keeps the ID and changes the name alone, so opening it has to redirect the existing
  // project, and the name shows which file was read.
  Project copy = s.pm->GetProject(p.id);
  copy.name = "copy";
  fs::path file = writeOutside(outside, copy);

  Project opened = s.pm->OpenProjectFile(file.string());
  EXPECT_EQ(opened.name, "copy");
  EXPECT_EQ(importedProjectDirectory(s.root(), p.id), outside.path().string());
  EXPECT_EQ(s.pm->EnsureProjectDirectory(p.id), outside.path());
  EXPECT_EQ(s.pm->ListProjects().front().name, "copy");

  // Later saves go to the new folder; the earlier one is left as it was.
  s.pm->UpdateProjectStatus(p.id, "failed");
  EXPECT_NE(s.read(file).find("\"status\": \"failed\""), std::string::npos);
  EXPECT_EQ(s.read(s.projectFile(p.id)), internalBefore);

  // Opening the internal file again records no external folder.
  s.pm->OpenProjectFile(s.projectFile(p.id).string());
  EXPECT_EQ(importedProjectDirectory(s.root(), p.id), "");
  EXPECT_EQ(s.pm->GetProject(p.id).name, "orig");
}

// Links are checked against the store when the file is opened. An ID that leads nowhere is
// emptied, and the child flag goes with the parent, so the project is listed by itself instead of
// hanging from something absent.
TEST(OpenProjectFile, LinksToMissingProjectsAndSeriesAreDropped) {
  StoreFixture s;
  TempDir outside;
  Project p = record("linked");
  p.parentId = "gone-parent";
  p.isLangChild = true;
  p.seriesId = "gone-series";
  p.status = "dubbing";  // a local dubbing cut off by a crash is recovered on import
  Project opened = s.pm->OpenProjectFile(writeOutside(outside, p).string());
  EXPECT_EQ(opened.parentId, "");
  EXPECT_FALSE(opened.isLangChild);
  EXPECT_EQ(opened.seriesId, "");
  EXPECT_EQ(opened.status, "failed");
  EXPECT_EQ(s.pm->ListProjects().front().id, "linked");  // now a main project

  Project lone = record("lone");
  lone.isLangChild = true;  // without a parent it cannot be a child
  TempDir other;
  EXPECT_FALSE(s.pm->OpenProjectFile(writeOutside(other, lone).string()).isLangChild);

  // A real parent is kept, and the child takes the parent's mode.
  Project parent = record("parent");
  parent.serviceMode = "remote";
  s.writeProject(parent);
  Project child = record("child");
  child.parentId = "parent";
  child.isLangChild = true;
  TempDir third;
  Project got = s.pm->OpenProjectFile(writeOutside(third, child).string());
  EXPECT_EQ(got.parentId, "parent");
  EXPECT_EQ(got.serviceMode, "remote");
}

TEST(OpenProjectFile, Refusals) {
  StoreFixture s;
  TempDir d;
  // An ID names a folder under projects, so blank ones, dots and separators are refused: ".." or
  // "a/b" would lead elsewhere. One TempDir serves the whole loop, as a refused file leaves its
  // folder unclaimed.
  for (const std::string id : {"", "   ", "..", ".", "a/b", "a\\b", "c:d"}) {
    EXPECT_EQ(errorOf([&] { s.pm->OpenProjectFile(writeOutside(d, record(id)).string()); }), "工程 ID 无效") << id;
  }
  Project self = record("self");
  self.parentId = "self";
  EXPECT_EQ(errorOf([&] { s.pm->OpenProjectFile(writeOutside(d, self).string()); }), "工程不能将自身设为父项目");

  EXPECT_EQ(errorOf([&] { s.pm->OpenProjectFile((d / "missing.json").string()); }),
            "读取工程失败: open " + (d / "missing.json").string() + ": no such file or directory");
  tarvio::test::writeFile(d / "bad.json", "{\"duration\": \"long\"}");
  // rfind from position 0 can match at the start alone, so this checks the prefix and leaves the
  // rest of the parser's message open.
  EXPECT_EQ(errorOf([&] { s.pm->OpenProjectFile((d / "bad.json").string()); }).rfind("解析工程失败: ", 0), 0u);
  // Nothing was recorded by the refusals.
  EXPECT_FALSE(fs::exists(s.root() / ".project-locations.json"));
}

// The file on disk says "analyzed", so the refusal has to come from the status the manager already
// holds, and no folder may be recorded on the way.
TEST(OpenProjectFile, BusyCachedProjectIsRefused) {
  StoreFixture s;
  for (const char* status : {"dubbing", "analyzing", "exporting"}) {
    Project p = record(std::string("busy-") + status, status);
    s.pm->UpdateProject(p);  // cached while running
    TempDir d;
    EXPECT_EQ(errorOf([&] { s.pm->OpenProjectFile(writeOutside(d, record(p.id)).string()); }),
              "该工程仍有任务进行中，请先停止任务再重新打开");
    EXPECT_EQ(importedProjectDirectory(s.root(), p.id), "");
  }
}

TEST(OpenProjectFile, FailingSaveRollsBackCacheModeAndFolderRecord) {
  // The folder vanishes (replaced by a file) between reading and storing: the final save fails.
  TempDir outside;
  ProjectStoreHooks h;
  // The hook acts on the outside folder alone, so loading "rb" from its internal folder passes
  // untouched. It holds outside by reference, which is why outside is declared before the fixture
  // and outlives it.
  h.hydrateDurationReview = [&](Project&, const fs::path& folder) {
    if (folder != outside.path()) return;
    fs::remove_all(folder);
    tarvio::test::writeFile(folder, "not a folder any more");
  };
  StoreFixture s(h);

  // A project cached from its internal folder, in remote mode as first seen.
  Project before = record("rb");
  before.serviceMode = "remote";
  s.writeProject(before);
  ASSERT_EQ(s.pm->GetProject("rb").serviceMode, "remote");

  Project imported = record("rb");
  imported.name = "imported";
  std::string err = errorOf([&] { s.pm->OpenProjectFile(writeOutside(outside, imported).string()); });
  EXPECT_EQ(err, "外部工程路径不是文件夹: " + outside.path().string());

  EXPECT_EQ(importedProjectDirectory(s.root(), "rb"), "");
  Project now = s.pm->GetProject("rb");
  EXPECT_EQ(now.name, "n-rb");
  EXPECT_EQ(s.pm->EnsureProjectDirectory("rb"), fs::absolute(s.root() / "projects" / "rb"));
  // An update that says local does not change the mode the manager has recorded, so reading back
  // "remote" shows that this record was restored as well as the cached project.
  Project local = now;
  local.serviceMode = "local";
  s.pm->UpdateProject(local);
  EXPECT_EQ(s.pm->GetProject("rb").serviceMode, "remote");  // the recorded mode came back

  // A project the store never held is forgotten again.
  fs::remove(outside.path());
  // The hook left a regular file at this path. With that removed, the folder is made again so that
  // the next open can read its project file and get as far as the hook.
  fs::create_directories(outside.path());
  std::string err2 = errorOf([&] { s.pm->OpenProjectFile(writeOutside(outside, record("fresh")).string()); });
  EXPECT_NE(err2, "");
  EXPECT_EQ(importedProjectDirectory(s.root(), "fresh"), "");
  EXPECT_NE(errorOf([&] { s.pm->GetProject("fresh"); }), "");
}

// ---- project file store ------------------------------------------------------------------------

TEST(ProjectFileService, SaveAndCopyStayInsideTheProjectFolder) {
  TempDir root;
  ProjectFileService svc(root.path().string());
  std::string path = svc.Save("p1", "notes.txt", "hello");
  EXPECT_EQ(path, (root / "projects" / "p1" / "notes.txt").string());
  EXPECT_EQ(tarvio::test::readFile(path), "hello");
  EXPECT_EQ(fileMode(path), 0644u);

  // One plain name, directly in the project's folder: no sub-folder, even one that exists.
  fs::create_directories(root / "projects" / "p1" / "sub");
  const std::string plainOnly = "文件名只能是一个名称，不能包含文件夹或路径: ";
  // The text is judged as given, not by where it leads: "./again.txt" would land in the folder
  // itself, yet it is refused. Backslash and colon are refused like a slash, although a file name
  // on this system may contain them.
  for (const char* bad : {"../escape.txt", "a/../../escape.txt", "/etc/passwd", "..", ".", "", "  ", "a/..",
                          "sub/a.txt", "./again.txt", "sub\\a.txt", "c:a.txt", "sub/translation.json"}) {
    EXPECT_EQ(errorOf([&] { svc.Save("p1", bad, "x"); }), plainOnly + bad) << bad;
  }
  for (const char* bad : {"", " ", "..", ".", "a/b", "a\\b", "/abs"}) {
    EXPECT_EQ(errorOf([&] { svc.Save(bad, "f.txt", "x"); }), "invalid project ID") << bad;
  }
  EXPECT_FALSE(fs::exists(root / "escape.txt"));
  EXPECT_FALSE(fs::exists(root / "projects" / "escape.txt"));
  EXPECT_TRUE(fs::is_empty(root / "projects" / "p1" / "sub"));

  tarvio::test::writeFile(root / "src.bin", std::string("\0\1\2", 3));
  std::string copied = svc.Copy((root / "src.bin").string(), "p2", "copy.bin");
  EXPECT_EQ(tarvio::test::readFile(copied), std::string("\0\1\2", 3));
  EXPECT_EQ(errorOf([&] { svc.Copy((root / "src.bin").string(), "p2", "media/../copy.bin"); }),
            plainOnly + "media/../copy.bin");
  EXPECT_EQ(errorOf([&] { svc.Copy("  ", "p2", "x"); }), "source path is required");
  EXPECT_EQ(errorOf([&] { svc.Copy((root / "nope").string(), "p2", "x"); }),
            "open source file: open " + (root / "nope").string() + ": no such file or directory");
}

// A project folder brought from elsewhere (and copied into a language child) may hold links: a
// folder link leads nowhere a write goes, and a link at a file's name is replaced, never written
// through. Both write beside the name and rename once whole, so a copy that fails half-way (the
// file size limit here) leaves the earlier file as it was, and nothing else.
TEST(ProjectFileService, LinksInTheFolderLeadNowhereAndAFailedCopyKeepsTheFile) {
  TempDir root;
  ProjectFileService svc(root.path().string());
  const fs::path folder = root / "projects" / "p1", autostart = root / "private" / "autostart";
  const fs::path canary = root / "private" / "notes.txt";
  fs::create_directories(folder);
  fs::create_directories(autostart);
  tarvio::test::writeFile(canary, "the user's notes");
  fs::create_directory_symlink(autostart, folder / "extras");
  fs::create_symlink(canary, folder / "notes.txt");
  // 256 KiB is four times the 64 KiB limit set further down, so the last copy is sure to be cut
  // off partway. The copy to linked.bin runs before that limit and is whole.
  tarvio::test::writeFile(root / "src.bin", std::string(256 << 10, 'v'));

  const std::string plainOnly = "文件名只能是一个名称，不能包含文件夹或路径: extras/evil.desktop";
  EXPECT_EQ(errorOf([&] { svc.Save("p1", "extras/evil.desktop", "[Desktop Entry]"); }), plainOnly);
  EXPECT_EQ(errorOf([&] { svc.Copy((root / "src.bin").string(), "p1", "extras/evil.desktop"); }), plainOnly);
  EXPECT_TRUE(fs::is_empty(autostart));

  EXPECT_EQ(svc.Save("p1", "notes.txt", "the page's bytes"), (folder / "notes.txt").string());
  EXPECT_FALSE(fs::is_symlink(folder / "notes.txt"));
  EXPECT_EQ(tarvio::test::readFile(folder / "notes.txt"), "the page's bytes");
  EXPECT_EQ(tarvio::test::readFile(canary), "the user's notes");
  fs::create_symlink(canary, folder / "linked.bin");
  svc.Copy((root / "src.bin").string(), "p1", "linked.bin");
  EXPECT_FALSE(fs::is_symlink(folder / "linked.bin"));
  EXPECT_EQ(tarvio::test::readFile(canary), "the user's notes");

  tarvio::test::writeFile(folder / "kept.bin", "the earlier copy");
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit fails
  // with an error that the service can report.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  // Lowering the soft limit alone lets the test raise it again afterwards without special rights.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The message is kept and compared after the limit and the handler are back, so that the test's
  // own output and files are not held to 64 KiB.
  const std::string failure = errorOf([&] { svc.Copy((root / "src.bin").string(), "p1", "kept.bin"); });
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(failure.rfind("copy project file: ", 0), 0u) << failure;
  EXPECT_EQ(tarvio::test::readFile(folder / "kept.bin"), "the earlier copy");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"extras", "kept.bin", "linked.bin", "notes.txt"}));
}

// The stores read records back from a project's folder, and the application and the services it
// starts read its media there by name: nothing from outside is written under such a name.
TEST(ProjectFileService, NamesReadBackAreNotWritten) {
  TempDir root;
  ProjectFileService svc(root.path().string());
  tarvio::test::writeFile(root / "src.bin", "x");
  const std::string refusal = "不能以此名称写入工程文件夹（应用会把它当作工程数据或媒体读取）: ";
  // The match ignores case, as PROJECT.JSON shows, and .hidden is refused for its leading dot,
  // though it is no record's name.
  for (const char* name : {"project.json", "lipsync_state.json", "translation.json", "PROJECT.JSON",
                           ".project-locations.json", ".hidden"}) {
    EXPECT_EQ(errorOf([&] { svc.Save("p1", name, "{}"); }), refusal + name) << name;
    EXPECT_EQ(errorOf([&] { svc.Copy((root / "src.bin").string(), "p1", name); }), refusal + name) << name;
  }
  // Save writes no media name; Copy leaves media names to its caller's check of the source.
  for (const char* name : {"clip.mp4", "vocal.wav", "ori_1.WAV", "cover.png"}) {
    EXPECT_EQ(errorOf([&] { svc.Save("p1", name, "#EXTM3U\n"); }), refusal + name) << name;
  }
  // Save has just refused this same name. Copy takes it even though src.bin holds a single letter
  // and no audio, so a caller has to check the source first.
  EXPECT_EQ(svc.Copy((root / "src.bin").string(), "p1", "vocal.wav"),
            (root / "projects" / "p1" / "vocal.wav").string());
  EXPECT_EQ(svc.Save("p1", "notes.srt", "1"), (root / "projects" / "p1" / "notes.srt").string());
  for (const char* name : {"project.json", "translation.json", ".hidden", "clip.mp4"}) {
    EXPECT_FALSE(fs::exists(root / "projects" / "p1" / name)) << name;
  }
}

// A path passes when it stays at or below its start once ".." is worked out: "a/../b" comes to
// "b", while "a//..//..//b" comes to "../b" and fails. This is looser than the plain-name rule of
// Save and Copy, which refuses "sub/a.txt".
TEST(ProjectFileService, RelativePathRule) {
  EXPECT_TRUE(validateRelativePath("a.txt"));
  EXPECT_TRUE(validateRelativePath("sub/a.txt"));
  EXPECT_TRUE(validateRelativePath("a/../b"));
  EXPECT_TRUE(validateRelativePath("..\\x"));  // a plain file name on this system
  EXPECT_TRUE(validateRelativePath("..x"));
  EXPECT_FALSE(validateRelativePath("../a"));
  EXPECT_FALSE(validateRelativePath("./../a"));
  EXPECT_FALSE(validateRelativePath("a//..//..//b"));
  EXPECT_FALSE(validateRelativePath("/a"));
  // The length of 10 keeps the bytes after the NUL. Without it the string would be just "a", and
  // the climb behind the NUL would go untested.
  EXPECT_FALSE(validateRelativePath(std::string("a\0/../../b", 10)));
  EXPECT_EQ(cleanPath("a//b/./c/.."), "a/b");
  // A relative path keeps its leading ".." parts because nothing comes before them to cancel,
  // while at the root ".." has nowhere to go and is dropped.
  EXPECT_EQ(cleanPath("../../x"), "../../x");
  EXPECT_EQ(cleanPath("/../x"), "/x");
}

// ---- helpers of the application object --------------------------------------------------------

TEST(NaturalOrder, Table) {
  EXPECT_TRUE(naturalLess("ep2", "ep10"));
  EXPECT_FALSE(naturalLess("ep10", "ep2"));
  EXPECT_FALSE(naturalLess("A1", "a1"));
  EXPECT_FALSE(naturalLess("a1", "A1"));
  EXPECT_TRUE(naturalLess("ep1", "ep1a"));
  EXPECT_TRUE(naturalLess("ep7", "ep07"));  // equal numbers: the shorter text first
  EXPECT_TRUE(naturalLess("Episode 9.mp4", "episode 10.mp4"));
  // Compared byte by byte, 第10集 would come before 第2集, because the character 1 sorts before 2.
  std::vector<std::string> names = {"第10集.mp4", "第2集.mp4", "第1集.mp4"};
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return naturalLess(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"第1集.mp4", "第2集.mp4", "第10集.mp4"}));
}

TEST(ExecutionMode, ParentsAndSeriesMustBeLocal) {
  StoreFixture s;
  Project remoteMain = record("main", "analyzed");
  remoteMain.serviceMode = "remote";
  s.writeProject(remoteMain);
  Project child = record("child");
  child.parentId = "main";
  child.serviceMode = "local";
  s.writeProject(child);  // written directly, as an old file would be
  const std::string cloud = "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理";
  // The child itself is local, so this refusal comes from its remote parent. The next check asks
  // for an unknown mode on the same child and gets the mode error, which shows that the requested
  // mode is judged before the parent.
  EXPECT_EQ(errorOf([&] { checkProjectExecutionMode(*s.pm, "child", "local"); }), cloud);
  EXPECT_EQ(errorOf([&] { checkProjectExecutionMode(*s.pm, "child", "cloud"); }), "无效的项目处理方式: \"cloud\"");

  // Each is the other's parent, so climbing from loopA leads to loopB and back again. The check
  // has to stop with an error here, or it would not end.
  Project a = record("loopA");
  a.parentId = "loopB";
  Project b = record("loopB");
  b.parentId = "loopA";
  s.writeProject(a);
  s.writeProject(b);
  EXPECT_EQ(errorOf([&] { checkProjectExecutionMode(*s.pm, "loopA", ""); }), "项目父级关系异常");

  Series ser;
  ser.id = "rs";
  ser.serviceMode = "remote";
  s.writeSeries(ser);
  Project ep = record("ep");
  ep.seriesId = "rs";
  s.writeProject(ep);
  EXPECT_EQ(errorOf([&] { checkProjectExecutionMode(*s.pm, "ep", "local"); }), cloud);

  Project ok = record("ok");
  s.writeProject(ok);
  std::string askedMode;
  // The factory notes the mode it is asked for: " Local " arrives as "local", trimmed and in lower
  // case. An empty pointer is enough as its result, since only the mode is compared.
  auto svc = getAIServiceForProject(*s.pm, "ok", " Local ", [&](const std::string& mode) {
    askedMode = mode;
    return std::shared_ptr<IAIService>();
  });
  EXPECT_EQ(askedMode, "local");
  EXPECT_EQ(
      errorOf([&] { checkProjectExecutionMode(*s.pm, "missing", "local"); }).rfind("project not found: missing", 0),
      0u);
}
