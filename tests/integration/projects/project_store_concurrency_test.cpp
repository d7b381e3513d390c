// Many threads reading, updating, listing, creating and deleting at once. Run under the thread
// sanitizer build (TARVIO_SANITIZE=thread) to check for data races; the plain build checks that
// the store stays consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "models/project.h"
#include "projects/project_manager.h"
#include "support/store_fixtures.h"
#include "util/json_io.h"

using namespace tarvio;
using tarvio::test::StoreFixture;
namespace fs = std::filesystem;

TEST(ProjectStoreConcurrency, ParallelUpdatesReadsAndLists) {
  std::atomic<int> probes{0};
  ProjectStoreHooks hooks;
  hooks.probeVideoDuration = [&](const fs::path&) {
    ++probes;
    return 2.0;
  };
  StoreFixture s(hooks);
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;

  std::vector<std::string> ids;
  for (int i = 0; i < kWriters; ++i) {
    tarvio::test::writeFile(s.root() / ("v" + std::to_string(i) + ".mp4"), "video " + std::to_string(i));
    ids.push_back(
        s.pm->CreateProject("p" + std::to_string(i), (s.root() / ("v" + std::to_string(i) + ".mp4")).string()).id);
  }
  Project shared = s.pm->CreateProject("shared", "/shared.mp4");
  Series ser = s.pm->CreateSeries("s", ids);

  std::atomic<bool> failed{false};
  auto guard = [&](auto&& body) {
    return [&, body] {
      try {
        body();
      } catch (const std::exception& e) {
        failed = true;
        ADD_FAILURE() << e.what();
      }
    };
  };

  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back(guard([&, w] {
      const std::string id = ids[w];
      for (int r = 0; r < kRounds; ++r) {
        Project p = s.pm->GetProject(id);
        SubtitleItem seg;
        seg.id = "s" + std::to_string(r);
        seg.textTranslated = "line " + std::to_string(r);
        p.subtitles.push_back(seg);
        p.name = "p" + std::to_string(w) + "-" + std::to_string(r);
        s.pm->UpdateProject(p);
        s.pm->UpdateProjectAnalysisStepProgress(id, "transcription", "processing", "", r);
        s.pm->UpdateProjectAnalysisStep(shared.id, "step" + std::to_string(w), "processing", "w");
        s.pm->UpdateProjectStatus(shared.id, "analyzing");
      }
    }));
  }
  threads.emplace_back(guard([&] {
    for (int r = 0; r < kRounds * 2; ++r) {
      for (const auto& p : s.pm->ListProjects()) {
        if (!p.subtitles.isNull()) throw Error("recent entry carries segments");
      }
      for (const auto& x : s.pm->ListSeries()) {
        if (x.id == ser.id && x.totalDuration != 2.0 * kWriters)
          throw Error("unexpected total " + std::to_string(x.totalDuration));
      }
    }
  }));
  threads.emplace_back(guard([&] {
    for (int r = 0; r < kRounds; ++r) {
      Project tmp = s.pm->CreateProject("tmp", "/tmp.mp4");
      s.pm->MarkMediaReadyIfPending(tmp.id);
      Series ts = s.pm->CreateSeries("tmp", {tmp.id});
      ts.status = "processing";
      s.pm->UpdateSeries(ts);
      s.pm->GetSeries(ts.id);
      s.pm->DeleteSeries(ts.id);
      s.pm->DeleteProject(tmp.id);
    }
  }));
  threads.emplace_back(guard([&] {
    for (int r = 0; r < kRounds * 2; ++r) {
      Project p = s.pm->GetProject(ids[r % kWriters]);
      p.name = "reader's private change";  // never handed back: must not show up anywhere
      (void)s.pm->GetProject(shared.id).analysisSteps.size();
      (void)s.pm->EnsureProjectDirectory(ids[r % kWriters]);
    }
  }));
  threads.clear();  // joins
  ASSERT_FALSE(failed);

  for (int w = 0; w < kWriters; ++w) {
    Project p = s.pm->GetProject(ids[w]);
    EXPECT_EQ(p.subtitles.size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(p.name, "p" + std::to_string(w) + "-" + std::to_string(kRounds - 1));
    // The file on disk holds the same record.
    EXPECT_EQ(s.read(s.projectFile(ids[w])), encodeProjectFile(p));
  }
  Project sh = s.pm->GetProject(shared.id);
  EXPECT_EQ(sh.analysisSteps.size(), static_cast<size_t>(kWriters));
  EXPECT_EQ(sh.status, "analyzing");
  // Each episode video was measured once however many lists ran.
  EXPECT_EQ(probes.load(), kWriters);
  auto recent = jsonio::parse(s.read(s.root() / "recent_projects.json"));
  EXPECT_EQ(recent.size(), static_cast<size_t>(kWriters + 1));
  EXPECT_EQ(s.pm->ListSeries().size(), 1u);
}

// Writers that each read a copy, wait, and hand back only what they changed, next to writers that
// change the stored record in place and page saves of old copies: every change is in the record
// and in project.json, and every write raised the revision by one.
TEST(ProjectStoreConcurrency, ChangesThroughTheStoreOperationAreNeverLost) {
  StoreFixture s;
  Project p = s.pm->CreateProject("shared", "/shared.mp4");
  const int64_t start = p.revision;
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;

  std::atomic<int> writes{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = "t" + std::to_string(t) + "_" + std::to_string(r);
        try {
          if (r % 3 == 0) {
            // A job: reads, waits, stores its new line.
            const Project read = s.pm->GetProject(p.id);
            std::this_thread::yield();
            Project changed = read;
            SubtitleItem line;
            line.id = id;
            line.startTime = t * 1000 + r;
            line.textTranslated = id;
            changed.subtitles.push_back(line);
            s.pm->ApplyProjectChange(read, changed, ChangeOwner::Job);
          } else if (r % 3 == 1) {
            s.pm->UpdateProjectFields(p.id, [&](Project& x) { x.speakerNameOverrides[id] = id; });
          } else {
            // The page: an edit of an old copy's name wins only as the latest; nothing else goes.
            Project page = s.pm->GetProject(p.id);
            std::this_thread::yield();
            page.subtitleAreas = {SubtitleArea{t, r, 0, 0}};
            s.pm->SaveProjectFromPage(page);
          }
          ++writes;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  threads.clear();

  const Project stored = s.pm->GetProject(p.id);
  const Project onDisk = decodeProject(s.read(s.projectFile(p.id)));
  for (const Project* r : {&stored, &onDisk}) {
    EXPECT_EQ(r->revision, start + writes.load());
    std::set<std::string> lines;
    for (const SubtitleItem& l : r->subtitles) lines.insert(l.id);
    for (int t = 0; t < kThreads; ++t) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string id = "t" + std::to_string(t) + "_" + std::to_string(round);
        if (round % 3 == 0) EXPECT_TRUE(lines.count(id)) << id;
        if (round % 3 == 1) EXPECT_EQ(r->speakerNameOverrides.count(id), 1u) << id;
      }
    }
    EXPECT_EQ(r->subtitleAreas.size(), 1u);
  }
}
