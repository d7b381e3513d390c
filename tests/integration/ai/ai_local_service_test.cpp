// The local AI client's processing, voice-clone and alignment calls against the local AI server
// stand-in, which checks every request it receives and does the work with FFmpeg and espeak-ng.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/ai_service_router.h"
#include "ai/local_ai_auth.h"
#include "ai/local_ai_layers.h"
#include "ai/local_ai_service.h"
#include "dubbing/api_clone_segment.h"
#include "dubbing/dubbing_validation.h"
#include "models/record_id.h"
#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "support/local_ai_client_rig.h"
#include "support/media_support.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/json_io.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::errorOf;
using test::ScopedEnv;
using test::Standin;
using test::TempDir;

// One stand-in, the client signing with its key, and the client's log entries.
using Rig = test::LocalAIClientRig;

// A 16-bit stereo 44.1 kHz tone, written directly (many small files; no FFmpeg start-up each).
fs::path toneWav(const fs::path& path, double seconds, double frequency = 440) {
  const int rate = 44100, channels = 2;
  // The cast cuts off any part frame. A call with 2.0 seconds makes 88200 frames of 4 bytes each,
  // so 352800 bytes of sound.
  const uint32_t frames = uint32_t(seconds * rate);
  std::string data;
  data.reserve(frames * channels * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    // The peak of 8000 is about a quarter of the 16-bit range, so the tone cannot clip. Both
    // channels get the same sample.
    auto v = int16_t(8000 * std::sin(2 * M_PI * frequency * i / rate));
    for (int c = 0; c < channels; ++c) data.append(reinterpret_cast<const char*>(&v), 2);
  }
  // These copy the bytes in the host's own order, which matches the little-endian order of a WAV
  // file only on a little-endian machine.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  // The header is 44 bytes. The RIFF size leaves out its own first 8 bytes, hence 36 plus the
  // data: 352836 for a two-second tone. Format 1 is plain PCM, the byte rate is 44100 * 4 =
  // 176400, and a frame takes 4 bytes.
  std::string wav = "RIFF" + u32(uint32_t(36 + data.size())) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(channels) +
                    u32(rate) + u32(rate * channels * 2) + u16(channels * 2) + u16(16) + "data" +
                    u32(uint32_t(data.size())) + data;
  test::writeFile(path, wav);
  return path;
}

// A project folder ready for dubbing: separated tracks, one original slice per spoken line.
std::vector<SubtitleItem> dubbableProject(const fs::path& dir) {
  // Both tracks last 2.0 seconds, which covers every line below and the music that ends at 2.0.
  toneWav(dir / "vocal.wav", 2.0, 440);
  toneWav(dir / "bgm.wav", 2.0, 220);
  // The folder is made first because the loop writes one slice per line into it.
  fs::create_directories(dir / "segments");
  std::vector<SubtitleItem> items;
  struct Line {
    const char* id;
    double start, end;
    const char* speaker;
    const char* text;
    const char* translation;
  } lines[] = {{"a", 0.1, 0.9, "SPEAKER_00", "你好", "Hello there."},
               {"b", 1.0, 1.9, "SPEAKER_01", "再见", "Goodbye."}};
  for (const auto& l : lines) {
    SubtitleItem item;
    item.id = l.id;
    item.startTime = l.start;
    item.endTime = l.end;
    item.speakerId = l.speaker;
    item.textOriginal = l.text;
    item.textTranslated = l.translation;
    // Each slice is as long as its line: 0.8 seconds for "a" and 0.9 for "b".
    item.originAudioPath = toneWav(dir / "segments" / (std::string(l.id) + ".wav"), l.end - l.start).string();
    // The original fields repeat the current ones, so the lines start out with no difference
    // between the two sets.
    item.originalStartTime = l.start;
    item.originalEndTime = l.end;
    item.originalTextOriginal = l.text;
    item.originalTextTranslated = l.translation;
    item.originalSpeakerId = l.speaker;
    items.push_back(item);
  }
  // The third entry is music without speaker, text or slice, only a path to the background track.
  // Tests that pass this list on expect three results, with the music still at index 2 after a
  // clone-all.
  SubtitleItem music;
  music.id = "music";
  music.startTime = 1.9;
  music.endTime = 2.0;
  music.isBgm = true;
  music.bgmPath = (dir / "bgm.wav").string();
  items.push_back(music);
  return items;
}

// Builds the request the clone-all tests share. The model is given as "IndexTTS", and the pipeline
// test expects it to reach the server as "qk-v01". The items are taken by value and moved in, so
// the caller's list stays usable for later comparison.
CloneAllRequest cloneAllOf(const fs::path& dir, std::vector<SubtitleItem> items) {
  CloneAllRequest req;
  req.ProjectPath = dir.string();
  req.Segments = std::move(items);
  req.SrcLang = "zh";
  req.TgtLang = "en";
  req.Model = "IndexTTS";
  return req;
}

// The ASSERT macros need a function that returns void, and they leave only this helper: the
// calling test goes on after a failure here. The tolerance of 0.001 seconds is about 44 frames.
void expectWavOfDuration(const std::string& path, double seconds) {
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(fs::exists(path)) << path;
  auto wav = test::readWav(path);
  EXPECT_EQ(wav.sampleRate, 44100);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_NEAR(wav.seconds(), seconds, 0.001) << path;
}

// The server opens the video by its name after the confined probe accepted it: a file put in its
// place between the two (here another real video standing for a private one) fails the step once
// the server has read it, instead of passing as the file that was checked.
TEST(LocalAIProcessing, AFileSwappedBetweenTheProbeAndTheServersReadIsRefused) {
  // The folder carries a handshake between test and server: the server's "separate.waiting" file
  // says it has reached the hold, and the test's "separate.go" file lets it continue. It is
  // declared before the rig, so it is destroyed after it.
  TempDir holds;
  Rig rig({"--hold-dir", holds.path().string()});
  TempDir project;
  // The two clips differ in length, so the replacement is a valid video yet really another file.
  const fs::path video = test::makeColourClip(project / "input.mp4", 1.0);
  const fs::path other = test::makeColourClip(project / "other.mp4", 1.5);
  // Only the thread replaces this text, and it is read after the join, so the comparison at the
  // end sees the finished call's result without a race.
  std::string error = "not returned";
  // The call blocks until the held server answers, so it runs on its own thread while the test
  // swaps the file.
  std::thread run(
      [&] { error = errorOf([&] { rig.svc->SeparateAudio(project.path().string(), video.string(), ""); }); });
  const bool waiting = test::eventually([&] { return fs::exists(holds / "separate.waiting"); });
  // The swap happens only once the server is known to be holding, which places it after the
  // client's check. The rename puts the other clip under the very name the server is about to
  // open.
  if (waiting) fs::rename(other, video);
  // The go file is written even if the wait timed out, so a held call can end and the join below
  // returns. The ASSERT comes after the join because leaving the test with a joinable std::thread
  // would terminate the whole program.
  test::writeFile(holds / "separate.go", "");
  run.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(error, "文件在检查后被替换: " + video.string());
}

// The same for the sound files a clone request's lines name: each is checked before the request,
// and another line's voice swapped while the server works fails the step once the server has read
// it.
TEST(LocalAIProcessing, ALineSoundSwappedWhileTheServerClonesIsRefused) {
  TempDir holds;
  // Here the step to hold is named, so the files of the handshake are called after "clone-one".
  Rig rig({"--hold-dir", holds.path().string(), "--hold", "clone-one"});
  TempDir project;
  CloneOneRequest one;
  one.ProjectPath = project.path().string();
  one.Segments = dubbableProject(project.path());
  // The target is "b", but the file swapped below belongs to "a". The refusal therefore has to
  // cover the sounds of all lines in the request, not just the target's.
  one.TargetID = "b";
  one.TgtLang = "en";
  one.Model = "qk-v02";
  one.TextTranslated = "See you later.";
  one.IsTextTranslatedModified = true;
  const fs::path line = one.Segments[0].originAudioPath;
  // The replacement lasts 0.8 seconds like the slice of "a" and differs only in pitch, so the
  // duration cannot give the swap away.
  const fs::path other = toneWav(project / "other.wav", 0.8, 880);
  std::string error = "not returned";
  std::thread run([&] { error = errorOf([&] { rig.svc->CloneOne(one); }); });
  const bool waiting = test::eventually([&] { return fs::exists(holds / "clone-one.waiting"); });
  if (waiting) fs::rename(other, line);
  test::writeFile(holds / "clone-one.go", "");
  run.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(error, "文件在检查后被替换: " + line.string());
}

// The four steps run as a chain: the video gives the vocal track, the track gives the lines, the
// translation is read from the same project folder, and the translated lines go into clone-all. A
// failure early on therefore shows up in the later steps too.
TEST(LocalAIProcessing, SeparateTranscribeTranslateCloneAll) {
  Rig rig;
  TempDir project;
  test::makeColourClip(project / "input.mp4", 3.0);

  // The model is left empty, and the result reports "qk-s01" as the one that did the work.
  auto sep = rig.svc->SeparateAudio(project.path().string(), (project / "input.mp4").string(), "");
  EXPECT_EQ(sep.VocalPath, (project / "vocal.wav").string());
  EXPECT_EQ(sep.SeparationBackend, "qk-s01");
  EXPECT_NEAR(test::readWav(sep.VocalPath).seconds(), 3.0, 0.1);
  ASSERT_TRUE(fs::exists(sep.BgmPath));

  auto lines = rig.svc->Transcribe(project.path().string(), sep.VocalPath, "zh", {});
  // A fatal check, because the lines below index into the list. The same guard stands before the
  // other indexed replies.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id, "seg_001");
  EXPECT_EQ(lines[0].style.fontFamily, "Arial");
  EXPECT_EQ(lines[0].speakerName, "SPEAKER_00");
  EXPECT_TRUE(fs::exists(lines[0].originAudioPath));
  EXPECT_GT(lines[0].originAudioDuration, 0);
  EXPECT_EQ(rig.server->lastRequestTo("/api/process/transcribe")["body"]["asr_provider"], "qk-a01");

  // A provider of blanks counts as not chosen and is sent as "deepseek". With no overrides the key
  // is left out of the body altogether instead of being sent empty.
  auto translated = rig.svc->Translate(project.path().string(), "zh", "en", "  ", "user_config", {});
  ASSERT_EQ(translated.size(), 2u);
  EXPECT_EQ(translated[0].textTranslated, "Hello everyone, welcome.");
  EXPECT_EQ(rig.server->lastRequestTo("/api/process/translate")["body"]["provider"], "deepseek");
  EXPECT_FALSE(rig.server->lastRequestTo("/api/process/translate")["body"].contains("overrides"));

  auto dubbed = rig.svc->CloneAll(cloneAllOf(project.path(), translated));
  ASSERT_EQ(dubbed.size(), 2u);
  // Despite its name this is the server's record of the last request: the body and headers it
  // received, together with the status it answered.
  auto reply = rig.server->lastRequestTo("/api/process/clone-all");
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["body"]["model"], "qk-v01");
  // A plain clone-all sends false here and an empty workflow header. RequestsAndMerges covers the
  // opposite case, with deferred alignment and a token.
  EXPECT_EQ(reply["body"]["reference_best_effort"], false);
  EXPECT_EQ(reply["headers"]["X-Local-GPU-Workflow"], "");
  EXPECT_TRUE(fs::exists(project / "audio_vocals.wav"));
  EXPECT_TRUE(fs::exists(project / "audio_bgm.wav"));

  // The server's stored list is read back so that the paths in it can be compared with those
  // handed to the caller. If they differed, reopening the project from the file would show other
  // audio than the call returned.
  auto stored = parseApiCloneSegments(test::readFile(project / "translation.json"));
  ASSERT_EQ(stored.size(), 2u);
  for (size_t i = 0; i < dubbed.size(); ++i) {
    const auto& item = dubbed[i];
    SCOPED_TRACE(item.id);
    EXPECT_EQ(item.id, translated[i].id);
    EXPECT_EQ(item.textTranslated, translated[i].textTranslated);
    EXPECT_EQ(item.cloneModel, "qk-v01");
    ASSERT_TRUE(item.cloneReference);
    EXPECT_EQ(item.cloneReference->audioPath, translated[i].originAudioPath);
    EXPECT_GT(item.cloneAudioDuration, 0.2);
    expectWavOfDuration(item.cloneAudioPath, item.cloneAudioDuration);
    expectWavOfDuration(item.cloneAudioAdjustPath, item.cloneAudioAdjustDuration);
    // The raw clone may have any length above 0.2 seconds, but the adjusted file has to fill the
    // line's time slot to within a millisecond.
    EXPECT_NEAR(item.cloneAudioAdjustDuration, item.endTime - item.startTime, 0.001);
    EXPECT_EQ(stored[i].cloneAudioPath, item.cloneAudioPath);
  }
  auto progress = rig.svc->GetProgress("clone");
  EXPECT_EQ(progress.Progress, 100);
  EXPECT_EQ(progress.Status, "completed");
}

// Tells the kinds of failure apart by their text: an HTTP error status, a 200 reply whose code is
// a failure, a reply that does not parse, a broken connection, and a request refused before
// sending. The counts of requests and log entries show which of them reached the server and which
// were logged.
TEST(LocalAIProcessing, EnvelopeAndTransportErrors) {
  Rig rig;
  TempDir project;
  const std::string p = project.path().string();
  const std::string video = test::makeColourClip(project / "video.mp4", 0.5).string();
  // The service is a parameter so that the same request can go to the normal server, the one that
  // resets, and an address where nobody answers.
  auto separate = [&](LocalAIService& svc) { svc.SeparateAudio(p, video, "qk-s01"); };

  rig.server->canned("POST", "/api/process/separate", 500, "internal failure");
  EXPECT_EQ(errorOf([&] { separate(*rig.svc); }), "HTTP 500: internal failure");
  rig.server->canned("POST", "/api/process/separate", 200, R"({"code":500,"message":"模型加载失败","data":null})");
  EXPECT_EQ(errorOf([&] { separate(*rig.svc); }), "API Error: 模型加载失败");
  rig.server->canned("POST", "/api/process/separate", 200, "{not json");
  EXPECT_FALSE(errorOf([&] { separate(*rig.svc); }).empty());
  rig.server->clearCanned();
  // A video that is not there is never handed over: the request is not sent.
  EXPECT_EQ(errorOf([&] { rig.svc->SeparateAudio(p, p + "/none.mp4", "qk-s01"); }), "文件不存在: " + p + "/none.mp4");

  // Only the start of the message is fixed, since the transport's own reason follows it. It warns
  // that the server's task may still be running, so the user should not submit again at once.
  const std::string interrupted =
      "本地服务请求中断（/api/process/separate），不代表服务端任务已停止，请勿立即重复提交：";
  {
    // The server takes the request and then drops the connection. Exactly one request may arrive,
    // because a silent retry could start the same heavy task twice.
    Rig reset({"--fail", "reset"});
    std::string err = errorOf([&] { separate(*reset.svc); });
    EXPECT_EQ(err.rfind(interrupted, 0), 0u) << err;
    EXPECT_EQ(reset.logged("Request failed endpoint=/api/process/separate").size(), 1u);
    EXPECT_EQ(reset.server->requestsTo("/api/process/separate").size(), 1u);
  }
  // This client writes to the first rig's log folder, so its failure is the single entry counted
  // there further down.
  auto nobody = NewLocalAIServiceWithLogDir("http://127.0.0.1:1", rig.logs.path());
  std::string err = errorOf([&] { separate(*nobody); });
  EXPECT_EQ(err.rfind(interrupted, 0), 0u) << err;

  // A request the transport refuses before sending passes with its own text, unwrapped.
  struct ProviderReset {
    // The provider is global to the process. The destructor clears it even if the test ends early,
    // so it cannot affect the tests that follow.
    ~ProviderReset() { setLocalResourceLeaseProvider(nullptr); }
  } providerReset;
  setLocalResourceLeaseProvider([]() -> std::function<void()> {
    throw Error(
        "正在通过安装脚本安装环境和模型，请等待脚本完成后重新检测；期间不能下载资源、启动本地服务或提交本地任务");
  });
  // A try block is used instead of errorOf because the kind of the error is checked as well as its
  // text.
  try {
    separate(*rig.svc);
    ADD_FAILURE() << "not refused";
  } catch (const Error& e) {
    EXPECT_TRUE(isError(e, ErrLocalTaskNotSubmitted));
    EXPECT_EQ(std::string(e.what()).rfind("本地任务未提交：正在通过安装脚本", 0), 0u) << e.what();
  }
  // Reads and stop requests take no lease.
  EXPECT_EQ(rig.svc->GetServerRuntimeVersion()["build"], "42");
  setLocalResourceLeaseProvider(nullptr);
  // The one entry comes from the unreachable address. Replies with an error code and the refused
  // lease do not count as failed transport.
  EXPECT_EQ(rig.logged("Request failed endpoint=/api/process/separate").size(), 1u);
  // The three requests are the three canned replies above. The missing video, the unreachable
  // address and the refused lease add none.
  EXPECT_EQ(rig.server->requestsTo("/api/process/separate").size(), 3u);

  // A lease is held until the reply has been read and closed.
  int held = 0, released = 0;
  setLocalResourceLeaseProvider([&]() -> std::function<void()> {
    ++held;
    return [&] { ++released; };
  });
  // The reply is a failure on purpose: the lease has to be given back on the error path too, so
  // one take is matched by one release.
  rig.server->canned("POST", "/api/process/separate", 200, R"({"code":500,"message":"模型加载失败","data":null})");
  EXPECT_EQ(errorOf([&] { separate(*rig.svc); }).rfind("API Error", 0), 0u);
  setLocalResourceLeaseProvider(nullptr);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(released, 1);
}

// Checks what the client sends for each kind of request and how it reads the replies. The checks
// that must fail before sending come first in each group, and the segment edits at the end build
// on the lines transcribed and translated above.
TEST(LocalAIProcessing, RequestFormsAndSegmentEdits) {
  Rig rig;
  TempDir project;
  const std::string p = project.path().string();
  toneWav(project / "vocal.wav", 2.0);
  test::makeColourClip(project / "in.mp4", 1.0);

  TranscribeOptions ocr;
  ocr.UseOCR = true;
  EXPECT_EQ(errorOf([&] { rig.svc->Transcribe(p, p + "/vocal.wav", "zh", ocr); }),
            "OCR transcription requires at least one subtitle area");
  // The name is accepted with blanks and capitals and goes out as "qk-a01", the value an empty
  // choice also gave.
  ocr.ASRProvider = " Qwen ";
  ocr.SpeakerNum = 2;
  ocr.VideoPath = p + "/in.mp4";
  // The order is y_min, y_max, x_min, x_max, so this area covers rows 200 to 240 and columns 0 to
  // 320.
  ocr.Areas = {SubtitleArea{200, 240, 0, 320}};
  ocr.OCRConfig.set(json{{"lang", "ch"}});
  auto lines = rig.svc->Transcribe(p, p + "/vocal.wav", "zh", ocr);
  EXPECT_EQ(lines.size(), 2u);
  auto sent = rig.server->lastRequestTo("/api/process/transcribe")["body"];
  EXPECT_EQ(sent["asr_provider"], "qk-a01");
  EXPECT_EQ(sent["speaker_num"], 2);
  EXPECT_EQ(sent["areas"], json::array({json{{"y_min", 200}, {"y_max", 240}, {"x_min", 0}, {"x_max", 320}}}));
  EXPECT_EQ(sent["ocr_config"], json({{"lang", "ch"}}));

  // The override replaces the source text of seg_002 only. The map of id to text is sent as an
  // array of objects with "id" and "text".
  auto translated = rig.svc->Translate(p, "zh", "ja", "local", "user_config", {{"seg_002", "改过的原文"}});
  EXPECT_EQ(translated[1].textOriginal, "改过的原文");
  EXPECT_EQ(rig.server->lastRequestTo("/api/process/translate")["body"]["overrides"],
            json::array({json{{"id", "seg_002"}, {"text", "改过的原文"}}}));

  // Burnt-in subtitles.
  SubtitleProcessRequest sub;
  sub.ProjectPath = p;
  sub.VideoPath = p + "/in.mp4";
  sub.Language = "zh";
  EXPECT_EQ(errorOf([&] { rig.svc->RecognizeSubtitles(sub); }), "at least one subtitle area is required");
  sub.Areas = {SubtitleArea{10, 20, 30, 40}};
  // The areas are already set in this copy, so the missing video is what gets refused and not the
  // area list.
  auto noVideo = sub;
  noVideo.VideoPath.clear();
  EXPECT_EQ(errorOf([&] { rig.svc->RemoveSubtitles(noVideo); }), "project path and video path are required");
  auto recognised = rig.svc->RecognizeSubtitles(sub);
  ASSERT_EQ(recognised.Subtitles.size(), 3u);
  // The ids come back as text. The third entry shows the fallback, "ocr_" plus its position
  // counted from 1.
  EXPECT_EQ(recognised.Subtitles[0].id, "7");
  EXPECT_EQ(recognised.Subtitles[1].id, "b2");
  EXPECT_EQ(recognised.Subtitles[2].id, "ocr_3");
  EXPECT_EQ(recognised.Subtitles[2].textTranslated, "第三行字幕");
  EXPECT_TRUE(fs::exists(recognised.SRTPath));
  ASSERT_EQ(recognised.Translation.size(), 1u);
  EXPECT_EQ(recognised.Translation[0].textTranslated, "First subtitle line");
  // Unlike Transcribe, which fills in Arial, this call leaves the style's font empty.
  EXPECT_EQ(recognised.Translation[0].style.fontFamily, "");
  EXPECT_FALSE(rig.server->lastRequestTo("/api/subtitle/ocr")["body"].contains("config"));

  // The mode is overruled by the client and sent as "qk-c02", while the strength of 3 passes
  // unchanged. The change is made on a copy: the caller's config still says "mine" afterwards.
  sub.Config.set(json{{"mode", "mine"}, {"strength", 3}});
  sub.RemoveScope = "range";
  auto removed = rig.svc->RemoveSubtitles(sub);
  EXPECT_TRUE(fs::exists(removed.ResultPath));
  EXPECT_EQ(removed.RemoveMode, "range");
  EXPECT_EQ(rig.server->lastRequestTo("/api/subtitle/remove")["body"]["config"],
            json({{"mode", "qk-c02"}, {"strength", 3}}));
  EXPECT_EQ(sub.Config.get()["mode"], "mine");

  // Segment edits on the server's translation.json; each answers the complete list.
  auto volume = rig.svc->AdjustVolume(p, "seg_001", 0.5, 0);
  ASSERT_EQ(volume.size(), 2u);
  EXPECT_EQ(volume[0].id, "seg_001");
  EXPECT_EQ(volume[0].vocalVolume, 0.5);
  EXPECT_EQ(volume[0].bgmVolume, 0.0);
  EXPECT_EQ(volume[0].style.fontFamily, "");
  EXPECT_FALSE(volume[1].vocalVolume);
  // The edits depend on their order, as each works on the list the last one left. Restoring
  // removes the volume just set, merging turns the two lines into one, and the split then cuts
  // that merged seg_001.
  auto [restored, shift] = rig.svc->RestoreSegment(p, "seg_001");
  EXPECT_EQ(shift, 0.25);
  EXPECT_FALSE(restored.at(0).vocalVolume);
  auto merged = rig.svc->MergeAudio(p, {"seg_001", "seg_002"});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].dubbingGroupSize, 2);
  SplitAudioRequest split;
  split.ProjectPath = p;
  split.ID = "seg_001";
  // The pieces meet at 0.5 without a gap. The first keeps the id seg_001 and the second gets the
  // suffix "_2".
  split.SegList = {{0.1, 0.5, "前", "A"}, {0.5, 1.4, "后", "B"}};
  auto pieces = rig.svc->SplitAudio(split);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].id, "seg_001");
  EXPECT_EQ(pieces[1].id, "seg_001_2");
  EXPECT_EQ(pieces[1].speakerId, "B");
  EXPECT_EQ(rig.server->lastRequestTo("/api/audio/split")["query"]["project_path"], p);
  EXPECT_EQ(errorOf([&] { rig.svc->AdjustVolume(p, "nope", 1, 1); }), "API Error: 片段不存在: nope");

  // Stop: the server answers and goes away.
  EXPECT_EQ(rig.svc->StopServer(), "服务正在停止");
  EXPECT_TRUE(rig.server->waitExit(std::chrono::seconds(10)));
}

// While a slow step runs, its progress is readable; ids the server leaves empty get the fallback.
TEST(LocalAIProcessing, ProgressOfARunningStepAndFallbackIDs) {
  // The delay of 1.5 seconds leaves time to see the step while it runs; polling every 50
  // milliseconds gives many chances within it.
  Rig rig({"--slow", "1.5"});
  TempDir project;
  const std::string p = project.path().string();
  toneWav(project / "vocal.wav", 1.0);
  std::jthread running([&] { rig.svc->Transcribe(p, p + "/vocal.wav", "zh", {}); });
  ProgressResponse seen;
  // The first polls may come before the server has begun, so other states are passed over. The
  // loop gives up after 100 rounds, about 5 seconds, and the check below then fails instead of
  // hanging.
  for (int i = 0; i < 100 && seen.Status != "processing"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = rig.svc->GetProgress("transcription");
  }
  EXPECT_EQ(seen.Status, "processing");
  EXPECT_LT(seen.Progress, 100);
  // The join ensures the step has ended before "completed" is expected and before the canned reply
  // takes over the same endpoint.
  running.join();
  EXPECT_EQ(rig.svc->GetProgress("transcription").Status, "completed");

  rig.server->canned("POST", "/api/process/transcribe", 200,
                     R"({"code":200,"data":[{"id":"","start":1.2345,"end":2.5,"is_bgm":true},)"
                     R"({"id":"","start":0,"end":0,"text":"x"}]})");
  auto lines = rig.svc->Transcribe(p, p + "/vocal.wav", "zh", {});
  ASSERT_EQ(lines.size(), 2u);
  // The fallback id holds start and end in milliseconds: 1.2345 becomes 1234, with the half
  // dropped, and 2.5 becomes 2500. The second line is not marked as music and still gets the same
  // form, bgm_0_0.
  EXPECT_EQ(lines[0].id, "bgm_1234_2500");
  EXPECT_TRUE(lines[0].isBgm);
  EXPECT_EQ(lines[1].id, "bgm_0_0");
  // A whole number loses its decimal part, other numbers keep it, and the position is used only
  // when the id is empty.
  EXPECT_EQ(ocrSubtitleID(json(7.0), 1), "7");
  EXPECT_EQ(ocrSubtitleID(json(2.5), 1), "2.5");
  EXPECT_EQ(ocrSubtitleID(json(""), 4), "ocr_4");
}

// The router gets a service and a readiness check as two separate members, so the test changes
// both when it moves from one server to the other. Resolve hands out the very object it was given,
// which is why the pointers are compared.
TEST(LocalAIProcessing, RouterAsksTheLocalServer) {
  Rig notReady({"--not-ready"});
  AIServiceRouter router;
  router.Local = notReady.svc;
  router.CheckLocalReady = [&] { return notReady.svc->CheckReady(); };
  EXPECT_EQ(errorOf([&] { router.Resolve("local"); }), "视频智能翻译服务未启动或尚未就绪，请先在功能中心启动翻译服务");

  Rig ready;
  router.Local = ready.svc;
  router.CheckLocalReady = [&] { return ready.svc->CheckReady(); };
  // An empty choice means local. Other values are matched exactly, so "Local" with a capital is
  // refused.
  EXPECT_EQ(router.Resolve("").get(), ready.svc.get());
  EXPECT_EQ(router.Resolve("local").get(), ready.svc.get());
  EXPECT_EQ(errorOf([&] { router.Resolve("Local"); }), "无效的 AI 服务选项 \"Local\"，请选择 local 或 remote");
  EXPECT_EQ(errorOf([&] { router.Resolve("remote"); }), "当前版本未启用云端服务及积分功能");
}

// Status 409 is not an error in itself: it counts as a result if a returned segment has the status
// needs_review. Without one, the same status becomes an ordinary HTTP error that carries the raw
// reply.
TEST(LocalAIClone, ReviewAnswerIsAcceptedOnlyWithANeedsReviewSegment) {
  Rig review({"--review", "needs"});
  TempDir project;
  auto items = dubbableProject(project.path());
  auto result = review.svc->CloneAll(cloneAllOf(project.path(), items));
  EXPECT_EQ(review.server->lastRequestTo("/api/process/clone-all")["status"], 409);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].id, "a");
  EXPECT_EQ(result[0].cloneAudioPath, "");  // withdrawn while it awaits review
  EXPECT_TRUE(fs::exists(result[0].candidateAudioPath));
  EXPECT_EQ(result[0].durationPolicy.get()["status"], "needs_review");
  // Only the line under review loses its audio; the other spoken line keeps its finished clone.
  EXPECT_TRUE(fs::exists(result[1].cloneAudioPath));
  EXPECT_EQ(result[2].id, "music");
  EXPECT_TRUE(result[2].isBgm);

  Rig none({"--review", "none"});
  TempDir other;
  auto err = errorOf([&] { none.svc->CloneAll(cloneAllOf(other.path(), dubbableProject(other.path()))); });
  EXPECT_EQ(err.rfind("HTTP 409: {", 0), 0u) << err;
}

// Follows one project through clone-all, clone-one, clone-many and clone-by-speaker. The result of
// clone-all is the input of the later calls, so they can show that lines they were not asked about
// keep the audio they had.
TEST(LocalAIClone, RequestsAndMerges) {
  Rig rig;
  TempDir project;
  auto items = dubbableProject(project.path());

  // A blank model never leaves the program.
  auto blank = cloneAllOf(project.path(), items);
  blank.Model = "  ";
  // The kind of the error matters here, not its wording, so the exception itself is examined.
  try {
    rig.svc->CloneAll(blank);
    ADD_FAILURE() << "not refused";
  } catch (const std::exception& e) {
    EXPECT_TRUE(isError(e, ErrDubbingInputInvalid)) << e.what();
  }
  auto warned = rig.logged("[Dubbing][Validate] clone-all rejected before local AI request");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, "WARN");
  EXPECT_EQ(warned[0].data["stage"], "dubbing.validate");
  EXPECT_EQ(warned[0].data["summary"].get<std::string>().rfind("code=DUBBING_INPUT_INVALID", 0), 0u);
  EXPECT_TRUE(rig.server->requestsTo("/api/process/clone-all").empty());

  auto req = cloneAllOf(project.path(), items);
  req.DeferSubtitleAlignment = true;
  auto all = rig.svc->CloneAllWithGPUWorkflow("wf-token", req);
  ASSERT_EQ(all.size(), 3u);
  auto sent = rig.server->lastRequestTo("/api/process/clone-all");
  EXPECT_EQ(sent["headers"]["X-Local-GPU-Workflow"], "wf-token");
  EXPECT_EQ(sent["body"]["reference_best_effort"], true);
  // The music line is sent along with its path, and a line without a clone yet sends an empty
  // string for it instead of leaving the key out.
  EXPECT_EQ(sent["body"]["segments"][2]["is_bgm"], true);
  EXPECT_EQ(sent["body"]["segments"][2]["bgm_path"], (project / "bgm.wav").string());
  EXPECT_EQ(sent["body"]["segments"][0]["clone_audio_path"], "");

  // One line, edited: the reply names only the target.
  CloneOneRequest one;
  one.ProjectPath = project.path().string();
  one.Segments = all;
  one.TargetID = "b";
  one.TgtLang = "en";
  one.Model = "qk-v02";
  one.TextTranslated = "See you later.";
  one.IsTextTranslatedModified = true;
  auto line = rig.svc->CloneOne(one);
  EXPECT_EQ(line.id, "b");
  EXPECT_EQ(line.textTranslated, "See you later.");
  EXPECT_NE(line.cloneAudioPath, "");
  expectWavOfDuration(line.cloneAudioPath, line.cloneAudioDuration);
  // The exact number of fields is pinned, so a field added to or dropped from the request fails
  // the test.
  EXPECT_EQ(rig.server->lastRequestTo("/api/process/clone-one")["body"].size(), 22u);

  one.TargetID = "ghost";
  EXPECT_EQ(errorOf([&] { rig.svc->CloneOne(one); }), "配音服务错误（404）：目标片段不存在: ghost");
  // The reply is a success but names "a" while "b" was asked for. The client has to report that
  // instead of returning the wrong line.
  rig.server->canned("POST", "/api/process/clone-one", 200,
                     R"({"code":200,"message":"ok","data":[{"id":"a","start":0.1,"end":0.9}]})");
  one.TargetID = "b";
  EXPECT_EQ(errorOf([&] { rig.svc->CloneOne(one); }), "target ID b not found in clone-one response data");
  rig.server->clearCanned();

  // Chosen lines: merged replies first, then every line the reply did not name, unchanged.
  auto many = rig.svc->CloneMany(project.path().string(), all, {"b"}, "en", "voxcpm", false, true, "tone-1", false, "");
  ASSERT_EQ(many.size(), 3u);
  // The result is not in the order of the input: the replied "b" comes first, then "a" and the
  // music in their old order. Code that uses the list must find lines by id, not by position.
  EXPECT_EQ(many[0].id, "b");
  EXPECT_EQ(many[1].id, "a");
  EXPECT_EQ(many[1].cloneAudioPath, all[0].cloneAudioPath);
  EXPECT_EQ(many[2].id, "music");
  auto manySent = rig.server->lastRequestTo("/api/process/clone-many")["body"];
  EXPECT_EQ(manySent["target_ids"], json::array({"b"}));
  EXPECT_EQ(manySent["model"], "qk-v03");
  EXPECT_EQ(manySent["ref_tone_id"], "tone-1");

  auto bySpeaker =
      rig.svc->CloneBySpeaker(project.path().string(), all, "SPEAKER_00", "en", "qk-v01", true, false, "", false, "");
  ASSERT_EQ(bySpeaker.size(), 3u);
  EXPECT_EQ(bySpeaker[0].id, "a");
  auto speakerSent = rig.server->lastRequestTo("/api/process/clone-by-speaker")["body"];
  EXPECT_EQ(speakerSent["speaker"], "SPEAKER_00");
  EXPECT_EQ(speakerSent["segments"].size(), 3u);  // every line, whatever its speaker
  EXPECT_EQ(speakerSent["enable_fine_dubbing"], true);

  // An HTTP 200 reply whose code is a failure is the dubbing service's error.
  rig.server->canned("POST", "/api/process/clone-many", 200, R"({"code":500,"message":"  显存不足 "})");
  // The service's message arrives with blanks around it and is trimmed before it goes into the
  // error text.
  EXPECT_EQ(errorOf([&] {
              rig.svc->CloneMany(project.path().string(), all, {"b"}, "en", "qk-v01", false, false, "", false, "");
            }),
            "配音服务错误（500）：显存不足");
}

// The server names what it makes for a line after the line's id (clone/<id>.wav, …): an id that is
// a path (a downloaded project's) is refused before anything is sent, at every call that hands ids.
TEST(LocalAIClone, ALineIdThatIsAPathIsNeverSent) {
  Rig rig;
  TempDir project;
  const std::string p = project.path().string();
  const std::string evil = "../../../private/evil";
  auto items = dubbableProject(project.path());
  // The bad id is tried in two places: as the target or edited id, and here as a line in the list
  // that is handed over.
  auto withEvilLine = items;
  withEvilLine[1].id = evil;

  CloneOneRequest one;
  one.ProjectPath = p;
  one.Segments = items;
  one.TargetID = evil;
  one.TgtLang = "en";
  one.Model = "qk-v02";
  SplitAudioRequest split;
  split.ProjectPath = p;
  split.ID = evil;
  split.SegList = {{0.1, 0.5, "前", "A"}, {0.5, 1.4, "后", "B"}};
  // The target "a" is acceptable here, so only a check of every line in the request can refuse
  // this call.
  auto oneOfEvil = one;
  oneOfEvil.Segments = withEvilLine;
  oneOfEvil.TargetID = "a";

  // Each entry pairs an endpoint with a call that would reach it. The lambdas hold references to
  // the locals above, so they may run only inside this test.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"/api/process/clone-all", [&] { rig.svc->CloneAll(cloneAllOf(project.path(), withEvilLine)); }},
      {"/api/process/clone-one", [&] { rig.svc->CloneOne(one); }},
      {"/api/process/clone-one", [&] { rig.svc->CloneOne(oneOfEvil); }},
      {"/api/process/clone-many",
       [&] {
         rig.svc->CloneMany(p, items, {"a", evil}, "en", "qk-v01", false, false, "", false, "");
       }},
      {"/api/process/clone-by-speaker",
       [&] { rig.svc->CloneBySpeaker(p, withEvilLine, "SPEAKER_00", "en", "qk-v01", false, false, "", false, ""); }},
      {"/api/process/translate",
       [&] {
         rig.svc->Translate(p, "zh", "ja", "local", "user_config", {{evil, "x"}});
       }},
      {"/api/audio/volume", [&] { rig.svc->AdjustVolume(p, evil, 0.5, 0); }},
      {"/api/audio/restore", [&] { rig.svc->RestoreSegment(p, evil); }},
      {"/api/audio/merge",
       [&] {
         rig.svc->MergeAudio(p, {"a", evil});
       }},
      {"/api/audio/split", [&] { rig.svc->SplitAudio(split); }},
  };
  for (const auto& [path, call] : calls) {
    SCOPED_TRACE(path);
    // Every call has to give the same text followed by the id, and the server's record for that
    // endpoint must still be empty afterwards.
    EXPECT_EQ(errorOf(call), std::string(kLineIdText) + ": " + evil);
    EXPECT_TRUE(rig.server->requestsTo(path).empty());
  }
}

// Alignment works from the project's folder: the lines are put into translation.json first and the
// request carries just the path, the language and the session. The canned replies then go through
// the statuses the client accepts and refuses.
TEST(LocalAIAlignment, AlignDubbingStatuses) {
  Rig rig;
  TempDir root;
  auto store = NewProjectManager(nullptr, {}, root.path());
  Project project = store->CreateProject("p", "/v.mp4");
  project.tgtLang = "en";
  const fs::path folder = store->EnsureProjectDirectory(project.id);
  auto items = dubbableProject(folder);
  project.subtitles = NullableList<SubtitleItem>(items);
  std::vector<ApiCloneSegment> segments;
  for (const auto& item : items) {
    ApiCloneSegment s;
    s.id = item.id;
    s.start = item.startTime + 0.05;
    s.end = item.endTime;
    s.text = item.textOriginal;
    s.translation = item.textTranslated;
    s.isBgm = item.isBgm;
    segments.push_back(s);
  }
  writeFileAtomic(folder / "translation.json", jsonio::encodeIndented(toJson(segments)));

  auto [lines, status] = rig.svc->AlignDubbing(*store, project, "series-1");
  EXPECT_EQ(status, "completed");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NEAR(lines[0].startTime, 0.15, 1e-9);
  EXPECT_EQ(project.subtitles[0].startTime, 0.1);  // the project is not changed
  auto sent = rig.server->lastRequestTo("/api/process/align-dubbing")["body"];
  EXPECT_EQ(sent, json({{"project_path", folder.string()}, {"tgt_lang", "en"}, {"session_id", "series-1"}}));

  // The canned replies with status "degraded" and "running" carry the same valid lines, so only
  // the status decides between them: the first is accepted, the second is refused.
  const std::string data = jsonio::encode(toJson(segments));
  rig.server->canned("POST", "/api/process/align-dubbing", 200,
                     R"({"code":200,"message":"ok","alignment_status":"degraded","data":)" + data + "}");
  EXPECT_EQ(rig.svc->AlignDubbing(*store, project, "series-1").second, "degraded");
  rig.server->canned("POST", "/api/process/align-dubbing", 200,
                     R"({"code":200,"message":"ok","alignment_status":"running","data":)" + data + "}");
  EXPECT_EQ(errorOf([&] { rig.svc->AlignDubbing(*store, project, "series-1"); }), "字幕对齐未返回有效完成状态");
  // A status of "completed" is not enough: an empty list is refused, so it cannot replace the
  // lines that are already dubbed.
  rig.server->canned("POST", "/api/process/align-dubbing", 200,
                     R"({"code":200,"message":"ok","alignment_status":"completed","data":[]})");
  EXPECT_EQ(errorOf([&] { rig.svc->AlignDubbing(*store, project, "series-1"); }), "字幕对齐返回为空，已有配音保留");
  rig.server->canned("POST", "/api/process/align-dubbing", 200, R"({"code":500,"message":"对齐模型缺失"})");
  EXPECT_EQ(errorOf([&] { rig.svc->AlignDubbing(*store, project, "series-1"); }), "字幕对齐失败: 对齐模型缺失");
  rig.server->clearCanned();

  // Closing uses the same session id as the alignment calls and sends nothing else.
  rig.svc->CloseDubbingAlignment("series-1");
  EXPECT_EQ(rig.server->lastRequestTo("/api/process/align-dubbing/close")["body"], json({{"session_id", "series-1"}}));
}

}  // namespace
}  // namespace tarvio
