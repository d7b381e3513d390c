// The AI service seam: the router's mode table, the mock service, the canonical media copies and
// the typed readers of the servers' replies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/ai_service.h"
#include "ai/ai_service_json.h"
#include "ai/ai_service_router.h"
#include "ai/mock_ai_service.h"
#include "support/ai_service_fixtures.h"
#include "support/cloud_switch.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::TempDir;

// A stand-in for the local client that never talks to a server.
struct FakeLocal : MockAIService {
  // The path holds no data file. Deriving from the mock matters more: the router hands such a
  // local service out without a readiness check, which ModeTable relies on at its end.
  FakeLocal() : MockAIService("/nonexistent") {}
};
// The tests compare only the pointer Resolve returns, so the inherited empty answers are enough.
struct FakeRemote : test::EmptyAIService<IRemoteAIService> {};

// A local service that is not the mock, so the router asks for readiness.
struct NotMock : FakeRemote {};

TEST(AIServiceRouter, ModeTable) {
  auto local = std::make_shared<NotMock>();
  // Both variables are captured by reference, so flipping ready later changes the answer of the
  // callback already installed.
  int checks = 0;
  bool ready = true;
  AIServiceRouter router;
  router.Local = local;
  router.CheckLocalReady = [&] {
    ++checks;
    return ready;
  };

  EXPECT_EQ(router.Resolve("").get(), local.get());
  EXPECT_EQ(router.Resolve("local").get(), local.get());
  // Two resolves, two checks: readiness is asked for on each call and not remembered from the one
  // before.
  EXPECT_EQ(checks, 2);
  // Modes match exactly. Case is not folded and spaces are not trimmed, so "Local" and "local "
  // are refused just like an unknown word.
  for (std::string mode : {"Local", " local", "local ", "cloud"}) {
    EXPECT_EQ(errorOf([&] { router.Resolve(mode); }), "无效的 AI 服务选项 \"" + mode + "\"，请选择 local 或 remote");
  }
  // The tab comes back as a backslash and a t, so a control character in the mode cannot break up
  // the message.
  EXPECT_EQ(errorOf([&] { router.Resolve("a\tb"); }), "无效的 AI 服务选项 \"a\\tb\"，请选择 local 或 remote");
  // The build's cloud flag is off: remote ends here whatever the login state.
  router.SwitchToRemote = [] {};
  // Both remote hooks would succeed here, so the refusal can only come from the flag.
  router.Current = [] { return std::make_shared<FakeRemote>(); };
  EXPECT_EQ(errorOf([&] { router.Resolve("remote"); }), "当前版本未启用云端服务及积分功能");

  ready = false;
  EXPECT_EQ(errorOf([&] { router.Resolve("local"); }), "视频智能翻译服务未启动或尚未就绪，请先在功能中心启动翻译服务");
  // A check that throws counts as not ready: the user sees the same message as for false, without
  // the connection error's text.
  router.CheckLocalReady = []() -> bool { throw Error("dial tcp 127.0.0.1:11223: connection refused"); };
  EXPECT_EQ(errorOf([&] { router.Resolve(""); }), "视频智能翻译服务未启动或尚未就绪，请先在功能中心启动翻译服务");

  // The throwing check is still installed, yet the message differs, so a missing local service is
  // told apart from one that is not ready.
  router.Local = nullptr;
  EXPECT_EQ(errorOf([&] { router.Resolve("local"); }), "视频智能翻译服务不可用，请先在功能中心启动翻译服务");

  // The mock needs no running server.
  auto mock = std::make_shared<FakeLocal>();
  // CheckLocalReady still throws at this point; success therefore shows that its result plays no
  // part for a mock.
  router.Local = mock;
  EXPECT_EQ(router.Resolve("local").get(), mock.get());
}

TEST(AIServiceRouter, RemoteWhenTheCloudIsEnabled) {
  auto remote = std::make_shared<FakeRemote>();
  // Current reads this variable on each call, so a switch hook can simulate a login by assigning
  // to it.
  std::shared_ptr<IAIService> current = std::make_shared<FakeLocal>();
  AIServiceRouter router;
  router.Local = current;
  // With the cloud off, Resolve would stop at the refusal ModeTable expects and none of the hooks
  // below would matter.
  test::ScopedCloud cloud;
  router.Current = [&] { return current; };

  // No switch hook is set and the current service is not a remote one, which leaves nothing to try
  // but asking for a login.
  EXPECT_EQ(errorOf([&] { router.Resolve("remote"); }), "远程服务不可用，请先登录");
  // The hook's own error is kept and put after a prefix, which is why the login text appears again
  // inside the longer message.
  router.SwitchToRemote = [] { throw Error("远程服务不可用，请先登录"); };
  EXPECT_EQ(errorOf([&] { router.Resolve("remote"); }), "无法切换到远程服务: 远程服务不可用，请先登录");
  // The hook returns normally but leaves no service behind. The router has to look at Current
  // again after switching instead of trusting that the switch worked.
  router.SwitchToRemote = [&] { current = nullptr; };
  EXPECT_EQ(errorOf([&] { router.Resolve("remote"); }), "远程服务切换后不可用");
  router.SwitchToRemote = [&] { current = remote; };
  // The case before left current null. Setting it back to the local service makes the switch start
  // from a usable service that is not remote; the hook above runs only inside Resolve.
  current = router.Local;
  EXPECT_EQ(router.Resolve("remote").get(), remote.get());
  // Already remote: no second switch; "local" still gives the local service.
  router.SwitchToRemote = nullptr;
  EXPECT_EQ(router.Resolve("remote").get(), remote.get());
  EXPECT_EQ(router.Resolve("local").get(), router.Local.get());
}

TEST(AIReplyFields, AWholeNumberOutsideAnIntIsATypeError) {
  struct Case {
    const char* body;
    bool taken;
    int want;
  };
  // The limits are tested on both sides: 2147483647 is taken, 2147483648 is not. 200.0 passes
  // because it has no fraction, 1.5 fails. The very long integer does not fit 64 bits, so the
  // parser holds it as a double, as it does -1e300; converting either to int without a range check
  // would be undefined behaviour. The lowest int is written as -2147483647 - 1 because 2147483648
  // is not an int literal.
  for (const Case& c : {
           Case{R"({"code":2147483647})", true, 2147483647},
           Case{R"({"code":-2147483648})", true, -2147483647 - 1},
           Case{R"({"code":200.0})", true, 200},
           Case{R"({"code":2147483648})", false, 0},
           Case{R"({"code":-2147483649})", false, 0},
           Case{R"({"code":288888888888888888888888888888888888800})", false, 0},
           Case{R"({"code":-1e300})", false, 0},
           Case{R"({"code":1.5})", false, 0},
       }) {
    // No case wants 7, so finding it afterwards proves that a refused value left the output
    // untouched and did not reset it to 0.
    int code = 7;
    const std::string error =
        errorOf([&] { aijson::readInt(nlohmann::json::parse(c.body), "Envelope", "code", code); });
    if (c.taken) {
      EXPECT_EQ(error, "") << c.body;
      EXPECT_EQ(code, c.want) << c.body;
    } else {
      EXPECT_EQ(error, "json: cannot decode into field Envelope.code of type int") << c.body;
      EXPECT_EQ(code, 7) << c.body;
    }
  }
}

TEST(MockAIService, MissingOrBrokenDataGivesDefaults) {
  TempDir missing, broken, wrongType;
  test::writeFile(broken / "mock_data.json", "{\"languages\": [");
  // The languages are fine but the lines are not: nothing partly read is used.
  test::writeFile(wrongType / "mock_data.json",
                  R"({"languages":[{"code":"fr","name":"法语"}],"transcription":[{"id":"a","start":"0"}]})");
  for (const auto* dir : {&missing, &broken, &wrongType}) {
    MockAIService mock(dir->path());
    // Replaces the mock's real pauses, which would otherwise slow down each of the three rounds.
    mock.sleepFor = [](std::chrono::milliseconds) {};
    auto langs = mock.GetLanguages();
    // The third folder's file lists one language, fr. Getting zh and en there shows that its valid
    // part was dropped along with the bad line.
    ASSERT_EQ(langs.size(), 2u);
    EXPECT_EQ(langs[0].Code, "zh");
    EXPECT_EQ(langs[0].Name, "中文");
    EXPECT_EQ(langs[1].Code, "en");
    EXPECT_EQ(langs[1].Name, "英语");
    auto sep = mock.SeparateAudio("/p", "/videos/in.mp4", "  ");
    // Without data the input video itself stands in for the vocal track, and there is no
    // background track.
    EXPECT_EQ(sep.VocalPath, "/videos/in.mp4");
    EXPECT_EQ(sep.BgmPath, "");
    EXPECT_EQ(sep.SeparationBackend, "qk-s01");
    // The backend reported is a mapped name, not the text passed in: blank and " UVR " both give
    // qk-s01, while "tiger" gives qk-s02 in the next test.
    EXPECT_EQ(mock.SeparateAudio("/p", "/v", " UVR ").SeparationBackend, "qk-s01");
    EXPECT_TRUE(mock.Transcribe("/p", "/a.wav", "zh", {}).empty());
    EXPECT_TRUE(mock.Translate("/p", "zh", "en", "deepseek", "user_config", {}).empty());
    EXPECT_TRUE(mock.GetModels("en").empty());
    EXPECT_TRUE(mock.GetSpeakers("x").empty());
    auto progress = mock.GetProgress("separation");
    EXPECT_EQ(progress.Progress, 50);
    EXPECT_EQ(progress.Status, "processing");
    EXPECT_EQ(progress.Message, "[Mock] 正在处理: separation - 50%");
  }
}

TEST(MockAIService, AnswersFromItsData) {
  TempDir dir;
  // The second line has an empty id and an empty translation to reach the fallbacks, and
  // whole-number times where the first has fractions. The keys "other" and "unknown" must be
  // ignored without failing the load.
  test::writeFile(dir / "mock_data.json", R"({
    "separation": {"vocal_path": "/m/vocal.wav", "bgm_path": "/m/bgm.wav", "other": "ignored"},
    "transcription": [
      {"id": "s1", "start": 0.5, "end": 1.5, "text": "你好", "speaker": "A", "translation": "Hello",
       "ori_audio_path": "/m/s1.wav", "clone_audio_path": "/m/s1_clone.wav"},
      {"id": "", "start": 2, "end": 3, "text": "再见", "speaker": "B", "translation": ""}
    ],
    "models": [{"id": "qk-v01", "name": "Orsen", "type": "vc"}],
    "speakers": [{"id": "sp", "name": "Speaker", "avatarUrl": "a.png"}],
    "unknown": 1
  })");
  MockAIService mock(dir.path());
  std::vector<std::chrono::milliseconds> pauses;
  // Pauses are recorded, not slept, and compared as a list further down, so adding or reordering
  // calls before that comparison changes the expected list.
  mock.sleepFor = [&](std::chrono::milliseconds d) { pauses.push_back(d); };

  auto sep = mock.SeparateAudio("/p", "/v.mp4", "tiger");
  EXPECT_EQ(sep.VocalPath, "/m/vocal.wav");
  EXPECT_EQ(sep.BgmPath, "/m/bgm.wav");
  EXPECT_EQ(sep.SeparationBackend, "qk-s02");

  auto lines = mock.Transcribe("/p", "/a.wav", "zh", {});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id, "s1");
  EXPECT_EQ(lines[0].textTranslated, "Hello");
  EXPECT_EQ(lines[0].speakerName, "A");
  EXPECT_EQ(lines[0].cloneAudioPath, "/m/s1_clone.wav");
  // The data has no style, so these four values are the mock's defaults.
  EXPECT_EQ(lines[0].style.fontFamily, "Arial");
  EXPECT_EQ(lines[0].style.fontSize, 24);
  EXPECT_EQ(lines[0].style.color, "#FFFFFF");
  EXPECT_EQ(lines[0].style.backgroundColor, "#000000");
  EXPECT_EQ(lines[1].id.size(), 36u);  // a new UUID for the empty id
  // A UUID is 32 hex digits and four hyphens. Index 14 follows 8 digits, a hyphen, 4 digits and a
  // hyphen: it is the version digit, 4 for a random UUID.
  EXPECT_EQ(lines[1].id[14], '4');

  // The last argument maps a line's id to new original text; lines it does not name keep the text
  // from the data.
  auto translated = mock.Translate("/p", "zh", "en", "deepseek", "user_config", {{"s1", "大家好"}});
  ASSERT_EQ(translated.size(), 2u);
  EXPECT_EQ(translated[0].textOriginal, "大家好");
  EXPECT_EQ(translated[0].textTranslated, "[en] 大家好");  // replaces the entry's own translation
  // Speaker and clone path come back blank although the data has both for s1.
  EXPECT_EQ(translated[0].speakerName, "");
  EXPECT_EQ(translated[0].cloneAudioPath, "");
  EXPECT_EQ(translated[1].textTranslated, "[en] 再见");  // empty translation
  // An empty override still counts as given: it blanks the original text. With nothing to
  // translate, the entry's own "Hello" is used, not a bare "[en] ".
  auto emptyOverride = mock.Translate("/p", "zh", "en", "deepseek", "user_config", {{"s1", ""}});
  EXPECT_EQ(emptyOverride[0].textOriginal, "");
  EXPECT_EQ(emptyOverride[0].textTranslated, "Hello");

  SubtitleItem a;
  a.id = "s1";
  a.originAudioPath = "/old.wav";
  a.cloneAudioPath = "/old_clone.wav";
  SubtitleItem b;
  // This id is not in the data, so the line must come back with its own clone path, while s1 has
  // both of its paths replaced.
  b.id = "other";
  b.cloneAudioPath = "/keep.wav";
  CloneAllRequest all;
  all.Segments = {a, b};
  auto cloned = mock.CloneAll(all);
  ASSERT_EQ(cloned.size(), 2u);
  EXPECT_EQ(cloned[0].originAudioPath, "/m/s1.wav");
  EXPECT_EQ(cloned[0].cloneAudioPath, "/m/s1_clone.wav");
  EXPECT_EQ(cloned[1].cloneAudioPath, "/keep.wav");

  // In call order: separation 1 s, transcription 2 s, the two translations 1 s each, cloning all 2
  // s.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                            std::chrono::seconds(1), std::chrono::seconds(1),
                                                            std::chrono::seconds(2)}));
  // No model is listed for a language "xx"; the argument does not filter the list.
  EXPECT_EQ(mock.GetModels("xx").size(), 1u);
  EXPECT_EQ(mock.GetSpeakers("").at(0).AvatarURL, "a.png");
  EXPECT_EQ(errorOf([&] { mock.SplitAudio({}); }), "split audio is not supported in mock mode");
  auto removed = mock.RemoveSubtitles(SubtitleProcessRequest{.VideoPath = "/v.mp4"});
  EXPECT_EQ(removed.ResultPath, "/v.mp4");
  EXPECT_EQ(removed.RemoveMode, "full_video");
}

TEST(MockAIService, CloneOneAppliesEditsAndSnapshots) {
  MockAIService mock("/nonexistent");
  SubtitleItem line;
  line.id = "t";
  line.textOriginal = "原文";
  line.textTranslated = "text";
  line.startTime = 1;
  line.endTime = 2;
  line.speakerId = "A";
  line.originAudioPath = "/o.wav";
  line.cloneAudioPath = "/c.wav";
  line.needsRedub = true;
  CloneOneRequest req;
  req.TargetID = "t";
  req.Segments = {line};
  // The flag for this field is still false, so the first call must ignore the new text.
  req.TextTranslated = "edited";

  auto same = mock.CloneOne(req);
  // The data has nothing for this id, so the line's origin audio becomes its clone audio,
  // replacing /c.wav.
  EXPECT_EQ(same.cloneAudioPath, "/o.wav");
  EXPECT_FALSE(same.needsRedub);
  EXPECT_EQ(same.textTranslated, "text");
  // The original* fields are set from the line's current values, which become the baseline after a
  // dub.
  EXPECT_EQ(same.originalTextTranslated, "text");
  EXPECT_EQ(same.originalStartTime, 1);
  EXPECT_EQ(same.originalEndTime, 2);
  EXPECT_EQ(same.originalSpeakerId, "A");

  req.IsTextTranslatedModified = true;
  req.IsEndTimeModified = true;
  req.EndTime = 3.5;
  auto edited = mock.CloneOne(req);
  EXPECT_EQ(edited.textTranslated, "edited");
  // The snapshot is taken after the edits are applied: it holds "edited" and 3.5, not the earlier
  // "text" and 2.
  EXPECT_EQ(edited.originalTextTranslated, "edited");
  EXPECT_EQ(edited.endTime, 3.5);
  EXPECT_EQ(edited.originalEndTime, 3.5);

  // An unknown target is no error; the caller gets a blank line and can tell by its empty id.
  req.TargetID = "missing";
  EXPECT_EQ(mock.CloneOne(req).id, "");
}

TEST(MockAIService, SavedConfigurationIsGuarded) {
  MockAIService mock("/nonexistent");
  EXPECT_FALSE(mock.GetAIServiceConfig().TranslationLLM);
  std::atomic<bool> stop{false};
  // Declared after the mock and the flag it uses, so it would also be joined before they are
  // destroyed.
  std::jthread reader([&] {
    while (!stop) {
      auto c = mock.GetAIServiceConfig();
      if (c.TranslationLLM) {
        // Each saved key has 40 characters, so another length would mean a read that overlapped a
        // save. A failed ASSERT here only leaves the lambda, which ends the reader.
        ASSERT_EQ(c.TranslationLLM->APIKey.size(), 40u);
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    AIServiceConfig c;
    // The letter changes with each save, 'a' for 0, 'b' for 1 and again for 27, while the length
    // stays fixed for the reader's check.
    c.TranslationLLM = TranslationLLMConfig{.Provider = "deepseek", .APIKey = std::string(40, char('a' + i % 26))};
    mock.SetAIServiceConfig(c);
  }
  // Must come before the join, or the reader would loop for ever.
  stop = true;
  reader.join();
  EXPECT_EQ(mock.GetAIServiceConfig().TranslationLLM->Provider, "deepseek");
}

TEST(CanonicalMediaFiles, CopiesOnlyMissingTargets) {
  TempDir dir;
  test::writeFile(dir / "vocal.wav", "vocal-bytes");
  ensureCanonicalAIMediaFiles(dir.path());
  EXPECT_EQ(test::readFile(dir / "audio_vocals.wav"), "vocal-bytes");
  // A missing source is skipped without an error, and the other file is still copied.
  EXPECT_FALSE(fs::exists(dir / "audio_bgm.wav"));
  EXPECT_EQ(fs::status(dir / "audio_vocals.wav").permissions() & fs::perms::all, fs::perms(0644));

  // An existing copy is never replaced, even by a newer source.
  test::writeFile(dir / "vocal.wav", "newer-vocal");
  test::writeFile(dir / "bgm.wav", "bgm-bytes");
  ensureCanonicalAIMediaFiles(dir.path());
  // Each target is decided on its own: the vocals stay as they were while the missing background
  // track is copied by the same call.
  EXPECT_EQ(test::readFile(dir / "audio_vocals.wav"), "vocal-bytes");
  EXPECT_EQ(test::readFile(dir / "audio_bgm.wav"), "bgm-bytes");
  EXPECT_EQ(test::readFile(dir / "vocal.wav"), "newer-vocal");

  copyFileIfMissing(dir / "bgm.wav", dir / "deep" / "er" / "copy.wav");
  EXPECT_EQ(test::readFile(dir / "deep" / "er" / "copy.wav"), "bgm-bytes");
  EXPECT_NO_THROW(copyFileIfMissing(dir / "absent.wav", dir / "never.wav"));
  EXPECT_FALSE(fs::exists(dir / "never.wav"));

  // A regular file stands where a folder is needed, so creating the parents fails. Only the start
  // of the message is compared, because what follows is the cause.
  test::writeFile(dir / "file", "x");
  EXPECT_EQ(errorOf([&] {
              copyFileIfMissing(dir / "bgm.wav", dir / "file" / "sub" / "t.wav");
            }).rfind("create dir for " + (dir / "file" / "sub" / "t.wav").string() + ": ", 0),
            0u);
}

// A copy cut short must not leave a partial target that later calls would skip for ever.
TEST(CanonicalMediaFiles, InterruptedCopyLeavesNoPartialTarget) {
  TempDir dir;
  // 1048576 bytes against the limit of 65536 set below, so the copy fails after part of it has
  // been written.
  const std::string big(1 << 20, 'v');
  test::writeFile(dir / "vocal.wav", big);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, the write
  // fails with an error the copy can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard one stays, so the process may raise it again
  // afterwards.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The error is caught here so that the limit and the handler, which apply to the whole process,
  // are restored before anything is checked.
  std::string err = errorOf([&] { ensureCanonicalAIMediaFiles(dir.path()); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(err.rfind("write " + (dir / "audio_vocals.wav").string() + ": ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(dir / "audio_vocals.wav"));
  // The temporary file must be gone as well, not just the target.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);

  ensureCanonicalAIMediaFiles(dir.path());
  EXPECT_EQ(test::readFile(dir / "audio_vocals.wav"), big);
}

}  // namespace
}  // namespace tarvio
