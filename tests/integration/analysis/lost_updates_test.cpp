// Every writer of a project against every job, each storing while the other waits on the local AI
// stand-in: afterwards the record holds both the writer's change and the job's result, a line
// whose text changed under a dubbing is marked for re-dubbing, and no status went back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dubbing_world.h"

using namespace tarvio;
using namespace tarvio::test;
using json = nlohmann::json;

namespace {

const SubtitleItem* findLine(const Project& p, const std::string& id) {
  for (const SubtitleItem& s : p.subtitles) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::vector<std::string> holdArgs() {
  std::vector<std::string> args;
  for (const char* n :
       {"translate", "clone-all", "clone-one", "audio-volume", "audio-split", "audio-merge", "audio-restore"}) {
    args.insert(args.end(), {"--hold", n});
  }
  return args;
}

struct World : DubbingWorld {
  World() : DubbingWorld(holdArgs()) {
    for (const char* n : {"translate", "clone-one", "audio-volume", "audio-split", "audio-merge", "audio-restore"}) {
      release(n);
    }
  }
  bool waiting(const std::string& name) { return std::filesystem::exists(holds / (name + ".waiting")); }
  // Runs `during` while the stand-in holds the request `name` that `start` makes.
  void whileHeld(const std::string& name, const std::function<void()>& start, const std::function<void()>& during) {
    hold(name);
    std::exception_ptr failure;
    std::thread run([&] {
      try {
        start();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const bool in = waitFor([&] { return waiting(name) || failure; });
    try {
      if (in && !failure) during();
    } catch (...) {
      release(name);
      run.join();
      throw;
    }
    release(name);
    run.join();
    ASSERT_TRUE(in) << name << " never reached the stand-in";
    if (failure) std::rethrow_exception(failure);
  }
};

// A writer: its call, and what of it must be in the stored record afterwards.
struct Writer {
  std::string name;
  std::string hold;  // the stand-in request it waits on ("" for none)
  std::function<void(World&, const std::string& id, const Project& before)> call;
  std::function<void(const Project& after, const std::string& job)> check;
  bool changesTranslatedText = false;  // the dubbed line seg_002 no longer says what its audio says
  std::string editsOriginalOf = "";    // a line whose original text it changes: its translation waits
  bool setsAnalyzed = false;           // a split or merge of lines leaves the project to be dubbed again
};

std::vector<Writer> writers() {
  return {
      {"SaveProject of an old copy", "",
       [](World& w, const std::string&, const Project& before) {
         Project page = before;
         page.name = "页面改名";
         for (SubtitleItem& s : page.subtitles) {
           if (s.id == "seg_002") s.style.fontSize = 41;
         }
         w.call("SaveProject", json::array({json::parse(toJson(page).dump())}));
       },
       [](const Project& p, const std::string&) {
         EXPECT_EQ(p.name, "页面改名");
         EXPECT_EQ(findLine(p, "seg_002")->style.fontSize, 41);
       }},
      {"UpdateSubtitle", "",
       [](World& w, const std::string& id, const Project&) {
         w.call("UpdateSubtitle", {id, "seg_002", {{"textTranslated", "Edited while the job ran."}}});
       },
       [](const Project& p, const std::string&) {
         EXPECT_EQ(findLine(p, "seg_002")->textTranslated, "Edited while the job ran.");
       },
       true},
      {"UpdateSpeaker", "",
       [](World& w, const std::string& id, const Project&) {
         w.call("UpdateSpeaker", {id, "SPEAKER_01", "嘉宾"});
       },
       [](const Project& p, const std::string&) { EXPECT_EQ(findLine(p, "seg_002")->speakerName, "嘉宾"); }},
      {"AdjustSegmentVolume", "audio-volume",
       [](World& w, const std::string& id, const Project&) {
         w.call("AdjustSegmentVolume", {id, "seg_002", 0.5, 0.7});
       },
       [](const Project& p, const std::string&) {
         EXPECT_EQ(findLine(p, "seg_002")->vocalVolume.value_or(-1), 0.5);
         EXPECT_EQ(findLine(p, "seg_002")->bgmVolume.value_or(-1), 0.7);
       }},
      {"SplitAudioSegment", "audio-split",
       [](World& w, const std::string& id, const Project&) {
         w.call("SplitAudioSegment",
                {id,
                 "seg_002",
                 {{"seglist",
                   {{{"start", 3.0}, {"end", 4.0}, {"text", "今天我们"}, {"speaker", "SPEAKER_01"}},
                    {{"start", 4.0}, {"end", 5.5}, {"text", "聊聊天气。"}, {"speaker", "SPEAKER_01"}}}}}});
       },
       [](const Project& p, const std::string& job) {
         ASSERT_NE(findLine(p, "seg_002"), nullptr);
         ASSERT_NE(findLine(p, "seg_002_2"), nullptr);
         EXPECT_EQ(findLine(p, "seg_002")->endTime, 4.0);
         EXPECT_EQ(findLine(p, "seg_002")->textOriginal, "今天我们");
         if (job == "dubbing") {
           // Neither piece says what the dubbing of the whole line said.
           EXPECT_TRUE(findLine(p, "seg_002")->needsRedub);
           EXPECT_TRUE(findLine(p, "seg_002_2")->needsRedub);
         }
       },
       false, "seg_002", true},
      {"MergeSegments", "audio-merge",
       [](World& w, const std::string& id, const Project&) {
         w.call("MergeSegments", {id, {"seg_001", "seg_002"}});
       },
       [](const Project& p, const std::string&) {
         EXPECT_EQ(findLine(p, "seg_002"), nullptr);
         ASSERT_NE(findLine(p, "seg_001"), nullptr);
         EXPECT_EQ(findLine(p, "seg_001")->endTime, 5.5);
       },
       false, "seg_001"},
      {"MergeSubtitleSegments", "audio-merge",
       [](World& w, const std::string& id, const Project&) {
         w.call("MergeSubtitleSegments", {id, {"seg_001", "bgm_2500_3000", "seg_002"}});
       },
       [](const Project& p, const std::string&) {
         EXPECT_EQ(findLine(p, "seg_002"), nullptr);
         EXPECT_EQ(findLine(p, "bgm_2500_3000"), nullptr);
         ASSERT_NE(findLine(p, "seg_001"), nullptr);
         EXPECT_EQ(findLine(p, "seg_001")->endTime, 5.5);
       },
       false, "seg_001", true},
      {"RestoreSegmentToOriginal", "audio-restore",
       [](World& w, const std::string& id, const Project&) {
         w.call("RestoreSegmentToOriginal", {id, "seg_002"});
       },
       [](const Project& p, const std::string&) { EXPECT_EQ(findLine(p, "seg_002")->endTime, 5.75); }},
  };
}

// What a job leaves: every spoken line still there translated / dubbed, the job's state.
void checkJob(const Project& p, const std::string& job, const Writer& writer) {
  EXPECT_NE(p.status, kStatusAnalyzing);
  if (job == "translation") {
    EXPECT_EQ(p.translateStep, "completed");
    EXPECT_EQ(p.status, kStatusAnalyzed);
    for (const SubtitleItem& s : p.subtitles) {
      if (s.isBgm || s.id == "seg_002_2" || s.id == writer.editsOriginalOf) continue;
      EXPECT_FALSE(s.textTranslated.empty()) << s.id;
    }
    return;
  }
  // A whole dubbing dubs the pieces of a split too; a re-dub of another line leaves them as the
  // split left them: without speech, the project to be dubbed again.
  const bool cutMeanwhile = job == "re-dub" && writer.setsAnalyzed;
  EXPECT_EQ(p.status, cutMeanwhile ? kStatusAnalyzed : kStatusDubbed);
  EXPECT_EQ(p.defaultCloneModel, "qk-v01");
  for (const SubtitleItem& s : p.subtitles) {
    if (s.isBgm || s.id == "seg_002_2" || (cutMeanwhile && s.id == writer.editsOriginalOf)) continue;
    EXPECT_FALSE(s.cloneAudioPath.empty()) << s.id << " lost its dubbed audio";
  }
  size_t dubbingClips = 0;
  for (const Track& t : p.tracks) {
    for (const Clip& c : t.clips) dubbingClips += c.type == "dubbing" ? 1 : 0;
  }
  EXPECT_GT(dubbingClips, 0u) << "the dubbing tracks are gone";
  if (writer.changesTranslatedText) EXPECT_TRUE(findLine(p, "seg_002")->needsRedub);
}

}  // namespace

// The writer stores while the job's request is held: the job's result lands on the edited record.
TEST(LostUpdates, AWritersChangeStoredWhileAJobWaitsSurvivesTheJobsResult) {
  World w;
  for (const std::string job : {"translation", "dubbing", "re-dub"}) {
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(job + " x " + writer.name);
      const std::string id = w.seedProject(job + " " + writer.name, job != "translation");
      if (job == "re-dub") w.call("GenerateDubbingWithMode", {id, "indextts", json::object(), "local", false, false});
      const Project before = w.project(id);
      const std::string held = job == "translation" ? "translate" : job == "dubbing" ? "clone-all" : "clone-one";
      w.whileHeld(
          held,
          [&] {
            if (job == "translation") {
              w.call("TranslateProject", {id, "deepseek", "local", ""});
              waitFor([&] { return w.project(id).translateStep == "completed"; });
            } else if (job == "dubbing") {
              w.call("GenerateDubbingWithMode", {id, "indextts", json::object(), "local", false, false});
            } else {
              w.call("RegenerateSegment", {id, "seg_001", "Hello again, everyone."});
            }
          },
          [&] { writer.call(w, id, before); });
      const Project after = w.project(id);
      writer.check(after, job);
      checkJob(after, job, writer);
      if (job == "re-dub" && findLine(after, "seg_001") && writer.name.find("Merge") == std::string::npos) {
        EXPECT_EQ(findLine(after, "seg_001")->textTranslated, "Hello again, everyone.");
      }
      EXPECT_EQ(decodeProject(readFile(w.store().EnsureProjectDirectory(id) / "project.json")).revision,
                after.revision);
    }
  }
}

// The writer's own request is held while a dubbing runs to its end: the writer's result lands on
// the dubbed record without taking the dubbing back.
TEST(LostUpdates, AnAudioEditHeldAcrossADubbingKeepsTheDubbing) {
  World w;
  for (const Writer& writer : writers()) {
    if (writer.hold.empty()) continue;
    SCOPED_TRACE(writer.name);
    const std::string id = w.seedProject("held " + writer.name);
    // A lip-sync state stored by the dubbing must survive too.
    const Project before = w.project(id);
    w.whileHeld(
        writer.hold, [&] { writer.call(w, id, before); },
        [&] {
          w.call("GenerateDubbingWithMode", {id, "indextts", json::object(), "local", false, false});
        });
    const Project after = w.project(id);
    writer.check(after, "dubbing");
    EXPECT_EQ(after.status, kStatusDubbed);
    EXPECT_EQ(after.defaultCloneModel, "qk-v01");
    EXPECT_EQ(after.analysisSteps.count("lipsync"), 1u);
    for (const SubtitleItem& s : after.subtitles) {
      if (s.isBgm || s.id == "seg_002_2") continue;
      EXPECT_FALSE(s.cloneAudioPath.empty()) << s.id;
    }
  }
}
