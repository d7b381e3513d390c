// The program under the HTTP shell, started as a child: it ends on SIGTERM or on a close request
// when no page is there to ask, and it keeps answering while idle connections pile up past its
// inherited descriptor limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/local_app_fixture.h"
#include "support/raw_http.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// A bound call as the page sends it to the shell on `port`; `close` ends the connection after it.
std::string callRequest(int port, const std::string& method, const nlohmann::json& args, bool close) {
  const std::string body = args.dump();
  return "POST /__tarvio/call/" + method + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Tarvio-Token: " + kToken +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

// The program with the HTTP shell in a home of its own, its local services pointed at ports
// nothing listens on. `wrapper` goes before the program (e.g. prlimit and its arguments); `env`
// adds to or replaces its environment.
class Program {
 public:
  explicit Program(std::vector<std::string> wrapper = {}, std::vector<std::pair<std::string, std::string>> env = {}) {
    fs::create_directories(home / "work");
    writeFile(home / "work" / "config.json",
              nlohmann::json{{"serverPort", freeLoopbackPort()}, {"digitalHumanPort", freeLoopbackPort()}}.dump());
    ProcessOptions o;
    o.argv = std::move(wrapper);
    o.argv.push_back(TARVIO_EXE);
    o.workingDir = home / "work";
    o.setEnv = {{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"TARVIO_SHELL", "http"},
                {"TARVIO_HTTP_PORT", "0"},
                {"TARVIO_HTTP_TOKEN", kToken},
                {"TARVIO_INSTANCE_SUFFIX", "terminate-" + home.path().filename().string()}};
    for (auto& [name, value] : env) o.setEnv[name] = std::move(value);
    o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.stdoutFile = home / "out.log";
    o.stderrFile = home / "out.log";
    o.dieWithParent = false;
    process.emplace(std::move(o));
  }

  ~Program() {
    if (process && process->running()) {
      ::kill(process->pid(), SIGKILL);
      process->wait();
    }
  }

  std::string log() const { return readFile(home / "out.log"); }

  // The number printed after `prefix` in the log, once it is there (0 when the program ended first).
  int numberAfter(const std::string& prefix) {
    int value = 0;
    eventually([&] {
      const std::string text = log();
      if (auto at = text.find(prefix); at != std::string::npos) value = std::atoi(text.c_str() + at + prefix.size());
      return value > 0 || !process->running();
    });
    return value;
  }
  int shellPort() { return numberAfter("TARVIO_HTTP_URL=http://127.0.0.1:"); }
  int mediaPort() { return numberAfter("Video server started on port "); }

  // A bound call through the shell; the whole answer ({"ok": …}).
  nlohmann::json call(const std::string& method, const nlohmann::json& args) {
    const int port = shellPort();
    RawResponse r = parseRawResponse(
        rawExchange(port, callRequest(port, method, args, true), static_cast<int>(scaled(30s).count())));
    if (r.status != 200) return {{"ok", false}, {"status", r.status}, {"error", r.body}};
    return nlohmann::json::parse(r.body);
  }

  bool endsWithin(std::chrono::milliseconds limit) {
    return eventually([&] { return !process->running(); }, limit);
  }

  TempDir home;
  std::optional<Process> process;
};

}  // namespace

// The shell's two secrets drive the application; a child it starts (here the file manager's
// opener, a stand-in that writes down what it inherited) must not get them.
TEST(AppSecrets, NoChildInheritsTheShellsTokens) {
  TempDir bin;
  const fs::path seen = bin / "child-env";
  writeFile(bin / "xdg-open", "#!/bin/sh\nenv > \"" + seen.string() + ".part\" && mv \"" + seen.string() +
                                  ".part\" \"" + seen.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  Program program({}, {{"TARVIO_DIALOG_TOKEN", "ffeeddccbbaa99887766554433221100"},
                       {"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_GT(program.shellPort(), 0) << program.log();
  EXPECT_EQ(program.call("OpenLogDirectory", nlohmann::json::array())["ok"], true) << program.log();
  ASSERT_TRUE(eventually([&] { return fs::exists(seen); })) << program.log();
  const std::string env = readFile(seen);
  EXPECT_NE(env.find("TARVIO_SHELL=http"), std::string::npos) << env;
  for (const char* secret : {"TARVIO_HTTP_TOKEN", "TARVIO_DIALOG_TOKEN", kToken, "ffeeddccbbaa9988"}) {
    EXPECT_EQ(env.find(secret), std::string::npos) << secret;
  }
  // The shell itself still holds what it was given.
  EXPECT_NE(program.log().find("TARVIO_DIALOG_TOKEN=ffeeddccbbaa99887766554433221100"), std::string::npos)
      << program.log();
}

TEST(AppTerminate, TheHttpShellWithNoPageEndsOnSigterm) {
  Program program;
  ASSERT_GT(program.shellPort(), 0) << program.log();

  ASSERT_EQ(::kill(program.process->pid(), SIGTERM), 0);
  ASSERT_TRUE(program.endsWithin(60s)) << program.log();
  const ProcessResult r = program.process->wait();
  EXPECT_EQ(r.exitCode, 0) << program.log();
}

// The close request of the HTTP shell with no page connected: nobody can answer the question, so
// the close goes ahead as confirmed and the process ends.
TEST(AppTerminate, TheHttpShellWithNoPageEndsOnACloseRequest) {
  Program program;
  const int port = program.shellPort();
  ASSERT_GT(port, 0) << program.log();

  RawResponse close = rawRequest(port, "POST", "/__tarvio/close", "127.0.0.1:" + std::to_string(port),
                                 std::string("X-Tarvio-Token: ") + kToken + "\r\nContent-Length: 0\r\n");
  EXPECT_EQ(close.status, 200);
  ASSERT_TRUE(program.endsWithin(60s)) << program.log();
  const ProcessResult r = program.process->wait();
  EXPECT_EQ(r.exitCode, 0) << program.log();
  EXPECT_NE(program.log().find("[AppClose] Both local services stopped; closing window"), std::string::npos)
      << program.log();
}

namespace {

// Reads one answer with a Content-Length body off a kept connection; status 0 when none came
// within the (scaled) limit or the connection ended first.
RawResponse readAnswer(int fd, std::chrono::milliseconds limit) {
  const auto end = deadlineIn(limit);
  std::string got;
  char buf[16384];
  for (;;) {
    const auto headEnd = got.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      RawResponse r = parseRawResponse(got);
      const size_t length = static_cast<size_t>(std::atoll(r.header("content-length").c_str()));
      if (got.size() >= headEnd + 4 + length) {
        r.body = got.substr(headEnd + 4, length);
        return r;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Started with the soft open-file limit of a usual desktop session (1,024), the program raises it
// to the hard limit; with the hard limit as low, its connection budget keeps descriptors free.
// Either way it keeps answering while more idle connections than that are held against its media
// server: a page that opens its connections afterwards gets its calls and its media ranges
// answered, and calls that write files succeed.
TEST(AppDescriptors, CallsAnswerWithMoreIdleConnectionsThanTheInheritedLimit) {
  constexpr int kIdle = 1100;
  constexpr int kPageConnections = 12;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // This process holds the client ends.
  if (own.rlim_max < kIdle + 200) GTEST_SKIP() << "the hard open-file limit is " << own.rlim_max;
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  struct Case {
    const char* name;
    const char* limits;  // prlimit's soft:hard
    rlim_t inForce;      // the soft limit the program runs with: it raises it to the hard one
  } cases[] = {
      {"soft limit 1,024, hard limit as inherited", "--nofile=1024:", own.rlim_max},
      {"soft and hard limit 1,024", "--nofile=1024:1024", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program program({"prlimit", c.limits, "--"});
    const int media = program.mediaPort();
    const int shell = program.shellPort();
    ASSERT_GT(media, 0) << program.log();
    // prlimit ran the program in its own place: the same process.
    const std::string limits = readFile("/proc/" + std::to_string(program.process->pid()) + "/limits");
    const size_t row = limits.find("Max open files");
    ASSERT_NE(row, std::string::npos) << limits;
    EXPECT_EQ(std::strtoull(limits.c_str() + row + 14, nullptr, 10), c.inForce) << limits.substr(row, 80);
    // In the application's own outputs folder: the media server serves only what the page may name.
    const fs::path clip = program.home / "work" / "outputs" / "clip.mp4";
    fs::create_directories(clip.parent_path());
    std::string bytes(256 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    writeFile(clip, bytes);
    const nlohmann::json url = program.call("GetMediaURL", {clip.string()});
    ASSERT_EQ(url.value("ok", false), true) << url.dump();
    const std::string address = url["result"].get<std::string>();
    auto rangeRequest = [&](bool close) {
      return "GET " + address.substr(address.find("/media/")) +
             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(media) + "\r\nRange: bytes=1000-1999\r\n" +
             (close ? "Connection: close\r\n" : "") + "\r\n";
    };

    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
      const int fd = dialLoopback(media);
      ASSERT_GE(fd, 0) << i;
      idle.push_back(fd);
    }
    // Answered once the server has taken every connection made before it.
    EXPECT_EQ(parseRawResponse(rawExchange(media, rangeRequest(true), static_cast<int>(scaled(30s).count()))).status,
              206);

    // A page's connections, all open at once as a browser holds them, each with a call and a
    // media range; UpdateConfig writes the configuration file.
    const nlohmann::json config = program.call("GetConfig", nlohmann::json::array());
    ASSERT_EQ(config.value("ok", false), true) << config.dump() << program.log();
    struct Call {
      const char* method;
      nlohmann::json args;
    } calls[] = {
        {"UpdateConfig", {config["result"]}},
        {"ListProjects", nlohmann::json::array()},
        {"ListLipSyncProjects", nlohmann::json::array()},
        {"GetAppVersion", nlohmann::json::array()},
        {"GetMediaURL", {clip.string()}},
        {"GetConfig", nlohmann::json::array()},
    };
    std::vector<int> page;
    for (int i = 0; i < kPageConnections; ++i) {
      const bool toMedia = i % 2 == 1;
      const int fd = dialLoopback(toMedia ? media : shell);
      ASSERT_GE(fd, 0);
      page.push_back(fd);
      const Call& call = calls[(i / 2) % std::size(calls)];
      const std::string request = toMedia ? rangeRequest(false) : callRequest(shell, call.method, call.args, false);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    for (int i = 0; i < kPageConnections; ++i) {
      SCOPED_TRACE(i % 2 == 1 ? "media range" : calls[(i / 2) % std::size(calls)].method);
      const RawResponse r = readAnswer(page[i], 30s);
      if (i % 2 == 1) {
        EXPECT_EQ(r.status, 206);
        EXPECT_TRUE(r.body == bytes.substr(1000, 1000));
      } else {
        ASSERT_EQ(r.status, 200) << program.log().substr(0, 4000);
        EXPECT_EQ(nlohmann::json::parse(r.body).value("ok", false), true) << r.body;
      }
    }

    for (int fd : page) ::close(fd);
    for (int fd : idle) ::close(fd);
    ASSERT_EQ(::kill(program.process->pid(), SIGTERM), 0);
    ASSERT_TRUE(program.endsWithin(60s)) << program.log();
  }
}
