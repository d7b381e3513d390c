// The list of in-flight cloud tasks: its file, its queries and what a damaged file does at start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/cloud_task_tracker.h"
#include "support/test_support.h"
#include "util/json_io.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;

namespace {

// Times and context stay empty here: Register stamps the times, and the one test that needs a
// context sets it itself.
CloudTaskEntry entry(const std::string& id, const std::string& project, const std::string& type,
                     const std::string& status, const std::string& remote = "r-1") {
  CloudTaskEntry e;
  e.localTaskId = id;
  e.remoteTaskId = remote;
  e.projectId = project;
  e.projectPath = "/p/" + project;
  e.taskType = type;
  e.status = status;
  return e;
}

// Sorting makes the comparisons independent of the order in which the tracker returns its entries.
std::vector<std::string> ids(const std::vector<CloudTaskEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.localTaskId);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(CloudTaskTracker, StartsEmptyAndWritesOnlyOnChange) {
  TempDir dir;
  // The folder "sub" does not exist yet, so the first save has to create it as well.
  const fs::path file = dir / "sub" / kCloudTasksFileName;
  CloudTaskTracker t(file);
  EXPECT_TRUE(t.GetAllTasks().empty());
  EXPECT_FALSE(fs::exists(file));
  // Removing an id that is not held still saves the list, and that is what brings the file into
  // being.
  t.Remove("unknown");
  EXPECT_EQ(readFile(file), "[]");
  EXPECT_EQ(fileMode(file), 0644u);
}

TEST(CloudTaskTracker, UnreadableContentsGiveAnEmptyTracker) {
  struct Row {
    std::string text;
    size_t entries;
    bool movedAside;
  };
  // An array of usable entries, or null, loads in place. Text that does not parse, another
  // top-level type or an id of the wrong type discards the whole list, even when its first entry
  // was good. Two entries with one id count as one.
  const std::vector<Row> rows = {
      {"[]", 0, false},
      {"null", 0, false},
      {R"([{"localTaskId":"a","status":"submitted"},{"localTaskId":"a","status":"failed"}])", 1, false},
      {R"([{"localTaskId":"a","status":"submitted"},{"localTa)", 0, true},  // cut off mid-write
      {"{}", 0, true},
      {R"([{"localTaskId":7}])", 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    TempDir dir;
    const fs::path file = dir / kCloudTasksFileName;
    writeFile(file, r.text);
    CloudTaskTracker t(file);
    EXPECT_EQ(t.GetAllTasks().size(), r.entries);
    EXPECT_EQ(!t.movedAside().empty(), r.movedAside);
    if (r.movedAside) {
      // The damaged list is kept for a person to read; a change starts a fresh file beside it.
      EXPECT_EQ(readFile(t.movedAside()), r.text);
      // The save after a damaged start must go to the original name. Reading the moved file again
      // shows that it was not overwritten, and the new file holds only this one entry.
      t.Register(entry("b", "p", "clone_all", "submitted"));
      EXPECT_EQ(readFile(t.movedAside()), r.text);
      EXPECT_EQ(parseCloudTaskEntries(readFile(file)).size(), 1u);
    }
  }
  TempDir dir;
  writeFile(dir / kCloudTasksFileName,
            R"([{"localTaskId":"a","status":"submitted"},{"localTaskId":"a","status":"failed"}])");
  EXPECT_EQ(CloudTaskTracker(dir / kCloudTasksFileName).GetAllTasks().at(0).status, "failed") << "the later one stays";
}

TEST(CloudTaskTracker, RegisterStampsTimesAndReplaces) {
  TempDir dir;
  const fs::path file = dir / kCloudTasksFileName;
  CloudTaskTracker t(file);
  CloudTaskEntry e = entry("a", "p", "clone_all", "submitted");
  // A caller's creation time is not kept: Register puts its own stamp over it, the same one for
  // both times.
  e.createdAt = "2001-01-01T00:00:00Z";
  t.Register(e);
  auto all = t.GetAllTasks();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].createdAt, "2001-01-01T00:00:00Z");
  EXPECT_EQ(all[0].createdAt, all[0].updatedAt);
  // The id is the key, so registering it again replaces the entry instead of adding a second.
  t.Register(e);
  EXPECT_EQ(t.GetAllTasks().size(), 1u);

  // The file reads back as what is held; an empty context is left out.
  const auto doc = jsonio::parse(readFile(file));
  ASSERT_TRUE(doc.is_array());
  EXPECT_FALSE(doc[0].contains("context"));
  EXPECT_EQ(doc[0]["localTaskId"], "a");
  std::vector<std::string> keys;
  for (auto it = doc[0].begin(); it != doc[0].end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so both the writer and the parsed document have to
  // keep insertion order; a JSON object that sorts its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"localTaskId", "remoteTaskId", "projectId", "projectPath", "taskType",
                                            "status", "createdAt", "updatedAt"}));
  e.context = {{"targetId", "line-1"}};
  t.Register(e);
  // A second tracker reads the file afresh, which proves that the context was saved and not just
  // held in memory.
  EXPECT_EQ(CloudTaskTracker(file).GetAllTasks().at(0).context["targetId"], "line-1");
}

TEST(CloudTaskTracker, Queries) {
  TempDir dir;
  CloudTaskTracker t(dir / kCloudTasksFileName);
  t.Register(entry("1", "p1", "clone_all", "completed"));
  t.Register(entry("2", "p1", "clone_all", "failed"));
  t.Register(entry("3", "p2", "clone_all", "submitted"));
  t.Register(entry("4", "p2", "translate", "processing"));
  t.Register(entry("5", "", "dh_clone", "pending"));
  t.Register(entry("6", "p3", "Clone_All", "submitted"));

  // Submitted, processing and pending count as active, which leaves out 1 and 2.
  EXPECT_EQ(ids(t.GetActiveTasks()), (std::vector<std::string>{"3", "4", "5", "6"}));
  EXPECT_EQ(ids(t.GetActiveTasksForProject("p2")), (std::vector<std::string>{"3", "4"}));
  // An empty project id is matched like any other value and is no wildcard: only entry 5 has none.
  EXPECT_EQ(ids(t.GetActiveTasksForProject("")), (std::vector<std::string>{"5"}));
  EXPECT_FALSE(t.HasActiveTask("p1", "clone_all")) << "completed and failed entries are not active";
  EXPECT_TRUE(t.HasActiveTask("p2", "clone_all"));
  EXPECT_FALSE(t.HasActiveTask("p3", "clone_all")) << "the type compares exactly";

  // Entry 3 is the only clone_all of p2, so failing it leaves that project with just its translate
  // task.
  t.UpdateStatus("3", "failed");
  // An unknown id is ignored: no entry named "missing" appears in the final list.
  t.UpdateStatus("missing", "failed");
  EXPECT_FALSE(t.HasActiveTask("p2", "clone_all"));
  // A new remote id makes a failed entry active again. Entry 2 therefore survives the cleanup
  // below, while 1 (completed) and 3 (failed) are dropped.
  t.UpdateRemoteID("2", "r-9");
  EXPECT_TRUE(t.HasActiveTask("p1", "clone_all"));
  t.CleanupCompleted();
  EXPECT_EQ(ids(t.GetAllTasks()), (std::vector<std::string>{"2", "4", "5", "6"}));
  EXPECT_EQ(ids(CloudTaskTracker(dir / kCloudTasksFileName).GetAllTasks()), ids(t.GetAllTasks()));
}

TEST(CloudTaskTracker, WritesReplaceTheFileWhole) {
  // A reader (or a kill) at any moment sees the old list or the new one, never a part: the list is
  // written beside the file and renamed over it, keeping the file's mode.
  TempDir dir;
  const fs::path file = dir / kCloudTasksFileName;
  writeFile(file, "[]");
  // This differs from the 0644 a new file gets, so a mode that was not carried over would show.
  fs::permissions(file, fs::perms(0640));
  CloudTaskTracker t(file);
  // Despite its name this holds the permissions; the inode number is in the stat struct below.
  const auto inodeBefore = fs::status(file).permissions();
  struct stat before {};
  ::stat(file.c_str(), &before);
  t.Register(entry("a", "p", "clone_all", "submitted"));
  struct stat after {};
  ::stat(file.c_str(), &after);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number.
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place";
  EXPECT_EQ(fs::status(file).permissions(), inodeBefore);
  size_t leftovers = 0;
  // Each comparison adds 1 for a name other than the list's own, so a temporary file left behind
  // makes the sum nonzero.
  for (const auto& e : fs::directory_iterator(dir.path())) leftovers += e.path().filename() != kCloudTasksFileName;
  EXPECT_EQ(leftovers, 0u);
}
