// A standalone digital-human project from face video to subtitled export, every command called the
// way the page calls it: through the HTTP shell, with its dialogs answered by the test.
#include <gtest/gtest.h>

#include "integration/lipsync/lipsync_app_rig.h"
#include "support/shell_over.h"
#include "util/base64.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LipSyncAppRig;
using test::waitUntil;

// Walks one lip-sync project from a picked face video to three saved videos and then deletes it,
// sending its commands to the application over HTTP. The results chain: the project id goes into
// later calls, the content video's transcript becomes the script, the script and the face's own
// audio become the dub, and the dub and the face video become the render that the exports read. An
// answer to a dialog is posted before the command that opens it, so the order of the two matters.
// The application holds a pointer to the HTTP shell throughout, which is why another shell is
// attached at the end.
TEST(LipSyncRoad, FromFaceVideoToSubtitledExportOverTheHttpShell) {
  test::TempDir cfg;
  const json config = {
      {"translation_llm", {{{"provider", "deepseek"}, {"api_key", "sk-1"}, {"model_name", "deepseek-chat"}}}}};
  test::writeFile(cfg / "config.json", config.dump());
  LipSyncAppRig r({"--config", (cfg / "config.json").string()});
  // Declared after the rig, so it is destroyed before it; the application must not still point at
  // this shell by then.
  test::ShellOver http(r.app().bindings());
  // The App's dialogs and events go through the HTTP shell, as in the headless application.
  r.app().attachShell(&http.shell());
  r.app().ctx.store(&http.shell());
  const fs::path media = r.fixture->dir.path();
  const std::string content = test::makeColourClip(media / "talk.final.mov", 2.0).string();

  ASSERT_EQ(http.post("/__tarvio/dialog-answer", {{"path", r.face}}), 200);
  EXPECT_EQ(http.result("SelectFile", {"选择人物视频", "*.mp4;*.mov"}), r.face);
  // An empty queue makes the command return at once with an empty path instead of waiting for an
  // answer.
  EXPECT_EQ(http.result("SelectFile", {"选择人物视频", "*.mp4"}), "");  // nothing queued: cancelled

  // The content video and the narration come through the file dialog too, as the page's pickers do.
  for (const std::string& picked : {content, r.voice}) {
    ASSERT_EQ(http.post("/__tarvio/dialog-answer", {{"path", picked}}), 200);
    EXPECT_EQ(http.result("SelectFile", {"选择文件", "*.*"}), picked);
  }

  json project = http.result("CreateLipSyncProject", {r.face});
  const std::string id = project["id"];
  EXPECT_EQ(http.result("GetLipSyncProject", {id})["status"], "draft");
  const std::string proxy = http.result("GenerateFaceVideoProxy", {content, id});
  // Just the last extension is dropped: "talk.final.mov" keeps its inner dot, where cutting at the
  // first one would give "talk_proxy.mp4".
  EXPECT_EQ(fs::path(proxy).filename(), "talk.final_proxy.mp4");
  EXPECT_TRUE(fs::exists(proxy));
  const std::string reference = http.result("ExtractFaceVideoAudio", {r.face, id});
  EXPECT_TRUE(fs::exists(reference));

  EXPECT_EQ(http.result("CheckAIServerReady"), true);
  EXPECT_EQ(http.result("CheckLipSyncReady"), true);
  EXPECT_FALSE(http.result("GetDigitalHumanScriptModels").empty());
  const json transcript = http.result("ExtractContentScript", {content, "local", "zh", "qk-a01", id});
  const std::string script =
      http.result("GenerateDigitalHumanScript", {"", "rewrite_casual", transcript["text"], "deepseek"});
  // rfind with position 0 is a starts-with test. The prefix shows that the requested mode reached
  // the text generation.
  EXPECT_EQ(script.rfind("【rewrite_casual】", 0), 0u) << script;
  const std::string dub = http.result("CloneDigitalHumanVoice", {script, reference, "qk-v01", "zh", "local", id});
  EXPECT_TRUE(fs::exists(dub));

  // The project is read back before it is edited, because the save sends the whole object:
  // whatever the store holds now goes back with the new fields.
  project = http.result("GetLipSyncProject", {id});
  project["scriptText"] = script;
  project["faceProxyVideoPath"] = proxy;
  project["voiceRefMode"] = "face";
  project["voiceRefPath"] = reference;
  project["dubAudioPath"] = dub;
  project["dubAudioSource"] = "cloned";
  project["status"] = "audio_ready";
  // The argument list is built explicitly, since bracing a single json value can copy it instead
  // of wrapping it in an array, depending on the compiler.
  EXPECT_TRUE(http.result("SaveLipSyncProject", json::array({project})).is_null());

  // Narration may also be recorded or imported.
  const fs::path webm = media / "take.webm";
  test::runTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=0.5", "-c:a",
                 "libopus", webm.string()});
  // The arguments travel as JSON, so the recording's bytes go as base64, with the extension given
  // separately.
  const std::string recorded =
      http.result("SaveLipSyncRecordedAudio", {id, base64::encode(test::readFile(webm)), ".webm"});
  // The sine source is mono, so two channels show that the recording was converted to WAV and not
  // just stored under a new name.
  EXPECT_EQ(test::readWav(recorded).channels, 2);
  const std::string imported = http.result("ImportLipSyncAudio", {id, r.voice});
  EXPECT_EQ(fs::path(imported).filename(), "voice.wav");

  // The call reports that the run has started, not that it has finished; the outcome comes from
  // polling the progress below.
  EXPECT_EQ(http.result("StartLipSync", {dub, r.face, false, 0, "local", id}), true);
  json state;
  ASSERT_TRUE(waitUntil([&] {
    state = http.result("GetLipSyncProjectProgress", {id});
    // Testing isRunning alone could end the wait before the run has begun, while the status is
    // still "idle".
    return !state["isRunning"].get<bool>() && state["status"] != "idle";
  }));
  ASSERT_EQ(state["status"], "success") << state.dump();
  const std::string result = state["resultPath"];
  EXPECT_EQ(http.result("GetLipSyncProject", {id})["status"], "completed");

  const json subtitles = http.result("GenerateDigitalHumanSubtitles", {"", dub, "zh", "qk-a01", "local", id});
  ASSERT_FALSE(subtitles["subtitles"].empty());
  // Every export goes where a save dialog pointed (the dialogs show existing folders).
  fs::create_directories(media / "out");
  ASSERT_EQ(
      http.post("/__tarvio/dialog-answer", {{"path", (media / "out" / "timed.mp4").string()}, {"dialog", "save"}}),
      200);
  const std::string timedOut = http.result("SelectSaveLocation", {"数字人_中文_含字幕_1.mp4"});
  // The subtitles and their style go as one JSON text inside the JSON argument list, hence the
  // dump below.
  const json payload = {{"subtitles", subtitles["subtitles"]}, {"style", {{"fontSize", 40}}}};
  EXPECT_TRUE(http.result("ExportLipSyncWithTimedSubtitle", {result, payload.dump(), timedOut}).is_null());
  EXPECT_TRUE(fs::exists(timedOut));
  const std::string scriptOut = (media / "out" / "script.mp4").string();
  ASSERT_EQ(http.post("/__tarvio/dialog-answer", {{"path", scriptOut}, {"dialog", "save"}}), 200);
  EXPECT_EQ(http.result("SelectSaveLocation", {"script.mp4"}), scriptOut);
  // This export takes the plain script, without timings, where the one before took timed lines.
  EXPECT_TRUE(http.result("ExportLipSyncWithSubtitle", {result, script, scriptOut}).is_null());
  EXPECT_TRUE(fs::exists(scriptOut));
  const std::string plain = (media / "out" / "plain.mp4").string();
  ASSERT_EQ(http.post("/__tarvio/dialog-answer", {{"path", plain}, {"dialog", "save"}}), 200);
  EXPECT_EQ(http.result("SelectSaveLocation", {"plain.mp4"}), plain);
  EXPECT_TRUE(http.result("SaveLipSyncResult", {result, plain}).is_null());
  // Equal bytes show that saving the result copies it without encoding it again.
  EXPECT_EQ(test::readFile(plain), test::readFile(result));

  ASSERT_EQ(http.post("/__tarvio/dialog-answer", {{"path", media.string()}, {"dialog", "folder"}}), 200);
  EXPECT_EQ(http.result("SelectDirectory", {"选择文件夹"}), media.string());
  // Given a file, OpenFolder opens the folder that holds it, so "out" is expected first in the
  // list below; the project's folder is found from its id.
  http.result("OpenFolder", {timedOut});
  http.result("OpenLogDirectoryWithPath", {media.string()});
  http.result("OpenLipSyncProjectFolder", {id});
  EXPECT_EQ(r.openedFolders(), (std::vector<std::string>{(media / "out").string(), media.string(),
                                                         r.store().ProjectDirectory(id).string()}));

  // The scratch voice reaches the server's clone-one, which wants a prepared project folder.
  EXPECT_EQ(http.error("GenerateTts", {"hello", "en", "qk-v01", false}).rfind("voice cloning failed: ", 0), 0u);

  // The voice commands reach App's voice library in the working directory: the saved voice is a
  // copy inside it, listed first, and deleting it removes the copy.
  const json saved = http.result("SaveCustomVoice", {"旁白", reference, "face"});
  EXPECT_EQ(saved["sourceTag"], "face");
  EXPECT_EQ(saved["name"], "旁白");
  const std::string copy = saved["path"].get<std::string>();
  // A different path with equal bytes proves a real copy, so the library does not depend on the
  // project's reference file.
  EXPECT_NE(copy, reference);
  EXPECT_EQ(test::readFile(copy), test::readFile(reference));
  const json listed = http.result("ListCustomVoices");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], saved["id"]);
  EXPECT_TRUE(http.result("DeleteCustomVoice", {saved["id"].get<std::string>()}).is_null());
  EXPECT_TRUE(http.result("ListCustomVoices").empty());
  EXPECT_FALSE(fs::exists(copy));

  const json list = http.result("ListLipSyncProjects");
  ASSERT_EQ(list.size(), 1u);
  // The render recorded its own result in the project: the save above was made before there was
  // one.
  EXPECT_EQ(list[0]["resultVideoPath"], result);
  // Deletion comes last because the commands before it still need the project's id and files.
  EXPECT_TRUE(http.result("DeleteLipSyncProject", {id}).is_null());
  EXPECT_TRUE(http.result("ListLipSyncProjects").empty());

  // The rig's own shell is put back in both places before the HTTP shell goes out of scope, so the
  // application's shutdown does not use a destroyed object.
  r.app().attachShell(&r.fixture->shell);
  r.app().ctx.store(&r.fixture->shell);
}

}  // namespace
}  // namespace tarvio
