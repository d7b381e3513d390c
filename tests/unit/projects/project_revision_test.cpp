// The record's revision, the merge of a writer's change into the record as stored, and the page's
// save of a copy read before a job stored its result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/project.h"
#include "projects/project_manager.h"
#include "projects/project_merge.h"
#include "support/store_fixtures.h"

using namespace tarvio;
using tarvio::test::StoreFixture;

namespace {

SubtitleItem line(const std::string& id, double start, const std::string& text, const std::string& translated) {
  SubtitleItem s;
  s.id = id;
  s.startTime = start;
  s.endTime = start + 1;
  s.speakerId = "SPEAKER_00";
  s.speakerName = "SPEAKER_00";
  s.textOriginal = text;
  s.textTranslated = translated;
  s.originalTextOriginal = text;
  s.originalTextTranslated = translated;
  s.originalStartTime = s.startTime;
  s.originalEndTime = s.endTime;
  s.originalSpeakerId = s.speakerId;
  return s;
}

Project twoLines(StoreFixture& s) {
  Project p = s.pm->CreateProject("clip", "/v.mp4");
  p.status = kStatusAnalyzed;
  p.subtitles =
      NullableList<SubtitleItem>(std::vector<SubtitleItem>{line("a", 0, "你好", ""), line("b", 2, "再见", "")});
  s.pm->UpdateProject(p);
  return s.pm->GetProject(p.id);
}

const SubtitleItem& lineOf(const Project& p, const std::string& id) {
  for (const SubtitleItem& s : p.subtitles) {
    if (s.id == id) return s;
  }
  throw std::runtime_error("no line " + id);
}

// What a dubbing stores: audio for every line, the baseline of what it spoke, the tracks, "dubbed".
Project dubbed(Project p) {
  for (SubtitleItem& s : p.subtitles) {
    s.cloneAudioPath = "/clone/" + s.id + ".wav";
    s.cloneAudioDuration = 0.8;
    s.originalTextTranslated = s.textTranslated;
    s.needsRedub = false;
  }
  p.status = kStatusDubbed;
  p.defaultCloneModel = "qk-v01";
  p.tracks = NullableList<Track>(std::vector<Track>(6));
  return p;
}

}  // namespace

TEST(ProjectRevision, EveryWriteRaisesItAndOlderFilesReadAsZero) {
  StoreFixture s;
  Project p = twoLines(s);
  const int64_t first = p.revision;
  EXPECT_GT(first, 0);
  s.pm->UpdateProjectStatus(p.id, kStatusDubbing);
  s.pm->UpdateProjectFields(p.id, [](Project& x) { x.name = "renamed"; });
  s.pm->UpdateProjectAnalysisStep(p.id, "dubbing", "processing", "");
  EXPECT_EQ(s.pm->GetProject(p.id).revision, first + 3);
  const auto onDisk = nlohmann::json::parse(s.read(s.projectFile(p.id)));
  EXPECT_EQ(onDisk.at("revision"), first + 3) << "kept in project.json";

  // A file of the code before: no revision key; it reads as 0, and what the store writes back is
  // that file with one added key, so the older code still reads it.
  Project old = p;
  old.id = "older-file";
  old.revision = 0;
  s.writeProject(old);
  EXPECT_EQ(s.read(s.projectFile(old.id)).find("\"revision\""), std::string::npos);
  s.reopen();
  EXPECT_EQ(s.pm->GetProject(old.id).revision, 0);
  s.pm->UpdateProjectFields(old.id, [](Project& x) { x.name = "again"; });
  const Project back = decodeProject(s.read(s.projectFile(old.id)));
  EXPECT_EQ(back.revision, 1);
  EXPECT_EQ(back.name, "again");
}

TEST(ProjectMerge, AJobResultKeepsWhatWasStoredMeanwhile) {
  StoreFixture s;
  const Project read = twoLines(s);

  // While the job waits: the user edits a line's text and speaker name, renames the project.
  s.pm->UpdateProjectFields(read.id, [](Project& p) {
    p.subtitles[0].textOriginal = "你好呀";
    p.subtitles[1].speakerName = "主持人";
    p.name = "edited";
  });

  // The translation's result, computed on the copy it read.
  Project translated = read;
  translated.subtitles[0].textTranslated = "Hello";
  translated.subtitles[1].textTranslated = "Bye";
  translated.subtitles[1].speakerName = "SPEAKER_00";
  translated.translateStep = "completed";
  std::vector<std::string> notes;
  const Project saved = s.pm->ApplyProjectChange(read, translated, ChangeOwner::Job, &notes);

  EXPECT_EQ(saved.name, "edited");
  EXPECT_EQ(saved.translateStep, "completed");
  EXPECT_EQ(lineOf(saved, "a").textOriginal, "你好呀");
  EXPECT_EQ(lineOf(saved, "a").textTranslated, "") << "a translation of the old text is left for the next one";
  EXPECT_EQ(lineOf(saved, "b").textTranslated, "Bye");
  EXPECT_EQ(lineOf(saved, "b").speakerName, "主持人");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("line=a"), std::string::npos);
}

TEST(ProjectMerge, ADubbingOfATextEditedMeanwhileMarksTheLineAndKeepsTheText) {
  StoreFixture s;
  Project start = twoLines(s);
  s.pm->UpdateProjectFields(start.id, [](Project& p) {
    for (SubtitleItem& l : p.subtitles) l.textTranslated = l.originalTextTranslated = "T-" + l.id;
  });
  const Project read = s.pm->GetProject(start.id);
  s.pm->UpdateProjectFields(read.id, [](Project& p) {
    p.subtitles[1].textTranslated = "user's words";
    p.status = kStatusDubbing;
  });
  std::vector<std::string> notes;
  const Project saved = s.pm->ApplyProjectChange(read, dubbed(read), ChangeOwner::Job, &notes);

  EXPECT_EQ(saved.status, kStatusDubbing) << "a job's status only where nothing moved it (the job sets its own)";
  EXPECT_EQ(saved.defaultCloneModel, "qk-v01");
  EXPECT_EQ(saved.tracks.size(), 6u);
  EXPECT_EQ(lineOf(saved, "a").cloneAudioPath, "/clone/a.wav");
  EXPECT_FALSE(lineOf(saved, "a").needsRedub);
  EXPECT_EQ(lineOf(saved, "b").cloneAudioPath, "/clone/b.wav");
  EXPECT_EQ(lineOf(saved, "b").textTranslated, "user's words");
  EXPECT_EQ(lineOf(saved, "b").originalTextTranslated, "T-b") << "the baseline is what the audio says";
  EXPECT_TRUE(lineOf(saved, "b").needsRedub);
  EXPECT_EQ(notes.size(), 1u);
}

TEST(ProjectMerge, LinesAddedOrRemovedOnEitherSideFollowThatSide) {
  Project base;
  base.id = "p";
  base.subtitles = NullableList<SubtitleItem>(
      std::vector<SubtitleItem>{line("a", 0, "一", ""), line("b", 2, "二", ""), line("c", 4, "三", "")});
  Project stored = base;
  stored.subtitles.push_back(line("d", 6, "四", ""));  // added meanwhile
  stored.subtitles = NullableList<SubtitleItem>(
      std::vector<SubtitleItem>{stored.subtitles[0], stored.subtitles[1], stored.subtitles[3]});  // c removed meanwhile
  Project changed = base;  // the writer splits a into a and a_2 and changes c
  changed.subtitles[0].endTime = 0.5;
  SubtitleItem piece = line("a_2", 0.5, "一半", "");
  changed.subtitles.push_back(piece);
  changed.subtitles[2].textOriginal = "三！";
  mergeProjectChange(base, changed, stored, ChangeOwner::Job);

  std::vector<std::string> ids;
  for (const SubtitleItem& l : stored.subtitles) ids.push_back(l.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a_2", "b", "d"}));
  EXPECT_EQ(lineOf(stored, "a").endTime, 0.5);
}

TEST(ProjectRevision, APageSaveOfAnOldCopyKeepsBothTheEditAndTheJobsResult) {
  StoreFixture s;
  Project start = twoLines(s);
  s.pm->UpdateProjectFields(start.id, [](Project& p) {
    for (SubtitleItem& l : p.subtitles) l.textTranslated = l.originalTextTranslated = "T-" + l.id;
  });
  Project page = s.pm->GetProject(start.id);  // what the page shows

  // A dubbing stores its result; the page has not re-read yet.
  const Project read = page;
  s.pm->ApplyProjectChange(read, dubbed(read), ChangeOwner::Job);
  s.pm->UpdateProjectAnalysisStepProgress(start.id, "lipsync", "processing", "", 10);

  // The user edits a line in the page's copy and renames it; the page saves that copy.
  page.name = "page name";
  page.subtitles[0].textTranslated = "edited on the page";
  page.status = kStatusAnalyzed;  // stale fields of the copy do not count
  std::vector<std::string> notes;
  const Project saved = s.pm->SaveProjectFromPage(page, &notes);

  EXPECT_EQ(saved.status, kStatusDubbed);
  EXPECT_EQ(saved.tracks.size(), 6u);
  EXPECT_EQ(saved.defaultCloneModel, "qk-v01");
  EXPECT_EQ(saved.analysisSteps.count("lipsync"), 1u);
  EXPECT_EQ(saved.name, "page name");
  EXPECT_EQ(lineOf(saved, "a").textTranslated, "edited on the page");
  EXPECT_TRUE(lineOf(saved, "a").needsRedub) << "its audio says the old text";
  EXPECT_EQ(lineOf(saved, "b").cloneAudioPath, "/clone/b.wav");
  EXPECT_FALSE(lineOf(saved, "b").needsRedub);
  EXPECT_EQ(lineOf(saved, "b").textTranslated, "T-b");

  // A copy at the stored revision is the record.
  Project current = s.pm->GetProject(start.id);
  current.name = "whole";
  EXPECT_EQ(s.pm->SaveProjectFromPage(current).name, "whole");

  // A copy from before what the store still knows (another run of the application) or from the
  // future is refused with the reload text.
  Project stale = current;
  stale.revision = -5;
  EXPECT_THROW(
      {
        try {
          s.pm->SaveProjectFromPage(stale);
        } catch (const Error& e) {
          EXPECT_EQ(e.message(), kProjectReloadNeeded);
          throw;
        }
      },
      Error);
  stale.revision = s.pm->GetProject(start.id).revision + 1;
  EXPECT_THROW(s.pm->SaveProjectFromPage(stale), Error);
  s.reopen();
  Project beforeRestart = page;  // read in the earlier run
  EXPECT_THROW(s.pm->SaveProjectFromPage(beforeRestart), Error);
}
