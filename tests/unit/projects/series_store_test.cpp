/*
 * Checks the series half of the project store through StoreFixture, which supplies a manager (pm)
 * and a root folder to look into. The tests create, update, list and delete series, then compare
 * the manager's answers with the JSON on disk, so the file format is fixed along with the
 * behaviour. The last two cover how the length of a series is summed from its episodes. A counting
 * probe stands in for real video measurement there, so that the tests can tell a fresh measurement
 * from a remembered one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "models/project.h"
#include "projects/project_manager.h"
#include "projects/series_duration.h"
#include "support/store_fixtures.h"
#include "util/json_io.h"

using namespace tarvio;
using tarvio::test::errorOf;
using tarvio::test::fileMode;
using tarvio::test::StoreFixture;
namespace fs = std::filesystem;

TEST(SeriesStore, NewSeriesFileAndModeLock) {
  StoreFixture s;
  // Neither episode exists in the store, and creation still succeeds. The ids go in as p2, p1 and
  // must be written in that order, so sorting them would fail the test.
  Series ser = s.pm->CreateSeries("第一季", {"p2", "p1"});
  std::string want = "{\n  \"id\": \"" + ser.id +
                     "\",\n  \"name\": \"第一季\",\n  \"projectIds\": [\n    \"p2\",\n    \"p1\"\n  ],\n"
                     "  \"totalDuration\": 0,\n  \"status\": \"created\",\n  \"srcLang\": \"\",\n  \"tgtLang\": \"\",\n"
                     "  \"createdAt\": \"" +
                     ser.createdAt + "\",\n  \"serviceMode\": \"local\"\n}";
  fs::path file = s.root() / "series" / ser.id / "series.json";
  EXPECT_EQ(s.read(file), want);
  EXPECT_EQ(fileMode(file), 0644u);
  // The recent list is an array holding the same object one level deeper, so the wanted text is
  // built by adding two spaces after every line break of the series file.
  EXPECT_EQ(
      s.read(s.root() / "recent_series.json"), "[\n  " + [&] {
        std::string out;
        for (char c : want) {
          out += c;
          if (c == '\n') out += "  ";
        }
        return out;
      }() + "\n]");

  ser.serviceMode = "remote";
  ser.autoMode = true;
  s.pm->UpdateSeries(ser);
  Series got = s.pm->GetSeries(ser.id);
  // The service mode is fixed at creation. The request for remote is dropped without an error,
  // while autoMode from the same update is kept.
  EXPECT_EQ(got.serviceMode, "local");
  EXPECT_TRUE(got.autoMode);

  // A series first seen on disk keeps its stored mode.
  Series old;
  old.id = "old";
  // The blank and the capitals are deliberate input: the mode reads back as "remote" below, so a
  // stored value is trimmed and lowercased.
  old.serviceMode = " REMOTE";
  s.writeSeries(old);
  s.reopen();
  Series upd = old;
  upd.serviceMode = "local";
  s.pm->UpdateSeries(upd);
  EXPECT_EQ(s.pm->GetSeries("old").serviceMode, "remote");
  EXPECT_EQ(s.pm->ListSeries().front().id, "old");
  EXPECT_EQ(s.pm->ListSeries().size(), 2u);  // the recent list was read back at start
}

TEST(SeriesStore, DeleteLeavesEpisodes) {
  StoreFixture s;
  Project ep = s.pm->CreateProject("ep", "/v.mp4");
  Series ser = s.pm->CreateSeries("s", {ep.id});
  ep = s.pm->GetProject(ep.id);
  ep.seriesId = ser.id;
  s.pm->UpdateProject(ep);
  s.pm->DeleteSeries(ser.id);
  EXPECT_FALSE(fs::exists(s.root() / "series" / ser.id));
  EXPECT_TRUE(s.pm->ListSeries().empty());
  // Deletion does not touch the episodes, so the project keeps a seriesId that no longer leads
  // anywhere. Code following that id has to expect GetSeries to fail.
  EXPECT_EQ(s.pm->GetProject(ep.id).seriesId, ser.id);
  EXPECT_TRUE(fs::exists(s.projectFile(ep.id)));
  EXPECT_NE(errorOf([&] { s.pm->GetSeries(ser.id); }), "");
}

TEST(SeriesStore, ListTotalsProbeEachVideoOnce) {
  // The hook refers to probes and lengths, so both are declared before the fixture and outlive the
  // store that calls it.
  std::atomic<int> probes{0};
  std::map<std::string, double> lengths;
  ProjectStoreHooks h;
  h.probeVideoDuration = [&](const fs::path& p) {
    ++probes;
    auto it = lengths.find(p.filename().string());
    if (it == lengths.end()) throw Error("probe failed");
    return it->second;
  };
  StoreFixture s(h);
  auto video = [&](const std::string& name, double length) {
    tarvio::test::writeFile(s.root() / name, "not really a video " + name);
    lengths[name] = length;
    return (s.root() / name).string();
  };

  Project withSource = s.pm->CreateProject("a", video("a.mp4", 999));
  withSource.sourceDuration = 10;  // preferred over any probe
  s.pm->UpdateProject(withSource);

  Project probed = s.pm->CreateProject("b", video("b.mp4", 20));

  Project failing = s.pm->CreateProject("c", (s.root() / "c.mp4").string());  // no file: falls back
  failing.duration = 5;
  s.pm->UpdateProject(failing);

  // A language child has a measurable video of 100 but must not add to the total.
  Project child = s.pm->CreateProject("d", video("d.mp4", 100));
  child.isLangChild = true;
  child.parentId = probed.id;
  s.pm->UpdateProject(child);

  // An episode that is only on disk, never loaded in this process.
  Project onDisk;
  onDisk.id = "ondisk";
  onDisk.videoPath = video("e.mp4", 7.5);
  s.writeProject(onDisk);

  // The list repeats one id and ends with one that has no project and one that points out of the
  // folder. The repeat counts once, and the last two add nothing and do not break the listing.
  Series ser = s.pm->CreateSeries(
      "s", {withSource.id, probed.id, probed.id, failing.id, child.id, "ondisk", "unreadable", "../escape"});
  ser.totalDuration = 12345;  // stored value is ignored
  s.pm->UpdateSeries(ser);

  auto total = [&] { return s.pm->ListSeries().front().totalDuration; };
  // The 10 is the source duration of a.mp4 and not its probed 999, 20 is b.mp4 counted once, 5 is
  // the stored duration of c.mp4 and 7.5 is e.mp4.
  EXPECT_DOUBLE_EQ(total(), 10 + 20 + 5 + 7.5);
  int afterFirst = probes.load();
  EXPECT_EQ(afterFirst, 2);  // b.mp4 and e.mp4; c.mp4 does not exist
  EXPECT_DOUBLE_EQ(total(), 42.5);
  EXPECT_EQ(probes.load(), afterFirst);

  // Totals are not written back.
  EXPECT_NE(s.read(s.root() / "series" / ser.id / "series.json").find("12345"), std::string::npos);

  // A changed file is measured again.
  lengths["b.mp4"] = 30;
  // The new text has 28 bytes against 24 before, so the file differs in size and not just in its
  // time stamp. Only b.mp4 is probed again: 42.5 - 20 + 30 = 52.5.
  tarvio::test::writeFile(s.root() / "b.mp4", "a longer and different video");
  EXPECT_DOUBLE_EQ(total(), 52.5);
  EXPECT_EQ(probes.load(), afterFirst + 1);
}

TEST(SeriesStore, SourceDurationCacheKeepsOnlySuccesses) {
  tarvio::test::TempDir d;
  tarvio::test::writeFile(d / "v.mp4", "x");
  int calls = 0;
  auto failing = [&](const fs::path&) -> double {
    ++calls;
    return 0;
  };
  // A probe result of 0 counts as a failure. The fallback 3 is returned and nothing is remembered,
  // so the second call probes again and calls reaches 2.
  EXPECT_EQ(seriesSourceDuration((d / "v.mp4").string(), 3, failing), 3);
  EXPECT_EQ(seriesSourceDuration((d / "v.mp4").string(), 3, failing), 3);
  EXPECT_EQ(calls, 2);
  // A folder gets the fallback without reaching the probe, which is why calls stays at 2.
  EXPECT_EQ(seriesSourceDuration(d.path().string(), 4, failing), 4);  // a folder
  EXPECT_EQ(calls, 2);
}
