/*
 * Checks the repairs made to a project record once it is loaded: failing steps that an interrupted
 * run left marked as running, taking snapshots of original values, and measuring speech so that
 * dubbing clips can grow to fit it. Each test builds a Project in memory, passes it to one
 * function, and reads both the returned change flag and the fields changed in place. Several call
 * the function again to see that a repaired record settles. Durations come from a DurationProbe
 * passed in by the test, so only the test that measures a generated tone needs FFmpeg.
 */
#include <gtest/gtest.h>

#include <map>

#include "models/project.h"
#include "platform/process.h"
#include "projects/busy_registry.h"
#include "projects/project_migration.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;

namespace {

// Both texts are built from the id, so an assertion can tell which segment a snapshot came from:
// "a" gives "原文a" and "tr a". The original values stay unset, which is the state the migration
// looks for.
SubtitleItem seg(const std::string& id, double start, double end) {
  SubtitleItem s;
  s.id = id;
  s.startTime = start;
  s.endTime = end;
  s.textOriginal = "原文" + id;
  s.textTranslated = "tr " + id;
  s.speakerId = "SPEAKER_00";
  return s;
}

// The clip is tied to its segment by sourceId alone; duration and speed are the two values the
// migration may rewrite.
Clip dubClip(const std::string& source, double duration, double speed) {
  Clip c;
  c.id = "clip_dub_" + source;
  c.type = "dubbing";
  c.sourceId = source;
  c.duration = duration;
  c.speed = speed;
  return c;
}

}  // namespace

TEST(Recovery, InterruptedDubbingTable) {
  const std::string msg = kInterruptedDubbingMessage;
  struct Case {
    std::string name;
    std::string mode;
    std::string status;
    std::map<std::string, std::string> steps;  // step -> status before
    bool changed;
    std::string wantStatus;
    // The complete set of steps expected afterwards, not just the changed ones, because the sizes
    // are compared too.
    std::map<std::string, std::string> wantSteps;
  };
  // The mode is matched without regard to blanks or case, so " Remote " is left alone just like
  // "remote". In the alignment case only the alignment step fails: the project stays "analyzed"
  // and the running separation is not this function's concern.
  const Case cases[] = {
      {"remote dubbing untouched",
       "remote",
       "dubbing",
       {{"dubbing", "processing"}},
       false,
       "dubbing",
       {{"dubbing", "processing"}}},
      {"remote with blanks untouched", " Remote ", "dubbing", {}, false, "dubbing", {}},
      {"dubbing without steps", "", "dubbing", {}, true, "failed", {{"dubbing", "failed"}}},
      {"alignment running",
       "local",
       "analyzed",
       {{"dubbing_alignment", "processing"}, {"separation", "processing"}},
       true,
       "analyzed",
       {{"dubbing_alignment", "failed"}, {"separation", "processing"}}},
      {"finished dubbing left alone",
       "local",
       "dubbed",
       {{"dubbing", "completed"}},
       false,
       "dubbed",
       {{"dubbing", "completed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.serviceMode = c.mode;
    p.status = c.status;
    // Progress 42 and start "s" are markers. They let the checks below tell a step that was failed
    // in place from one that recovery had to create.
    for (const auto& [k, v] : c.steps) {
      p.analysisSteps[k].status = v;
      p.analysisSteps[k].progress = 42;
      p.analysisSteps[k].startedAt = "s";
    }
    EXPECT_EQ(recoverInterruptedDubbing(p), c.changed);
    EXPECT_EQ(p.status, c.wantStatus);
    ASSERT_EQ(p.analysisSteps.size(), c.wantSteps.size());
    for (const auto& [k, v] : c.wantSteps) {
      const auto& st = p.analysisSteps.at(k);
      EXPECT_EQ(st.status, v) << k;
      // A wanted step with no entry in c.steps was added by recovery, as in "dubbing without
      // steps", where only the project status showed that a dubbing had been under way.
      if (v == "failed" && c.steps.count(k) == 0) {
        // Created fresh: only status, message, error and update time.
        EXPECT_EQ(st.message, msg);
        EXPECT_EQ(st.error, msg);
        EXPECT_FALSE(st.updatedAt.empty());
        EXPECT_EQ(st.progress, 0);
        EXPECT_EQ(st.startedAt, "");
        EXPECT_EQ(st.completedAt, "");
      } else if (v == "failed") {
        EXPECT_EQ(st.progress, 42);  // kept
        EXPECT_EQ(st.startedAt, "s");
        EXPECT_EQ(st.error, msg);
      }
    }
  }
}

TEST(Migration, OriginalValueSnapshots) {
  Project p;
  SubtitleItem dubbed = seg("a", 1, 2);
  dubbed.cloneAudioPath = "/a.wav";
  // Set beforehand so that clearing it can be seen; a dubbed segment with no snapshot is the one
  // case here where the migration resets it.
  dubbed.needsRedub = true;
  SubtitleItem dubbedWithSnapshot = seg("b", 2, 3);
  dubbedWithSnapshot.cloneAudioPath = "/b.wav";
  dubbedWithSnapshot.originalTextTranslated = "older";
  dubbedWithSnapshot.needsRedub = true;
  SubtitleItem plain = seg("c", 3, 4);
  plain.needsRedub = true;
  SubtitleItem plainWithStart = seg("d", 4, 5);
  // One original value is enough to count as having a snapshot, so the empty original translation
  // of this segment must stay empty.
  plainWithStart.originalStartTime = 4;
  SubtitleItem bgm = seg("e", 5, 6);
  bgm.isBgm = true;
  bgm.cloneAudioPath = "/e.wav";
  p.subtitles = std::vector<SubtitleItem>{dubbed, dubbedWithSnapshot, plain, plainWithStart, bgm};

  EXPECT_TRUE(migrateOriginalValues(p));
  const auto& s = p.subtitles;
  EXPECT_EQ(s[0].originalTextTranslated, "tr a");
  EXPECT_EQ(s[0].originalTextOriginal, "原文a");
  EXPECT_EQ(s[0].originalStartTime, 1);
  EXPECT_EQ(s[0].originalEndTime, 2);
  EXPECT_EQ(s[0].originalSpeakerId, "SPEAKER_00");
  // The snapshot was just taken from the current text, so text and baseline agree and there is
  // nothing left to dub again. Segment b keeps its flag because its baseline "older" differs from
  // "tr b".
  EXPECT_FALSE(s[0].needsRedub);
  EXPECT_EQ(s[1].originalTextTranslated, "older");
  EXPECT_TRUE(s[1].needsRedub);
  EXPECT_EQ(s[2].originalTextTranslated, "tr c");
  EXPECT_TRUE(s[2].needsRedub);  // not touched for undubbed segments
  EXPECT_EQ(s[3].originalTextTranslated, "");
  EXPECT_EQ(s[4].originalTextTranslated, "");  // background never gets snapshots
  EXPECT_FALSE(migrateOriginalValues(p));
}

TEST(Migration, DurationsAndDubbingClips) {
  std::map<std::string, double> probed;
  int calls = 0;
  // Counts before the lookup, so failed probes are included in calls. A path missing from the map
  // throws, as a probe of an unreadable file would.
  DurationProbe probe = [&](const std::filesystem::path& f) {
    ++calls;
    auto it = probed.find(f.string());
    if (it == probed.end()) throw Error("cannot probe");
    return it->second;
  };
  probed["/fit.wav"] = 2.5;
  probed["/plain.wav"] = 1.5;

  Project p;
  SubtitleItem fitted = seg("fit", 0, 2);
  // Has no entry in probed, so measuring the raw speech instead of the fitted file would throw and
  // leave the duration at 0.
  fitted.cloneAudioPath = "/raw.wav";
  fitted.cloneAudioAdjustPath = "/fit.wav";
  SubtitleItem plain = seg("plain", 2, 3);
  plain.cloneAudioPath = "/plain.wav";
  SubtitleItem known = seg("known", 3, 4);
  known.cloneAudioPath = "/known.wav";
  known.cloneAudioDuration = 0.5;
  known.segAdjustVideoDuration = 1.75;  // ranks before the plain speech
  known.segVideoDuration = 3;           // ranks after it
  // The half second between 4 and 4.5 is the length its clip falls back to once the probe has
  // failed.
  SubtitleItem broken = seg("broken", 4, 4.5);
  broken.cloneAudioPath = "/missing.wav";
  p.subtitles = std::vector<SubtitleItem>{fitted, plain, known, broken};

  Track t;
  t.type = "audio";
  t.clips = std::vector<Clip>{dubClip("fit", 1, 1.25), dubClip("plain", 9, 1), dubClip("known", 1, 1),
                              dubClip("broken", 0.1, 0), dubClip("", 0.1, 1)};
  // Shares the source id of the fitted segment and is shorter than its speech, so its type alone
  // keeps it from being lengthened.
  Clip video;
  video.type = "video";
  video.sourceId = "fit";
  video.duration = 0.2;
  video.speed = 2;
  t.clips.push_back(video);
  p.tracks = std::vector<Track>{t};

  EXPECT_TRUE(MigrateLoadedProject(p, probe));
  EXPECT_EQ(calls, 3);  // fit, plain, broken; known has a duration
  EXPECT_EQ(p.subtitles[0].cloneAudioAdjustDuration, 2.5);
  // With a fitted file present, only that file is measured; the raw speech duration stays unset.
  EXPECT_EQ(p.subtitles[0].cloneAudioDuration, 0);
  EXPECT_EQ(p.subtitles[1].cloneAudioDuration, 1.5);
  EXPECT_EQ(p.subtitles[3].cloneAudioDuration, 0);  // failed probe changes nothing

  const auto& c = p.tracks[0].clips;
  EXPECT_EQ(c[0].duration, 2.5);   // lengthened to the fitted speech
  EXPECT_EQ(c[0].speed, 1);        // 1.25 reset
  EXPECT_EQ(c[1].duration, 9);     // never shortened
  EXPECT_EQ(c[2].duration, 1.75);  // the stretched segment video ranks before the plain speech
  EXPECT_EQ(c[3].duration, 0.5);   // falls back to end - start
  EXPECT_EQ(c[3].speed, 1);        // absent speed reset
  EXPECT_EQ(c[4].duration, 0.1);   // no source id
  EXPECT_EQ(c[5].duration, 0.2);   // not a dubbing clip
  EXPECT_EQ(c[5].speed, 2);

  // Up to date: no probes, no change.
  calls = 0;
  EXPECT_FALSE(MigrateLoadedProject(p, probe));
  EXPECT_EQ(calls, 1);  // only the segment whose probe keeps failing
}

TEST(Migration, RealProbeOfAGeneratedClip) {
  if (findExecutable("ffmpeg").empty() || findExecutable("ffprobe").empty()) GTEST_SKIP() << "no FFmpeg";
  tarvio::test::TempDir d;
  auto wav = (d / "tone.wav").string();
  ProcessOptions make;
  make.argv = {"ffmpeg", "-v", "error", "-f",    "lavfi", "-i",        "sine=frequency=440:duration=1.5",
               "-ac",    "2",  "-ar",   "44100", "-c:a",  "pcm_s16le", wav};
  ASSERT_TRUE(runProcess(make).ok());
  // The output options make ffprobe print the bare number, which std::stod reads up to the
  // trailing newline. Text that is not a number makes it throw as well.
  DurationProbe probe = [](const std::filesystem::path& f) {
    ProcessOptions o;
    o.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", f.string()};
    o.captureStdout = true;
    auto res = runProcess(o);
    if (!res.ok()) throw Error("ffprobe failed");
    return std::stod(res.stdoutText);
  };
  Project p;
  SubtitleItem s = seg("a", 0, 1);
  s.cloneAudioPath = wav;
  p.subtitles = std::vector<SubtitleItem>{s};
  EXPECT_TRUE(MigrateLoadedProject(p, probe));
  EXPECT_NEAR(p.subtitles[0].cloneAudioDuration, 1.5, 0.01);
}

TEST(Recovery, SubtitleStepsLeftRunningFailUnlessTheirJobStillRuns) {
  // Each of these three statuses means that a job should be working on the step, so with no job
  // holding the project each one is failed.
  for (const char* status : {"pending", "processing", "loading_model"}) {
    Project p;
    p.id = std::string("stale-subtitle-") + status;
    p.analysisSteps[kStepSubtitleOCR].status = status;
    p.analysisSteps[kStepSubtitleRemove].status = "completed";
    p.analysisSteps[kStepTranscription].status = "processing";
    EXPECT_TRUE(recoverInterruptedSubtitleSteps(p)) << status;
    EXPECT_EQ(p.analysisSteps[kStepSubtitleOCR].status, "failed");
    EXPECT_EQ(p.analysisSteps[kStepSubtitleOCR].error, kInterruptedSubtitleJobMessage);
    EXPECT_EQ(p.analysisSteps[kStepSubtitleRemove].status, "completed");
    EXPECT_EQ(p.analysisSteps[kStepTranscription].status, "processing") << "not a subtitle step";
    EXPECT_FALSE(recoverInterruptedSubtitleSteps(p)) << "nothing left to recover";
  }

  // A job that still holds the project keeps its step.
  Project running;
  running.id = "subtitle-job-running";
  running.analysisSteps[kStepSubtitleRemove].status = "processing";
  // The registry entry is keyed by project id, and recovery consults it before failing a step.
  // Once the lease is released below, the same unchanged record counts as interrupted.
  auto lease = projectBusyRegistry().acquire(running.id, "字幕擦除");
  EXPECT_FALSE(recoverInterruptedSubtitleSteps(running));
  EXPECT_EQ(running.analysisSteps[kStepSubtitleRemove].status, "processing");
  lease.release();
  EXPECT_TRUE(recoverInterruptedSubtitleSteps(running));
}
