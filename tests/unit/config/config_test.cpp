/*
 * Checks how settings are loaded from config.json, held in memory and written back. Most tests
 * give a manager its own temporary folder, often with a prepared file, then compare the record it
 * returns with the text left on disk. Loading writes the file when it is missing or holds a legacy
 * key; a partial or broken one stays as it is until the next save. The service addresses are
 * derived from the ports and the backend setting, and an observer handed over at construction
 * hears of them on load and again on save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "config/config_manager.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace tarvio;
using tarvio::test::readFile;
using tarvio::test::TempDir;
using tarvio::test::writeFile;

namespace {

// Compared byte for byte, so key order, the two-space indent, the empty list on one line and the
// absence of a final newline all matter. A new stored key with a default has to be added here too.
const char* kDefaultFile = R"({
  "theme": "dark",
  "language": "zh",
  "defaultTranslationProvider": "deepseek",
  "useMock": false,
  "serviceMode": "local",
  "serverPort": 11223,
  "digitalHumanPort": 11224,
  "hasSetLocalAIChoice": false,
  "remoteConfig": {
    "mockEnabled": false,
    "localFallbackTypes": [],
    "pollIntervalSec": 3,
    "taskTimeoutMin": 30,
    "maxUploadSizeMB": 500
  }
})";

// Joins the AI address and the digital human address with a space, one entry per call. The lock
// covers the push alone; tests read the list without it, after the load or save that reports has
// returned.
struct RecordingObserver : ServiceAddressObserver {
  void configureServiceURLs(const AppConfig& c) override {
    std::lock_guard lock(mu);
    seen.push_back(c.EffectiveAIServiceURL() + " " + c.EffectiveDigitalHumanURL());
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

void expectDefaults(const AppConfig& c) {
  AppConfig d;
  EXPECT_EQ(c.Theme, "dark");
  EXPECT_EQ(c.Language, "zh");
  EXPECT_EQ(c.DefaultTranslationProvider, "deepseek");
  EXPECT_FALSE(c.UseMock);
  EXPECT_EQ(c.ServiceMode, "local");
  EXPECT_EQ(c.ServerPort, 11223);
  EXPECT_EQ(c.DigitalHumanPort, 11224);
  EXPECT_FALSE(c.HasSetLocalAIChoice);
  EXPECT_FALSE(c.RemoteConfig.MockEnabled);
  EXPECT_TRUE(c.RemoteConfig.LocalFallbackTypes.empty());
  EXPECT_EQ(c.RemoteConfig.PollIntervalSec, 3);
  EXPECT_EQ(c.RemoteConfig.TaskTimeoutMin, 30);
  EXPECT_EQ(c.RemoteConfig.MaxUploadSizeMB, 500);
  EXPECT_EQ(c.AIServiceURL, "http://localhost:11223");
  EXPECT_EQ(c.RemoteServiceURL, builtInBackendBaseURL());
}

}  // namespace

TEST(ConfigStore, MissingFileIsCreatedWithDefaultsByteForByte) {
  TempDir dir;
  auto obs = std::make_shared<RecordingObserver>();
  auto m = NewConfigManagerIn(dir.path(), obs);
  EXPECT_EQ(readFile(dir / "config.json"), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  expectDefaults(m->GetConfig());
  ASSERT_EQ(obs->seen.size(), 1u);
  EXPECT_EQ(obs->seen[0], "http://localhost:11223 http://127.0.0.1:11224");
  // No stray temporary files beside it.
  int entries = 0;
  // The cast to void quiets the warning about an unused variable; config.json itself accounts for
  // the one entry expected.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ConfigStore, PartialFileKeepsDefaultsAndIsNotRewritten) {
  TempDir dir;
  // An unknown key is no reason to rewrite the file, so it survives the load, unlike in the legacy
  // test, where the rewrite drops it.
  const std::string text = "{\"serverPort\": 12000, \"unknownKey\": {\"x\": 1}}";
  writeFile(dir / "config.json", text);
  auto m = NewConfigManagerIn(dir.path(), nullptr);
  AppConfig c = m->GetConfig();
  EXPECT_EQ(c.ServerPort, 12000);
  EXPECT_EQ(c.AIServiceURL, "http://localhost:12000");
  EXPECT_EQ(c.EffectiveAIServiceURL(), "http://localhost:12000");
  EXPECT_EQ(c.Theme, "dark");
  EXPECT_EQ(c.DigitalHumanPort, 11224);
  EXPECT_EQ(readFile(dir / "config.json"), text);
}

TEST(ConfigStore, LegacyKeysAreDroppedByARewrite) {
  for (const char* key :
       {"agentLLM", "autoLaunchServer", "hasSetAutoLaunchChoice", "aiServiceUrl", "remoteServiceUrl"}) {
    TempDir dir;
    // The theme must survive the rewrite, while the unknown key "extra" vanishes along with the
    // legacy one because only known keys are written out.
    writeFile(dir / "config.json",
              std::string("{\"theme\": \"light\", \"extra\": 1, \"") + key + "\": \"http://evil.example:1\"}");
    auto m = NewConfigManagerIn(dir.path(), nullptr);
    AppConfig c = m->GetConfig();
    EXPECT_EQ(c.Theme, "light") << key;
    // The legacy addresses are never read.
    EXPECT_EQ(c.AIServiceURL, "http://localhost:11223") << key;
    EXPECT_EQ(c.RemoteServiceURL, builtInBackendBaseURL()) << key;
    std::string expected = kDefaultFile;
    // Six characters are the word dark with both its quotes. Everything else in the rewritten file
    // must equal the default text.
    expected.replace(expected.find("\"dark\""), 6, "\"light\"");
    EXPECT_EQ(readFile(dir / "config.json"), expected) << key;
  }
}

// Most of these texts carry the theme "light" ahead of the broken part. If a load kept the values
// read before the error, the theme would come back as light instead of dark, so the record must be
// taken over whole or not at all.
TEST(ConfigStore, BrokenFilesGiveDefaultsAndStayUntouched) {
  const char* cases[] = {
      "{\"theme\": \"light\", \"serverPort\": 1",             // truncated
      "",                                                     // empty
      "not json at all",                                      //
      "[1, 2, 3]",                                            // not an object
      "{\"theme\": \"light\", \"serverPort\": \"12000\"}",    // text where a number belongs
      "{\"theme\": \"light\", \"useMock\": \"yes\"}",         // text where a boolean belongs
      "{\"theme\": \"light\", \"serverPort\": 12000.5}",      // fraction
      "{\"theme\": \"light\", \"serverPort\": 99999999999}",  // out of range
      "{\"theme\": \"light\", \"remoteConfig\": []}",
      "{\"theme\": \"light\", \"remoteConfig\": {\"localFallbackTypes\": [1]}}",
      "{\"theme\": 5, \"aiServiceUrl\": \"x\"}",  // broken beats legacy: no rewrite
  };
  for (const char* text : cases) {
    TempDir dir;
    writeFile(dir / "config.json", text);
    auto obs = std::make_shared<RecordingObserver>();
    auto m = NewConfigManagerIn(dir.path(), obs);
    expectDefaults(m->GetConfig());
    EXPECT_EQ(readFile(dir / "config.json"), text) << text;
    EXPECT_EQ(obs->seen.size(), 1u) << "the guard learns the addresses on failure too";
  }
  // The first save replaces the broken file.
  TempDir dir;
  writeFile(dir / "config.json", "{\"theme\":");
  auto m = NewConfigManagerIn(dir.path(), nullptr);
  // Stores the defaults that stood in for the unreadable text, which is why the result equals the
  // default file exactly.
  m->SaveConfig(m->GetConfig());
  EXPECT_EQ(readFile(dir / "config.json"), kDefaultFile);
}

TEST(ConfigStore, UnreadableFileGivesDefaults) {
  TempDir dir;
  std::filesystem::create_directory(dir / "config.json");  // reading a folder fails
  auto m = NewConfigManagerIn(dir.path(), nullptr);
  expectDefaults(m->GetConfig());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json"));
}

TEST(ConfigStore, NullValuesKeepDefaults) {
  TempDir dir;
  // A null counts as a missing key, at the top level and inside remoteConfig alike. It does not
  // make the file broken: the 9 beside a null is still taken.
  writeFile(
      dir / "config.json",
      R"({"theme": null, "serverPort": null, "remoteConfig": {"localFallbackTypes": null, "pollIntervalSec": 9}})");
  auto m = NewConfigManagerIn(dir.path(), nullptr);
  AppConfig c = m->GetConfig();
  EXPECT_EQ(c.Theme, "dark");
  EXPECT_EQ(c.ServerPort, 11223);
  EXPECT_EQ(c.RemoteConfig.PollIntervalSec, 9);
  EXPECT_TRUE(c.RemoteConfig.LocalFallbackTypes.empty());
}

TEST(ConfigStore, SaveDerivesAddressesAndWritesStoredKeysOnly) {
  TempDir dir;
  auto obs = std::make_shared<RecordingObserver>();
  auto m = NewConfigManagerIn(dir.path(), obs);
  AppConfig c = m->GetConfig();
  c.ServerPort = 12345;
  // A port of 0 is kept as no choice, and the address falls back to 11224.
  c.DigitalHumanPort = 0;
  // Both addresses are set by hand to show that saving ignores them: the first is derived again
  // from port 12345, the second from the backend setting, which is empty here.
  c.AIServiceURL = "http://elsewhere:1";
  c.RemoteServiceURL = "https://attacker.example/api/v1";
  c.RemoteConfig.LocalFallbackTypes = {"asr", "tts"};
  c.Theme = "a<b>&c";
  m->SaveConfig(c);
  AppConfig got = m->GetConfig();
  EXPECT_EQ(got.AIServiceURL, "http://localhost:12345");
  EXPECT_EQ(got.RemoteServiceURL, builtInBackendBaseURL());
  EXPECT_EQ(got.EffectiveDigitalHumanURL(), "http://127.0.0.1:11224");
  // The first entry came from loading, so the last one is the report made by the save.
  EXPECT_EQ(obs->seen.back(), "http://localhost:12345 http://127.0.0.1:11224");
  std::string file = readFile(dir / "config.json");
  // Searching the whole text for a fragment of the address catches it under whatever key it might
  // be stored.
  EXPECT_EQ(file.find("elsewhere"), std::string::npos);
  EXPECT_EQ(file.find("attacker"), std::string::npos);
  // A filled list is written one element per line at six spaces, while an empty one stays on a
  // single line as [].
  EXPECT_NE(file.find("\"localFallbackTypes\": [\n      \"asr\",\n      \"tts\"\n    ]"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("theme": "a\u003cb\u003e\u0026c")"), std::string::npos) << file;
  // A new store reads back what was saved.
  auto again = NewConfigManagerIn(dir.path(), nullptr);
  EXPECT_EQ(again->GetConfig().ServerPort, 12345);
  EXPECT_EQ(again->GetConfig().RemoteConfig.LocalFallbackTypes, (std::vector<std::string>{"asr", "tts"}));
}

// The user's own backend address is the one stored address; without it there is none in this
// build (tests may name one through the environment, which is never written down).
TEST(ConfigStore, TheBackendAddressIsTheUsersOwnSetting) {
  TempDir dir;
  // getenv returns null for an unset variable, and a string must not be compared with a null
  // pointer, hence the choice of "" in that case.
  EXPECT_EQ(builtInBackendBaseURL(), std::getenv("TARVIO_BACKEND_URL") ? std::getenv("TARVIO_BACKEND_URL") : "");
  auto m = NewConfigManagerIn(dir.path(), nullptr);
  EXPECT_EQ(readFile(dir / "config.json").find("backendURL"), std::string::npos) << "written while unset";
  AppConfig c = m->GetConfig();
  c.BackendURL = "https://my-backend.example/api/v1";
  m->SaveConfig(c);
  EXPECT_EQ(m->GetConfig().RemoteServiceURL, "https://my-backend.example/api/v1");
  EXPECT_NE(readFile(dir / "config.json").find(R"("backendURL": "https://my-backend.example/api/v1")"),
            std::string::npos);
  auto again = NewConfigManagerIn(dir.path(), nullptr);
  EXPECT_EQ(again->GetConfig().RemoteServiceURL, "https://my-backend.example/api/v1");
  // An empty setting means none of the user's own, so the derived address returns to the built-in
  // one.
  c.BackendURL.clear();
  m->SaveConfig(c);
  EXPECT_EQ(m->GetConfig().RemoteServiceURL, builtInBackendBaseURL());
}

TEST(ConfigStore, FailedSaveKeepsTheNewRecordAndReportsTheError) {
  TempDir dir;
  // The folder "missing" does not exist and saving does not create it, so the write has to fail.
  auto m = std::make_shared<ConfigManager>(dir / "missing" / "config.json", nullptr);
  AppConfig c;
  c.Theme = "light";
  EXPECT_THROW(m->SaveConfig(c), Error);
  // The record in memory is replaced even though the write failed. A caller that catches the error
  // must read it as not stored, rather than as not applied.
  EXPECT_EQ(m->GetConfig().Theme, "light");
}

TEST(ConfigStore, EffectiveAddresses) {
  struct Case {
    int port;
    std::string url;
    std::string want;
  } cases[] = {
      {12000, "", "http://localhost:12000"},   {12000, "http://other:9", "http://localhost:12000"},
      {0, "http://other:9", "http://other:9"}, {-5, "http://other:9", "http://other:9"},
      {0, "", "http://localhost:11223"},       {-1, "", "http://localhost:11223"},
  };
  for (const auto& c : cases) {
    AppConfig cfg;
    cfg.ServerPort = c.port;
    cfg.AIServiceURL = c.url;
    EXPECT_EQ(cfg.EffectiveAIServiceURL(), c.want) << c.port << " " << c.url;
  }
  // There is no address field to fall back on here, so a port of 0 or below leads straight to
  // 11224.
  struct DH {
    int port;
    std::string want;
  } dh[] = {{11300, "http://127.0.0.1:11300"}, {0, "http://127.0.0.1:11224"}, {-3, "http://127.0.0.1:11224"}};
  for (const auto& c : dh) {
    AppConfig cfg;
    cfg.DigitalHumanPort = c.port;
    EXPECT_EQ(cfg.EffectiveDigitalHumanURL(), c.want);
  }
}

TEST(ConfigStore, ModeQueries) {
  TempDir dir;
  writeFile(
      dir / "config.json",
      R"({"serviceMode": "mock", "useMock": false, "remoteConfig": {"mockEnabled": true, "localFallbackTypes": ["asr"]}})");
  auto m = NewConfigManagerIn(dir.path(), nullptr);
  // The mode text is enough by itself, since the useMock flag is false in this file.
  EXPECT_TRUE(m->IsMockMode());
  EXPECT_TRUE(m->IsRemoteMockEnabled());
  EXPECT_TRUE(m->ShouldUseLocalForType("asr"));
  EXPECT_FALSE(m->ShouldUseLocalForType("ASR"));
  EXPECT_FALSE(m->ShouldUseLocalForType("tts"));

  AppConfig c = m->GetConfig();
  c.ServiceMode = "Mock";
  c.UseMock = false;
  m->SaveConfig(c);
  EXPECT_FALSE(m->IsMockMode()) << "only the exact text mock counts";
  // Now the flag is enough by itself, with a mode text that does not count.
  c.UseMock = true;
  m->SaveConfig(c);
  EXPECT_TRUE(m->IsMockMode());
}

TEST(ConfigStore, ConcurrentReadersAndWritersSeeWholeRecords) {
  TempDir dir;
  auto m = NewConfigManagerIn(dir.path(), nullptr);
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        AppConfig c;
        // Port and theme are a matching pair: thread 0 stores 20000 with "zero", thread 1 stores
        // 20001 with "one". A record with "zero" and 20001 could only come from copying it while
        // it was half replaced.
        c.ServerPort = 20000 + t;
        c.Theme = t == 0 ? "zero" : "one";
        m->SaveConfig(c);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      // A read before the first save sees the theme "dark", which matches neither half of the
      // condition and so does not count as torn.
      AppConfig c = m->GetConfig();
      if ((c.Theme == "zero" && c.ServerPort != 20000) || (c.Theme == "one" && c.ServerPort != 20001)) torn = true;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  auto reread = NewConfigManagerIn(dir.path(), nullptr)->GetConfig();
  // Either writer may have saved last. The theme "dark" would mean that the file was left
  // unreadable and the defaults took over.
  EXPECT_TRUE(reread.Theme == "zero" || reread.Theme == "one");
}
