// The bound AI catalogue and configuration methods, called the way the page calls them: over the
// HTTP shell, against the local AI stand-in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "analysis/voice_library.h"
#include "app/app.h"
#include "config/config_manager.h"
#include "platform/http_shell.h"
#include "platform/window_shell.h"
#include "support/local_app_fixture.h"
#include "util/errors.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Set in the environment by ShellOver's constructor and sent back by callText as the
// X-Tarvio-Token header. Both sides read this one constant, so they cannot drift apart.
const std::string kToken = "fedcba9876543210fedcba9876543210";
// The exact text expected from the provider list and the translation choices once the server has
// stopped. The two calls have to agree on it word for word.
const std::string kReadinessText = "视频智能翻译服务未启动或尚未就绪，请先在功能中心启动翻译服务";

// The HTTP shell serving an App's bound methods.
class ShellOver {
 public:
  // Both variables are set before the shell is made and run. Port 0 lets the system pick a free
  // port, so the real number has to be read back from the shell's origin further down.
  explicit ShellOver(App& app) {
    ::setenv("TARVIO_HTTP_TOKEN", kToken.c_str(), 1);
    ::setenv("TARVIO_HTTP_PORT", "0", 1);
    shell_ = makeHttpWindowShell();
    options_.bindings = &app.bindings();
    options_.onBeforeClose = [] { return false; };
    // The shell runs on its own thread while the test thread makes the calls. The lambda holds
    // this, so the object must stay where it was built until the destructor has joined the thread.
    runner_ = std::thread([this] { shell_->run(options_); });
    // The origin stays empty until the shell is serving. The loop looks up to 500 times with 10 ms
    // between looks, so it waits about 5 seconds at the longest.
    for (int i = 0; i < 500 && shell_->interfaceOrigin().empty(); ++i) std::this_thread::sleep_for(10ms);
    const std::string origin = shell_->interfaceOrigin();
    port_ = std::stoi(origin.substr(origin.rfind(':') + 1));
  }
  // quit() has to come before join(), or the join would wait for a shell that was never told to
  // stop. Destroying a thread that is still joinable would end the whole process. The tests
  // declare the shell after the app, so it goes first, while the bindings it points to still
  // exist.
  ~ShellOver() {
    shell_->quit();
    runner_.join();
  }

  // The call's reply: {"ok":true,"result":…} or {"ok":false,"error":"…"}; raw holds its text.
  json call(const std::string& method, const json& args = json::array()) { return callText(method, args.dump()); }
  // The same with the argument array as raw text (bytes no JSON encoder would write).
  json callText(const std::string& method, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    auto r =
        c.Post("/__tarvio/call/" + method, {{"X-Tarvio-Token", kToken}, {"Host", "127.0.0.1:" + std::to_string(port_)}},
               body, "application/json");
    // A refusal by the bound method arrives with status 200 and "ok": false, and goes back to the
    // caller. An exception here means that the HTTP exchange itself went wrong, so error() cannot
    // mistake a broken connection for an expected refusal.
    if (!r || r->status != 200) throw std::runtime_error("call failed: " + method);
    // Kept before parsing, so that a test can search the whole reply text, including fields it
    // does not compare one by one.
    raw = r->body;
    return json::parse(r->body);
  }
  // The expectation is not fatal: after a failed call the test goes on with whatever "result"
  // holds, which is null when the key is missing. A method without a return value gives null too,
  // which is why is_null() serves as the success check for UpdateConfig.
  json result(const std::string& method, const json& args = json::array()) {
    json r = call(method, args);
    EXPECT_TRUE(r["ok"].get<bool>()) << method << ": " << r.dump();
    return r["result"];
  }
  // Gives an empty string when the reply carries no error text. Tests that check for a non-empty
  // result therefore demand a message as well as the refusal.
  std::string error(const std::string& method, const json& args = json::array()) {
    json r = call(method, args);
    EXPECT_FALSE(r["ok"].get<bool>()) << method << ": " << r.dump();
    return r.value("error", "");
  }

  // Overwritten by the next call, so it must be examined right after the call it belongs to.
  std::string raw;

 private:
  WindowOptions options_;
  std::unique_ptr<WindowShell> shell_;
  std::thread runner_;
  int port_ = 0;
};

struct FakeProbe : HardwareProbe {
  MemoryFigures memory() override { return {31.25, 20, 36}; }
  CPUFigures cpu() override { return {8, 16, 3.5}; }
  // The missing driver tool is the case under test. The summaries must still answer, with an empty
  // device list, has_cuda false and the status "unknown", instead of passing this error on.
  std::vector<GPUDevice> gpus() override { throw Error("未找到 NVIDIA 驱动检测工具，请安装或修复显卡驱动后重新检测"); }
  std::string osName() override { return "Linux"; }
  std::string osRelease() override { return "6.1.0"; }
};

bool eventually_exit(Standin& s) { return s.waitExit(5000ms); }

// The stored keys share the word "secret", so one search of a reply finds a leak of any of them,
// while their last four characters differ and show which key a mask stands for. Two entries have
// the same provider on purpose, to exercise the choice between duplicates.
fs::path providerSettings(const TempDir& dir) {
  json settings = {
      {"translation_llm",
       {{{"provider", "deepseek"}, {"api_key", "sk-first-secret-1234"}, {"model_name", "deepseek-chat"}},
        {{"provider", "kimi"}, {"api_key", "sk-second-secret-5678"}},
        {{"provider", "deepseek"}, {"api_key", "sk-third-secret-9999"}, {"model_name", "deepseek-reasoner"}}}},
      {"speaker_recognition", {{{"provider", "volcano"}, {"app_id", "a1"}, {"access_key", "AK-secret-0001"}}}},
  };
  writeFile(dir / "settings.json", settings.dump());
  return dir / "settings.json";
}

TEST(AIBindings, ProviderSettingsNeverLeaveInClear) {
  TempDir seed;
  auto server = Standin::localAI({"--config", providerSettings(seed).string()});
  LocalAppFixture f(server->port(), freeLoopbackPort());
  // Names the profile of the server the client talks to. The test that moves to a second server
  // changes this variable together with the port.
  ScopedEnv key("SHARED_PROFILE_PATH", server->profilePath().string());
  ShellOver shell(*f.app);

  EXPECT_EQ(shell.result("CheckAIServiceReady"), json(true));

  json list = shell.result("GetAIServiceConfigList");
  ASSERT_EQ(list["translation_llm"].size(), 3u);
  EXPECT_EQ(list["translation_llm"][0]["api_key"], "***1234");
  EXPECT_EQ(list["speaker_recognition"][0]["access_key"], "***0001");
  // Covers the entries whose masks are not compared above, such as the third translation key. The
  // masked form keeps the last four characters, so the word "secret" cannot survive in it.
  EXPECT_EQ(shell.raw.find("secret"), std::string::npos) << shell.raw;

  // The single form takes the first entry of a category: of the three translation entries it shows
  // the one whose key ends in 1234. A category without entries is left out rather than sent empty.
  json one = shell.result("GetAIServiceConfig");
  EXPECT_EQ(one["translation_llm"]["provider"], "deepseek");
  EXPECT_EQ(one["translation_llm"]["api_key"], "***1234");
  EXPECT_FALSE(one.contains("voice_clone"));
  EXPECT_EQ(shell.raw.find("secret"), std::string::npos) << shell.raw;

  // Three stored entries give two choices besides the local one, because the second deepseek entry
  // is dropped in favour of the first. The kimi entry has no model name, so its label speaks of
  // the service's default model.
  json choices = shell.result("GetTranslationTaskModels");
  EXPECT_EQ(choices, json::parse(R"([
    {"provider":"local","modelName":"auto","label":"本地离线翻译","notice":"本地离线翻译模型"},
    {"provider":"deepseek","modelName":"deepseek-chat","label":"DeepSeek · deepseek-chat"},
    {"provider":"kimi","modelName":"","label":"kimi · 服务默认模型"}])"));
  EXPECT_EQ(shell.raw.find("secret"), std::string::npos);

  // Sending back what the interface saw keeps the stored key.
  json validated =
      shell.result("ValidateProviderConfig",
                   {"translation_llm", "deepseek", {{"api_key", "***1234"}, {"model_name", "deepseek-v3"}}});
  EXPECT_EQ(validated["valid"], true);
  EXPECT_NE(f.appLog().find("[Config] Validating provider: translation_llm/deepseek"), std::string::npos);
  // Looks at what the server received, not at the reply. With two deepseek entries stored, the
  // mask ending in 1234 has to bring back the first key and not the one ending in 9999.
  EXPECT_EQ(server->lastRequestTo("/api/config/validate")["body"]["config"]["api_key"], "sk-first-secret-1234");
}

TEST(AIBindings, CatalogueWithTheServerRunningAndStopped) {
  auto server = Standin::localAI();
  LocalAppFixture f(server->port(), freeLoopbackPort());
  ScopedEnv key("SHARED_PROFILE_PATH", server->profilePath().string());
  // Put in place before the shell starts serving, so that no call from its thread can meet the
  // real probe or a pointer being replaced.
  f.app->hardwareProbe = std::make_shared<FakeProbe>();
  ShellOver shell(*f.app);

  json tones = shell.result("GetToneList");
  // One category can come only from the server here, since the built-in list checked at the end of
  // the test has eight.
  ASSERT_EQ(tones.size(), 1u) << "the server's own list";
  EXPECT_NE(f.appLog().find("[GetToneList] success, 1 categories returned"), std::string::npos);
  EXPECT_FALSE(shell.result("GetConfigProviders", {"translation"}).empty());
  EXPECT_TRUE(shell.result("GetModelsForMode", {"en", ""}).is_array()) << "an empty mode is local";
  EXPECT_NE(f.appLog().find("[Models] response mode= lang=en count="), std::string::npos);
  EXPECT_EQ(shell.error("GetModelsForMode", {"en", "remote"}),
            "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理");
  EXPECT_NE(f.appLog().find("[Models] failed mode=remote lang=en error=云端项目处理暂未开放"), std::string::npos);
  // The mode is neither trimmed nor lowered: " Local" is refused although "local" would pass. The
  // message quotes the value, so the leading space can be seen.
  EXPECT_EQ(shell.error("GetSupportedLanguagesForMode", {"tts", " Local"}),
            "无效的 AI 服务选项 \" Local\"，请选择 local 或 remote");
  EXPECT_EQ(shell.error("GetRemoteASRProviders").empty(), false);

  // Hardware summaries.
  json capable = shell.result("CheckHardwareCapable");
  EXPECT_EQ(capable["has_cuda"], false);
  EXPECT_EQ(capable["service_selection"], "project");
  EXPECT_EQ(capable["status"], "unknown");
  json info = shell.result("GetSystemInfo");
  EXPECT_EQ(info["os"], "Linux");
  EXPECT_EQ(info["ram"]["total_gb"], 31.25);
  EXPECT_EQ(info["cpu"]["physical_cores"], 8);
  // Compared as a whole object, so an extra key, such as the probe's error text, would fail the
  // test too.
  EXPECT_EQ(info["gpu"], json::parse(R"({"devices":[],"has_cuda":false})"));
  EXPECT_EQ(info["is_capable_for_local_models"], false);
  json gpu = shell.result("GetLocalGPUStatus");
  EXPECT_TRUE(gpu.contains("localAIBlocked") && gpu["projectIds"].is_array());

  // The server goes away.
  f.app->bindings().call("StopAIServerProcess", json::array());
  ASSERT_TRUE(eventually_exit(*server));
  // With the server gone the methods part ways. Languages and tones fall back to built-in lists,
  // progress succeeds with the status "error", and capabilities and provider settings fail as
  // calls.
  json langs = shell.result("GetSupportedLanguages", {"tts"});
  EXPECT_FALSE(langs.empty()) << "the built-in languages";
  EXPECT_FALSE(shell.call("GetSupportedLanguageCapabilities", {"tts"})["ok"].get<bool>());
  json progress = shell.result("GetAIProgress", {"separation"});
  EXPECT_EQ(progress["status"], "error");
  EXPECT_EQ(progress["progress"], 0);
  EXPECT_EQ(shell.error("GetAIServiceConfigList"), kReadinessText);
  EXPECT_EQ(shell.error("GetTranslationTaskModels"), kReadinessText);
  json builtIn = shell.result("GetToneList");
  ASSERT_EQ(builtIn.size(), 8u);
  // Voices are summed over the eight categories, so a category that is cut short shows up even
  // when the number of categories is right.
  size_t voices = 0;
  for (const auto& c : builtIn) voices += c["voices"].size();
  EXPECT_EQ(voices, 437u);
  EXPECT_EQ(builtIn[0]["category"], "中年-男声");
  EXPECT_EQ(builtIn[0]["voices"][0]["name"], "中年男叫卖试听");
  EXPECT_EQ(builtIn[0]["voices"][0]["path"], "tone/中年-男声/中年男叫卖试听.wav");
  EXPECT_EQ(builtIn[0]["voices"][0]["id"].get<std::string>().size(), 36u);
  EXPECT_NE(f.appLog().find("; using bundled tone list"), std::string::npos);
}

TEST(AIBindings, UpdateConfigRepointsTheClient) {
  auto first = Standin::localAI();
  auto second = Standin::localAI();
  LocalAppFixture f(first->port(), freeLoopbackPort());
  ScopedEnv key("SHARED_PROFILE_PATH", first->profilePath().string());
  ShellOver shell(*f.app);

  json config = shell.result("GetConfig");
  // The page is given the port and no address. The address is derived from the port on saving, as
  // the AIServiceURL check further down shows.
  EXPECT_EQ(config["serverPort"], first->port());
  EXPECT_FALSE(config.contains("aiServiceUrl"));
  shell.result("GetConfigDemo");
  EXPECT_EQ(first->requestsTo("/api/config/demo").size(), 1u);

  // The whole configuration goes back as the page would send it, with two keys changed. The port
  // is the one that has to move the running client.
  config["serverPort"] = second->port();
  config["theme"] = "light";
  EXPECT_TRUE(shell.result("UpdateConfig", json::array({config})).is_null());
  // Set between the update and the next call, so that the client meets the second server together
  // with that server's profile. At the end of the test the two variables are undone in reverse
  // order.
  ScopedEnv key2("SHARED_PROFILE_PATH", second->profilePath().string());
  shell.result("GetConfigDemo");
  EXPECT_EQ(second->requestsTo("/api/config/demo").size(), 1u) << "the next call goes to the new port";
  // Still one request: the first server has not been asked again after the change.
  EXPECT_EQ(first->requestsTo("/api/config/demo").size(), 1u);
  EXPECT_EQ(f.app->configManager->GetConfig().Theme, "light");
  EXPECT_EQ(f.app->configManager->GetConfig().AIServiceURL, "http://localhost:" + std::to_string(second->port()));
  // Read from disk, because the checks above would also pass if the new port were held in memory
  // alone.
  json stored = json::parse(readFile(f.dir / "config.json"));
  EXPECT_EQ(stored["serverPort"], second->port());
}

// A partial update changes only the keys it carries; values no configuration can hold are refused
// and leave the stored file as it was.
TEST(AIBindings, UpdateConfigChangesOnlyWhatItCarries) {
  LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
  ShellOver shell(*f.app);
  const json before = shell.result("GetConfig");
  ASSERT_GT(before["serverPort"].get<int>(), 0);
  // Three ways of sending nothing: no argument, an empty object and null. They count as success
  // and must not reset any key to a default.
  for (const json& nothing : {json::array(), json::array({json::object()}), json::array({nullptr})}) {
    EXPECT_TRUE(shell.result("UpdateConfig", nothing).is_null()) << nothing;
    EXPECT_EQ(shell.result("GetConfig"), before) << nothing;
  }
  shell.result("UpdateConfig", json::array({{{"theme", "light"}}}));
  json expected = before;
  expected["theme"] = "light";
  EXPECT_EQ(shell.result("GetConfig"), expected);
  // Taken after an accepted change, so the file exists and holds real settings. Comparing its full
  // text also catches a rewrite that alters the layout alone.
  const std::string stored = readFile(f.dir / "config.json");
  // The ports lie outside 1 to 65535, and the addresses fail for different reasons: the scheme, a
  // missing host, a space. In the last entry one good list item does not save the bad one beside
  // it.
  const std::vector<json> refused = {
      {{"serverPort", -5}},
      {{"serverPort", 70000}},
      {{"digitalHumanPort", 0}},
      {{"theme", std::string(10000, 'x')}},
      {{"language", std::string(10000, 'x')}},
      {{"remoteConfig", {{"pollIntervalSec", -1}}}},
      {{"backendURL", "javascript:alert(1)//"}},
      {{"backendURL", "file:///etc/passwd"}},
      {{"backendURL", "http://"}},
      {{"backendURL", "https://example.com/api v1"}},
      {{"serviceMode", "bogus"}},
      {{"serviceMode", ""}},
      {{"theme", "da\nrk"}},
      {{"remoteConfig", {{"localFallbackTypes", {"ok", "bad\x07"}}}}},
  };
  // The message is cut to 80 characters because two of the changes carry strings of 10000.
  for (const json& change : refused) {
    EXPECT_FALSE(shell.error("UpdateConfig", json::array({change})).empty()) << change.dump().substr(0, 80);
    EXPECT_EQ(readFile(f.dir / "config.json"), stored) << change.dump().substr(0, 80);
  }
  // As raw bytes: a NUL, invalid UTF-8 and a lone surrogate (both read as U+FFFD).
  for (const std::string& body : {std::string(R"([{"theme":"da\u0000rk"}])"), std::string("[{\"theme\":\"\xff\xfe\"}]"),
                                  std::string(R"([{"language":"\udc80"}])")}) {
    // These bodies go through callText, because dump() throws on text that is not valid UTF-8. The
    // default of true for "ok" makes a reply without that key count as a failure.
    const json reply = shell.callText("UpdateConfig", body);
    EXPECT_FALSE(reply.value("ok", true)) << body;
    EXPECT_EQ(readFile(f.dir / "config.json"), stored) << body;
  }
  EXPECT_EQ(shell.result("GetConfig"), expected);
  shell.result("UpdateConfig",
               json::array({{{"backendURL", "https://backend.example/api/v1"}, {"serviceMode", "mock"}}}));
  expected["backendURL"] = "https://backend.example/api/v1";
  expected["serviceMode"] = "mock";
  EXPECT_EQ(shell.result("GetConfig"), expected);
  // A value set outside the page (by hand in the file) does not stop the page saving its copy.
  AppConfig byHand = f.app->configManager->GetConfig();
  // SaveConfig takes the value without the checks that UpdateConfig makes. The page then returns
  // its full copy with "legacy" in it, and the update passes because that key has not changed.
  byHand.ServiceMode = "legacy";
  f.app->configManager->SaveConfig(byHand);
  json page = shell.result("GetConfig");
  page["theme"] = "dark";
  EXPECT_TRUE(shell.result("UpdateConfig", json::array({page})).is_null());
  EXPECT_EQ(f.app->configManager->GetConfig().Theme, "dark");
}

// Entries of the fallback list set by hand in config.json are sent back by the page as they stand:
// they never block a save, while new or changed entries are still checked.
TEST(AIBindings, HandEditedFallbackEntriesDoNotBlockSaving) {
  LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
  ShellOver shell(*f.app);
  const std::string longEntry(100, 'x');
  AppConfig byHand = f.app->configManager->GetConfig();
  byHand.RemoteConfig.LocalFallbackTypes = {"asr", "bad\x07", longEntry};
  f.app->configManager->SaveConfig(byHand);

  const json page = shell.result("GetConfig");
  const json& types = page["remoteConfig"]["localFallbackTypes"];
  ASSERT_EQ(types, json::array({"asr", "bad\x07", longEntry}));
  // Changes the theme along with the list, so one update carries a harmless change beside the list
  // under test. Whether the theme was stored tells whether the update took effect as a whole.
  auto withTypes = [&](json list) {
    json changed = page;
    changed["theme"] = "light";
    changed["remoteConfig"]["localFallbackTypes"] = std::move(list);
    return json::array({changed});
  };
  // The stored list as it is, a reordered list with one entry dropped and one added, and a
  // shortened list. Stored entries are recognised by their text, wherever they stand.
  for (const json& accepted : {types, json::array({longEntry, "tts", "bad\x07"}), json::array({"asr"})}) {
    EXPECT_TRUE(shell.result("UpdateConfig", withTypes(accepted)).is_null()) << accepted;
    EXPECT_EQ(shell.result("GetConfig")["remoteConfig"]["localFallbackTypes"], accepted);
    // Puts the stored list back for the next round. After the last case it would hold "asr" alone,
    // and the odd entries would then count as new.
    f.app->configManager->SaveConfig(byHand);
  }
  // Adding one character to the stored 100-character entry makes it a new entry, which is checked
  // again. A stored odd entry does not excuse the new 65-character one beside it.
  for (const json& refused : {json::array({"asr", "new\x01"}), json::array({"asr", longEntry + "y"}),
                              json::array({"bad\x07", std::string(65, 'z')})}) {
    EXPECT_FALSE(shell.error("UpdateConfig", withTypes(refused)).empty()) << refused;
    EXPECT_EQ(f.app->configManager->GetConfig().Theme, byHand.Theme) << refused;
  }

  // A stored list over the limit goes back as it is, but may not grow.
  byHand.RemoteConfig.LocalFallbackTypes.clear();
  for (int i = 0; i < 40; ++i) byHand.RemoteConfig.LocalFallbackTypes.push_back("t" + std::to_string(i));
  f.app->configManager->SaveConfig(byHand);
  json many = shell.result("GetConfig")["remoteConfig"]["localFallbackTypes"];
  EXPECT_TRUE(shell.result("UpdateConfig", withTypes(many)).is_null());
  // The added entry is short and plain, so the refusal comes from the count alone: 40 stored
  // entries may return, 41 may not.
  many.push_back("t40");
  EXPECT_FALSE(shell.error("UpdateConfig", withTypes(many)).empty());
}

TEST(AIBindings, ToneFilesResolveAcrossTheInstallFolders) {
  LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
  ShellOver shell(*f.app);
  fs::create_directories(f.appDir() / "server" / "tone");
  fs::create_directories(f.dir / "tone");
  writeFile(f.appDir() / "server" / "tone" / "a.wav", "x");
  // The file exists only beneath the application folder at this point, so the search has to get
  // past the working directory to find it.
  EXPECT_EQ(shell.result("ResolveTonePath", {"tone/a.wav"}), (f.appDir() / "server" / "tone" / "a.wav").string());
  writeFile(f.dir / "tone" / "a.wav", "x");
  EXPECT_EQ(shell.result("ResolveTonePath", {"tone/a.wav"}), (fs::current_path() / "tone" / "a.wav").string())
      << "the working directory comes first";
  // A name found in neither folder gives the path it would have in the working directory, and no
  // error.
  EXPECT_EQ(shell.result("ResolveTonePath", {"tone/none.wav"}), (fs::current_path() / "tone" / "none.wav").string());
  // Only files of a tone folder: nothing outside it resolves.
  for (const char* outside : {"/abs/x.wav", "../x.wav", "tone/../../x.wav", "tone", "other/x.wav"}) {
    EXPECT_FALSE(shell.error("ResolveTonePath", {outside}).empty()) << outside;
  }
  EXPECT_EQ(shell.result("ResolveTonePath", {(fs::current_path() / "tone" / "b.wav").string()}),
            (fs::current_path() / "tone" / "b.wav").string());
  EXPECT_EQ(shell.result("ResolveTonePath", {""}), "");
}

// A voice saved to the user's library is a voice like a built-in one: every picker resolves and
// checks it. Nothing else gets through, not by "..", a look-alike folder, a nested file, the list
// file, or a link out of the library or a tone folder.
TEST(AIBindings, LibraryVoicesResolveAndNothingLeadsOutOfTheVoiceFolders) {
  LocalAppFixture f(freeLoopbackPort(), freeLoopbackPort());
  ShellOver shell(*f.app);
  const fs::path cwd = fs::current_path();
  writeFile(f.dir / "ref.wav", "RIFF-voice");
  const std::string voice = f.app->voiceLibrary->Save("我的原声", (f.dir / "ref.wav").string(), "face").path;
  const fs::path library = f.app->voiceLibrary->folder();
  ASSERT_EQ(fs::path(voice).parent_path(), library);
  EXPECT_EQ(shell.result("ResolveTonePath", {voice}), voice);
  // Two levels of array: the outer one is the argument list, the inner one the list of paths that
  // forms the single argument. The reply maps the path to true or false.
  EXPECT_EQ(shell.result("CheckToneFiles", json::array({json::array({voice})})), json({{voice, true}}));

  // Canaries outside every voice folder, reached by links from inside them.
  TempDir outside;
  // The target really exists, so a refusal of the links below cannot be put down to a missing
  // file.
  writeFile(outside / "secret.wav", "canary");
  fs::create_directories(cwd / "tone");
  fs::create_symlink(outside / "secret.wav", library / "link.wav");
  fs::create_symlink(outside / "secret.wav", cwd / "tone" / "link.wav");
  fs::create_directory_symlink(outside.path(), cwd / "tone" / "elsewhere");
  fs::create_directories(library / "nested");
  writeFile(library / "nested" / "x.wav", "x");
  // A folder whose name merely begins like the library's. Comparing paths as plain text prefixes
  // would let it through.
  writeFileMakingFolders(cwd / "voice_library2" / "x.wav", "x");
  writeFile(cwd / "config2.wav", "x");
  // The case with nested and ".." leads back to the saved voice itself and is still refused, as is
  // the relative spelling of that voice: a library voice is accepted by its plain absolute path.
  const std::vector<std::string> refused = {
      (library / "link.wav").string(),
      (cwd / "tone" / "link.wav").string(),
      "tone/link.wav",
      (cwd / "tone" / "elsewhere" / "secret.wav").string(),
      "tone/elsewhere/secret.wav",
      (library / ".." / "config2.wav").string(),
      (library / "nested" / ".." / fs::path(voice).filename()).string(),
      (library / "nested" / "x.wav").string(),
      (library / "voice_library.json").string(),
      library.string(),
      (cwd / "voice_library2" / "x.wav").string(),
      "voice_library/" + fs::path(voice).filename().string(),
      (cwd / "tone" / ".." / "config2.wav").string(),
  };
  for (const std::string& path : refused) {
    EXPECT_FALSE(shell.error("ResolveTonePath", {path}).empty()) << path;
    // The same paths through the other method, which answers false instead of failing. The two
    // must agree, or a picker would list a voice that cannot be resolved.
    EXPECT_EQ(shell.result("CheckToneFiles", json::array({json::array({path})})), json({{path, false}})) << path;
  }
}

TEST(AIBindings, MockServiceAnswersWhatItCanAndRefusesTheRest) {
  TempDir dir;
  // The working directory is changed before NewApp(), so that the config.json written here is the
  // one it finds. Being declared after dir, it is restored before the folder is removed.
  ScopedCwd cwd(dir.path());
  writeFile(dir / "config.json", R"({"useMock":true})");
  auto app = NewApp();
  ShellOver shell(*app);
  EXPECT_TRUE(shell.result("GetModels", {"en"}).is_array());
  EXPECT_TRUE(shell.result("GetLanguages").is_array());
  EXPECT_TRUE(shell.result("GetSupportedLanguages", {"tts"}).is_array());
  EXPECT_TRUE(shell.call("GetAIProgress", {"separation"})["ok"].get<bool>());
  for (const char* m : {"GetCloneLanguages", "GetASRModels", "GetConfigDemo", "GetAIServerRuntimeVersion"}) {
    EXPECT_EQ(shell.error(m), "local AI service not available") << m;
  }
  for (const char* m : {"GetAIServiceConfig", "GetAIServiceConfigList", "GetTranslationTaskModels"}) {
    EXPECT_EQ(shell.error(m), "local AI service not available") << m;
  }
  EXPECT_EQ(shell.error("SetAIServiceConfig", json::array({json::object()})), "local AI service not available");
  // The readiness check has a message of its own, different from the one the other refused methods
  // share.
  EXPECT_EQ(shell.error("CheckAIServiceReady"), "AI service is not local");
  EXPECT_EQ(shell.result("GetToneList").size(), 8u);
  EXPECT_EQ(shell.result("GetCurrentServiceMode"), "local");
  app->stopTasks();
}

}  // namespace
