// The remote operations against the backend stand-in, on a project with real media.
#include <gtest/gtest.h>

#include "cloud_support.h"
#include "models/project.h"
#include "support/media_support.h"
#include "util/json_io.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The reference path is stored exactly as passed, so callers can give it relative to the project,
// absolute or empty. A background line gets no speaker. The texts come from the id, so no two
// lines with different ids share them.
SubtitleItem line(const std::string& id, double start, double end, const std::string& ref, bool bgm = false) {
  SubtitleItem s;
  s.id = id;
  s.startTime = start;
  s.endTime = end;
  s.textOriginal = "原文" + id;
  s.textTranslated = "text " + id;
  s.speakerId = bgm ? "" : "SPEAKER_00";
  s.originAudioPath = ref;
  s.isBgm = bgm;
  return s;
}

}  // namespace

class CloudOperations : public CloudStandinTest {
 protected:
  // The base SetUp must run first, because it creates the project folder and the service. The two
  // references last 1.0 s and 0.6 s, lengths that no spoken line in CloneAllDubsTheProject has.
  // The translation.json written here is a marker that shows later whether it was replaced.
  void SetUp() override {
    CloudStandinTest::SetUp();
    fs::create_directories(project() / "before_wavs");
    makeToneWav(project() / "before_wavs" / "0000.wav", 1.0);
    makeToneWav(project() / "before_wavs" / "0001.wav", 0.6);
    writeFile(project() / "translation.json", "[{\"id\":\"old\"}]");
    writeFile(project() / "project.json", R"({"id":"p-1","name":"n","srcLang":"zh","tgtLang":"en"})");
  }

  // The project path is the folder that makeService already gave the service as its context, so
  // both refer to one project.
  CloneAllRequest request(std::vector<SubtitleItem> segments) {
    CloneAllRequest r;
    r.ProjectPath = project().string();
    r.Segments = std::move(segments);
    r.SrcLang = "zh";
    r.TgtLang = "en";
    r.Model = "qk-v01";
    return r;
  }
};

TEST_F(CloudOperations, CloneAllDubsTheProject) {
  // Line c names the file of line b by its absolute path while b uses the relative one, so the
  // single upload expected below depends on both forms being taken as the same file.
  const auto result = service->CloneAll(
      request({line("a", 0, 2, "before_wavs/0000.wav"), line("b", 2, 2.5, "before_wavs/0001.wav"),
               line("c", 3, 3.75, (project() / "before_wavs/0001.wav").string()), line("m", 4, 6, "", true)}));
  ASSERT_EQ(result.size(), 4u);
  // What the stand-in received: each reference once, the clone_all task with every line.
  const json state = standinState();
  // Each true comparison adds 1. Uploading once per line instead of once per file would give 3.
  size_t refs = 0;
  for (const auto& u : state["uploads"]) refs += u["filename"] == "0000.wav" || u["filename"] == "0001.wav";
  EXPECT_EQ(refs, 2u) << "a shared reference goes up once";
  const json created = sent("/api/v1/tasks").back()["body"];
  EXPECT_EQ(created["type"], "clone_all");
  EXPECT_EQ(created["projectId"], "p-1");
  // Only speech is counted: 2 + 0.5 + 0.75 = 3.25. With the 2 s of background line m it would be
  // 5.25.
  EXPECT_EQ(created["estimatedDurationSec"], 3.25);
  const json payload = created["inputData"];
  ASSERT_EQ(payload["segments"].size(), 4u);
  EXPECT_EQ(payload["segments"][1]["ori_audio_file_key"], payload["segments"][2]["ori_audio_file_key"]);
  // The background line stays in the payload with an empty key, so payload positions still match
  // the request's lines.
  EXPECT_EQ(payload["segments"][3]["ori_audio_file_key"], "");
  EXPECT_NE(payload["translation_json_file_key"], "");
  EXPECT_EQ(payload["vocal_file_key"], "") << "no vocal track in this project";

  // Files written: dubbed speech as long as each line; the background line unchanged.
  for (const auto& [id, seconds] : std::vector<std::pair<std::string, double>>{{"a", 2}, {"b", 0.5}, {"c", 0.75}}) {
    const fs::path wav = project() / "clone_audio" / (id + "_clone.wav");
    ASSERT_TRUE(fs::exists(wav)) << id;
    // Each length differs from its reference by more than the tolerance (b: 0.5 s against 0.6 s),
    // so a mere copy of the reference would not pass.
    EXPECT_NEAR(readWav(wav).seconds(), seconds, 0.01) << id;
  }
  EXPECT_EQ(result[0].cloneAudioPath, (project() / "clone_audio" / "a_clone.wav").string());
  EXPECT_EQ(result[0].cloneAudioDuration, 2);
  EXPECT_EQ(result[3].cloneAudioPath, "");
  EXPECT_NE(readFile(project() / "translation.json"), "[{\"id\":\"old\"}]");

  // The record is complete with its outputs; the tracker holds nothing.
  const auto records = service->GetTaskManager()->GetAllTasks();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, "completed");
  EXPECT_EQ(records[0].outputFiles.size(), 3u);
  EXPECT_TRUE(tracker->GetAllTasks().empty());
  // The file is checked as well as the memory, since the next run starts from what is on disk.
  EXPECT_EQ(readFile(tracker->file()), "[]");

  // The token is in no log line.
  for (const auto& l : logs()) EXPECT_EQ(l.find(token_), std::string::npos) << l;
  // The log files are read separately because the callback lines above do not prove what was
  // written to disk.
  for (const auto& f : fs::directory_iterator(dir / "logs")) {
    EXPECT_EQ(readFile(f.path()).find(token_), std::string::npos) << f.path();
  }
}

TEST_F(CloudOperations, CloneAllFailures) {
  // Validation first, before anything goes up.
  const size_t before = standinState()["uploads"].size();
  // A search from position 0 that returns 0 means the text starts with this code; the wording
  // after it is left open.
  EXPECT_EQ(errorOf([&] { service->CloneAll(request({line("a", 0, 2, "")})); }).rfind("DUBBING_INPUT_INVALID", 0), 0u);
  EXPECT_EQ(standinState()["uploads"].size(), before);

  // A reference that fails to upload: no task, the record says why.
  knobs({{"uploadFail", 500}});
  EXPECT_EQ(errorOf([&] { service->CloneAll(request({line("a", 0, 2, "before_wavs/0000.wav")})); }),
            "DUBBING_AUDIO_UPLOAD_FAILED: 有 1 个字幕片段的原声参考音频上传失败，请检查网络后重试");
  // This also covers the validation case above, as the request list was last emptied in SetUp.
  EXPECT_TRUE(sent("/api/v1/tasks").empty());
  // Without this reset the next case would end at the upload and never reach the backend task.
  knobs({{"uploadFail", nullptr}});

  // The task fails on the backend: PROCESS_FAILED and the entry gone.
  knobs({{"script", json::array({{{"status", "failed"}, {"errorCode", "GPU"}, {"errorMessage", "busy"}}})}});
  EXPECT_EQ(errorOf([&] { service->CloneAll(request({line("a", 0, 2, "before_wavs/0000.wav")})); }),
            "clone all task failed: task failed: GPU - busy");
  EXPECT_TRUE(tracker->GetAllTasks().empty());

  // A result whose segments are no list keeps the record and the entry as they were.
  knobs({{"script", nullptr}, {"segmentsNotList", true}});
  EXPECT_EQ(errorOf([&] { service->CloneAll(request({line("a", 0, 2, "before_wavs/0000.wav")})); }),
            "invalid segments format in result");
  // A task that failed on the backend loses its entry, while one whose result could not be used
  // keeps it.
  EXPECT_EQ(tracker->GetActiveTasks().size(), 1u);
  std::map<std::string, std::string> codes;
  // Records are keyed by error code, so two with the same code would overwrite each other. A
  // missing code reads as an empty status and fails the comparison below.
  for (const auto& r : service->GetTaskManager()->GetAllTasks()) codes[r.errorCode] = r.status;
  EXPECT_EQ(codes["DUBBING_AUDIO_UPLOAD_FAILED"], "failed");
  EXPECT_EQ(codes["PROCESS_FAILED"], "failed");
}

TEST_F(CloudOperations, ALineIdThatIsNoFileNameWritesNothingOutside) {
  // Joined to the output folder, this id would give project/clone_audio/../../outside_clone.wav,
  // which is outside_clone.wav in the test's own folder. The line is still returned and the
  // operation does not fail.
  const auto result = service->CloneAll(request({line("../../outside", 0, 1, "before_wavs/0000.wav")}));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "outside_clone.wav"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside_clone.wav"));
  EXPECT_EQ(result[0].cloneAudioPath, "/server/clone/0.wav") << "the server path stands";
}
