// The generation project store: creation defaults, loading repairs, backups, refusals and
// concurrent updates.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "generation/generation_project_manager.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;

namespace {

// Title, topic and style carry spaces at both ends, so a test that stores this input also shows
// the trimming. Each call returns a fresh input, so a test can spoil one field without touching
// the others.
CreateGenerationProjectInput brief() {
  CreateGenerationProjectInput in;
  in.Title = "  勾股定理  ";
  in.Topic = " 用动画讲清楚勾股定理 ";
  in.Style = " 简洁 ";
  return in;
}

// A well-formed id that no test obtains from Create, so it can stand for a project written by
// hand, one that is absent, or the valid part of a malformed path.
const std::string kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A stored record written by hand, as an older version or a damaged disk may leave it.
std::string legacyRecord(const std::string& id, const std::string& extra = "") {
  // The extra text lands inside the object after the scenes, so it must begin with a comma. A key
  // repeated there overrides the earlier one, which is how a caller replaces the bogus renderer
  // mode.
  return R"({"id":")" + id +
         R"(","title":"t","topic":"p","serviceMode":" LOCAL ","rendererMode":"bogus",)"
         R"("status":"awaiting_review","stage":"html","progress":40,"updatedAt":"2024-01-01T00:00:00Z",)"
         R"("scenes":[{"id":"s1","htmlStatus":"ready","htmlPath":"sources/hyperframes/s1.html"},)"
         R"({"id":"s2","rendererType":"manimce","visualPrompt":"一个三维立方体"},{"id":"s3"}])" +
         extra + "}";
}

TEST(GenerationStore, CreateFillsDefaultsAndWritesTheRecord) {
  TempDir dir;
  GenerationProjectManager store((dir / "gen").string());
  CreateGenerationProjectInput in = brief();
  // An unknown renderer mode and a blank service mode are not refused here: they become "auto" and
  // "local". The two skill ids differ only by spaces, so after trimming they are duplicates and
  // one remains.
  in.RendererMode = "cinema";
  in.ServiceMode = "  ";
  in.StyleSkillIDs = NullableList<std::string>{" ppt-animation ", "ppt-animation"};
  const GenerationProject p = store.Create(in);
  EXPECT_EQ(p.Title, "勾股定理");
  EXPECT_EQ(p.Topic, "用动画讲清楚勾股定理");
  EXPECT_EQ(p.Style, "简洁");
  EXPECT_EQ(p.Language, "zh");
  EXPECT_EQ(p.TargetDurationSec, 60);
  EXPECT_EQ(p.RendererMode, "auto");
  EXPECT_EQ(p.ServiceMode, "local");
  EXPECT_EQ(std::vector<std::string>(p.StyleSkillIDs), std::vector<std::string>{"ppt-animation"});
  EXPECT_EQ(p.Status, "draft");
  EXPECT_EQ(p.Stage, "idle");
  EXPECT_EQ(p.CreatedAt, p.UpdatedAt);
  EXPECT_EQ(store.ProjectDir(p.ID), store.Root() / p.ID);

  const fs::path file = store.Root() / p.ID / "generation.json";
  const auto stored = nlohmann::ordered_json::parse(readFile(file));
  EXPECT_EQ(stored["scriptLines"], nlohmann::ordered_json::array());
  EXPECT_EQ(stored["scenes"], nlohmann::ordered_json::array());
  EXPECT_FALSE(stored.contains("llmProvider"));
  // The ordered JSON type keeps the order of the file, so begin() is the first key written. The
  // plain type would sort the keys and hide a change of order.
  EXPECT_EQ(stored.begin().key(), "serviceMode");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves the permissions alone: 0100644 & 0777 is
  // 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(file.string() + ".bak"));  // nothing to back up at the first save

  CreateGenerationProjectInput given = brief();
  given.Language = " en ";
  given.TargetDurationSec = 30;
  given.RendererMode = "manim";
  const GenerationProject q = store.Create(given);
  // Unlike the title, a language that is given keeps its spaces.
  EXPECT_EQ(q.Language, " en ");
  EXPECT_EQ(q.TargetDurationSec, 30);
  EXPECT_EQ(q.RendererMode, "manim");
}

TEST(GenerationStore, TextCutInsideACharacterIsStoredAsReplacement) {
  // A style prompt cut at a byte limit may end inside a character.
  TempDir dir;
  GenerationProjectManager store((dir / "gen").string());
  CreateGenerationProjectInput in = brief();
  // The bytes e5 8d begin a three-byte character whose last byte is absent. Each stray byte gets
  // its own replacement character, hence two below. In the style, ff can never occur in UTF-8 and
  // gives one.
  in.StyleSkillPrompt = "skills \xe5\x8d";
  in.Style = "a\xff<b>";
  const GenerationProject p = store.Create(in);
  const std::string file = readFile(store.Root() / p.ID / "generation.json");
  EXPECT_NE(file.find(R"("styleSkillPrompt": "skills \ufffd\ufffd")"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("style": "a\ufffd\u003cb\u003e")"), std::string::npos) << file;
  EXPECT_EQ(store.Get(p.ID).StyleSkillPrompt, "skills \ufffd\ufffd");
}

TEST(GenerationStore, CreateRefusals) {
  TempDir dir;
  GenerationProjectManager store((dir / "gen").string());
  CreateGenerationProjectInput remote = brief();
  remote.ServiceMode = "remote";
  EXPECT_EQ(errorOf([&] { store.Create(remote); }), "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理");
  CreateGenerationProjectInput blank = brief();
  blank.Topic = "  ";
  EXPECT_EQ(errorOf([&] { store.Create(blank); }), "title and topic are required");
  CreateGenerationProjectInput skills = brief();
  skills.StyleSkillIDs = NullableList<std::string>{"nope"};
  EXPECT_EQ(errorOf([&] { store.Create(skills); }), "unknown built-in style skill \"nope\"");
  // All three refusals came before any write, so not even the root folder was made.
  EXPECT_FALSE(fs::exists(store.Root()));
}

TEST(GenerationStore, LoadingRepairsOlderRecords) {
  TempDir dir;
  GenerationProjectManager store((dir / "gen").string());
  fs::create_directories(store.Root() / kID);
  writeFile(store.Root() / kID / "generation.json", legacyRecord(kID));
  const GenerationProject p = store.Get(kID);
  EXPECT_EQ(p.ServiceMode, "local");
  // Loading turns an unknown mode into "web", whereas Create turns one into "auto".
  EXPECT_EQ(p.RendererMode, "web");
  EXPECT_EQ(p.Stage, "source");
  ASSERT_EQ(p.Scenes.size(), 3u);
  // The old record has only htmlStatus and htmlPath; loading carries them over to the source
  // fields.
  EXPECT_EQ(p.Scenes[0].SourceStatus, "ready");
  EXPECT_EQ(p.Scenes[0].SourcePath, "sources/hyperframes/s1.html");
  EXPECT_EQ(p.Scenes[0].RendererType, "hyperframes");
  EXPECT_EQ(p.Scenes[0].SourceKind, "html");
  // Mode "web" makes every scene HTML, whatever it was.
  EXPECT_EQ(p.Scenes[1].RendererType, "hyperframes");
  // The stored scene lists no capabilities, so this one is filled in on loading.
  EXPECT_EQ(std::vector<std::string>(p.Scenes[1].Capabilities), std::vector<std::string>{"threejs"});
  EXPECT_EQ(p.Scenes[2].SourceStatus, "dirty");

  writeFile(store.Root() / kID / "generation.json", legacyRecord(kID, R"(,"rendererMode":"manim")"));
  const GenerationProject m = store.Get(kID);
  // The third scene names no renderer, so the project's mode decides: "manim" gives manimce and
  // Python source, where "web" gave hyperframes and HTML.
  EXPECT_EQ(m.Scenes[2].RendererType, "manimce");
  EXPECT_EQ(m.Scenes[2].SourceKind, "python");
}

TEST(GenerationStore, BackupCarriesDamagedAndMissingRecords) {
  TempDir dir;
  GenerationProjectManager store((dir / "gen").string());
  const GenerationProject p = store.Create(brief());
  const fs::path folder = store.Root() / p.ID;
  // This is the second save, so it is the first with a record to back up. The backup holds the
  // project as created, with an empty message.
  store.Update(p.ID, [](GenerationProject& g) { g.Message = "first"; });
  ASSERT_TRUE(fs::exists(folder / "generation.json.bak"));
  const std::string goodBackup = readFile(folder / "generation.json.bak");

  writeFile(folder / "generation.json", "{\"id\": \"" + p.ID + "\", \"title\": ");  // cut off
  EXPECT_EQ(store.Get(p.ID).Message, "");  // the backup: the record before "first"
  // The next save replaces the damaged record and leaves the good backup alone.
  store.Update(p.ID, [](GenerationProject& g) { g.Message = "second"; });
  EXPECT_EQ(readFile(folder / "generation.json.bak"), goodBackup);
  EXPECT_EQ(store.Get(p.ID).Message, "second");

  fs::remove(folder / "generation.json");
  // The backup still predates both updates, so with the main record gone "second" is lost too and
  // the message is empty again.
  EXPECT_EQ(store.Get(p.ID).Message, "");
  // Delete does not accept the backup in place of the record as Get does. It refuses and leaves
  // the folder, which the next steps write into.
  EXPECT_EQ(errorOf([&] { store.Delete(p.ID); }), "generation project not found");

  // A record of another id is not this project's.
  writeFile(folder / "generation.json", legacyRecord(kID));
  fs::remove(folder / "generation.json.bak");
  const std::string err = errorOf([&] { store.Get(p.ID); });
  // The main record exists, so the failed open is that of the removed backup: its error is the one
  // reported. Only the start is compared, since the rest of the message is not fixed.
  EXPECT_EQ(err.rfind("cannot load generation project: open ", 0), 0u) << err;
  writeFile(folder / "generation.json.bak", legacyRecord(kID));
  EXPECT_EQ(errorOf([&] { store.Get(p.ID); }), "cannot load generation project: generation project id mismatch");
}

TEST(GenerationStore, UpdateKeepsServiceModeAndFailedMutatorsWriteNothing) {
  TempDir dir;
  GenerationProjectManager store((dir / "gen").string());
  const GenerationProject p = store.Create(brief());
  const fs::path file = store.Root() / p.ID / "generation.json";
  const std::string before = readFile(file);
  EXPECT_EQ(errorOf([&] {
              store.Update(p.ID, [](GenerationProject& g) {
                // The title is changed before the throw, so an unchanged file shows that the
                // mutator's edits reach the disk only after it returns normally.
                g.Title = "changed";
                throw Error("scene is running");
              });
            }),
            "scene is running");
  EXPECT_EQ(readFile(file), before);

  const GenerationProject u = store.Update(p.ID, [](GenerationProject& g) {
    // The mutator may set the service mode, but Update puts the stored one back. The old stage
    // name "html" is converted to "source" on this path as well as on loading.
    g.ServiceMode = "remote";
    g.Stage = "html";
    g.Scenes.push_back({});
  });
  EXPECT_EQ(u.ServiceMode, "local");
  EXPECT_EQ(u.Stage, "source");
  EXPECT_EQ(u.Scenes[0].SourceStatus, "dirty");
  EXPECT_GE(u.UpdatedAt, p.UpdatedAt);
  EXPECT_EQ(store.Get(p.ID).ServiceMode, "local");
}

TEST(GenerationStore, IDsAreCheckedBeforeAnythingIsTouched) {
  TempDir dir;
  GenerationProjectManager store((dir / "gen").string());
  // Several of these contain a valid id, so a check that merely finds one inside the text would
  // let them through. Every element must be a std::string, or the type of the braced list could
  // not be deduced.
  for (const std::string& id : {std::string(""), std::string("../" + kID), std::string("x/" + kID), std::string(".."),
                                std::string("not-a-uuid"), kID + "/", std::string("/tmp/" + kID)}) {
    EXPECT_EQ(errorOf([&] { store.Get(id); }), "invalid generation project id") << id;
    EXPECT_EQ(errorOf([&] { store.Delete(id); }), "invalid generation project id") << id;
    EXPECT_EQ(errorOf([&] { store.Update(id, [](GenerationProject&) {}); }), "invalid generation project id") << id;
  }
  EXPECT_FALSE(fs::exists(store.Root()));
  EXPECT_EQ(errorOf([&] { store.Delete(kID); }), "generation project not found");
}

TEST(GenerationStore, ListSkipsWhatIsNotAProjectNewestFirst) {
  TempDir dir;
  GenerationProjectManager store((dir / "gen").string());
  EXPECT_TRUE(store.List().empty());  // no root yet
  const GenerationProject a = store.Create(brief());
  const GenerationProject b = store.Create(brief());
  // Touching the older project makes its update time at least as late as the other's. Times may
  // tie, so the test compares the ids as a set and checks only that the times do not increase.
  store.Update(a.ID, [](GenerationProject&) {});
  fs::create_directories(store.Root() / "notes");
  // The id inside matches the folder name, so the name not being a UUID is what keeps this record
  // out of the list.
  writeFile(store.Root() / "notes" / "generation.json", legacyRecord("notes"));
  writeFile(store.Root() / "readme.txt", "x");
  fs::create_directories(store.Root() / kID);  // a project folder without a record
  const auto list = store.List();
  ASSERT_EQ(list.size(), 2u);
  std::set<std::string> ids = {list[0].ID, list[1].ID};
  EXPECT_EQ(ids, (std::set<std::string>{a.ID, b.ID}));
  EXPECT_GE(list[0].UpdatedAt, list[1].UpdatedAt);

  store.Delete(b.ID);
  EXPECT_FALSE(fs::exists(store.Root() / b.ID));
  EXPECT_EQ(store.List().size(), 1u);
}

TEST(GenerationStore, ConcurrentUpdatesOfDifferentScenesAllTakeEffect) {
  TempDir dir;
  GenerationProjectManager store((dir / "gen").string());
  const GenerationProject p = store.Create(brief());
  // Being constexpr, both counts can be used inside the lambdas without a capture. They give 8
  // threads of 12 updates, 96 in all.
  constexpr int kScenes = 8, kRounds = 12;
  store.Update(p.ID, [](GenerationProject& g) {
    for (int i = 0; i < kScenes; ++i) {
      GenerationScene s;
      s.ID = "scene-" + std::to_string(i);
      s.OrderIndex = i;
      g.Scenes.push_back(s);
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kScenes; ++i) {
    threads.emplace_back([&store, &p, i] {
      for (int r = 1; r <= kRounds; ++r) {
        // Each thread writes its own scene, but a save covers the whole record. If two updates
        // overlapped between load and save, the later one would put back another scene's older
        // progress, and a final value could be 11 instead of 12.
        store.Update(p.ID, [i, r](GenerationProject& g) { g.Scenes[i].RenderProgress = r; });
      }
    });
  }
  // The threads hold references to the store and the project, so they must end before the result
  // is read and those locals go away.
  for (auto& t : threads) t.join();
  const GenerationProject done = store.Get(p.ID);
  for (int i = 0; i < kScenes; ++i) EXPECT_EQ(done.Scenes[i].RenderProgress, kRounds) << i;
}

TEST(GenerationStore, CloneSharesNothingAndRootDefaults) {
  GenerationProject p;
  p.ID = kID;
  p.Scenes.push_back({});
  p.Scenes[0].Capabilities = NullableList<std::string>{"svg"};
  GenerationProject c = cloneGenerationProject(p);
  // Had the clone shared its scene or capability list, the original would now hold two entries.
  c.Scenes[0].Capabilities.push_back("html");
  EXPECT_EQ(p.Scenes[0].Capabilities.size(), 1u);
  EXPECT_EQ(GenerationProjectManager("  ").Root(), fs::current_path() / "generated_videos");
  EXPECT_TRUE(GenerationProjectManager("rel/dir").Root().is_absolute());
}

}  // namespace
