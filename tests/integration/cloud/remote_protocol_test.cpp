// The remote client's task protocol and file transfers against the backend stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cloud/cloud_names.h"
#include "cloud_support.h"
#include "platform/url.h"
#include "util/errors.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Creates a bare backend task and returns its id, so the tests can call the wait directly with or
// without a local record.
std::string create(RemoteAIService& s) {
  return s.createTask("dh_transcribe", "", {{"audio_file_key", ""}, {"src_lang", "zh"}, {"model", "qk-a01"}}, "", 30)
      .taskId;
}

}  // namespace

TEST_F(CloudStandinTest, WaitEdges) {
  // Unchanged status and progress over many polls: one status line, a callback and a record update
  // every poll; no message at 37 % reads as the service's own text.
  knobs({{"script", json::array({{{"status", "processing"}, {"progress", 37}}})}, {"neverEnds", true}});
  // This one record is passed to the next three waits, so each status check on it shows what the
  // latest wait wrote.
  auto record = service->GetTaskManager()->CreateTask("dh_transcribe", "", nullptr);
  std::string remote = create(*service);
  // At 20 ms between polls, 400 ms leaves room for up to about 20 of them, enough to tell a line
  // per change from a line per poll.
  service->SetPollTimings(std::chrono::milliseconds(20), std::chrono::milliseconds(400));
  EXPECT_EQ(errorOf([&] { service->waitForTaskCompletionWithProgress(remote, record); }), "task timeout after 400ms");
  EXPECT_EQ(logsContaining("[Task] id=" + remote + " status=processing progress=37%"), 1u);
  // The two spaces come from the log helper, which joins level, message and data with one space
  // each around an empty message. The count is a lower bound because the number of polls depends
  // on timing.
  EXPECT_GE(logsContaining("PROGRESS  {\"progress\":37"), 3u) << "the callback carries the empty message";
  EXPECT_EQ(service->state().message, "处理中... 37%");
  // No task here has the id x, yet the status of the running work comes back.
  EXPECT_EQ(service->GetProgress("x").Status, "processing");
  EXPECT_EQ(service->GetTaskManager()->GetTask(record.id)->status, "processing");

  // A status outside the five keeps polling until the limit.
  knobs({{"unknownStatus", true}});
  remote = create(*service);
  EXPECT_EQ(errorOf([&] { service->waitForTaskCompletionWithProgress(remote, record); }), "task timeout after 400ms");
  // Two or more polls prove that the unknown status did not end the wait at the first reply.
  EXPECT_GE(sent("/api/v1/tasks/" + remote + "/status").size(), 2u);

  // Queued puts the record into "submitted".
  knobs({{"unknownStatus", false}, {"script", json::array({{{"status", "queued"}}})}});
  remote = create(*service);
  EXPECT_EQ(errorOf([&] { service->waitForTaskCompletionWithProgress(remote, record); }), "task timeout after 400ms");
  // The previous waits left this record in "processing", so the wait also moves it back to an
  // earlier stage.
  EXPECT_EQ(service->GetTaskManager()->GetTask(record.id)->status, "submitted");

  // A time limit of 0 ends the wait before the first poll.
  remote = create(*service);
  // The limit is tested before the status request, so zero means no request at all. The wait also
  // accepts having no local record.
  service->SetPollTimings(std::chrono::milliseconds(20), std::chrono::milliseconds(0));
  EXPECT_EQ(errorOf([&] { service->waitForTaskCompletionWithProgress(remote, std::nullopt); }),
            "task timeout after 0s");
  EXPECT_TRUE(sent("/api/v1/tasks/" + remote + "/status").empty());
}

TEST_F(CloudStandinTest, WaitOutcomes) {
  // Failed polls are retried and logged once, then once on recovery.
  knobs({{"statusErrors", 3}});
  std::string remote = create(*service);
  const TaskResultResponse r = service->waitForTaskCompletionWithProgress(remote, std::nullopt);
  EXPECT_EQ(r.taskId, remote);
  EXPECT_EQ(r.creditsCost, 12.5);
  // Three failed polls give one line, and the recovery line carries their number.
  EXPECT_EQ(logsContaining("查询失败"), 1u);
  EXPECT_EQ(logsContaining("已恢复，期间失败 3 次"), 1u);

  knobs({{"statusErrors", 0},
         {"script", json::array({{{"status", "failed"}, {"errorCode", "E42"}, {"errorMessage", "no voice"}}})}});
  remote = create(*service);
  // The wait itself reports code and message only. An operation such as CloneAll puts its own
  // prefix in front of this text.
  EXPECT_EQ(errorOf([&] { service->waitForTaskCompletionWithProgress(remote, std::nullopt); }),
            "task failed: E42 - no voice");

  // A zero interval from the configuration does not poll without pause.
  knobs({{"script", json::array({{{"status", "processing"}}})}, {"neverEnds", true}});
  remote = create(*service);
  service->SetPollTimings(std::chrono::milliseconds(0), std::chrono::milliseconds(1500));
  EXPECT_NE(errorOf([&] { service->waitForTaskCompletionWithProgress(remote, std::nullopt); }), "");
  // Two polls at most in 1500 ms means the pause actually used is at least about half a second,
  // whatever the setting says.
  EXPECT_LE(sent("/api/v1/tasks/" + remote + "/status").size(), 2u);
}

TEST_F(CloudStandinTest, TheApplicationsStopEndsAWaitAndKeepsTheEntry) {
  fs::path video = dir / "in.mp4";
  writeFile(video, std::string(4096, 'v'));
  // The helper asks for the stop only once the tracker holds the task, so the stop hits the wait
  // and not the upload or the creation.
  const std::string error = separationStoppedWhileWaiting(video);
  EXPECT_NE(error.find("the application is closing"), std::string::npos) << error;
  ASSERT_EQ(tracker->GetActiveTasks().size(), 1u) << "left for the next run's recovery";
  // The tracker entry leads to the local record by its local id. The size was asserted first
  // because an empty list must not be indexed.
  const auto record = service->GetTaskManager()->GetTask(tracker->GetActiveTasks()[0].localTaskId);
  ASSERT_TRUE(record);
  // A stop is not an outcome of the task, which may still finish on the backend, so the record
  // must not say that it failed.
  EXPECT_NE(record->status, "failed");
}

TEST_F(CloudStandinTest, ATaskRecordThatCannotBeWrittenKeepsTheBackendTask) {
  // A file where the project's record folder belongs: no record can be written once the backend
  // task exists.
  const fs::path records = project() / ".dubbing" / "tasks";
  // The folder may exist already, so it is removed before a plain file takes its path. A file in
  // the way blocks writing even for a user whom folder permissions would not stop.
  fs::remove_all(records);
  writeFile(records, "not a folder");
  fs::path video = dir / "in.mp4";
  writeFile(video, std::string(4096, 'v'));

  // The operation goes on to its result.
  const SourceSeparationResponse done = service->SeparateAudio(project().string(), video.string(), "");
  EXPECT_EQ(done.VocalPath, (project() / "audio_vocals.wav").string());
  EXPECT_TRUE(fs::exists(done.VocalPath));
  EXPECT_EQ(logsContaining("not recorded on"), 1u);

  // While it waits, the tracker holds the task for the next run's recovery.
  const std::string error = separationStoppedWhileWaiting(video);
  // The helper leaves the service with a stop token that has already fired, so this part comes
  // last in the test.
  EXPECT_NE(error.find("the application is closing"), std::string::npos) << error;
  const auto kept = tracker->GetActiveTasks();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].taskType, "separation");
  // With no local record on disk, the remote id in this entry is what still leads to the backend
  // task.
  EXPECT_FALSE(kept[0].remoteTaskId.empty());
  EXPECT_TRUE(fs::is_regular_file(records)) << "nothing was written in its place";
}

TEST_F(CloudStandinTest, ACreateReplyWithoutTaskIdFailsAtOnce) {
  knobs({{"noTaskId", true}});
  fs::path video = dir / "in.mp4";
  writeFile(video, std::string(4096, 'v'));
  const std::string error = errorOf([&] { service->SeparateAudio(project().string(), video.string(), ""); });
  EXPECT_NE(error.find("failed to create separation task"), std::string::npos) << error;
  const auto all = service->GetTaskManager()->GetAllTasks();
  // The record exists before the backend is asked, so the failed creation is kept there with its
  // code. The tracker stays empty because there is no remote id to follow.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].errorCode, "CREATE_FAILED");
  EXPECT_TRUE(tracker->GetAllTasks().empty());
  for (const auto& r : server_->requests()) {
    EXPECT_EQ(std::string(r.value("path", "")).find("/status"), std::string::npos) << "nothing was polled";
  }
}

TEST_F(CloudStandinTest, Uploads) {
  auto files = service->GetFileClient();
  // Sizes of both parities: the stand-in answers 201 for even sizes, 200 for odd ones.
  for (size_t size : {size_t(0), size_t(1), size_t(300000)}) {
    std::string data(size, '\0');
    // The factor 31 is odd, so the pattern runs through all 256 byte values, zero and line breaks
    // included, before it repeats. Text handling anywhere on the way would change the size.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + 7);
    writeFile(dir / "up.bin", data);
    const FileUploadResult up = files->UploadFile(dir / "up.bin", "vocal", "");
    EXPECT_EQ(up.fileSize, static_cast<std::int64_t>(size));
    const json last = standinState()["uploads"].back();
    EXPECT_EQ(last["size"], size);
    EXPECT_EQ(last["order"], json::array({"file", "category"})) << "no taskId field for an empty task id";
    EXPECT_EQ(last["fields"]["category"], "vocal");
    EXPECT_EQ(last["chunked"], true);
  }
  // The file still holds the 300000 bytes of the last round; only the added third field matters
  // here.
  files->UploadFile(dir / "up.bin", "input", "t-9");
  EXPECT_EQ(standinState()["uploads"].back()["order"], json::array({"file", "category", "taskId"}));

  // This refusal arrives in the body of a reply that reports no success, and its message is passed
  // on. The next one is an HTTP error and is reported by its status.
  knobs({{"uploadFail", "success-false"}});
  EXPECT_EQ(errorOf([&] { files->UploadFile(dir / "up.bin", "input", ""); }), "upload failed: 存储空间不足");
  knobs({{"uploadFail", 500}});
  EXPECT_EQ(errorOf([&] { files->UploadFile(dir / "up.bin", "input", ""); }).rfind("upload failed with HTTP 500: ", 0),
            0u);
  knobs({{"uploadFail", nullptr}});
  EXPECT_EQ(errorOf([&] { files->UploadFile(dir / "missing.bin", "input", ""); }).rfind("failed to open file: ", 0),
            0u);

  // An input that cannot be read to its end aborts the upload: no form closes over a short file.
  const size_t stored = standinState()["files"].size();
  fs::create_directories(dir / "not-a-file");
  // Opening a folder may succeed and only reading it fail, depending on the platform, so just the
  // presence of an error is required.
  EXPECT_NE(errorOf([&] { files->UploadFile(dir / "not-a-file", "input", ""); }), "");
  EXPECT_EQ(standinState()["files"].size(), stored);
}

TEST_F(CloudStandinTest, TheSessionGate) {
  auto bare = makeService(" \t ");
  // Counted after the second service is built, so only requests made by the four calls below could
  // raise it.
  const size_t before = server_->requests().size();
  for (auto call :
       std::vector<std::function<void()>>{[&] { bare->GetFileClient()->UploadFile(dir / "x", "input", ""); },
                                          [&] { bare->GetFileClient()->DownloadFile("k", dir / "x"); },
                                          [&] { bare->GetFileClient()->GetDownloadURL("k", 60); },
                                          [&] { bare->GetFileClient()->GetTaskOutputFiles("t"); }}) {
    // The file to upload does not exist, yet the error is about the session, so that check comes
    // before the file is opened.
    EXPECT_EQ(errorOf(call), kNeedsSession);
  }
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(CloudStandinTest, Downloads) {
  auto files = service->GetFileClient();
  const std::string key = storedKey("good.json", "{\"new\":true}");
  EXPECT_NE(key.find('/'), std::string::npos) << "the stand-in's keys hold a slash";
  const fs::path target = project() / "translation.json";
  writeFile(target, "{\"old\":true}");
  files->DownloadFile(key, target);
  EXPECT_EQ(readFile(target), "{\"new\":true}");
  // The slash is escaped inside the key. Left as it was, it would split the key into two path
  // segments and this count would be 0.
  EXPECT_EQ(sent("/api/v1/files/" + pathEscape(key)).size(), 1u) << "the key travels as one escaped segment";

  // A body cut short leaves the good file and reports the failure.
  writeFile(target, "{\"old\":true}");
  knobs({{"downloadCut", json::array({key})}});
  EXPECT_NE(errorOf([&] { files->DownloadFile(key, target); }), "");
  // The old content is intact, so a body must not reach the target before it has arrived whole.
  EXPECT_EQ(readFile(target), "{\"old\":true}");
  knobs({{"downloadCut", json::array()}, {"download404", json::array({key})}});
  const fs::path fresh = project() / "sub" / "fresh.json";
  EXPECT_EQ(errorOf([&] { files->DownloadFile(key, fresh); }).rfind("proxy download failed with HTTP 404: ", 0), 0u);
  EXPECT_FALSE(fs::exists(fresh));
  // The parent folder is made before the download's outcome is known, and it stays after a
  // failure.
  EXPECT_TRUE(fs::is_directory(fresh.parent_path()));
  knobs({{"download404", json::array()}});
  size_t leftovers = 0;
  // The walk covers the subfolder too, so it checks the successful, the cut and the refused
  // download together.
  for (const auto& e : fs::recursive_directory_iterator(project())) {
    leftovers += e.is_regular_file() && e.path().filename().string().find(".tmp") != std::string::npos;
  }
  EXPECT_EQ(leftovers, 0u) << "no temporary file stays behind";

  // Addresses: one key's, and a task's outputs by name.
  const FileDownloadInfo info = files->GetDownloadURL(key, 120);
  EXPECT_EQ(info.expiresIn, 120);
  std::vector<FileDownloadInfo> list = {info, info};
  // Only the last part of a name is used, so this one lands directly in the output folder as
  // renamed.json.
  list[0].fileName = "deep/folder/renamed.json";
  // This name leaves no usable file name, so the entry is skipped while the other is still
  // fetched. Its different key keeps it apart from the first in the result map.
  list[1].fileName = "..";
  list[1].fileKey = "other";
  const auto got = files->DownloadFiles(list, dir / "outs");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at(key), (dir / "outs" / "renamed.json").string());
  EXPECT_EQ(readFile(dir / "outs" / "renamed.json"), "{\"new\":true}");

  // The address never shows in an error or log text.
  knobs({{"storage404", true}});
  const std::string error = errorOf([&] { files->DownloadFromURL(info.downloadUrl, dir / "x.json"); });
  EXPECT_EQ(error, "download failed with HTTP 404");
  EXPECT_EQ(error.find("sig="), std::string::npos);
}
