// The signing transport of the local services: key-file search, key extraction, the signature,
// the unsigned open paths and the redirect rule, against the local AI server stand-in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/local_ai_auth.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::ScopedCwd;
using test::ScopedEnv;
using test::Standin;
using test::TempDir;

// 26 capitals, 26 small letters, 10 digits and 2 more letters make 64 characters. The leading
// alphabet keeps expected keys easy to check by eye, since the offset of a capital is its place in
// the alphabet: offset 18 is S.
const std::string kPool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789AB";
// An ordinary shell profile: far longer than the key extraction needs, so it fails on its form and
// not on its length.
const std::string kShellProfile =
    "# ~/.profile: executed by the command interpreter for login shells.\n"
    "if [ -n \"$BASH_VERSION\" ]; then\n    . \"$HOME/.bashrc\"\nfi\nmesg n 2> /dev/null || true\n";

struct LogEntry {
  std::string level, message;
  nlohmann::json data;
};

// Collects what the signing transport logs. The callback keeps a pointer to this object, so the
// object must stay alive and in place for as long as the client sends requests.
struct Captured {
  std::vector<LogEntry> entries;
  std::mutex mu;
  void attach(HttpClient& client) {
    localAIAuthTransportOf(client)->setLogCallback(
        [this](const std::string& l, const std::string& m, const nlohmann::json& d) {
          // Guards the writes. The tests read the entries without the lock, which holds because
          // they do so only after the sending call has returned.
          std::lock_guard lock(mu);
          entries.push_back({l, m, d});
        });
  }
};

TEST(LocalAISigning, ConstantsAgreeWithTheKeyPoolForm) {
  const auto& c = localAISigningConstants();
  EXPECT_EQ(c.clientId, "tarvio-desk-app");
  EXPECT_EQ(c.clientId.size(), 15u);
  // No position found means that every character is a lowercase letter or a hyphen.
  EXPECT_EQ(c.clientId.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos);
  EXPECT_EQ(c.poolLength, kPool.size());
}

TEST(LocalAISigning, ExtractsTheKeyFromAPool) {
  // Pieces of 7, 4, 6, 3 and 7 bytes, each taken n bytes after the base offset 11 plus n.
  EXPECT_EQ(extractLocalAISigningKey(kPool), "STUVWXYPQRSRSTUVWOPQSTUVWXY");

  // The first piece starts at 11 + 7 = 18 and takes 7 bytes, so 25 bytes are the least the
  // extraction can work with: 24 are too short. With 40 bytes the pieces fit, but the pool must
  // have exactly 64 characters. One extra character or a hyphen within the right length also
  // breaks the form.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "empty key pool"},
      {kPool.substr(0, 24), "key pool too short"},
      {kPool.substr(0, 40), "key pool has an unexpected form"},
      {kPool + "x", "key pool has an unexpected form"},
      {kPool.substr(0, 63) + "-", "key pool has an unexpected form"},
      {kShellProfile, "key pool has an unexpected form"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { extractLocalAISigningKey(c.text); }), c.error) << c.text;
  }
}

// The published answer is for the unbroken text, so a match shows that the identifier and the
// timestamp are joined with nothing between them. The space that ends the first part belongs to
// the text.
TEST(LocalAISigning, SignatureKnownAnswers) {
  // RFC 4231 test case 2, split into identifier and timestamp.
  EXPECT_EQ(computeLocalAISignature("Jefe", "what do ya want ", "for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The key is the one extracted from kPool above, so this value and the extraction test together
  // pin the whole way from pool to signature.
  EXPECT_EQ(computeLocalAISignature("STUVWXYPQRSRSTUVWOPQSTUVWXY", "tarvio-desk-app", "1700000000"),
            "3f74ad93f4412935defd0ce39d8df2302bdc49a5790654dee8b40cdb6ea72ba8");
}

// Without a log callback an entry goes to standard error, its secrets hidden there too.
TEST(LocalAISigning, TheStandardErrorFallbackHidesSecrets) {
  // The null argument is enough because only log() is called and no request is sent.
  localAIAuthTransport transport(nullptr);
  testing::internal::CaptureStderr();
  transport.log("ERROR", "relay failed: Authorization: Bearer abc123",
                {{"url", "https://bob:hunter2@h/x"}, {"reply", "Incorrect API key provided: sk-live-9f8e7d6c5b4a"}});
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[AI_AUTH][ERROR] relay failed: Authorization: Bearer *** "), std::string::npos) << out;
  // Each secret sits in a different place: a bearer token in the message, a password inside a URL,
  // and an API key in the running text of a data value.
  for (const char* secret : {"abc123", "hunter2", "sk-live-9f8e7d6c5b4a"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
}

TEST(LocalAISigning, KeyFileCandidates) {
  using Env = std::map<std::string, std::string>;
  // Whole lists are compared, so order and duplicates count, and none of these paths has to exist.
  // With both folders "/app", the working directory would give /app/server, /server, /app and
  // /app/ai-server; the first and third are already listed for the executable, so five entries
  // remain where separate folders give seven. Variables are trimmed and normalised: "/k//x/../p"
  // becomes "/k/p".
  struct Case {
    const char* name;
    Env env;
    std::optional<fs::path> exe, cwd;
    std::vector<std::string> want;
  } cases[] = {
      {"environment wins over every built-in place",
       {{"SHARED_PROFILE_PATH", " /keys/a/.profile "}, {"VIDEO_TRANS_AUTH_KEY_FILE", "/keys/b"}},
       "/app",
       "/work",
       {"/keys/a/.profile"}},
      {"blank variables are passed over in order",
       {{"SHARED_PROFILE_PATH", "  "}, {"VIDEO_TRANS_AUTH_KEY_FILE", ""}, {"VIDEO_TRANS_AUTH_KEY_PATH", "/k//x/../p"}},
       "/app",
       "/work",
       {"/k/p"}},
      {"executable and working directory",
       {},
       "/app",
       "/work/sub",
       {"/app/.profile", "/app/server/.profile", "/app/dlenv/.profile", "/work/sub/server/.profile",
        "/work/server/.profile", "/work/sub/.profile", "/work/sub/ai-server/.profile"}},
      {"working directory equal to the executable's folder",
       {},
       "/app",
       "/app",
       {"/app/.profile", "/app/server/.profile", "/app/dlenv/.profile", "/server/.profile", "/app/ai-server/.profile"}},
      {"nothing known", {}, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Looks variables up in the case's own map, so the real environment plays no part. An unset
    // variable gives nullopt, which is distinct from one set to blanks; the search passes over
    // both.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(localAIAuthKeyCandidatesFor(env, c.exe, c.cwd), c.want) << c.name;
  }

  // A relative variable is made absolute against the working directory.
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "SHARED_PROFILE_PATH") return std::string("keys/./.profile");
    return std::nullopt;
  };
  // The expected path is built from current_path() and not from tmp.path(), because the system may
  // report the same folder under another spelling when a symbolic link leads to it.
  EXPECT_EQ(localAIAuthKeyCandidatesFor(env, std::nullopt, fs::current_path()),
            std::vector<std::string>{(fs::current_path() / "keys" / ".profile").string()});
}

TEST(LocalAISigning, SearchSkipsUnusableCandidates) {
  TempDir tmp;
  fs::create_directories(tmp / "folder.profile");
  test::writeFile(tmp / "blank", " \n\t\n");
  test::writeFile(tmp / "short", "ABCDEFGHIJ\n");
  // The line breaks and spaces around the pool must be trimmed before the extraction, which
  // accepts exactly 64 characters.
  test::writeFile(tmp / "good", "\n  " + kPool + "\n");
  // The usable file comes last, so the search has to get past a missing file, a folder, a blank
  // file and a pool of 10 characters to reach it.
  std::vector<std::string> list = {(tmp / "missing").string(), (tmp / "folder.profile").string(),
                                   (tmp / "blank").string(), (tmp / "short").string(), (tmp / "good").string()};
  auto found = loadLocalAISigningKeyFrom(list);
  ASSERT_FALSE(found.error);
  EXPECT_EQ(found.key, "STUVWXYPQRSRSTUVWOPQSTUVWXY");
  EXPECT_EQ(found.path, (tmp / "good").string());
  // The checked list includes the file that was finally used, not only those passed over.
  EXPECT_EQ(found.checked, list);

  // Without the good file the same search fails, and the message must name the four remaining
  // candidates in the order they were tried.
  list.pop_back();
  auto none = loadLocalAISigningKeyFrom(list);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->message(), "AI auth key file not found or invalid; checked: " + list[0] + ", " + list[1] +
                                       ", " + list[2] + ", " + list[3]);
}

// On Linux the working directory may be a home folder whose .profile belongs to the shell.
TEST(LocalAISigning, ShellProfileInWorkingDirectoryIsNotAKey) {
  TempDir home;
  test::writeFile(home / ".profile", kShellProfile);
  fs::create_directories(home / "ai-server");
  test::writeFile(home / "ai-server" / ".profile", kPool);
  // All three variables are cleared, since any of them, if set on the machine running the test,
  // would replace the built-in places that this test is about.
  ScopedEnv e1("SHARED_PROFILE_PATH", std::nullopt), e2("VIDEO_TRANS_AUTH_KEY_FILE", std::nullopt),
      e3("VIDEO_TRANS_AUTH_KEY_PATH", std::nullopt);
  ScopedCwd cwd(home.path());
  auto found = loadLocalAISigningKey();
  ASSERT_FALSE(found.error) << found.error->message();
  // The working directory's own .profile is tried before ai-server/.profile, so finding the second
  // shows that the shell's file was rejected and the search went on.
  EXPECT_EQ(found.path, (fs::current_path() / "ai-server" / ".profile").string());
}

TEST(LocalAISigning, EnvironmentNamingAFolderEndsTheSearch) {
  TempDir tmp;
  ScopedEnv env("SHARED_PROFILE_PATH", tmp.path().string());
  auto found = loadLocalAISigningKey();
  ASSERT_TRUE(found.error);
  // A set variable is the sole candidate even when it turns out to be unusable: there is no
  // falling back to the built-in places, so one path was checked.
  EXPECT_EQ(found.checked, std::vector<std::string>{tmp.path().string()});
}

// GoogleTest builds a new fixture object for each test, so every test gets its own server and its
// request record starts empty.
class SigningWithStandin : public ::testing::Test {
 protected:
  void SetUp() override { server = Standin::localAI(); }
  std::unique_ptr<Standin> server;
};

TEST_F(SigningWithStandin, SignedRequestsCarryTheThreeHeaders) {
  ScopedEnv env("SHARED_PROFILE_PATH", server->profilePath().string());
  HttpClient client = NewLocalAIHTTPClient(std::chrono::seconds(30));
  Captured log;
  log.attach(client);

  HttpRequest req;
  req.url = server->baseURL() + "/api/version";
  // The caller's own value must not reach the server, and the transport must not write into the
  // caller's request either. The check after the send covers the second, the recomputed signature
  // below covers the first.
  req.headers.set("X-Sign", "caller-value");
  auto resp = client.send(req);
  EXPECT_EQ(resp.status, 200) << resp.body.readAll();
  EXPECT_EQ(req.headers.get("X-Sign"), "caller-value");

  auto ready = client.get(server->baseURL() + "/api/ready");
  EXPECT_EQ(ready.status, 200);
  auto progress = client.get(server->baseURL() + "/api/progress?step_type=separation");
  EXPECT_EQ(progress.status, 200);

  // Only the first 64 characters are the pool. Whatever may follow them in the file has to be cut
  // off, because the extraction refuses a longer text.
  const std::string key = extractLocalAISigningKey(test::readFile(server->profilePath()).substr(0, 64));
  for (const char* path : {"/api/version", "/api/ready", "/api/progress"}) {
    auto seen = server->lastRequestTo(path);
    const auto& h = seen["headers"];
    ASSERT_TRUE(h.contains("X-Sign")) << path;
    EXPECT_EQ(h["X-Client-Id"], "tarvio-desk-app");
    // The signature is recomputed from the timestamp the server received, so the check doesn't
    // depend on the clock at the time of the test.
    EXPECT_EQ(h["X-Sign"], computeLocalAISignature(key, "tarvio-desk-app", h["X-Timestamp"].get<std::string>()));
    EXPECT_EQ(seen["status"], 200);
  }
  // Ready and progress are polled: only the version request wrote a log entry.
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].level, "DEBUG");
  EXPECT_EQ(log.entries[0].message, "AI auth signature attached");
  EXPECT_EQ(log.entries[0].data["key_path"], server->profilePath().string());
  EXPECT_EQ(log.entries[0].data["client_id"], "tarvio-desk-app");
}

TEST_F(SigningWithStandin, WithoutKeyOnlyOpenPathsGoOut) {
  TempDir tmp;
  // The variable names a file that doesn't exist. As it is then the only candidate, a key lying in
  // some built-in place can't be picked up.
  const std::string missing = (tmp / "nowhere" / ".profile").string();
  ScopedEnv env("SHARED_PROFILE_PATH", missing);
  HttpClient client = NewLocalAIHTTPClient(std::chrono::seconds(30));
  Captured log;
  log.attach(client);

  EXPECT_EQ(client.get(server->baseURL() + "/api/ready").status, 200);
  EXPECT_TRUE(log.entries.empty());
  // Also an open path, so it goes out unsigned, but unlike the polled ready request it leaves a
  // log entry about the missing key.
  EXPECT_EQ(client.get(server->baseURL() + "/openapi.json").status, 200);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].message, "AI auth key not available for unsigned endpoint");
  EXPECT_EQ(log.entries[0].data["checked_paths"], nlohmann::json::array({missing}));
  EXPECT_EQ(log.entries[0].data["request_path"], "/openapi.json");
  EXPECT_FALSE(server->lastRequestTo("/api/ready")["headers"].contains("X-Sign"));

  std::string err = errorOf([&] { client.postJSON(server->baseURL() + "/api/process/separate", "{}"); });
  EXPECT_NE(err.find("本地服务认证文件未找到或无效，请先启动服务；分目录安装请设置 SHARED_PROFILE_PATH: "
                     "AI auth key file not found or invalid; checked: " +
                     missing),
            std::string::npos)
      << err;
  // The refusal happens before anything is sent: the server has no record of the request.
  EXPECT_TRUE(server->requestsTo("/api/process/separate").empty());
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[1].message, "AI auth key file not found or invalid");
}

TEST_F(SigningWithStandin, StandinRefusesBadSignatures) {
  const std::string key = extractLocalAISigningKey(test::readFile(server->profilePath()).substr(0, 64));
  HttpClient plain;
  // Sends exactly the headers it is given through a client that doesn't sign. Without a timestamp
  // the client id is left out as well, and without a signature so is X-Sign.
  auto sendWith = [&](std::optional<std::string> ts, std::optional<std::string> sign, const std::string& path) {
    HttpRequest req;
    req.url = server->baseURL() + path;
    if (ts) {
      req.headers.set("X-Client-Id", "tarvio-desk-app");
      req.headers.set("X-Timestamp", *ts);
    }
    if (sign) req.headers.set("X-Sign", *sign);
    auto resp = plain.send(req);
    resp.body.readAll();
    return resp.status;
  };
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string ts = std::to_string(now);
  // An hour old but signed correctly for its own timestamp, so its age is the only thing left to
  // refuse.
  const std::string stale = std::to_string(now - 3600);
  std::string tampered = computeLocalAISignature(key, "tarvio-desk-app", ts);
  // Changes the first hex digit to a different one whatever it was, so the signature keeps its
  // length and its alphabet but can't match.
  tampered[0] = tampered[0] == '0' ? '1' : '0';

  EXPECT_EQ(sendWith(ts, computeLocalAISignature(key, "tarvio-desk-app", ts), "/api/version"), 200);
  EXPECT_EQ(sendWith(ts, tampered, "/api/version"), 401);
  EXPECT_EQ(sendWith(stale, computeLocalAISignature(key, "tarvio-desk-app", stale), "/api/version"), 401);
  EXPECT_EQ(sendWith(std::nullopt, std::nullopt, "/api/version"), 401);
  EXPECT_EQ(sendWith(std::nullopt, std::nullopt, "/api/health"), 200);
  // A signature on an open path is still checked.
  EXPECT_EQ(sendWith(ts, tampered, "/api/ready"), 401);
}

TEST(LocalAISigningRedirects, CrossOriginAndTooManyAreRefused) {
  TempDir tmp;
  test::writeFile(tmp / ".profile", kPool);
  ScopedEnv env("SHARED_PROFILE_PATH", (tmp / ".profile").string());

  // Same host as the main server but another port, which is enough to make it another origin.
  httplib::Server other;
  other.Get("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Binding before the listening thread starts makes the port known by the time a redirect to it
  // is built.
  int otherPort = other.bind_to_any_port("127.0.0.1");
  std::thread otherThread([&] { other.listen_after_bind(); });

  httplib::Server srv;
  int port = 0;
  srv.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(otherPort) + "/target");
  });
  // /hop/n redirects n times before it answers: /hop/9 goes through 8, 7 and so on to 0, which is
  // nine redirects and still allowed. /hop/10 needs a tenth and is refused.
  srv.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("done", "text/plain");
      return;
    }
    res.set_redirect("/hop/" + std::to_string(n - 1));
  });
  port = srv.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { srv.listen_after_bind(); });
  while (!srv.is_running() || !other.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  HttpClient client = NewLocalAIHTTPClient(std::chrono::seconds(30));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_NE(errorOf([&] { client.get(base + "/away"); }).find("refusing cross-origin local AI redirect"),
            std::string::npos);
  auto nine = client.get(base + "/hop/9");
  EXPECT_EQ(nine.status, 200);
  EXPECT_EQ(nine.body, "done");
  EXPECT_NE(errorOf([&] { client.get(base + "/hop/10"); }).find("too many local AI redirects"), std::string::npos);

  // Both servers must be stopped before the joins, because their threads stay in the listening
  // call until then.
  srv.stop();
  other.stop();
  thread.join();
  otherThread.join();
}

}  // namespace
}  // namespace tarvio

namespace tarvio {
namespace {

// The digital-human service accepts the signature made with the local AI server's key.
TEST(DigitalHumanStandin, SignedReadinessReleaseTasksAndStop) {
  auto ai = Standin::localAI();
  // The key file may be read and written by its owner only.
  EXPECT_EQ(fs::status(ai->profilePath()).permissions() & fs::perms::all, fs::perms(0600));
  auto dh = Standin::digitalHuman(ai->profilePath(), {"--task-seconds", "0.3"});
  ScopedEnv env("SHARED_PROFILE_PATH", ai->profilePath().string());
  HttpClient client = NewLocalAIHTTPClient(std::chrono::seconds(10));

  auto ready = client.get(dh->baseURL() + "/api/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ready.body)["ready"], true);
  EXPECT_TRUE(dh->lastRequestTo("/api/ready")["headers"].contains("X-Sign"));

  for (const auto* server : {ai.get(), dh.get()}) {
    HttpRequest release;
    release.method = "POST";
    release.url = server->baseURL() + "/api/release?force=true";
    auto resp = client.send(release);
    auto body = nlohmann::json::parse(resp.body.readAll());
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(body["code"], 200);
    EXPECT_EQ(body["released"], true);
  }

  TempDir media;
  HttpResponse accepted = client.send(test::lipSyncSubmissionRequest(dh->baseURL(), media.path()));
  // Read once into a string, which then serves both the failure message and the parsing.
  const std::string acceptedBody = accepted.body.readAll();
  ASSERT_EQ(accepted.status, 200) << acceptedBody;
  const std::string task = nlohmann::json::parse(acceptedBody)["task_id"];
  auto progress = [&] {
    return nlohmann::json::parse(client.get(dh->baseURL() + "/api/progress?task_id=" + task).body)["status"];
  };
  // Holds only within the 0.3 seconds a task takes, so nothing slow may come between the
  // submission and this first poll.
  EXPECT_EQ(progress(), "processing");
  // Done once --task-seconds have passed and the result video is written.
  const auto limit = test::deadlineIn(std::chrono::seconds(30));
  while (progress() != "completed" && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Asks once more, so a wait that ran into its time limit shows up here as a failure.
  EXPECT_EQ(progress(), "completed");
  EXPECT_EQ(client.get(dh->baseURL() + "/api/progress?task_id=unknown").status, 404);

  // Signed with another key: refused.
  TempDir other;
  test::writeFile(other / ".profile", kPool);
  {
    // The same client now signs with another key, so the key file follows the variable even after
    // earlier requests. The old value returns at the end of the block, and the stop request below
    // depends on that.
    ScopedEnv wrong("SHARED_PROFILE_PATH", (other / ".profile").string());
    EXPECT_EQ(client.get(dh->baseURL() + "/api/progress?task_id=" + task).status, 401);
  }

  EXPECT_EQ(client.postJSON(dh->baseURL() + "/api/stop", "{}").status, 200);
  EXPECT_TRUE(dh->waitExit(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tarvio
