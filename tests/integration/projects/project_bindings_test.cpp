// The bound project methods through the Bindings table, on a real store on disk: the same path the
// window shells take (they look the method up by name and pass the JSON argument array).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_project.h"
#include "models/project.h"
#include "platform/bindings.h"
#include "platform/path_grants.h"
#include "platform/window_shell.h"
#include "projects/project_locations.h"
#include "projects/project_manager.h"
#include "support/store_fixtures.h"

using namespace tarvio;
using nlohmann::json;
using tarvio::test::errorOf;
using tarvio::test::StoreFixture;
namespace fs = std::filesystem;

namespace {

// A window shell without a window. Of its overrides only openFileDialog has an effect: it records
// the title and filters it was given and hands back the preset answer. The other dialogs return
// nullopt, and the rest do nothing.
class DialogShell : public WindowShell {
 public:
  // Left unset, it plays a dialog closed without a choice, which OpenProjectFromFile turns into
  // the error "cancelled". A test sets a path here before the call that should receive it.
  std::optional<std::string> answer;
  std::string lastTitle;
  std::vector<FileFilter> lastFilters;

  void run(const WindowOptions&) override {}
  void show() override {}
  void quit() override {}
  void emit(const std::string&, const json&) override {}
  // Returns a callable that does nothing rather than an empty std::function, because calling an
  // empty one throws std::bad_function_call.
  std::function<void()> onEvent(const std::string&, EventHandler) override {
    return [] {};
  }
  void logInfo(const std::string&) override {}
  void logError(const std::string&) override {}
  std::optional<std::string> openFileDialog(const std::string& title, const std::vector<FileFilter>& filters) override {
    lastTitle = title;
    lastFilters = filters;
    return answer;
  }
  std::optional<std::string> openDirectoryDialog(const std::string&) override { return std::nullopt; }
  std::optional<std::string> saveFileDialog(const std::string&, const std::string&,
                                            const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  std::string interfaceOrigin() const override { return ""; }
};

// Wires a store, the shell and the path grants into one Bindings table and records what the
// callbacks receive. The callbacks capture this, so a Harness must stay where it was constructed:
// a copy or move would leave them pointing at the old object.
struct Harness {
  StoreFixture store;
  DialogShell shell;
  Bindings bindings;
  std::vector<std::string> logs;
  // Filled in call order and never cleared, so the tests' indexes count each earlier call in the
  // same test.
  std::vector<fs::path> openedFolders, shownFiles;
  int recoveries = 0;
  PathGrants grants;

  explicit Harness(ProjectStoreHooks hooks = {}) : store(std::move(hooks)) {
    ProjectBindingDeps deps;
    deps.store = store.pm.get();
    deps.shell = [this]() -> WindowShell* { return &shell; };
    deps.log = [this](const std::string& m) { logs.push_back(m); };
    // Counts its calls, so a test can tell which bound methods run the recovery.
    deps.recoverCompletedLocalDubbing = [this](Project&) {
      ++recoveries;
      return false;
    };
    deps.openFolder = [this](const fs::path& p) { openedFolders.push_back(p); };
    deps.showFile = [this](const fs::path& p) { shownFiles.push_back(p); };
    // What App checks: here only the store's own project folders are a source.
    grants.grantOwnedFolder((store.root() / "projects").string());
    // An empty result from the grants becomes an exception naming the path. The CopyFile checks
    // compare this whole text, so a change here must be made there too.
    deps.openSource = [this](const std::string& source) {
      std::optional<SourceFile> file = grants.openSource(source, kMaxMediaSourceBytes);
      if (!file) throw Error("只能使用通过文件选择对话框选择的文件: " + source);
      return std::move(*file);
    };
    // Notes each file SaveFile writes. Without it, such a file would pass as a source simply
    // because it lies in the granted projects folder.
    deps.pageWrote = [this](const std::string& path) { grants.notePageWritten(path); };
    // Either ground is enough: a path picked in a dialog, or one inside a granted folder. Throwing
    // is the refusal; returning lets the call go on to showFile.
    deps.checkShown = [this](const std::string& path) {
      if (!grants.chosenInDialog(path) && !grants.sourceGranted(path)) throw Error("只能打开: " + path);
    };
    registerProjectBindings(bindings, deps);
  }
  json call(const std::string& name, json args = json::array()) { return bindings.call(name, args); }
};

}  // namespace

TEST(ProjectBindings, CreateSaveListGetDelete) {
  Harness h;
  // Projects are created by the import of a video; here through the store directly.
  Project created = h.store.pm->CreateProject("第一个", "/videos/a.mp4");

  json listed = h.call("ListProjects");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], created.id);
  // The listing carries null for subtitles, while GetProject below returns an empty array for the
  // same project. The interface has to cope with both forms.
  EXPECT_TRUE(listed[0]["subtitles"].is_null());

  json got = h.call("GetProject", json::array({created.id}));
  EXPECT_EQ(got["name"], "第一个");
  EXPECT_EQ(got["subtitles"], json::array());
  EXPECT_TRUE(got["tracks"].is_null());
  // Exactly one, although ListProjects ran before: listing does not trigger the recovery, loading
  // a single project does.
  EXPECT_EQ(h.recoveries, 1);

  // The interface edits and saves the record it got.
  got["name"] = "改名";
  got["serviceMode"] = "remote";  // the mode stays what the store saw
  // The segment is sent without originalTextTranslated, so the value found after the next load can
  // only have been filled in from textTranslated.
  got["subtitles"] = json::array({{{"id", "s1"}, {"startTime", 1}, {"endTime", 2}, {"textTranslated", "hi"}}});
  EXPECT_TRUE(h.call("SaveProject", json::array({got})).is_null());
  json again = h.call("GetProject", json::array({created.id}));
  EXPECT_EQ(again["name"], "改名");
  EXPECT_EQ(again["serviceMode"], "local");
  ASSERT_EQ(again["subtitles"].size(), 1u);
  // The load migration filled the snapshot of the new segment and stored it.
  EXPECT_EQ(again["subtitles"][0]["originalTextTranslated"], "hi");
  // Reads the file itself, to show that GetProject wrote the filled value back and did not just
  // return it. The search text includes the space after the colon, so it also depends on how the
  // file is formatted.
  EXPECT_NE(h.store.read(h.store.projectFile(created.id)).find("\"originalTextTranslated\": \"hi\""),
            std::string::npos);

  EXPECT_EQ(errorOf([&] {
              h.call("SaveProject", json::array({json::object({{"name", "x"}})}));
            }),
            "project ID is required");

  h.call("DeleteProject", json::array({created.id}));
  EXPECT_TRUE(h.call("ListProjects").empty());
  EXPECT_FALSE(fs::exists(h.store.root() / "projects" / created.id));
  // Joined to the projects folder, ".." would name the store root, so the id must be rejected
  // before anything is removed. The next check confirms the root still exists.
  EXPECT_EQ(errorOf([&] { h.call("DeleteProject", json::array({".."})); }), "invalid project ID: \"..\"");
  EXPECT_TRUE(fs::exists(h.store.root()));
  // Deleting it again, or an id that never was, is an error and leaves no folder behind.
  for (const std::string& id : {created.id, std::string("never_was")}) {
    EXPECT_EQ(errorOf([&] { h.call("DeleteProject", json::array({id})); }), "project not found: " + id);
    EXPECT_FALSE(fs::exists(h.store.root() / "projects" / id)) << id;
  }
}

TEST(ProjectBindings, SaveFailureIsWrapped) {
  Harness h;
  Project p;
  p.id = "ep";
  p.seriesId = "missing-series";
  // Only the start is compared: the binding's own prefix followed by the store's "open " error.
  // What comes after it is left open.
  std::string err = errorOf([&] { h.call("SaveProject", json::array({toSortedJson(toJson(p))})); });
  EXPECT_EQ(err.rfind("failed to save project: open ", 0), 0u) << err;
}

// Builds a second table, since the Harness callback never throws. Only the store and the recovery
// are set, so GetProject has to work with the other callbacks empty. The thrown text must reach
// the caller behind the binding's prefix.
TEST(ProjectBindings, GetProjectRecoveryFailure) {
  Harness h;
  Project p = h.store.pm->CreateProject("a", "/a.mp4");
  Bindings b;
  ProjectBindingDeps deps;
  deps.store = h.store.pm.get();
  deps.recoverCompletedLocalDubbing = [](Project&) -> bool { throw Error("读取 translation.json 失败"); };
  registerProjectBindings(b, deps);
  EXPECT_EQ(errorOf([&] { b.call("GetProject", json::array({p.id})); }),
            "恢复本地配音结果失败: 读取 translation.json 失败");
}

TEST(ProjectBindings, OpenProjectFromFileUsesTheDialog) {
  Harness h;
  EXPECT_EQ(errorOf([&] { h.call("OpenProjectFromFile"); }), "cancelled");
  EXPECT_EQ(h.shell.lastTitle, "Open Project File");
  ASSERT_EQ(h.shell.lastFilters.size(), 2u);
  EXPECT_EQ(h.shell.lastFilters[0].displayName, "Project Files");
  EXPECT_EQ(h.shell.lastFilters[0].pattern, "project.json");
  EXPECT_EQ(h.shell.lastFilters[1].pattern, "*.json");

  tarvio::test::TempDir outside;
  Project p;
  p.id = "imported";
  p.name = "外部";
  p.serviceMode = "local";
  tarvio::test::writeFile(outside / "project.json", encodeProjectFile(p));
  h.shell.answer = (outside / "project.json").string();
  json got = h.call("OpenProjectFromFile");
  EXPECT_EQ(got["id"], "imported");
  ASSERT_FALSE(h.logs.empty());
  EXPECT_EQ(h.logs.back(), "[ProjectImport] projectId=imported directory=" + outside.path().string() + " parentId=");

  // No such file was written, so reading fails after the dialog has answered. The error goes to
  // the caller and also to the log, there together with the chosen path.
  h.shell.answer = (outside / "none.json").string();
  EXPECT_EQ(errorOf([&] { h.call("OpenProjectFromFile"); }).rfind("读取工程失败: ", 0), 0u);
  EXPECT_EQ(h.logs.back().rfind("[ProjectImport] path=" + *h.shell.answer + " error=读取工程失败: ", 0), 0u);
}

TEST(ProjectBindings, FoldersAndFiles) {
  Harness h;
  Project p = h.store.pm->CreateProject("a", "/a.mp4");
  h.call("OpenProjectFolder", json::array({p.id}));
  ASSERT_EQ(h.openedFolders.size(), 1u);
  EXPECT_EQ(h.openedFolders[0], fs::absolute(h.store.root() / "projects" / p.id));
  EXPECT_EQ(errorOf([&] { h.call("OpenProjectFolder", json::array({""})); }), "project ID is required");
  // A malformed id gets the directory prefix in front of the store's message, while the empty id
  // above is refused with a plain message of its own.
  EXPECT_EQ(errorOf([&] { h.call("OpenProjectFolder", json::array({"a/b"})); }),
            "failed to get project directory: invalid project ID: \"a/b\"");

  // Shown only where a dialog pointed (or in the application's own folders).
  EXPECT_EQ(errorOf([&] { h.call("OpenFileInExplorer", json::array({"/tmp/out.mp4"})); }), "只能打开: /tmp/out.mp4");
  // The same path was refused just before, so this grant alone makes the difference. The test
  // never creates the file.
  h.grants.grantSaveTarget("/tmp/out.mp4");
  h.call("OpenFileInExplorer", json::array({"/tmp/out.mp4"}));
  // One entry after two calls: the refused one never reached showFile.
  ASSERT_EQ(h.shownFiles.size(), 1u);
  EXPECT_EQ(h.shownFiles[0], "/tmp/out.mp4");
  EXPECT_EQ(errorOf([&] { h.call("OpenFileInExplorer", json::array({""})); }), "file path is required");

  // OpenFolder shows a folder as it is and a file's folder for a file.
  const fs::path folder = h.store.root() / "projects" / p.id;
  tarvio::test::writeFile(folder / "result.mp4", "x");
  h.call("OpenFolder", json::array({(folder / "result.mp4").string()}));
  h.call("OpenFolder", json::array({folder.string()}));
  // Three, because OpenProjectFolder at the top of the test already added the first entry. Indexes
  // 1 and 2 belong to the file and the folder, and both give the same folder.
  ASSERT_EQ(h.openedFolders.size(), 3u);
  EXPECT_EQ(h.openedFolders[1], fs::absolute(folder));
  EXPECT_EQ(h.openedFolders[2], fs::absolute(folder));
  EXPECT_EQ(h.logs.back(), "[OpenFolder] Opening path: " + folder.string());
  EXPECT_EQ(errorOf([&] { h.call("OpenFolder", json::array({""})); }), "path is required");

  // Bytes arrive as base64 (a Go byte slice's JSON form) or as a list of numbers.
  json path = h.call("SaveFile", json::array({p.id, "a.txt", "aGVsbG8="}));
  EXPECT_EQ(tarvio::test::readFile(path.get<std::string>()), "hello");
  // 104 and 105 are the character codes of "h" and "i".
  path = h.call("SaveFile", json::array({p.id, "b.txt", json::array({104, 105})}));
  EXPECT_EQ(tarvio::test::readFile(path.get<std::string>()), "hi");
  // The content is valid base64, so the name alone causes the refusal. Joined to the project's
  // folder, "../x" would land one level up, among the projects.
  EXPECT_EQ(errorOf([&] {
              h.call("SaveFile", json::array({p.id, "../x", "aGk="}));
            }),
            "文件名只能是一个名称，不能包含文件夹或路径: ../x");
  // What the page wrote is not the application's own: it is no source. What the application wrote
  // there is.
  const fs::path written = h.store.root() / "projects" / p.id / "a.txt";
  EXPECT_EQ(errorOf([&] {
              h.call("CopyFile", json::array({written.string(), p.id, "c.txt"}));
            }),
            "只能使用通过文件选择对话框选择的文件: " + written.string());
  // Written straight to disk, not through SaveFile, so pageWrote never hears of it and the
  // folder's grant still covers it. It sits in the same folder as the refused a.txt.
  tarvio::test::writeFile(h.store.root() / "projects" / p.id / "own.txt", "hello");
  path = h.call("CopyFile", json::array({(h.store.root() / "projects" / p.id / "own.txt").string(), p.id, "c.txt"}));
  EXPECT_EQ(tarvio::test::readFile(path.get<std::string>()), "hello");
  // A file the source check does not pass is never copied.
  tarvio::test::writeFile(h.store.root() / "key.txt", "secret");
  // key.txt lies in the store root, one level above the projects folder, and only that folder was
  // granted.
  EXPECT_EQ(errorOf([&] {
              h.call("CopyFile", json::array({(h.store.root() / "key.txt").string(), p.id, "k.mp4"}));
            }),
            "只能使用通过文件选择对话框选择的文件: " + (h.store.root() / "key.txt").string());
  // The refusal must also leave no target file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(h.store.root() / "projects" / p.id / "k.mp4"));
}
